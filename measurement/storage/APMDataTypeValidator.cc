/*
 * Validates names, origins and values before they are stored, logging each refusal through APMLog
 * and writing a failure code when the caller gives a place for one. The name checks build on each
 * other: isValidString tests nil, class, emptiness and code-point length; isValidInternalName adds
 * the allowed characters; isValidPublicName adds a leading letter. The named methods fix the limit
 * and display type and add reserved-name and prefix tests. Value checks unwrap the object into an
 * APMValue and apply the string rules only to string values. The string_view overloads wrap the
 * text in an object, and two of them first try an ASCII shortcut.
 */
#include "measurement/storage/APMDataTypeValidator.h"

#include <unicode/uchar.h>

#include "measurement/config/APMRemoteConfig.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMNameTables.h"
#include "measurement/storage/APMValue.h"
#include "platform/foundation/format.h"
#include "platform/foundation/utf8.h"

namespace {

using FailureCode = APMDataTypeValidator::FailureCode;

// These are the two log levels used here; which one a string check uses depends on the display
// type, as chosen by stringCheckLevel.
constexpr int64_t kLevelError = 0;
constexpr int64_t kLevelWarning = 3;

// Any check may be given a null failureCode; the write is then skipped, and only the log line and
// the return value remain.
void setFailure(FailureCode* failureCode, int64_t code) {
  if (failureCode) *failureCode = code;
}

// Lines of the string checks are warnings for values of event parameters and user properties and
// errors for everything else.
int64_t stringCheckLevel(int64_t type) {
  return type == kAPMDataTypeValidatorTypeEventParameterValue || type == kAPMDataTypeValidatorTypeUserPropertyValue
             ? kLevelWarning
             : kLevelError;
}

// Example: the user property name type with the suffix " must start with a letter" gives "User
// property name must start with a letter"; a type not in the switch gives "Object" as the prefix.
std::string message(int64_t type, std::string_view suffix) {
  return APMDataTypeValidatorDisplayName(type) + std::string(suffix);
}

// Every Unicode letter category counts (upper, lower, title, modifier and other), tested through
// ICU's general-category mask.
bool isLetter(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0; }

// Digits must be decimal digits (category Nd); other numerals, such as letter-like Roman numerals,
// fail.
bool isNameCharacter(char32_t c) {
  return c == U'_' || isLetter(c) || u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

// ASCII is what names nearly always are: its letters, digits and the underscore are decided here
// without the character database, which answers the same for them.
bool isASCIINameCharacter(unsigned char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Walks the UTF-8 text one code point at a time. ASCII bytes go through the quick test; other lead
// bytes go through decodeUTF8, which also gives the byte length to skip. Invalid UTF-8 fails the
// whole name. Example: "é_1" passes and "a-b" fails on '-'.
bool hasOnlyNameCharacters(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    const auto byte = static_cast<unsigned char>(s[pos]);
    if (byte < 0x80) {
      if (!isASCIINameCharacter(byte)) return false;
      ++pos;
      continue;
    }
    size_t length = 0;
    bool valid = true;
    const char32_t c = platform::decodeUTF8(s, pos, &length, &valid);
    if (!valid || !isNameCharacter(c)) return false;
    pos += length;
  }
  return true;
}

// A name of ASCII name characters, not empty and within the limit: what names nearly always are.
// Such a name passes the general string and character checks without a line, so it is decided
// without making an object of it (ASCII counts one code point a byte).
bool isShortASCIIName(std::string_view s, size_t maxLength) {
  // The size test counts bytes, which equals code points only once every byte is known to be
  // ASCII. A name that fails here may still pass the full checks.
  if (s.empty() || s.size() > maxLength) return false;
  for (const char c : s) {
    if (!isASCIINameCharacter(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Only the first code point matters: an ASCII digit or underscore at the start fails, and a
// non-ASCII letter passes.
bool firstCodePointIsLetter(std::string_view s) {
  if (s.empty()) return false;
  if (const auto byte = static_cast<unsigned char>(s[0]); byte < 0x80) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
  }
  size_t length = 0;
  bool valid = true;
  const char32_t c = platform::decodeUTF8(s, 0, &length, &valid);
  return valid && isLetter(c);
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool isValidValueWithLimits(const platform::Object* value, int64_t min, int64_t max, int64_t type,
                            FailureCode* failureCode) {
  return APMDataTypeValidator::isValidValue(value, min, max, type, failureCode);
}

// The tagged value under the object, after the nil and class checks of every value rule; null
// (with the failure written and logged) when they fail.
std::shared_ptr<const APMValue> checkedValue(const platform::Object* value, int64_t type, FailureCode* failureCode) {
  // Nil and wrong-class values are logged at warning level whatever the type, unlike the string
  // checks.
  if (value == nullptr) {
    setFailure(failureCode, kAPMDataTypeValidatorFailureCodeNilOrEmpty);
    APMLog(kLevelWarning, kAPMValidatorCodeNilValue, message(type, " cannot be nil"));
    return nullptr;
  }
  // A null result from fromObject is treated as the wrong class, and the log line then names the
  // object's class.
  auto tagged = APMValue::fromObject(*value);
  if (!tagged) {
    setFailure(failureCode, kAPMDataTypeValidatorFailureCodeWrongClass);
    APMLog(kLevelWarning, kAPMValidatorCodeValueClass, message(type, " must be a APMValue instance. value"),
        platform::Object(APMObjectClassName(*value)));
    return nullptr;
  }
  return tagged;
}

}  // namespace

// Supplies the prefix of every log line built by message(); the switch falls back to "Object" for
// any type not listed.
std::string APMDataTypeValidatorDisplayName(int64_t type) {
  switch (type) {
    case kAPMDataTypeValidatorTypeEventName: return "Event name";
    case kAPMDataTypeValidatorTypeEventOrigin: return "Event origin";
    case kAPMDataTypeValidatorTypeEventParameterName: return "Event parameter name";
    case kAPMDataTypeValidatorTypeEventParameterValue: return "Event parameter value";
    case kAPMDataTypeValidatorTypeUserPropertyName: return "User property name";
    case kAPMDataTypeValidatorTypeUserPropertyValue: return "User property value";
    case kAPMDataTypeValidatorTypeScreenParameterValue: return "Screen parameter value";
    case kAPMDataTypeValidatorTypeConditionalUserPropertyOrigin: return "Conditional user property origin";
    case kAPMDataTypeValidatorTypeConditionalUserPropertyName: return "Conditional user property name";
    case kAPMDataTypeValidatorTypeConditionalUserPropertyValue: return "Conditional user property value";
    default: return "Object";
  }
}

// ---- General checks ----

bool APMDataTypeValidator::isValidString(const platform::Object* object, int64_t minLength, int64_t maxLength,
                                         int64_t type, FailureCode* failureCode) {
  // The failure code is set to valid first and overwritten only on a refusal, so a reused variable
  // does not keep an earlier failure from this check.
  setFailure(failureCode, kAPMDataTypeValidatorFailureCodeValid);
  const int64_t level = stringCheckLevel(type);
  if (object == nullptr) {
    setFailure(failureCode, kAPMDataTypeValidatorFailureCodeNilOrEmpty);
    APMLog(level, kAPMValidatorCodeRequired, message(type, " is required and can't be nil"));
    return false;
  }
  if (!object->isString()) {
    setFailure(failureCode, kAPMDataTypeValidatorFailureCodeWrongClass);
    APMLog(level, kAPMValidatorCodeString, message(type, " must be of type NSString"), *object);
    return false;
  }
  const std::string& string = *object->asString();
  // A minLength of 0 lets the empty string through to the length checks, where it passes; with
  // minLength 1 or more, emptiness is caught here before any counting.
  if (minLength >= 1 && string.empty()) {
    setFailure(failureCode, kAPMDataTypeValidatorFailureCodeNilOrEmpty);
    // An empty value where one is required is refused silently.
    if (type == kAPMDataTypeValidatorTypeEventParameterValue || type == kAPMDataTypeValidatorTypeUserPropertyValue) {
      return false;
    }
    APMLog(level, kAPMValidatorCodeRequired, message(type, " is required and can't be empty"));
    return false;
  }
  // Length counts code points, not bytes. "日本" is 6 bytes but has length 2, so a limit of 40
  // allows 40 non-ASCII characters.
  const int64_t length = static_cast<int64_t>(platform::utf32Length(string));
  // Too long is tested before too short; both use the caller's limits, and the log level still
  // follows the type.
  if (length > maxLength) {
    setFailure(failureCode, kAPMDataTypeValidatorFailureCodeTooLong);
    APMLog(level, kAPMValidatorCodeString,
        message(type, platform::format(" is too long. The maximum supported length is %d", maxLength)), *object);
    return false;
  }
  if (length < minLength) {
    setFailure(failureCode, kAPMDataTypeValidatorFailureCodeTooShort);
    APMLog(level, kAPMValidatorCodeString,
        message(type, platform::format(" is too short. The minimum supported length is %d", minLength)), *object);
    return false;
  }
  return true;
}

bool APMDataTypeValidator::isValidInternalName(const platform::Object* name, int64_t maxLength, int64_t type,
                                               FailureCode* failureCode) {
  // A name needs at least one code point. The string check logs at the level of the type, while
  // the character check below always logs at error level.
  if (!isValidString(name, 1, maxLength, type, failureCode)) return false;
  // asString is dereferenced only after isValidString has confirmed a string, so the order of
  // these two steps matters.
  if (!hasOnlyNameCharacters(*name->asString())) {
    setFailure(failureCode, kAPMDataTypeValidatorFailureCodeInvalidCharacters);
    APMLog(kLevelError, kAPMValidatorCodeNameCharacters,
        message(type, " must contain only letters, numbers, or underscores"), *name);
    return false;
  }
  return true;
}

bool APMDataTypeValidator::isValidPublicName(const platform::Object* name, int64_t maxLength, int64_t type,
                                             FailureCode* failureCode) {
  if (!isValidInternalName(name, maxLength, type, failureCode)) return false;
  // Example: "_abc" and "1abc" pass the internal rules but fail here.
  if (!firstCodePointIsLetter(*name->asString())) {
    setFailure(failureCode, kAPMDataTypeValidatorFailureCodeInvalidCharacters);
    APMLog(kLevelError, kAPMValidatorCodeNameFirstLetter, message(type, " must start with a letter"), *name);
    return false;
  }
  return true;
}

bool APMDataTypeValidator::isValidValue(const platform::Object* value, int64_t minLength, int64_t maxLength,
                                        int64_t type, FailureCode* failureCode) {
  setFailure(failureCode, kAPMDataTypeValidatorFailureCodeValid);
  // When checkedValue returns null it has already logged the refusal and written the failure.
  auto tagged = checkedValue(value, type, failureCode);
  if (!tagged) return false;
  // Any value that is not a string passes without a length check.
  if (tagged->isString()) return isValidString(&tagged->value(), minLength, maxLength, type, failureCode);
  return true;
}

bool APMDataTypeValidator::hasReservedPrefixes(std::string_view name) {
  // A plain prefix match against each entry of kAPMReservedPrefixes. substr shortens to the name's
  // own length, so a name shorter than a prefix cannot match it.
  for (const char* prefix : kAPMReservedPrefixes) {
    if (name.substr(0, std::string_view(prefix).size()) == prefix) return true;
  }
  return false;
}

// ---- Names and origins ----

bool APMDataTypeValidator::isValidPublicEventName(const platform::Object* name, FailureCode* failureCode) {
  // The event name limit is 40 code points for both public and internal names.
  if (!isValidPublicName(name, 40, kAPMDataTypeValidatorTypeEventName, failureCode)) return false;
  const std::string& string = *name->asString();
  // screen_view is accepted before the reserved checks, so neither the name table nor the prefix
  // list can refuse it.
  if (string == "screen_view") return true;
  // A name found in the public-to-internal table is refused unless it is also in the allowed list.
  if (APMPublicToInternalEventNames().count(string) > 0 && APMAllowedReservedEventNames().count(string) == 0) {
    setFailure(failureCode, kAPMDataTypeValidatorFailureCodeReservedName);
    APMLog(kLevelError, kAPMValidatorCodeReservedEventName, "Event name is reserved. Ignoring event", *name);
    return false;
  }
  // The prefix test runs only for names not already refused as reserved, so one name gets at most
  // one line here.
  if (hasReservedPrefixes(string)) {
    setFailure(failureCode, kAPMDataTypeValidatorFailureCodeReservedName);
    APMLog(kLevelError, kAPMValidatorCodeReservedEventPrefix, "Event name uses reserved prefix. Ignoring event", *name);
    return false;
  }
  return true;
}

bool APMDataTypeValidator::isValidInternalEventName(const platform::Object* name, FailureCode* failureCode) {
  return isValidInternalName(name, 40, kAPMDataTypeValidatorTypeEventName, failureCode);
}

bool APMDataTypeValidator::isValidInternalEventOrigin(const platform::Object* origin, FailureCode* failureCode) {
  return isValidInternalName(origin, 32, kAPMDataTypeValidatorTypeEventOrigin, failureCode);
}

// The origin must end with kAPMForwardedOriginSuffix; the part before the suffix is then checked
// as an ordinary internal origin with the 32 code-point limit.
bool APMDataTypeValidator::isValidForwardedEventOrigin(const platform::Object* origin, FailureCode* failureCode) {
  setFailure(failureCode, kAPMDataTypeValidatorFailureCodeValid);
  // An empty origin and one without the suffix are refused without a line.
  if (origin == nullptr || (origin->isString() && origin->asString()->empty())) {
    setFailure(failureCode, kAPMDataTypeValidatorFailureCodeNilOrEmpty);
    return false;
  }
  // A non-string origin also lands here and is reported as missing the suffix, with no log line.
  if (!origin->isString() || !endsWith(*origin->asString(), kAPMForwardedOriginSuffix)) {
    setFailure(failureCode, kAPMDataTypeValidatorFailureCodeMissingForwardedSuffix);
    return false;
  }
  const std::string& text = *origin->asString();
  // The base is made by cutting off the suffix's byte length. If the origin is the suffix alone,
  // the base is empty and the name check refuses it as required.
  const platform::Object base(text.substr(0, text.size() - std::string_view(kAPMForwardedOriginSuffix).size()));
  return isValidInternalName(&base, 32, kAPMDataTypeValidatorTypeEventOrigin, failureCode);
}

bool APMDataTypeValidator::isValidPublicEventParameterName(const platform::Object* name, FailureCode* failureCode) {
  if (!isValidPublicName(name, 40, kAPMDataTypeValidatorTypeEventParameterName, failureCode)) return false;
  // Parameter names are not looked up in a reserved-name table; only the prefixes are tested.
  if (hasReservedPrefixes(*name->asString())) {
    setFailure(failureCode, kAPMDataTypeValidatorFailureCodeReservedName);
    APMLog(kLevelError, kAPMValidatorCodeReservedParameterPrefix,
        "Parameter name uses reserved prefix. Ignoring parameter", *name);
    return false;
  }
  return true;
}

bool APMDataTypeValidator::isValidInternalEventParameterName(const platform::Object* name,
                                                             FailureCode* failureCode) {
  return isValidInternalName(name, 40, kAPMDataTypeValidatorTypeEventParameterName, failureCode);
}

// User property names have a 24 code-point limit and are checked against the internal-name table
// before the prefixes.
bool APMDataTypeValidator::isValidPublicUserAttributeName(const platform::Object* name, FailureCode* failureCode) {
  if (!isValidPublicName(name, 24, kAPMDataTypeValidatorTypeUserPropertyName, failureCode)) return false;
  const std::string& string = *name->asString();
  if (APMUserPropertyInternalNames().count(string) > 0) {
    setFailure(failureCode, kAPMDataTypeValidatorFailureCodeReservedName);
    APMLog(kLevelError, kAPMValidatorCodeReservedUserPropertyName,
        "User property name is reserved. Ignoring user property", *name);
    return false;
  }
  if (hasReservedPrefixes(string)) {
    setFailure(failureCode, kAPMDataTypeValidatorFailureCodeReservedName);
    APMLog(kLevelError, kAPMValidatorCodeReservedUserPropertyPrefix,
        "User property name uses reserved prefix. Ignoring user property", *name);
    return false;
  }
  return true;
}

bool APMDataTypeValidator::isValidInternalUserAttributeName(const platform::Object* name, FailureCode* failureCode) {
  return isValidInternalName(name, 24, kAPMDataTypeValidatorTypeUserPropertyName, failureCode);
}

bool APMDataTypeValidator::isValidConditionalUserPropertyOrigin(const platform::Object* origin,
                                                                FailureCode* failureCode) {
  return isValidInternalName(origin, 32, kAPMDataTypeValidatorTypeConditionalUserPropertyOrigin, failureCode);
}

bool APMDataTypeValidator::isValidConditionalUserPropertyName(const platform::Object* name,
                                                              FailureCode* failureCode) {
  return isValidInternalName(name, 24, kAPMDataTypeValidatorTypeConditionalUserPropertyName, failureCode);
}

// ---- Values ----

bool APMDataTypeValidator::isValidPublicEventParameterValue(const platform::Object* value,
                                                            FailureCode* failureCode) {
  // The public and internal parameter value limits are read from remote config on each call, so a
  // config change applies to the next value checked.
  const int64_t max = APMRemoteConfig::measurementRemoteConfig()->maxPublicEventParameterValueLength();
  // A minimum of 0 lets an empty string value pass.
  return isValidValueWithLimits(value, 0, max, kAPMDataTypeValidatorTypeEventParameterValue, failureCode);
}

bool APMDataTypeValidator::isValidInternalEventParameterValue(const platform::Object* value,
                                                              FailureCode* failureCode) {
  const int64_t max = APMRemoteConfig::measurementRemoteConfig()->maxInternalEventParameterValueLength();
  return isValidValueWithLimits(value, 0, max, kAPMDataTypeValidatorTypeEventParameterValue, failureCode);
}

bool APMDataTypeValidator::isValidPublicUserAttributeValue(const platform::Object* value, FailureCode* failureCode) {
  return isValidValueWithLimits(value, 1, 36, kAPMDataTypeValidatorTypeUserPropertyValue, failureCode);
}

// Most internal user properties share the 36 limit. Four names get more: _id and _vbraid get 256,
// and _psmvalue and _psmvalue_zubs get 512.
bool APMDataTypeValidator::isValidInternalUserAttributeValue(const platform::Object* value, std::string_view name,
                                                             FailureCode* failureCode) {
  int64_t max = 36;
  if (name == "_id" || name == "_vbraid") {
    max = 256;
  } else if (name == "_psmvalue" || name == "_psmvalue_zubs") {
    max = 512;
  }
  return isValidValueWithLimits(value, 1, max, kAPMDataTypeValidatorTypeUserPropertyValue, failureCode);
}

bool APMDataTypeValidator::isValidScreenParameterValue(const platform::Object* value, FailureCode* failureCode) {
  const int64_t max = APMRemoteConfig::measurementRemoteConfig()->maxPublicEventParameterValueLength();
  // Unlike the other value checks, this goes straight to isValidString. The value must therefore
  // be a plain string object, not wrapped as an APMValue, and it may not be empty.
  return isValidString(value, 1, max, kAPMDataTypeValidatorTypeScreenParameterValue, failureCode);
}

bool APMDataTypeValidator::isValidConditionalUserPropertyValue(const platform::Object* value,
                                                               FailureCode* failureCode) {
  return isValidValueWithLimits(value, 1, 36, kAPMDataTypeValidatorTypeConditionalUserPropertyValue, failureCode);
}

bool APMDataTypeValidator::isValidNumericValue(const platform::Object* value, FailureCode* failureCode) {
  // Nil and wrong-class values are logged as event parameter values, whatever the caller.
  setFailure(failureCode, kAPMDataTypeValidatorFailureCodeValid);
  auto tagged = checkedValue(value, kAPMDataTypeValidatorTypeEventParameterValue, failureCode);
  if (!tagged) return false;
  // Any integer or double passes. For a string the log line shows its text; for any other kind it
  // shows null.
  if (tagged->isInt64() || tagged->isDouble()) return true;
  setFailure(failureCode, kAPMDataTypeValidatorFailureCodeNotNumeric);
  const std::string* text = tagged->stringPointer();
  APMLog(kLevelWarning, kAPMValidatorCodeNotNumeric,
      message(kAPMDataTypeValidatorTypeEventParameterValue, " must be specified with a numeric type. value"),
      text ? platform::Object(*text) : platform::Object::null());
  return false;
}

bool APMDataTypeValidator::isValidCurrencyCode(const platform::Object* value, FailureCode* failureCode) {
  setFailure(failureCode, kAPMDataTypeValidatorFailureCodeValid);
  auto tagged = checkedValue(value, kAPMDataTypeValidatorTypeEventParameterValue, failureCode);
  if (!tagged) return false;
  bool valid = false;
  // A value that is not a string leaves valid false and fails as an invalid currency.
  if (const std::string* text = tagged->stringPointer()) {
    // Three UTF-16 units, each a letter (a unit of a surrogate pair is not).
    const std::u16string units = platform::utf8ToUTF16(*text);
    // Example: "USD" gives three units that are all letters and passes, while "US" and "US1" fail.
    // Invalid UTF-8 fails even if the conversion happens to yield three units.
    valid = platform::isValidUTF8(*text) && units.size() == 3;
    for (char16_t unit : units) {
      if (unit >= 0xD800 && unit <= 0xDFFF) valid = false;
      if (!isLetter(unit)) valid = false;
    }
  }
  if (valid) return true;
  setFailure(failureCode, kAPMDataTypeValidatorFailureCodeInvalidCurrency);
  // The log line shows the object as it was passed in, not the unwrapped value.
  APMLog(kLevelWarning, kAPMValidatorCodeCurrency,
      message(kAPMDataTypeValidatorTypeEventParameterValue,
              platform::format(" must contain a %d-letter ISO_4217 currency code. value", 3)),
      *value);
  return false;
}

bool APMDataTypeValidator::isValidArrayParamForEvent(std::string_view eventName, std::string_view paramName,
                                                     uint64_t arrayCount, bool isNestedArrayParam,
                                                     FailureCode* failureCode) {
  setFailure(failureCode, kAPMDataTypeValidatorFailureCodeValid);
  // The tests run in a fixed order and stop at the first failure: nesting, then the event name,
  // then the parameter name, then the item count.
  if (isNestedArrayParam) {
    setFailure(failureCode, kAPMDataTypeValidatorFailureCodeNestedArray);
    APMLog(kLevelError, kAPMValidatorCodeArrayParameter, "Nested array parameters are not allowed. Name",
        platform::Object(paramName));
    return false;
  }
  if (!APMIsEcommerceArrayEvent(eventName)) {
    setFailure(failureCode, kAPMDataTypeValidatorFailureCodeArrayOnNonEcommerceEvent);
    APMLog(kLevelError, kAPMValidatorCodeArrayParameter,
        "Only ecommerce events are allowed to contain array parameters. Invalid ecommerce name",
        platform::Object(eventName));
    return false;
  }
  // The array must be named exactly items; the %@ in the line is filled with that name.
  if (paramName != "items") {
    setFailure(failureCode, kAPMDataTypeValidatorFailureCodeArrayNotNamedItems);
    APMLog(kLevelError, kAPMValidatorCodeArrayParameter,
        message(kAPMDataTypeValidatorTypeEventParameterName,
                platform::format(" is an invalid ecommerce items. The name of array parameters for ecommerce should "
                                 "be \"%@\". Invalid parameter name",
                                 platform::Object("items"))),
        platform::Object(paramName));
    return false;
  }
  // Exactly kAPMMaxArrayItems items is still accepted; one more is refused.
  if (arrayCount > static_cast<uint64_t>(kAPMMaxArrayItems)) {
    setFailure(failureCode, kAPMDataTypeValidatorFailureCodeTooManyArrayItems);
    APMLog(kLevelError, kAPMValidatorCodeArrayParameter,
        platform::format("Array parameter has too many items. The maximum number of supported items is %d. Invalid "
                         "array size",
                         kAPMMaxArrayItems),
        platform::Object::unsignedInteger(arrayCount));
    return false;
  }
  return true;
}

bool APMDataTypeValidator::isValidArrayParamItem(const platform::Object* item, FailureCode* failureCode) {
  // A null item is also refused and is logged as null. Unlike most checks here, a valid item
  // leaves the failure code as it was.
  if (item != nullptr && item->isDictionary()) return true;
  setFailure(failureCode, kAPMDataTypeValidatorFailureCodeArrayItemNotDictionary);
  APMLog(kLevelError, kAPMValidatorCodeArrayItem, "Array param must be a dictionary. Parameters",
      item ? *item : platform::Object::null());
  return false;
}

// ---- Conveniences ----

bool APMDataTypeValidator::isValidPublicEventName(std::string_view name, FailureCode* failureCode) {
  // Each of these overloads wraps the text in a temporary object and takes the full path, with its
  // log lines.
  const platform::Object object(name);
  return isValidPublicEventName(&object, failureCode);
}
bool APMDataTypeValidator::isValidInternalEventName(std::string_view name, FailureCode* failureCode) {
  const platform::Object object(name);
  return isValidInternalEventName(&object, failureCode);
}
bool APMDataTypeValidator::isValidInternalEventOrigin(std::string_view origin, FailureCode* failureCode) {
  const platform::Object object(origin);
  return isValidInternalEventOrigin(&object, failureCode);
}
bool APMDataTypeValidator::isValidForwardedEventOrigin(std::string_view origin, FailureCode* failureCode) {
  const platform::Object object(origin);
  return isValidForwardedEventOrigin(&object, failureCode);
}
bool APMDataTypeValidator::isValidPublicEventParameterName(std::string_view name, FailureCode* failureCode) {
  // Every check of a public name passes silently for a short ASCII name that starts with a letter
  // and has no reserved prefix; the rest take the full road, which writes the lines.
  if (isShortASCIIName(name, 40) && firstCodePointIsLetter(name) && !hasReservedPrefixes(name)) {
    setFailure(failureCode, kAPMDataTypeValidatorFailureCodeValid);
    return true;
  }
  // Example: "price" returns at the shortcut above, while "_price" or "prix_é" goes through the
  // full checks.
  const platform::Object object(name);
  return isValidPublicEventParameterName(&object, failureCode);
}
bool APMDataTypeValidator::isValidInternalEventParameterName(std::string_view name, FailureCode* failureCode) {
  // No first-letter or prefix test is needed here, because the internal rules have neither.
  if (isShortASCIIName(name, 40)) {
    setFailure(failureCode, kAPMDataTypeValidatorFailureCodeValid);
    return true;
  }
  const platform::Object object(name);
  return isValidInternalEventParameterName(&object, failureCode);
}
bool APMDataTypeValidator::isValidPublicUserAttributeName(std::string_view name, FailureCode* failureCode) {
  const platform::Object object(name);
  return isValidPublicUserAttributeName(&object, failureCode);
}
bool APMDataTypeValidator::isValidInternalUserAttributeName(std::string_view name, FailureCode* failureCode) {
  const platform::Object object(name);
  return isValidInternalUserAttributeName(&object, failureCode);
}
bool APMDataTypeValidator::isValidInternalUserAttributeValue(const std::shared_ptr<const APMValue>& value,
                                                             std::string_view name, FailureCode* failureCode) {
  // A null pointer is passed on as nullptr, so checkedValue refuses it and logs it as nil.
  if (!value) return isValidInternalUserAttributeValue(static_cast<const platform::Object*>(nullptr), name, failureCode);
  // object() gives the platform-object form of the value, which checkedValue turns back into an
  // APMValue.
  const platform::Object object = value->object();
  return isValidInternalUserAttributeValue(&object, name, failureCode);
}
