// The event write transaction: one exclusive database transaction per event that records its
// lifetime value, applies and raises the daily counters, decides its real-time mark, registers a
// new event name, stores the metadata bundle once per fingerprint and stores the raw event.
//
// Every database step that fails, with or without an error object, ends the transaction with NO,
// so nothing of that event stays. What lives outside SQLite (the persisted unmatched-first-open
// flag, the identity's "_lair" request, the keychain's first-open count, the "_fx" event and the
// "Event logged" line) is queued during the transaction and runs only after it commits.
#include <sqlite3.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "measurement/base/APMEventErrorCode.h"
#include "measurement/base/APMIsPublicName.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/config/APMConsentSettingsUtil.h"
#include "measurement/config/APMDefaultIdentitySupport.h"
#include "measurement/config/APMIdentity.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/engine/APMBundleConsent.h"
#include "measurement/engine/APMEngineComponents.h"
#include "measurement/engine/APMEnvironmentInfo.h"
#include "measurement/engine/APMBundleRegating.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMMetadataBundle.h"
#include "measurement/engine/APMPipelineServices.h"
#include "measurement/messages/APMPBAdCampaignInfo.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/messages/APMPBOnDeviceMeasurementInfo.h"
#include "measurement/messages/APMPBOnDeviceMeasurementValue.h"
#include "measurement/messages/APMPBUserAttribute.h"
#include "measurement/storage/APMDailyCounts.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMDisplay.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMEventAggregates.h"
#include "measurement/storage/APMEventClassifiers.h"
#include "measurement/storage/APMEventParameters.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "nano/NANOAccessors.h"
#include "nano/NANORuntime.h"

namespace {

enum : int64_t {
  kCodeLifetimeValue = 23053,
  kCodeDailyCountsQuery = 23054,
  kCodeTooManyEvents = 23055,
  kCodeTooManyErrorEvents = 23056,
  kCodeTooManyPublicEvents = 23057,
  kCodeTooManyRealtimeEvents = 23060,
  kCodeDailyCountsUpdate = 23061,
  kCodeAggregatesQuery = 23063,
  kCodeEventCountQuery = 23064,
  kCodeEventNameLimit = 23065,
  kCodeAggregatesUpdate = 23066,
  kCodeUserPropertiesQuery = 23067,
  kCodeMetadataInsert = 23068,
  kCodeStorageLimitCheck = 23069,
  kCodeStorageLimitDeleted = 23070,
  kCodeRawEventInsert = 23071,
  kCodeEventLogged = 23072,
  kCodeDebugMarked = 23073,
  kCodeODM1Value = 23287,
  kCodeODM1SessionValue = 23288,
  kCodeODM2Value = 23291,
};

constexpr const char* kBlockIDFirstOpenConsented = "APMMeasurement:1056";
constexpr const char* kEventFirstOpen = "_f";
constexpr const char* kEventFirstOpenConsented = "_fx";
constexpr const char* kEventDeviceCheckUpload = "_dcu";
constexpr const char* kEventInAppPurchase = "_iap";

using Bundle = APMPBMeasurementBundle;

platform::Object displayName(const std::string& name) {
  return platform::Object(APMEventNameForDisplay(platform::Object(name)));
}

platform::Object displayParameters(const APMEvent& event) {
  return platform::Object(APMDescriptionForDisplay(platform::Object(event.parameters())));
}

platform::Object plainParameter(const APMEvent& event, const char* name) {
  const auto value = APMParameterValue(event.parameters(), name);
  return value ? value->value() : platform::Object::null();
}

// The user attribute of that name in the list, or null.
const APMUserAttribute* findAttribute(const std::vector<std::shared_ptr<const APMUserAttribute>>& attributes,
                                      const char* name) {
  for (const auto& attribute : attributes) {
    if (attribute && attribute->name() == name) return attribute.get();
  }
  return nullptr;
}

// The three stored on-device measurement values as their messages, read together; a read that
// fails is a failed read of each value: each is logged with its own code and left out.
void storedODMValues(APMDatabase& database, std::shared_ptr<APMPBOnDeviceMeasurementValue>* odm1,
                     std::shared_ptr<APMPBOnDeviceMeasurementValue>* odm1Session,
                     std::shared_ptr<APMPBOnDeviceMeasurementValue>* odm2, bool* readFailed) {
  // Never destroyed: the worker queue may still run while the process ends.
  static const std::vector<std::string>& names =
      *new std::vector<std::string>{"odm1_value", "odm1_session_value", "odm2_value"};
  platform::Error error;
  const auto stored = database.ODMValuesWithNames(names, &error);
  if (!stored) {
    APMLog(4, kCodeODM1Value, "Failed to query ODM value. Error", error.toObject());
    APMLog(4, kCodeODM1SessionValue, "Failed to query ODM session value. Error", error.toObject());
    APMLog(4, kCodeODM2Value, "Failed to query ODM value. Error", error.toObject());
    *readFailed = true;
    return;
  }
  std::shared_ptr<APMPBOnDeviceMeasurementValue>* const messages[] = {odm1, odm1Session, odm2};
  for (size_t i = 0; i < names.size(); ++i) {
    if ((*stored)[i]) *messages[i] = APMOnDeviceMeasurementValueFromDictionary(*(*stored)[i]);
  }
}

// The fields createRawEventMetadataWithUserAttributes itself gives a value to, or leaves out, for
// every event (the consent fields, the campaign and on-device fields are set by others).
constexpr int32_t kOwnMetadataFields[] = {
    Bundle::kPlatform,         Bundle::kProtocolVersion,   Bundle::kAppId,           Bundle::kInstallSource,
    Bundle::kAppVersion,       Bundle::kKvqAppId,          Bundle::kLibraryVersion,  Bundle::kInstallationId,
    Bundle::kEnhancedUserId,   Bundle::kAppVersionMajor,   Bundle::kAppVersionMinor, Bundle::kAppVersionRelease,
    Bundle::kDeviceModel,      Bundle::kOsVersion,         Bundle::kTimeZoneOffsetMinutes,
    Bundle::kUserDefaultLanguage,
};

constexpr uint64_t ownMetadataFieldMask() {
  uint64_t mask = 0;
  for (const int32_t own : kOwnMetadataFields) {
    // A field numbered past the mask stops the build here.
    if (own < 0 || own >= 64) throw "a field of the metadata's maker is numbered past 63";
    mask |= uint64_t{1} << own;
  }
  return mask;
}
constexpr uint64_t kOwnMetadataFieldMask = ownMetadataFieldMask();

bool isOwnMetadataField(uint32_t field) { return field < 64 && ((kOwnMetadataFieldMask >> field) & 1) != 0; }

// A bundle for an event's metadata that holds no field but the ones the metadata's maker gives a
// value to itself, which it sets or clears afresh (setMetadataText, setMetadataInteger). The record
// of a bundle is large: made for every event, it takes the allocator's slow path, which first
// merges every small block freed since. The thread's last one is used again when nobody else holds
// it any more; its own fields stay, so that a text equal to the last event's is neither freed nor
// copied again.
std::shared_ptr<Bundle> reusableMetadataBundle() {
  thread_local std::shared_ptr<Bundle> spare;
  if (spare && spare.use_count() == 1) {
    const NANOMessageDescriptor& descriptor = spare->descriptor();
    MessageInfo* record = spare->messageInfo();
    for (uint32_t field = 0; field < descriptor.fieldCount; ++field) {
      // Most of the bundle's fields are never set in an event's metadata: an empty slot holds nothing.
      if (record->fields[field] == nullptr || isOwnMetadataField(field)) continue;
      if (NANODeallocMessageField(descriptor, record, static_cast<int32_t>(field)) != 1) {
        spare.reset();
        break;
      }
    }
    if (spare) return spare;
  }
  spare = std::make_shared<Bundle>();
  return spare;
}

// Sets a text field of the metadata bundle to `value`, or clears it for none; a field that holds
// those bytes already is left as it is.
void setMetadataText(const std::shared_ptr<Bundle>& bundle, int32_t field, std::optional<std::string_view> value) {
  const void* slot = bundle->messageInfo()->fields[field];
  if (!value) {
    if (slot) NANOClearField(bundle, field);
    return;
  }
  const auto* block = static_cast<const NANOArray*>(slot);
  if (block && block->data && block->count == value->size() &&
      std::memcmp(block->data, value->data(), value->size()) == 0) {
    return;
  }
  NANOSetString(bundle, field, *value);
}

// The same for a text that may be missing.
void setMetadataOptionalText(const std::shared_ptr<Bundle>& bundle, int32_t field,
                             const std::optional<std::string>& value) {
  setMetadataText(bundle, field, value ? std::optional<std::string_view>(*value) : std::nullopt);
}

// Sets an int32 field of the metadata bundle to `value`, or clears it for none.
void setMetadataInteger(const std::shared_ptr<Bundle>& bundle, int32_t field, std::optional<int32_t> value) {
  if (value) {
    NANOSetInt32(bundle, field, *value);
  } else if (bundle->messageInfo()->fields[field]) {
    NANOClearField(bundle, field);
  }
}

// A stored decimal count ("%lld"); 0 when there is none or it does not read as one.
int64_t storedInt64(const std::optional<std::string>& text) {
  if (!text) return 0;
  int64_t value = 0;
  const char* end = text->data() + text->size();
  const auto [last, failure] = std::from_chars(text->data(), end, value);
  return failure == std::errc() && last == end ? value : 0;
}

}  // namespace

bool APMIsSubjectToRealtimeLimit(const APMEvent& event) {
  if (APMMeasurement::monitor()->isDebugModeEnabled()) return false;
  const std::string& name = event.name();
  return name != kEventInAppPurchase && name != kEventFirstOpen && name != kEventDeviceCheckUpload &&
         name != kEventFirstOpenConsented;
}

bool APMIsSubjectToDCURealtimeLimit(const APMEvent& event) {
  if (APMMeasurement::monitor()->isDebugModeEnabled()) return false;
  return event.name() == kEventDeviceCheckUpload;
}

// ---------------------------------------------------------------------------------------------
// The transaction

void APMMeasurement::runAfterCommit(std::function<void()> action, bool laterEventsReadIt) {
  if (inWriteTransaction_) {
    afterCommitActions_.push_back(std::move(action));
    if (laterEventsReadIt) afterCommitReadByLaterEvents_ = true;
  } else {
    action();
  }
}

bool APMMeasurement::isWriteTransactionOpen() const {
  const auto& store = database_ ? database_->sqliteStore() : nullptr;
  return store && store->sqliteHandle() && !sqlite3_get_autocommit(store->sqliteHandle());
}

bool APMMeasurement::writeEventTransactionOnWorkerQueue(const std::shared_ptr<APMEvent>& event,
                                                        bool* conditionalPropertiesFound) {
  if (!event || !database_) return false;
  // A caller's writes that commit with this event (writeEventWithPrecedingWritesOnWorkerQueue).
  std::function<bool()> precedingWrites = takePrecedingWrites(*event);
  afterCommitActions_.clear();
  afterCommitReadByLaterEvents_ = false;
  inWriteTransaction_ = true;
  bool committed = false;
  std::shared_ptr<const ScheduleAnswers> scheduleRead;
  try {
    // The transaction's body is handed over through one reference, which the function object
    // holds in place: a body that held each of its references would be allocated for every event.
    const auto body = [&] {
      if (conditionalPropertiesFound) {
        // Nothing is written yet: finding conditional user properties, the transaction commits
        // empty and the caller runs their pass before it writes the event.
        const std::optional<bool> none = database_->hasNoConditionalUserProperties(nullptr);
        if (!none || !*none) {
          *conditionalPropertiesFound = true;
          return isWriteTransactionOpen();
        }
      }
      if (precedingWrites && !precedingWrites()) return false;
      if (!updateLifetimeValueWithEvent(*event)) return false;
      const bool isPublic = APMIsPublicName(event->name());
      platform::Error error;
      const auto stored = database_->dailyCounts(&error);
      if (!stored || !*stored) {
        // No counters and no error (no app-metadata row) is no better: the limits cannot apply.
        APMLog(1, kCodeDailyCountsQuery, "Data loss. Unable to query daily event counts. Error", error.toObject());
        return false;
      }
      APMDailyCounts counts = **stored;
      const bool process = shouldProcessEvent(*event, counts, isPublic);
      const bool realtime = isRealtimeEvent(*event, counts);
      platform::Error updateError;
      if (!database_->updateDailyCounts(counts, &updateError)) {
        APMLog(1, kCodeDailyCountsUpdate, "Data loss. Unable to update daily event counts. Name, error",
               displayName(event->name()), updateError.toObject());
        return false;
      }
      // A rejected event is no failure: its counters are committed, the event is not stored.
      if (process && !writeEvent(*event, isPublic, realtime)) return false;
      return readScheduleInWriteTransaction(&scheduleRead);
    };
    committed = database_->performTransaction([&body] { return body(); });
  } catch (...) {
    inWriteTransaction_ = false;
    afterCommitActions_.clear();
    keepScheduleReadOfWriteTransaction(std::move(scheduleRead), false);
    throw;
  }
  inWriteTransaction_ = false;
  if (conditionalPropertiesFound && *conditionalPropertiesFound && precedingWrites) {
    // Nothing was written: the writes wait for the event's transaction in the whole pass.
    precedingWritesEvent_ = event.get();
    precedingWrites_ = std::move(precedingWrites);
  }
  keepScheduleReadOfWriteTransaction(std::move(scheduleRead), committed);
  std::vector<std::function<void()>> actions = std::move(afterCommitActions_);
  afterCommitActions_.clear();
  if (committed && database_->isGroupTransactionOpen()) {
    // Kept in the group: the actions wait for its commit, and one that later events read ends it.
    if (afterCommitReadByLaterEvents_ && inEventGroup_) endEventGroup_ = true;
    for (auto& action : actions) database_->runAfterCommit(std::move(action));
  } else if (committed) {
    for (auto& action : actions) action();
  }
  return committed;
}

bool APMMeasurement::updateLifetimeValueWithEvent(const APMEvent& event) {
  const auto recorder = APMLifetimeValueRecording::current();
  if (!recorder || !recorder->isPurchaseEvent(event) || !database_) return true;
  if (recorder->recordLifetimeValueToDatabase(*database_, event)) return true;
  APMLog(1, kCodeLifetimeValue, "Cannot record lifetime value of event. Name, currency code, transaction value",
         displayName(event.name()), plainParameter(event, "currency"), plainParameter(event, "value"));
  return false;
}

bool APMMeasurement::shouldProcessEvent(const APMEvent& event, APMDailyCounts& counts, bool isPublicEvent) {
  const int32_t day = database_->currentDayIndex();
  if (counts.day() != day) counts.resetWithNewDay(day);
  const auto config = remoteConfig();
  const bool isErrorEvent = event.name() == kAPMErrorEventName;
  const int32_t maxEvents = config->maxEventsPerDay();
  const auto overAll = static_cast<int32_t>(static_cast<int64_t>(counts.allEventsCount()) - maxEvents);
  bool rejected = false;
  if (overAll >= 0) {
    rejected = true;
    if (overAll % 1000 == 0) {
      APMLog(1, kCodeTooManyEvents, "Data loss. Too many events logged. Name, limit", displayName(event.name()),
             platform::Object::integer(maxEvents));
    }
  } else if (isErrorEvent) {
    const int32_t maxErrors = config->maxErrorEventsPerDay();
    const auto overErrors = static_cast<int32_t>(static_cast<int64_t>(counts.errorEventsCount()) - maxErrors);
    if (overErrors >= 0) {
      rejected = true;
      if (overErrors % 1000 == 0) {
        APMLog(1, kCodeTooManyErrorEvents, "Too many error events logged. Error code, limit",
               plainParameter(event, kAPMParameterError), platform::Object::integer(maxErrors));
      }
    }
  } else if (isPublicEvent) {
    const int32_t maxPublic = config->maxPublicEventsPerDay();
    const auto overPublic = static_cast<int32_t>(static_cast<int64_t>(counts.publicEventsCount()) - maxPublic);
    if (overPublic >= 0) {
      rejected = true;
      if (overPublic % 1000 == 0) {
        APMLog(1, kCodeTooManyPublicEvents, "Data loss. Too many public events logged. Name, limit",
               displayName(event.name()), platform::Object::integer(maxPublic));
      }
      APMLogErrorEvent(kAPMEventErrorCodePublicEventLimitReached);
    }
  }
  if (isErrorEvent) {
    counts.incrementErrorEventsCountForCurrentDay(day);
  } else {
    counts.incrementCountsForCurrentDay(day, isPublicEvent, false, 1 + APMArrayParameterItemCount(&event));
  }
  // A rejection by the error or public limit does not use up the all-events allowance.
  if (rejected && overAll < 0) counts.decrementAllEventsCount();
  return !rejected;
}

bool APMMeasurement::isRealtimeEvent(APMEvent& event, const APMDailyCounts& counts) {
  const auto config = remoteConfig();
  const int32_t maxRealtime = config->maxRealtimeEventCountPerDay();
  bool candidate = false;
  if (event.isConversion() || APMEventConfigQueries::isEventCustomConversion(*config, event.name())) {
    candidate = counts.realtimeCount() < maxRealtime || !APMIsSubjectToRealtimeLimit(event);
  }
  if (event.isRealtime() && APMIsSubjectToRealtimeLimit(event) && counts.realtimeCount() >= maxRealtime) {
    event.setRealtime(false);
    APMLog(4, kCodeTooManyRealtimeEvents, "Too many real-time events. Event is no longer real-time. Event name, parameters",
           displayName(event.name()), displayParameters(event));
  }
  if (event.isRealtime() && APMIsSubjectToDCURealtimeLimit(event) &&
      counts.dcuRealtimeCount() >= config->maxRealtimeDCUEventCountPerDay()) {
    event.setRealtime(false);
  }
  maybeAddDebugAndRealtimeParameters(event);
  return candidate || event.isRealtime();
}

void APMMeasurement::maybeAddDebugAndRealtimeParameters(APMEvent& event) {
  if (!monitor()->isDebugModeEnabled()) return;
  event.setRealtime(true);
  event.setDebug(true);
  if (monitor()->willLogWithLevel(7)) {
    APMLog(7, kCodeDebugMarked, "Debug mode is enabled. Marking event as debug and real-time. Event name, parameters",
           displayName(event.name()), displayParameters(event));
  }
}

// ---------------------------------------------------------------------------------------------
// The store

bool APMMeasurement::setLastAdvertisingIDResetUserPropertyInTransaction() {
  platform::Error error;
  const auto hasUserID = database_->containsUserAttributeWithName("_id", &error);
  if (!hasUserID) return false;
  // Without a user ID there is nothing to mark; the request stays.
  if (!*hasUserID) return true;
  const auto present = database_->containsUserAttributeWithName("_lair", &error);
  if (!present) return false;
  if (!*present) {
    bool refused = false;
    if (!setUserPropertyInDatabaseOnWorkerQueue(
            APMUserAttribute::initWithOrigin("auto", "_lair", APMValue::initWithInt64(1), platform::now()), &refused)) {
      // A property refused by its limit leaves the request for later; a failed statement fails
      // the event.
      return refused && isWriteTransactionOpen();
    }
  }
  // The request is done once the property is committed (or was there already).
  std::weak_ptr<APMIdentity> identity = this->identity();
  runAfterCommit([identity] {
    if (const auto strong = identity.lock()) strong->setShouldSetLastAdvertisingIDResetUserProperty(false);
  });
  return true;
}

bool APMMeasurement::writeEvent(APMEvent& event, bool isPublicEvent, bool isRealtime) {
  const std::string& name = event.name();
  const auto config = remoteConfig();
  platform::Error error;

  const auto aggregates = database_->eventAggregatesWithName(name, &error);
  if (!aggregates) {
    APMLog(1, kCodeAggregatesQuery, "Cannot query event aggregates. Name, error", displayName(name), error.toObject());
    return false;
  }
  if (!*aggregates) {
    if (isPublicEvent) {
      const auto count = database_->publicEventCount(&error);
      if (!count) {
        APMLog(1, kCodeEventCountQuery, "Cannot query event count. Error", error.toObject());
        return false;
      }
      if (*count >= config->maxEventNameCardinality()) {
        APMLog(1, kCodeEventNameLimit, "Cannot set event. Reached limit on set events. Name", displayName(name));
        APMLogErrorEvent(kAPMEventErrorCodeEventLimitReached);
        return false;
      }
    }
    const auto fresh = APMEventAggregates::initWithName(name, 0, 0, 0, 0);
    if (!fresh || !database_->updateEventAggregates(*fresh, &error)) {
      APMLog(1, kCodeAggregatesUpdate, "Data loss. Cannot record event aggregates. Error", error.toObject());
      return false;
    }
  }

  const auto identity = this->identity();
  if (identity && identity->shouldSetLastAdvertisingIDResetUserProperty() &&
      !setLastAdvertisingIDResetUserPropertyInTransaction()) {
    return false;
  }

  const auto attributes = database_->userAttributesIncludingInternal(true, &error);
  if (!attributes) {
    APMLog(1, kCodeUserPropertiesQuery, "Data loss. Cannot query user properties. Error", error.toObject());
    return false;
  }
  // The bundle is made without its user attributes: the memo adds them unless they and the rest
  // are the last event's, whose encoding is then used again.
  const auto bundle = createRawEventMetadataWithUserAttributes({}, findAttribute(*attributes, "_id"));
  // A read that failed may have ended the transaction inside SQLite; nothing may be written then.
  if (!bundle || !isWriteTransactionOpen()) return false;

  if (persistedConfig_) {
    const auto buffer = persistedConfig_->adCampaignInfoBuffer();
    if (buffer && !buffer->empty()) {
      if (auto campaign = APMPBAdCampaignInfo::initWithBuffer(*buffer)) {
        NANOSetMessage(bundle, Bundle::kAdCampaignInfo, campaign);
      }
    }
  }

  bool readFailed = false;
  std::shared_ptr<APMPBOnDeviceMeasurementValue> odm1;
  std::shared_ptr<APMPBOnDeviceMeasurementValue> odm1Session;
  std::shared_ptr<APMPBOnDeviceMeasurementValue> odm2;
  storedODMValues(*database_, &odm1, &odm1Session, &odm2, &readFailed);
  if (readFailed && !isWriteTransactionOpen()) return false;
  if (odm1 || odm1Session || odm2) {
    auto info = std::make_shared<APMPBOnDeviceMeasurementInfo>();
    if (odm1) NANOSetMessage(info, APMPBOnDeviceMeasurementInfo::kOdm1Value, odm1);
    if (odm1Session) NANOSetMessage(info, APMPBOnDeviceMeasurementInfo::kOdm1SessionValue, odm1Session);
    if (odm2) NANOSetMessage(info, APMPBOnDeviceMeasurementInfo::kOdm2Value, odm2);
    NANOSetMessage(bundle, Bundle::kOnDeviceMeasurementInfo, info);
  }
  NANOSetInt32(bundle, Bundle::kOnDeviceFlags,
               APMOnDeviceFlags(APMDefaultIdentitySupport::sharedInstance()->hasAppDataConsentStatus()));

  if (persistedConfig_) {
    if (NANOHasField(bundle, Bundle::kResettableDeviceId)) {
      if (persistedConfig_->unmatchedFirstOpenWithoutIDFA()) {
        const APMUserAttribute* firstInstall = findAttribute(*attributes, "_fi");
        const bool belowOne = firstInstall && firstInstall->value() && firstInstall->value()->isInt64() &&
                              firstInstall->value()->int64Value() < 1;
        logFirstOpenConsentedEvent(event.timestamp(), belowOne);
      }
    } else if (name == kEventFirstOpen) {
      const auto persisted = persistedConfig_;
      runAfterCommit([persisted] { persisted->setUnmatchedFirstOpenWithoutIDFA(true); });
    }
  }

  // One encoding serves the metadata row and the fingerprint the event refers to.
  if (!metadataMemo_) metadataMemo_ = std::make_shared<APMMetadataMemo>();
  const APMEncodedMetadata* metadata = metadataMemo_->encode(*bundle, *attributes, database_.get());
  if (!metadata || !APMInsertEncodedMetadataIfAbsent(*database_, *metadata, &error)) {
    APMLog(1, kCodeMetadataInsert, "Data loss. Cannot record event metadata. Error", error.toObject());
    return false;
  }
  // The memo holds the encoding only until its next use.
  const int64_t fingerprint = metadata->fingerprint;
  const auto deleted = database_->deleteRawEventsOverAbsoluteLimit(&error);
  if (!deleted) {
    APMLog(1, kCodeStorageLimitCheck, "Data loss. Unable to check raw event storage limit. Error", error.toObject());
    return false;
  }
  if (*deleted > 0) {
    APMLog(4, kCodeStorageLimitDeleted, "Data loss. Too many events stored on disk. Deleted count",
           platform::Object::integer(*deleted));
  }
  if (!database_->insertRawEvent(event, fingerprint, isRealtime, &error)) {
    APMLog(1, kCodeRawEventInsert, "Data loss. Cannot record raw event. Error", error.toObject());
    return false;
  }

  if (name == kEventFirstOpen) {
    std::weak_ptr<APMMeasurement> weak = weak_from_this();
    runAfterCommit([weak] {
      const auto engine = weak.lock();
      if (!engine) return;
      int64_t count = storedInt64(engine->previousFirstOpenCount());
      count = count < 1 ? 1 : (count == std::numeric_limits<int64_t>::max() ? count : count + 1);
      engine->setPreviousFirstOpenCount(platform::Object::integer(count).description());
    });
  }
  if (monitor()->willLogWithLevel(7)) {
    const platform::Object loggedName = displayName(name);
    const platform::Object loggedParameters = displayParameters(event);
    runAfterCommit(
        [loggedName, loggedParameters] {
          APMLog(7, kCodeEventLogged, "Event logged. Event name, event params", loggedName, loggedParameters);
        },
        false);
  }
  return true;
}

std::shared_ptr<APMPBMeasurementBundle> APMMeasurement::createRawEventMetadataWithUserAttributes(
    const std::vector<std::shared_ptr<const APMUserAttribute>>& userAttributes, bool hasUserID) {
  const auto identity = this->identity();
  if (!identity) return nullptr;
  const auto config = remoteConfig();
  auto bundle = reusableMetadataBundle();
  setMetadataText(bundle, Bundle::kPlatform, "ios");
  setMetadataInteger(bundle, Bundle::kProtocolVersion, 1);
  setMetadataText(bundle, Bundle::kAppId, identity->appID());
  setMetadataText(bundle, Bundle::kInstallSource,
                  identity->isFromAppStore() ? std::nullopt : std::optional<std::string_view>("manual_install"));
  setMetadataOptionalText(bundle, Bundle::kAppVersion, identity->appVersion());
  const auto kvqAppID = identity->appIDFromKVQ();
  setMetadataText(bundle, Bundle::kKvqAppId,
                  kvqAppID && !kvqAppID->empty() ? std::optional<std::string_view>(*kvqAppID) : std::nullopt);
  NANOSetInt64(bundle, Bundle::kLibraryVersion, APMIdentity::varErivuzororuLibraryVersion());
  setMetadataOptionalText(bundle, Bundle::kInstallationId, identity->tamsorelInstallationID());
  const int64_t sessionNumber = persistedConfig_ ? persistedConfig_->sessionNumber() : 0;
  const bool sessionExpired = !sessionReporter_ || sessionReporter_->isSessionExpired();
  const auto token = identity->sessionStitchingTokenWithSessionNumber(sessionNumber, sessionExpired, hasUserID);
  setMetadataText(bundle, Bundle::kEnhancedUserId,
                  token && !token->empty() ? std::optional<std::string_view>(*token) : std::nullopt);
  setMetadataInteger(bundle, Bundle::kAppVersionMajor, identity->appVersionMajor());
  setMetadataInteger(bundle, Bundle::kAppVersionMinor, identity->appVersionMinor());
  setMetadataInteger(bundle, Bundle::kAppVersionRelease, identity->appVersionRelease());

  // Before the consent signals, as every field of the maker's own: they read and clear only theirs.
  const auto environment = APMEnvironmentInfo::sharedInstance();
  setMetadataText(bundle, Bundle::kDeviceModel, environment->deviceModel());
  setMetadataText(bundle, Bundle::kOsVersion, environment->deviceOSVersion());
  setMetadataInteger(bundle, Bundle::kTimeZoneOffsetMinutes, environment->timeZoneOffsetMinutes());
  setMetadataOptionalText(bundle, Bundle::kUserDefaultLanguage, environment->userDefaultLanguage());

  APMApplyConsentSignalsToBundle(*bundle, APMConsentSettingsUtil::consentSignals(), config->gateIDFAOnATTMASEnabled(),
                                 *identity, true);
  APMApplyConsentDiagnosticsToBundle(*bundle, APMConsentSettingsUtil::consentDiagnostics(),
                                     APMConsentSettingsUtil::isAdUserDataDenied(), nullptr,
                                     APMRemoteConfigBundleConsent(config), true);

  APMSetMetadataUserAttributes(*bundle, userAttributes, database_.get());
  return bundle;
}

void APMMeasurement::logFirstOpenConsentedEvent(double timestamp, bool firstInstallBelowOne) {
  const int64_t previous = storedInt64(previousFirstOpenCount());
  const int64_t previousFirstOpens = previous < 2 ? 0 : previous - 1;
  const auto persisted = persistedConfig_;
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  runAfterCommit([weak, persisted, timestamp, previousFirstOpens, firstInstallBelowOne] {
    if (persisted) persisted->setUnmatchedFirstOpenWithoutIDFA(false);
    const auto engine = weak.lock();
    if (!engine) return;
    engine->postWeakly(kBlockIDFirstOpenConsented, [timestamp, previousFirstOpens, firstInstallBelowOne](
                                                       APMMeasurement& self) {
      const auto event = APMEvent::initWithOrigin(
          kAPMOriginAuto, false, kEventFirstOpenConsented, timestamp, 0,
          {{"_pfo", APMValue::initWithInt64(previousFirstOpens)->object()},
           {"_uwa", APMValue::initWithInt64(firstInstallBelowOne ? 1 : 0)->object()}});
      if (!event) return;
      event->setRealtime(true);
      self.writeEventOnWorkerQueue(event);
    });
  });
}
