// APMPBEventConfig ("EventConfig"): Per-event settings of the configuration, one entry per event
// name.
#ifndef MEASUREMENT_MESSAGES_APMPBEVENTCONFIG_H_
#define MEASUREMENT_MESSAGES_APMPBEVENTCONFIG_H_

#include "nano/NANOMessageBase.h"

class APMPBEventConfig final : public NANOMessage<APMPBEventConfig> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kName = 0,              // string, tag 1; a public name stands for its internal one
    kBlocklisted = 1,       // bool, tag 2
    kCustomConversion = 2,  // bool, tag 3
    kSamplingRate = 3,      // int32, tag 4; present: the event is sampled
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBEVENTCONFIG_H_
