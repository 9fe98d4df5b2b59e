/*
 * Describes an experiments request to the nano runtime. kTypes gives each field's cardinality and
 * wire kind, and kChildren gives the descriptor of each nested message; both arrays are in Field
 * enum order.
 */
#include "measurement/messages/APMPBExperimentRequest.h"

#include <iterator>

#include "experiment.nano.h"
#include "measurement/messages/APMPBAppProperty.h"
#include "measurement/messages/APMPBClientProperty.h"

namespace {

const uint32_t kTypes[] = {
    kNANOOptional | kNANOMessage,  // kAppProperty
    kNANORepeated | kNANOMessage,  // kClientProperties
};

// Entry i must match kTypes entry i. Both fields here are messages, so neither slot is nullptr.
const NANOMessageDescriptor* const kChildren[] = {
    &APMPBAppProperty::kDescriptor,
    &APMPBClientProperty::kDescriptor,
};

}  // namespace

const NANOMessageDescriptor APMPBExperimentRequest::kDescriptor = {
    .layout = &apmpb_ExperimentRequest_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBExperimentRequest",
};
