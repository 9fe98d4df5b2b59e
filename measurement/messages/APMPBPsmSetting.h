// APMPBPsmSetting ("PsmSetting"): The set-membership settings. The .proto declares defaults (14,
// 11, 60); as for every message, absent fields read as 0 and the reader applies its own defaults.
#ifndef MEASUREMENT_MESSAGES_APMPBPSMSETTING_H_
#define MEASUREMENT_MESSAGES_APMPBPSMSETTING_H_

#include "nano/NANOMessageBase.h"

class APMPBPsmSetting final : public NANOMessage<APMPBPsmSetting> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kPrefixEmail = 0,  // int32, tag 1; hash-prefix length in bits for e-mail lookups
    kPrefixPhone = 1,  // int32, tag 2; hash-prefix length in bits for phone lookups
    kSigninDelay = 2,  // int32, tag 3; longest sign-in delay, in days
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBPSMSETTING_H_
