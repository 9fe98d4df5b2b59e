/*
 * Describes Snapshot for the nano runtime: an SDK name plus a repeated experiments field, whose
 * elements decode through APMPBExperiment's descriptor.
 */
#include "measurement/messages/APMPBSnapshot.h"

#include <iterator>

#include "experiment.nano.h"
#include "measurement/messages/APMPBExperiment.h"

namespace {

const uint32_t kTypes[] = {
    kNANOOptional | kNANOString,   // kSdkName
    kNANORepeated | kNANOMessage,  // kExperiments
};

// Indexed like kTypes; only the kExperiments slot names a child descriptor.
const NANOMessageDescriptor* const kChildren[] = {
    nullptr,
    &APMPBExperiment::kDescriptor,
};

}  // namespace

const NANOMessageDescriptor APMPBSnapshot::kDescriptor = {
    .layout = &apmpb_Snapshot_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBSnapshot",
};
