/*
 * Describes a script runtime entity: a typed node holding one literal value or, as a statement, a
 * function name and a list of argument entities.
 */
#include "measurement/messages/APMPBRuntimeEntity.h"

#include <iterator>

#include "program.nano.h"

namespace {

// kNumberValue travels as a fixed 64-bit double, so NaN, -0.0 and integers beyond 2^53 keep every
// bit, as the tests check.
const uint32_t kTypes[] = {
    kNANOOptional | kNANOEnum,     // kType
    kNANORepeated | kNANOMessage,  // kValue
    kNANOOptional | kNANOString,   // kFunctionName
    kNANOOptional | kNANOString,   // kStringValue
    kNANOOptional | kNANOBool,     // kBooleanValue
    kNANOOptional | kNANODouble,   // kNumberValue
};

// kValue's child is this same descriptor, which makes entities recursive. Decode depth is bounded
// by the runtime's nesting limit.
const NANOMessageDescriptor* const kChildren[] = {
    nullptr, &APMPBRuntimeEntity::kDescriptor, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

const NANOMessageDescriptor APMPBRuntimeEntity::kDescriptor = {
    .layout = &apmpb_RuntimeEntity_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBRuntimeEntity",
};
