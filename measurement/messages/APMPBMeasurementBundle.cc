/*
 * Builds the descriptor the nano runtime uses to encode and decode a measurement bundle. kTypes
 * gives each field's cardinality and wire kind, and kChildren gives the descriptor of each nested
 * message. Both arrays are positioned by Field index, not by tag number. fieldCount is taken from
 * the length of kTypes, so the enum and both arrays must grow together. The nested event, user
 * attribute, audience result, campaign, on-device and consent descriptors are defined in their own
 * files and only referenced here.
 */
#include "measurement/messages/APMPBMeasurementBundle.h"

#include <iterator>

#include "measurement/messages/APMPBAdCampaignInfo.h"
#include "measurement/messages/APMPBAudienceLeafFilterResult.h"
#include "measurement/messages/APMPBConsentInfoExtra.h"
#include "measurement/messages/APMPBEvent.h"
#include "measurement/messages/APMPBOnDeviceMeasurementInfo.h"
#include "measurement/messages/APMPBUserAttribute.h"
#include "upload.nano.h"

namespace {

// Entries follow Field index, not tag number. Adding a field means appending here, in kChildren
// and in the enum at the same position, or later fields shift onto the wrong kinds. The only
// repeated scalars are kExperimentIds, as unsigned 32-bit values, and kRedactedFields, as strings.
const uint32_t kTypes[] = {
    kNANOOptional | kNANOInt32,    // kProtocolVersion
    kNANORepeated | kNANOMessage,  // kEvents
    kNANORepeated | kNANOMessage,  // kUserAttributes
    kNANOOptional | kNANOInt64,    // kUploadTimestamp
    kNANOOptional | kNANOInt64,    // kStartTimestamp
    kNANOOptional | kNANOInt64,    // kEndTimestamp
    kNANOOptional | kNANOInt64,    // kPreviousBundleStartTimestamp
    kNANOOptional | kNANOInt64,    // kPreviousBundleEndTimestamp
    kNANOOptional | kNANOString,   // kPlatform
    kNANOOptional | kNANOString,   // kOsVersion
    kNANOOptional | kNANOString,   // kDeviceModel
    kNANOOptional | kNANOString,   // kUserDefaultLanguage
    kNANOOptional | kNANOInt32,    // kTimeZoneOffsetMinutes
    kNANOOptional | kNANOString,   // kInstallSource
    kNANOOptional | kNANOString,   // kAppId
    kNANOOptional | kNANOInt64,    // kField15
    kNANOOptional | kNANOString,   // kAppVersion
    kNANOOptional | kNANOInt64,    // kLibraryVersion
    kNANOOptional | kNANOInt64,    // kUploadingLibraryVersion
    kNANOOptional | kNANOString,   // kResettableDeviceId
    kNANOOptional | kNANOString,   // kVendorDeviceId
    kNANOOptional | kNANOBool,     // kLimitedAdTracking
    kNANOOptional | kNANOString,   // kAppInstanceId
    kNANOOptional | kNANOInt64,    // kField22
    kNANOOptional | kNANOInt32,    // kBundleIndex
    kNANOOptional | kNANOString,   // kMonitoringData
    kNANOOptional | kNANOString,   // kKvqAppId
    kNANOOptional | kNANOBool,     // kField28
    kNANORepeated | kNANOMessage,  // kAudienceEvaluationResults
    kNANOOptional | kNANOString,   // kInstallationId
    kNANOOptional | kNANOInt32,    // kAppVersionMajor
    kNANOOptional | kNANOInt32,    // kAppVersionMinor
    kNANOOptional | kNANOInt32,    // kAppVersionRelease
    kNANOOptional | kNANOString,   // kField34
    kNANOOptional | kNANOInt64,    // kConfigVersion
    kNANOOptional | kNANOInt32,    // kRetryCount
    kNANOOptional | kNANOString,   // kField41
    kNANORepeated | kNANOUInt32,   // kExperimentIds
    kNANOOptional | kNANOInt64,    // kChecksum
    kNANOOptional | kNANOString,   // kField50
    kNANOOptional | kNANOString,   // kConsentSignals
    kNANOOptional | kNANOEnum,     // kAppleConsentStatus
    kNANOOptional | kNANOBool,     // kField55
    kNANOOptional | kNANOString,   // kEnhancedUserId
    kNANORepeated | kNANOString,   // kRedactedFields
    kNANOOptional | kNANOString,   // kEphemeralAppInstanceId
    kNANOOptional | kNANOInt64,    // kField67
    kNANOOptional | kNANOString,   // kConsentDiagnostics
    kNANOOptional | kNANOBool,     // kDmaRegion
    kNANOOptional | kNANOString,   // kCorePlatformServices
    kNANOOptional | kNANOString,   // kField75
    kNANOOptional | kNANOInt32,    // kDeliveryIndex
    kNANOOptional | kNANOMessage,  // kAdCampaignInfo
    kNANOOptional | kNANOMessage,  // kOnDeviceMeasurementInfo
    kNANOOptional | kNANOMessage,  // kConsentInfoExtra
    kNANOOptional | kNANOInt32,    // kOnDeviceFlags
};

// Holds the nested descriptor for each message-typed field and nullptr for every scalar, in the
// same order as kTypes. The message-typed fields are kEvents, kUserAttributes,
// kAudienceEvaluationResults, kAdCampaignInfo, kOnDeviceMeasurementInfo and kConsentInfoExtra.
const NANOMessageDescriptor* const kChildren[] = {
    nullptr,
    &APMPBEvent::kDescriptor,
    &APMPBUserAttribute::kDescriptor,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    &APMPBAudienceLeafFilterResult::kDescriptor,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    &APMPBAdCampaignInfo::kDescriptor,
    &APMPBOnDeviceMeasurementInfo::kDescriptor,
    &APMPBConsentInfoExtra::kDescriptor,
    nullptr,
};

}  // namespace

// Ties the layout from upload.nano.h to the two arrays above. The field count is derived rather
// than written out, so it cannot drift from kTypes.
const NANOMessageDescriptor APMPBMeasurementBundle::kDescriptor = {
    .layout = &apmpb_MeasurementBundle_layout,
    .fieldCount = std::size(kTypes),
    .types = kTypes,
    .children = kChildren,
    .runtime = &kNANOMeasurementRuntime,
    .className = "APMPBMeasurementBundle",
};
