// The two leaf matchers of audience filters: a number filter (APMPBNumberFilter) compared with a
// decimal number, a 64-bit integer or a double, and a string filter (APMPBStringFilter) matched
// against a string; with the validation of each filter message, which the storing of audience
// definitions uses too.
//
// Every comparison has three outcomes: true, false, or none (not evaluated) for a malformed filter
// or a value that cannot be read. Every refusal is logged at level 1 with its code and the
// filter's serialised bytes as context; nothing is thrown and nothing is stored.
//
// Regular expressions come from the server: they run through ICU with a time limit, and compiled
// patterns are kept in a small cache (APMAudienceRegex.h). A pattern that does not compile makes
// its filter invalid (9004); a search that runs out of time is not evaluated (9007).
//
// Case-insensitive matching compares Unicode case-folded text.
#ifndef MEASUREMENT_AUDIENCES_APMAUDIENCEFILTERMATCHING_H_
#define MEASUREMENT_AUDIENCES_APMAUDIENCEFILTERMATCHING_H_

#include <unicode/unistr.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/decimal.h"

class APMAudienceRegex;
class APMPBNumberFilter;
class APMPBStringFilter;

enum APMAudienceFilterMatchingCode : int64_t {
  kAPMNumberFilterCodeUnknownTypeWhileParsing = 8000,
  kAPMNumberFilterCodeNoComparisonValue = 8001,
  kAPMNumberFilterCodeComparisonValueNotNumber = 8002,
  kAPMNumberFilterCodeMissingMinOrMax = 8003,
  kAPMNumberFilterCodeMinNotNumber = 8004,
  kAPMNumberFilterCodeMaxNotNumber = 8005,
  kAPMNumberFilterCodeNoComparisonType = 8006,
  kAPMNumberFilterCodeUnknownComparisonType = 8007,
  kAPMNumberFilterCodeInvalidComparisonValue = 8008,
  kAPMNumberFilterCodeInvalidMinValue = 8009,
  kAPMNumberFilterCodeInvalidMaxValue = 8010,
  kAPMNumberFilterCodeRealUnknownComparisonType = 8011,
  kAPMNumberFilterCodeUnreadableAsDouble = 8012,
  kAPMNumberFilterCodeInvalidParsedValues = 8015,
  kAPMStringFilterCodeNoMatchType = 9000,
  kAPMStringFilterCodeUnknownMatchType = 9001,
  kAPMStringFilterCodeNoExpression = 9002,
  kAPMStringFilterCodeNoExpressionList = 9003,
  kAPMStringFilterCodeInvalidRegex = 9004,
  kAPMStringFilterCodeNilString = 9005,
  kAPMStringFilterCodeInvalidFilter = 9006,
  // A server-supplied regular expression that ran out of its time (or stack) limit.
  kAPMStringFilterCodeRegexTimedOut = 9007,
};

// The parsed comparison values of one number filter: the comparison value (less than, greater
// than, equal) or the two bounds (between). Invalid when a value the type needs is missing or is
// not a decimal number.
class APMAudienceComparisonValues {
 public:
  static APMAudienceComparisonValues fromNumberFilter(const APMPBNumberFilter& filter);

  bool isValid() const { return valid_; }
  const platform::Decimal& comparisonValue() const { return comparisonValue_; }
  const platform::Decimal& minComparisonValue() const { return minComparisonValue_; }
  const platform::Decimal& maxComparisonValue() const { return maxComparisonValue_; }

 private:
  bool valid_ = true;
  platform::Decimal comparisonValue_;
  platform::Decimal maxComparisonValue_;
  platform::Decimal minComparisonValue_;
};

bool APMIsNumberFilterValid(const std::shared_ptr<APMPBNumberFilter>& filter);
bool APMIsStringFilterValid(const std::shared_ptr<APMPBStringFilter>& filter);
// As above; for a regular-expression filter `regex` (may be null) receives the compiled pattern.
bool APMIsStringFilterValidWithRegex(const std::shared_ptr<APMPBStringFilter>& filter,
                                     std::shared_ptr<const APMAudienceRegex>* regex);

// One-off evaluations of a filter message: each reads the filter on the spot (as the compiled
// filters below do once) and answers and logs as they do.
std::optional<bool> APMEvaluateNumberFilterWithDecimal(const std::shared_ptr<APMPBNumberFilter>& filter,
                                                       const platform::Decimal& value);
std::optional<bool> APMEvaluateNumberFilterWithInt64(const std::shared_ptr<APMPBNumberFilter>& filter, int64_t value);
std::optional<bool> APMEvaluateNumberFilterWithDouble(const std::shared_ptr<APMPBNumberFilter>& filter, double value);
// `value` null: not evaluated (9005).
std::optional<bool> APMEvaluateStringFilter(const std::shared_ptr<APMPBStringFilter>& filter, const std::string* value);

// The double a comparison string reads as on the double path: the decimal-number text (optional
// sign, digits, at most one point), correctly rounded; none for other text and for magnitudes
// beyond the double range.
std::optional<double> APMAudienceDoubleFromComparisonString(const std::string& text);

// A string value matched against many string filters (one event parameter, one user property): its
// UTF-16 form, its case-folded form and its UTF-16 length are made on first use and kept, so that
// each is made once per value rather than once per filter. It refers to the text, which must
// outlive it.
class APMAudienceText {
 public:
  explicit APMAudienceText(const std::string* text = nullptr) : text_(text) {}
  // Points at another text (null: none) and forgets the forms made for the last one.
  void reset(const std::string* text);

  const std::string* utf8() const { return text_; }
  const icu::UnicodeString& utf16() const;
  const icu::UnicodeString& folded() const;
  size_t utf16Length() const;

 private:
  const std::string* text_ = nullptr;
  mutable bool haveUTF16_ = false;
  mutable bool haveFolded_ = false;
  mutable bool haveLength_ = false;
  mutable icu::UnicodeString utf16_;
  mutable icu::UnicodeString folded_;
  mutable size_t utf16Length_ = 0;
};

// A number filter read once when its definition is loaded: its validity and its comparison values
// as exact decimals, as 64-bit integers (when they are whole numbers) and as doubles. It holds the
// comparison rules of number filters. A filter that the evaluation refuses (invalid, or a value it
// cannot read) is checked again at each evaluation, so that every refusal is logged each time.
class APMCompiledNumberFilter {
 public:
  explicit APMCompiledNumberFilter(std::shared_ptr<APMPBNumberFilter> filter);

  const std::shared_ptr<APMPBNumberFilter>& message() const { return message_; }
  // The value compared as an exact decimal, an int64 (exact) or a double; none (logged) for a
  // filter that is refused.
  std::optional<bool> evaluateDecimal(const platform::Decimal& value) const;
  std::optional<bool> evaluateInt64(int64_t value) const;
  std::optional<bool> evaluateDouble(double value) const;

 private:
  std::optional<bool> evaluateDecimalRefusing(const platform::Decimal& value) const;
  std::optional<bool> evaluateDoubleRefusing(double value) const;

  std::shared_ptr<APMPBNumberFilter> message_;
  int32_t type_ = 0;
  bool decimalReady_ = false;  // valid, and every comparison value it needs is an exact decimal
  bool integerReady_ = false;  // ... and a whole number within the int64 range
  bool doubleReady_ = false;   // valid, and every comparison value it needs reads as a double
  platform::Decimal value_, min_, max_;
  int64_t integerValue_ = 0, integerMin_ = 0, integerMax_ = 0;
  double doubleValue_ = 0, doubleMin_ = 0, doubleMax_ = 0;
  double doubleLow_ = 0, doubleHigh_ = 0;  // equality: the open interval one step around the value
};

// A string filter read once when its definition is loaded: its validity, its expression (and
// list) with their case-folded forms, and its compiled regular expression. It holds the match
// rules of string filters. An invalid filter is checked again at each evaluation, so that its
// refusal is logged each time.
class APMCompiledStringFilter {
 public:
  explicit APMCompiledStringFilter(std::shared_ptr<APMPBStringFilter> filter);

  const std::shared_ptr<APMPBStringFilter>& message() const { return message_; }
  // Whether the value's text matches; none (logged) for a refused filter, a search that ran out
  // of time, or no text (9005).
  std::optional<bool> evaluate(const APMAudienceText& value) const;

 private:
  struct Expression {
    std::string text;
    icu::UnicodeString folded;
    size_t utf16Length = 0;
  };
  bool matches(const APMAudienceText& value, const Expression& expression) const;

  std::shared_ptr<APMPBStringFilter> message_;
  bool ready_ = false;
  int32_t type_ = 0;
  bool caseSensitive_ = false;
  Expression expression_;
  std::vector<Expression> list_;
  std::shared_ptr<const APMAudienceRegex> regex_;
};

#endif  // MEASUREMENT_AUDIENCES_APMAUDIENCEFILTERMATCHING_H_
