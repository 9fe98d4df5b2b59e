/*
 * Defines the descriptor for APMPBEventConfig from the generated layout in
 * measurement_config.nano.h: a name, two bools and an int32 sampling rate, in Field order.
 */
#include "measurement/messages/APMPBEventConfig.h"

#include <iterator>

#include "measurement_config.nano.h"

namespace {

const uint32_t kTypes[] = {
    kNANOOptional | kNANOString,  // kName
    kNANOOptional | kNANOBool,    // kBlocklisted
    kNANOOptional | kNANOBool,    // kCustomConversion
    kNANOOptional | kNANOInt32,   // kSamplingRate
};

// All four fields are scalars, so every slot is nullptr.
const NANOMessageDescriptor* const kChildren[] = {
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

const NANOMessageDescriptor APMPBEventConfig::kDescriptor = {
    .layout = &apmpb_EventConfig_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBEventConfig",
};
