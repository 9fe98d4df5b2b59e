// VLXAMeasurement: the engine under a second class name for sibling libraries. It is never made:
// sharedInstance() answers the engine's own shared instance (an APMMeasurement), and every
// method is the engine's.
#ifndef MEASUREMENT_API_VLXAMEASUREMENT_H_
#define MEASUREMENT_API_VLXAMEASUREMENT_H_

#include <memory>

#include "measurement/engine/APMMeasurement.h"

class VLXAMeasurement : public APMMeasurement {
 public:
  VLXAMeasurement() = delete;
  static std::shared_ptr<APMMeasurement> sharedInstance() { return APMMeasurement::sharedInstance(); }
};

#endif  // MEASUREMENT_API_VLXAMEASUREMENT_H_
