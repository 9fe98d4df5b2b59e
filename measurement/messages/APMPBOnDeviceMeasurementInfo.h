// APMPBOnDeviceMeasurementInfo ("OnDeviceMeasurementInfo"): the stored on-device measurement values
// of a bundle.
#ifndef MEASUREMENT_MESSAGES_APMPBONDEVICEMEASUREMENTINFO_H_
#define MEASUREMENT_MESSAGES_APMPBONDEVICEMEASUREMENTINFO_H_

#include "nano/NANOMessageBase.h"

class APMPBOnDeviceMeasurementInfo final : public NANOMessage<APMPBOnDeviceMeasurementInfo> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kOdm1Value = 0,         // OnDeviceMeasurementValue, tag 1
    kOdm1SessionValue = 1,  // OnDeviceMeasurementValue, tag 2
    kOdm2Value = 2,         // OnDeviceMeasurementValue, tag 3
    kField4 = 3,            // OnDeviceMeasurementValue, tag 4
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBONDEVICEMEASUREMENTINFO_H_
