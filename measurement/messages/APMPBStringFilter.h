// APMPBStringFilter ("StringFilter"): A string match.
#ifndef MEASUREMENT_MESSAGES_APMPBSTRINGFILTER_H_
#define MEASUREMENT_MESSAGES_APMPBSTRINGFILTER_H_

#include "nano/NANOMessageBase.h"

class APMPBStringFilter final : public NANOMessage<APMPBStringFilter> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kMatchType = 0,       // enum, tag 1; MatchType
    kExpression = 1,      // string, tag 2
    kCaseSensitive = 2,   // bool, tag 3
    kExpressionList = 3,  // repeated string, tag 4; the texts of an in-list match
  };

  // Values of match_type; 0 is invalid, anything above 6 matches nothing.
  enum MatchType : int32_t {
    kMatchNone = 0,
    kMatchRegexp = 1,
    kMatchBeginsWith = 2,
    kMatchEndsWith = 3,
    kMatchContains = 4,
    kMatchExact = 5,
    kMatchInList = 6,
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBSTRINGFILTER_H_
