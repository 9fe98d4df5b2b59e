/*
 * Builds the descriptor the NANOMessage runtime uses to decode and encode a measurement
 * configuration. kTypes gives each field's cardinality and wire type, and kChildren gives the
 * descriptor of each message-typed field. Both arrays are indexed by the Field enum, not by tag.
 * The descriptor ties the class to nanopb's generated layout and to the measurement runtime, and
 * checkDescriptors in the tests compares it against nanopb's tables.
 */
#include "measurement/messages/APMPBMeasurementConfig.h"

#include <iterator>

#include "measurement/messages/APMPBAudience.h"
#include "measurement/messages/APMPBConsentConfig.h"
#include "measurement/messages/APMPBDataControl.h"
#include "measurement/messages/APMPBEventConfig.h"
#include "measurement/messages/APMPBProgram.h"
#include "measurement/messages/APMPBPsmSetting.h"
#include "measurement/messages/APMPBRegion.h"
#include "measurement/messages/APMPBSetting.h"
#include "measurement/messages/APMPBSqtrSetting.h"
#include "measurement_config.nano.h"

namespace {

// Entry i describes Field value i. Tags 12 and 13 are not declared, so index 10 is tag 11 and
// index 11 is tag 14; the order must follow the enum, not the tag numbers.
const uint32_t kTypes[] = {
    kNANOOptional | kNANOInt64,    // kVersion
    kNANOOptional | kNANOString,   // kKvqAppId
    kNANOOptional | kNANOInt32,    // kField3
    kNANORepeated | kNANOMessage,  // kSettings
    kNANORepeated | kNANOMessage,  // kEventConfig
    kNANORepeated | kNANOMessage,  // kAudiences
    kNANOOptional | kNANOString,   // kField7
    kNANOOptional | kNANOBool,     // kField8
    kNANORepeated | kNANOMessage,  // kDynamicEventEditing
    kNANORepeated | kNANOMessage,  // kDataControls
    kNANOOptional | kNANOString,   // kUploadSubdomain
    kNANOOptional | kNANOString,   // kField14
    kNANOOptional | kNANOMessage,  // kConsentConfig
    kNANOOptional | kNANOMessage,  // kPsmSetting
    kNANOOptional | kNANOMessage,  // kSqtrSetting
    kNANOOptional | kNANOMessage,  // kRegion
};

// Parallel to kTypes, with a descriptor only where the type is a message. Index 8
// (kDynamicEventEditing) decodes as Program.
const NANOMessageDescriptor* const kChildren[] = {
    nullptr,
    nullptr,
    nullptr,
    &APMPBSetting::kDescriptor,
    &APMPBEventConfig::kDescriptor,
    &APMPBAudience::kDescriptor,
    nullptr,
    nullptr,
    &APMPBProgram::kDescriptor,
    &APMPBDataControl::kDescriptor,
    nullptr,
    nullptr,
    &APMPBConsentConfig::kDescriptor,
    &APMPBPsmSetting::kDescriptor,
    &APMPBSqtrSetting::kDescriptor,
    &APMPBRegion::kDescriptor,
};

}  // namespace

// fieldCount comes from kTypes, so kChildren must keep the same length.
const NANOMessageDescriptor APMPBMeasurementConfig::kDescriptor = {
    .layout = &apmpb_MeasurementConfig_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBMeasurementConfig",
};
