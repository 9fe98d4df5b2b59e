// Event parameters: the sanitiser that every event's parameters pass when the event is made, the
// trimming of excess public parameters, the value-and-currency rule of conversion events, and the
// builders of the error entries ("_err", "_ev", "_el") and of the internal error event "_err".
//
// Parameter dictionaries map names to platform objects. Input may hold tagged values (APMValue)
// or plain strings, numbers and arrays; what the sanitiser answers holds tagged values only (item
// dictionaries inside an items array too). Dictionaries are visited in their key order, so when
// several parameters fail, the error an event keeps is that of the first in key order.
//
// Plain functions without state; any thread. The two count limits and the internal value-length
// limit are read from the engine's remote configuration at each call.
#ifndef MEASUREMENT_STORAGE_APMEVENTPARAMETERS_H_
#define MEASUREMENT_STORAGE_APMEVENTPARAMETERS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/object.h"

class APMValue;

// Reserved parameters of every event.
inline constexpr const char* kAPMParameterOrigin = "_o";
inline constexpr const char* kAPMParameterConversion = "_c";
inline constexpr const char* kAPMParameterRealtime = "_r";
inline constexpr const char* kAPMParameterDebug = "_dbg";
inline constexpr const char* kAPMParameterError = "_err";
inline constexpr const char* kAPMParameterErrorValue = "_ev";
inline constexpr const char* kAPMParameterErrorLength = "_el";
inline constexpr const char* kAPMParameterScreenID = "_si";
inline constexpr const char* kAPMParameterScreenClass = "_sc";
inline constexpr const char* kAPMParameterScreenName = "_sn";
// The name of the error event and the origin of the engine's own events.
inline constexpr const char* kAPMErrorEventName = "_err";
inline constexpr const char* kAPMOriginAuto = "auto";
inline constexpr const char* kAPMOriginApp = "app";
// Names of parameters and events in error entries are cut to this many code points.
inline constexpr int64_t kAPMErrorNameLimit = 40;

enum APMEventParametersMessageCode : int64_t {
  kAPMEventParametersCodeTrimBuffer = 18000,
  kAPMEventParametersCodeTrimmedNil = 18001,
  kAPMEventParametersCodeValueAndCurrency = 18014,
  kAPMEventParametersCodeValueType = 18015,
  kAPMEventParametersCodeItemCustomParameters = 18016,
  kAPMEventParametersCodeParameterLimit = 18017,
};

// The tagged value under `key`, or null when absent or not a tagged value.
std::shared_ptr<const APMValue> APMParameterValue(const platform::Dictionary& parameters, std::string_view key);

// Sanitises parameters (see the engine's rules: names, values, the "_ev" cut, items arrays, the
// public-parameter and item custom-parameter limits). None for no or empty parameters. The event
// name is none for default event parameters (then arrays are refused and the internal value rules
// do not apply). The given dictionary is never changed.
std::optional<platform::Dictionary> APMSanitizeEventParameters(const platform::Dictionary* parameters,
                                                               std::optional<std::string_view> eventName,
                                                               bool isPublic, bool isItem);
// The same for parameters the caller hands over: their entries become the answer's (refused ones
// erased, plain values replaced by their tagged form), so that parameters kept as they are cost
// neither a new entry nor a copy of their names.
std::optional<platform::Dictionary> APMSanitizeEventParameters(platform::Dictionary&& parameters,
                                                               std::optional<std::string_view> eventName,
                                                               bool isPublic, bool isItem);
// Default event parameters: no event name, not an item.
std::optional<platform::Dictionary> APMSanitizeParameters(const platform::Dictionary* parameters, bool isPublic);

// The items of an array parameter: checks the array rule (over 200 items: goes on with the first
// 200, the failure code stays 12; any other failure: none), sanitises each dictionary item as an
// item and records a non-dictionary item as error 4 named "<param>[<index>]" in `additions`.
std::shared_ptr<const APMValue> APMSanitizeItemsArray(const platform::Array& items, std::string_view paramName,
                                                      std::optional<std::string_view> eventName,
                                                      platform::Dictionary& additions, bool isNested, bool isPublic,
                                                      int64_t* failureCode);

// Removes, in place, public parameters (for items: public parameters that are not standard item
// parameters) beyond `limit`: the keys are sorted and walked from the last, so the counted
// parameters that sort lowest survive. Internal parameters are never removed.
void APMRemoveExcessParameters(platform::Dictionary& parameters, int64_t limit, bool isItem);
void APMTrimEventParameters(platform::Dictionary& parameters, int64_t limit);

// Conversion events: without "value" YES; a "value" that is not numeric is removed with error 18
// ("value"); without a valid "currency" (three letters) it is removed with error 19 ("currency")
// and line 18014; both NO.
bool APMCheckValueAndCurrency(platform::Dictionary& parameters);

// Error entries. An event records only its first error.
// "_err" = code unless "_err" is present.
void APMSetErrorCode(platform::Dictionary& parameters, int64_t code);
// When none of "_ev", "_el", "_err" is present: "_err" = code, then APMSetErrorValueParameters.
void APMSetErrorParameters(platform::Dictionary& parameters, int64_t code, const platform::Object* name,
                           int64_t limit, const platform::Object* value);
void APMSetErrorParameters(platform::Dictionary& parameters, int64_t code, std::string_view name, int64_t limit,
                           const platform::Object* value = nullptr);
// Nothing when "_ev" or "_el" is present. "_ev" = the name ("(nil)" for none, the class name for a
// non-string), cut to `limit` code points plus "..." when longer; with a value, "_el" = its length
// in code points (strings), its element count (arrays) or 0.
void APMSetErrorValueParameters(platform::Dictionary& parameters, const platform::Object* name, int64_t limit,
                                const platform::Object* value);

// The internal event "_err" (origin "auto") with "_err" = code; nothing for code 0.
void APMLogErrorEvent(int64_t code);
// As APMLogErrorEvent, with "_ev" (and "_el") from the name and, when it is a string longer than
// `limit` code points or the code is 4 or 7, the value.
void APMLogErrorEventWithValue(int64_t code, const platform::Object* name, int64_t limit,
                               const platform::Object* value);

// Where error events go: the front end's internal-event entry point installs itself here. Without
// one, error events are dropped.
using APMInternalEventLogger =
    std::function<void(const std::string& origin, const std::string& name, const platform::Dictionary& parameters)>;
void APMSetInternalEventLogger(APMInternalEventLogger logger);
// Logs an internal event through the installed logger (dropped without one): how the engine's
// worker-side code logs events the front end stamps ("_au", "_ou").
void APMLogInternalEvent(const std::string& origin, const std::string& name, const platform::Dictionary& parameters);

#endif  // MEASUREMENT_STORAGE_APMEVENTPARAMETERS_H_
