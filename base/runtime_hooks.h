// The base library's process-wide runtime pieces: settings, the initialiser registry, the crash
// reason of the last fatal message and the hooks that abseil calls (raw-log prefix, abort,
// internal log function, mutex yield, sleep).
//
// Nothing here runs from static initialisers: a static library drops objects nobody references,
// so a program calls RegisterBaseLibrary() once at start (more calls do nothing). It registers the
// module initialisers, runs every setting's update callback once with its default (which
// configures abseil: deadlock detection from VORLIX_SYNCH_DEADLOCK_DETECTION, stack traces of up
// to 128 symbolised frames) and installs the raw-logging hooks and the internal log function.
#ifndef BASE_RUNTIME_HOOKS_H_
#define BASE_RUNTIME_HOOKS_H_

#include <atomic>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "absl/base/log_severity.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace base {

// Registers the initialisers, settings and hooks of the base library; idempotent, thread-safe.
void RegisterBaseLibrary();

// ---- Settings -----------------------------------------------------------------------------------

// A process setting of a trivially copyable type, read atomically. Its update callback (may be
// null) runs with the new value on Set and once at registration with the default.
template <typename T>
class Setting {
 public:
  using UpdateCallback = void (*)(T value);

  constexpr Setting(T default_value, UpdateCallback on_update)
      : value_(default_value), on_update_(on_update) {}
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting&) = delete;

  T Get() const { return value_.load(std::memory_order_acquire); }
  void Set(T value) {
    value_.store(value, std::memory_order_release);
    if (on_update_ != nullptr) on_update_(value);
  }

 private:
  std::atomic<T> value_;
  UpdateCallback on_update_;
};

// Mutex deadlock detection: at most 0 ignore, 1 report, anything else abort. Its default comes
// from VORLIX_SYNCH_DEADLOCK_DETECTION at registration (2 when absent or not an integer).
extern Setting<int> synch_deadlock_detection;
// Whether logged stack traces (and the abort hook's trace) are symbolised. Default true.
extern Setting<bool> symbolize_stacktrace;
// The most frames a logged stack trace (and the abort hook's trace) shows. Default 128.
extern Setting<int> max_stacktrace_frames;
// Severity of the message logged when a hash is updated after its digest was taken (0 info ..
// 3 fatal; below 0 counts as 0, above 3 as 2). Default 2 (error). No update callback.
extern Setting<int> update_after_finalization_log_severity;

// The deadlock-detection value VORLIX_SYNCH_DEADLOCK_DETECTION asks for: its integer value, or 2
// when the variable is absent or does not parse as an integer.
int DeadlockDetectionFromEnvironment();
// The abseil mode of a deadlock-detection setting value.
absl::OnDeadlockCycle DeadlockDetectionMode(int value);

// ---- Initialiser registry -----------------------------------------------------------------------

// Named initialisers grouped by type ("module"); names are kept in order within a type.
class InitializerRegistry {
 public:
  using Function = void (*)();

  static InitializerRegistry& Instance();

  // Records an initialiser. `registrar` identifies the registering object: a second name with a
  // different registrar, or the same registrar twice, is a fatal check failure. Registering after
  // initialisers of the type have run logs an error.
  void Register(const std::string& type, const std::string& name, Function function,
                const void* registrar);
  // Runs every initialiser of the type in name order and marks the type as executed.
  void RunInitializers(const std::string& type);
  bool IsRegistered(const std::string& type, const std::string& name) const;

 private:
  InitializerRegistry() = default;
  struct Entry {
    Function function = nullptr;
    const void* registrar = nullptr;
    bool constructed = false;
  };
  struct TypeData {
    std::map<std::string, Entry> entries;
    bool executed = false;
  };
  mutable absl::Mutex mutex_;
  std::map<std::string, TypeData> types_ ABSL_GUARDED_BY(mutex_);
};

// ---- Crash reason -------------------------------------------------------------------------------

inline constexpr size_t kCrashReasonCapacity = 512;

// The last fatal message as recorded for crash tooling: at most 511 characters and a newline.
struct CrashReason {
  bool fatal_message_seen = false;
  bool reason_set = false;
  const char* data = nullptr;  // the process-wide buffer
  size_t length = 0;           // including the final newline
};
CrashReason GetCrashReason();

// ---- Hooks (installed by RegisterBaseLibrary; exposed for tests) --------------------------------

namespace hooks {

// Fatal log message: stores the formatted message (with its prefix) as the crash reason.
void OnFatalMessage(std::string_view formatted_message);
// Raw-log filter and prefix: writes "<S>MMDD HH:MM:SS.uuuuuu <tid> <file base name>:<line>] ".
bool RawLogFilterAndPrefix(absl::LogSeverity severity, const char* file, int line, char** buf,
                           int* buf_size);
// Abort: writes the stack trace and aborts.
[[noreturn]] void Abort(const char* file, int line, const char* buf_start, const char* prefix_end,
                        const char* buf_end);
// abseil's internal messages, written through LOG with the reporting file and line.
void InternalLog(absl::LogSeverity severity, const char* file, int line,
                 const std::string& message);
// Sleeps the whole duration, resuming after signals; long durations sleep in pieces.
void SleepFor(absl::Duration duration);
// Mutex yield.
void MutexYield();

}  // namespace hooks

namespace logging_internal {
// Writes "*** <title> ***" and the current stack trace (settings above) to standard error.
// `skip` frames of the caller side are left out.
void WriteStackTrace(const char* title, int skip);
// The base name of a path (after the last '/' or '\').
const char* Basename(const char* path);
// "<S>MMDD HH:MM:SS.uuuuuu <tid> <file>:<line>] " into buf; returns the length written.
int FormatLogPrefix(int severity, const char* file, int line, char* buf, int buf_size);
}  // namespace logging_internal

}  // namespace base

#endif  // BASE_RUNTIME_HOOKS_H_
