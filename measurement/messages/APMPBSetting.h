// APMPBSetting ("Setting"): One named setting of the configuration: a key and its value as decimal
// text (time settings in milliseconds).
#ifndef MEASUREMENT_MESSAGES_APMPBSETTING_H_
#define MEASUREMENT_MESSAGES_APMPBSETTING_H_

#include "nano/NANOMessageBase.h"

class APMPBSetting final : public NANOMessage<APMPBSetting> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kName = 0,   // string, tag 1; the setting key
    kValue = 1,  // string, tag 2; decimal text
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBSETTING_H_
