/*
 * Describes the set-membership settings, three optional int32 fields, to the NANOMessage runtime.
 */
#include "measurement/messages/APMPBPsmSetting.h"

#include <iterator>

#include "measurement_config.nano.h"

namespace {

// The descriptor carries only types and no default values, which is why an absent prefix length or
// delay reads as 0.
const uint32_t kTypes[] = {
    kNANOOptional | kNANOInt32,  // kPrefixEmail
    kNANOOptional | kNANOInt32,  // kPrefixPhone
    kNANOOptional | kNANOInt32,  // kSigninDelay
};

const NANOMessageDescriptor* const kChildren[] = {
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

const NANOMessageDescriptor APMPBPsmSetting::kDescriptor = {
    .layout = &apmpb_PsmSetting_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBPsmSetting",
};
