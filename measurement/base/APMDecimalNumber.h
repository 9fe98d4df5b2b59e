// Decimal-number strings: the test that a text is a plain decimal number (an optional sign,
// digits, at most one point; no exponent, no white space, no grouping) and its exact parse.
#ifndef MEASUREMENT_BASE_APMDECIMALNUMBER_H_
#define MEASUREMENT_BASE_APMDECIMALNUMBER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/decimal.h"

// The expression, case-insensitive; the whole string must match (a trailing newline fails).
inline constexpr const char* kAPMDecimalNumberPattern = "^[+-]?(([0-9]+\\.?)|([0-9]*\\.[0-9]+))$";

enum APMDecimalNumberMessageCode : int64_t {
  kAPMDecimalNumberCodeRegexFailed = 26000,
  kAPMDecimalNumberCodeNotNumeric = 26001,
  kAPMDecimalNumberCodeParseFailed = 26002,
  kAPMDecimalNumberCodeLossOfPrecision = 26003,
};

bool APMIsDecimalNumberString(const std::optional<std::string>& string);
// The exact number; none (logged at level 2) when the text is not a decimal number or the number
// cannot hold it exactly (more than 38 significant digits, or beyond the exponent range).
std::optional<platform::Decimal> APMDecimalNumberFromString(const std::optional<std::string>& string);

// Replaces the expression's pattern until reset (none): tests of a pattern that fails to compile.
void APMSetDecimalNumberPatternForTesting(std::optional<std::string> pattern);

#endif  // MEASUREMENT_BASE_APMDECIMALNUMBER_H_
