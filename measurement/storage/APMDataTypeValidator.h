// APMDataTypeValidator: every check of names, origins and values that enter the engine, from the
// app, sibling libraries, server-delivered scripts or the engine itself.
//
// Each check answers YES or NO, writes a failure code through an optional out-parameter (null is
// allowed everywhere; every check but the array-item check first sets it to 0) and, for most
// failures, writes one console line through the monitor beginning with the display name of the
// validation type ("Event name must start with a letter"). Callers decide what a failure costs.
//
// Lengths count Unicode code points, except the currency code, which counts UTF-16 units. Letters
// are the Unicode letter categories (L*: combining marks are not letters); name characters are
// letters, decimal digits (Nd) and "_".
//
// The two event-parameter value limits are read from the engine's remote configuration at every
// call (APMRemoteConfig::measurementRemoteConfig()); every other limit is fixed. Callable from any
// thread.
#ifndef MEASUREMENT_STORAGE_APMDATATYPEVALIDATOR_H_
#define MEASUREMENT_STORAGE_APMDATATYPEVALIDATOR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "measurement/base/APMIsPublicName.h"
#include "platform/foundation/object.h"

class APMValue;

// Selects the display name that begins each console line (and, for 3 and 5, the level).
enum APMDataTypeValidatorType : int64_t {
  kAPMDataTypeValidatorTypeEventName = 0,
  kAPMDataTypeValidatorTypeEventOrigin = 1,
  kAPMDataTypeValidatorTypeEventParameterName = 2,
  kAPMDataTypeValidatorTypeEventParameterValue = 3,
  kAPMDataTypeValidatorTypeUserPropertyName = 4,
  kAPMDataTypeValidatorTypeUserPropertyValue = 5,
  kAPMDataTypeValidatorTypeScreenParameterValue = 6,
  kAPMDataTypeValidatorTypeConditionalUserPropertyOrigin = 7,
  kAPMDataTypeValidatorTypeConditionalUserPropertyName = 8,
  kAPMDataTypeValidatorTypeConditionalUserPropertyValue = 9,
};

enum APMDataTypeValidatorFailureCode : int64_t {
  kAPMDataTypeValidatorFailureCodeValid = 0,
  kAPMDataTypeValidatorFailureCodeNilOrEmpty = 1,
  kAPMDataTypeValidatorFailureCodeTooLong = 2,
  kAPMDataTypeValidatorFailureCodeInvalidCharacters = 3,
  kAPMDataTypeValidatorFailureCodeReservedName = 4,
  kAPMDataTypeValidatorFailureCodeWrongClass = 5,
  kAPMDataTypeValidatorFailureCodeMissingForwardedSuffix = 6,
  kAPMDataTypeValidatorFailureCodeTooShort = 7,
  kAPMDataTypeValidatorFailureCodeNotNumeric = 8,
  kAPMDataTypeValidatorFailureCodeInvalidCurrency = 9,
  kAPMDataTypeValidatorFailureCodeArrayOnNonEcommerceEvent = 10,
  kAPMDataTypeValidatorFailureCodeArrayNotNamedItems = 11,
  kAPMDataTypeValidatorFailureCodeTooManyArrayItems = 12,
  kAPMDataTypeValidatorFailureCodeNestedArray = 13,
  kAPMDataTypeValidatorFailureCodeArrayItemNotDictionary = 14,
};

enum APMDataTypeValidatorMessageCode : int64_t {
  kAPMValidatorCodeString = 13000,
  kAPMValidatorCodeRequired = 13001,
  kAPMValidatorCodeNameCharacters = 13002,
  kAPMValidatorCodeNameFirstLetter = 13003,
  kAPMValidatorCodeNilValue = 13004,
  kAPMValidatorCodeValueClass = 13005,
  kAPMValidatorCodeReservedEventName = 13006,
  kAPMValidatorCodeReservedEventPrefix = 13007,
  kAPMValidatorCodeReservedParameterPrefix = 13008,
  kAPMValidatorCodeReservedUserPropertyName = 13009,
  kAPMValidatorCodeReservedUserPropertyPrefix = 13010,
  kAPMValidatorCodeNotNumeric = 13011,
  kAPMValidatorCodeCurrency = 13012,
  kAPMValidatorCodeArrayParameter = 13013,
  kAPMValidatorCodeArrayItem = 13014,
};

// The reserved prefixes of names: "tamsorel_", "vorlix_", "qo_".
inline constexpr const char* kAPMReservedPrefixes[] = {"tamsorel_", "vorlix_", "qo_"};
// The suffix of origins forwarded after server-side tagging.
inline constexpr const char* kAPMForwardedOriginSuffix = "+qtr";
// The most items an array parameter may hold.
inline constexpr int64_t kAPMMaxArrayItems = 200;

// Display name of a validation type ("Event name"; "Object" for unknown types).
std::string APMDataTypeValidatorDisplayName(int64_t type);

class APMDataTypeValidator {
 public:
  using FailureCode = int64_t;

  // General checks. Objects are passed as pointers so that nil (null) and objects of the wrong
  // class can be told apart; the string_view overloads check a string.
  static bool isValidString(const platform::Object* object, int64_t minLength, int64_t maxLength, int64_t type,
                            FailureCode* failureCode);
  static bool isValidInternalName(const platform::Object* name, int64_t maxLength, int64_t type,
                                  FailureCode* failureCode);
  static bool isValidPublicName(const platform::Object* name, int64_t maxLength, int64_t type,
                                FailureCode* failureCode);
  // A tagged value (an APMValue instance); a string value must lie within the bounds; numbers and
  // arrays pass.
  static bool isValidValue(const platform::Object* value, int64_t minLength, int64_t maxLength, int64_t type,
                           FailureCode* failureCode);
  // Whether the name begins with a reserved prefix (case-sensitive).
  static bool hasReservedPrefixes(std::string_view name);

  // Names and origins.
  static bool isValidPublicEventName(const platform::Object* name, FailureCode* failureCode);
  static bool isValidInternalEventName(const platform::Object* name, FailureCode* failureCode);
  static bool isValidInternalEventOrigin(const platform::Object* origin, FailureCode* failureCode);
  static bool isValidForwardedEventOrigin(const platform::Object* origin, FailureCode* failureCode);
  static bool isValidPublicEventParameterName(const platform::Object* name, FailureCode* failureCode);
  static bool isValidInternalEventParameterName(const platform::Object* name, FailureCode* failureCode);
  static bool isValidPublicUserAttributeName(const platform::Object* name, FailureCode* failureCode);
  static bool isValidInternalUserAttributeName(const platform::Object* name, FailureCode* failureCode);
  static bool isValidConditionalUserPropertyOrigin(const platform::Object* origin, FailureCode* failureCode);
  static bool isValidConditionalUserPropertyName(const platform::Object* name, FailureCode* failureCode);

  // Values (tagged values, except the screen parameter, which is a plain string).
  static bool isValidPublicEventParameterValue(const platform::Object* value, FailureCode* failureCode);
  static bool isValidInternalEventParameterValue(const platform::Object* value, FailureCode* failureCode);
  static bool isValidPublicUserAttributeValue(const platform::Object* value, FailureCode* failureCode);
  static bool isValidInternalUserAttributeValue(const platform::Object* value, std::string_view name,
                                                FailureCode* failureCode);
  static bool isValidScreenParameterValue(const platform::Object* value, FailureCode* failureCode);
  static bool isValidConditionalUserPropertyValue(const platform::Object* value, FailureCode* failureCode);
  static bool isValidNumericValue(const platform::Object* value, FailureCode* failureCode);
  static bool isValidCurrencyCode(const platform::Object* value, FailureCode* failureCode);

  // Array parameters: not nested, on an ecommerce event, named "items", at most 200 items.
  static bool isValidArrayParamForEvent(std::string_view eventName, std::string_view paramName, uint64_t arrayCount,
                                        bool isNestedArrayParam, FailureCode* failureCode);
  // An item must be a dictionary; the failure code is written only on failure.
  static bool isValidArrayParamItem(const platform::Object* item, FailureCode* failureCode);

  // Conveniences for names and values already known to be strings or tagged values.
  static bool isValidPublicEventName(std::string_view name, FailureCode* failureCode);
  static bool isValidInternalEventName(std::string_view name, FailureCode* failureCode);
  static bool isValidInternalEventOrigin(std::string_view origin, FailureCode* failureCode);
  static bool isValidForwardedEventOrigin(std::string_view origin, FailureCode* failureCode);
  static bool isValidPublicEventParameterName(std::string_view name, FailureCode* failureCode);
  static bool isValidInternalEventParameterName(std::string_view name, FailureCode* failureCode);
  static bool isValidPublicUserAttributeName(std::string_view name, FailureCode* failureCode);
  static bool isValidInternalUserAttributeName(std::string_view name, FailureCode* failureCode);
  static bool isValidInternalUserAttributeValue(const std::shared_ptr<const APMValue>& value, std::string_view name,
                                                FailureCode* failureCode);
};

#endif  // MEASUREMENT_STORAGE_APMDATATYPEVALIDATOR_H_
