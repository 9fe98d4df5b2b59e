// APMPBOnDeviceMeasurementValue ("OnDeviceMeasurementValue"): one stored on-device measurement
// value.
#ifndef MEASUREMENT_MESSAGES_APMPBONDEVICEMEASUREMENTVALUE_H_
#define MEASUREMENT_MESSAGES_APMPBONDEVICEMEASUREMENTVALUE_H_

#include "nano/NANOMessageBase.h"

class APMPBOnDeviceMeasurementValue final : public NANOMessage<APMPBOnDeviceMeasurementValue> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kSetTimestamp = 0,  // int64, tag 1
    kValue = 1,         // string, tag 2
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBONDEVICEMEASUREMENTVALUE_H_
