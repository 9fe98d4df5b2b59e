// APMPBMeasurementBundle ("MeasurementBundle"): the events and user properties of one stretch of
// time with the app, device, identity, consent and configuration state they were recorded in.
// Stored serialised as the per-fingerprint metadata of raw events and, finished and
// gzip-compressed, in the upload queue. The index order differs from the tag order: index 6 holds
// tag 26 and index 20 tag 27.
#ifndef MEASUREMENT_MESSAGES_APMPBMEASUREMENTBUNDLE_H_
#define MEASUREMENT_MESSAGES_APMPBMEASUREMENTBUNDLE_H_

#include "nano/NANOMessageBase.h"

class APMPBMeasurementBundle final : public NANOMessage<APMPBMeasurementBundle> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kProtocolVersion = 0,               // int32, tag 1
    kEvents = 1,                        // repeated Event, tag 2
    kUserAttributes = 2,                // repeated UserAttribute, tag 3
    kUploadTimestamp = 3,               // int64, tag 4
    kStartTimestamp = 4,                // int64, tag 5
    kEndTimestamp = 5,                  // int64, tag 6
    kPreviousBundleStartTimestamp = 6,  // int64, tag 26
    kPreviousBundleEndTimestamp = 7,    // int64, tag 7
    kPlatform = 8,                      // string, tag 8
    kOsVersion = 9,                     // string, tag 9
    kDeviceModel = 10,                  // string, tag 10
    kUserDefaultLanguage = 11,          // string, tag 11
    kTimeZoneOffsetMinutes = 12,        // int32, tag 12
    kInstallSource = 13,                // string, tag 13
    kAppId = 14,                        // string, tag 14
    kField15 = 15,                      // int64, tag 15
    kAppVersion = 16,                   // string, tag 16
    kLibraryVersion = 17,               // int64, tag 17
    kUploadingLibraryVersion = 18,      // int64, tag 18
    kResettableDeviceId = 19,           // string, tag 19
    kVendorDeviceId = 20,               // string, tag 27
    kLimitedAdTracking = 21,            // bool, tag 20
    kAppInstanceId = 22,                // string, tag 21
    kField22 = 23,                      // int64, tag 22
    kBundleIndex = 24,                  // int32, tag 23
    kMonitoringData = 25,               // string, tag 24
    kKvqAppId = 26,                     // string, tag 25
    kField28 = 27,                      // bool, tag 28
    kAudienceEvaluationResults = 28,    // repeated AudienceLeafFilterResult, tag 29
    kInstallationId = 29,               // string, tag 30
    kAppVersionMajor = 30,              // int32, tag 31
    kAppVersionMinor = 31,              // int32, tag 32
    kAppVersionRelease = 32,            // int32, tag 33
    kField34 = 33,                      // string, tag 34
    kConfigVersion = 34,                // int64, tag 35
    kRetryCount = 35,                   // int32, tag 39
    kField41 = 36,                      // string, tag 41
    kExperimentIds = 37,                // repeated uint32, tag 45
    kChecksum = 38,                     // int64, tag 47
    kField50 = 39,                      // string, tag 50
    kConsentSignals = 40,               // string, tag 52
    kAppleConsentStatus = 41,           // enum, tag 53
    kField55 = 42,                      // bool, tag 55
    kEnhancedUserId = 43,               // string, tag 63
    kRedactedFields = 44,               // repeated string, tag 64
    kEphemeralAppInstanceId = 45,       // string, tag 65
    kField67 = 46,                      // int64, tag 67
    kConsentDiagnostics = 47,           // string, tag 71
    kDmaRegion = 48,                    // bool, tag 72
    kCorePlatformServices = 49,         // string, tag 73
    kField75 = 50,                      // string, tag 75
    kDeliveryIndex = 51,                // int32, tag 77
    kAdCampaignInfo = 52,               // AdCampaignInfo, tag 79
    kOnDeviceMeasurementInfo = 53,      // OnDeviceMeasurementInfo, tag 84
    kConsentInfoExtra = 54,             // ConsentInfoExtra, tag 86
    kOnDeviceFlags = 55,                // int32, tag 87
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBMEASUREMENTBUNDLE_H_
