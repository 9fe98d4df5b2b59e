// APMPBVekActivity ("VekActivity"): One rule activity: a function of the program called with each
// map its data yields.
#ifndef MEASUREMENT_MESSAGES_APMPBVEKACTIVITY_H_
#define MEASUREMENT_MESSAGES_APMPBVEKACTIVITY_H_

#include "nano/NANOMessageBase.h"

class APMPBVekActivity final : public NANOMessage<APMPBVekActivity> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kName = 0,  // string, tag 1
    kData = 1,  // repeated RuntimeEntity, tag 2
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBVEKACTIVITY_H_
