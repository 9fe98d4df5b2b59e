// APMPBSnapshot ("Snapshot"): The experiments of one SDK; stored serialised by the experiments
// client.
#ifndef MEASUREMENT_MESSAGES_APMPBSNAPSHOT_H_
#define MEASUREMENT_MESSAGES_APMPBSNAPSHOT_H_

#include "nano/NANOMessageBase.h"

class APMPBSnapshot final : public NANOMessage<APMPBSnapshot> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kSdkName = 0,      // string, tag 1
    kExperiments = 1,  // repeated Experiment, tag 2
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBSNAPSHOT_H_
