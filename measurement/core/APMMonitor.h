// APMMonitor: the one logger of the engine. Every class logs through it with a level (0-8), a
// six-digit message code and a message, plus optional context objects. The monitor decides per
// message whether it is printed (through its console sink over the utilities logger) and whether
// it is recorded for health monitoring.
//
// Reached through APMMeasurement::monitor().
#ifndef MEASUREMENT_CORE_APMMONITOR_H_
#define MEASUREMENT_CORE_APMMONITOR_H_

#include <cstdint>
#include <memory>
#include <string>

#include "platform/foundation/object.h"

class APMMonitor : public std::enable_shared_from_this<APMMonitor> {
 public:
  virtual ~APMMonitor() = default;

  // Logging (any thread). A missing context is the null object, so positions stay.
  void logWithLevel(int64_t level, int64_t messageCode, const std::string& message);
  void logWithLevel(int64_t level, int64_t messageCode, const std::string& message,
                    const platform::Object& context);
  void logWithLevel(int64_t level, int64_t messageCode, const std::string& message,
                    const platform::Object& context1, const platform::Object& context2);
  void logWithLevel(int64_t level, int64_t messageCode, const std::string& message,
                    const platform::Object& context1, const platform::Object& context2,
                    const platform::Object& context3);
  // The one that does the work.
  void logWithLevel(int64_t level, int64_t messageCode, const std::string& message,
                    const platform::Array& contexts);
};

#endif  // MEASUREMENT_CORE_APMMONITOR_H_
