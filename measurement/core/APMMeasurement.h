// APMMeasurement: the engine object. For now only its class-side accessor of the monitor; the
// engine itself (components, start-up, intake, upload) is built on top of this later.
#ifndef MEASUREMENT_CORE_APMMEASUREMENT_H_
#define MEASUREMENT_CORE_APMMEASUREMENT_H_

#include <memory>

class APMMonitor;

class APMMeasurement {
 public:
  // The process's one monitor, made on first use with the engine's library version; never
  // destroyed.
  static std::shared_ptr<APMMonitor> monitor();
};

#endif  // MEASUREMENT_CORE_APMMEASUREMENT_H_
