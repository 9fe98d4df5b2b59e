/*
 * Holds the base library's process-wide runtime state and the hooks abseil calls.
 * RegisterBaseLibrary runs once under a once flag. It registers two module initialisers in the
 * InitializerRegistry singleton, passes each Setting through Set so its callback applies it, warms
 * up the unwinder, and installs the raw-logging, abort and internal-log hooks. The fatal path
 * copies the crash reason into a static buffer and publishes it through atomics, which
 * GetCrashReason reads. The prefix and stack-trace helpers write straight to standard error, and
 * the two extern "C" definitions at the end send abseil's mutex yield and sleep to the hooks here.
 */
#include "base/runtime_hooks.h"

#include <execinfo.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "absl/base/call_once.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/debugging/symbolize.h"
#include "absl/strings/numbers.h"
#include "absl/time/clock.h"
#include "base/logging.h"

namespace base {
namespace {

constexpr char kDeadlockDetectionVariable[] = "VORLIX_SYNCH_DEADLOCK_DETECTION";
constexpr int kMaxStackFrames = 128;

// The update callback of synch_deadlock_detection: maps the integer to abseil's mode and installs
// it process-wide, so every Set takes effect at once.
void ApplyDeadlockDetection(int value) {
  absl::SetMutexDeadlockDetectionMode(DeadlockDetectionMode(value));
}

// Symbolisation and depth are read by the trace writer whenever it runs; their callbacks have
// nothing to push.
void NoUpdate(bool) {}
void NoUpdate(int) {}

// ---- Crash reason buffer: written once by the fatal path; read by crash tooling.
char crash_reason_buffer[kCrashReasonCapacity];
// Written only by hooks::OnFatalMessage. crash_reason_set is stored last with release order, so a
// reader that loads it as true with acquire order also sees the address and length stored before
// it.
std::atomic<bool> fatal_message_seen{false};
std::atomic<bool> crash_reason_set{false};
std::atomic<const char*> crash_reason_address{nullptr};
std::atomic<size_t> crash_reason_length{0};

// Loops because write may take only part of the buffer. A call interrupted by a signal is retried;
// any other error, or a zero-byte write, ends the loop with nothing reported.
void WriteAllToStderr(const char* data, size_t length) {
  while (length > 0) {
    ssize_t written = ::write(STDERR_FILENO, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    length -= static_cast<size_t>(written);
  }
}

// Registered under "module", so RunInitializers("module") reaches this CHECK and ends the process
// with this message.
void CommandLineFlagsParsingInitializer() {
  CHECK(false) << "Can't call REQUIRE_MODULE_INITIALIZED(command_line_flags_parsing): InitVorlix "
                  "does it for you.";
}

// std::map orders "command_line_flags_parsed" before "command_line_flags_parsing" ('e' before
// 'i'), so this initialiser runs first and its message is the one printed.
void CommandLineFlagsParsedInitializer() {
  CHECK(false) << "Can't call REQUIRE_MODULE_INITIALIZED(command_line_flags_parsed): InitVorlix "
                  "does it for you.";
}

// Distinct addresses identify the two module registrations.
const char kFlagsParsingRegistrar = 0;
const char kFlagsParsedRegistrar = 0;

}  // namespace

// The default 2 (abort) holds until RegisterBaseLibrary replaces it with the environment's value.
Setting<int> synch_deadlock_detection(2, &ApplyDeadlockDetection);
// &NoUpdate picks the bool overload from the callback type; the int setting below picks the int
// overload.
Setting<bool> symbolize_stacktrace(true, &NoUpdate);
Setting<int> max_stacktrace_frames(kMaxStackFrames, &NoUpdate);
// With a null callback, Set only stores the value. RegisterBaseLibrary never sets it, so it stays
// 2 until some caller calls Set.
Setting<int> update_after_finalization_log_severity(2, nullptr);

// Example: an unset variable or "abc" gives 2, "7" gives 7, and "-3" gives -3.
int DeadlockDetectionFromEnvironment() {
  const char* text = std::getenv(kDeadlockDetectionVariable);
  int value = 0;
  if (text == nullptr || !absl::SimpleAtoi(text, &value)) return 2;
  return value;
}

// Covers every int: 0 and below ignore, 1 reports, and 2 or more aborts, so 7 aborts and -3
// ignores.
absl::OnDeadlockCycle DeadlockDetectionMode(int value) {
  if (value <= 0) return absl::OnDeadlockCycle::kIgnore;
  if (value == 1) return absl::OnDeadlockCycle::kReport;
  return absl::OnDeadlockCycle::kAbort;
}

void RegisterBaseLibrary() {
  static absl::once_flag once;
  // absl::call_once makes later callers, on any thread, return only after the first call has
  // finished. The environment is therefore read, and the hooks installed, once per process.
  absl::call_once(once, [] {
    InitializerRegistry& registry = InitializerRegistry::Instance();
    registry.Register("module", "command_line_flags_parsing", &CommandLineFlagsParsingInitializer,
                      &kFlagsParsingRegistrar);
    registry.Register("module", "command_line_flags_parsed", &CommandLineFlagsParsedInitializer,
                      &kFlagsParsedRegistrar);

    // Each setting's callback runs once with its default.
    synch_deadlock_detection.Set(DeadlockDetectionFromEnvironment());
    // Setting the current value again runs the no-op callback, which keeps every setting on the
    // same registration path.
    symbolize_stacktrace.Set(symbolize_stacktrace.Get());
    // The first trace loads the unwinder; do it now rather than on a failing path.
    void* frame;
    backtrace(&frame, 1);
    max_stacktrace_frames.Set(max_stacktrace_frames.Get());

    // The hooks go in after the settings they read (symbolisation and depth) are already set.
    absl::raw_logging_internal::RegisterLogFilterAndPrefixHook(&hooks::RawLogFilterAndPrefix);
    absl::raw_logging_internal::RegisterAbortHook(&hooks::Abort);
    absl::raw_logging_internal::RegisterInternalLogFunction(&hooks::InternalLog);
  });
}

// ---- Initialiser registry ---------------------------------------------------------------------

InitializerRegistry& InitializerRegistry::Instance() {
  // Allocated on first use and never deleted, so the registry stays usable during static
  // destruction.
  static InitializerRegistry* registry = new InitializerRegistry();
  return *registry;
}

// Runs entirely under mutex_, and types_[type] creates a type's record on first use. Every stored
// entry is marked constructed, so any second registration of a name fails: with another registrar
// at the first CHECK, with the same registrar at the second. A registration after the type has run
// is logged but still recorded.
void InitializerRegistry::Register(const std::string& type, const std::string& name,
                                   Function function, const void* registrar) {
  absl::MutexLock lock(&mutex_);
  TypeData& data = types_[type];
  if (data.executed) {
    LOG(ERROR) << "Registering initializer '" << name << "' too late: some initializers of type '"
               << type << "' have executed";
  }
  auto [it, inserted] = data.entries.try_emplace(name);
  Entry* idata = &it->second;
  if (!inserted) {
    CHECK(idata->registrar == registrar)
        << "There is more than one initializer with name '" << name << "'";
  }
  CHECK(!idata->constructed) << ": Multiple occurrences of initializer '" << name << "'";
  idata->function = function;
  idata->registrar = registrar;
  idata->constructed = true;
}

// Copies the function pointers under the lock and calls them after releasing it, so an initialiser
// may call Register or IsRegistered without deadlocking on the non-reentrant mutex. Calls follow
// name order, null functions are skipped, and executed is set even for a type with no entries.
void InitializerRegistry::RunInitializers(const std::string& type) {
  std::vector<Function> functions;
  {
    absl::MutexLock lock(&mutex_);
    TypeData& data = types_[type];
    data.executed = true;
    for (const auto& [name, entry] : data.entries) functions.push_back(entry.function);
  }
  for (Function function : functions) {
    if (function != nullptr) function();
  }
}

// Uses find rather than operator[], so querying an unknown type leaves types_ unchanged.
bool InitializerRegistry::IsRegistered(const std::string& type, const std::string& name) const {
  absl::MutexLock lock(&mutex_);
  auto type_it = types_.find(type);
  return type_it != types_.end() && type_it->second.entries.count(name) > 0;
}

// ---- Crash reason -----------------------------------------------------------------------------

CrashReason GetCrashReason() {
  // Reads the flag before the address and length. When the flag is false, data stays null and
  // length stays 0.
  CrashReason reason;
  reason.fatal_message_seen = fatal_message_seen.load(std::memory_order_acquire);
  reason.reason_set = crash_reason_set.load(std::memory_order_acquire);
  if (reason.reason_set) {
    reason.data = crash_reason_address.load(std::memory_order_acquire);
    reason.length = crash_reason_length.load(std::memory_order_acquire);
  }
  return reason;
}

namespace hooks {

// Example: a 20-character message ending in a newline loses that newline, is copied as 19
// characters and gets it back, for a length of 20. A 600-character message is cut to 511
// characters plus the newline, exactly filling the 512-byte buffer. An empty message becomes a
// lone newline.
void OnFatalMessage(std::string_view formatted_message) {
  fatal_message_seen.store(true, std::memory_order_release);
  std::string_view text = formatted_message;
  // The message without its final newline (and terminating zero, which a view never holds).
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.size() > kCrashReasonCapacity - 1) text = text.substr(0, kCrashReasonCapacity - 1);
  std::memcpy(crash_reason_buffer, text.data(), text.size());
  size_t length = text.size();
  if (length == 0 || crash_reason_buffer[length - 1] != '\n') crash_reason_buffer[length++] = '\n';
  // The address and length are stored before the flag, matching the order in which GetCrashReason
  // reads them.
  crash_reason_address.store(crash_reason_buffer, std::memory_order_release);
  crash_reason_length.store(length, std::memory_order_release);
  crash_reason_set.store(true, std::memory_order_release);
}

bool RawLogFilterAndPrefix(absl::LogSeverity severity, const char* file, int line, char** buf,
                           int* buf_size) {
  // Moves *buf and *buf_size past the prefix so abseil writes the message after it.
  // FormatLogPrefix returns at most buf_size - 1, so at least the terminator's byte remains.
  // Returning true lets every raw line through.
  int written = logging_internal::FormatLogPrefix(static_cast<int>(severity), file, line, *buf,
                                                  *buf_size);
  *buf += written;
  *buf_size -= written;
  return true;
}

void Abort(const char*, int, const char*, const char*, const char*) {
  // A skip of 1 drops this function's frame from the trace. std::abort then raises SIGABRT.
  logging_internal::WriteStackTrace("Check failure stack trace", 1);
  std::abort();
}

void InternalLog(absl::LogSeverity severity, const char* file, int line,
                 const std::string& message) {
  int level = static_cast<int>(severity);
  // Folds out-of-range severities: below info becomes info, and above fatal becomes error, so an
  // unknown value never takes the fatal path.
  if (level < kLogInfo) level = kLogInfo;
  if (level > kLogFatal) level = kLogError;
  logging_internal::LogMessage(file, line, level).stream() << message;
}

void SleepFor(absl::Duration duration) {
  // The longest piece a timespec holds.
  const absl::Duration max_piece = absl::Seconds(std::numeric_limits<time_t>::max());
  while (duration > absl::ZeroDuration()) {
    absl::Duration piece = std::min(duration, max_piece);
    timespec request = absl::ToTimespec(piece);
    timespec remaining;
    // On EINTR, nanosleep leaves the unslept time in remaining, which becomes the next request.
    // Any other error abandons the current piece. A zero or negative duration never enters the
    // outer loop.
    while (nanosleep(&request, &remaining) != 0) {
      if (errno != EINTR) break;
      request = remaining;
    }
    duration -= piece;
  }
}

void MutexYield() { sched_yield(); }

}  // namespace hooks

namespace logging_internal {

// Accepts both separators, so "a\\b\\d.cc" gives "d.cc". A path ending in a separator gives an
// empty string.
const char* Basename(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

int FormatLogPrefix(int severity, const char* file, int line, char* buf, int buf_size) {
  if (buf_size <= 0) return 0;
  static const char kSeverityLetters[] = "IWEF";
  // Severities 0 to 3 map to I, W, E and F, and any other value maps to U. tm_mon counts from 0,
  // hence the + 1 below.
  char letter = severity >= 0 && severity <= 3 ? kSeverityLetters[severity] : 'U';
  timeval now;
  gettimeofday(&now, nullptr);
  tm local;
  localtime_r(&now.tv_sec, &local);
  long tid = static_cast<long>(syscall(SYS_gettid));
  int n = std::snprintf(buf, static_cast<size_t>(buf_size), "%c%02d%02d %02d:%02d:%02d.%06ld %ld %s:%d] ",
                        letter, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                        local.tm_sec, static_cast<long>(now.tv_usec), tid,
                        Basename(file != nullptr ? file : ""), line);
  if (n < 0) return 0;
  // snprintf returns the length it wanted; clamping to buf_size - 1 gives the characters actually
  // kept. For example, an 8-byte buffer returns 7.
  return std::min(n, buf_size - 1);
}

void WriteStackTrace(const char* title, int skip) {
  // libgcc's unwinder follows the unwind tables, so frames of libraries built without frame
  // pointers (abseil's raw logging among them) do not end the trace early.
  constexpr int kMaxSkip = 8;
  // Room for 128 frames plus 9 skipped ones, the most depth + skip can reach after the clamps, so
  // backtrace cannot overrun the array.
  void* all_frames[kMaxStackFrames + kMaxSkip + 1];
  // The added 1 drops WriteStackTrace's own frame, so Abort's skip of 1 becomes 2. If fewer frames
  // than skip are captured, count is 0 and only the title is written.
  skip = std::clamp(skip, 0, kMaxSkip) + 1;  // this function too
  int depth = std::clamp(max_stacktrace_frames.Get(), 0, kMaxStackFrames);
  int captured = backtrace(all_frames, depth + skip);
  void** frames = all_frames + std::min(skip, captured);
  int count = std::max(captured - skip, 0);
  bool symbolize = symbolize_stacktrace.Get();
  char line[1200];
  int n = std::snprintf(line, sizeof(line), "*** %s: ***\n", title);
  // The result of snprintf is clamped, so a truncated line writes only the bytes that fit.
  WriteAllToStderr(line, static_cast<size_t>(std::min<int>(n, sizeof(line) - 1)));
  for (int i = 0; i < count; ++i) {
    char symbol[1024];
    const char* name = "(unknown)";
    // Without symbolisation, or when absl::Symbolize cannot name the address, the frame prints as
    // (unknown).
    if (symbolize && absl::Symbolize(frames[i], symbol, sizeof(symbol))) name = symbol;
    n = std::snprintf(line, sizeof(line), "    @ %18p  %s\n", frames[i], name);
    WriteAllToStderr(line, static_cast<size_t>(std::min<int>(n, sizeof(line) - 1)));
  }
}

}  // namespace logging_internal
}  // namespace base

// abseil's override points for mutex yield and sleep.
extern "C" {

// abseil calls these by symbol name. ABSL_INTERNAL_C_SYMBOL forms the name abseil's build uses, so
// abseil's mutex yield and sleep run the base library's hooks.
void ABSL_INTERNAL_C_SYMBOL(AbslInternalMutexYield)() { base::hooks::MutexYield(); }

void ABSL_INTERNAL_C_SYMBOL(AbslInternalSleepFor)(absl::Duration duration) {
  base::hooks::SleepFor(duration);
}

}  // extern "C"
