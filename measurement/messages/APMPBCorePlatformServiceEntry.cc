/*
 * Defines the descriptor for APMPBCorePlatformServiceEntry: two optional strings, the name first,
 * in Field order, over the generated layout; there are no nested messages, so both child slots are
 * nullptr.
 */
#include "measurement/messages/APMPBCorePlatformServiceEntry.h"

#include <iterator>

#include "measurement_config.nano.h"

namespace {

const uint32_t kTypes[] = {
    kNANOOptional | kNANOString,  // kName
    kNANOOptional | kNANOString,  // kField2
};

const NANOMessageDescriptor* const kChildren[] = {
    nullptr,
    nullptr,
};

}  // namespace

const NANOMessageDescriptor APMPBCorePlatformServiceEntry::kDescriptor = {
    .layout = &apmpb_CorePlatformServiceEntry_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBCorePlatformServiceEntry",
};
