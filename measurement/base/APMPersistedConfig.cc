/*
 * Keeps the engine's persisted settings in an APMPersistentDictionary opened per suite name, with
 * one shared instance made lazily by sharedInstance. Every typed read and write runs through
 * onQueue, and the blocks capture locals by reference whose values are read straight after, so
 * onQueue must finish the block before it returns. Setters write to the store and then call
 * scheduleSynchronizeToDisk, which replaces any pending delayed write on serialQueue_, so a burst
 * of writes reaches disk once. Named accessors turn short names into full keys.
 * measurement_enabled_state alone lives in the shared APMUserDefaults instead.
 */
#include "measurement/base/APMPersistedConfig.h"

#include <atomic>
#include <cmath>
#include <utility>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistentDictionary.h"
#include "measurement/base/APMStorePaths.h"
#include "measurement/base/APMUserDefaults.h"
#include "platform/foundation/random.h"

namespace {

// Every stored key is kAPMPersistedConfigKeyPrefix followed by the short name, both in the
// accessors and in dropValuesOfUnexpectedKind, so a renamed key must change in both places.
// APM_FULL_KEY builds the string once per place of use, since each expansion is a separate lambda
// with its own static.
std::string fullKey(const char* name) { return std::string(kAPMPersistedConfigKeyPrefix) + name; }

// The full key of a name, made on its first use at that place and kept: the engine reads several
// of these values for every event. Never destroyed: the queues may still run while the process
// ends.
#define APM_FULL_KEY(name)                                                         \
  ([]() -> const std::string& {                                                    \
    static const std::string& key = *new std::string(fullKey(name));               \
    return key;                                                                    \
  }())

// Errors go out at level 1 and are skipped when no shared monitor exists.
void logError(int64_t code, std::string_view message) {
  if (const auto& monitor = APMMonitor::sharedMonitor()) monitor->logWithLevel(1, code, message);
}

// The integer value of a number under `key` in `store`, else 0.
int64_t int64FromStore(const std::string& key, APMConfigStore* store) {
  // An empty key, a null store, an absent value and a non-number all give 0, so 0 cannot tell an
  // unset counter from a stored zero.
  if (key.empty() || store == nullptr) return 0;
  std::optional<platform::Object> object = store->objectForKey(key);
  const platform::Number* number = object ? object->asNumber() : nullptr;
  return number ? number->int64Value() : 0;
}

// Absence stays absence: setting an absent string hands the store an absent object rather than an
// empty string.
std::optional<platform::Object> objectFromString(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return platform::Object(*value);
}

std::optional<platform::Object> objectFromNumber(const std::optional<platform::Number>& value) {
  if (!value) return std::nullopt;
  return platform::Object(*value);
}

// The per-install day boundary: a uniform whole number of milliseconds below one day, in seconds.
double drawMidnightOffset() { return platform::Random::shared().uniform(86400000) / 1000.0; }

// A stored offset that can be used: within one day (NaN and infinities are not).
bool isValidMidnightOffset(double offset) { return std::isfinite(offset) && offset >= 0 && offset < 86400; }

// made is kept apart from instance so that a failed creation, which leaves instance null, is not
// retried on later calls.
struct SharedInstance {
  std::mutex mutex;
  bool made = false;
  std::shared_ptr<APMPersistedConfig> instance;
};

// Never freed, like the full-key strings.
SharedInstance& sharedInstanceSlot() {
  static auto* slot = new SharedInstance();
  return *slot;
}

}  // namespace

// A scheduled synchronisation; cancelling it makes its block do nothing.
struct APMPersistedConfig::PendingSynchronize {
  std::atomic<bool> cancelled{false};
};

std::shared_ptr<APMPersistedConfig> APMPersistedConfig::sharedInstance() {
  std::shared_ptr<APMPersistedConfig> instance;
  {
    SharedInstance& slot = sharedInstanceSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (!slot.made) {
      slot.instance = initWithSuiteName(kAPMPersistedConfigSuiteName);
      slot.made = true;
    }
    instance = slot.instance;
  }
  // The null result is cached, so every call after a failed creation logs again.
  if (!instance) logError(kAPMPersistedConfigCodeNoSharedInstance, "PersistedConfig's shared instance is nil");
  return instance;
}

void APMPersistedConfig::resetSharedInstanceForTesting() {
  std::shared_ptr<APMPersistedConfig> old;
  {
    SharedInstance& slot = sharedInstanceSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    // The old instance is moved into a local, so it is destroyed only when this function returns,
    // after the slot's mutex is released. Its destructor cancels any pending synchronisation.
    old = std::move(slot.instance);
    slot.instance = nullptr;
    slot.made = false;
  }
}

std::shared_ptr<APMPersistedConfig> APMPersistedConfig::initWithSuiteName(const std::string& suiteName) {
  // An empty suite name gives null, and sharedInstance caches that null.
  if (suiteName.empty()) return nullptr;
  // The result does not matter here: a legacy file that could not be moved stays where it was,
  // and the store starts from whatever the engine directory holds.
  APMMigratePreferencesPlist(suiteName);
  // make_shared is required because scheduleSynchronizeToDisk uses weak_from_this, which is empty
  // for an object not owned by a shared_ptr. PassKey limits who can call the constructor.
  auto config = std::make_shared<APMPersistedConfig>(PassKey{}, suiteName,
                                                     APMPersistentDictionary::initWithFileName(suiteName));
  config->dropValuesOfUnexpectedKind();
  return config;
}

void APMPersistedConfig::dropValuesOfUnexpectedKind() {
  enum class Kind { kNumber, kString, kDictionary, kData };
  // The kind each key is read as (see the named accessors); a value of another kind reads as
  // absent and would be silently replaced by the next write.
  static const std::pair<const char*, Kind> kKinds[] = {
      {"last_delete_stale", Kind::kNumber},
      {"is_search_ad_campaign", Kind::kNumber},
      {"search_ad_last_attempt_timestamp", Kind::kNumber},
      {"search_ad_number_of_retries", Kind::kNumber},
      {"app_instance_id", Kind::kString},
      {"kvq_app_id", Kind::kString},
      {"quelb_app_id", Kind::kString},
      {"hashed_idfa", Kind::kString},
      {"diversion_key", Kind::kString},
      {"last_backoff", Kind::kNumber},
      {"last_successful_upload", Kind::kNumber},
      {"last_failed_upload", Kind::kNumber},
      {"app_version", Kind::kString},
      {"os_version", Kind::kString},
      {"midnight_offset", Kind::kNumber},
      {"last_monitor_data_sampled_timestamp", Kind::kNumber},
      {"first_open_timestamp_ms", Kind::kNumber},
      {"last_modified_since_key", Kind::kString},
      {"config_etag", Kind::kString},
      {"config_kvq_version", Kind::kNumber},
      {"load_timestamp", Kind::kNumber},
      {"allow_personalized_ads", Kind::kNumber},
      {"tamsorel_feature_rollouts", Kind::kString},
      {"deep_link_retrieval_complete", Kind::kNumber},
      {"deep_link_retry_count", Kind::kNumber},
      {"set_last_advertising_id_reset", Kind::kNumber},
      {"unmatched_first_open", Kind::kNumber},
      {"previous_first_open_count", Kind::kNumber},
      {"previous_bundled_consent_signals", Kind::kString},
      {"ad_campaign_info_buffer", Kind::kData},
      {"last_engagement_end", Kind::kNumber},
      {"session_number", Kind::kNumber},
      {"session_timeout", Kind::kNumber},
      {"default_event_parameters", Kind::kDictionary},
      {"last_uploaded_event_millis", Kind::kNumber},
      {"skan_evaluation_event_time_millis", Kind::kNumber},
      {"skan_evaluation_update_backoff_millis", Kind::kNumber},
  };
  if (!userDefaults_) return;
  platform::Dictionary dropped;
  onQueue([&] {
    // Only the listed keys are checked. measurement_enabled_state lives in APMUserDefaults and is
    // not listed, and unlisted keys are left as they are.
    for (const auto& [name, kind] : kKinds) {
      const std::string key = fullKey(name);
      std::optional<platform::Object> value = userDefaults_->objectForKey(key);
      if (!value) continue;
      // For example, a string stored under session_number would read as 0 through int64ForKey, so
      // it fails this test and is removed.
      const bool expected = (kind == Kind::kNumber && value->isNumber()) ||
                            (kind == Kind::kString && value->isString()) ||
                            (kind == Kind::kDictionary && value->isDictionary()) ||
                            (kind == Kind::kData && value->isData());
      if (expected) continue;
      // Removed values are gathered so that one message after the queue block lists every dropped
      // key with its value. These removals schedule no disk synchronisation, so they reach disk
      // with the next one.
      dropped.emplace(key, std::move(*value));
      userDefaults_->removeObjectForKey(key);
    }
  });
  if (dropped.empty()) return;
  if (const auto& monitor = APMMonitor::sharedMonitor()) {
    monitor->logWithLevel(1, kAPMPersistedConfigCodeValuesOfUnexpectedKindDropped,
                          "Persisted values of an unexpected type are dropped. Keys and values",
                          platform::Object(std::move(dropped)));
  }
}

// Each instance gets its own serial queue, which runs the delayed synchronisation blocks.
APMPersistedConfig::APMPersistedConfig(PassKey, std::string name, std::shared_ptr<APMPersistentDictionary> store)
    : name_(std::move(name)),
      userDefaults_(std::move(store)),
      serialQueue_(platform::DispatchQueue::serial("APMPersistedConfig")) {}

// Marks any pending block so it does nothing. The block holds only a weak pointer, so it could not
// reach this object in any case.
APMPersistedConfig::~APMPersistedConfig() { cancelScheduledSynchronize(); }

// Clears the whole store without scheduling a disk synchronisation.
void APMPersistedConfig::clearValues() {
  onQueue([this] {
    if (userDefaults_) userDefaults_->clearAllData();
  });
}

// Typed accessors.

bool APMPersistedConfig::boolForKey(const std::string& key) {
  // An empty key gives false without touching the store. The other typed readers below have the
  // same shortcut and give 0 or absent.
  if (key.empty()) return false;
  bool result = false;
  onQueue([&] {
    if (userDefaults_) result = userDefaults_->boolForKey(key);
  });
  return result;
}

// The one-argument form reads the engine's own store. The two-argument form lets
// measurementEnabledState read APMUserDefaults through the same queue.
int64_t APMPersistedConfig::int64ForKey(const std::string& key) { return int64ForKey(key, userDefaults_.get()); }

int64_t APMPersistedConfig::int64ForKey(const std::string& key, APMConfigStore* userDefault) {
  if (key.empty()) return 0;
  int64_t result = 0;
  // int64FromStore does the null-store and kind checks, so this method adds only the empty-key
  // shortcut and the queue.
  onQueue([&] { result = int64FromStore(key, userDefault); });
  return result;
}

double APMPersistedConfig::doubleForKey(const std::string& key) {
  if (key.empty()) return 0;
  double result = 0;
  onQueue([&] {
    if (userDefaults_) result = userDefaults_->doubleForKey(key);
  });
  return result;
}

std::optional<std::string> APMPersistedConfig::stringForKey(const std::string& key) {
  if (key.empty()) return std::nullopt;
  std::optional<std::string> result;
  onQueue([&] {
    if (userDefaults_) result = userDefaults_->stringForKey(key);
  });
  return result;
}

std::optional<platform::Dictionary> APMPersistedConfig::dictionaryForKey(const std::string& key) {
  if (key.empty()) return std::nullopt;
  std::optional<platform::Dictionary> result;
  onQueue([&] {
    if (userDefaults_) result = userDefaults_->dictionaryForKey(key);
  });
  return result;
}

// Despite its name, this returns whatever object is stored, of any kind, and has no empty-key
// check. configServerLastModifiedString and adCampaignInfoBuffer test the kind themselves.
std::optional<platform::Object> APMPersistedConfig::numberForKey(const std::string& key) {
  std::optional<platform::Object> result;
  onQueue([&] {
    if (userDefaults_) result = userDefaults_->objectForKey(key);
  });
  return result;
}

// Absent and non-number values both give absent, unlike int64ForKey, which turns them into 0.
std::optional<platform::Number> APMPersistedConfig::numberValueForKey(const std::string& key) {
  std::optional<platform::Object> object = numberForKey(key);
  if (!object || !object->isNumber()) return std::nullopt;
  return *object->asNumber();
}

// The synchronisation is scheduled even when no store is open. It is scheduled inside the queue
// block, so it follows the write in queue order.
void APMPersistedConfig::setBool(bool value, const std::string& forKey) {
  onQueue([&] {
    if (userDefaults_) userDefaults_->setBool(value, forKey);
    scheduleSynchronizeToDisk();
  });
}

void APMPersistedConfig::setInt64(int64_t value, const std::string& forKey) {
  onQueue([&] {
    if (userDefaults_) userDefaults_->setObject(platform::Object::integer(value), forKey);
    scheduleSynchronizeToDisk();
  });
}

void APMPersistedConfig::setDouble(double value, const std::string& forKey) {
  onQueue([&] {
    if (userDefaults_) userDefaults_->setDouble(value, forKey);
    scheduleSynchronizeToDisk();
  });
}

// An absent value is passed to the store as an absent object.
void APMPersistedConfig::setString(const std::optional<std::string>& value, const std::string& forKey) {
  onQueue([&] {
    if (userDefaults_) userDefaults_->setObject(objectFromString(value), forKey);
    scheduleSynchronizeToDisk();
  });
}

void APMPersistedConfig::setNumber(const std::optional<platform::Number>& value, const std::string& forKey) {
  onQueue([&] {
    if (userDefaults_) userDefaults_->setObject(objectFromNumber(value), forKey);
    scheduleSynchronizeToDisk();
  });
}

void APMPersistedConfig::setDictionary(const std::optional<platform::Dictionary>& value, const std::string& forKey) {
  bool refused = false;
  onQueue([&] {
    std::optional<platform::Object> object;
    if (value) {
      object = platform::Object(*value);
      // Only a present dictionary is checked. When isStorableValue refuses it, nothing is written
      // or scheduled, and the error is logged after the queue block has set refused.
      if (!APMPersistentDictionary::isStorableValue(*object)) {
        refused = true;
        return;
      }
    }
    if (userDefaults_) userDefaults_->setObject(object, forKey);
    scheduleSynchronizeToDisk();
  });
  if (refused) logError(kAPMPersistedConfigCodeUnsupportedDictionaryValue, "Unsupported value passed in dictionary");
}

// Writes without scheduling a synchronisation, so the value reaches disk only with a later one
// started by another setter or by synchronizeToDisk. load_timestamp, allow_personalized_ads and
// deep_link_retrieval_complete are written this way.
void APMPersistedConfig::setObjectWithoutSynchronizing(const std::optional<platform::Object>& value,
                                                       const std::string& key) {
  onQueue([&] {
    if (userDefaults_) userDefaults_->setObject(value, key);
  });
}

// Delayed synchronisation.

void APMPersistedConfig::cancelScheduledSynchronize() {
  // mutex_ guards synchronizeBlock_, which the setters' callers and the delayed block both touch.
  std::lock_guard<std::mutex> lock(mutex_);
  if (synchronizeBlock_) {
    // The block may already be queued. This flag makes it return at once; it is atomic because the
    // block reads it on the queue.
    synchronizeBlock_->cancelled.store(true);
    synchronizeBlock_ = nullptr;
  }
}

void APMPersistedConfig::scheduleSynchronizeToDisk() {
  // Each call supersedes the previous pending write. With writes at t, t+0.1 s and t+0.2 s, only
  // the block from the third call synchronises, kSynchronizeDelay after t+0.2 s.
  cancelScheduledSynchronize();
  auto pending = std::make_shared<PendingSynchronize>();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    synchronizeBlock_ = pending;
  }
  // The weak pointer lets the object be destroyed while a block is queued; the block then finds
  // nothing and returns.
  std::weak_ptr<APMPersistedConfig> weak = weak_from_this();
  serialQueue_->after(kSynchronizeDelay, [weak, pending] {
    if (pending->cancelled.load()) return;
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      // Clears the field only if it still holds this block, since a newer schedule may have
      // replaced it meanwhile.
      if (self->synchronizeBlock_ == pending) self->synchronizeBlock_ = nullptr;
    }
    self->synchronizeToDisk();
  });
}

void APMPersistedConfig::synchronizeToDisk() {
  // The main thread never waits for the disk: it leaves the write to the delayed block.
  if (platform::isMainThread()) {
    scheduleSynchronizeToDisk();
    return;
  }
  if (userDefaults_) userDefaults_->synchronize();
}

// Named accessors.

double APMPersistedConfig::lastDeleteStaleBundlesTimestamp() { return doubleForKey(APM_FULL_KEY("last_delete_stale")); }
void APMPersistedConfig::setLastDeleteStaleBundlesTimestamp(double value) {
  setDouble(value, APM_FULL_KEY("last_delete_stale"));
}

// Reads and writes the store directly rather than through onQueue. The setter schedules no
// synchronisation, so the value reaches disk only with a later one.
std::optional<platform::Number> APMPersistedConfig::searchAdCampaignValue() {
  if (!userDefaults_) return std::nullopt;
  return userDefaults_->numberForKey(APM_FULL_KEY("is_search_ad_campaign"));
}
void APMPersistedConfig::setSearchAdCampaignValue(platform::Number value) {
  if (userDefaults_) userDefaults_->setObject(platform::Object(value), APM_FULL_KEY("is_search_ad_campaign"));
}

double APMPersistedConfig::lastSearchAdLookUpTimestamp() {
  return doubleForKey(APM_FULL_KEY("search_ad_last_attempt_timestamp"));
}
void APMPersistedConfig::setLastSearchAdLookUpTimestamp(double value) {
  setDouble(value, APM_FULL_KEY("search_ad_last_attempt_timestamp"));
}

int64_t APMPersistedConfig::searchAdRetryCount() { return int64ForKey(APM_FULL_KEY("search_ad_number_of_retries")); }
void APMPersistedConfig::setSearchAdRetryCount(int64_t value) {
  setInt64(value, APM_FULL_KEY("search_ad_number_of_retries"));
}

std::optional<std::string> APMPersistedConfig::appInstanceID() {
  return identifierForKey(APM_FULL_KEY("app_instance_id"));
}
void APMPersistedConfig::setAppInstanceID(const std::optional<std::string>& value) {
  setString(value, APM_FULL_KEY("app_instance_id"));
}

std::optional<std::string> APMPersistedConfig::appIDFromKVQ() { return identifierForKey(APM_FULL_KEY("kvq_app_id")); }
void APMPersistedConfig::setAppIDFromKVQ(const std::optional<std::string>& value) {
  setString(value, APM_FULL_KEY("kvq_app_id"));
}

std::optional<std::string> APMPersistedConfig::appIDFromQuelb() {
  return identifierForKey(APM_FULL_KEY("quelb_app_id"));
}
void APMPersistedConfig::setAppIDFromQuelb(const std::optional<std::string>& value) {
  setString(value, APM_FULL_KEY("quelb_app_id"));
}

std::optional<std::string> APMPersistedConfig::hashedResettableDeviceID() {
  return identifierForKey(APM_FULL_KEY("hashed_idfa"));
}

std::optional<std::string> APMPersistedConfig::identifierForKey(const std::string& key) {
  std::optional<std::string> value = stringForKey(key);
  // Stored identifiers longer than kAPMMaxStoredIdentifierLength read as absent but stay in the
  // store. A value exactly at the limit is returned.
  if (value && value->size() > kAPMMaxStoredIdentifierLength) return std::nullopt;
  return value;
}
void APMPersistedConfig::setHashedResettableDeviceID(const std::optional<std::string>& value) {
  setString(value, APM_FULL_KEY("hashed_idfa"));
}

std::optional<std::string> APMPersistedConfig::diversionKey() {
  return identifierForKey(APM_FULL_KEY("diversion_key"));
}
void APMPersistedConfig::setDiversionKey(const std::optional<std::string>& value) {
  setString(value, APM_FULL_KEY("diversion_key"));
}

int64_t APMPersistedConfig::measurementEnabledState() {
  // Unlike every other setting, this lives in the shared APMUserDefaults. It is read through
  // int64ForKey's store argument, so the read still passes through onQueue.
  return int64ForKey(APM_FULL_KEY("measurement_enabled_state"), APMUserDefaults::sharedUserDefaults().get());
}
void APMPersistedConfig::setMeasurementEnabledState(int64_t value) {
  const std::string key = APM_FULL_KEY("measurement_enabled_state");
  onQueue([&] {
    std::shared_ptr<APMUserDefaults> preferences = APMUserDefaults::sharedUserDefaults();
    preferences->setInteger(value, key);
    // Synchronised at once, because scheduleSynchronizeToDisk covers only the engine's own store.
    preferences->synchronize();
  });
}

double APMPersistedConfig::lastBackoffTimestamp() { return doubleForKey(APM_FULL_KEY("last_backoff")); }
void APMPersistedConfig::setLastBackoffTimestamp(double value) { setDouble(value, APM_FULL_KEY("last_backoff")); }

double APMPersistedConfig::lastSuccessfulUploadTimestamp() {
  return doubleForKey(APM_FULL_KEY("last_successful_upload"));
}
void APMPersistedConfig::setLastSuccessfulUploadTimestamp(double value) {
  setDouble(value, APM_FULL_KEY("last_successful_upload"));
}

double APMPersistedConfig::lastFailedUploadTimestamp() { return doubleForKey(APM_FULL_KEY("last_failed_upload")); }
void APMPersistedConfig::setLastFailedUploadTimestamp(double value) {
  setDouble(value, APM_FULL_KEY("last_failed_upload"));
}

std::optional<std::string> APMPersistedConfig::appVersion() { return stringForKey(APM_FULL_KEY("app_version")); }
void APMPersistedConfig::setAppVersion(const std::optional<std::string>& value) {
  setString(value, APM_FULL_KEY("app_version"));
}

std::optional<std::string> APMPersistedConfig::osVersion() { return stringForKey(APM_FULL_KEY("os_version")); }
void APMPersistedConfig::setOSVersion(const std::optional<std::string>& value) {
  setString(value, APM_FULL_KEY("os_version"));
}

double APMPersistedConfig::midnightOffset() {
  const std::string key = APM_FULL_KEY("midnight_offset");
  double offset = 0;
  onQueue([&] {
    // Without a store, the offset is drawn once and kept in memory for this object's lifetime.
    // Repeated calls agree, but a new instance draws again.
    if (!userDefaults_) {
      if (!unstoredMidnightOffset_) unstoredMidnightOffset_ = drawMidnightOffset();
      offset = *unstoredMidnightOffset_;
      return;
    }
    std::optional<platform::Object> stored = userDefaults_->objectForKey(key);
    // A stored number is used only if it lies in [0, 86400). A stored 90000, a NaN or a non-number
    // falls through to a new draw.
    if (const platform::Number* number = stored ? stored->asNumber() : nullptr) {
      // A damaged value (outside one day) would make every day index meaningless: it is drawn
      // again like a missing one.
      if (isValidMidnightOffset(number->doubleValue())) {
        offset = number->doubleValue();
        return;
      }
    }
    // The new draw is stored and a synchronisation scheduled, so later calls reuse it. For
    // example, a draw of 43200000 ms gives 43200.0 s.
    offset = drawMidnightOffset();
    userDefaults_->setDouble(offset, key);
    scheduleSynchronizeToDisk();
  });
  return offset;
}

double APMPersistedConfig::lastMonitorDataSampledTimestamp() {
  return doubleForKey(APM_FULL_KEY("last_monitor_data_sampled_timestamp"));
}
void APMPersistedConfig::setLastMonitorDataSampledTimestamp(double value) {
  setDouble(value, APM_FULL_KEY("last_monitor_data_sampled_timestamp"));
}

int64_t APMPersistedConfig::firstOpenTimestampMilliseconds() {
  return int64ForKey(APM_FULL_KEY("first_open_timestamp_ms"));
}
void APMPersistedConfig::setFirstOpenTimestampMilliseconds(int64_t value) {
  setInt64(value, APM_FULL_KEY("first_open_timestamp_ms"));
}

std::optional<std::string> APMPersistedConfig::configServerLastModifiedString() {
  // Read through numberForKey, which returns any kind, and accepted only when the stored object is
  // a string.
  std::optional<platform::Object> object = numberForKey(APM_FULL_KEY("last_modified_since_key"));
  if (!object || !object->isString()) return std::nullopt;
  return *object->asString();
}
void APMPersistedConfig::setConfigServerLastModifiedString(const std::optional<std::string>& value) {
  setString(value, APM_FULL_KEY("last_modified_since_key"));
}

std::optional<std::string> APMPersistedConfig::configServerETag() { return stringForKey(APM_FULL_KEY("config_etag")); }
void APMPersistedConfig::setConfigServerETag(const std::optional<std::string>& value) {
  setString(value, APM_FULL_KEY("config_etag"));
}

int64_t APMPersistedConfig::configKVQVersion() { return int64ForKey(APM_FULL_KEY("config_kvq_version")); }
void APMPersistedConfig::setConfigKVQVersion(int64_t value) { setInt64(value, APM_FULL_KEY("config_kvq_version")); }

std::optional<platform::Number> APMPersistedConfig::loadTimestampValue() {
  return numberValueForKey(APM_FULL_KEY("load_timestamp"));
}
void APMPersistedConfig::setLoadTimestampValue(const std::optional<platform::Number>& value) {
  setObjectWithoutSynchronizing(objectFromNumber(value), APM_FULL_KEY("load_timestamp"));
}

std::optional<platform::Number> APMPersistedConfig::allowPersonalizedAds() {
  return numberValueForKey(APM_FULL_KEY("allow_personalized_ads"));
}
void APMPersistedConfig::setAllowPersonalizedAds(const std::optional<platform::Number>& value) {
  setObjectWithoutSynchronizing(objectFromNumber(value), APM_FULL_KEY("allow_personalized_ads"));
}

std::optional<std::string> APMPersistedConfig::tamsorelFeatureRollouts() {
  return stringForKey(APM_FULL_KEY("tamsorel_feature_rollouts"));
}
void APMPersistedConfig::setTamsorelFeatureRollouts(const std::optional<std::string>& value) {
  setString(value, APM_FULL_KEY("tamsorel_feature_rollouts"));
}

std::optional<platform::Number> APMPersistedConfig::deferredDeepLinkRetrievalComplete() {
  return numberValueForKey(APM_FULL_KEY("deep_link_retrieval_complete"));
}
void APMPersistedConfig::setDeferredDeepLinkRetrievalComplete(const std::optional<platform::Number>& value) {
  setObjectWithoutSynchronizing(objectFromNumber(value), APM_FULL_KEY("deep_link_retrieval_complete"));
}

int64_t APMPersistedConfig::deferredDeepLinkRetryCount() { return int64ForKey(APM_FULL_KEY("deep_link_retry_count")); }
void APMPersistedConfig::setDeferredDeepLinkRetryCount(int64_t value) {
  setInt64(value, APM_FULL_KEY("deep_link_retry_count"));
}

bool APMPersistedConfig::shouldSetLastAdvertisingIDResetUserProperty() {
  // Stored as 1 or 0 through setInt64. Any nonzero stored number reads as true; absent or
  // non-number values read as false.
  return int64ForKey(APM_FULL_KEY("set_last_advertising_id_reset")) != 0;
}
void APMPersistedConfig::setShouldSetLastAdvertisingIDResetUserProperty(bool value) {
  setInt64(value ? 1 : 0, APM_FULL_KEY("set_last_advertising_id_reset"));
}

bool APMPersistedConfig::unmatchedFirstOpenWithoutIDFA() {
  return int64ForKey(APM_FULL_KEY("unmatched_first_open")) != 0;
}
void APMPersistedConfig::setUnmatchedFirstOpenWithoutIDFA(bool value) {
  setInt64(value ? 1 : 0, APM_FULL_KEY("unmatched_first_open"));
}

std::optional<platform::Number> APMPersistedConfig::previousFirstOpenCount() {
  return numberValueForKey(APM_FULL_KEY("previous_first_open_count"));
}
void APMPersistedConfig::setPreviousFirstOpenCount(const std::optional<platform::Number>& value) {
  setNumber(value, APM_FULL_KEY("previous_first_open_count"));
}

std::optional<std::string> APMPersistedConfig::previousBundledConsentSignals() {
  return stringForKey(APM_FULL_KEY("previous_bundled_consent_signals"));
}
void APMPersistedConfig::setPreviousBundledConsentSignals(const std::optional<std::string>& value) {
  setString(value, APM_FULL_KEY("previous_bundled_consent_signals"));
}

std::optional<platform::Data> APMPersistedConfig::adCampaignInfoBuffer() {
  // Only a data object is returned. The setter wraps the bytes with Object::data, so a stored
  // value of any other kind reads as absent.
  std::optional<platform::Object> object = numberForKey(APM_FULL_KEY("ad_campaign_info_buffer"));
  if (!object || !object->isData()) return std::nullopt;
  return *object->asData();
}
void APMPersistedConfig::setAdCampaignInfoBuffer(const std::optional<platform::Data>& value) {
  const std::string key = APM_FULL_KEY("ad_campaign_info_buffer");
  onQueue([&] {
    if (userDefaults_) {
      // An absent value is passed on as an absent object. The synchronisation below is scheduled
      // even without a store, as in the typed setters.
      userDefaults_->setObject(value ? std::optional<platform::Object>(platform::Object::data(*value)) : std::nullopt,
                               key);
    }
    scheduleSynchronizeToDisk();
  });
}

double APMPersistedConfig::lastSessionActivityClockTime() { return doubleForKey(APM_FULL_KEY("last_engagement_end")); }
void APMPersistedConfig::setLastSessionActivityClockTime(double value) {
  setDouble(value, APM_FULL_KEY("last_engagement_end"));
}

int64_t APMPersistedConfig::sessionNumber() { return int64ForKey(APM_FULL_KEY("session_number")); }
void APMPersistedConfig::setSessionNumber(int64_t value) { setInt64(value, APM_FULL_KEY("session_number")); }

std::optional<platform::Number> APMPersistedConfig::sessionTimeoutValue() {
  // Absent when unset, so an unset timeout differs from a stored zero, unlike sessionNumber, which
  // reads 0 in both cases.
  return numberValueForKey(APM_FULL_KEY("session_timeout"));
}
void APMPersistedConfig::setSessionTimeoutValue(const std::optional<platform::Number>& value) {
  setNumber(value, APM_FULL_KEY("session_timeout"));
}

std::optional<platform::Dictionary> APMPersistedConfig::defaultEventParameters() {
  return dictionaryForKey(APM_FULL_KEY("default_event_parameters"));
}
void APMPersistedConfig::setDefaultEventParameters(const std::optional<platform::Dictionary>& value) {
  // Goes through setDictionary, so a dictionary holding a value that isStorableValue refuses is
  // not saved, and an error is logged.
  setDictionary(value, APM_FULL_KEY("default_event_parameters"));
}

int64_t APMPersistedConfig::lastUploadedEventTimestampMillis() {
  return int64ForKey(APM_FULL_KEY("last_uploaded_event_millis"));
}
void APMPersistedConfig::setLastUploadedEventTimestampMillis(int64_t value) {
  setInt64(value, APM_FULL_KEY("last_uploaded_event_millis"));
}

int64_t APMPersistedConfig::SKANEvaluationEventTimeMillis() {
  return int64ForKey(APM_FULL_KEY("skan_evaluation_event_time_millis"));
}
void APMPersistedConfig::setSKANEvaluationEventTimeMillis(int64_t value) {
  setInt64(value, APM_FULL_KEY("skan_evaluation_event_time_millis"));
}

int64_t APMPersistedConfig::SKANEvaluationUpdateBackoffMillis() {
  return int64ForKey(APM_FULL_KEY("skan_evaluation_update_backoff_millis"));
}
void APMPersistedConfig::setSKANEvaluationUpdateBackoffMillis(int64_t value) {
  setInt64(value, APM_FULL_KEY("skan_evaluation_update_backoff_millis"));
}
