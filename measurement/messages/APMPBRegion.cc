/*
 * Describes the region message, two optional strings, so it decodes and re-encodes along with the
 * configuration and its data controls.
 */
#include "measurement/messages/APMPBRegion.h"

#include <iterator>

#include "measurement_config.nano.h"

namespace {

const uint32_t kTypes[] = {
    kNANOOptional | kNANOString,  // kField1
    kNANOOptional | kNANOString,  // kField2
};

// Both entries are null because neither field is a message.
const NANOMessageDescriptor* const kChildren[] = {
    nullptr,
    nullptr,
};

}  // namespace

const NANOMessageDescriptor APMPBRegion::kDescriptor = {
    .layout = &apmpb_Region_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBRegion",
};
