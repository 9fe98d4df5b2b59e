// The engine's logger delegate: forwards script log lines to the monitor with code 24005, mapping
// the script's level (2 verbose, 3 debug, 5 warning, 6 error, anything else notice) by the silent
// and monitored flags.
#ifndef MEASUREMENT_SCRIPT_APMPIXIELOGGER_H_
#define MEASUREMENT_SCRIPT_APMPIXIELOGGER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "measurement/script/APMPLoggerDelegate.h"

class APMPixieLogger final : public APMPLoggerDelegate {
 public:
  static constexpr int64_t kMessageCode = 24005;
  void logWithLevel(int64_t level, const std::string& message, const std::vector<std::string>& context, bool silent,
                    bool monitored) override;
  // The monitor level for a script level.
  static int64_t monitorLevel(int64_t scriptLevel, bool silent, bool monitored);
};

#endif  // MEASUREMENT_SCRIPT_APMPIXIELOGGER_H_
