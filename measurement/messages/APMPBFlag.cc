/*
 * Describes a flag to the nano runtime as five optional scalar fields: one name and four
 * alternative value kinds.
 */
#include "measurement/messages/APMPBFlag.h"

#include <iterator>

#include "experiment.nano.h"

namespace {

const uint32_t kTypes[] = {
    kNANOOptional | kNANOString,  // kName
    kNANOOptional | kNANOInt64,   // kIntValue
    kNANOOptional | kNANOString,  // kStringValue
    kNANOOptional | kNANODouble,  // kDoubleValue
    kNANOOptional | kNANOBool,    // kBoolValue
};

// No field nests a message, so every slot is nullptr; keeping one slot per kTypes entry keeps the
// two arrays aligned.
const NANOMessageDescriptor* const kChildren[] = {
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

const NANOMessageDescriptor APMPBFlag::kDescriptor = {
    .layout = &apmpb_Flag_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBFlag",
};
