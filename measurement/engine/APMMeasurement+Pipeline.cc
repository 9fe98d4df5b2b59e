// The event pipeline on the worker queue: what happens to an event between intake (or an internal
// reporter) and the write transaction.
#include <algorithm>
#include <mutex>
#include <optional>

#include "measurement/base/APMEventErrorCode.h"
#include "measurement/base/APMIsPublicName.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/config/APMIdentity.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/engine/APMConditionalUserPropertyController.h"
#include "measurement/engine/APMEngineComponents.h"
#include "measurement/engine/APMEvent+Editing.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/reporters/APMScreenViewReporter.h"
#include "measurement/engine/APMPipelineServices.h"
#include "measurement/script/APMPEventEditing.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMDisplay.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMEventClassifiers.h"
#include "measurement/storage/APMEventParameters.h"
#include "measurement/storage/APMValue.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/dispatch.h"
#include "platform/uikit/application.h"

namespace {

// Runs each event on the worker queue through a fixed chain of steps before it is stored. Internal
// events first take the persisted default parameters. handleEventOnWorkerQueue then checks that
// collection is on and a database exists, and applies the safelist, session handling, subscription
// de-duplication and the tamsorel feature rollout rules. It then writes the event through the
// optional editing scripts. writeEventOnWorkerQueue runs the conditional user property controller
// unless none are known to be stored, and writeFilteredEventOnWorkerQueue rejects blocklisted
// names before the write transaction. A step that drops an event returns null or false, and the
// chain stops there. The upload schedule update and the listener notification wait for the end of
// an event group when one is open.
enum : int64_t {
  kCodeDisabled = 23049,
  kCodeConditionalProperties = 23050,
  kCodeLoggingEvent = 23051,
  kCodeBlocklisted = 23052,
  kCodeNotSafelisted = 23174,
  kCodeRemoveSessionID = 23177,
  kCodeRemoveSessionNumber = 23178,
  kCodeExtendSessionValue = 23179,
  kCodeSaveSubscription = 23181,
  kCodeDuplicateSubscription = 23182,
  kCodeDeleteSubscriptions = 23183,
  kCodeDeletedSubscriptions = 23184,
  kCodeRolloutsNotString = 23190,
  kCodeRolloutsDuplicate = 23191,
  kCodeRemoveSessionEngagement = 23192,
  kCodeEditingFailed = 23223,
  kCodeEditedEventInvalid = 23295,
  kCodeCreatedEventInvalid = 23296,
};

// Parameter and event names the pipeline reads or adds. "_ffr" carries the tamsorel feature
// rollouts value, which is persisted from kept "_ssr" markers and copied onto "_ae" events and new
// "_ssr" markers.
constexpr const char* kParameterExtendSession = "extend_session";
constexpr const char* kParameterSafelisted = "qo_safelisted";
constexpr const char* kParameterSubscriptionID = "_did";
constexpr const char* kParameterProductID = "product_id";
constexpr const char* kParameterFeatureRollouts = "_ffr";
constexpr const char* kEventSessionStart = "_s";
constexpr const char* kEventSessionStartMarker = "_ssr";
constexpr const char* kEventAppException = "_ae";
constexpr const char* kEventCampaign = "_cmp";

// The scheduler's main-thread check; the method's name is made into text only off the worker's
// road, when the check fails and logs it.
void checkOffMainThread(const char* methodName) {
  if (platform::isMainThread()) APMScheduler::checkOnBackgroundThreadWithMethodName(methodName);
}

// Process-wide override for isAppActive, set through setAppActiveQuery. The mutex guards replacing
// the function against readers on other threads.
struct AppActiveQuery {
  std::mutex mutex;
  std::function<bool()> query;
};

AppActiveQuery& appActiveQuery() {
  // Allocated once and never freed, so the holder stays usable even during static destruction.
  static auto* value = new AppActiveQuery();
  return *value;
}

// Wraps the display form of an event name for use as a log argument.
platform::Object displayName(const std::string& name) {
  return platform::Object(APMEventNameForDisplay(platform::Object(name)));
}

// The parameter as a platform object for log lines: a tagged value's plain form, or null.
platform::Object plainParameter(const APMEvent& event, const char* name) {
  const auto value = APMParameterValue(event.parameters(), name);
  return value ? value->value() : platform::Object::null();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Entries

void APMMeasurement::setAppActiveQuery(std::function<bool()> query) {
  AppActiveQuery& s = appActiveQuery();
  std::lock_guard<std::mutex> lock(s.mutex);
  // An empty function clears the override, and isAppActive falls back to the screen view reporter.
  s.query = std::move(query);
}

bool APMMeasurement::isAppActive() {
  std::function<bool()> query;
  {
    AppActiveQuery& s = appActiveQuery();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The function is copied under the lock and called outside it. A query that calls
    // setAppActiveQuery itself therefore cannot deadlock, and a concurrent replacement does not
    // change the call in progress.
    query = s.query;
  }
  if (query) return query();
  return APMScreenViewReporterIsAppActive();
}

void APMMeasurement::handleInternalEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event) {
  // The step is noted before the null check, with an empty name for a null event.
  noteStep("handleInternalEvent:", event ? std::string_view(event->name()) : std::string_view());
  if (!event) return;
  // The error event never takes the default parameters, and without a persisted config no event
  // does.
  if (event->name() != kAPMErrorEventName && persistedConfig_) {
    if (auto defaults = persistedConfig_->defaultEventParameters(); defaults && !defaults->empty()) {
      // For a campaign event the Zub parameters are taken out of the defaults first. So
      // "zub_campaign" reaches "_s" but not "_cmp", as the tests check.
      if (event->name() == kEventCampaign) defaults = APMRemoveZubParameters(*defaults);
      // The event's own values win over defaults of the same name: in the tests, a default "level"
      // of 1 leaves an event's "level" of 9 in place.
      event->applyParameters(*defaults, true);
    }
  }
  // Listeners are told even when a step below dropped the event, since handleEventOnWorkerQueue
  // returns nothing.
  handleEventOnWorkerQueue(event);
  // In a group the listeners hear of the event once the group's commit is over.
  if (inEventGroup_) {
    groupListenerEvents_.push_back(event);
    return;
  }
  notifyEventListeners(event);
}

void APMMeasurement::handleEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event) {
  noteStep("handleEvent:", event ? std::string_view(event->name()) : std::string_view());
  checkOffMainThread("handleEventOnWorkerQueue:");
  if (!event) return;
  // With collection off, the event is logged and stops before any step, session handling included.
  if (!enabled()) {
    APMLog(7, kCodeDisabled, "Analytics is disabled. Event not logged");
    return;
  }
  // Work queued behind a component start that failed finds no database and does nothing.
  if (!database_) return;
  // Each step below may drop the event (null or false) or hand on a changed copy. The session step
  // only has side effects.
  std::shared_ptr<APMEvent> current = eventAfterSafelistingEvent(event);
  if (!current) return;
  // Session handling runs for every safelisted event, even one dropped next as a duplicate
  // purchase or marker.
  processSessionFromEvent(*current);
  if (!dedupeSubscriptionEvent(*current)) return;
  if (shouldDropDuplicatedSessionStartWithRolloutEvent(*current)) return;
  current = appExceptionEventWithTamsorelFeatureRollouts(current);
  if (!current) return;
  {
    // The upload schedule's reads are taken inside the event's write transactions, so that the
    // update after them needs no read transaction of its own.
    ScheduleReadsInWriteTransactions reads(*this);
    // A session start first backfills its session ID and writes its "_ssr" marker, and only then
    // goes through editing itself. So the marker is stored before "_s".
    writeSessionStartEventOnWorkerQueue(current);
    writeEventThroughEditing(current);
  }
  // In a group the schedule is planned after the group's commit, from this event's read.
  if (inEventGroup_) {
    groupScheduleReads_.push_back(takeScheduleRead());
    return;
  }
  updateSchedule();
}

void APMMeasurement::writeEventThroughEditing(const std::shared_ptr<APMEvent>& event) {
  // Without editing, the event is written as it came.
  const std::shared_ptr<APMPEventEditing> editing = APMEventConfigQueries::eventEditing(*remoteConfig());
  if (!editing) {
    writeEventOnWorkerQueue(event);
    return;
  }
  platform::Error error;
  // handleEvent gets an edit copy of the event. A false result with an error domain set marks a
  // failed run. A run that changes nothing without an error goes on below, where hasEdits decides.
  const bool changed = editing->handleEvent(editEvent(*event), &error);
  if (!changed && !error.domain().empty()) {
    // Nothing of a failed run is kept: the event is stored as it came, no created event is.
    writeEventOnWorkerQueue(event);
    APMLog(1, kCodeEditingFailed, "Event editing failed. Event name", displayName(event->name()));
    return;
  }
  std::shared_ptr<APMEvent> output = event;
  // If the edited event cannot be converted back, that is logged and the original is stored
  // instead. Created events are still written.
  if (editing->hasEdits()) {
    if (auto edited = eventFromEditEvent(editing->eventContext().outputEvent())) {
      output = std::move(edited);
    } else {
      APMLog(1, kCodeEditedEventInvalid, "Edited event is not a valid event. Event stored unedited. Event name",
             displayName(event->name()));
    }
  }
  // The created events are copied out first: writing may log events of its own, but it never
  // runs the editing scripts again.
  std::vector<APMPEvent> created;
  if (editing->hasCreatedEvents()) created = editing->eventContext().eventsToLog();
  // The handled event, edited or not, is written before any created event. This gives the stored
  // order the tests check.
  writeEventOnWorkerQueue(output);
  for (const APMPEvent& entry : created) {
    // Each created event is converted on its own, so an invalid one is dropped and logged without
    // affecting the others.
    if (auto made = eventFromEditEvent(entry)) {
      writeEventOnWorkerQueue(made);
    } else {
      APMLog(1, kCodeCreatedEventInvalid, "Event created by event editing is not a valid event. Event dropped. Event name",
             displayName(entry.name()));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The steps

std::shared_ptr<APMEvent> APMMeasurement::eventAfterSafelistingEvent(const std::shared_ptr<APMEvent>& event) {
  // An absent or empty safelist lets every event through as the same pointer.
  if (!event || !safelistedEvents_ || safelistedEvents_->empty()) return event;
  const auto& list = *safelistedEvents_;
  // Membership is an exact name match, searched linearly.
  if (std::find(list.begin(), list.end(), event->name()) == list.end()) {
    APMLog(3, kCodeNotSafelisted, "Event dropped. Reason: not in allowlist. Event name, origin",
           displayName(event->name()), platform::Object(event->origin()));
    return nullptr;
  }
  platform::Dictionary parameters = event->parameters();
  // Every kept event carries "qo_safelisted" set to the integer 1, internal events included.
  parameters[kParameterSafelisted] = APMValue::initWithInt64(1)->object();
  return event->copyWithParameters(parameters);
}

void APMMeasurement::processSessionFromEvent(const APMEvent& event) {
  // Only events handled while the app is not active are looked at, and only when there is a
  // session reporter.
  if (isAppActive() || !sessionReporter_) return;
  if (event.parameters().count(kParameterExtendSession)) {
    const auto value = APMParameterValue(event.parameters(), kParameterExtendSession);
    // Only an int64 value of exactly 1 acts. Any other value, the text "1" included, only logs the
    // reserved-parameter warning.
    if (value && value->isInt64() && value->int64Value() == 1) {
      // An expired session is started afresh at the event's timestamp. A running one is extended
      // only if the reporter also implements APMSessionExtending.
      if (sessionReporter_->isSessionExpired()) {
        reportSessionStartOnWorkerQueueWithTimestamp(event.timestamp(), true);
      } else if (auto* extending = dynamic_cast<APMSessionExtending*>(sessionReporter_.get())) {
        extending->extendSession();
      }
    } else {
      APMLog(3, kCodeExtendSessionValue,
             "extend_session is a reserved parameter. To extend or start a session in the background, set an event "
             "parameter {@'extend_session': @1}");
    }
  }
  // If the session is still expired here (no extend_session of 1 restarted it), its "_sid", "_sno"
  // and "_se" properties are deleted in one transaction.
  if (!sessionReporter_->isSessionExpired() || !database_) return;
  database_->performTransaction([this] {
    struct Removal {
      const char* name;
      int64_t code;
      const char* message;
    };
    static constexpr Removal kRemovals[] = {
        {"_sid", kCodeRemoveSessionID, "Failed to remove session ID user property on session expiration. Error"},
        {"_sno", kCodeRemoveSessionNumber,
         "Failed to remove session number user property on session expiration. Error"},
        {"_se", kCodeRemoveSessionEngagement,
         "Failed to remove session user engagement user property on session expiration. Error"},
    };
    // Removals go in order and stop at the first failure. Returning false from the transaction
    // leaves all three properties in place, as the fault test shows.
    for (const Removal& removal : kRemovals) {
      platform::Error error;
      if (!database_->deleteUserAttributeWithName(removal.name, &error)) {
        APMLog(2, removal.code, removal.message, error.toObject());
        return false;
      }
    }
    return true;
  });
}

bool APMMeasurement::dedupeSubscriptionEvent(const APMEvent& event) {
  // Events that are not subscriptions pass unchecked, as do those whose "_did" is missing or not
  // an int64.
  if (!APMIsSubscriptionEvent(event) || !database_) return true;
  const auto subscriptionID = APMParameterValue(event.parameters(), kParameterSubscriptionID);
  if (!subscriptionID || !subscriptionID->isInt64()) return true;
  const platform::Object productID = plainParameter(event, kParameterProductID);
  platform::Error error;
  // The ID is stored as its decimal text, so 42 is stored as "42". The result is empty on a
  // database error and false when the ID was already stored.
  const auto inserted = database_->insertIfNotDuplicateSubscriptionID(
      platform::Object::integer(subscriptionID->int64Value()).description(), &error);
  // A failed save is only logged, and the purchase still passes.
  if (!inserted) {
    APMLog(2, kCodeSaveSubscription, "Failed to save subscription ID. Product ID, error", productID, error.toObject());
  } else if (!*inserted) {
    APMLog(4, kCodeDuplicateSubscription, "Event dropped. Reason: Subscription purchase is a duplicate. Product ID",
           productID);
    return false;
  }
  // Housekeeping only: a failure to trim the stored IDs never costs the purchase itself.
  platform::Error deleteError;
  const auto deleted = database_->deleteSubscriptionsOverLimit(&deleteError);
  if (!deleted) {
    APMLog(5, kCodeDeleteSubscriptions, "Failed to delete older subscription records. Error", deleteError.toObject());
  } else if (*deleted > 0) {
    APMLog(5, kCodeDeletedSubscriptions, "Deleted older subscription records beyond limit",
           platform::Object::integer(*deleted));
  }
  return true;
}

bool APMMeasurement::shouldDropDuplicatedSessionStartWithRolloutEvent(const APMEvent& event) {
  // Only "_ssr" markers are checked, and never without a persisted config.
  if (event.name() != kEventSessionStartMarker || !persistedConfig_) return false;
  const auto stored = persistedConfig_->tamsorelFeatureRollouts();
  const auto it = event.parameters().find(kParameterFeatureRollouts);
  const bool present = it != event.parameters().end();
  const auto value = present ? APMValue::fromObject(it->second) : nullptr;
  const std::optional<std::string> text = value && value->isString() ? value->stringValue() : std::nullopt;
  // With a value stored, a marker is a duplicate only if its string equals that value. With none
  // stored, a marker with a missing or empty value is a duplicate. For example, stored "exp_a" and
  // marker "exp_a" drops the marker, while a marker with no value or a number is kept.
  const bool duplicate = stored ? (text && *text == *stored) : (!present || (text && text->empty()));
  if (duplicate) {
    APMLog(8, kCodeRolloutsDuplicate, "Feature rollouts value is a duplicate, dropping event");
    return true;
  }
  // A value that is not a string is logged, but the marker is still stored.
  if (present && !text) {
    APMLog(2, kCodeRolloutsNotString, "Unable to process tamsorel feature rollouts, value is not a string.");
  }
  // Every kept marker sets the persisted value: a non-empty string is saved, and anything else
  // clears it.
  persistedConfig_->setTamsorelFeatureRollouts(text && !text->empty() ? text : std::nullopt);
  return false;
}

std::shared_ptr<APMEvent> APMMeasurement::appExceptionEventWithTamsorelFeatureRollouts(
    const std::shared_ptr<APMEvent>& event) {
  // Only "_ae" events get the value, and only while one is persisted. It replaces any "_ffr" the
  // event already carried.
  if (!event || event->name() != kEventAppException || !persistedConfig_) return event;
  const auto rollouts = persistedConfig_->tamsorelFeatureRollouts();
  if (!rollouts) return event;
  platform::Dictionary parameters = event->parameters();
  parameters[kParameterFeatureRollouts] = APMValue::initWithString(*rollouts)->object();
  return event->copyWithParameters(parameters);
}

void APMMeasurement::writeSessionStartEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event) {
  if (!event || event->name() != kEventSessionStart) return;
  const auto sessionID = APMParameterValue(event->parameters(), "_sid");
  const auto sessionNumber = APMParameterValue(event->parameters(), "_sno");
  // The backfill needs both "_sid" and "_sno", and reads both as int64.
  if (sessionID && sessionNumber) backfillSessionID(sessionID->int64Value(), sessionNumber->int64Value());
  const auto rollouts = persistedConfig_ ? persistedConfig_->tamsorelFeatureRollouts() : std::nullopt;
  if (!rollouts) return;
  // The marker is stamped with the current time, not the session start's. It goes straight to
  // writeEventOnWorkerQueue, so the safelist, the marker duplicate check and editing never see it.
  const auto marker = APMEvent::initWithOrigin(kAPMOriginAuto, false, kEventSessionStartMarker, platform::now(), 0,
                                               {{kParameterFeatureRollouts, APMValue::initWithString(*rollouts)->object()}});
  if (marker) writeEventOnWorkerQueue(marker);
}

void APMMeasurement::writeEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event) {
  checkOffMainThread("writeEventOnWorkerQueue:");
  if (!event) return;
  noteStep("writeEvent:", event->name());
  // The parameter description is built only when a level 7 line would actually be logged.
  if (monitor()->willLogWithLevel(7)) {
    APMLog(7, kCodeLoggingEvent, "Logging event: origin, name, params", platform::Object(event->origin()),
           displayName(event->name()), platform::Object(APMDescriptionForDisplay(platform::Object(event->parameters()))));
  }
  // None stored when last read and none written since: the pass would find nothing to do. The
  // write transaction checks again first (another connection may have stored some since) and,
  // finding any, writes nothing (writes that must commit with the event wait for the whole way),
  // so the event goes the whole way below.
  if (database_ && database_->conditionalUserPropertiesKnownAbsent()) {
    bool found = false;
    // The flag reports whether the transaction found conditional properties and therefore wrote
    // nothing. Only then does the event take the full path.
    writeFilteredEventOnWorkerQueue(event, &found);
    if (!found) return;
  }
  // The controller returns the events this event triggered. An empty result means processing
  // failed, and the event is then written alone.
  const auto triggered = APMConditionalUserPropertyController::sharedInstance()->processEventOnWorkerQueue(event);
  if (!triggered) {
    APMLog(4, kCodeConditionalProperties, "Unable to process conditional user property. Event name, origin",
           displayName(event->name()), platform::Object(event->origin()));
  }
  // The event is written before the events it triggered, and each of those passes the blocklist on
  // its own.
  writeFilteredEventOnWorkerQueue(event);
  if (triggered) {
    for (const auto& follower : *triggered) writeFilteredEventOnWorkerQueue(follower);
  }
}

void APMMeasurement::writeFilteredEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event,
                                                     bool* conditionalPropertiesFound) {
  checkOffMainThread("writeFilteredEventOnWorkerQueue:");
  if (!event || !database_) return;
  noteStep("writeFilteredEvent:", event->name());
  const auto config = remoteConfig();
  // A blocklisted event is never stored. An error event naming it is logged unless a blocklist
  // switch is on, or unless the event is the error event itself, so an error never produces
  // another.
  if (APMEventConfigQueries::isEventBlocklisted(*config, event->name())) {
    APMLog(5, kCodeBlocklisted, "Rejected event. Event name", displayName(event->name()));
    if (!config->blocklistInternal() && !config->blocklistPublic() && event->name() != kAPMErrorEventName) {
      const platform::Object name(event->name());
      APMLogErrorEventWithValue(kAPMEventErrorCodeEventIsBlocked, &name, kAPMErrorNameLimit, &name);
    }
    return;
  }
  // The identifiers are refreshed once for the event: the bundle written with it reads them from
  // this refresh.
  const auto identity = this->identity();
  // The refresh scope lasts until the transaction below returns.
  std::optional<APMIdentity::OneRefresh> oneRefresh;
  if (identity) oneRefresh.emplace(*identity);
  // Default conversion names are flagged on the event itself before it is written.
  if (APMIsDefaultConversionEventName(event->name())) event->setConversion(true);
  writeEventTransactionOnWorkerQueue(event, conditionalPropertiesFound);
}
