// APMPBNumberFilter ("NumberFilter"): A numeric comparison; the comparison values travel as decimal
// text.
#ifndef MEASUREMENT_MESSAGES_APMPBNUMBERFILTER_H_
#define MEASUREMENT_MESSAGES_APMPBNUMBERFILTER_H_

#include "nano/NANOMessageBase.h"

class APMPBNumberFilter final : public NANOMessage<APMPBNumberFilter> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kComparisonType = 0,      // enum, tag 1; ComparisonType
    kMatchAsFloat = 1,        // bool, tag 2
    kComparisonValue = 2,     // string, tag 3
    kMinComparisonValue = 3,  // string, tag 4
    kMaxComparisonValue = 4,  // string, tag 5
  };

  // Values of comparison_type; 0 and anything above 4 are invalid.
  enum ComparisonType : int32_t {
    kComparisonNone = 0,
    kComparisonLessThan = 1,
    kComparisonGreaterThan = 2,
    kComparisonEqual = 3,
    kComparisonBetween = 4,
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBNUMBERFILTER_H_
