/*
 * Defines the descriptor for APMPBConsentDelegationEntry: two optional enum fields in Field order,
 * joined with the generated layout and the measurement runtime; neither is a message, so both
 * child slots are nullptr.
 */
#include "measurement/messages/APMPBConsentDelegationEntry.h"

#include <iterator>

#include "measurement_config.nano.h"

namespace {

const uint32_t kTypes[] = {
    kNANOOptional | kNANOEnum,  // kConsentType
    kNANOOptional | kNANOEnum,  // kDelegatedToType
};

const NANOMessageDescriptor* const kChildren[] = {
    nullptr,
    nullptr,
};

}  // namespace

const NANOMessageDescriptor APMPBConsentDelegationEntry::kDescriptor = {
    .layout = &apmpb_ConsentDelegationEntry_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBConsentDelegationEntry",
};
