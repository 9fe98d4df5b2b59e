/*
 * Sets up the descriptor used by the NANO runtime for APMPBClientProperty, with its layout taken
 * from experiment.nano.h.
 */
#include "measurement/messages/APMPBClientProperty.h"

#include <iterator>

#include "experiment.nano.h"
#include "measurement/messages/APMPBCustomProperty.h"

namespace {

// Only index 4 is repeated; every other field is an optional string or int64.
const uint32_t kTypes[] = {
    kNANOOptional | kNANOString,   // kName
    kNANOOptional | kNANOString,   // kDiversionId
    kNANOOptional | kNANOInt64,    // kVersion
    kNANOOptional | kNANOString,   // kAppId
    kNANORepeated | kNANOMessage,  // kCustomProperties
};

// The single child descriptor sits at index 4, matching the repeated custom-property field.
const NANOMessageDescriptor* const kChildren[] = {
    nullptr, nullptr, nullptr, nullptr, &APMPBCustomProperty::kDescriptor,
};

}  // namespace

const NANOMessageDescriptor APMPBClientProperty::kDescriptor = {
    .layout = &apmpb_ClientProperty_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBClientProperty",
};
