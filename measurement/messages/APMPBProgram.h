// APMPBProgram ("Program"): An event-editing program: top-level instructions, run once when loaded,
// and the rule activities processed after them.
#ifndef MEASUREMENT_MESSAGES_APMPBPROGRAM_H_
#define MEASUREMENT_MESSAGES_APMPBPROGRAM_H_

#include "nano/NANOMessageBase.h"

class APMPBProgram final : public NANOMessage<APMPBProgram> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kInstructions = 0,   // repeated RuntimeEntity, tag 1
    kVekActivities = 1,  // VekActivities, tag 2
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBPROGRAM_H_
