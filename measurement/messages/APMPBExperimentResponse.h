// APMPBExperimentResponse ("ExperimentResponse"): The experiments response: snapshots, and per-SDK
// results that may hold one each.
#ifndef MEASUREMENT_MESSAGES_APMPBEXPERIMENTRESPONSE_H_
#define MEASUREMENT_MESSAGES_APMPBEXPERIMENTRESPONSE_H_

#include "nano/NANOMessageBase.h"

class APMPBExperimentResponse final : public NANOMessage<APMPBExperimentResponse> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kSnapshots = 0,     // repeated Snapshot, tag 1
    kSdkResponses = 1,  // repeated SdkResponse, tag 2
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBEXPERIMENTRESPONSE_H_
