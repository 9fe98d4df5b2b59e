// The utilities library's OS logger.
//
// A message has a level (3 error, 4 warning, 5 notice, 6 info, 7 debug), a subsystem, a category
// (the caller's log tag), a message code ("I-DOZ023007") and a printf-style format with
// arguments, formatted by platform::format (so "%@" takes a value's description). A message is
// printed when its level is loggable (at or below the logger level, notice unless set) or when
// the caller forces it: one line on stderr,
//
//   [<subsystem>] <level name> <category>[<code>] <message>
//
// with line breaks inside the message written as "\n" so that each message stays one line.
//
// QPLLogCapture collects every call made while it lives, printed or not, for tests; the format
// is then always applied. Without a capture a message that is not printed costs no formatting.
// Thread-safe.
#ifndef PLATFORM_UTILITIES_QPLLOGGER_H_
#define PLATFORM_UTILITIES_QPLLOGGER_H_

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/format.h"

enum QPLLoggerLevel : int {
  kQPLLoggerLevelError = 3,
  kQPLLoggerLevelWarning = 4,
  kQPLLoggerLevelNotice = 5,
  kQPLLoggerLevelInfo = 6,
  kQPLLoggerLevelDebug = 7,
};

// Sets the highest level printed; values outside error..debug are clamped to that range, so
// errors always print.
void QPLSetLoggerLevel(int level);
// The highest level printed.
int QPLLoggerLevel();
// Whether messages of `level` are printed.
bool QPLIsLoggableLevel(int level);

// The untemplated entry point of the functions below.
void QPLOSLogBasicArgs(int level, std::string_view subsystem, std::string_view category, bool force,
                       std::string_view code, std::string_view format,
                       std::initializer_list<platform::FormatArg> args);

template <typename... Args>
void QPLOSLogBasic(int level, std::string_view subsystem, std::string_view category, bool force,
                   std::string_view code, std::string_view format, const Args&... args) {
  QPLOSLogBasicArgs(level, subsystem, category, force, code, format, {platform::FormatArg(args)...});
}

template <typename... Args>
void QPLOSLogError(std::string_view subsystem, std::string_view category, bool force, std::string_view code,
                   std::string_view format, const Args&... args) {
  QPLOSLogBasic(kQPLLoggerLevelError, subsystem, category, force, code, format, args...);
}

template <typename... Args>
void QPLOSLogWarning(std::string_view subsystem, std::string_view category, bool force, std::string_view code,
                     std::string_view format, const Args&... args) {
  QPLOSLogBasic(kQPLLoggerLevelWarning, subsystem, category, force, code, format, args...);
}

template <typename... Args>
void QPLOSLogNotice(std::string_view subsystem, std::string_view category, bool force, std::string_view code,
                    std::string_view format, const Args&... args) {
  QPLOSLogBasic(kQPLLoggerLevelNotice, subsystem, category, force, code, format, args...);
}

template <typename... Args>
void QPLOSLogInfo(std::string_view subsystem, std::string_view category, bool force, std::string_view code,
                  std::string_view format, const Args&... args) {
  QPLOSLogBasic(kQPLLoggerLevelInfo, subsystem, category, force, code, format, args...);
}

template <typename... Args>
void QPLOSLogDebug(std::string_view subsystem, std::string_view category, bool force, std::string_view code,
                   std::string_view format, const Args&... args) {
  QPLOSLogBasic(kQPLLoggerLevelDebug, subsystem, category, force, code, format, args...);
}

// One logger call as a capture saw it.
struct QPLLogEntry {
  int level = 0;
  std::string subsystem;
  std::string category;
  std::string code;
  std::string message;  // the formatted message
  bool printed = false;  // whether the line went to stderr
};

// While alive, records every logger call of the process (several captures may be alive at once;
// each sees every call made during its life).
class QPLLogCapture {
 public:
  QPLLogCapture();
  ~QPLLogCapture();
  QPLLogCapture(const QPLLogCapture&) = delete;
  QPLLogCapture& operator=(const QPLLogCapture&) = delete;

  std::vector<QPLLogEntry> entries() const;
  // The entries whose code is `code`.
  std::vector<QPLLogEntry> entriesWithCode(std::string_view code) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

#endif  // PLATFORM_UTILITIES_QPLLOGGER_H_
