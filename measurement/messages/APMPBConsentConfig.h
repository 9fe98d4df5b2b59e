// APMPBConsentConfig ("ConsentConfig"): The consent configuration: default states, delegations,
// core platform services, the digital-markets region flag and the regional defaults.
#ifndef MEASUREMENT_MESSAGES_APMPBCONSENTCONFIG_H_
#define MEASUREMENT_MESSAGES_APMPBCONSENTCONFIG_H_

#include "nano/NANOMessageBase.h"

class APMPBConsentConfig final : public NANOMessage<APMPBConsentConfig> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kDefaults = 0,              // repeated ConsentDefaultEntry, tag 1
    kDelegations = 1,           // repeated ConsentDelegationEntry, tag 2
    kCorePlatformServices = 2,  // repeated CorePlatformServiceEntry, tag 3
    kDmaRegion = 3,             // bool, tag 4
    kEnforcedDefaults = 4,      // repeated ConsentDefaultEntry, tag 5
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBCONSENTCONFIG_H_
