// APMPBMeasurementConfig ("MeasurementConfig"): The measurement configuration: the body of a
// configuration answer. Stored serialised, without its audiences, with the app metadata and parsed
// again at start. Fields the engine does not read are kept and re-encoded like any other;
// undeclared tags are dropped.
#ifndef MEASUREMENT_MESSAGES_APMPBMEASUREMENTCONFIG_H_
#define MEASUREMENT_MESSAGES_APMPBMEASUREMENTCONFIG_H_

#include "nano/NANOMessageBase.h"

class APMPBMeasurementConfig final : public NANOMessage<APMPBMeasurementConfig> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kVersion = 0,              // int64, tag 1; absent reads as version -1 (the reader's rule)
    kKvqAppId = 1,             // string, tag 2; the app ID the configuration belongs to
    kField3 = 2,               // int32, tag 3; not read by the engine
    kSettings = 3,             // repeated Setting, tag 4
    kEventConfig = 4,          // repeated EventConfig, tag 5
    kAudiences = 5,            // repeated Audience, tag 6; cleared before storing
    kField7 = 6,               // string, tag 7; not read by the engine
    kField8 = 7,               // bool, tag 8; not read by the engine (declared default false)
    kDynamicEventEditing = 8,  // repeated Program, tag 9; only the first program is loaded
    kDataControls = 9,         // repeated DataControl, tag 10
    kUploadSubdomain = 10,     // string, tag 11
    kField14 = 11,             // string, tag 14; not read by the engine
    kConsentConfig = 12,       // ConsentConfig, tag 15
    kPsmSetting = 13,          // PsmSetting, tag 16
    kSqtrSetting = 14,         // SqtrSetting, tag 17
    kRegion = 15,              // Region, tag 18; not read by the engine
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBMEASUREMENTCONFIG_H_
