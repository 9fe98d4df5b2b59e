// APMPBDataControl ("DataControl"): A data control of the configuration: the name of data kept out
// of uploads.
#ifndef MEASUREMENT_MESSAGES_APMPBDATACONTROL_H_
#define MEASUREMENT_MESSAGES_APMPBDATACONTROL_H_

#include "nano/NANOMessageBase.h"

class APMPBDataControl final : public NANOMessage<APMPBDataControl> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kName = 0,           // string, tag 1
    kOptOutRegions = 1,  // repeated Region, tag 2; not read by the engine
    kField3 = 2,         // bool, tag 3; not read by the engine
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBDATACONTROL_H_
