// APMPBEventFilter ("EventFilter"): An event filter of an audience; stored serialised, one database
// row per filter.
#ifndef MEASUREMENT_MESSAGES_APMPBEVENTFILTER_H_
#define MEASUREMENT_MESSAGES_APMPBEVENTFILTER_H_

#include "nano/NANOMessageBase.h"

class APMPBEventFilter final : public NANOMessage<APMPBEventFilter> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kFilterId = 0,          // int32, tag 1; the filter's bit in the result data
    kEventName = 1,         // string, tag 2; internal name once stored
    kFilters = 2,           // repeated Filter, tag 3; conditions on the event's parameters
    kField4 = 3,            // bool, tag 4; not read by the engine
    kEventCountFilter = 4,  // NumberFilter, tag 5
    kDynamic = 5,           // bool, tag 6
    kSequence = 6,          // bool, tag 7
    kSessionScoped = 7,     // bool, tag 8
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBEVENTFILTER_H_
