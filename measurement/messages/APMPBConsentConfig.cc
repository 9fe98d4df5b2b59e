/*
 * Defines the static descriptor for APMPBConsentConfig. It pairs the generated
 * apmpb_ConsentConfig_layout with a field-type table and a parallel child-descriptor table, both
 * ordered by the Field enum, under the shared measurement runtime.
 */
#include "measurement/messages/APMPBConsentConfig.h"

#include <iterator>

#include "measurement/messages/APMPBConsentDefaultEntry.h"
#include "measurement/messages/APMPBConsentDelegationEntry.h"
#include "measurement/messages/APMPBCorePlatformServiceEntry.h"
#include "measurement_config.nano.h"

namespace {

// Entry i describes Field value i: four repeated message lists and one optional bool.
const uint32_t kTypes[] = {
    kNANORepeated | kNANOMessage,  // kDefaults
    kNANORepeated | kNANOMessage,  // kDelegations
    kNANORepeated | kNANOMessage,  // kCorePlatformServices
    kNANOOptional | kNANOBool,     // kDmaRegion
    kNANORepeated | kNANOMessage,  // kEnforcedDefaults
};

// Both default lists reuse ConsentDefaultEntry's descriptor, and the bool slot holds nullptr.
const NANOMessageDescriptor* const kChildren[] = {
    &APMPBConsentDefaultEntry::kDescriptor,      &APMPBConsentDelegationEntry::kDescriptor,
    &APMPBCorePlatformServiceEntry::kDescriptor, nullptr,
    &APMPBConsentDefaultEntry::kDescriptor,
};

}  // namespace

const NANOMessageDescriptor APMPBConsentConfig::kDescriptor = {
    .layout = &apmpb_ConsentConfig_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBConsentConfig",
};
