/*
 * Defines the descriptor for APMPBDynamicFilterResultTimestamp: an int32 filter ID and an int64
 * timestamp, in Field order, over the layout from upload.nano.h.
 */
#include "measurement/messages/APMPBDynamicFilterResultTimestamp.h"

#include <iterator>

#include "upload.nano.h"

namespace {

const uint32_t kTypes[] = {
    kNANOOptional | kNANOInt32,  // kFilterId
    kNANOOptional | kNANOInt64,  // kEvalTimestamp
};

}  // namespace

// Neither field nests a message, so children is nullptr.
const NANOMessageDescriptor APMPBDynamicFilterResultTimestamp::kDescriptor = {
    .layout = &apmpb_DynamicFilterResultTimestamp_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = nullptr,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBDynamicFilterResultTimestamp",
};
