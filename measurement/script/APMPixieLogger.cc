/*
 * Forwards a script's log line to the shared monitor. monitorLevel turns the script level and the
 * two flags into the monitor's level, and logWithLevel wraps each context string as a platform
 * object before making the call.
 */
#include "measurement/script/APMPixieLogger.h"

#include <memory>
#include <string>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "platform/foundation/object.h"

// Example: script level 5 with silent false and monitored true gives 4; script level 4 falls to
// the default 6.
int64_t APMPixieLogger::monitorLevel(int64_t scriptLevel, bool silent, bool monitored) {
  switch (scriptLevel) {
    case 2:
      return 8;
    case 3:
      return 7;
    case 5:
      return silent ? 5 : (monitored ? 4 : 3);
    case 6:
      return silent ? 2 : (monitored ? 1 : 0);
    default:
      return 6;
  }
}

void APMPixieLogger::logWithLevel(int64_t level, const std::string& message, const std::vector<std::string>& context,
                                  bool silent, bool monitored) {
  std::shared_ptr<APMMonitor> monitor = APMMonitor::sharedMonitor();
  if (!monitor) return;
  platform::Array contexts;
  for (const auto& c : context) contexts.push_back(platform::Object(c));
  monitor->logWithLevel(monitorLevel(level, silent, monitored), kMessageCode, message, contexts);
}
