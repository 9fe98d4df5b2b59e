// The monitor's console sink: one line per message through the utilities library's OS logger.
//
// APMLogging is what the monitor writes its console lines to; APMASLLogger is the one sink the
// engine uses. It formats the message code as "I-DOZ" and six digits and hands the text to
// QPLOSLogBasic under the subsystem "com.vorlix.tamsorel.analytics" with the log tag as the
// category. QPLOSLogBasic takes a format, so every "%" of the text is doubled first: the line shows
// the text exactly as the monitor built it. The monitor calls the sink only for lines that print
// and only from its own queue.
#ifndef MEASUREMENT_BASE_APMASLLOGGER_H_
#define MEASUREMENT_BASE_APMASLLOGGER_H_

#include <cstdint>
#include <string>

// The subsystem every console line of the engine is written under.
inline constexpr const char* kAPMLoggerSubsystem = "com.vorlix.tamsorel.analytics";

class APMLogging {
 public:
  virtual ~APMLogging() = default;
  // Writes one console line: the text as given, the tag as the category, the code and the
  // monitor's level (0-8).
  virtual void logMessage(const std::string& message, const std::string& logTag, int64_t messageCode,
                          int64_t withLogLevel) = 0;
};

class APMASLLogger : public APMLogging {
 public:
  // Level 7 lines are forced (they print whatever the logger's level), so a debug line the
  // monitor decided to print is never dropped on the way.
  void logMessage(const std::string& message, const std::string& logTag, int64_t messageCode,
                  int64_t withLogLevel) override;

  // The utilities logger's level of a monitor level: 0-2 error, 3-5 warning, 6 notice, 7 and 8
  // debug, anything else warning.
  static int QPLLoggerLevelFromLogLevel(int64_t logLevel);
  // "I-DOZ%06ld" of the code (23007 -> "I-DOZ023007").
  static std::string messageCodeString(int64_t messageCode);
};

#endif  // MEASUREMENT_BASE_APMASLLOGGER_H_
