/*
 * Describes SqtrSetting for the nano runtime, pairing the type flags of four strings and one int32
 * with the generated layout in Field enum order.
 */
#include "measurement/messages/APMPBSqtrSetting.h"

#include <iterator>

#include "measurement_config.nano.h"

namespace {

// Each entry matches the same index of the Field enum; the rollout percentage is the only field
// that is not a string.
const uint32_t kTypes[] = {
    kNANOOptional | kNANOString,  // kUploadUrl
    kNANOOptional | kNANOString,  // kServerInfo
    kNANOOptional | kNANOString,  // kAttUploadUrl
    kNANOOptional | kNANOInt32,   // kRolloutPercentage
    kNANOOptional | kNANOString,  // kField5
};

const NANOMessageDescriptor* const kChildren[] = {
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

const NANOMessageDescriptor APMPBSqtrSetting::kDescriptor = {
    .layout = &apmpb_SqtrSetting_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBSqtrSetting",
};
