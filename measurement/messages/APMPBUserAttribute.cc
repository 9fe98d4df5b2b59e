/*
 * Builds the static descriptor that the nano runtime uses to read and write one user-attribute
 * message. It gives one type word per field, in the order of the field enum. All six fields are
 * optional scalars, so there is no children table.
 */
#include "measurement/messages/APMPBUserAttribute.h"

#include <iterator>

#include "upload.nano.h"

namespace {

const uint32_t kTypes[] = {
    kNANOOptional | kNANOInt64,   // kSetTimestamp
    kNANOOptional | kNANOString,  // kName
    kNANOOptional | kNANOString,  // kStringValue
    kNANOOptional | kNANOInt64,   // kIntValue
    kNANOOptional | kNANOFloat,   // kFloatValue
    kNANOOptional | kNANODouble,  // kDoubleValue
};

}  // namespace

const NANOMessageDescriptor APMPBUserAttribute::kDescriptor = {
    .layout = &apmpb_UserAttribute_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = nullptr,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBUserAttribute",
};
