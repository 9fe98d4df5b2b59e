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
  const std::optional<platform::Data> bytes = filter.protoBuffer();
  return bytes ? platform::Object::data(*bytes) : platform::Object::null();
}

bool isComparisonWithOneValue(int32_t type) {
  return type == NumberFilter::kComparisonLessThan || type == NumberFilter::kComparisonGreaterThan ||
         type == NumberFilter::kComparisonEqual;
}

icu::UnicodeString folded(std::string_view text) {
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.foldCase(U_FOLD_CASE_DEFAULT);
  return unicode;
}

// The string comparisons of the non-regex match types. As with the platform's string searches,
// an empty expression is found nowhere; case-insensitive comparisons compare case-folded text and
// keep the platform's length checks (in UTF-16 units of the original strings).
bool beginsWith(const std::string& s, const std::string& e, bool caseSensitive) {
  if (e.empty()) return false;
  if (caseSensitive) return s.compare(0, e.size(), e) == 0 && s.size() >= e.size();
  return folded(s).startsWith(folded(e));
}

bool endsWith(const std::string& s, const std::string& e, bool caseSensitive) {
  if (e.empty()) return false;
  if (caseSensitive) return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
  return platform::utf16Length(s) >= platform::utf16Length(e) && folded(s).endsWith(folded(e));
}

bool contains(const std::string& s, const std::string& e, bool caseSensitive) {
  if (e.empty()) return false;
  if (caseSensitive) return s.find(e) != std::string::npos;
  return folded(s).indexOf(folded(e)) >= 0;
}

bool exactly(const std::string& s, const std::string& e, bool caseSensitive) {
  if (caseSensitive) return s == e;
  if (e.empty()) return false;
  return platform::utf16Length(s) == platform::utf16Length(e) && folded(s) == folded(e);
}

// The comparison texts of filters already read: the same few texts come back for every event,
// and the decimal-number test and parse cost more than the comparison. Only texts that pass the
// test are kept; the cache is emptied when full, so hostile definitions cannot grow it.
struct ReadText {
  std::optional<Decimal> decimal;
  std::optional<double> dbl;
  bool doubleRead = false;
};

class ComparisonTexts {
 public:
  static constexpr size_t kCapacity = 512;

  // Whether `text` is a decimal-number text.
  bool isDecimal(const std::optional<std::string>& text) {
    if (text && find(*text, [](ReadText&) {})) return true;
    if (!APMIsDecimalNumberString(text)) return false;
    insert(*text, ReadText{});
    return true;
  }
  // The exact decimal (logged as APMDecimalNumberFromString logs when it cannot be read).
  std::optional<Decimal> decimal(const std::optional<std::string>& text) {
    std::optional<Decimal> result;
    if (text && find(*text, [&](ReadText& read) { result = read.decimal; }) && result) return result;
    result = APMDecimalNumberFromString(text);
    if (result) update(*text, [&](ReadText& read) { read.decimal = result; });
    return result;
  }
  // The double (none when the text is not a decimal-number text or beyond the double range).
  template <typename Read>
  std::optional<double> dbl(const std::string& text, const Read& read) {
    std::optional<double> result;
    bool known = false;
    if (find(text, [&](ReadText& entry) {
          known = entry.doubleRead;
          result = entry.dbl;
        }) &&
        known) {
      return result;
    }
    result = read();
    if (result || APMIsDecimalNumberString(text)) {
      update(text, [&](ReadText& entry) {
        entry.dbl = result;
        entry.doubleRead = true;
      });
    }
    return result;
  }

 private:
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
    if (texts_.size() >= kCapacity) texts_.clear();
    texts_.emplace(text, std::move(read));
  }
  template <typename Visit>
  void update(const std::string& text, const Visit& visit) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (texts_.size() >= kCapacity && !texts_.count(text)) texts_.clear();
    visit(texts_[text]);
  }

  std::mutex mutex_;
  std::unordered_map<std::string, ReadText> texts_;
};

ComparisonTexts& comparisonTexts() {
  static auto* texts = new ComparisonTexts();
  return *texts;
}

}  // namespace

APMAudienceComparisonValues APMAudienceComparisonValues::fromNumberFilter(const APMPBNumberFilter& filter) {
  APMAudienceComparisonValues values;
  const int32_t type = NANOGetInt32(filter, NumberFilter::kComparisonType);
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
    APMLog(1, kAPMNumberFilterCodeUnknownTypeWhileParsing, "Number filter has unknown comparison type",
           filterContext(filter));
    values.valid_ = false;
  }
  return values;
}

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

bool APMIsStringFilterValidWithRegex(const std::shared_ptr<APMPBStringFilter>& filter,
                                     std::shared_ptr<const APMAudienceRegex>* regex) {
  if (!filter || !NANOHasField(filter, StringFilter::kMatchType)) {
    APMLog(1, kAPMStringFilterCodeNoMatchType, "String filter has no match type",
           filter ? filterContext(*filter) : platform::Object::null());
    return false;
  }
  const int32_t type = NANOGetInt32(filter, StringFilter::kMatchType);
  if (type == StringFilter::kMatchInList) {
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
    auto compiled = APMAudienceRegex::compile(*expression, NANOGetBool(filter, StringFilter::kCaseSensitive), &error);
    if (!compiled) {
      APMLog(1, kAPMStringFilterCodeInvalidRegex, "Unable to parse regular expression", filterContext(*filter),
             platform::Object(error));
      return false;
    }
    if (regex) *regex = std::move(compiled);
  }
  return true;
}

std::optional<bool> APMEvaluateNumberFilterWithDecimal(const std::shared_ptr<APMPBNumberFilter>& filter,
                                                       const Decimal& value) {
  if (!APMIsNumberFilterValid(filter)) return std::nullopt;
  const APMAudienceComparisonValues values = APMAudienceComparisonValues::fromNumberFilter(*filter);
  if (!values.isValid()) {
    APMLog(1, kAPMNumberFilterCodeInvalidParsedValues,
           "Parsed decimal number comparison values are not valid. Audience filter will not be evaluated. Filter",
           filterContext(*filter));
    return std::nullopt;
  }
  switch (NANOGetInt32(filter, NumberFilter::kComparisonType)) {
    case NumberFilter::kComparisonLessThan: return value.compare(values.comparisonValue()) < 0;
    case NumberFilter::kComparisonGreaterThan: return value.compare(values.comparisonValue()) > 0;
    case NumberFilter::kComparisonEqual: return value.compare(values.comparisonValue()) == 0;
    case NumberFilter::kComparisonBetween:
      return values.minComparisonValue().compare(value) <= 0 && value.compare(values.maxComparisonValue()) <= 0;
    default: return std::nullopt;
  }
}

std::optional<bool> APMEvaluateNumberFilterWithInt64(const std::shared_ptr<APMPBNumberFilter>& filter, int64_t value) {
  return APMEvaluateNumberFilterWithDecimal(filter, Decimal::fromInt64(value));
}

namespace {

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
  if (error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(magnitude)) return std::nullopt;
  return negative ? -magnitude : magnitude;
}

}  // namespace

std::optional<double> APMAudienceDoubleFromComparisonString(const std::string& text) {
  return comparisonTexts().dbl(text, [&] { return readDouble(text); });
}

std::optional<bool> APMEvaluateNumberFilterWithDouble(const std::shared_ptr<APMPBNumberFilter>& filter, double value) {
  if (!APMIsNumberFilterValid(filter)) return std::nullopt;
  const int32_t type = NANOGetInt32(filter, NumberFilter::kComparisonType);
  auto read = [&](int32_t field) {
    return APMAudienceDoubleFromComparisonString(NANOGetString(filter, field).value_or(std::string()));
  };
  auto unreadable = [&] {
    APMLog(1, kAPMNumberFilterCodeUnreadableAsDouble,
           "Number filter is invalid, the comparison filter is not valid. Audience filter will not be evaluated",
           filterContext(*filter));
    return std::nullopt;
  };
  if (type == NumberFilter::kComparisonBetween) {
    const std::optional<double> min = read(NumberFilter::kMinComparisonValue);
    const std::optional<double> max = read(NumberFilter::kMaxComparisonValue);
    if (!min || !max) return unreadable();
    return *min <= value && value <= *max;
  }
  const std::optional<double> comparison = read(NumberFilter::kComparisonValue);
  if (!comparison) return unreadable();
  switch (type) {
    case NumberFilter::kComparisonLessThan: return value < *comparison;
    case NumberFilter::kComparisonGreaterThan: return value > *comparison;
    case NumberFilter::kComparisonEqual: {
      // Within one representable step of the comparison value: two steps out on each side, open.
      const double infinity = HUGE_VAL;
      const double lo = std::nextafter(std::nextafter(*comparison, -infinity), -infinity);
      const double hi = std::nextafter(std::nextafter(*comparison, infinity), infinity);
      return lo < value && value < hi;
    }
    default: return std::nullopt;
  }
}

std::optional<bool> APMEvaluateStringFilter(const std::shared_ptr<APMPBStringFilter>& filter, const std::string* value) {
  if (!value) {
    APMLog(1, kAPMStringFilterCodeNilString, "Evaluation string is nil. Audience filter will not be evaluated",
           filter ? filterContext(*filter) : platform::Object::null());
    return std::nullopt;
  }
  std::shared_ptr<const APMAudienceRegex> regex;
  if (!APMIsStringFilterValidWithRegex(filter, &regex)) {
    APMLog(1, kAPMStringFilterCodeInvalidFilter, "String filter is invalid. Audience filter will not be evaluated",
           filter ? filterContext(*filter) : platform::Object::null());
    return std::nullopt;
  }
  const bool caseSensitive = NANOGetBool(filter, StringFilter::kCaseSensitive);
  const std::string expression = NANOGetString(filter, StringFilter::kExpression).value_or(std::string());
  switch (NANOGetInt32(filter, StringFilter::kMatchType)) {
    case StringFilter::kMatchRegexp: {
      const std::optional<bool> found = regex->search(*value);
      if (!found) {
        APMLog(1, kAPMStringFilterCodeRegexTimedOut,
               "Regular expression did not finish in time. Audience filter will not be evaluated",
               filterContext(*filter));
      }
      return found;
    }
    case StringFilter::kMatchBeginsWith: return beginsWith(*value, expression, caseSensitive);
    case StringFilter::kMatchEndsWith: return endsWith(*value, expression, caseSensitive);
    case StringFilter::kMatchContains: return contains(*value, expression, caseSensitive);
    case StringFilter::kMatchExact: return exactly(*value, expression, caseSensitive);
    case StringFilter::kMatchInList:
      for (const std::string& entry : NANOGetArray<std::string>(filter, StringFilter::kExpressionList)) {
        if (exactly(*value, entry, caseSensitive)) return true;
      }
      return false;
    default: return false;
  }
}

// ---- Values and filters read once ----

void APMAudienceText::reset(const std::string* text) {
  text_ = text;
  haveUTF16_ = haveFolded_ = haveLength_ = false;
}

const icu::UnicodeString& APMAudienceText::utf16() const {
  if (!haveUTF16_) {
    const std::string_view text = text_ ? std::string_view(*text_) : std::string_view();
    utf16_ = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    haveUTF16_ = true;
  }
  return utf16_;
}

const icu::UnicodeString& APMAudienceText::folded() const {
  if (!haveFolded_) {
    folded_ = utf16();
    folded_.foldCase(U_FOLD_CASE_DEFAULT);
    haveFolded_ = true;
  }
  return folded_;
}

size_t APMAudienceText::utf16Length() const {
  if (!haveLength_) {
    utf16Length_ = text_ ? platform::utf16Length(*text_) : 0;
    haveLength_ = true;
  }
  return utf16Length_;
}

namespace {

// The exact decimal of a comparison text, without a log: what APMDecimalNumberFromString answers
// when it logs nothing.
std::optional<Decimal> silentDecimal(const std::optional<std::string>& text) {
  if (!text || !APMIsDecimalNumberString(text)) return std::nullopt;
  Decimal::CalculationError error = Decimal::CalculationError::kNone;
  const Decimal number = Decimal::fromString(*text, &error);
  if (number.isNaN() || error != Decimal::CalculationError::kNone) return std::nullopt;
  return number;
}

// The decimal as an int64 when it is a whole number in the int64 range.
std::optional<int64_t> wholeNumber(const Decimal& number) {
  const int64_t integer = number.int64Value();
  if (Decimal::fromInt64(integer).compare(number) != 0) return std::nullopt;
  return integer;
}

}  // namespace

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
    if (const auto integer = wholeNumber(value_)) {
      integerValue_ = *integer;
      integerReady_ = true;
    }
    if (const auto number = APMAudienceDoubleFromComparisonString(*text)) {
      doubleValue_ = *number;
      const double infinity = HUGE_VAL;
      doubleLow_ = std::nextafter(std::nextafter(doubleValue_, -infinity), -infinity);
      doubleHigh_ = std::nextafter(std::nextafter(doubleValue_, infinity), infinity);
      doubleReady_ = true;
    }
  } else if (type_ == NumberFilter::kComparisonBetween) {
    const std::optional<std::string> minText = NANOGetString(message_, NumberFilter::kMinComparisonValue);
    const std::optional<std::string> maxText = NANOGetString(message_, NumberFilter::kMaxComparisonValue);
    const std::optional<Decimal> min = silentDecimal(minText);
    const std::optional<Decimal> max = silentDecimal(maxText);
    if (!min || !max) return;
    min_ = *min;
    max_ = *max;
    decimalReady_ = true;
    const auto integerMin = wholeNumber(min_);
    const auto integerMax = wholeNumber(max_);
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
  if (!decimalReady_) return APMEvaluateNumberFilterWithDecimal(message_, value);
  switch (type_) {
    case NumberFilter::kComparisonLessThan: return value.compare(value_) < 0;
    case NumberFilter::kComparisonGreaterThan: return value.compare(value_) > 0;
    case NumberFilter::kComparisonEqual: return value.compare(value_) == 0;
    default: return min_.compare(value) <= 0 && value.compare(max_) <= 0;
  }
}

std::optional<bool> APMCompiledNumberFilter::evaluateInt64(int64_t value) const {
  if (!integerReady_) return evaluateDecimal(Decimal::fromInt64(value));
  switch (type_) {
    case NumberFilter::kComparisonLessThan: return value < integerValue_;
    case NumberFilter::kComparisonGreaterThan: return value > integerValue_;
    case NumberFilter::kComparisonEqual: return value == integerValue_;
    default: return integerMin_ <= value && value <= integerMax_;
  }
}

std::optional<bool> APMCompiledNumberFilter::evaluateDouble(double value) const {
  if (!doubleReady_) return APMEvaluateNumberFilterWithDouble(message_, value);
  switch (type_) {
    case NumberFilter::kComparisonLessThan: return value < doubleValue_;
    case NumberFilter::kComparisonGreaterThan: return value > doubleValue_;
    case NumberFilter::kComparisonEqual: return doubleLow_ < value && value < doubleHigh_;
    default: return doubleMin_ <= value && value <= doubleMax_;
  }
}

APMCompiledStringFilter::APMCompiledStringFilter(std::shared_ptr<APMPBStringFilter> filter)
    : message_(std::move(filter)) {
  if (!message_ || !NANOHasField(message_, StringFilter::kMatchType)) return;
  type_ = NANOGetInt32(message_, StringFilter::kMatchType);
  caseSensitive_ = NANOGetBool(message_, StringFilter::kCaseSensitive);
  auto expression = [&](std::string text) {
    Expression made;
    made.utf16Length = platform::utf16Length(text);
    made.folded = folded(text);
    made.text = std::move(text);
    return made;
  };
  if (type_ == StringFilter::kMatchInList) {
    const std::vector<std::string> list = NANOGetArray<std::string>(message_, StringFilter::kExpressionList);
    if (list.empty()) return;
    for (const std::string& entry : list) list_.push_back(expression(entry));
    ready_ = true;
    return;
  }
  if (type_ == StringFilter::kMatchNone) return;
  std::optional<std::string> text = NANOGetString(message_, StringFilter::kExpression);
  if (!text) return;
  if (type_ == StringFilter::kMatchRegexp) {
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
      if (e.text.empty()) return false;
      if (caseSensitive_) return s.size() >= e.text.size() && s.compare(0, e.text.size(), e.text) == 0;
      return value.folded().startsWith(e.folded);
    case StringFilter::kMatchEndsWith:
      if (e.text.empty()) return false;
      if (caseSensitive_) {
        return s.size() >= e.text.size() && s.compare(s.size() - e.text.size(), e.text.size(), e.text) == 0;
      }
      return value.utf16Length() >= e.utf16Length && value.folded().endsWith(e.folded);
    case StringFilter::kMatchContains:
      if (e.text.empty()) return false;
      if (caseSensitive_) return s.find(e.text) != std::string::npos;
      return value.folded().indexOf(e.folded) >= 0;
    case StringFilter::kMatchExact:
    case StringFilter::kMatchInList:
      if (caseSensitive_) return s == e.text;
      if (e.text.empty()) return false;
      return value.utf16Length() == e.utf16Length && value.folded() == e.folded;
    default: return false;
  }
}

std::optional<bool> APMCompiledStringFilter::evaluate(const APMAudienceText& value) const {
  if (!ready_ || !value.utf8()) return APMEvaluateStringFilter(message_, value.utf8());
  switch (type_) {
    case StringFilter::kMatchRegexp: {
      const std::optional<bool> found = regex_->search(value.utf16());
      if (!found) {
        APMLog(1, kAPMStringFilterCodeRegexTimedOut,
               "Regular expression did not finish in time. Audience filter will not be evaluated",
               filterContext(*message_));
      }
      return found;
    }
    case StringFilter::kMatchInList:
      for (const Expression& entry : list_) {
        if (matches(value, entry)) return true;
      }
      return false;
    default: return matches(value, expression_);
  }
}
