// The conversion SDK's message codes, its log lines (through the utilities logger, subsystem
// "com.vorlix.appads", category "<OnDeviceConversion>", codes printed as "I-ODC%06ld"), its error
// function and its two JSON functions.
#ifndef CONVERSION_SDK_ODCLOGGING_H_
#define CONVERSION_SDK_ODCLOGGING_H_

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/format.h"
#include "platform/foundation/object.h"

inline constexpr const char* kODCErrorDomain = "com.vorlix.ads.OnDeviceConversion.ErrorDomain";
inline constexpr const char* kODCLogSubsystem = "com.vorlix.appads";
inline constexpr const char* kODCLogCategory = "<OnDeviceConversion>";

enum ODCErrorCode : int64_t {
  kODCErrorNoApplicationSupport = 1000,
  kODCErrorDataNil = 2000,
  kODCErrorJSONRootNotDictionary = 2001,
  kODCErrorStoreDirectory = 3000,
  kODCErrorInvalidFirstLaunch = 3001,
  kODCErrorInvalidMatchFound = 3002,
  kODCErrorInvalidStoredInfo = 3003,
  kODCErrorPersistFailed = 3004,
  kODCErrorBackupExclusion = 3005,
  kODCErrorInvalidRetryCount = 3006,
  kODCErrorHTTPStatus = 4000,
  kODCErrorCreatePSMClient = 5000,
  kODCErrorCreatePSMRequest = 5001,
  kODCErrorMatchingIDNotString = 5002,
  kODCErrorBucketedDateNotString = 5003,
  kODCErrorPrefixLength = 5004,
  kODCLogFetchingConfig = 5005,
  kODCErrorEmptyConfig = 5006,
  kODCErrorPSMRequestString = 5007,
  kODCErrorCandidatePayload = 5008,
  kODCLogExtensionDataNotString = 5009,
  kODCErrorEmptyPSMRequest = 5010,
  kODCErrorDeserializePSMResponse = 6000,
  kODCErrorProcessPSMResponse = 6001,
  kODCErrorPSMResponseNotString = 6002,
  kODCErrorUnescapePSMResponse = 6003,
  kODCLogFetchingCandidates = 6004,
  kODCErrorConvertMVs = 6005,
  kODCErrorValidationPayload = 6006,
  kODCErrorEmptyMVs = 6007,
  kODCErrorMeasurementInfoNotString = 7000,
  kODCErrorAggregateInfoNotString = 7001,
  kODCLogValidating = 7002,
  kODCLogUnknownAggregateInteraction = 8000,
  kODCLogUnknownMeasurementInteraction = 8001,
  kODCLogMatchAlreadyFound = 8002,
  kODCLogNoFirstLaunch = 8003,
  kODCLogFirstLaunchTooOld = 8004,
  kODCLogAlreadyStored = 8005,
};

// "I-ODC%06ld".
std::string ODCMessageCode(int64_t code);

void ODCLogArgs(int level, int64_t code, std::string_view format, std::initializer_list<platform::FormatArg> args);
template <typename... Args>
void ODCLogError(int64_t code, std::string_view format, const Args&... args) {
  ODCLogArgs(3, code, format, {platform::FormatArg(args)...});
}
template <typename... Args>
void ODCLogWarning(int64_t code, std::string_view format, const Args&... args) {
  ODCLogArgs(4, code, format, {platform::FormatArg(args)...});
}
template <typename... Args>
void ODCLogDebug(int64_t code, std::string_view format, const Args&... args) {
  ODCLogArgs(7, code, format, {platform::FormatArg(args)...});
}

// Logs the description at level 3 under the code, then answers the SDK's error of that code (the
// description as its localized description when not empty).
platform::Error ODCErrorWithCode(int64_t code, const std::string& description);

// The JSON object of the data: 2000 for no data, the parser's own error for text that does not
// parse (top-level fragments allowed), 2001 for a root that is not an object.
std::optional<platform::Dictionary> ODCJSONDictionaryFromData(const std::optional<platform::Data>& data,
                                                              platform::Error* error);
// The JSON text of the dictionary; none when it cannot be written.
std::optional<platform::Data> ODCJSONDataFromDictionary(const platform::Dictionary& dictionary);

// `text` with every character outside the URI unreserved set percent-encoded.
std::string ODCPercentEncoded(const std::string& text);

#endif  // CONVERSION_SDK_ODCLOGGING_H_
