/*
 * Defines the descriptor for APMPBConsentDefaultEntry from its generated layout: three optional
 * enum fields in Field order, none nested, so every child slot is nullptr.
 */
#include "measurement/messages/APMPBConsentDefaultEntry.h"

#include <iterator>

#include "measurement_config.nano.h"

namespace {

const uint32_t kTypes[] = {
    kNANOOptional | kNANOEnum,  // kConsentType
    kNANOOptional | kNANOEnum,  // kConsentValue
    kNANOOptional | kNANOEnum,  // kField3
};

const NANOMessageDescriptor* const kChildren[] = {
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// fieldCount follows kTypes, and kChildren is kept the same length.
const NANOMessageDescriptor APMPBConsentDefaultEntry::kDescriptor = {
    .layout = &apmpb_ConsentDefaultEntry_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBConsentDefaultEntry",
};
