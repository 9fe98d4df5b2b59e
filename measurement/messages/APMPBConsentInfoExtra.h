// APMPBConsentInfoExtra ("ConsentInfoExtra"): declared only; never set by the engine.
#ifndef MEASUREMENT_MESSAGES_APMPBCONSENTINFOEXTRA_H_
#define MEASUREMENT_MESSAGES_APMPBCONSENTINFOEXTRA_H_

#include "nano/NANOMessageBase.h"

class APMPBConsentInfoExtra final : public NANOMessage<APMPBConsentInfoExtra> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kLimitedDataModes = 0,  // repeated LimitedDataEntry, tag 1
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBCONSENTINFOEXTRA_H_
