// APMPBFilter ("Filter"): A condition on one value: a string or a number filter, possibly negated.
#ifndef MEASUREMENT_MESSAGES_APMPBFILTER_H_
#define MEASUREMENT_MESSAGES_APMPBFILTER_H_

#include "nano/NANOMessageBase.h"

class APMPBFilter final : public NANOMessage<APMPBFilter> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kStringFilter = 0,  // StringFilter, tag 1
    kNumberFilter = 1,  // NumberFilter, tag 2; wins when both are present
    kComplement = 2,    // bool, tag 3
    kParamName = 3,     // string, tag 4; the event parameter tested (event filters)
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBFILTER_H_
