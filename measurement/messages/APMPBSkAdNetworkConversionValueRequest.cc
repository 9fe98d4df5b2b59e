/*
 * Describes SkAdNetworkConversionValueRequest for the nano runtime: six scalar or string fields
 * whose type flags, in Field enum order, go with the generated layout.
 */
#include "measurement/messages/APMPBSkAdNetworkConversionValueRequest.h"

#include <iterator>

#include "skadnetwork.nano.h"

namespace {

// fieldCount comes from this array's size, so a field added to the enum needs a flag here and a
// matching null in kChildren.
const uint32_t kTypes[] = {
    kNANOOptional | kNANOInt64,   // kLibraryVersion
    kNANOOptional | kNANOString,  // kAppId
    kNANOOptional | kNANOString,  // kAppInstanceId
    kNANOOptional | kNANOString,  // kSkanVersion
    kNANOOptional | kNANOInt64,   // kEvaluationEventTimeMillis
    kNANOOptional | kNANOInt64,   // kLastUploadedEventTimeMillis
};

const NANOMessageDescriptor* const kChildren[] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

const NANOMessageDescriptor APMPBSkAdNetworkConversionValueRequest::kDescriptor = {
    .layout = &apmpb_SkAdNetworkConversionValueRequest_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBSkAdNetworkConversionValueRequest",
};
