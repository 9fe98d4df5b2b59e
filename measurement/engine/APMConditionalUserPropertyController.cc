/*
 * Manages conditional user properties. Requests are validated on the caller's thread and posted to
 * the engine's worker queue. There, each set or removal runs as one database transaction that
 * reads the stored row, writes or deletes the matching user property and the row, and logs its
 * triggered or expired event only after commit. processEventOnWorkerQueue takes an event, removes
 * timed-out and expired properties, activates those waiting for the event's name in one
 * transaction, and returns the triggered events. The query posts a block and waits a bounded time
 * on a semaphore, with the answer shared through a heap record.
 */
#include "measurement/engine/APMConditionalUserPropertyController.h"

#include <cmath>
#include <mutex>
#include <utility>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMNameTables.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/base/NSError+APMAdditions.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/storage/APMConditionalUserProperty.h"
#include "measurement/storage/APMDataTypeValidator.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMDisplay.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/dispatch.h"

namespace {

using platform::Error;
using platform::Object;
using Property = std::shared_ptr<APMConditionalUserProperty>;
using Properties = std::vector<Property>;
using Events = std::vector<std::shared_ptr<APMEvent>>;

// Labels handed to scheduleOnWorkerQueueBlockID with the set, clear and query blocks.
constexpr const char* kSetBlockID = "APMConditionalUserPropertyController:88";
constexpr const char* kClearBlockID = "APMConditionalUserPropertyController:113";
constexpr const char* kQueryBlockID = "APMConditionalUserPropertyController:161";

// Wrap names in the display form used by every log call in this file.
Object nameForDisplay(const std::string& name) { return Object(APMUserPropertyNameForDisplay(Object(name))); }
Object eventNameForDisplay(const std::string& name) { return Object(APMEventNameForDisplay(Object(name))); }

// The engine when it can take work: made, collecting, with its database open.
std::shared_ptr<APMMeasurement> collectingEngine() {
  std::shared_ptr<APMMeasurement> engine = APMMeasurement::sharedInstance();
  if (!engine || !engine->enabled() || !engine->database() || !engine->scheduler()) return nullptr;
  return engine;
}

// The engine's database for the worker-queue steps, which the pipeline calls while collecting.
std::shared_ptr<APMDatabase> engineDatabase() {
  std::shared_ptr<APMMeasurement> engine = APMMeasurement::sharedInstance();
  return engine ? engine->database() : nullptr;
}

// A duration in the accepted range. Written so that NaN fails: every comparison with NaN is false.
bool isValidDuration(double seconds) {
  // Both bounds are inclusive, and infinities fail the isfinite check.
  return std::isfinite(seconds) && seconds >= kAPMConditionalUserPropertyMinDuration &&
         seconds <= kAPMConditionalUserPropertyMaxDuration;
}

// The limits of a request, in order; the first failure is logged (the validator logs its own).
bool isValidRequest(const APMConditionalUserProperty& property) {
  // Checks run in this order: origin, name, value, trigger timeout, time to live. A null value is
  // not checked because it marks a removal request.
  const Object origin(property.origin());
  if (!APMDataTypeValidator::isValidConditionalUserPropertyOrigin(&origin, nullptr)) return false;
  const Object name(property.name());
  if (!APMDataTypeValidator::isValidConditionalUserPropertyName(&name, nullptr)) return false;
  if (property.value()) {
    const Object value = property.value()->object();
    if (!APMDataTypeValidator::isValidConditionalUserPropertyValue(&value, nullptr)) return false;
  }
  if (!isValidDuration(property.triggerTimeout())) {
    APMLog(2, kAPMCUPCodeInvalidTriggerTimeout, "Invalid conditional user property trigger timeout",
           Object::number(property.triggerTimeout()));
    return false;
  }
  if (!isValidDuration(property.timeToLive())) {
    APMLog(2, kAPMCUPCodeInvalidTimeToLive, "Invalid conditional user property time to live",
           Object::number(property.timeToLive()));
    return false;
  }
  return true;
}

// The event to log from a requester's template: its name and parameters under `origin`, not
// public, at `timestamp`. Null without a template (or when the event cannot be made).
std::shared_ptr<APMEvent> eventFromTemplate(const std::shared_ptr<APMEvent>& eventTemplate, const std::string& origin,
                                            double timestamp) {
  if (!eventTemplate) return nullptr;
  // Only the template's name and parameters are kept; the origin and the time come from the
  // caller, so one template can serve any property.
  return APMEvent::initWithOrigin(origin, false, eventTemplate->name(), timestamp, 0, eventTemplate->parameters());
}

// Writes the user property of a conditional property. A refused attribute fails like a refused
// write, with the reason in *error.
bool writeUserAttribute(APMDatabase& database, const std::string& origin, const std::string& name,
                        const std::shared_ptr<const APMValue>& value, double lastSetTimestamp, Error* error) {
  std::shared_ptr<const APMUserAttribute> attribute =
      APMUserAttribute::initWithOrigin(origin, name, value, lastSetTimestamp);
  // A null attribute from initWithOrigin fails here with an invalid-argument error; a database
  // refusal fails in updateUserAttribute. Both return false with *error filled.
  if (!APMCheckNotNil(attribute, error, kAPMMeasurementErrorCodeInvalidArgument,
                      "Conditional user property value is not a valid user property")) {
    return false;
  }
  return database.updateUserAttribute(attribute, error);
}

// What the query's block hands back. Shared with the block, so that an answer that comes after the
// caller stopped waiting lands here and not in a frame that is gone.
struct QueryAnswer {
  // The block sets result when the read succeeds and sets error only when it fails. Both fields
  // are read and written under the mutex.
  std::mutex mutex;
  std::optional<Properties> result;
  std::optional<Error> error;
};

}  // namespace

std::shared_ptr<APMConditionalUserPropertyController> APMConditionalUserPropertyController::sharedInstance() {
  // Made adds no members and lets make_shared build the controller. The shared_ptr is
  // heap-allocated once and never freed, so every call returns the same owned instance, which
  // weak_from_this needs.
  struct Made : APMConditionalUserPropertyController {};
  static const auto* instance = new std::shared_ptr<APMConditionalUserPropertyController>(std::make_shared<Made>());
  return *instance;
}

// ---- Any thread ----

void APMConditionalUserPropertyController::setConditionalUserProperty(
    const std::shared_ptr<const APMConditionalUserProperty>& property, const std::string& forName) {
  if (!property) {
    APMLog(2, kAPMCUPCodeNilProperty, "Cannot set nil conditional user property");
    return;
  }
  // The request is a copy renamed to forName, so the caller's property is never changed and the
  // given name takes precedence. The creation time is stamped at the request, not when the queue
  // runs it.
  Property request = property->copy();
  request->setName(forName);
  if (!isValidRequest(*request)) return;
  request->setCreationTimestamp(platform::now());
  // Whether analytics collects is decided on the worker queue, after any switch posted before.
  std::shared_ptr<APMMeasurement> engine = APMMeasurement::sharedInstance();
  // Only the scheduler is required here. Whether the engine is enabled is checked later on the
  // worker queue by collectingEngine.
  if (!engine || !engine->scheduler()) {
    APMLog(3, kAPMCUPCodeSetDisabled, "Cannot set conditional user property. Analytics is disabled");
    return;
  }
  // The block holds the controller weakly and does nothing if it is gone when the block runs.
  std::weak_ptr<APMConditionalUserPropertyController> weakSelf = weak_from_this();
  engine->scheduler()->scheduleOnWorkerQueueBlockID(kSetBlockID, [weakSelf, request] {
    const auto self = weakSelf.lock();
    if (!self) return;
    // A request without a value is a removal. It takes the same worker-queue path as
    // clearConditionalUserPropertyWithClearEvent.
    if (request->value()) {
      self->setConditionalUserPropertyOnWorkerQueue(request);
    } else {
      self->removeConditionalUserPropertyOnWorkerQueue(request);
    }
  });
}

void APMConditionalUserPropertyController::clearConditionalUserPropertyWithClearEvent(
    const std::shared_ptr<const APMEvent>& clearEvent, const std::string& forName) {
  const Object name(forName);
  // Only the name is validated. The request carries nothing but the name and the clear event,
  // which removal uses as its expired-event template.
  if (!APMDataTypeValidator::isValidConditionalUserPropertyName(&name, nullptr)) return;
  auto request = std::make_shared<APMConditionalUserProperty>();
  request->setName(forName);
  request->setExpiredEvent(clearEvent);
  std::shared_ptr<APMMeasurement> engine = APMMeasurement::sharedInstance();
  if (!engine || !engine->scheduler()) {
    APMLog(3, kAPMCUPCodeRemoveDisabled, "Cannot remove conditional user property. Analytics is disabled");
    return;
  }
  std::weak_ptr<APMConditionalUserPropertyController> weakSelf = weak_from_this();
  engine->scheduler()->scheduleOnWorkerQueueBlockID(kClearBlockID, [weakSelf, request] {
    if (const auto self = weakSelf.lock()) self->removeConditionalUserPropertyOnWorkerQueue(request);
  });
}

std::optional<Properties> APMConditionalUserPropertyController::conditionalUserPropertiesWithNamePrefix(
    const std::optional<std::string>& prefix, const std::optional<std::string>& filterByOrigin) {
  // Uses the default wait of kAPMConditionalUserPropertyQueryWaitSeconds.
  return conditionalUserPropertiesWithNamePrefix(prefix, filterByOrigin, kAPMConditionalUserPropertyQueryWaitSeconds);
}

std::optional<Properties> APMConditionalUserPropertyController::conditionalUserPropertiesWithNamePrefix(
    const std::optional<std::string>& prefix, const std::optional<std::string>& filterByOrigin, double waitSeconds) {
  std::shared_ptr<APMMeasurement> engine = APMMeasurement::sharedInstance();
  if (!engine || !engine->scheduler()) {
    APMLog(3, kAPMCUPCodeQueryDisabled, "Cannot query for conditional user properties. Analytics is disabled");
    return std::nullopt;
  }
  // The posted block could not run before the wait ended: answer now rather than stall the queue.
  if (engine->scheduler()->workerQueue()->isCurrent()) {
    APMLog(1, kAPMCUPCodeQueryOnWorkerQueue,
           "Cannot query for conditional user properties on the worker queue. Name prefix, origin",
           Object(prefix.value_or("")), Object(filterByOrigin.value_or("")));
    return std::nullopt;
  }
  // The answer record is shared with the block so that a late answer has somewhere to land. The
  // block captures the prefix and origin by value, with an absent one becoming the empty string it
  // queries with.
  auto answer = std::make_shared<QueryAnswer>();
  platform::Semaphore answered;
  std::weak_ptr<APMMeasurement> weakEngine = engine;
  engine->scheduler()->scheduleOnWorkerQueueBlockID(
      kQueryBlockID, [weakEngine, answer, answered, prefix = prefix.value_or(""),
                      origin = filterByOrigin.value_or("")]() mutable {
        const auto engine = weakEngine.lock();
        // When the engine is gone, disabled or has no database, the block only logs and signals.
        // The caller then sees no result and no error and returns nullopt without the failure log.
        if (!engine || !engine->enabled() || !engine->database()) {
          APMLog(3, kAPMCUPCodeQueryDisabled, "Cannot query for conditional user properties. Analytics is disabled");
        } else {
          Error error;
          std::optional<Properties> result = engine->database()->conditionalUserPropertiesWithPrefix(prefix, origin,
                                                                                                   &error);
          std::lock_guard<std::mutex> lock(answer->mutex);
          answer->result = std::move(result);
          // The error is kept only when the read failed, so an error never accompanies a result.
          if (!answer->result) answer->error = std::move(error);
        }
        answered.signal();
      });
  if (!answered.wait(waitSeconds)) return std::nullopt;  // a later answer is dropped
  std::lock_guard<std::mutex> lock(answer->mutex);
  // A failed read is logged here, on the caller's thread, with the prefix and origin as given.
  if (!answer->result && answer->error) {
    APMLog(2, kAPMCUPCodeQueryFailed, "Cannot query for conditional user properties. Name prefix, origin, error",
           Object(prefix.value_or("")), Object(filterByOrigin.value_or("")), answer->error->toObject());
    return std::nullopt;
  }
  return std::move(answer->result);
}

// ---- Worker queue ----

void APMConditionalUserPropertyController::setConditionalUserPropertyOnWorkerQueue(const Property& property) {
  // Checks that this runs on a background thread; the other worker-queue methods below do the same
  // under their own method names.
  APMScheduler::checkOnBackgroundThreadWithMethodName("setConditionalUserPropertyOnWorkerQueue:");
  std::shared_ptr<APMMeasurement> engine = collectingEngine();
  if (!engine) {
    APMLog(3, kAPMCUPCodeSetDisabled, "Cannot set conditional user property. Analytics is disabled");
    return;
  }
  if (!property) {
    APMLog(2, kAPMCUPCodeNilPropertyOnWorkerQueue, "Cannot set nil conditional user property on worker queue");
    return;
  }
  APMDatabase& database = *engine->database();
  // Worked on as a copy: the transaction may run its block once and change the request.
  const Property request = property->copy();
  // A request handed in already active needs a time of activation, or it would count as expired
  // from 1970 on: without one it became active when it was made.
  if (request->isActive() && !(std::isfinite(request->triggeredTimestamp()) && request->triggeredTimestamp() > 0)) {
    request->setTriggeredTimestamp(request->creationTimestamp());
  }
  const std::string& name = request->name();
  std::shared_ptr<APMEvent> triggeredEvent;
  const bool committed = database.performTransaction([&] {
    // Cleared at the start of each run so that only the event made by the run that commits gets
    // logged.
    triggeredEvent = nullptr;
    Error readError;
    // Nullopt means the read failed and rolls the transaction back. An engaged optional holding
    // null means no property with this name is stored.
    std::optional<Property> read = database.conditionalUserPropertyWithName(name, &readError);
    if (!read) {
      APMLog(1, kAPMCUPCodeSetQueryFailed, "Cannot query conditional user property. Name, origin, error",
             nameForDisplay(name), Object(request->origin()), readError.toObject());
      return false;
    }
    const Property& stored = *read;
    // A differing origin is only logged. When the stored property is active, its origin replaces
    // the request's just below.
    if (stored && stored->origin() != request->origin()) {
      APMLog(5, kAPMCUPCodeDifferentOrigin, "Updating a conditional user property with different origin. Name, origin, "
             "saved origin", nameForDisplay(name), Object(request->origin()), Object(stored->origin()));
    }
    // There are three paths. A stored active property keeps its activation fields. A request with
    // no trigger event name becomes active now. Any other request stays pending and writes no user
    // property. For example, a request with an empty trigger name created at 100 becomes active
    // with triggered time 100, sets the user property at 100, and makes its triggered event at
    // 100.
    const bool storedActive = stored && stored->isActive();
    bool activatedNow = false;
    if (storedActive) {
      // The stored activation stands; only what comes after it (value, lifetime, later events)
      // is taken from the request.
      request->setOrigin(stored->origin());
      request->setCreationTimestamp(stored->creationTimestamp());
      request->setTriggerEventName(stored->triggerEventName());
      request->setTriggeredEvent(stored->triggeredEvent());
      request->setTriggerTimeout(stored->triggerTimeout());
    } else if (request->triggerEventName().empty()) {
      request->setActive(true);
      request->setTriggeredTimestamp(request->creationTimestamp());
      activatedNow = true;
    }
    if (request->isActive()) {
      Error attributeError;
      // A failed user-property write is logged but does not abort the transaction; the property's
      // row is still written.
      if (writeUserAttribute(database, request->origin(), name, request->value(), request->triggeredTimestamp(),
                             &attributeError)) {
        APMLog(7, kAPMCUPCodeSetUserPropertyUpdated, "User property updated. Name, origin", nameForDisplay(name),
               Object(request->origin()));
      } else {
        APMLog(1, kAPMCUPCodeSetUserPropertyFailed,
               "Cannot update user property from conditional user property. Name, origin, error",
               nameForDisplay(name), Object(request->origin()), attributeError.toObject());
      }
      // A triggered event is made only on this fresh activation, never when an already active
      // property is set again.
      if (activatedNow) {
        triggeredEvent = eventFromTemplate(request->triggeredEvent(), request->origin(),
                                           request->triggeredTimestamp());
      }
    }
    if (storedActive) {
      // Put back after the user-property step so that the written row keeps the stored activation
      // and its original triggered time.
      request->setActive(true);
      request->setTriggeredTimestamp(stored->triggeredTimestamp());
    }
    Error writeError;
    if (!database.updateConditionalUserProperty(request, &writeError)) {
      // Without its row the property is not stored: the user property written above must not
      // stay, and no triggered event is logged for it.
      APMLog(1, kAPMCUPCodeInsertFailed,
             "Cannot insert user property from conditional user property. Name, origin, error", nameForDisplay(name),
             Object(request->origin()), writeError.toObject());
      return false;
    }
    APMLog(7, kAPMCUPCodeAdded, "Conditional user property added. Name, origin", nameForDisplay(name),
           Object(request->origin()));
    return true;
  });
  // The event is written only after commit, so a rolled-back set logs no event.
  if (committed && triggeredEvent) engine->writeEventOnWorkerQueue(triggeredEvent);
}

void APMConditionalUserPropertyController::removeConditionalUserPropertyOnWorkerQueue(const Property& property) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("removeConditionalUserPropertyOnWorkerQueue:");
  std::shared_ptr<APMMeasurement> engine = collectingEngine();
  if (!engine) {
    APMLog(3, kAPMCUPCodeRemoveDisabled, "Cannot remove conditional user property. Analytics is disabled");
    return;
  }
  if (!property) {
    APMLog(0, kAPMCUPCodeNilRemoveOnWorkerQueue, "Cannot remove nil conditional user property on worker queue");
    return;
  }
  APMDatabase& database = *engine->database();
  const std::string& name = property->name();
  std::shared_ptr<APMEvent> expiredEvent;
  // The transaction deletes the row and, for an active property, its user property. A failure of
  // either rolls both back.
  const bool committed = database.performTransaction([&] {
    expiredEvent = nullptr;
    Error readError;
    std::optional<Property> read = database.conditionalUserPropertyWithName(name, &readError);
    if (!read) {
      APMLog(1, kAPMCUPCodeRemoveQueryFailed, "Cannot query conditional user property to remove. Name, origin, error",
             nameForDisplay(name), Object(property->origin()), readError.toObject());
      return false;
    }
    const Property& stored = *read;
    // A missing property is logged but commits with no change and no expired event.
    if (!stored) {
      APMLog(4, kAPMCUPCodeRemoveNonexistent, "Cannot remove nonexistent conditional user property. Name, origin",
             nameForDisplay(name), Object(property->origin()));
      return true;
    }
    Error deleteError;
    if (!database.deleteConditionalUserPropertyWithName(name, &deleteError)) {
      APMLog(1, kAPMCUPCodeDeleteFailed, "Cannot delete conditional user property. Name, origin, error",
             nameForDisplay(name), Object(stored->origin()), deleteError.toObject());
      return false;
    }
    // Only an active property has a user property to delete; a pending one never set it.
    if (stored->isActive() && !database.deleteUserAttributeWithName(name, &deleteError)) {
      APMLog(1, kAPMCUPCodeRemoveUserPropertyFailed,
             "Cannot remove conditional user property. Failed to delete the user property. Name, origin, error",
             nameForDisplay(name), Object(stored->origin()), deleteError.toObject());
      return false;
    }
    // The template comes from the request, which here is the clear event. The event uses the
    // stored origin and the removal time.
    expiredEvent = eventFromTemplate(property->expiredEvent(), stored->origin(), platform::now());
    return true;
  });
  // As in the set path, the event is written only once the removal has committed.
  if (committed && expiredEvent) engine->writeEventOnWorkerQueue(expiredEvent);
}

std::optional<Events> APMConditionalUserPropertyController::processEventOnWorkerQueue(
    const std::shared_ptr<APMEvent>& event) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("processEventOnWorkerQueue:");
  if (!event) {
    APMLog(2, kAPMCUPCodeNilEventToProcess, "Cannot process nil event for conditional user property");
    return std::nullopt;
  }
  std::shared_ptr<APMMeasurement> engine = APMMeasurement::sharedInstance();
  if (!engine || !engine->database()) return std::nullopt;
  // Most apps store no conditional user property: then nothing can time out, expire or be
  // triggered, and the pass needs no transaction. A failed check fails the pass.
  const std::optional<bool> none = engine->database()->hasNoConditionalUserProperties(nullptr);
  // Nullopt from the check means it failed, and the pass then fails with nullopt.
  if (!none) return std::nullopt;
  if (*none) return Events();
  Events timedOutEvents;
  Events expiredEvents;
  std::optional<Events> triggeredEvents;
  // The order is timed-out, then expired, then triggered. Any failure rolls all three back and
  // returns nullopt. The outputs are cleared at the start of each run.
  const bool committed = engine->database()->performTransaction([&] {
    timedOutEvents.clear();
    expiredEvents.clear();
    triggeredEvents.reset();
    if (!removeTimedOutCUPWithTimedOutEvents(&timedOutEvents)) return false;
    if (!removeExpiredCUPWithExpiredEvents(&expiredEvents)) return false;
    triggeredEvents = updateConditionalUserPropertiesWithEventNameOnWorkerQueue(event->name());
    return triggeredEvents.has_value();
  });
  if (!committed) return std::nullopt;
  // These do not come back through here: a time-out or expiry triggers nothing.
  for (const auto& timedOut : timedOutEvents) engine->writeFilteredEventOnWorkerQueue(timedOut);
  for (const auto& expired : expiredEvents) engine->writeFilteredEventOnWorkerQueue(expired);
  // Triggered events are returned to the caller, not written here. An empty vector means nothing
  // was triggered.
  return triggeredEvents;
}

bool APMConditionalUserPropertyController::removeTimedOutCUPWithTimedOutEvents(Events* timedOutEvents) {
  // The properties to remove are the ones the database reports as timed out. Only their rows are
  // deleted, and any delete failure aborts the pass.
  std::shared_ptr<APMDatabase> database = engineDatabase();
  if (!database) return false;
  Error error;
  std::optional<Properties> timedOut = database->timedOutConditionalUserPropertiesWithError(&error);
  if (!timedOut) {
    APMLog(1, kAPMCUPCodeFetchTimedOutFailed, "Cannot fetch timed out conditional user properties. Error",
           error.toObject());
    return false;
  }
  Events collected;
  for (const Property& property : *timedOut) {
    APMLog(7, kAPMCUPCodeTimedOut, "Conditional user property has timed out. Name", nameForDisplay(property->name()));
    if (!database->deleteConditionalUserPropertyWithName(property->name(), &error)) {
      APMLog(1, kAPMCUPCodeDeleteTimedOutFailed, "Cannot delete timed out condition user property. Name, error",
             nameForDisplay(property->name()), error.toObject());
      return false;
    }
    // A pending property never set its user property: there is none to delete.
    if (auto made = eventFromTemplate(property->timedOutEvent(), property->origin(), platform::now())) {
      collected.push_back(std::move(made));
    }
  }
  // The made events are handed over only when every delete succeeded. A null pointer still lets
  // the deletes happen.
  if (timedOutEvents) *timedOutEvents = std::move(collected);
  return true;
}

bool APMConditionalUserPropertyController::removeExpiredCUPWithExpiredEvents(Events* expiredEvents) {
  std::shared_ptr<APMDatabase> database = engineDatabase();
  if (!database) return false;
  Error error;
  // Each expired property loses its user property first and then its row; either failure aborts
  // the pass and rolls back through the caller's transaction.
  std::optional<Properties> expired = database->expiredConditionalUserPropertiesWithError(&error);
  if (!expired) {
    APMLog(1, kAPMCUPCodeFetchExpiredFailed, "Cannot fetch expired conditional user properties. Error",
           error.toObject());
    return false;
  }
  Events collected;
  for (const Property& property : *expired) {
    const std::shared_ptr<APMEvent>& expiredTemplate = property->expiredEvent();
    APMLog(7, kAPMCUPCodeExpired, "Conditional user property has expired. Name, expired event",
           nameForDisplay(property->name()),
           expiredTemplate ? eventNameForDisplay(expiredTemplate->name()) : Object::null());
    if (!database->deleteUserAttributeWithName(property->name(), &error)) {
      APMLog(1, kAPMCUPCodeDeleteExpiredUserPropertyFailed,
             "Cannot remove conditional user property. Failed to delete the user property. Name, origin, error",
             nameForDisplay(property->name()), Object(property->origin()), error.toObject());
      return false;
    }
    if (!database->deleteConditionalUserPropertyWithName(property->name(), &error)) {
      APMLog(1, kAPMCUPCodeDeleteExpiredFailed, "Cannot delete expired condition user property. Name, error",
             nameForDisplay(property->name()), error.toObject());
      return false;
    }
    if (auto made = eventFromTemplate(expiredTemplate, property->origin(), platform::now())) {
      collected.push_back(std::move(made));
    }
  }
  // As with time-outs, the events are handed over only on full success.
  if (expiredEvents) *expiredEvents = std::move(collected);
  return true;
}

std::optional<Events> APMConditionalUserPropertyController::updateConditionalUserPropertiesWithEventNameOnWorkerQueue(
    const std::string& eventName) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("updateConditionalUserPropertiesBasedOnEventNameOnWorkerQueue:");
  std::shared_ptr<APMDatabase> database = engineDatabase();
  if (!database) return std::nullopt;
  // Logs a failed fetch with the event name it was looking for and returns the database's answer
  // unchanged.
  const auto fetch = [&](const std::string& name) {
    Error error;
    std::optional<Properties> triggered = database->triggeredConditionalUserPropertiesWithEventName(name, &error);
    if (!triggered) {
      APMLog(1, kAPMCUPCodeFetchTriggeredFailed, "Cannot fetch triggering conditional user properties. Event name, error",
             eventNameForDisplay(name), error.toObject());
    }
    return triggered;
  };
  std::optional<Properties> triggered = fetch(eventName);
  if (!triggered) return std::nullopt;
  // The fallback runs only when nothing waits for the name itself. For example, an event logged
  // under a mapped public name that no property waits for triggers the properties waiting for the
  // name it maps to. A name without a string mapping triggers nothing more.
  if (triggered->empty()) {
    // A reserved public name that apps may log also triggers the properties that wait for its
    // internal name, unless some property waits for the public name itself.
    const platform::Dictionary& allowed = APMAllowedReservedEventNames();
    const auto mapped = allowed.find(eventName);
    if (mapped != allowed.end() && mapped->second.asString()) {
      triggered = fetch(*mapped->second.asString());
      if (!triggered) return std::nullopt;
    }
  }
  Events collected;
  for (const Property& property : *triggered) {
    // One timestamp per property is shared by its user property, its triggered event and its
    // triggered time.
    const double now = platform::now();
    Error error;
    if (writeUserAttribute(*database, property->origin(), property->name(), property->value(), now, &error)) {
      APMLog(7, kAPMCUPCodeTriggeredUserPropertyUpdated, "User property updated. Name, origin, value",
             nameForDisplay(property->name()), Object(property->origin()),
             property->value() ? property->value()->object() : Object::null());
    } else {
      // The activation goes on: the row is still marked active.
      APMLog(1, kAPMCUPCodeTriggeredUserPropertyFailed,
             "Cannot update user property from conditional user property. Name, origin, error",
             nameForDisplay(property->name()), Object(property->origin()), error.toObject());
    }
    // The triggered event is made even when the user-property write failed.
    if (auto made = eventFromTemplate(property->triggeredEvent(), property->origin(), now)) {
      collected.push_back(std::move(made));
    }
    property->setActive(true);
    property->setTriggeredTimestamp(now);
    Error updateError;
    // A failed row update returns nullopt, which fails the caller's transaction and undoes the
    // earlier activations as well.
    if (!database->updateConditionalUserProperty(property, &updateError)) {
      APMLog(1, kAPMCUPCodeTriggeredUpdateFailed, "Cannot update conditional user property. Name, origin, error",
             nameForDisplay(property->name()), Object(property->origin()), updateError.toObject());
      return std::nullopt;
    }
  }
  // An empty vector means no property was triggered, which is distinct from the nullopt returned
  // on failure.
  return collected;
}
