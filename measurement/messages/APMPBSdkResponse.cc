/*
 * Describes SdkResponse for the nano runtime. Per-field type flags and child descriptors are
 * indexed by the Field enum and bound to the generated layout, and the snapshot field decodes
 * through APMPBSnapshot's descriptor.
 */
#include "measurement/messages/APMPBSdkResponse.h"

#include <iterator>

#include "experiment.nano.h"
#include "measurement/messages/APMPBSnapshot.h"

namespace {

// One flag word per field, in Field enum order; fieldCount is taken from this array's size, so
// kChildren must have the same number of entries.
const uint32_t kTypes[] = {
    kNANOOptional | kNANOString,   // kSdkName
    kNANOOptional | kNANOEnum,     // kStatus
    kNANOOptional | kNANOMessage,  // kSnapshot
};

const NANOMessageDescriptor* const kChildren[] = {
    nullptr,
    nullptr,
    &APMPBSnapshot::kDescriptor,
};

}  // namespace

const NANOMessageDescriptor APMPBSdkResponse::kDescriptor = {
    .layout = &apmpb_SdkResponse_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBSdkResponse",
};
