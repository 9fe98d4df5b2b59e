// Receives the lines scripts log through "internal.logger": a level, the message, up to three
// context texts and the silent and monitored flags of the log function used.
#ifndef MEASUREMENT_SCRIPT_APMPLOGGERDELEGATE_H_
#define MEASUREMENT_SCRIPT_APMPLOGGERDELEGATE_H_

#include <cstdint>
#include <string>
#include <vector>

// Receives the lines scripts log through "internal.logger".
class APMPLoggerDelegate {
 public:
  virtual ~APMPLoggerDelegate() = default;
  virtual void logWithLevel(int64_t level, const std::string& message, const std::vector<std::string>& context,
                            bool silent, bool monitored) = 0;
};

#endif  // MEASUREMENT_SCRIPT_APMPLOGGERDELEGATE_H_
