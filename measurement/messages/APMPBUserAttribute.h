// APMPBUserAttribute ("UserAttribute"): one user property of a bundle; at most one value field is
// set.
#ifndef MEASUREMENT_MESSAGES_APMPBUSERATTRIBUTE_H_
#define MEASUREMENT_MESSAGES_APMPBUSERATTRIBUTE_H_

#include "nano/NANOMessageBase.h"

class APMPBUserAttribute final : public NANOMessage<APMPBUserAttribute> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kSetTimestamp = 0,  // int64, tag 1
    kName = 1,          // string, tag 2
    kStringValue = 2,   // string, tag 3
    kIntValue = 3,      // int64, tag 4
    kFloatValue = 4,    // float, tag 5
    kDoubleValue = 5,   // double, tag 6
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBUSERATTRIBUTE_H_
