/*
 * Describes SkAdNetworkConversionValueResponse for the nano runtime by binding per-field type
 * flags to the generated layout; no field holds a message.
 */
#include "measurement/messages/APMPBSkAdNetworkConversionValueResponse.h"

#include <iterator>

#include "skadnetwork.nano.h"

namespace {

// Result and coarse value are typed as enums, yet a number outside their tables, such as a result
// of 9, is still kept and read back as is. Entries follow Field enum order and set fieldCount.
const uint32_t kTypes[] = {
    kNANOOptional | kNANOEnum,    // kResult
    kNANOOptional | kNANOString,  // kSkanmValue
    kNANOOptional | kNANOInt32,   // kFineValue
    kNANOOptional | kNANOEnum,    // kCoarseValue
    kNANOOptional | kNANOBool,    // kLockWindow
    kNANOOptional | kNANOInt64,   // kExpiryTimeMillis
    kNANOOptional | kNANOInt64,   // kEventTimeMillis
    kNANOOptional | kNANOInt64,   // kBackoffMillis
};

// Eight nulls, one for each entry of kTypes.
const NANOMessageDescriptor* const kChildren[] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

const NANOMessageDescriptor APMPBSkAdNetworkConversionValueResponse::kDescriptor = {
    .layout = &apmpb_SkAdNetworkConversionValueResponse_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBSkAdNetworkConversionValueResponse",
};
