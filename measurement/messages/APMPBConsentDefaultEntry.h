// APMPBConsentDefaultEntry ("ConsentDefaultEntry"): The default state of one consent type.
#ifndef MEASUREMENT_MESSAGES_APMPBCONSENTDEFAULTENTRY_H_
#define MEASUREMENT_MESSAGES_APMPBCONSENTDEFAULTENTRY_H_

#include "nano/NANOMessageBase.h"

class APMPBConsentDefaultEntry final : public NANOMessage<APMPBConsentDefaultEntry> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kConsentType = 0,   // enum, tag 1; ConsentType
    kConsentValue = 1,  // enum, tag 2; ConsentValue
    kField3 = 2,        // enum, tag 3; not read by the engine
  };

  // Values of the consent_type fields (also ConsentDelegationEntry's two fields). Any other value
  // names no consent type.
  enum ConsentType : int32_t {
    kConsentTypeAdStorage = 1,          // "ad_storage"
    kConsentTypeAnalyticsStorage = 2,   // "analytics_storage"
    kConsentTypeAdUserData = 3,         // "ad_user_data"
    kConsentTypeAdPersonalization = 4,  // "ad_personalization"
  };

  // Values of consent_value. Any other value is no state.
  enum ConsentValue : int32_t {
    kConsentValueGranted = 1,  // "granted"
    kConsentValueDenied = 2,   // "denied"
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBCONSENTDEFAULTENTRY_H_
