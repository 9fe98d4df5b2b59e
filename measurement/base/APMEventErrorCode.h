// The numbers that the error event "_err" (and the "_err" parameter of any event) carries, each
// naming what was dropped or refused. Codes 24 to 27 are unused and have no name.
#ifndef MEASUREMENT_BASE_APMEVENTERRORCODE_H_
#define MEASUREMENT_BASE_APMEVENTERRORCODE_H_

#include <cstdint>
#include <map>
#include <string>

enum APMEventErrorCode : int64_t {
  kAPMEventErrorCodeNoError = 0,
  kAPMEventErrorCodeInvalidKVQAppID = 1,
  kAPMEventErrorCodeInvalidEventName = 2,
  kAPMEventErrorCodeInvalidParameterName = 3,
  kAPMEventErrorCodeInvalidParameterValue = 4,
  kAPMEventErrorCodeParameterLimitReached = 5,
  kAPMEventErrorCodeInvalidUserPropertyName = 6,
  kAPMEventErrorCodeUserPropertyValueTooLong = 7,
  kAPMEventErrorCodeEventLimitReached = 8,
  kAPMEventErrorCodeUserPropertyLimitReached = 9,
  kAPMEventErrorCodeConversionEventLimitReached = 10,
  kAPMEventErrorCodeEventIsBlocked = 11,
  kAPMEventErrorCodeUserPropertyIsBlocked = 12,
  kAPMEventErrorCodeEventNameIsReserved = 13,
  kAPMEventErrorCodeParameterNameIsReserved = 14,
  kAPMEventErrorCodeUserPropertyNameIsReserved = 15,
  kAPMEventErrorCodePublicEventLimitReached = 16,
  kAPMEventErrorCodeTooManyExtraParamEvents = 17,
  kAPMEventErrorCodeValueIsNotNumeric = 18,
  kAPMEventErrorCodeCurrencyCodeIsMissingOrInvalid = 19,
  kAPMEventErrorCodeInvalidArrayParamName = 20,
  kAPMEventErrorCodeInvalidArrayParamEventName = 21,
  kAPMEventErrorCodeInvalidArrayParamNesting = 22,
  kAPMEventErrorCodeCustomParamsInArrayElement = 23,
  kAPMEventErrorCodeItemScopedCustomParameterLimitReached = 28,
};

// Code -> name ("ParameterLimitReached"), 25 entries. Made once, never changed.
const std::map<int64_t, std::string>& APMEventErrorCodeNames();

#endif  // MEASUREMENT_BASE_APMEVENTERRORCODE_H_
