// APMPBCustomProperty ("CustomProperty"): One custom property of an SDK.
#ifndef MEASUREMENT_MESSAGES_APMPBCUSTOMPROPERTY_H_
#define MEASUREMENT_MESSAGES_APMPBCUSTOMPROPERTY_H_

#include "nano/NANOMessageBase.h"

class APMPBCustomProperty final : public NANOMessage<APMPBCustomProperty> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kKey = 0,    // string, tag 1
    kValue = 1,  // string, tag 2
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBCUSTOMPROPERTY_H_
