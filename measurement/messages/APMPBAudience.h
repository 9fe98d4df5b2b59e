// APMPBAudience ("Audience"): An audience definition of the configuration: its user-property and
// event filters.
#ifndef MEASUREMENT_MESSAGES_APMPBAUDIENCE_H_
#define MEASUREMENT_MESSAGES_APMPBAUDIENCE_H_

#include "nano/NANOMessageBase.h"

class APMPBAudience final : public NANOMessage<APMPBAudience> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kAudienceId = 0,       // int32, tag 1
    kPropertyFilters = 1,  // repeated PropertyFilter, tag 2
    kEventFilters = 2,     // repeated EventFilter, tag 3
    kField4 = 3,           // bool, tag 4; not read by the engine
    kField5 = 4,           // bool, tag 5; not read by the engine
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBAUDIENCE_H_
