#include "measurement/storage/APMEventParameters.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "measurement/config/APMRemoteConfig.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/storage/APMDataTypeValidator.h"
#include "measurement/storage/APMEventClassifiers.h"
#include "measurement/base/APMEventErrorCode.h"
#include "measurement/base/APMNameTables.h"
#include "measurement/storage/APMValue.h"
#include "platform/foundation/format.h"
#include "platform/foundation/utf8.h"

namespace {

bool has(const platform::Dictionary& d, const char* key) { return d.count(key) > 0; }

// The names of the entries that record a parameter's error.
bool isErrorEntryName(const std::string& key) {
  return key == kAPMParameterError || key == kAPMParameterErrorValue || key == kAPMParameterErrorLength;
}

void setInteger(platform::Dictionary& d, const char* key, int64_t value) {
  d[key] = APMValue::initWithInt64(value)->object();
}

// The text of a string or a tagged string; null otherwise.
const std::string* textOf(const platform::Object& object) {
  if (const std::string* s = object.asString()) return s;
  if (const APMValue* value = APMValue::borrowFromObject(object)) return value->stringPointer();
  return nullptr;
}

// A cut text: `limit` code points followed by "...".
std::string cutText(std::string_view text, int64_t limit) {
  return platform::truncateToCodePoints(text, static_cast<size_t>(std::max<int64_t>(limit, 0))) + "...";
}

bool isCutText(const std::string& text, int64_t limit) {
  return text.size() >= 3 && text.compare(text.size() - 3, 3, "...") == 0 &&
         static_cast<int64_t>(platform::utf32Length(text)) == limit + 3;
}

int64_t publicCount(const platform::Dictionary& parameters, bool isItem) {
  int64_t count = 0;
  for (const auto& [key, value] : parameters) {
    if (!APMIsPublicName(key)) continue;
    if (isItem && APMIsEcommerceItemParameter(key)) continue;
    ++count;
  }
  return count;
}

// The value rule of event parameters (APMDataTypeValidator::isValidValue on a tagged value) for
// a value already known to be tagged: numbers and arrays pass, a string within the limit passes
// (its bytes bound its code points); only a string that may be too long takes the full check,
// which writes the line of a refusal. `valueObject()` answers the value as a platform object.
template <typename ObjectOf>
bool isValueWithinLimit(const APMValue& value, ObjectOf&& valueObject, int64_t limit, int64_t* failure) {
  const std::string* text = value.stringPointer();
  if (text == nullptr || static_cast<int64_t>(text->size()) <= limit ||
      static_cast<int64_t>(platform::utf32Length(*text)) <= limit) {
    *failure = kAPMDataTypeValidatorFailureCodeValid;
    return true;
  }
  return APMDataTypeValidator::isValidValue(&valueObject(), 0, limit, kAPMDataTypeValidatorTypeEventParameterValue,
                                            failure);
}

// Failure code of a removed name -> error code of the event.
int64_t errorCodeForNameFailure(int64_t failureCode) {
  return failureCode == kAPMDataTypeValidatorFailureCodeReservedName ? kAPMEventErrorCodeParameterNameIsReserved
                                                                     : kAPMEventErrorCodeInvalidParameterName;
}

void setArrayErrorParameters(platform::Dictionary& additions, int64_t failureCode, std::string_view paramName,
                             std::optional<std::string_view> eventName) {
  int64_t code = 0;
  switch (failureCode) {
    case kAPMDataTypeValidatorFailureCodeArrayOnNonEcommerceEvent: code = kAPMEventErrorCodeInvalidArrayParamEventName; break;
    case kAPMDataTypeValidatorFailureCodeArrayNotNamedItems: code = kAPMEventErrorCodeInvalidArrayParamName; break;
    case kAPMDataTypeValidatorFailureCodeTooManyArrayItems: code = kAPMEventErrorCodeTooManyExtraParamEvents; break;
    case kAPMDataTypeValidatorFailureCodeNestedArray: code = kAPMEventErrorCodeInvalidArrayParamNesting; break;
    default: return;
  }
  // The event-name error names the event ("(nil)" for default parameters); the others the parameter.
  const platform::Object paramObject(paramName);
  const platform::Object eventObject(eventName.value_or(std::string_view()));
  const platform::Object* name = &paramObject;
  if (code == kAPMEventErrorCodeInvalidArrayParamEventName) name = eventName ? &eventObject : nullptr;
  APMSetErrorParameters(additions, code, name, kAPMErrorNameLimit, nullptr);
}

struct LoggerState {
  std::mutex mutex;
  APMInternalEventLogger logger;
};

LoggerState& loggerState() {
  static LoggerState* state = new LoggerState();
  return *state;
}

void logInternalEvent(const platform::Dictionary& parameters) {
  APMLogInternalEvent(kAPMOriginAuto, kAPMErrorEventName, parameters);
}

}  // namespace

void APMLogInternalEvent(const std::string& origin, const std::string& name, const platform::Dictionary& parameters) {
  APMInternalEventLogger logger;
  {
    std::lock_guard<std::mutex> lock(loggerState().mutex);
    logger = loggerState().logger;
  }
  if (logger) logger(origin, name, parameters);
}

std::shared_ptr<const APMValue> APMParameterValue(const platform::Dictionary& parameters, std::string_view key) {
  auto it = parameters.find(std::string(key));
  return it == parameters.end() ? nullptr : APMValue::fromObject(it->second);
}

std::optional<platform::Dictionary> APMSanitizeEventParameters(const platform::Dictionary* parameters,
                                                               std::optional<std::string_view> eventName,
                                                               bool isPublic, bool isItem) {
  if (parameters == nullptr || parameters->empty()) return std::nullopt;
  return APMSanitizeEventParameters(platform::Dictionary(*parameters), eventName, isPublic, isItem);
}

std::optional<platform::Dictionary> APMSanitizeEventParameters(platform::Dictionary&& parameters,
                                                               std::optional<std::string_view> eventName,
                                                               bool isPublic, bool isItem) {
  if (parameters.empty()) return std::nullopt;
  const bool internalValueRules =
      eventName && (APMPublicToInternalEventNames().count(std::string(*eventName)) > 0 ||
                    (!eventName->empty() && (*eventName)[0] == '_'));
  auto config = APMRemoteConfig::measurementRemoteConfig();

  // The value limits are read once for all the parameters, not once per value.
  std::optional<int64_t> publicValueLimit;
  std::optional<int64_t> internalValueLimit;

  // The entries are sanitised where they are, in key order: a refused entry is erased, a kept
  // plain value replaced by its tagged form, a kept tagged value left as given; the map's entries
  // and their names serve the result as they are. The error entries the rules make go into
  // `additions`, which win over a kept entry of their key. The error rules ask whether an error
  // entry is already made: a kept plain value under an error entry's name counts as made, so it is
  // noted there too.
  platform::Dictionary result = std::move(parameters);
  const size_t givenCount = result.size();
  size_t removedCount = 0;
  platform::Dictionary additions;
  // Kept entries that count against the public-parameter limit (error entries never do).
  int64_t keptPublicCount = 0;
  for (auto entry = result.begin(); entry != result.end();) {
    const std::string& key = entry->first;
    const platform::Object& given = entry->second;
    int64_t failure = 0;

    // 1. Name. A valid public name is a valid internal one (the internal check is its first step).
    bool validName = true;
    if (isPublic) {
      validName = APMDataTypeValidator::isValidPublicEventParameterName(std::string_view(key), &failure);
    } else {
      validName = APMDataTypeValidator::isValidInternalEventParameterName(std::string_view(key), &failure);
    }
    if (!validName) {
      ++removedCount;
      if (failure != 0 && !has(additions, kAPMParameterError)) {
        const platform::Object keyObject(key);
        const bool longName = platform::utf32Length(key) >= static_cast<size_t>(kAPMErrorNameLimit + 1);
        APMSetErrorParameters(additions, errorCodeForNameFailure(failure), &keyObject, kAPMErrorNameLimit,
                              longName ? &keyObject : nullptr);
      }
      entry = result.erase(entry);
      continue;
    }

    // 2. Value.
    std::shared_ptr<const APMValue> value = APMValue::valueFromObject(&given, /*allowArray=*/true);
    if (!value) {
      ++removedCount;
      APMLog(3, kAPMEventParametersCodeValueType,
          "Event parameter value must be of type NSString, NSNumber or NSArray. Type",
          platform::Object(APMObjectClassName(given)));
      entry = result.erase(entry);
      continue;
    }
    const bool givenAsPlainObject = !APMValue::borrowFromObject(given);
    // The value as a platform object is needed only where a rule refuses or records it, and for a
    // plain value that is kept: it is made then, from the value's own pointer.
    std::optional<platform::Object> madeObject;
    auto valueObject = [&]() -> const platform::Object& {
      if (!madeObject) madeObject.emplace(std::shared_ptr<const platform::Instance>(value));
      return *madeObject;
    };
    bool keep = true;
    bool skipValueRules = false;

    // 3. Public value rule.
    if (isPublic) {
      if (!publicValueLimit) publicValueLimit = config->maxPublicEventParameterValueLength();
      if (!isValueWithinLimit(*value, valueObject, *publicValueLimit, &failure)) keep = false;
    }

    // 4. The error value of an error entry: cut to the internal limit, its length in "_el".
    if (keep && key == kAPMParameterErrorValue) {
      skipValueRules = true;
      const int64_t limit = config->maxInternalEventParameterValueLength();
      if (const std::string* text = value->stringPointer();
          text && static_cast<int64_t>(platform::utf32Length(*text)) > limit && !isCutText(*text, limit)) {
        APMSetErrorValueParameters(additions, &valueObject(), limit, &valueObject());
      }
    }

    if (keep && !skipValueRules) {
      // 5. Internal value rule.
      if (internalValueRules) {
        if (!internalValueLimit) internalValueLimit = config->maxInternalEventParameterValueLength();
        if (!isValueWithinLimit(*value, valueObject, *internalValueLimit, &failure)) keep = false;
      }
      // 6. Items arrays given as plain arrays.
      if (keep && value->isArray() && givenAsPlainObject) {
        auto items =
            APMSanitizeItemsArray(*value->arrayPointer(), key, eventName, additions, isItem, isPublic, &failure);
        if (items) {
          value = std::move(items);
          madeObject.reset();
        } else {
          keep = false;
        }
      }
    }

    // 7. A value refused as too long is recorded (once per event).
    if (!keep) {
      ++removedCount;
      if (failure == kAPMDataTypeValidatorFailureCodeTooLong && !has(additions, kAPMParameterError)) {
        const platform::Object keyObject(key);
        APMSetErrorParameters(additions, kAPMEventErrorCodeInvalidParameterValue, &keyObject, kAPMErrorNameLimit,
                              value->isString() ? &valueObject() : nullptr);
      }
    }
    // 8. Array failures.
    if (value->isArray() && failure != 0) setArrayErrorParameters(additions, failure, key, eventName);
    if (!keep) {
      entry = result.erase(entry);
      continue;
    }
    // 9. Kept values: plain ones travel in their tagged form, tagged ones as given.
    if (APMIsPublicName(key) && !(isItem && APMIsEcommerceItemParameter(key))) ++keptPublicCount;
    if (givenAsPlainObject) {
      entry->second =
          madeObject ? std::move(*madeObject) : platform::Object(std::shared_ptr<const platform::Instance>(std::move(value)));
      if (isErrorEntryName(key)) additions.emplace(key, entry->second);
    }
    ++entry;
  }

  // An error entry wins over a kept entry of its name; one made before a kept plain value of its
  // name stands.
  for (auto& [key, value] : additions) result.insert_or_assign(key, std::move(value));
  if (removedCount == givenCount) return result;

  // Count limits. The error entries laid over the kept ones have internal names: the kept public
  // entries are those of the result that count.
  if (!isItem) {
    const int64_t limit = config->maxPublicEventParams();
    if (keptPublicCount > limit) {
      APMRemoveExcessParameters(result, limit, false);
      APMSetErrorCode(result, kAPMEventErrorCodeParameterLimitReached);
      APMLog(1, kAPMEventParametersCodeParameterLimit,
          platform::format("Event cannot contain more than %d parameters", limit));
    }
  } else {
    const int64_t limit = config->maxItemScopedCustomParameters();
    if (keptPublicCount > limit) {
      APMRemoveExcessParameters(result, limit, true);
      APMSetErrorCode(result, limit == 0 ? kAPMEventErrorCodeCustomParamsInArrayElement
                                         : kAPMEventErrorCodeItemScopedCustomParameterLimitReached);
      APMLog(0, kAPMEventParametersCodeItemCustomParameters, "Item cannot contain custom parameters");
    }
  }
  return result;
}

std::optional<platform::Dictionary> APMSanitizeParameters(const platform::Dictionary* parameters, bool isPublic) {
  return APMSanitizeEventParameters(parameters, std::nullopt, isPublic, false);
}

std::shared_ptr<const APMValue> APMSanitizeItemsArray(const platform::Array& items, std::string_view paramName,
                                                      std::optional<std::string_view> eventName,
                                                      platform::Dictionary& additions, bool isNested, bool isPublic,
                                                      int64_t* failureCode) {
  int64_t failure = 0;
  if (!APMDataTypeValidator::isValidArrayParamForEvent(eventName.value_or(std::string_view()), paramName, items.size(),
                                                       isNested, &failure) &&
      failure != kAPMDataTypeValidatorFailureCodeTooManyArrayItems) {
    if (failureCode) *failureCode = failure;
    return nullptr;
  }
  if (failureCode) *failureCode = failure;
  const size_t count = std::min<size_t>(items.size(), static_cast<size_t>(kAPMMaxArrayItems));
  platform::Array sanitized;
  for (size_t i = 0; i < count; ++i) {
    const platform::Object& item = items[i];
    int64_t itemFailure = 0;
    if (APMDataTypeValidator::isValidArrayParamItem(&item, &itemFailure)) {
      if (auto itemParameters = APMSanitizeEventParameters(item.asDictionary(), eventName, isPublic, true)) {
        sanitized.push_back(platform::Object(std::move(*itemParameters)));
      }
    } else {
      APMSetErrorParameters(additions, kAPMEventErrorCodeInvalidParameterValue,
                            platform::format("%@[%lu]", platform::Object(paramName), static_cast<uint64_t>(i)),
                            kAPMErrorNameLimit, nullptr);
    }
  }
  return APMValue::initWithArray(std::move(sanitized));
}

void APMRemoveExcessParameters(platform::Dictionary& parameters, int64_t limit, bool isItem) {
  int64_t counted = publicCount(parameters, isItem);
  if (counted <= limit) return;
  // Sorted as the platform's string comparison orders them: by UTF-16 units.
  std::vector<std::string> keys;
  for (const auto& [key, value] : parameters) keys.push_back(key);
  std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    return platform::utf8ToUTF16(a) < platform::utf8ToUTF16(b);
  });
  for (auto it = keys.rbegin(); it != keys.rend() && counted > limit; ++it) {
    const bool counts = !it->empty() && (*it)[0] != '_' && !(isItem && APMIsEcommerceItemParameter(*it));
    if (!counts) continue;
    parameters.erase(*it);
    --counted;
  }
}

void APMTrimEventParameters(platform::Dictionary& parameters, int64_t limit) {
  APMRemoveExcessParameters(parameters, limit, false);
}

bool APMCheckValueAndCurrency(platform::Dictionary& parameters) {
  auto it = parameters.find("value");
  if (it == parameters.end()) return true;
  const int64_t limit = APMRemoteConfig::measurementRemoteConfig()->maxInternalEventParameterValueLength();
  if (!APMDataTypeValidator::isValidNumericValue(&it->second, nullptr)) {
    parameters.erase(it);
    APMSetErrorParameters(parameters, kAPMEventErrorCodeValueIsNotNumeric, "value", limit);
    return false;
  }
  if (!APMDataTypeValidator::isValidCurrencyCode(parameters.count("currency") ? &parameters.at("currency") : nullptr,
                                                 nullptr)) {
    APMLog(3, kAPMEventParametersCodeValueAndCurrency,
        "Value parameter discarded. You must also supply a 3-letter ISO_4217 currency code in the currency "
        "parameter.");
    parameters.erase("value");
    APMSetErrorParameters(parameters, kAPMEventErrorCodeCurrencyCodeIsMissingOrInvalid, "currency", limit);
    return false;
  }
  return true;
}

void APMSetErrorCode(platform::Dictionary& parameters, int64_t code) {
  if (!has(parameters, kAPMParameterError)) setInteger(parameters, kAPMParameterError, code);
}

void APMSetErrorParameters(platform::Dictionary& parameters, int64_t code, const platform::Object* name,
                           int64_t limit, const platform::Object* value) {
  if (has(parameters, kAPMParameterErrorValue) || has(parameters, kAPMParameterErrorLength) ||
      has(parameters, kAPMParameterError)) {
    return;
  }
  setInteger(parameters, kAPMParameterError, code);
  APMSetErrorValueParameters(parameters, name, limit, value);
}

void APMSetErrorParameters(platform::Dictionary& parameters, int64_t code, std::string_view name, int64_t limit,
                           const platform::Object* value) {
  const platform::Object nameObject(name);
  APMSetErrorParameters(parameters, code, &nameObject, limit, value);
}

void APMSetErrorValueParameters(platform::Dictionary& parameters, const platform::Object* name, int64_t limit,
                                const platform::Object* value) {
  if (has(parameters, kAPMParameterErrorValue) || has(parameters, kAPMParameterErrorLength)) return;
  std::string text;
  if (name == nullptr) {
    text = "(nil)";
  } else if (const std::string* s = textOf(*name)) {
    text = *s;
  } else {
    text = APMObjectClassName(*name);
  }
  if (static_cast<int64_t>(platform::utf32Length(text)) > limit) text = cutText(text, limit);
  parameters[kAPMParameterErrorValue] = APMValue::initWithString(text)->object();
  if (value == nullptr) return;
  int64_t length = 0;
  if (const std::string* s = textOf(*value)) {
    length = static_cast<int64_t>(platform::utf32Length(*s));
  } else if (const platform::Array* a = value->asArray()) {
    length = static_cast<int64_t>(a->size());
  } else if (const APMValue* tagged = APMValue::borrowFromObject(*value); tagged && tagged->isArray()) {
    length = static_cast<int64_t>(tagged->arrayPointer()->size());
  }
  setInteger(parameters, kAPMParameterErrorLength, length);
}

void APMLogErrorEvent(int64_t code) {
  if (code == 0) return;
  platform::Dictionary parameters;
  setInteger(parameters, kAPMParameterError, code);
  logInternalEvent(parameters);
}

void APMLogErrorEventWithValue(int64_t code, const platform::Object* name, int64_t limit,
                               const platform::Object* value) {
  if (code == 0) return;
  platform::Dictionary parameters;
  setInteger(parameters, kAPMParameterError, code);
  bool passValue = false;
  if (value != nullptr) {
    const std::string* text = textOf(*value);
    passValue = (text && static_cast<int64_t>(platform::utf32Length(*text)) > limit) ||
                code == kAPMEventErrorCodeInvalidParameterValue || code == kAPMEventErrorCodeUserPropertyValueTooLong;
  }
  APMSetErrorValueParameters(parameters, name, limit, passValue ? value : nullptr);
  logInternalEvent(parameters);
}

void APMSetInternalEventLogger(APMInternalEventLogger logger) {
  std::lock_guard<std::mutex> lock(loggerState().mutex);
  loggerState().logger = std::move(logger);
}
