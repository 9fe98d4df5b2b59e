/*
 * Defines the descriptor for APMPBExperiment with its layout from experiment.nano.h: an int32 ID
 * and a repeated list of flags, whose slot names APMPBFlag's descriptor. The experiment message
 * tests check it against libprotobuf.
 */
#include "measurement/messages/APMPBExperiment.h"

#include <iterator>

#include "experiment.nano.h"
#include "measurement/messages/APMPBFlag.h"

namespace {

const uint32_t kTypes[] = {
    kNANOOptional | kNANOInt32,    // kExperimentId
    kNANORepeated | kNANOMessage,  // kFlags
};

const NANOMessageDescriptor* const kChildren[] = {
    nullptr,
    &APMPBFlag::kDescriptor,
};

}  // namespace

const NANOMessageDescriptor APMPBExperiment::kDescriptor = {
    .layout = &apmpb_Experiment_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBExperiment",
};
