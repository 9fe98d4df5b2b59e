/*
 * Describes an experiments response to the nano runtime. kTypes and kChildren are parallel arrays
 * in Field enum order, and fieldCount comes from the length of kTypes.
 */
#include "measurement/messages/APMPBExperimentResponse.h"

#include <iterator>

#include "experiment.nano.h"
#include "measurement/messages/APMPBSdkResponse.h"
#include "measurement/messages/APMPBSnapshot.h"

namespace {

const uint32_t kTypes[] = {
    kNANORepeated | kNANOMessage,  // kSnapshots
    kNANORepeated | kNANOMessage,  // kSdkResponses
};

// Both fields are repeated messages, so each slot names the descriptor of that field's element
// type.
const NANOMessageDescriptor* const kChildren[] = {
    &APMPBSnapshot::kDescriptor,
    &APMPBSdkResponse::kDescriptor,
};

}  // namespace

const NANOMessageDescriptor APMPBExperimentResponse::kDescriptor = {
    .layout = &apmpb_ExperimentResponse_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBExperimentResponse",
};
