// APMPBExperiment ("Experiment"): One experiment and the flags it sets. ID 0 marks a launched
// experiment.
#ifndef MEASUREMENT_MESSAGES_APMPBEXPERIMENT_H_
#define MEASUREMENT_MESSAGES_APMPBEXPERIMENT_H_

#include "nano/NANOMessageBase.h"

class APMPBExperiment final : public NANOMessage<APMPBExperiment> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kExperimentId = 0,  // int32, tag 1
    kFlags = 1,         // repeated Flag, tag 2
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBEXPERIMENT_H_
