// The error codes of the script runtime and the first-error slot every fallible operation fills.
#ifndef MEASUREMENT_SCRIPT_APMPERROR_H_
#define MEASUREMENT_SCRIPT_APMPERROR_H_

#include <cstdint>
#include <string>
#include <utility>

inline constexpr const char* kAPMPErrorDomain = "com.vorlix.kvq.measurement.pixie.ErrorDomain";
inline constexpr const char* kAPMPEventEditingErrorDomain = "com.vorlix.kvq.measurement.pixie.editing.ErrorDomain";
// Errors of the regular-expression engine carry their ICU status code in this domain.
inline constexpr const char* kAPMPRegularExpressionErrorDomain = "ICU.UErrorCode";

enum APMPErrorCode : int {
  APMPErrorCodeUndeclaredVariable = 2,
  APMPErrorCodeNotBoolean = 3,
  APMPErrorCodeNotNumber = 4,
  APMPErrorCodeNotString = 5,
  APMPErrorCodePropertyOfNullOrUndefined = 6,
  APMPErrorCodeMethodOfNullOrUndefined = 7,
  APMPErrorCodeReduceOfEmptyArray = 8,
  APMPErrorCodeArgumentCount = 9,
  APMPErrorCodeArgumentType = 10,
  APMPErrorCodeInvalidArrayLength = 11,
  APMPErrorCodeUnknownEntityType = 12,
  APMPErrorCodeUnsupportedHostObject = 13,
  APMPErrorCodeMissingStatementName = 14,
  APMPErrorCodeModuleCreationFailed = 15,
  APMPErrorCodeNotIterable = 16,
  APMPErrorCodeUnknownMethod = 17,
  APMPErrorCodeInstructionLimit = 18,
};

// The first error of an evaluation. Empty (code 0, no domain) until set; later errors never
// replace it.
struct APMPError {
  std::string domain;
  int64_t code = 0;
  std::string message;

  bool isSet() const { return !domain.empty(); }
  explicit operator bool() const { return isSet(); }
  // Out of line and cold: failures are rare, and the evaluator's hot paths stay small.
  [[gnu::cold, gnu::noinline]] void set(const char* errorDomain, int64_t errorCode, std::string text = {}) {
    if (isSet()) return;
    domain = errorDomain;
    code = errorCode;
    message = std::move(text);
  }
  [[gnu::cold, gnu::noinline]] void set(int scriptCode) { set(kAPMPErrorDomain, scriptCode); }
  void clear() {
    domain.clear();
    code = 0;
    message.clear();
  }
};

#endif  // MEASUREMENT_SCRIPT_APMPERROR_H_
