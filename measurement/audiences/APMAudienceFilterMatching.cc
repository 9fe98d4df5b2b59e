/*
 * Validates and evaluates the number and string filters of audience definitions, logging each
 * refusal with its code and the filter's bytes. A number filter is either parsed with logging into
 * APMAudienceComparisonValues or compiled once into APMCompiledNumberFilter. The compiled filter
 * keeps the comparison values as exact decimals, as int64s and as doubles, and falls back to a
 * logging path whenever a form could not be prepared. A string filter is compiled into
 * APMCompiledStringFilter with case-folded expressions and a compiled pattern, and is matched
 * against an APMAudienceText that makes each form of the value once. All paths share one
 * process-wide, mutex-guarded cache of comparison-text readings, which is emptied whenever it
 * reaches 512 entries.
 */
#include "measurement/audiences/APMAudienceFilterMatching.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "measurement/audiences/APMAudienceRegex.h"
#include "measurement/base/APMDecimalNumber.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/messages/APMPBNumberFilter.h"
#include "measurement/messages/APMPBStringFilter.h"
#include "nano/NANOAccessors.h"
#include "platform/foundation/utf8.h"

namespace {

using platform::Decimal;
using NumberFilter = APMPBNumberFilter;
using StringFilter = APMPBStringFilter;

// The filter as log context: its serialised bytes.
template <typename Message>
platform::Object filterContext(const Message& filter) {
  // A filter whose bytes cannot be produced is logged with a null context rather than skipped.
  const std::optional<platform::Data> bytes = filter.protoBuffer();
  return bytes ? platform::Object::data(*bytes) : platform::Object::null();
}

// Only these three types use the single comparison value; between uses the min and max bounds
// instead.
bool isComparisonWithOneValue(int32_t type) {
  return type == NumberFilter::kComparisonLessThan || type == NumberFilter::kComparisonGreaterThan ||
         type == NumberFilter::kComparisonEqual;
}

// Converts from UTF-8 to UTF-16 and applies ICU's default full case folding, the same folding
// APMAudienceText::folded uses, so both sides of a case-insensitive match are folded alike.
icu::UnicodeString folded(std::string_view text) {
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.foldCase(U_FOLD_CASE_DEFAULT);
  return unicode;
}

// The comparison texts of filters already read: the same few texts come back for every event,
// and the decimal-number test and parse cost more than the comparison. Only texts that pass the
// test are kept; the cache is emptied when full, so hostile definitions cannot grow it.
struct ReadText {
  // Stays empty until a parse by APMDecimalNumberFromString succeeds; entries made by isDecimal or
  // dbl carry none.
  std::optional<Decimal> decimal;
  std::optional<double> dbl;
  // Separates "double read, none found" (a text beyond the double range) from "not read yet",
  // since dbl alone is empty in both cases.
  bool doubleRead = false;
};

class ComparisonTexts {
 public:
  // When the map reaches this size it is emptied as a whole, not trimmed by one entry.
  static constexpr size_t kCapacity = 512;

  // Whether `text` is a decimal-number text.
  bool isDecimal(const std::optional<std::string>& text) {
    // Any cached entry counts as a pass without running the decimal-number test again.
    if (text && find(*text, [](ReadText&) {})) return true;
    if (!APMIsDecimalNumberString(text)) return false;
    insert(*text, ReadText{});
    return true;
  }
  // The exact decimal (logged as APMDecimalNumberFromString logs when it cannot be read).
  std::optional<Decimal> decimal(const std::optional<std::string>& text) {
    std::optional<Decimal> result;
    // An entry without a decimal, such as one left by isDecimal, falls through to a fresh parse.
    if (text && find(*text, [&](ReadText& read) { result = read.decimal; }) && result) return result;
    result = APMDecimalNumberFromString(text);
    // Only successful parses are stored, so an unreadable text is parsed again, and logged again,
    // on every call.
    if (result) update(*text, [&](ReadText& read) { read.decimal = result; });
    return result;
  }
  // The double (none when the text is not a decimal-number text or beyond the double range).
  template <typename Read>
  std::optional<double> dbl(const std::string& text, const Read& read) {
    std::optional<double> result;
    bool known = false;
    // known stays false for an entry that exists only because of isDecimal or decimal.
    if (find(text, [&](ReadText& entry) {
          known = entry.doubleRead;
          result = entry.dbl;
        }) &&
        known) {
      return result;
    }
    result = read();
    // A decimal-number text beyond the double range is stored with no double and doubleRead set,
    // so it is not read again. Text that fails the test is never stored, so arbitrary texts cannot
    // fill the map.
    if (result || APMIsDecimalNumberString(text)) {
      update(text, [&](ReadText& entry) {
        entry.dbl = result;
        entry.doubleRead = true;
      });
    }
    return result;
  }

 private:
  // The lock is held while the visitor runs, and std::mutex is not recursive, so a visitor must
  // not call back into the cache.
  template <typename Visit>
  bool find(const std::string& text, const Visit& visit) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = texts_.find(text);
    if (it == texts_.end()) return false;
    visit(it->second);
    return true;
  }
  void insert(const std::string& text, ReadText read) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Emptying the map at capacity keeps it at no more than 512 entries; the new text then becomes
    // the first entry of the emptied map.
    if (texts_.size() >= kCapacity) texts_.clear();
    texts_.emplace(text, std::move(read));
  }
  template <typename Visit>
  void update(const std::string& text, const Visit& visit) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An existing key is updated in place even at capacity; only a new key clears the map first.
    // texts_[text] default-constructs the entry for a new key.
    if (texts_.size() >= kCapacity && !texts_.count(text)) texts_.clear();
    visit(texts_[text]);
  }

  std::mutex mutex_;
  // Keyed by the exact text, so "1" and "1.0" are separate entries.
  std::unordered_map<std::string, ReadText> texts_;
};

ComparisonTexts& comparisonTexts() {
  // Created once and never deleted, so it stays usable regardless of static destruction order;
  // initialisation of a function-local static is thread-safe.
  static auto* texts = new ComparisonTexts();
  return *texts;
}

}  // namespace

// valid_ starts true and every failed step clears it without stopping. A between filter with both
// bounds unreadable therefore logs both 8004 and 8005.
APMAudienceComparisonValues APMAudienceComparisonValues::fromNumberFilter(const APMPBNumberFilter& filter) {
  APMAudienceComparisonValues values;
  const int32_t type = NANOGetInt32(filter, NumberFilter::kComparisonType);
  // On failure the target is left at its default value and only valid_ records the problem.
  auto read = [&](int32_t field, int64_t notNumberCode, const char* notNumberText, Decimal* out) {
    const std::optional<Decimal> number = comparisonTexts().decimal(NANOGetString(filter, field));
    if (!number) {
      APMLog(1, notNumberCode, notNumberText, filterContext(filter));
      values.valid_ = false;
      return;
    }
    *out = *number;
  };
  if (isComparisonWithOneValue(type)) {
    if (!NANOHasField(filter, NumberFilter::kComparisonValue)) {
      APMLog(1, kAPMNumberFilterCodeNoComparisonValue, "Number filter has no comparison value", filterContext(filter));
      values.valid_ = false;
    } else {
      read(NumberFilter::kComparisonValue, kAPMNumberFilterCodeComparisonValueNotNumber,
           "Number filter comparison value is not a number", &values.comparisonValue_);
    }
  } else if (type == NumberFilter::kComparisonBetween) {
    if (!NANOHasField(filter, NumberFilter::kMinComparisonValue) ||
        !NANOHasField(filter, NumberFilter::kMaxComparisonValue)) {
      APMLog(1, kAPMNumberFilterCodeMissingMinOrMax, "Number filter does not have both min and max comparison values",
             filterContext(filter));
      values.valid_ = false;
    } else {
      read(NumberFilter::kMinComparisonValue, kAPMNumberFilterCodeMinNotNumber,
           "Number filter min comparison value is not a number", &values.minComparisonValue_);
      read(NumberFilter::kMaxComparisonValue, kAPMNumberFilterCodeMaxNotNumber,
           "Number filter max comparison value is not a number", &values.maxComparisonValue_);
    }
  } else {
    // Covers kComparisonNone and any other unlisted type alike, both with code 8000.
    APMLog(1, kAPMNumberFilterCodeUnknownTypeWhileParsing, "Number filter has unknown comparison type",
           filterContext(filter));
    values.valid_ = false;
  }
  return values;
}

// A null filter is logged with 8006 and a null context. The decimal tests go through the shared
// cache, so repeated validations of the same text skip the test.
bool APMIsNumberFilterValid(const std::shared_ptr<APMPBNumberFilter>& filter) {
  if (!filter || !NANOHasField(filter, NumberFilter::kComparisonType)) {
    APMLog(1, kAPMNumberFilterCodeNoComparisonType, "Number filter has no comparison type",
           filter ? filterContext(*filter) : platform::Object::null());
    return false;
  }
  const int32_t type = NANOGetInt32(filter, NumberFilter::kComparisonType);
  if (isComparisonWithOneValue(type)) {
    if (!comparisonTexts().isDecimal(NANOGetString(filter, NumberFilter::kComparisonValue))) {
      APMLog(1, kAPMNumberFilterCodeInvalidComparisonValue,
             "Numeric filter does not have a valid comparison value. Filter", filterContext(*filter));
      return false;
    }
    return true;
  }
  if (type == NumberFilter::kComparisonBetween) {
    bool valid = true;
    // Both bounds are tested even when the first fails, so each bad bound gets its own log line.
    if (!comparisonTexts().isDecimal(NANOGetString(filter, NumberFilter::kMinComparisonValue))) {
      APMLog(1, kAPMNumberFilterCodeInvalidMinValue,
             "Numeric filter does not have a valid min comparison value. Filter", filterContext(*filter));
      valid = false;
    }
    if (!comparisonTexts().isDecimal(NANOGetString(filter, NumberFilter::kMaxComparisonValue))) {
      APMLog(1, kAPMNumberFilterCodeInvalidMaxValue,
             "Numeric filter does not have a valid max comparison value. Filter", filterContext(*filter));
      valid = false;
    }
    return valid;
  }
  // The none type logs 8007, and any other unlisted value logs 8011.
  if (type == NumberFilter::kComparisonNone) {
    APMLog(1, kAPMNumberFilterCodeUnknownComparisonType, "Number filter has unknown comparison type",
           filterContext(*filter));
  } else {
    APMLog(1, kAPMNumberFilterCodeRealUnknownComparisonType, "Number filter has a real unknown comparison type",
           filterContext(*filter));
  }
  return false;
}

bool APMIsStringFilterValid(const std::shared_ptr<APMPBStringFilter>& filter) {
  return APMIsStringFilterValidWithRegex(filter, nullptr);
}

// Checks run in this order: match type, the list for in-list, the none type, the expression, then
// the regex compilation. Any other match type that has an expression passes.
bool APMIsStringFilterValidWithRegex(const std::shared_ptr<APMPBStringFilter>& filter,
                                     std::shared_ptr<const APMAudienceRegex>* regex) {
  if (!filter || !NANOHasField(filter, StringFilter::kMatchType)) {
    APMLog(1, kAPMStringFilterCodeNoMatchType, "String filter has no match type",
           filter ? filterContext(*filter) : platform::Object::null());
    return false;
  }
  const int32_t type = NANOGetInt32(filter, StringFilter::kMatchType);
  if (type == StringFilter::kMatchInList) {
    // An in-list filter needs only a non-empty list; kExpression is not consulted.
    if (NANOGetArray<std::string>(filter, StringFilter::kExpressionList).empty()) {
      APMLog(1, kAPMStringFilterCodeNoExpressionList, "String filter has no expression list", filterContext(*filter));
      return false;
    }
    return true;
  }
  if (type == StringFilter::kMatchNone) {
    APMLog(1, kAPMStringFilterCodeUnknownMatchType, "String filter has unknown match type", filterContext(*filter));
    return false;
  }
  const std::optional<std::string> expression = NANOGetString(filter, StringFilter::kExpression);
  if (!expression) {
    APMLog(1, kAPMStringFilterCodeNoExpression, "String filter has no expression", filterContext(*filter));
    return false;
  }
  if (type == StringFilter::kMatchRegexp) {
    std::string error;
    // Compiled with the filter's case-sensitivity flag; the compiler's error text is attached to
    // the 9004 log.
    auto compiled = APMAudienceRegex::compile(*expression, NANOGetBool(filter, StringFilter::kCaseSensitive), &error);
    if (!compiled) {
      APMLog(1, kAPMStringFilterCodeInvalidRegex, "Unable to parse regular expression", filterContext(*filter),
             platform::Object(error));
      return false;
    }
    // `regex` is written only on success and is left untouched on every refusal.
    if (regex) *regex = std::move(compiled);
  }
  return true;
}

namespace {

// Parses the fixed notation with no exponent. Both signs are stripped because std::from_chars
// accepts no leading '+', and the sign is put back afterwards. Example: "-12.5" becomes digits
// "12.5", which reads as 12.5 and is returned as -12.5.
std::optional<double> readDouble(const std::string& text) {
  if (!APMIsDecimalNumberString(text)) return std::nullopt;
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  double magnitude = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude,
                                            std::chars_format::fixed);
  // Trailing unread characters, an out-of-range error for magnitudes too large for a double, or a
  // non-finite result all give none.
  if (error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(magnitude)) return std::nullopt;
  return negative ? -magnitude : magnitude;
}

}  // namespace

// Goes through the shared cache, so each distinct text is converted at most once while its entry
// survives.
std::optional<double> APMAudienceDoubleFromComparisonString(const std::string& text) {
  return comparisonTexts().dbl(text, [&] { return readDouble(text); });
}

// ---- Values and filters read once ----

void APMAudienceText::reset(const std::string* text) {
  // Clearing the flags makes the next access rebuild each form; the buffers of the last forms are
  // overwritten then rather than freed here.
  text_ = text;
  haveUTF16_ = haveFolded_ = haveLength_ = false;
}

const icu::UnicodeString& APMAudienceText::utf16() const {
  if (!haveUTF16_) {
    // A null text is treated as empty.
    const std::string_view text = text_ ? std::string_view(*text_) : std::string_view();
    utf16_ = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    haveUTF16_ = true;
  }
  return utf16_;
}

const icu::UnicodeString& APMAudienceText::folded() const {
  if (!haveFolded_) {
    // Folding starts from the UTF-16 form, so asking for folded() also makes and keeps utf16().
    folded_ = utf16();
    folded_.foldCase(U_FOLD_CASE_DEFAULT);
    haveFolded_ = true;
  }
  return folded_;
}

size_t APMAudienceText::utf16Length() const {
  if (!haveLength_) {
    // Counted from the UTF-8 bytes, without building the UTF-16 form.
    utf16Length_ = text_ ? platform::utf16Length(*text_) : 0;
    haveLength_ = true;
  }
  return utf16Length_;
}

namespace {

// The exact decimal of a comparison text, without a log: what APMDecimalNumberFromString answers
// when it logs nothing.
std::optional<Decimal> silentDecimal(const std::optional<std::string>& text) {
  // Runs the decimal-number test before parsing and refuses NaN and any calculation error, all
  // without a log line.
  if (!text || !APMIsDecimalNumberString(text)) return std::nullopt;
  Decimal::CalculationError error = Decimal::CalculationError::kNone;
  const Decimal number = Decimal::fromString(*text, &error);
  if (number.isNaN() || error != Decimal::CalculationError::kNone) return std::nullopt;
  return number;
}

// The decimal as an int64 when it is a whole number in the int64 range.
std::optional<int64_t> wholeNumber(const Decimal& number) {
  // The int64 is turned back into a decimal and compared with the original. For 2.5 no integer is
  // equal, and for a 30-digit whole number no int64 can be, so both give none.
  const int64_t integer = number.int64Value();
  if (Decimal::fromInt64(integer).compare(number) != 0) return std::nullopt;
  return integer;
}

}  // namespace

namespace {

// The comparison rules of number filters, shared by every path: v against the comparison value c
// (less than, greater than, equal) or the bounds lo and hi (between, inclusive).
int compareNumbers(const Decimal& a, const Decimal& b) { return a.compare(b); }
// Three-way result with the same signs as Decimal::compare, so numberHolds serves both types.
int compareNumbers(int64_t a, int64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

template <typename Number>
std::optional<bool> numberHolds(int32_t type, const Number& v, const Number& c, const Number& lo, const Number& hi) {
  switch (type) {
    case NumberFilter::kComparisonLessThan: return compareNumbers(v, c) < 0;
    case NumberFilter::kComparisonGreaterThan: return compareNumbers(v, c) > 0;
    case NumberFilter::kComparisonEqual: return compareNumbers(v, c) == 0;
    // Between is inclusive on both ends: with lo 1 and hi 5, a value of 5 holds. Any unknown type
    // gives none.
    case NumberFilter::kComparisonBetween: return compareNumbers(lo, v) <= 0 && compareNumbers(v, hi) <= 0;
    default: return std::nullopt;
  }
}

// Doubles: equality holds within one representable step of c, that is strictly inside the
// interval two steps out on each side (`low`, `high`, see equalityInterval).
std::optional<bool> doubleHolds(int32_t type, double v, double c, double low, double high, double lo, double hi) {
  switch (type) {
    case NumberFilter::kComparisonLessThan: return v < c;
    case NumberFilter::kComparisonGreaterThan: return v > c;
    // With c 1.0, low is 1 - 2^-52 and high is 1 + 2^-51, so the values that hold are 1 - 2^-53,
    // 1.0 and 1 + 2^-52.
    case NumberFilter::kComparisonEqual: return low < v && v < high;
    case NumberFilter::kComparisonBetween: return lo <= v && v <= hi;
    default: return std::nullopt;
  }
}

void equalityInterval(double c, double* low, double* high) {
  // HUGE_VAL is positive infinity, so each nextafter moves one representable step toward the given
  // side.
  const double infinity = HUGE_VAL;
  *low = std::nextafter(std::nextafter(c, -infinity), -infinity);
  *high = std::nextafter(std::nextafter(c, infinity), infinity);
}

}  // namespace

// Reads silently and only sets the ready flags. Anything it cannot read leaves a flag false, which
// sends each evaluation down a refusing path that logs.
APMCompiledNumberFilter::APMCompiledNumberFilter(std::shared_ptr<APMPBNumberFilter> filter)
    : message_(std::move(filter)) {
  if (!message_ || !NANOHasField(message_, NumberFilter::kComparisonType)) return;
  type_ = NANOGetInt32(message_, NumberFilter::kComparisonType);
  if (isComparisonWithOneValue(type_)) {
    const std::optional<std::string> text = NANOGetString(message_, NumberFilter::kComparisonValue);
    const std::optional<Decimal> value = silentDecimal(text);
    if (!value) return;  // invalid, or refused when parsed: the logging path answers
    value_ = *value;
    decimalReady_ = true;
    // The int64 form is kept only for whole values; otherwise int64 inputs are compared as
    // decimals.
    if (const auto integer = wholeNumber(value_)) {
      integerValue_ = *integer;
      integerReady_ = true;
    }
    // text is non-empty here because silentDecimal succeeded on it.
    if (const auto number = APMAudienceDoubleFromComparisonString(*text)) {
      doubleValue_ = *number;
      equalityInterval(doubleValue_, &doubleLow_, &doubleHigh_);
      doubleReady_ = true;
    }
  } else if (type_ == NumberFilter::kComparisonBetween) {
    const std::optional<std::string> minText = NANOGetString(message_, NumberFilter::kMinComparisonValue);
    const std::optional<std::string> maxText = NANOGetString(message_, NumberFilter::kMaxComparisonValue);
    const std::optional<Decimal> min = silentDecimal(minText);
    const std::optional<Decimal> max = silentDecimal(maxText);
    // Both bounds must parse exactly, otherwise no form is ready for a between filter.
    if (!min || !max) return;
    min_ = *min;
    max_ = *max;
    decimalReady_ = true;
    const auto integerMin = wholeNumber(min_);
    const auto integerMax = wholeNumber(max_);
    // The int64 path needs both bounds to be whole; a single fractional bound sends every int64
    // value down the decimal path.
    if (integerMin && integerMax) {
      integerMin_ = *integerMin;
      integerMax_ = *integerMax;
      integerReady_ = true;
    }
    const auto doubleMin = APMAudienceDoubleFromComparisonString(*minText);
    const auto doubleMax = APMAudienceDoubleFromComparisonString(*maxText);
    if (doubleMin && doubleMax) {
      doubleMin_ = *doubleMin;
      doubleMax_ = *doubleMax;
      doubleReady_ = true;
    }
  }
}

std::optional<bool> APMCompiledNumberFilter::evaluateDecimal(const Decimal& value) const {
  if (!decimalReady_) return evaluateDecimalRefusing(value);
  return numberHolds(type_, value, value_, min_, max_);
}

std::optional<bool> APMCompiledNumberFilter::evaluateInt64(int64_t value) const {
  // The int64 is converted to an exact decimal, so a fractional comparison value still compares
  // exactly. Example: with "< 2.5", the value 2 becomes decimal 2, and 2 < 2.5 gives true.
  if (!integerReady_) return evaluateDecimal(Decimal::fromInt64(value));
  return numberHolds(type_, value, integerValue_, integerMin_, integerMax_);
}

std::optional<bool> APMCompiledNumberFilter::evaluateDouble(double value) const {
  // A double is never compared as a decimal; when the doubles are not ready, the refusing path
  // reads them again.
  if (!doubleReady_) return evaluateDoubleRefusing(value);
  return doubleHolds(type_, value, doubleValue_, doubleLow_, doubleHigh_, doubleMin_, doubleMax_);
}

// The filter was not ready when read: it is checked again with every refusal logged, as each
// evaluation of a malformed filter logs it; a filter that passes after all is compared with the
// values read here.
std::optional<bool> APMCompiledNumberFilter::evaluateDecimalRefusing(const Decimal& value) const {
  // Validation logs its own refusals first, then the parse logs any value it cannot read, followed
  // by 8015.
  if (!APMIsNumberFilterValid(message_)) return std::nullopt;
  const APMAudienceComparisonValues values = APMAudienceComparisonValues::fromNumberFilter(*message_);
  if (!values.isValid()) {
    APMLog(1, kAPMNumberFilterCodeInvalidParsedValues,
           "Parsed decimal number comparison values are not valid. Audience filter will not be evaluated. Filter",
           filterContext(*message_));
    return std::nullopt;
  }
  // The type is read from the message again; it equals type_ whenever a comparison type is
  // present.
  return numberHolds(NANOGetInt32(message_, NumberFilter::kComparisonType), value, values.comparisonValue(),
                     values.minComparisonValue(), values.maxComparisonValue());
}

std::optional<bool> APMCompiledNumberFilter::evaluateDoubleRefusing(double value) const {
  if (!APMIsNumberFilterValid(message_)) return std::nullopt;
  const int32_t type = NANOGetInt32(message_, NumberFilter::kComparisonType);
  auto read = [&](int32_t field) {
    // A missing field is read as an empty string, which the decimal-number test refuses, giving
    // none.
    return APMAudienceDoubleFromComparisonString(NANOGetString(message_, field).value_or(std::string()));
  };
  std::optional<double> comparison, min, max;
  if (type == NumberFilter::kComparisonBetween) {
    min = read(NumberFilter::kMinComparisonValue);
    max = read(NumberFilter::kMaxComparisonValue);
  } else {
    comparison = read(NumberFilter::kComparisonValue);
  }
  // Only the values that the type uses must read as doubles; the others are passed as 0 and
  // ignored by doubleHolds.
  if (type == NumberFilter::kComparisonBetween ? !min || !max : !comparison) {
    APMLog(1, kAPMNumberFilterCodeUnreadableAsDouble,
           "Number filter is invalid, the comparison filter is not valid. Audience filter will not be evaluated",
           filterContext(*message_));
    return std::nullopt;
  }
  double low = 0, high = 0;
  if (comparison) equalityInterval(*comparison, &low, &high);
  return doubleHolds(type, value, comparison.value_or(0), low, high, min.value_or(0), max.value_or(0));
}

std::optional<bool> APMEvaluateNumberFilterWithDecimal(const std::shared_ptr<APMPBNumberFilter>& filter,
                                                       const Decimal& value) {
  // Each one-off call builds a compiled filter, so all of the reading work is repeated on every
  // call.
  return APMCompiledNumberFilter(filter).evaluateDecimal(value);
}

std::optional<bool> APMEvaluateNumberFilterWithInt64(const std::shared_ptr<APMPBNumberFilter>& filter, int64_t value) {
  return APMCompiledNumberFilter(filter).evaluateInt64(value);
}

std::optional<bool> APMEvaluateNumberFilterWithDouble(const std::shared_ptr<APMPBNumberFilter>& filter, double value) {
  return APMCompiledNumberFilter(filter).evaluateDouble(value);
}

APMCompiledStringFilter::APMCompiledStringFilter(std::shared_ptr<APMPBStringFilter> filter)
    : message_(std::move(filter)) {
  if (!message_ || !NANOHasField(message_, StringFilter::kMatchType)) return;
  type_ = NANOGetInt32(message_, StringFilter::kMatchType);
  caseSensitive_ = NANOGetBool(message_, StringFilter::kCaseSensitive);
  // Each expression keeps its UTF-8 text, its case-folded UTF-16 form, and its UTF-16 length
  // before folding.
  auto expression = [&](std::string text) {
    Expression made;
    made.utf16Length = platform::utf16Length(text);
    made.folded = folded(text);
    made.text = std::move(text);
    return made;
  };
  if (type_ == StringFilter::kMatchInList) {
    const std::vector<std::string> list = NANOGetArray<std::string>(message_, StringFilter::kExpressionList);
    // An empty list leaves the filter not ready; evaluate then re-runs validation, which logs
    // 9003.
    if (list.empty()) return;
    for (const std::string& entry : list) list_.push_back(expression(entry));
    ready_ = true;
    return;
  }
  if (type_ == StringFilter::kMatchNone) return;
  std::optional<std::string> text = NANOGetString(message_, StringFilter::kExpression);
  if (!text) return;
  if (type_ == StringFilter::kMatchRegexp) {
    // Compile errors are not collected here; evaluate's re-validation compiles the pattern again
    // and logs 9004.
    regex_ = APMAudienceRegex::compile(*text, caseSensitive_, nullptr);
    if (!regex_) return;
  }
  expression_ = expression(std::move(*text));
  ready_ = true;
}

bool APMCompiledStringFilter::matches(const APMAudienceText& value, const Expression& e) const {
  const std::string& s = *value.utf8();
  switch (type_) {
    case StringFilter::kMatchBeginsWith:
      // An empty expression never matches for begins-with, ends-with or contains.
      if (e.text.empty()) return false;
      // Case-sensitive matching compares the UTF-8 bytes directly, without building the UTF-16
      // form.
      if (caseSensitive_) return s.size() >= e.text.size() && s.compare(0, e.text.size(), e.text) == 0;
      return value.folded().startsWith(e.folded);
    case StringFilter::kMatchEndsWith:
      if (e.text.empty()) return false;
      if (caseSensitive_) {
        return s.size() >= e.text.size() && s.compare(s.size() - e.text.size(), e.text.size(), e.text) == 0;
      }
      // Besides the folded suffix test, the value's UTF-16 length before folding must be at least
      // the expression's length.
      return value.utf16Length() >= e.utf16Length && value.folded().endsWith(e.folded);
    case StringFilter::kMatchContains:
      if (e.text.empty()) return false;
      if (caseSensitive_) return s.find(e.text) != std::string::npos;
      return value.folded().indexOf(e.folded) >= 0;
    case StringFilter::kMatchExact:
    case StringFilter::kMatchInList:
      // Case-sensitive exact matching lets an empty value match an empty expression;
      // case-insensitive matching refuses an empty expression.
      if (caseSensitive_) return s == e.text;
      if (e.text.empty()) return false;
      // Example: "ABC" against "abc" with case-insensitive matching has lengths 3 and 3 and equal
      // folded forms, so it gives true.
      return value.utf16Length() == e.utf16Length && value.folded() == e.folded;
    default: return false;
  }
}

std::optional<bool> APMCompiledStringFilter::evaluate(const APMAudienceText& value) const {
  // The null-text check comes before readiness, so 9005 is logged even for an invalid filter.
  if (!value.utf8()) {
    APMLog(1, kAPMStringFilterCodeNilString, "Evaluation string is nil. Audience filter will not be evaluated",
           message_ ? filterContext(*message_) : platform::Object::null());
    return std::nullopt;
  }
  if (!ready_) {
    // Not ready when read: checked again so that each evaluation logs why the filter is refused.
    if (!APMIsStringFilterValid(message_)) {
      // 9006 follows whatever codes validation has already logged.
      APMLog(1, kAPMStringFilterCodeInvalidFilter, "String filter is invalid. Audience filter will not be evaluated",
             message_ ? filterContext(*message_) : platform::Object::null());
    }
    return std::nullopt;
  }
  switch (type_) {
    case StringFilter::kMatchRegexp: {
      // regex_ is non-null here because a regexp filter becomes ready only after its compilation
      // succeeds; the search runs on the value's UTF-16 form.
      const std::optional<bool> found = regex_->search(value.utf16());
      if (!found) {
        APMLog(1, kAPMStringFilterCodeRegexTimedOut,
               "Regular expression did not finish in time. Audience filter will not be evaluated",
               filterContext(*message_));
      }
      return found;
    }
    case StringFilter::kMatchInList:
      // Each entry follows the exact-match rules, and the first matching entry ends the search.
      for (const Expression& entry : list_) {
        if (matches(value, entry)) return true;
      }
      return false;
    default: return matches(value, expression_);
  }
}

std::optional<bool> APMEvaluateStringFilter(const std::shared_ptr<APMPBStringFilter>& filter, const std::string* value) {
  // The APMAudienceText is built per call, so its forms are not shared with other filters.
  return APMCompiledStringFilter(filter).evaluate(APMAudienceText(value));
}
