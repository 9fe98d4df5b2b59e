// The front end's entry points of events, user properties, listeners, sessions, default
// parameters and user data.
//
// Names and values are checked on the caller's thread (a refused public name becomes an error
// event instead); the engine calls go to the serial queue through queueOperationWithBlock, so that
// calls made before start wait for the engine and all of them reach it in call order. Each engine
// call takes room in the front end's intake bound (APMAnalytics.h), charged by the estimated size
// of its name and parameters; past the bound only a caller off the main thread waits, and only
// for a bounded time. Nothing here touches a file on the caller's thread: stores are written on
// the serial queue or by the engine.
//
// Events of the stamping path take their time and are queued under one lock, so two callers'
// events reach the engine in the order of their timestamps; the lock covers a clock read and the
// hand-over to the operation queue, nothing more.
//
// The listener table is behind its own lock and listeners are called over a copy taken under it,
// so a listener may add or remove listeners (its own too). Tokens are counters.
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "measurement/api/APMAnalytics.h"
#include "measurement/api/APMScreenReporting.h"
#include "measurement/base/APMDecimalNumber.h"
#include "measurement/base/APMEventErrorCode.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/NSError+APMAdditions.h"
#include "measurement/config/APMConsentSettingsUtil.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/storage/APMDataTypeValidator.h"
#include "measurement/storage/APMEventClassifiers.h"
#include "measurement/storage/APMEventParameters.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/utf8.h"

namespace {

using platform::Dictionary;
using platform::Object;

// An event with this name is handed to screen reporting instead of being queued as an event.
constexpr const char* kScreenViewEventName = "screen_view";
// Internal user property that holds the user ID set by setUserID.
constexpr const char* kUserIDProperty = "_id";
// Removed together with the user ID when the ID is cleared.
constexpr const char* kLastAdvertisingIDResetProperty = "_lair";
// Auto-origin user property that applyPersonalizedAdsSetting sets or removes.
constexpr const char* kNonPersonalizedAdsProperty = "_npa";
// For ad-exposure events, a decimal string in this parameter is replaced by its int64 value.
constexpr const char* kAdEventIDParameter = "_aeid";
// Names in error events are cut to these lengths.
constexpr int64_t kEventNameErrorLimit = 40;
constexpr int64_t kUserPropertyErrorLimit = 24;
// Measured in UTF-32 code points, not bytes, by setInternalUserProperty.
constexpr size_t kMaxUserPropertyOriginLength = 32;
// Passed to apm_errorWithCode when a session ID is asked for before the engine's components exist.
constexpr int64_t kUninitializedSessionErrorCode = 13;

// The events half's process-wide state, made on first use and never destroyed.
struct EventsState {
  // Stamping: the time is read and the event queued under this lock.
  std::mutex stampMutex;

  // The listener table (none until the first addition) and the last token handed out.
  std::mutex listenersMutex;
  // Keyed by token. The optional lets removal tell "no listener ever added" apart from "unknown
  // token".
  std::optional<std::map<APMEventListenerToken, APMAnalytics::EventListener>> listeners;
  // Only changed under listenersMutex; the first token handed out is 1.
  uint64_t lastToken = 0;

  // Written on the serial queue; read there for every event.
  std::mutex interceptorMutex;
  // Copied out under the lock by currentInterceptor, so the engine calls it without the lock held.
  APMAnalytics::Interceptor interceptor;
};

EventsState& state() {
  // The state is never freed, so no static destructor runs on it at process exit.
  static EventsState* value = new EventsState();
  return *value;
}

std::shared_ptr<APMMeasurement> engine() {
  // Null until the shared engine exists; blocks on the serial queue skip their engine work when it
  // is null.
  return APMMeasurement::hasSharedInstance() ? APMMeasurement::sharedInstance() : nullptr;
}

APMAnalytics::Interceptor currentInterceptor() {
  EventsState& s = state();
  std::lock_guard<std::mutex> lock(s.interceptorMutex);
  return s.interceptor;
}

// Wraps the name as an Object for the error-event API; `limit` is the length the name is cut to.
void logErrorEvent(int64_t code, const std::string& name, int64_t limit, const Object* value) {
  const Object nameObject(name);
  APMLogErrorEventWithValue(code, &nameObject, limit, value);
}

// Error event 15 for a reserved public user-property name, 6 for any other refusal.
void logRefusedPublicUserPropertyName(const std::string& name, APMDataTypeValidator::FailureCode failureCode) {
  const Object nameObject(name);
  logErrorEvent(failureCode == kAPMDataTypeValidatorFailureCodeReservedName
                    ? kAPMEventErrorCodeUserPropertyNameIsReserved
                    : kAPMEventErrorCodeInvalidUserPropertyName,
                name, kUserPropertyErrorLimit, &nameObject);
}

// Any one of the three screen keys counts as the event naming its own screen.
bool holdsScreenParameters(const Dictionary& parameters) {
  return parameters.count(kAPMParameterScreenID) || parameters.count(kAPMParameterScreenClass) ||
         parameters.count(kAPMParameterScreenName);
}

// The current screen, for an event that names none of its own: the reporter's shared snapshot,
// copied only on the serial queue (screenParametersOf).
std::shared_ptr<const Dictionary> screenParametersFor(const Dictionary& parameters) {
  if (holdsScreenParameters(parameters)) return nullptr;
  // Only the shared snapshot pointer is taken on the caller's thread; it is copied into a
  // dictionary later in screenParametersOf.
  auto current = APMScreenReporting::sharedInstance()->screenParametersSnapshot();
  // An empty snapshot is treated like none, so no empty screen dictionary is attached.
  if (!current || current->empty()) return nullptr;
  return current;
}

std::optional<Dictionary> screenParametersOf(const std::shared_ptr<const Dictionary>& snapshot) {
  if (!snapshot) return std::nullopt;
  return *snapshot;
}

// The integer of a decimal-number string: its sign and integer digits, saturating at the 64-bit
// bounds.
int64_t leadingInteger(const std::string& text) {
  // Parsing stops at the first non-digit, so "12.5" gives 12, and an empty string or a lone sign
  // gives 0.
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulated as a negative number, whose range holds the smallest 64-bit integer.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  bool saturated = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    // Checks before multiplying that value*10 - digit stays at or above kMin. For the last digit
    // of 9223372036854775808, (kMin+8)/10 equals value, so it still fits; a 9 there would
    // saturate.
    if (value < (kMin + digit) / 10) {
      saturated = true;
      break;
    }
    value = value * 10 - digit;
  }
  if (saturated) return negative ? kMin : std::numeric_limits<int64_t>::max();
  if (negative) return value;
  // The magnitude of kMin has no positive int64, so "9223372036854775808" clamps to the maximum,
  // while "-9223372036854775808" returns kMin exactly.
  return value == kMin ? std::numeric_limits<int64_t>::max() : -value;
}

// The personalised-ads setting, on the serial queue.
void applyPersonalizedAdsSetting(const std::optional<Object>& value) {
  // Read once, so the log line, the early return and the engine update all see the same state.
  const bool enabled = APMAnalytics::isAnalyticsCollectionEnabled();
  if (!enabled) {
    APMLog(7, kAPMAnalyticsCodePersonalizedAdsWhileDisabled,
           "Personalized Ads property changed while Analytics is disabled");
  }
  std::optional<platform::Number> allow;
  // Any present value is stored as its boolean; none clears the persisted setting.
  if (value) allow = platform::Number::boolean(value->boolValue());
  if (const auto persistedConfig = APMPersistedConfig::sharedInstance()) persistedConfig->setAllowPersonalizedAds(allow);
  // Clearing the property also unsets an ad-personalization consent that was set.
  if (!value && APMConsentSettingsUtil::adPersonalization()) APMConsentSettingsUtil::unsetAdPersonalization();
  if (!enabled) return;
  const auto measurement = engine();
  if (!measurement) return;
  // With no answer from the engine the _npa attribute is removed; otherwise it is set to the
  // answer's integer value.
  const auto npa = measurement->shouldDisableAdPersonalization();
  const auto attribute = APMUserAttribute::initWithOrigin(
      kAPMOriginAuto, kNonPersonalizedAdsProperty, APMValue::initWithInt64(npa ? npa->int64Value() : 0),
      platform::now());
  if (npa) {
    measurement->setUserAttribute(attribute);
  } else {
    measurement->removeUserAttribute(attribute);
  }
}

// The estimate of a value for the intake bound: its text, a fixed share for a number or an empty
// value, and per entry and container. Nesting deeper than the bridge and the validator let through
// is charged as a flat share, so the walk stays bounded on any input.
size_t estimatedBytesOfValue(const Object& value, int depth) {
  constexpr size_t kScalarBytes = 32;
  constexpr size_t kEntryBytes = 32;
  constexpr int kMaxDepth = 32;
  // Below depth 32 each node costs a flat 32 bytes, so the recursion has a fixed bound. An array
  // of "ab" and "c" costs 32 + (32+34) + (32+33) = 163.
  if (depth > kMaxDepth) return kScalarBytes;
  if (const std::string* text = value.asString()) return kScalarBytes + text->size();
  if (const auto* data = value.asData()) return kScalarBytes + data->size();
  if (const auto* array = value.asArray()) {
    size_t total = kScalarBytes;
    for (const Object& element : *array) total += kEntryBytes + estimatedBytesOfValue(element, depth + 1);
    return total;
  }
  if (const auto* dictionary = value.asDictionary()) {
    size_t total = kScalarBytes;
    for (const auto& [key, element] : *dictionary) {
      total += kEntryBytes + key.size() + estimatedBytesOfValue(element, depth + 1);
    }
    return total;
  }
  // Numbers, booleans and any other kind of value are charged the flat scalar share.
  return kScalarBytes;
}

}  // namespace

size_t APMEstimatedBytesOfCall(const std::string& name, const Dictionary& parameters) {
  // For a call named "tap" with {"x": 1}, the total is kAPMCallBytes + 3 + (32 + 1 + 32).
  size_t total = kAPMCallBytes + name.size();
  for (const auto& [key, value] : parameters) total += 32 + key.size() + estimatedBytesOfValue(value, 1);
  return total;
}

// ---- Events ----

void APMAnalytics::logEventWithName(const std::string& name, const Dictionary& parameters) {
  // Public events from the app always go through the public name check below.
  logEventWithOrigin(kAPMOriginApp, name, parameters);
}

void APMAnalytics::logEventWithOrigin(const std::string& origin, const std::string& name,
                                      const Dictionary& parameters) {
  APMDataTypeValidator::FailureCode failureCode = 0;
  // A refused name logs an error event (reserved or invalid, with the name cut to 40) and the
  // event itself is dropped.
  if (APMDataTypeValidator::isValidPublicEventName(name, &failureCode)) {
    logEventWithOrigin(origin, true, name, parameters);
    return;
  }
  const Object nameObject(name);
  logErrorEvent(failureCode == kAPMDataTypeValidatorFailureCodeReservedName ? kAPMEventErrorCodeEventNameIsReserved
                                                                             : kAPMEventErrorCodeInvalidEventName,
                name, kEventNameErrorLimit, &nameObject);
}

void APMAnalytics::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                              const Dictionary& parameters) {
  // Internal events skip the name check and are marked not public.
  logEventWithOrigin(origin, false, name, parameters);
}

void APMAnalytics::logInternalEventWithOrigin(const std::string& origin, const std::string& name, double timestamp,
                                              const Dictionary& parameters) {
  // Screen parameters are captured on the caller's thread, so they reflect the screen at the time
  // of the call, not when the queue runs the block.
  std::shared_ptr<const Dictionary> screenParameters = screenParametersFor(parameters);
  queueOperationWithBlock(
      [origin, name, parameters, timestamp, screenParameters = std::move(screenParameters)] {
        logEventOnSerialQueueWithOrigin(origin, false, name, parameters, timestamp, false, false,
                                        screenParametersOf(screenParameters));
      },
      APMEstimatedBytesOfCall(name, parameters));
}

void APMAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                      const Dictionary& parameters) {
  // screen_view is never queued from here; it goes to screen reporting with the current time.
  if (name == kScreenViewEventName) {
    APMScreenReporting::sharedInstance()->trackScreenWithParameters(parameters, platform::now());
    return;
  }
  // Everything but the time is made before the lock, so the lock covers the clock read and the
  // hand-over only.
  struct Stamped {
    std::string origin;
    std::string name;
    Dictionary parameters;
    std::shared_ptr<const Dictionary> screenParameters;
    double timestamp = 0;
    bool isPublicEvent = false;
  };
  // The event is shared so the block already built can still see the timestamp, which is written
  // later under the lock.
  auto event = std::make_shared<Stamped>();
  event->origin = origin;
  event->name = name;
  event->parameters = parameters;
  event->screenParameters = screenParametersFor(parameters);
  event->isPublicEvent = isPublicEvent;
  platform::Block step = [event] {
    logEventOnSerialQueueWithOrigin(event->origin, event->isPublicEvent, event->name, event->parameters,
                                    event->timestamp, false, false, screenParametersOf(event->screenParameters));
  };
  // Room is taken before the stamping lock: a caller that waits for it holds up no other caller.
  const auto accepted = acceptCall(APMEstimatedBytesOfCall(name, event->parameters));
  // When acceptCall gives no room, the event is dropped without any log.
  if (!accepted) return;
  EventsState& s = state();
  std::lock_guard<std::mutex> lock(s.stampMutex);
  // The clock read and the queueing happen under one lock, so two callers' events cannot get
  // timestamps in one order and be queued in the other.
  event->timestamp = platform::now();
  queueAcceptedOperation(std::move(step), *accepted);
}

void APMAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                      const Dictionary& parameters, double timestamp, bool ignoreEnabled,
                                      bool ignoreInterceptor) {
  // Uses the caller's timestamp and flags as given and adds no screen parameters.
  queueOperationWithBlock(
      [origin, isPublicEvent, name, parameters, timestamp, ignoreEnabled, ignoreInterceptor] {
        logEventOnSerialQueueWithOrigin(origin, isPublicEvent, name, parameters, timestamp, ignoreEnabled,
                                        ignoreInterceptor, std::nullopt);
      },
      APMEstimatedBytesOfCall(name, parameters));
}

void APMAnalytics::logEventOnSerialQueueWithOrigin(const std::string& origin, bool isPublicEvent,
                                                   const std::string& name, const Dictionary& parameters,
                                                   double timestamp, bool ignoreEnabled, bool ignoreInterceptor,
                                                   const std::optional<Dictionary>& addedScreenParameters) {
  const auto measurement = engine();
  // Events are dropped on the queue while no engine exists.
  if (!measurement) return;
  // An event forwarded after server-side tagging and logged again carries its screen in its
  // parameters: it travels as screen parameters instead, as the first logging's did.
  if (ignoreInterceptor && (!addedScreenParameters || addedScreenParameters->empty()) &&
      APMDataTypeValidator::isValidForwardedEventOrigin(origin, nullptr)) {
    Dictionary screenParameters = APMScreenParameters(parameters);
    if (!screenParameters.empty()) {
      Dictionary remaining = parameters;
      // The screen keys are taken out of the parameters so they are not sent twice.
      for (const auto& [key, value] : screenParameters) remaining.erase(key);
      measurement->logEventWithOrigin(origin, isPublicEvent, name, remaining, timestamp,
                                      isAnalyticsCollectionEnabled(), ignoreEnabled, ignoreInterceptor,
                                      currentInterceptor(), screenParameters);
      return;
    }
  }
  // The collection-enabled state and the interceptor are read when the queue processes the event,
  // not when it was logged.
  measurement->logEventWithOrigin(origin, isPublicEvent, name, parameters, timestamp, isAnalyticsCollectionEnabled(),
                                  ignoreEnabled, ignoreInterceptor, currentInterceptor(), addedScreenParameters);
}

void APMAnalytics::logInternalEvent(const std::string& origin, const std::string& name, const Dictionary& parameters) {
  // Ad-exposure events get their _aeid converted before being logged as internal events.
  logInternalEventWithOrigin(origin, name, APMAdEventParametersWithConvertedID(origin, parameters));
}

// ---- Interceptor and listeners ----

void APMAnalytics::setLogEventInterceptor(Interceptor interceptor) {
  // The interceptor is stored under its own lock, because the serial queue reads it for every
  // event.
  auto store = [interceptor = std::move(interceptor)] {
    EventsState& s = state();
    std::lock_guard<std::mutex> lock(s.interceptorMutex);
    s.interceptor = interceptor;
  };
  // On the serial queue the interceptor is stored at once instead of being queued.
  if (isCurrentQueueSerialQueue()) {
    store();
  } else {
    queueOperationWithBlock(std::move(store));
  }
}

std::optional<APMEventListenerToken> APMAnalytics::addLogEventListener(EventListener listener) {
  // An empty listener is refused, and no token is spent on it.
  if (!listener) {
    APMLog(2, kAPMAnalyticsCodeNilListener, "Attempted addition of nil log event listener.");
    return std::nullopt;
  }
  EventsState& s = state();
  APMEventListenerToken token;
  {
    std::lock_guard<std::mutex> lock(s.listenersMutex);
    // The token is taken at once under the lock, so the caller gets it synchronously even though
    // the listener is added later on the queue.
    token.value = ++s.lastToken;
  }
  auto add = [token, listener = std::move(listener)] {
    EventsState& s = state();
    std::lock_guard<std::mutex> lock(s.listenersMutex);
    // The table is created on the first addition.
    if (!s.listeners) s.listeners.emplace();
    s.listeners->emplace(token, listener);
  };
  if (isCurrentQueueSerialQueue()) {
    add();
  } else {
    queueOperationWithBlock(std::move(add));
  }
  return token;
}

void APMAnalytics::removeLogEventListener(const std::optional<APMEventListenerToken>& token) {
  if (!token) {
    APMLog(2, kAPMAnalyticsCodeNilListenerToken, "Attempted removal of nil log event.");
    return;
  }
  // Removal is queued like additions, so it runs after an addition queued before it.
  queueOperationWithBlock([token = *token] {
    EventsState& s = state();
    bool hadTable = false, removed = false;
    {
      std::lock_guard<std::mutex> lock(s.listenersMutex);
      hadTable = s.listeners.has_value();
      removed = hadTable && s.listeners->erase(token) > 0;
    }
    // The two logs tell "no listener ever added" apart from "token not in the table".
    if (!hadTable) {
      APMLog(2, kAPMAnalyticsCodeNoListenerTable, "Attempted removal of nil log event listener.");
    } else if (!removed) {
      APMLog(2, kAPMAnalyticsCodeUnknownListenerToken, "Attempted removal of log event listener with invalid token.");
    }
  });
}

void APMAnalytics::notifyEventListeners(const std::shared_ptr<APMEvent>& event) {
  if (!event) return;
  queueOperationWithBlock([event] { notifyEventListenersOnSerialQueue(event); });
}

void APMAnalytics::notifyEventListenersOnSerialQueue(const std::shared_ptr<APMEvent>& event) {
  if (!event) return;
  std::map<APMEventListenerToken, EventListener> listeners;
  {
    EventsState& s = state();
    std::lock_guard<std::mutex> lock(s.listenersMutex);
    // With no table yet there is nothing to copy and no listener is called.
    if (!s.listeners) return;
    listeners = *s.listeners;
  }
  // In the order they were added.
  for (const auto& [token, listener] : listeners) listener(event);
}

void APMAnalytics::setScreenName(const std::optional<std::string>& screenName,
                                 const std::optional<std::string>& screenClass) {
  // Calls off the main thread are refused and logged; the screen is not changed.
  if (!platform::isMainThread()) {
    APMLog(3, kAPMAnalyticsCodeScreenNameOffMainThread,
           "setScreenName:screenClass: must be called from the main thread to ensure that events are associated "
           "with the intended screen.");
    return;
  }
  APMScreenReporting::sharedInstance()->setScreenName(screenName, screenClass);
}

// ---- User properties ----

void APMAnalytics::setUserPropertyString(const std::optional<Object>& value, const std::string& forName) {
  // The ad-personalization property skips the name and value checks and is applied on the serial
  // queue; a null value unsets it.
  if (forName == kAPMAllowPersonalizedAdsUserProperty) {
    queueOperationWithBlock([value] { applyPersonalizedAdsSetting(value); });
    return;
  }
  // A null value removes the attribute, but only if its name passes the public check in
  // removeUserAttributeForName.
  if (!value) {
    removeUserAttributeForName(forName);
    return;
  }
  APMDataTypeValidator::FailureCode failureCode = 0;
  if (!APMDataTypeValidator::isValidPublicUserAttributeName(forName, &failureCode)) {
    logRefusedPublicUserPropertyName(forName, failureCode);
    return;
  }
  if (!value->isString()) {
    APMLog(0, kAPMAnalyticsCodeUserPropertyNotString, "User property must be NSString. Value", *value);
    return;
  }
  // The value is validated as a tagged value, but the original Object is what gets stored.
  const Object tagged = APMValue::initWithString(*value->asString())->object();
  if (APMDataTypeValidator::isValidPublicUserAttributeValue(&tagged, &failureCode)) {
    sharedInstance()->setInternalUserProperty(*value, forName, kAPMOriginApp);
  } else if (failureCode == kAPMDataTypeValidatorFailureCodeTooLong) {
    logErrorEvent(kAPMEventErrorCodeUserPropertyValueTooLong, forName, kUserPropertyErrorLimit, &*value);
  }
}

void APMAnalytics::setUserAttributeNumber(const Object& value, const std::string& forName) {
  APMDataTypeValidator::FailureCode failureCode = 0;
  if (!APMDataTypeValidator::isValidPublicUserAttributeName(forName, &failureCode)) {
    logRefusedPublicUserPropertyName(forName, failureCode);
    return;
  }
  const platform::Number* number = value.asNumber();
  // Non-numbers are ignored without a log.
  if (!number) return;
  // Floating numbers are stored as doubles and all others as int64, always with the auto origin.
  const auto tagged =
      number->isFloating() ? APMValue::initWithDouble(number->doubleValue()) : APMValue::initWithInt64(number->int64Value());
  sharedInstance()->setInternalUserProperty(tagged->object(), forName, kAPMOriginAuto);
}

void APMAnalytics::setUserID(const std::optional<Object>& userID) {
  // Clearing the user ID also removes _lair.
  if (!userID) {
    removeInternalUserAttributeForName(kUserIDProperty);
    removeInternalUserAttributeForName(kLastAdvertisingIDResetProperty);
    return;
  }
  if (!userID->isString()) {
    APMLog(0, kAPMAnalyticsCodeUserIDNotString, "User ID must be NSString. User ID", *userID);
    return;
  }
  sharedInstance()->setInternalUserProperty(*userID, kUserIDProperty, kAPMOriginApp);
}

void APMAnalytics::removeUserAttributeForName(const std::string& name) {
  // An invalid public name is ignored silently.
  if (APMDataTypeValidator::isValidPublicUserAttributeName(name, nullptr)) removeInternalUserAttributeForName(name);
}

void APMAnalytics::setInternalUserProperty(const std::optional<Object>& value, const std::string& forName,
                                           const std::string& withOrigin) {
  if (!APMDataTypeValidator::isValidInternalUserAttributeName(forName, nullptr)) {
    const Object nameObject(forName);
    logErrorEvent(kAPMEventErrorCodeInvalidUserPropertyName, forName, kUserPropertyErrorLimit, &nameObject);
    return;
  }
  // The origin must be 1 to 32 code points long.
  if (withOrigin.empty() || platform::utf32Length(withOrigin) > kMaxUserPropertyOriginLength) {
    APMLog(2, kAPMAnalyticsCodeInvalidUserPropertyOrigin, "Unable to set user property. Origin is invalid. Origin, name",
           Object(withOrigin), Object(forName));
    return;
  }
  if (!value) {
    removeInternalUserAttributeForName(forName);
    return;
  }
  const auto tagged = APMValue::valueFromObject(*value);
  // Values with no APMValue form are dropped silently.
  if (!tagged) return;
  APMDataTypeValidator::FailureCode failureCode = 0;
  if (!APMDataTypeValidator::isValidInternalUserAttributeValue(tagged, forName, &failureCode)) {
    if (failureCode != kAPMDataTypeValidatorFailureCodeTooLong) return;
    std::optional<Object> reported;
    // The error event carries the text if the value is a string, or the number's string form if it
    // is a number; otherwise it carries no value.
    if (const std::string* text = tagged->stringPointer()) {
      reported = Object(*text);
    } else if (const platform::Number* number = value->asNumber()) {
      reported = Object(number->stringValue());
    }
    logErrorEvent(kAPMEventErrorCodeUserPropertyValueTooLong, forName, kUserPropertyErrorLimit,
                  reported ? &*reported : nullptr);
    return;
  }
  // The attribute gets the current time on the caller's thread, before it is queued.
  const auto attribute = APMUserAttribute::initWithOrigin(withOrigin, forName, tagged, platform::now());
  if (!attribute) return;
  queueOperationWithBlock([attribute] {
    if (const auto measurement = engine()) measurement->setUserAttribute(attribute);
  });
}

void APMAnalytics::removeInternalUserAttributeForName(const std::string& name) {
  // Removal needs only the name, so the origin is empty and the value is a placeholder 0.0.
  const auto attribute = APMUserAttribute::initWithOrigin("", name, APMValue::initWithDouble(0.0), platform::now());
  if (!attribute) return;
  queueOperationWithBlock([attribute] {
    if (const auto measurement = engine()) measurement->removeUserAttribute(attribute);
  });
}

// ---- Queries ----

void APMAnalytics::userPropertiesIncludingInternal(bool includingInternal,
                                                   std::shared_ptr<platform::DispatchQueue> queue,
                                                   std::function<void(Dictionary)> callback) {
  // Every check runs on the serial queue, including the check for a null callback.
  queueOperationWithBlock([includingInternal, queue = std::move(queue), callback = std::move(callback)] {
    if (!callback) {
      APMLog(2, kAPMAnalyticsCodeNilUserPropertiesCallback, "Analytics userProperties callback cannot be nil");
      return;
    }
    if (!queue) {
      APMLog(2, kAPMAnalyticsCodeNilUserPropertiesQueue,
             "Cannot query for Analytics user properties. Queue cannot be nil");
      // With no queue given, an empty result is sent to the main queue.
      platform::DispatchQueue::main()->async([callback] { callback({}); });
      return;
    }
    if (!isAnalyticsCollectionEnabled()) {
      APMLog(5, kAPMAnalyticsCodeUserPropertiesWhileDisabled,
             "Cannot query for public user properties when Analytics is disabled");
      queue->async([callback] { callback({}); });
      return;
    }
    const auto measurement = engine();
    if (!measurement) {
      // With no engine, the callback still gets an empty dictionary.
      queue->async([callback] { callback({}); });
      return;
    }
    // The engine's answer is sent on to the caller's queue.
    measurement->userPropertiesIncludingInternal(includingInternal, [queue, callback](Dictionary properties) {
      queue->async([callback, properties = std::move(properties)] { callback(properties); });
    });
  });
}

void APMAnalytics::maxUserPropertiesForOrigin(const std::string& origin, std::shared_ptr<platform::DispatchQueue> queue,
                                              std::function<void(int64_t)> callback) {
  // These checks run before anything is queued; a refused call never invokes its callback.
  if (origin.empty()) {
    APMLog(2, kAPMAnalyticsCodeEmptyMaxUserPropertiesOrigin,
           "Cannot query Analytics for max user properties. Origin must be a non-empty string");
    return;
  }
  if (!queue) {
    APMLog(2, kAPMAnalyticsCodeNilMaxUserPropertiesQueue,
           "Cannot query Analytics for max user properties. Queue cannot be nil. Origin", Object(origin));
    return;
  }
  if (!callback) {
    APMLog(2, kAPMAnalyticsCodeNilMaxUserPropertiesCallback,
           "Cannot query Analytics for max user properties. MaxUserProperties callback cannot be nil. Origin",
           Object(origin));
    return;
  }
  queueOperationWithBlock([origin, queue = std::move(queue), callback = std::move(callback)] {
    const auto measurement = engine();
    // With no engine, the callback is never invoked.
    if (!measurement) return;
    measurement->maxUserPropertiesForOrigin(origin, [queue, callback](int64_t maximum) {
      queue->async([callback, maximum] { callback(maximum); });
    });
  });
}

// ---- Sessions, parameters, user data ----

void APMAnalytics::setSessionTimeoutInterval(double seconds) {
  dispatchAsyncOnSerialQueue([seconds] {
    // NaN and infinity are refused first; NaN would pass the negative check, since NaN < 0 is
    // false.
    if (!std::isfinite(seconds)) {
      APMLog(4, kAPMAnalyticsCodeInvalidSessionTimeout, "Session timeout interval must be a finite, non-negative value");
      return;
    }
    if (seconds < 0) {
      APMLog(4, kAPMAnalyticsCodeInvalidSessionTimeout, "Session timeout interval cannot be set to a negative value");
      return;
    }
    // Once an engine exists it takes the value on its worker queue, where its components start:
    // before, with or after the session reporter, the value reaches it.
    if (const auto measurement = engine()) {
      measurement->setSessionTimeoutInterval(seconds);
    } else if (const auto persistedConfig = APMPersistedConfig::sharedInstance()) {
      persistedConfig->setSessionTimeoutValue(platform::Number::floating(seconds));
    }
    APMLog(7, kAPMAnalyticsCodeSessionTimeoutSet, "Session timeout interval set. (s)", Object::number(seconds));
  });
}

void APMAnalytics::sessionIDWithCompletion(std::function<void(int64_t, std::optional<platform::Error>)> completion) {
  if (!completion) {
    APMLog(1, kAPMAnalyticsCodeNilSessionIDCompletion, "Analytics sessionID completion cannot be nil");
    return;
  }
  // Every answer, including the error answer, reaches the caller on the global queue.
  auto onGlobalQueue = [completion = std::move(completion)](int64_t sessionID, std::optional<platform::Error> error) {
    platform::DispatchQueue::global()->async(
        [completion, sessionID, error = std::move(error)] { completion(sessionID, error); });
  };
  dispatchAsyncOnSerialQueue([onGlobalQueue = std::move(onGlobalQueue)] {
    const auto measurement = engine();
    // A session ID comes only from an engine whose components are initialized; otherwise the
    // caller gets ID 0 and error 13.
    if (measurement && measurement->didInitializeComponents()) {
      measurement->sessionIDWithCompletion(onGlobalQueue);
    } else {
      onGlobalQueue(0, apm_errorWithCode(kUninitializedSessionErrorCode, "Analytics uninitialized"));
    }
  });
}

void APMAnalytics::setDefaultEventParameters(const std::optional<Dictionary>& parameters) {
  queueOperationWithBlock([parameters] {
    if (const auto measurement = engine()) measurement->setDefaultEventParameters(parameters);
  });
}

void APMAnalytics::setUserData(const Dictionary& userData) {
  // Unlike the other setters, this one goes through the waiting variant of
  // queueOperationWithBlock.
  queueOperationWithBlockThenWait([userData] { setUserDataOnSerialQueue(userData); });
}

void APMAnalytics::setUserDataOnSerialQueue(const Dictionary& userData) {
  if (!isAnalyticsCollectionEnabled()) {
    APMLog(4, kAPMAnalyticsCodeUserDataWhileDisabled, "Analytics is disabled. User data not set.");
    return;
  }
  if (const auto measurement = engine()) measurement->setUserData(userData);
}

// ---- Free functions ----

Dictionary APMAdEventParametersWithConvertedID(const std::string& origin, const Dictionary& parameters) {
  // Only ad-exposure events are converted; every other origin keeps its parameters unchanged.
  if (origin != kAPMOriginAdExposure) return parameters;
  const auto it = parameters.find(kAdEventIDParameter);
  if (it == parameters.end() || !it->second.isString()) return parameters;
  const std::string& text = *it->second.asString();
  // A non-numeric string is left as text and logged.
  if (!APMIsDecimalNumberString(text)) {
    APMLog(2, kAPMAnalyticsCodeAdEventIDNotNumber, "AdEvent ID string is not a number");
    return parameters;
  }
  Dictionary converted = parameters;
  // Only the sign and integer digits are kept: "-42" becomes int64 -42, and a value past the int64
  // range saturates at its bound.
  converted[kAdEventIDParameter] = APMValue::initWithInt64(leadingInteger(text))->object();
  return converted;
}
