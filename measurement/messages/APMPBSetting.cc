/*
 * Describes Setting for the nano runtime: two optional strings whose type flags, in Field enum
 * order, are bound to the generated layout.
 */
#include "measurement/messages/APMPBSetting.h"

#include <iterator>

#include "measurement_config.nano.h"

namespace {

const uint32_t kTypes[] = {
    kNANOOptional | kNANOString,  // kName
    kNANOOptional | kNANOString,  // kValue
};

// Both entries are null because neither field holds a message.
const NANOMessageDescriptor* const kChildren[] = {
    nullptr,
    nullptr,
};

}  // namespace

const NANOMessageDescriptor APMPBSetting::kDescriptor = {
    .layout = &apmpb_Setting_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBSetting",
};
