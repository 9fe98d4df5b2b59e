/*
 * Defines the descriptor for APMPBEventParam, which nests itself: the repeated kParamValue field
 * uses this same descriptor, so array items can hold further parameters.
 */
#include "measurement/messages/APMPBEventParam.h"

#include <iterator>

#include "upload.nano.h"

namespace {

const uint32_t kTypes[] = {
    kNANOOptional | kNANOString,   // kName
    kNANOOptional | kNANOString,   // kStringValue
    kNANOOptional | kNANOInt64,    // kIntValue
    kNANOOptional | kNANOFloat,    // kFloatValue
    kNANOOptional | kNANODouble,   // kDoubleValue
    kNANORepeated | kNANOMessage,  // kParamValue
};

// Slot 5 points at APMPBEventParam::kDescriptor, which the header declares, ahead of its
// definition below.
const NANOMessageDescriptor* const kChildren[] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, &APMPBEventParam::kDescriptor,
};

}  // namespace

const NANOMessageDescriptor APMPBEventParam::kDescriptor = {
    .layout = &apmpb_EventParam_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBEventParam",
};
