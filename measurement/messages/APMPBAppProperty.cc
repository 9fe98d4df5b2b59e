/*
 * Declares the descriptor the NANO runtime uses for APMPBAppProperty: seven fields with no nested
 * message, laid out as in experiment.nano.h.
 */
#include "measurement/messages/APMPBAppProperty.h"

#include <iterator>

#include "experiment.nano.h"

namespace {

// Indexed by Field; entry 5 is the only bool and entry 6 the only int64, all others being strings.
const uint32_t kTypes[] = {
    kNANOOptional | kNANOString,  // kPlatform
    kNANOOptional | kNANOString,  // kField2
    kNANOOptional | kNANOString,  // kField3
    kNANOOptional | kNANOString,  // kLanguage
    kNANOOptional | kNANOString,  // kBundleId
    kNANOOptional | kNANOBool,    // kFromAppStore
    kNANOOptional | kNANOInt64,   // kLibraryVersion
};

// Every entry is null because no field holds a message, yet one entry per field is still kept.
const NANOMessageDescriptor* const kChildren[] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

const NANOMessageDescriptor APMPBAppProperty::kDescriptor = {
    .layout = &apmpb_AppProperty_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBAppProperty",
};
