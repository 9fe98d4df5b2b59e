// APMPBResultData ("ResultData"): an audience's filter results as bit words (filter f: bit f % 64
// of word f / 64), with the timestamps of dynamic and sequence filters; stored serialised as an
// audience's current and previous results.
#ifndef MEASUREMENT_MESSAGES_APMPBRESULTDATA_H_
#define MEASUREMENT_MESSAGES_APMPBRESULTDATA_H_

#include "nano/NANOMessageBase.h"

class APMPBResultData final : public NANOMessage<APMPBResultData> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kStatus = 0,                    // repeated uint64, tag 1
    kResults = 1,                   // repeated uint64, tag 2
    kDynamicFilterTimestamps = 2,   // repeated DynamicFilterResultTimestamp, tag 3
    kSequenceFilterTimestamps = 3,  // repeated SequenceFilterResultTimestamp, tag 4
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBRESULTDATA_H_
