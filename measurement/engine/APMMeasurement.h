// APMMeasurement: the engine object. For now only its class-side accessor of the monitor; the
// engine itself (components, start-up, intake, upload) is built on top of this later.
#ifndef MEASUREMENT_ENGINE_APMMEASUREMENT_H_
#define MEASUREMENT_ENGINE_APMMEASUREMENT_H_

#include <memory>

class APMMonitor;

class APMMeasurement {
 public:
  // The process's one monitor (APMMonitor::sharedMonitor()).
  static const std::shared_ptr<APMMonitor>& monitor();
};

#endif  // MEASUREMENT_ENGINE_APMMEASUREMENT_H_
