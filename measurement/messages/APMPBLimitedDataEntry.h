// APMPBLimitedDataEntry ("LimitedDataEntry"): declared only; never set by the engine.
#ifndef MEASUREMENT_MESSAGES_APMPBLIMITEDDATAENTRY_H_
#define MEASUREMENT_MESSAGES_APMPBLIMITEDDATAENTRY_H_

#include "nano/NANOMessageBase.h"

class APMPBLimitedDataEntry final : public NANOMessage<APMPBLimitedDataEntry> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kField1 = 0,  // enum, tag 1
    kField2 = 1,  // enum, tag 2
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBLIMITEDDATAENTRY_H_
