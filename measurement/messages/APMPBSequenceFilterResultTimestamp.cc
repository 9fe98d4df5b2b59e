/*
 * Describes SequenceFilterResultTimestamp for the nano runtime by pairing the generated layout
 * with one type flag word per field, in Field enum order.
 */
#include "measurement/messages/APMPBSequenceFilterResultTimestamp.h"

#include <iterator>

#include "upload.nano.h"

namespace {

const uint32_t kTypes[] = {
    kNANOOptional | kNANOInt32,  // kFilterId
    kNANORepeated | kNANOInt64,  // kEvalTimestamps
};

}  // namespace

// children stays null because neither field holds a message.
const NANOMessageDescriptor APMPBSequenceFilterResultTimestamp::kDescriptor = {
    .layout = &apmpb_SequenceFilterResultTimestamp_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = nullptr,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBSequenceFilterResultTimestamp",
};
