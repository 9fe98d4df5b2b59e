/*
 * Tests whether a text is a plain decimal number with one case-insensitive ICU expression,
 * compiled on first use under a mutex, and then parses the text exactly into a platform::Decimal.
 * APMDecimalNumberFromString calls APMIsDecimalNumberString first, so a pattern that fails to
 * compile makes every parse fail with a not-numeric log as well. The testing setter swaps the
 * source text and drops the compiled pattern, so the next call compiles again.
 */
#include "measurement/base/APMDecimalNumber.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>
#include <mutex>

#include "measurement/base/APMMonitor.h"

namespace {

std::mutex gPatternMutex;
// Holds the compiled pattern. It stays empty until a compile succeeds and is emptied by
// APMSetDecimalNumberPatternForTesting; it is guarded by gPatternMutex together with
// gPatternOverride.
std::unique_ptr<icu::RegexPattern> gPattern;
// When set, the next compile uses this text instead of kAPMDecimalNumberPattern.
std::optional<std::string> gPatternOverride;

// The compiled expression, made once per process; a failure is logged and retried next time.
const icu::RegexPattern* decimalPattern() {
  std::lock_guard<std::mutex> lock(gPatternMutex);
  // The pointer handed out stays valid until APMSetDecimalNumberPatternForTesting resets gPattern.
  if (gPattern) return gPattern.get();
  std::string source = gPatternOverride.value_or(kAPMDecimalNumberPattern);
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  std::unique_ptr<icu::RegexPattern> pattern(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(source), UREGEX_CASE_INSENSITIVE, parseError, status));
  // Nothing is cached on failure, so each later call compiles and logs again.
  if (U_FAILURE(status) || !pattern) {
    APMMonitor::sharedMonitor()->logWithLevel(2, kAPMDecimalNumberCodeRegexFailed,
                                            "Unable to initialize decimal number regexp. Regex, error",
                                            platform::Object(source), platform::Object(std::string(u_errorName(status))));
    return nullptr;
  }
  gPattern = std::move(pattern);
  return gPattern.get();
}

}  // namespace

void APMSetDecimalNumberPatternForTesting(std::optional<std::string> pattern) {
  std::lock_guard<std::mutex> lock(gPatternMutex);
  gPatternOverride = std::move(pattern);
  // Dropping the compiled pattern makes the next decimalPattern() call compile from the new
  // source.
  gPattern.reset();
}

bool APMIsDecimalNumberString(const std::optional<std::string>& string) {
  const icu::RegexPattern* pattern = decimalPattern();
  if (!pattern) return false;
  // Absent or empty text is refused before any matcher is made.
  if (!string || string->empty()) return false;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString input = icu::UnicodeString::fromUTF8(*string);
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
  if (U_FAILURE(status) || !matcher) return false;
  // matches() requires the whole input: "$" alone would accept a trailing newline.
  bool matched = matcher->matches(status);
  return U_SUCCESS(status) && matched;
}

std::optional<platform::Decimal> APMDecimalNumberFromString(const std::optional<std::string>& string) {
  const auto& monitor = APMMonitor::sharedMonitor();
  if (!APMIsDecimalNumberString(string)) {
    monitor->logWithLevel(2, kAPMDecimalNumberCodeNotNumeric, "String value does not represent a numeric value. Value",
                          string ? platform::Object(*string) : platform::Object::null());
    return std::nullopt;
  }
  platform::Decimal::CalculationError error = platform::Decimal::CalculationError::kNone;
  // Rounding is reported through error and not as a failure; NaN is the only outright failure
  // checked here.
  platform::Decimal number = platform::Decimal::fromString(*string, &error);
  if (number.isNaN()) {
    monitor->logWithLevel(2, kAPMDecimalNumberCodeParseFailed,
                          "Unable to create a NSDecimalNumber from string value. Value", platform::Object(*string));
    return std::nullopt;
  }
  // The text the loss is reported with: a leading point gets its zero (".5" reads "0.5").
  std::string comparison = *string;
  // The text has already matched, so it holds at most one point: "-.50" becomes "-0.50", and "."
  // followed by 200 zeros and a 1 is logged as "0." followed by the same digits.
  if (comparison.rfind("+.", 0) == 0 || comparison.rfind("-.", 0) == 0 || comparison.rfind(".", 0) == 0) {
    std::string replaced;
    for (char c : comparison) {
      if (c == '.') {
        replaced += "0.";
      } else {
        replaced.push_back(c);
      }
    }
    comparison = std::move(replaced);
  }
  // Exact: any rounding of digits or exponent is a loss.
  if (error != platform::Decimal::CalculationError::kNone) {
    // The context logged is the rebuilt comparison text, not the caller's string.
    monitor->logWithLevel(2, kAPMDecimalNumberCodeLossOfPrecision,
                          "Unable to create a NSDecimalNumber from string value: loss of precision. Value",
                          platform::Object(comparison));
    return std::nullopt;
  }
  return number;
}
