// VLXAAdExposureReporter: the ad-exposure reporter under a second class name for sibling
// libraries (an ads library brackets its ad units with begin and end). It is never made:
// sharedInstance() answers the reporter's own shared instance, and every method is the reporter's.
#ifndef MEASUREMENT_API_VLXAADEXPOSUREREPORTER_H_
#define MEASUREMENT_API_VLXAADEXPOSUREREPORTER_H_

#include <memory>

#include "measurement/reporters/APMAdExposureReporter.h"

class VLXAAdExposureReporter : public APMAdExposureReporter {
 public:
  VLXAAdExposureReporter() = delete;
  static std::shared_ptr<APMAdExposureReporter> sharedInstance() { return APMAdExposureReporter::sharedInstance(); }
};

#endif  // MEASUREMENT_API_VLXAADEXPOSUREREPORTER_H_
