// Fatal checks and simple severity logging of the base library.
//
// CHECK(cond) << "extra";            aborts with "Check failed: cond extra" when cond is false.
// CHECK_EQ(a, b) << "extra";         also CHECK_NE, CHECK_LT, CHECK_LE, CHECK_GT, CHECK_GE: each
//                                    operand is evaluated once; a failure prints
//                                    "Check failed: a == b (1 vs. 2) extra".
// CHECK_OK(status) << "extra";       for absl::Status or absl::StatusOr<T>.
// DCHECK...                          the same in debug builds; compiled (but not run) under NDEBUG.
// LOG(INFO|WARNING|ERROR|FATAL) << ...  writes one line to standard error; FATAL aborts.
//
// A fatal message is written to standard error with its prefix (severity, time, thread, file:line),
// recorded as the crash reason (base/crash_reason.h), followed by a symbolised stack trace, and the
// process aborts.
#ifndef BASE_LOGGING_H_
#define BASE_LOGGING_H_

#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace base {

// Severities, in abseil's numbering.
enum LogSeverity : int {
  kLogInfo = 0,
  kLogWarning = 1,
  kLogError = 2,
  kLogFatal = 3,
};

// The name of a severity as printed ("INFO", "WARNING", "ERROR", "FATAL").
const char* LogSeverityName(int severity);

namespace logging_internal {

// One log line being built. The destructor writes it; a fatal line never returns from there.
class LogMessage {
 public:
  LogMessage(const char* file, int line, int severity);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  ~LogMessage();

  std::ostream& stream() { return stream_; }

 protected:
  // Writes the message (and for a fatal one: records the crash reason, prints the trace, aborts).
  void Flush();

  const char* file_;
  int line_;
  int severity_;
  std::ostringstream stream_;
  bool flushed_ = false;
};

// A fatal log line (LOG(FATAL)): the destructor never returns.
class LogMessageFatal : public LogMessage {
 public:
  LogMessageFatal(const char* file, int line);
  [[noreturn]] ~LogMessageFatal();
};

// A failed check: always fatal; the text starts with "Check failed: ".
class CheckFailure : public LogMessage {
 public:
  CheckFailure(const char* file, int line, const char* condition);
  CheckFailure(const char* file, int line, std::string* message);  // takes ownership
  [[noreturn]] ~CheckFailure();
};

// Lets the streaming expression of a macro stand in a conditional expression of type void.
struct Voidify {
  void operator&(std::ostream&) {}
};

template <typename T>
void PrintCheckOperand(std::ostream& os, const T& value) {
  if constexpr (requires(std::ostream& o, const T& v) { o << v; }) {
    if constexpr (std::is_same_v<T, char> || std::is_same_v<T, signed char> ||
                  std::is_same_v<T, unsigned char>) {
      os << static_cast<int>(value);
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
      os << "nullptr";
    } else {
      os << value;
    }
  } else if constexpr (std::is_enum_v<T>) {
    os << static_cast<std::underlying_type_t<T>>(value);
  } else {
    os << "(unprintable value)";
  }
}

// Builds "a op b (va vs. vb)" for a failed comparison.
template <typename A, typename B>
std::string* MakeCheckOpString(const A& a, const B& b, const char* expression) {
  std::ostringstream os;
  os << expression << " (";
  PrintCheckOperand(os, a);
  os << " vs. ";
  PrintCheckOperand(os, b);
  os << ")";
  return new std::string(os.str());
}

#define BASE_DEFINE_CHECK_OP(name, op)                                                 \
  template <typename A, typename B>                                                    \
  inline std::string* name(const A& a, const B& b, const char* expression) {           \
    if (a op b) [[likely]]                                                             \
      return nullptr;                                                                  \
    return MakeCheckOpString(a, b, expression);                                        \
  }
BASE_DEFINE_CHECK_OP(CheckEQImpl, ==)
BASE_DEFINE_CHECK_OP(CheckNEImpl, !=)
BASE_DEFINE_CHECK_OP(CheckLTImpl, <)
BASE_DEFINE_CHECK_OP(CheckLEImpl, <=)
BASE_DEFINE_CHECK_OP(CheckGTImpl, >)
BASE_DEFINE_CHECK_OP(CheckGEImpl, >=)
#undef BASE_DEFINE_CHECK_OP

inline const absl::Status& AsStatus(const absl::Status& status) { return status; }
template <typename T>
const absl::Status& AsStatus(const absl::StatusOr<T>& status_or) {
  return status_or.status();
}

// Null when the status is OK; otherwise "expression is OK (status)".
std::string* CheckOkImpl(const absl::Status& status, const char* expression);

}  // namespace logging_internal
}  // namespace base

#define CHECK(condition)                                                         \
  switch (0)                                                                     \
  case 0:                                                                        \
  default:                                                                       \
    (condition) ? (void)0                                                        \
                : ::base::logging_internal::Voidify() &                          \
                      ::base::logging_internal::CheckFailure(__FILE__, __LINE__, \
                                                             #condition)         \
                          .stream()

#define BASE_CHECK_OP(impl, op, a, b)                                                   \
  while (std::string* base_check_message =                                              \
             ::base::logging_internal::impl((a), (b), #a " " #op " " #b))               \
  ::base::logging_internal::CheckFailure(__FILE__, __LINE__, base_check_message).stream()

#define CHECK_EQ(a, b) BASE_CHECK_OP(CheckEQImpl, ==, a, b)
#define CHECK_NE(a, b) BASE_CHECK_OP(CheckNEImpl, !=, a, b)
#define CHECK_LT(a, b) BASE_CHECK_OP(CheckLTImpl, <, a, b)
#define CHECK_LE(a, b) BASE_CHECK_OP(CheckLEImpl, <=, a, b)
#define CHECK_GT(a, b) BASE_CHECK_OP(CheckGTImpl, >, a, b)
#define CHECK_GE(a, b) BASE_CHECK_OP(CheckGEImpl, >=, a, b)

#define CHECK_OK(status)                                                                 \
  while (std::string* base_check_message = ::base::logging_internal::CheckOkImpl(        \
             ::base::logging_internal::AsStatus(status), #status))                       \
  ::base::logging_internal::CheckFailure(__FILE__, __LINE__, base_check_message).stream()

#ifdef NDEBUG
// Compiled so that the expressions stay valid, never evaluated.
#define DCHECK(condition) \
  while (false) CHECK(condition)
#define DCHECK_EQ(a, b) \
  while (false) CHECK_EQ(a, b)
#define DCHECK_NE(a, b) \
  while (false) CHECK_NE(a, b)
#define DCHECK_LT(a, b) \
  while (false) CHECK_LT(a, b)
#define DCHECK_LE(a, b) \
  while (false) CHECK_LE(a, b)
#define DCHECK_GT(a, b) \
  while (false) CHECK_GT(a, b)
#define DCHECK_GE(a, b) \
  while (false) CHECK_GE(a, b)
#define DCHECK_OK(status) \
  while (false) CHECK_OK(status)
#else
#define DCHECK(condition) CHECK(condition)
#define DCHECK_EQ(a, b) CHECK_EQ(a, b)
#define DCHECK_NE(a, b) CHECK_NE(a, b)
#define DCHECK_LT(a, b) CHECK_LT(a, b)
#define DCHECK_LE(a, b) CHECK_LE(a, b)
#define DCHECK_GT(a, b) CHECK_GT(a, b)
#define DCHECK_GE(a, b) CHECK_GE(a, b)
#define DCHECK_OK(status) CHECK_OK(status)
#endif

#define BASE_LOG_INFO ::base::logging_internal::LogMessage(__FILE__, __LINE__, ::base::kLogInfo)
#define BASE_LOG_WARNING \
  ::base::logging_internal::LogMessage(__FILE__, __LINE__, ::base::kLogWarning)
#define BASE_LOG_ERROR ::base::logging_internal::LogMessage(__FILE__, __LINE__, ::base::kLogError)
#define BASE_LOG_FATAL ::base::logging_internal::LogMessageFatal(__FILE__, __LINE__)

// LOG(INFO) << ...; LOG(FATAL) never returns.
#define LOG(severity) BASE_LOG_##severity.stream()

// The same with a severity computed at run time (0 info ... 3 fatal).
#define LOG_AT_SEVERITY(severity) \
  ::base::logging_internal::LogMessage(__FILE__, __LINE__, (severity)).stream()

#endif  // BASE_LOGGING_H_
