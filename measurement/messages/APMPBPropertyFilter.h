// APMPBPropertyFilter ("PropertyFilter"): A user-property filter of an audience; stored serialised,
// one database row per filter.
#ifndef MEASUREMENT_MESSAGES_APMPBPROPERTYFILTER_H_
#define MEASUREMENT_MESSAGES_APMPBPROPERTYFILTER_H_

#include "nano/NANOMessageBase.h"

class APMPBPropertyFilter final : public NANOMessage<APMPBPropertyFilter> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kFilterId = 0,       // int32, tag 1
    kPropertyName = 1,   // string, tag 2; internal name once stored
    kFilter = 2,         // Filter, tag 3
    kDynamic = 3,        // bool, tag 4
    kSequence = 4,       // bool, tag 5
    kSessionScoped = 5,  // bool, tag 6
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBPROPERTYFILTER_H_
