/*
 * Defines the descriptor for a message whose only field is a repeated list of activity messages.
 * The children table names the activity descriptor, which lets the runtime build and type-check
 * each element.
 */
#include "measurement/messages/APMPBVekActivities.h"

#include <iterator>

#include "measurement/messages/APMPBVekActivity.h"
#include "program.nano.h"

namespace {

const uint32_t kTypes[] = {
    kNANORepeated | kNANOMessage,  // kActivities
};

const NANOMessageDescriptor* const kChildren[] = {
    &APMPBVekActivity::kDescriptor,
};

}  // namespace

const NANOMessageDescriptor APMPBVekActivities::kDescriptor = {
    .layout = &apmpb_VekActivities_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBVekActivities",
};
