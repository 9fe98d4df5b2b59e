// APMPBFlag ("Flag"): One flag: a name and one value. APMPBFlagGetValue reads the value;
// APMPBFlagCreate builds a flag from a platform value (APMPBFlagValue.h).
#ifndef MEASUREMENT_MESSAGES_APMPBFLAG_H_
#define MEASUREMENT_MESSAGES_APMPBFLAG_H_

#include "nano/NANOMessageBase.h"

class APMPBFlag final : public NANOMessage<APMPBFlag> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kName = 0,         // string, tag 1
    kIntValue = 1,     // int64, tag 2
    kStringValue = 2,  // string, tag 3
    kDoubleValue = 3,  // double, tag 4
    kBoolValue = 4,    // bool, tag 5
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBFLAG_H_
