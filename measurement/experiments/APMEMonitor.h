// APMEMonitor: the logging facade of all experiments code. It forwards every line unchanged to
// the engine's monitor, so that the experiments' codes (800000-889999) appear among the engine's
// own with their levels.
#ifndef MEASUREMENT_EXPERIMENTS_APMEMONITOR_H_
#define MEASUREMENT_EXPERIMENTS_APMEMONITOR_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include "measurement/base/APMMonitor.h"
#include "platform/foundation/object.h"

class APMEMonitor {
 public:
  // Made once per process, around APMMonitor::sharedMonitor().
  static const std::shared_ptr<APMEMonitor>& shared();

  explicit APMEMonitor(std::shared_ptr<APMMonitor> monitor) : monitor_(std::move(monitor)) {}

  template <class... Contexts>
  void logWithLevel(int64_t level, int64_t messageCode, std::string_view message, const Contexts&... contexts) {
    if (monitor_) monitor_->logWithLevel(level, messageCode, message, contexts...);
  }
  void clearMonitoringData() {
    if (monitor_) monitor_->clearMonitoringData();
  }

 private:
  std::shared_ptr<APMMonitor> monitor_;
};

// Logs through the experiments monitor.
template <class... Contexts>
inline void APMELog(int64_t level, int64_t code, std::string_view message, const Contexts&... contexts) {
  APMEMonitor::shared()->logWithLevel(level, code, message, contexts...);
}

#endif  // MEASUREMENT_EXPERIMENTS_APMEMONITOR_H_
