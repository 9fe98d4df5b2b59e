// APMPBMeasurementBatch ("MeasurementBatch"): the body of one upload request: the bundles selected
// from the upload queue, in order. Never stored.
#ifndef MEASUREMENT_MESSAGES_APMPBMEASUREMENTBATCH_H_
#define MEASUREMENT_MESSAGES_APMPBMEASUREMENTBATCH_H_

#include "nano/NANOMessageBase.h"

class APMPBMeasurementBatch final : public NANOMessage<APMPBMeasurementBatch> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kBundles = 0,          // repeated MeasurementBundle, tag 1
    kField7 = 1,           // string, tag 7
    kUploadSubdomain = 2,  // string, tag 8
    kField9 = 3,           // enum, tag 9
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBMEASUREMENTBATCH_H_
