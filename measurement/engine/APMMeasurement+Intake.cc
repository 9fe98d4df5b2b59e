// The engine side of intake: events handed over by the front end, the default event parameters
// and their backfill into stored events, user properties and the questions about them.
#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <optional>

#include "measurement/base/APMEventErrorCode.h"
#include "measurement/base/APMKeychainWrapper.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/base/NSError+APMAdditions.h"
#include "measurement/config/APMIdentity.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/engine/APMEngineComponents.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/messages/APMPBUserAttribute.h"
#include "measurement/storage/APMDataTypeValidator.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMDisplay.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMEventParameters.h"
#include "measurement/storage/APMRawEventData.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "nano/NANOAccessors.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/dispatch.h"

namespace {

// Takes events and user properties handed in by callers and applies them on the scheduler's worker
// queue. Events are built there, laid over the persisted default event parameters, and then either
// handed to an interceptor or passed into the event pipeline, with a copy sent to one process-wide
// listener. Default event parameters are checked, trimmed to the remote limit, persisted and, when
// asked, backfilled into stored raw events. Session IDs are backfilled into raw events whose
// bundle metadata lacks one. User property writes go through a database call that enforces a
// per-origin limit, and read questions answer through callbacks on the global dispatch queue.
// Worker-queue methods log through checkOffMainThread when they are called on the main thread.
enum : int64_t {
  kCodeNilEvent = 23048,
  kCodeNilRemove = 23074,
  kCodeRemoveDisabled = 23076,
  kCodeRemoveFailed = 23077,
  kCodeRemoved = 23078,
  kCodeNilSet = 23079,
  kCodeSetDisabled = 23081,
  kCodeExistence = 23082,
  kCodeCount = 23083,
  kCodeLimit = 23084,
  kCodeSetFailed = 23085,
  kCodeSet = 23087,
  kCodeNilAttributeCallback = 23088,
  kCodeAttributeByName = 23089,
  kCodeNilPropertiesCallback = 23090,
  kCodeProperties = 23091,
  kCodeInvalidProperty = 23092,
  kCodeNilMaxOrigin = 23093,
  kCodeNilMaxCallback = 23094,
  kCodeQueueEmpty = 23117,
  kCodeRawEventsEmpty = 23118,
  kCodeDeleteBundles = 23122,
  kCodeFirstOpenQuery = 23123,
  kCodeFirstOpenEmpty = 23124,
  kCodeDefaultKey = 23213,
  kCodeDefaultName = 23214,
  kCodeDefaultTooMany = 23215,
  kCodeDefaultUpdate = 23216,
  kCodeInvalidEvent = 23219,
  kCodeBackfillFetch = 23270,
  kCodeBackfillUpdate = 23271,
  kCodeDefaultUpdateBackfill = 23272,
  kCodeBackfillMetadata = 23273,
};

// Limit for non-public user properties of one origin. maxUserPropertiesForOrigin also answers with
// it for every origin.
constexpr int64_t kMaxInternalUserPropertiesPerOrigin = 25;
// Error-event codes sent through APMLogErrorEvent: one when default parameters are trimmed to the
// limit, one when a default parameter value is an array.
constexpr int64_t kErrorEventDefaultParametersTrimmed = 26;
constexpr int64_t kErrorEventDefaultParameterArray = 27;
// Code of the error handed to sessionIDWithCompletion's completion on every failure.
constexpr int64_t kSessionIDErrorCode = 13;
// Subtracted from the session ID to get the fallback start of the session backfill. For example,
// session ID 1000 gives a start of 985.0.
constexpr double kSessionBackfillLeadSeconds = 15;
// Keychain identifier for the previous first-open count, stored together with the main bundle
// identifier.
constexpr const char* kPreviousFirstOpenCountIdentifier = "_pfo";
// Info.plist key read by shouldAllowAdNetworkRegistration.
constexpr const char* kAdNetworkRegistrationPlistKey = "VORLIX_ANALYTICS_REGISTRATION_WITH_AD_NETWORK_ENABLED";

// The scheduler's main-thread check; the method's name is made into text only off the worker's
// road, when the check fails and logs it.
void checkOffMainThread(const char* methodName) {
  if (platform::isMainThread()) APMScheduler::checkOnBackgroundThreadWithMethodName(methodName);
}

// Allocated once and never destroyed, so it stays usable during static teardown. It guards every
// read and write of notifier().
std::mutex& notifierMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

// The single event listener. It is empty until setEventListenerNotifier sets it, and it is only
// read or replaced under notifierMutex.
std::function<void(const std::shared_ptr<APMEvent>&)>& notifier() {
  static auto* value = new std::function<void(const std::shared_ptr<APMEvent>&)>();
  return *value;
}

// Events this returns true for are never given to an interceptor or to listeners, but they still
// reach logEventOnWorkerQueue.
bool isAdExposureEvent(const APMEvent& event) {
  return event.origin() == "am" || event.name() == "_xa" || event.name() == "_xu";
}

// A missing value becomes the platform null object, so the validators always get an object.
platform::Object tagged(const std::shared_ptr<const APMValue>& value) {
  return value ? value->object() : platform::Object::null();
}

// The plain object a parameter holds: tagged values become their plain form.
platform::Object plainObject(const platform::Object& value) {
  if (const auto* instance = value.asInstance()) {
    // Instances that are not APMValue fall through and are returned unchanged.
    if (const auto apmValue = std::dynamic_pointer_cast<const APMValue>(*instance)) return apmValue->value();
  }
  return value;
}

std::string bundleIdentifier() {
  const auto value = platform::Bundle::main()->objectForInfoDictionaryKey("CFBundleIdentifier");
  // Empty when the key is missing or not a string. The result is passed with the keychain
  // identifier to every APMKeychainWrapper call below.
  return value && value->isString() ? *value->asString() : std::string();
}

// The default event parameters with the event's own laid over them.
platform::Dictionary parametersLaidOverDefaults(platform::Dictionary defaults, const platform::Dictionary& parameters) {
  // The event's keys win on a clash. For example, defaults {a:1, b:2} with parameters {b:3} give
  // {a:1, b:3}. The defaults are taken by value, so the caller's copy is not changed.
  for (const auto& [key, value] : parameters) defaults[key] = value;
  return defaults;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Events

void APMMeasurement::setEventListenerNotifier(std::function<void(const std::shared_ptr<APMEvent>&)> value) {
  // Replaced under the same lock that notifyEventListeners copies it under, so a call never sees a
  // half-assigned function.
  std::lock_guard<std::mutex> lock(notifierMutex());
  notifier() = std::move(value);
}

void APMMeasurement::logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                        const platform::Dictionary& parameters, double timestamp, bool enabled,
                                        bool ignoreEnabled, bool ignoreInterceptor, Interceptor interceptor,
                                        const std::optional<platform::Dictionary>& addedScreenParameters) {
  // With no scheduler the event is dropped without a log line.
  if (!scheduler_) return;
  // The block holds a strong reference, so the engine lives until the queued block has run.
  auto self = shared_from_this();
  auto waiting = std::make_shared<WaitingEvent>(WaitingEvent{origin, isPublicEvent, name, parameters, timestamp,
                                                             enabled, ignoreEnabled, ignoreInterceptor,
                                                             std::move(interceptor), addedScreenParameters});
  // The block's number and the event's place in the waiting list are taken together, so that the
  // list follows the queue's order.
  std::lock_guard<std::mutex> lock(waitingEventsMutex_);
  // The block hands this exact entry to handleWaitingEventsOnWorkerQueue. The lock is still held,
  // so no other caller can slip an entry in between scheduling and appending.
  waiting->blockNumber = scheduler_->scheduleOnWorkerQueueBlockID(
      kAPMLogEventBlockID, [self, waiting] { self->handleWaitingEventsOnWorkerQueue(waiting); });
  waitingEvents_.push_back(std::move(waiting));
}

void APMMeasurement::logEventOnWorkerQueueWithOrigin(const std::string& origin, bool isPublicEvent,
                                                     const std::string& name, const platform::Dictionary& parameters,
                                                     double timestamp, bool enabled, bool ignoreEnabled,
                                                     bool ignoreInterceptor, const Interceptor& interceptor,
                                                     const std::optional<platform::Dictionary>& addedScreenParameters) {
  // Sanitising works on a dictionary of its own: the copy is the one it would make.
  logEventOnWorkerQueueWithOrigin(origin, isPublicEvent, name, platform::Dictionary(parameters), timestamp, enabled,
                                  ignoreEnabled, ignoreInterceptor, interceptor, addedScreenParameters);
}

void APMMeasurement::logEventOnWorkerQueueWithOrigin(const std::string& origin, bool isPublicEvent,
                                                     const std::string& name, platform::Dictionary&& parameters,
                                                     double timestamp, bool enabled, bool ignoreEnabled,
                                                     bool ignoreInterceptor, const Interceptor& interceptor,
                                                     const std::optional<platform::Dictionary>& addedScreenParameters) {
  // Logs the full method name only if this runs on the main thread.
  checkOffMainThread(
      "logEventOnWorkerQueueWithOrigin:isPublicEvent:name:parameters:timestamp:enabled:ignoreEnabled:"
      "ignoreInterceptor:interceptor:addedScreenParameters:");
  // The given parameters serve as they are, unless default parameters go under them.
  std::optional<platform::Dictionary> merged;
  // Defaults are never added when the interceptor is bypassed, or for events named "_err".
  if (!ignoreInterceptor && name != "_err") {
    // No persisted config or no stored defaults leaves merged empty, so the caller's parameters
    // are used as they are.
    if (auto defaults = persistedConfig_ ? persistedConfig_->defaultEventParameters() : std::nullopt) {
      merged = parametersLaidOverDefaults(std::move(*defaults), parameters);
    }
  }
  const platform::Dictionary& withDefaults = merged ? *merged : parameters;
  // The event is made of a dictionary of its own when nothing reads that dictionary afterwards:
  // an interceptor gets the parameters as they were; a refused event leaves them as they were for
  // its log line.
  platform::Dictionary& own = merged ? *merged : parameters;
  // When an interceptor may receive the event, the event is built from a copy, because
  // withDefaults is read again when the handed dictionary is built.
  const bool forInterceptor = interceptor && isPublicEvent && !ignoreInterceptor;
  const auto event = forInterceptor ? APMEvent::initWithOrigin(origin, isPublicEvent, name, timestamp, 0, withDefaults)
                                    : APMEvent::initWithOrigin(origin, isPublicEvent, name, timestamp, 0, std::move(own));
  // A null event means the initialiser refused the input. It is logged at level 1 and dropped.
  if (!event) {
    APMLog(1, kCodeInvalidEvent, "Attempted to log nil event. Origin, name, parameters", platform::Object(origin),
           platform::Object(APMEventNameForDisplay(platform::Object(name))), platform::Object(withDefaults));
    return;
  }
  const bool hasScreenParameters = addedScreenParameters && !addedScreenParameters->empty();
  // Screen parameters go onto the event only when there are some. An empty dictionary is treated
  // like none.
  if (hasScreenParameters) event->addScreenParameters(*addedScreenParameters);
  bool notify = false;
  // Disabled analytics does not stop the event: it still reaches logEventOnWorkerQueue at the end,
  // only without an interceptor call or listener notification.
  if ((enabled || ignoreEnabled) && !isAdExposureEvent(*event)) {
    if (interceptor && isPublicEvent && !ignoreInterceptor) {
      platform::Dictionary handed;
      // The interceptor gets plain values, with screen parameters overriding same-named keys. It
      // then owns the event, and the engine does not log it.
      for (const auto& [key, value] : withDefaults) handed[key] = plainObject(value);
      if (hasScreenParameters) {
        for (const auto& [key, value] : *addedScreenParameters) handed[key] = plainObject(value);
      }
      interceptor(origin, name, handed, timestamp);
      return;
    }
    // Only events that pass both the enabled check and the exclusion check notify listeners.
    notify = true;
  }
  logEventOnWorkerQueue(event, notify);
}

void APMMeasurement::logEvent(const std::shared_ptr<APMEvent>& event) {
  if (!event) {
    // Null events are refused on the caller's thread, before anything is posted.
    APMLog(4, kCodeNilEvent, "Attempted to log nil event");
    return;
  }
  // Posted events go through the pipeline without listener notification.
  postWeakly("APMMeasurement:2582", [event](APMMeasurement& engine) { engine.handleEventOnWorkerQueue(event); });
}

void APMMeasurement::logEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event, bool notifyEventListeners) {
  checkOffMainThread("logEventOnWorkerQueue:notifyEventListeners:");
  // Without notification there is no copy to make, so the event goes straight into the pipeline.
  if (!notifyEventListeners) {
    handleEventOnWorkerQueue(event);
    return;
  }
  // The listeners get the event as it was handed over, before the pipeline may change it. The
  // event was made just now by the initialiser (logEventOnWorkerQueueWithOrigin, the only caller
  // that notifies).
  const auto copy = event->copyOfFreshEvent();
  handleEventOnWorkerQueue(event);
  // With no copy, listeners simply hear nothing for this event.
  if (!copy) return;
  // In a group the listeners hear of the event once the group's commit is over.
  if (inEventGroup_) {
    groupListenerEvents_.push_back(copy);
    return;
  }
  APMMeasurement::notifyEventListeners(copy);
}

void APMMeasurement::notifyEventListeners(const std::shared_ptr<APMEvent>& event) {
  // The function is copied under the lock and called outside it, so a listener may call
  // setEventListenerNotifier without deadlocking.
  std::function<void(const std::shared_ptr<APMEvent>&)> notify;
  {
    std::lock_guard<std::mutex> lock(notifierMutex());
    notify = notifier();
  }
  // Does nothing when no listener is set or the event is null.
  if (notify && event) notify(event);
}

// ---------------------------------------------------------------------------------------------
// Default event parameters

platform::Dictionary APMMeasurement::parametersWithAddedDefaultEventParameters(const platform::Dictionary& parameters) {
  // The same merge the worker path uses, but without the "_err" or interceptor exclusions.
  auto defaults = persistedConfig_ ? persistedConfig_->defaultEventParameters() : std::nullopt;
  if (!defaults) return parameters;
  return parametersLaidOverDefaults(std::move(*defaults), parameters);
}

void APMMeasurement::setDefaultEventParameters(const std::optional<platform::Dictionary>& parameters) {
  postWeakly("APMMeasurement:2590", [parameters](APMMeasurement& engine) {
    // Whether to backfill is decided on the worker queue when the block runs, before the new
    // defaults are stored.
    engine.handleSetDefaultEventParametersOnWorkerQueue(parameters, engine.shouldBackfillEvents());
  });
}

void APMMeasurement::handleSetDefaultEventParametersOnWorkerQueue(const std::optional<platform::Dictionary>& parameters,
                                                                  bool backfillEvents) {
  checkOffMainThread("handleSetDefaultEventParametersOnWorkerQueue:");
  platform::Dictionary current;
  // A nullopt argument leaves current empty and skips the loop, so all defaults are cleared and an
  // empty dictionary is persisted.
  if (parameters && persistedConfig_) current = persistedConfig_->defaultEventParameters().value_or(platform::Dictionary{});
  if (parameters) {
    for (const auto& [key, value] : *parameters) {
      // Only null, number and string values are kept. Arrays also raise an error event; other
      // types are only logged.
      if (!(value.isNull() || value.isNumber() || value.isString())) {
        if (value.isArray()) APMLogErrorEvent(kErrorEventDefaultParameterArray);
        APMLog(4, kCodeDefaultKey, "Invalid key in default event parameters. Parameter ignored.");
        continue;
      }
      const platform::Object keyObject(key);
      if (!APMDataTypeValidator::isValidPublicEventParameterName(&keyObject, nullptr)) {
        APMLog(4, kCodeDefaultName, "Invalid default event parameter name. Name", keyObject);
        continue;
      }
      // A null value removes that key from the stored defaults instead of setting it.
      if (value.isNull()) {
        current.erase(key);
        continue;
      }
      // The validator checks the value wrapped as an APMValue, but the raw value is what gets
      // stored. A rejected value is dropped without a log line.
      const platform::Object taggedValue = tagged(APMValue::valueFromObject(value));
      if (APMDataTypeValidator::isValidPublicEventParameterValue(&taggedValue, nullptr)) current[key] = value;
    }
  }
  // Trimming applies to the merged set. For example, 20 stored keys plus 10 new ones against a
  // limit of 25 trims the 30 down to 25, as APMTrimEventParameters decides.
  const int64_t limit = remoteConfig()->maxPublicEventParams();
  if (static_cast<int64_t>(current.size()) > limit) {
    APMTrimEventParameters(current, limit);
    APMLogErrorEvent(kErrorEventDefaultParametersTrimmed);
    APMLog(4, kCodeDefaultTooMany, "Too many default event parameters set. Discarding beyond event parameter limit");
  }
  // The backfill writes the whole merged set, not only the new keys, and only into raw events
  // stamped at or after initTimestamp().
  if (backfillEvents) {
    const double start = initTimestamp();
    backfillEventsWithParameters(current, true,
                                 [start](const APMRawEventData& raw) { return raw.rawEvent()->timestamp() >= start; });
    APMLog(7, kCodeDefaultUpdateBackfill, "Updating default event parameters with backfill. Parameters",
           platform::Object(current));
  } else {
    APMLog(7, kCodeDefaultUpdate, "Updating default event parameters. Parameters", platform::Object(current));
  }
  // Persisted after the backfill, so shouldBackfillEvents on a later call still sees the stored
  // events as they were.
  if (persistedConfig_) persistedConfig_->setDefaultEventParameters(current);
}

// True only when raw events exist and none stamped at or after initTimestamp() has an origin
// starting with "app". For example, an "app" event at start+5 gives false, and only "auto" events
// give true.
bool APMMeasurement::shouldBackfillEvents() {
  if (!database_) return false;
  // A fetch error counts as nothing to backfill.
  const auto events = database_->allRawEventsWithError(nullptr);
  if (!events || events->empty()) return false;
  const double start = initTimestamp();
  for (const auto& raw : *events) {
    const auto& event = raw->rawEvent();
    if (event->timestamp() >= start && event->origin().rfind("app", 0) == 0) return false;
  }
  return true;
}

void APMMeasurement::backfillEventsWithParameters(const platform::Dictionary& parameters, bool isPublic,
                                                  const std::function<bool(const APMRawEventData&)>& eventFilter) {
  // Empty parameters return before any database read.
  if (parameters.empty() || !database_) return;
  platform::Error error;
  const auto events = database_->allRawEventsWithError(&error);
  if (!events) {
    APMLog(1, kCodeBackfillFetch, "Unable to backfill events with default event parameters. Fetch failed. Error",
           error.toObject());
    return;
  }
  int64_t failures = 0;
  platform::Error lastError;
  for (const auto& raw : *events) {
    // A null filter lets every raw event through.
    if (eventFilter && !eventFilter(*raw)) continue;
    raw->rawEvent()->applyParameters(parameters, isPublic);
    platform::Error updateError;
    // A failed update is counted and the loop goes on. For example, three failures log a count of
    // 3 with the third error.
    if (!database_->updateRawEvent(*raw, &updateError)) {
      ++failures;
      lastError = updateError;
    }
  }
  if (failures > 0) {
    APMLog(1, kCodeBackfillUpdate,
           "Unable to backfill some events with default event parameters. Update failed. Count, last error",
           platform::Object::integer(failures), lastError.toObject());
  }
}

double APMMeasurement::backfillStartTimestampForSessionID(int64_t sessionID) {
  // Used when there is no database, the fetch fails, or no "_f" event is stored.
  const double fallback = static_cast<double>(sessionID) - kSessionBackfillLeadSeconds;
  if (!database_) return fallback;
  const auto events = database_->allRawEventsWithError(nullptr);
  if (!events) return fallback;
  for (const auto& raw : *events) {
    // The first "_f" event in fetch order sets the start, and fetch errors fall back.
    if (raw->rawEvent()->name() == "_f") return raw->rawEvent()->timestamp();
  }
  return fallback;
}

void APMMeasurement::backfillSessionID(int64_t sessionID, int64_t sessionNumber) {
  const platform::Dictionary parameters{{"_sid", platform::Object::integer(sessionID)},
                                        {"_sno", platform::Object::integer(sessionNumber)}};
  const double start = backfillStartTimestampForSessionID(sessionID);
  // Per metadata fingerprint: whether that bundle metadata already carries a session ID.
  std::map<int64_t, bool> hasSessionID;
  const auto database = database_;
  backfillEventsWithParameters(parameters, false, [&](const APMRawEventData& raw) {
    // Events stamped before the start are never backfilled.
    if (raw.rawEvent()->timestamp() < start) return false;
    const auto known = hasSessionID.find(raw.metadataFingerprint());
    if (known != hasSessionID.end()) return !known->second;
    platform::Error error;
    const auto metadata = database->queryRawEventsMetadataWithFingerprint(raw.metadataFingerprint(), &error);
    // A failed metadata query skips this event and is not cached, so the next event with the same
    // fingerprint queries again.
    if (!metadata) {
      APMLog(1, kCodeBackfillMetadata, "Unable to backfill session ID. Fetch metadata failed. Error", error.toObject());
      return false;
    }
    bool found = false;
    // Missing metadata counts as having no session ID, so its events are backfilled.
    if (*metadata) {
      const auto attributes = NANOGetArray<std::shared_ptr<APMPBUserAttribute>>(*metadata, APMPBMeasurementBundle::kUserAttributes);
      for (const auto& attribute : attributes) {
        if (NANOGetString(attribute, APMPBUserAttribute::kName) == std::optional<std::string>("_sid")) found = true;
      }
    }
    hasSessionID[raw.metadataFingerprint()] = found;
    // Only events whose metadata has no "_sid" attribute get "_sid" and "_sno".
    return !found;
  });
}

// ---------------------------------------------------------------------------------------------
// User properties

void APMMeasurement::setUserAttribute(const std::shared_ptr<const APMUserAttribute>& attribute) {
  // Null attributes are refused on the caller's thread, before anything is posted.
  if (!attribute) {
    APMLog(3, kCodeNilSet, "Attempted to set nil user property");
    return;
  }
  postWeakly("APMMeasurement:3011", [attribute](APMMeasurement& engine) { engine.setUserAttributeOnWorkerQueue(attribute); });
}

void APMMeasurement::removeUserAttribute(const std::shared_ptr<const APMUserAttribute>& attribute) {
  // Null attributes are refused on the caller's thread, before anything is posted.
  if (!attribute) {
    APMLog(3, kCodeNilRemove, "Attempted to remove nil user property");
    return;
  }
  postWeakly("APMMeasurement:2966",
             [attribute](APMMeasurement& engine) { engine.removeUserAttributeOnWorkerQueue(attribute); });
}

void APMMeasurement::setUserAttributeOnWorkerQueue(const std::shared_ptr<const APMUserAttribute>& attribute) {
  checkOffMainThread("setUserAttributeOnWorkerQueue:");
  if (!attribute) return;
  // When analytics is disabled, nothing is written and only a level 7 line is logged.
  if (!enabled()) {
    APMLog(7, kCodeSetDisabled, "Analytics is disabled. User property not set");
    return;
  }
  setUserPropertyInDatabaseOnWorkerQueue(attribute);
}

bool APMMeasurement::setUserPropertyInDatabaseOnWorkerQueue(const std::shared_ptr<const APMUserAttribute>& attribute,
                                                            bool* refusedByLimit) {
  // Reset first, so every early return reports no limit refusal.
  if (refusedByLimit) *refusedByLimit = false;
  checkOffMainThread("setUserPropertyInDatabaseOnWorkerQueue:");
  if (!attribute || !database_) return false;
  const std::string& name = attribute->name();
  // The texts of the log lines, made only for a line that is kept.
  const auto displayName = [&name] { return platform::Object(APMUserPropertyNameForDisplay(platform::Object(name))); };
  const auto value = [&attribute] {
    return attribute->value() ? attribute->value()->object() : platform::Object::null();
  };
  // Public properties take the remote-config limit; internal ones take the fixed per-origin limit
  // of 25.
  const int64_t limit =
      attribute->isPublic() ? remoteConfig()->maxPublicUserProperties() : kMaxInternalUserPropertiesPerOrigin;
  platform::Error error;
  // The user ID it replaces, if any.
  std::shared_ptr<const APMUserAttribute> stored;
  // The replaced stored value is requested only for "_id", because only a user ID change has side
  // effects below.
  switch (database_->updateUserAttributeWithinLimit(attribute, limit, name == "_id" ? &stored : nullptr, &error)) {
    case APMDatabase::UserAttributeWrite::kStored:
      break;
    case APMDatabase::UserAttributeWrite::kExistenceQueryFailed:
      APMLog(1, kCodeExistence, "Unable to query existence of user property. Name, error", displayName(), error.toObject());
      return false;
    case APMDatabase::UserAttributeWrite::kCountQueryFailed:
      APMLog(1, kCodeCount, "Unable to query user property count. Origin, error", platform::Object(attribute->origin()),
             error.toObject());
      return false;
    case APMDatabase::UserAttributeWrite::kRefusedByLimit:
      APMLog(3, kCodeLimit,
             "Unable to set user property. Reached limit on set user properties for origin. Origin, name, value",
             platform::Array{platform::Object(attribute->origin()), displayName(), value()});
      APMLogErrorEvent(kAPMEventErrorCodeUserPropertyLimitReached);
      if (refusedByLimit) *refusedByLimit = true;
      return false;
    case APMDatabase::UserAttributeWrite::kWriteFailed:
      APMLog(1, kCodeSetFailed, "Unable to set user property. Name, value, error",
             platform::Array{displayName(), value(), error.toObject()});
      return false;
  }
  // Side effects follow only a stored value, never a refused or failed write. A new user ID
  // (different from the stored one) ends the stitching token and the reset mark.
  if (stored && stored->value() && attribute->value() &&
      stored->value()->stringValue() != attribute->value()->stringValue()) {
    if (const auto identity = this->identity()) identity->resetSessionStitchingToken();
    // The deletion's error is ignored.
    database_->deleteUserAttributeWithName("_lair", nullptr);
  }
  if (name == "_npa" && attribute->value()) {
    // "_npa" values feed ad personalization consent as int64 numbers.
    updateAdPersonalizationConsentFromNPAValue(platform::Number::int64(attribute->value()->int64Value()));
  }
  // The level is checked first, so the display texts are only built when the line will be kept.
  if (monitor()->willLogWithLevel(7)) APMLog(7, kCodeSet, "User property set. Name, value", displayName(), value());
  return true;
}

void APMMeasurement::removeUserAttributeOnWorkerQueue(const std::shared_ptr<const APMUserAttribute>& attribute) {
  checkOffMainThread("removeUserAttributeOnWorkerQueue:");
  if (!attribute) return;
  if (!enabled()) {
    APMLog(7, kCodeRemoveDisabled, "Analytics is disabled. User property not removed");
    return;
  }
  if (!database_) return;
  const platform::Object displayName(APMUserPropertyNameForDisplay(platform::Object(attribute->name())));
  platform::Error error;
  const bool removed = database_->deleteUserAttributeWithName(attribute->name(), &error);
  // A false result with no error domain still counts as a removal: it goes on to the "_id" reset
  // and logs success.
  if (!removed && !error.domain().empty()) {
    APMLog(1, kCodeRemoveFailed, "Unable to remove user property. Name, error", displayName, error.toObject());
    return;
  }
  // Removing the user ID resets the stitching token. Unlike a changed ID on set, it does not
  // delete "_lair".
  if (attribute->name() == "_id") {
    if (const auto identity = this->identity()) identity->resetSessionStitchingToken();
  }
  APMLog(7, kCodeRemoved, "User property removed. Name", displayName);
}

void APMMeasurement::userAttributeWithName(const std::string& name,
                                           std::function<void(std::shared_ptr<const APMUserAttribute>)> callback) {
  if (!callback) {
    // A missing callback is logged at level 0, and no query runs.
    APMLog(0, kCodeNilAttributeCallback, "userAttributeWithName callback is nil");
    return;
  }
  postWeakly("APMMeasurement:3152", [name, callback = std::move(callback)](APMMeasurement& engine) {
    std::shared_ptr<const APMUserAttribute> attribute;
    if (engine.database_) {
      platform::Error error;
      const auto stored = engine.database_->userAttributeWithName(name, &error);
      // A failed query logs and answers null. A query that finds nothing answers with the null it
      // returned.
      if (stored) {
        attribute = *stored;
      } else {
        APMLog(1, kCodeAttributeByName, "Unable to get user attribute by name. Name",
               platform::Object(APMUserPropertyNameForDisplay(platform::Object(name))));
      }
    }
    // The callback runs on the global queue, never on the worker queue.
    platform::DispatchQueue::global()->async([callback, attribute] { callback(attribute); });
  });
}

void APMMeasurement::userPropertiesIncludingInternal(bool includingInternal,
                                                     std::function<void(platform::Dictionary)> callback) {
  if (!callback) {
    APMLog(0, kCodeNilPropertiesCallback, "Unable to retrieve user properties. Callback is nil");
    return;
  }
  postWeakly("APMMeasurement:3207", [includingInternal, callback = std::move(callback)](APMMeasurement& engine) {
    platform::Dictionary answer;
    platform::Error error;
    const auto attributes =
        engine.database_ ? engine.database_->userAttributesIncludingInternal(includingInternal, &error) : std::nullopt;
    if (!attributes) {
      APMLog(1, kCodeProperties, "Unable to retrieve user properties. Error", error.toObject());
    } else {
      for (const auto& attribute : *attributes) {
        // Invalid entries are skipped with a log line; array values are skipped without one. The
        // answer holds plain values.
        if (!attribute || attribute->name().empty() || !attribute->value()) {
          APMLog(3, kCodeInvalidProperty, "Cannot add invalid public user property name or value.");
          continue;
        }
        const auto& value = attribute->value();
        if (value->isArray()) continue;
        answer[attribute->name()] = value->value();
      }
    }
    // The answer is copied into the block, so the callback always receives a dictionary, even an
    // empty one on failure.
    platform::DispatchQueue::global()->async([callback, answer] { callback(answer); });
  });
}

void APMMeasurement::maxUserPropertiesForOrigin(const std::string& origin, std::function<void(int64_t)> callback) {
  // The origin is only checked for being non-empty; the answer does not depend on it.
  if (origin.empty()) {
    APMLog(0, kCodeNilMaxOrigin, "Origin for querying MaxUserProperties cannot be nil");
    return;
  }
  if (!callback) {
    APMLog(0, kCodeNilMaxCallback, "MaxUserProperties callback cannot be nil. Origin", platform::Object(origin));
    return;
  }
  platform::DispatchQueue::global()->async(
      [callback = std::move(callback)] { callback(kMaxInternalUserPropertiesPerOrigin); });
}

void APMMeasurement::sessionIDWithCompletion(std::function<void(int64_t, std::optional<platform::Error>)> completion) {
  // With no completion or no scheduler, the call is dropped and the completion is never called.
  if (!completion || !scheduler_) return;
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:3360", [weak, completion = std::move(completion)] {
    // Every failure answers 0 with the session ID error code and the given description.
    const auto fail = [&](const char* description) {
      completion(0, apm_errorWithCode(kSessionIDErrorCode, description));
    };
    const auto engine = weak.lock();
    // Each check is a separate early return, so the completion runs exactly once per scheduled
    // block.
    if (!engine) return fail("Analytics deallocated");
    if (!engine->enabled()) return fail("Analytics disabled");
    // A missing session reporter counts as an expired session.
    if (!engine->sessionReporter_ || engine->sessionReporter_->isSessionExpired()) return fail("Session expired");
    if (engine->database_) {
      const auto stored = engine->database_->userAttributeWithName("_sid", nullptr);
      // The "_sid" user property's int64 value is the answer. A failed query, a missing property
      // or a missing value falls through to "Session ID not found".
      if (stored && *stored && (*stored)->value()) return completion((*stored)->value()->int64Value(), std::nullopt);
    }
    fail("Session ID not found");
  });
}

void APMMeasurement::setLastAdvertisingIDResetUserPropertyOnWorkerQueue() {
  checkOffMainThread("setLastAdvertisingIDResetUserPropertyOnWorkerQueue");
  // Runs only while a user ID is stored and "_lair" is known to be absent. A failed query on
  // either does nothing.
  if (!hasUserPropertyUserIDOnWorkerQueue()) return;
  const auto lair = database_->containsUserAttributeWithName("_lair", nullptr);
  if (!lair || *lair) return;
  setUserAttributeOnWorkerQueue(
      APMUserAttribute::initWithOrigin("auto", "_lair", APMValue::initWithInt64(1), platform::now()));
  if (const auto identity = this->identity()) identity->setShouldSetLastAdvertisingIDResetUserProperty(false);
}

bool APMMeasurement::hasUserPropertyUserIDOnWorkerQueue() {
  checkOffMainThread("hasUserPropertyUserIDOnWorkerQueue");
  if (!database_) return false;
  const auto stored = database_->containsUserAttributeWithName("_id", nullptr);
  // A failed query counts as no user ID.
  return stored && *stored;
}

// ---------------------------------------------------------------------------------------------
// Conversion user data

void APMMeasurement::setUserData(const platform::Dictionary& userData) {
  postWeakly("APMMeasurement:3367", [userData](APMMeasurement& engine) { engine.setUserDataOnWorkerQueue(userData); });
}

void APMMeasurement::setUserDataOnWorkerQueue(const platform::Dictionary& userData) {
  checkOffMainThread("setUserDataOnWorkerQueue");
  // The dictionary goes to the ODM1 protocol as it is, with no checks here.
  initiateODM1ProtocolWithUserData(userData);
}

// ---------------------------------------------------------------------------------------------
// Other questions

bool APMMeasurement::shouldAllowAdNetworkRegistration() {
  const auto value = platform::Bundle::main()->objectForInfoDictionaryKey(kAdNetworkRegistrationPlistKey);
  // A missing key or a non-number value allows registration.
  if (value && value->isNumber()) return value->asNumber()->boolValue();
  return true;
}

std::optional<std::string> APMMeasurement::previousFirstOpenCount() {
  return APMKeychainWrapper::keychainValueWithIdentifier(kPreviousFirstOpenCountIdentifier, bundleIdentifier());
}

void APMMeasurement::setPreviousFirstOpenCount(const std::optional<std::string>& count) {
  // nullopt deletes the stored value instead of writing one.
  if (count) {
    APMKeychainWrapper::upsertKeychainValue(platform::Object(*count), kPreviousFirstOpenCountIdentifier,
                                            bundleIdentifier());
  } else {
    APMKeychainWrapper::deleteKeychainValueWithIdentifier(kPreviousFirstOpenCountIdentifier, bundleIdentifier());
  }
}

double APMMeasurement::firstOpenTimestamp() {
  // Stays 0 when there is no database, the query fails, or there are no user properties.
  double answer = 0;
  const auto read = [this, &answer] {
    if (!database_) return;
    platform::Error error;
    const auto attributes = database_->userAttributesIncludingInternal(true, &error);
    if (!attributes) {
      APMLog(1, kCodeFirstOpenQuery, "Unable to query current user properties. Error", error.toObject());
      return;
    }
    if (attributes->empty()) {
      APMLog(2, kCodeFirstOpenEmpty, "Cannot extract first open timestamp. Empty user properties");
      return;
    }
    double earliest = std::numeric_limits<double>::infinity();
    for (const auto& attribute : *attributes) {
      // "_fot" wins at once. Otherwise the earliest lastSetTimestamp of all properties is used.
      // For example, properties set at 50 and 20 with no "_fot" give 20.
      if (attribute->name() == "_fot") {
        answer = attribute->lastSetTimestamp();
        return;
      }
      earliest = std::min(earliest, attribute->lastSetTimestamp());
    }
    answer = earliest;
  };
  // The database belongs to the worker queue: a caller elsewhere reads it there.
  if (scheduler_ && !scheduler_->workerQueue()->isCurrent()) {
    // The synchronous dispatch blocks until read has run, so answer, captured by reference, is
    // filled in before it is returned.
    scheduler_->dispatchSyncOnWorkerQueueBlockID("APMMeasurement:firstOpenTimestamp", read);
  } else {
    read();
  }
  return answer;
}

bool APMMeasurement::hasDataToUpload() {
  if (!database_) return false;
  platform::Error error;
  const auto queueEmpty = database_->isQueuedBundleTableEmpty(&error);
  // A failed check answers false, the same as having nothing to upload.
  if (!queueEmpty) {
    APMLog(1, kCodeQueueEmpty, "Failed to check if queue table is empty. Error", error.toObject());
    return false;
  }
  // Queued bundles are enough, so the raw events table is only checked when the queue is empty.
  if (!*queueEmpty) return true;
  // The same error object is reused, so only this check's failure is logged.
  const auto rawEmpty = database_->isRawEventsTableEmpty(&error);
  if (!rawEmpty) {
    APMLog(1, kCodeRawEventsEmpty, "Failed to check if raw events table is empty. Error", error.toObject());
    return false;
  }
  return !*rawEmpty;
}

bool APMMeasurement::removeBundlesFromDatabaseWithIDs(const std::vector<int64_t>& rowIDs) {
  if (!database_) return false;
  platform::Error error;
  const bool removed = database_->deleteBundlesWithRowIDs(rowIDs, &error);
  // The failure is logged, and the same result goes back to the caller.
  if (!removed) APMLog(1, kCodeDeleteBundles, "Failed to delete bundles from database. Error", error.toObject());
  return removed;
}
