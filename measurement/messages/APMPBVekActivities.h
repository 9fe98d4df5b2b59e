// APMPBVekActivities ("VekActivities"): The rule activities of a program, processed in order.
#ifndef MEASUREMENT_MESSAGES_APMPBVEKACTIVITIES_H_
#define MEASUREMENT_MESSAGES_APMPBVEKACTIVITIES_H_

#include "nano/NANOMessageBase.h"

class APMPBVekActivities final : public NANOMessage<APMPBVekActivities> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kActivities = 0,  // repeated VekActivity, tag 1
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBVEKACTIVITIES_H_
