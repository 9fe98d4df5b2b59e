// APMPBEvent ("Event"): one event of a bundle; also the stored form of a raw event, which the
// raw-event store keeps without its name (the name has a column of its own).
#ifndef MEASUREMENT_MESSAGES_APMPBEVENT_H_
#define MEASUREMENT_MESSAGES_APMPBEVENT_H_

#include "nano/NANOMessageBase.h"

class APMPBEvent final : public NANOMessage<APMPBEvent> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kParams = 0,             // repeated EventParam, tag 1
    kName = 1,               // string, tag 2
    kTimestamp = 2,          // int64 ms, tag 3
    kPreviousTimestamp = 3,  // int64 ms, tag 4: the previous event of the same name
    kField5 = 4,             // int32, tag 5; not set by the engine
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBEVENT_H_
