// APMPBRegion ("Region"): A region of the configuration and of its data controls; the engine never
// reads it.
#ifndef MEASUREMENT_MESSAGES_APMPBREGION_H_
#define MEASUREMENT_MESSAGES_APMPBREGION_H_

#include "nano/NANOMessageBase.h"

class APMPBRegion final : public NANOMessage<APMPBRegion> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kField1 = 0,  // string, tag 1
    kField2 = 1,  // string, tag 2
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBREGION_H_
