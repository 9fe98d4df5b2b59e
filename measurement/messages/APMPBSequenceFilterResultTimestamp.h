// APMPBSequenceFilterResultTimestamp ("SequenceFilterResultTimestamp"): the times a sequence filter
// evaluated true.
#ifndef MEASUREMENT_MESSAGES_APMPBSEQUENCEFILTERRESULTTIMESTAMP_H_
#define MEASUREMENT_MESSAGES_APMPBSEQUENCEFILTERRESULTTIMESTAMP_H_

#include "nano/NANOMessageBase.h"

class APMPBSequenceFilterResultTimestamp final
    : public NANOMessage<APMPBSequenceFilterResultTimestamp> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kFilterId = 0,        // int32, tag 1
    kEvalTimestamps = 1,  // repeated int64, tag 2
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBSEQUENCEFILTERRESULTTIMESTAMP_H_
