/*
 * Describes StringFilter for the nano runtime: a match type, an expression, a case flag and a
 * repeated list of expression strings, typed in Field enum order against the generated layout.
 */
#include "measurement/messages/APMPBStringFilter.h"

#include <iterator>

#include "audience.nano.h"

namespace {

// kExpressionList is the one repeated field; its flags make it a list of strings rather than a
// single one.
const uint32_t kTypes[] = {
    kNANOOptional | kNANOEnum,    // kMatchType
    kNANOOptional | kNANOString,  // kExpression
    kNANOOptional | kNANOBool,    // kCaseSensitive
    kNANORepeated | kNANOString,  // kExpressionList
};

const NANOMessageDescriptor* const kChildren[] = {
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

const NANOMessageDescriptor APMPBStringFilter::kDescriptor = {
    .layout = &apmpb_StringFilter_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBStringFilter",
};
