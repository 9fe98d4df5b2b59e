// APMPBDynamicFilterResultTimestamp ("DynamicFilterResultTimestamp"): the latest time a dynamic or
// session-scoped filter evaluated true.
#ifndef MEASUREMENT_MESSAGES_APMPBDYNAMICFILTERRESULTTIMESTAMP_H_
#define MEASUREMENT_MESSAGES_APMPBDYNAMICFILTERRESULTTIMESTAMP_H_

#include "nano/NANOMessageBase.h"

class APMPBDynamicFilterResultTimestamp final
    : public NANOMessage<APMPBDynamicFilterResultTimestamp> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kFilterId = 0,       // int32, tag 1
    kEvalTimestamp = 1,  // int64, tag 2
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBDYNAMICFILTERRESULTTIMESTAMP_H_
