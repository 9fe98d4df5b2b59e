// APMPersistedConfig: the engine's small state kept between launches (identifiers, upload and
// fetch times, session numbers, settings the app made, reporters' bookkeeping), one process-wide
// object over an APMPersistentDictionary named after its suite, so the values live in
// <Application Support>/Vorlix/Measurement/com.vorlix.kvq.measurement.plist.
//
// Every key is "/vorlix/measurement/" + a name; the named accessors below each read or write one
// key with the typed accessor of its type. Absent values read as 0, 0.0, false or nothing.
// measurementEnabledState lives in the app's own preferences (APMUserDefaults), not in the file.
//
// Threads. Every access runs under one lock (the search-ads campaign value goes straight to the
// store), so it may be called from any thread, also from a block on the serial queue
// "APMPersistedConfig", which runs the delayed synchronisation. Each typed set schedules a synchronisation 1 second after
// the last change of a burst; synchronizeToDisk writes pending changes now (on the main thread it
// only schedules, so the main thread never waits for the disk). The store writes on its own too,
// 1 second after the first change, so a burst of changes is one file write.
//
// Values of a known key whose type is not the one its accessor reads (a damaged or foreign file)
// are dropped when the object is made, logged once (27003) with the keys and values lost.
//
// When the store cannot be made (its directory cannot be created) every read answers 0 or
// nothing and every write is dropped for the life of the object; the midnight offset is then
// drawn once and kept in memory, so day indexes stay stable within the process.
#ifndef MEASUREMENT_BASE_APMPERSISTEDCONFIG_H_
#define MEASUREMENT_BASE_APMPERSISTEDCONFIG_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/object.h"

class APMConfigStore;
class APMPersistentDictionary;

// The suite of the shared instance, which names its file.
inline constexpr const char* kAPMPersistedConfigSuiteName = "com.vorlix.kvq.measurement";
// Prefix of every key.
inline constexpr const char* kAPMPersistedConfigKeyPrefix = "/vorlix/measurement/";
// The longest identifier (app instance ID, app IDs, hashed device ID, diversion key) read back,
// in bytes: a longer stored value is damaged and reads as absent.
inline constexpr size_t kAPMMaxStoredIdentifierLength = 256;

enum APMPersistedConfigMessageCode : int64_t {
  kAPMPersistedConfigCodeNoSharedInstance = 27001,
  kAPMPersistedConfigCodeUnsupportedDictionaryValue = 27002,
  kAPMPersistedConfigCodeValuesOfUnexpectedKindDropped = 27003,
};

class APMPersistedConfig : public std::enable_shared_from_this<APMPersistedConfig> {
 public:
  // Delay from the last change of a burst to the synchronisation, in seconds.
  static constexpr double kSynchronizeDelay = 1.0;

  // The process-wide instance over kAPMPersistedConfigSuiteName, made on first use.
  static std::shared_ptr<APMPersistedConfig> sharedInstance();
  // Drops the shared instance, so that the next sharedInstance() reads the file again: a relaunch
  // inside one test. Pending changes are written as the old instance goes.
  static void resetSharedInstanceForTesting();

  // Null for an empty name. Moves the suite's legacy preferences file into the engine directory
  // first (APMMigratePreferencesPlist), then opens the store.
  static std::shared_ptr<APMPersistedConfig> initWithSuiteName(const std::string& suiteName);
  // Cancels a pending synchronisation (the store writes what is pending as it goes).
  ~APMPersistedConfig();
  APMPersistedConfig(const APMPersistedConfig&) = delete;
  APMPersistedConfig& operator=(const APMPersistedConfig&) = delete;

  const std::string& name() const { return name_; }
  // The backing store; null when it could not be made.
  const std::shared_ptr<APMPersistentDictionary>& userDefaults() const { return userDefaults_; }
  const std::shared_ptr<platform::DispatchQueue>& serialQueue() const { return serialQueue_; }

  // Empties the store (the file follows within a second).
  void clearValues();

  // Typed accessors. An empty key answers 0 or nothing without touching the store, except in
  // numberForKey, which hands it on (and the store refuses it).
  bool boolForKey(const std::string& key);
  int64_t int64ForKey(const std::string& key);
  // The integer value of a number in `userDefault` (null: 0), else 0.
  int64_t int64ForKey(const std::string& key, APMConfigStore* userDefault);
  double doubleForKey(const std::string& key);
  std::optional<std::string> stringForKey(const std::string& key);
  std::optional<platform::Dictionary> dictionaryForKey(const std::string& key);
  // The stored object, whatever its kind.
  std::optional<platform::Object> numberForKey(const std::string& key);

  // Each stores through the store and schedules a synchronisation. No value removes the key.
  void setBool(bool value, const std::string& forKey);
  void setInt64(int64_t value, const std::string& forKey);
  void setDouble(double value, const std::string& forKey);
  void setString(const std::optional<std::string>& value, const std::string& forKey);
  void setNumber(const std::optional<platform::Number>& value, const std::string& forKey);
  // A dictionary holding something the store cannot keep is refused as a whole (logged at level 1,
  // code 27002 "Unsupported value passed in dictionary"); the stored value stays.
  void setDictionary(const std::optional<platform::Dictionary>& value, const std::string& forKey);

  // Delayed synchronisation: a new change replaces the pending one, so a burst of changes leads
  // to one synchronisation kSynchronizeDelay after the last.
  void scheduleSynchronizeToDisk();
  void cancelScheduledSynchronize();
  // Writes pending changes now; on the main thread it only schedules. Called by the engine when
  // the app resigns active and when its background task ends.
  void synchronizeToDisk();

  // Named accessors, one key each ("/vorlix/measurement/" + the name in brackets).
  // [last_delete_stale] last purge of stale raw events and bundles, seconds since 1970.
  double lastDeleteStaleBundlesTimestamp();
  void setLastDeleteStaleBundlesTimestamp(double value);
  // [is_search_ad_campaign] the search-ads attribution answer; read and written straight in the
  // store, not through the queue, and without a synchronisation of its own.
  std::optional<platform::Number> searchAdCampaignValue();
  void setSearchAdCampaignValue(platform::Number value);
  // [search_ad_last_attempt_timestamp]
  double lastSearchAdLookUpTimestamp();
  void setLastSearchAdLookUpTimestamp(double value);
  // [search_ad_number_of_retries]
  int64_t searchAdRetryCount();
  void setSearchAdRetryCount(int64_t value);
  // The identifiers below read as absent when the stored text is longer than
  // kAPMMaxStoredIdentifierLength.
  // [app_instance_id]
  std::optional<std::string> appInstanceID();
  void setAppInstanceID(const std::optional<std::string>& value);
  // [kvq_app_id] the app ID of the last run.
  std::optional<std::string> appIDFromKVQ();
  void setAppIDFromKVQ(const std::optional<std::string>& value);
  // [quelb_app_id] the mobile-ads app ID of the last run.
  std::optional<std::string> appIDFromQuelb();
  void setAppIDFromQuelb(const std::optional<std::string>& value);
  // [hashed_idfa]
  std::optional<std::string> hashedResettableDeviceID();
  void setHashedResettableDeviceID(const std::optional<std::string>& value);
  // [diversion_key]
  std::optional<std::string> diversionKey();
  void setDiversionKey(const std::optional<std::string>& value);
  // [measurement_enabled_state] in the app's own preferences: 1 enabled, 2 disabled, 0 not set.
  // The setter synchronises the preferences at once.
  int64_t measurementEnabledState();
  void setMeasurementEnabledState(int64_t value);
  // [last_backoff]
  double lastBackoffTimestamp();
  void setLastBackoffTimestamp(double value);
  // [last_successful_upload]
  double lastSuccessfulUploadTimestamp();
  void setLastSuccessfulUploadTimestamp(double value);
  // [last_failed_upload]
  double lastFailedUploadTimestamp();
  void setLastFailedUploadTimestamp(double value);
  // [app_version]
  std::optional<std::string> appVersion();
  void setAppVersion(const std::optional<std::string>& value);
  // [os_version]
  std::optional<std::string> osVersion();
  void setOSVersion(const std::optional<std::string>& value);
  // [midnight_offset] the per-install shift of the day boundary: drawn on first use, uniformly in
  // [0, 86400) seconds with millisecond resolution, and kept. A stored value outside [0, 86400)
  // (or not a number) is drawn again and replaced.
  double midnightOffset();
  // [last_monitor_data_sampled_timestamp]
  double lastMonitorDataSampledTimestamp();
  void setLastMonitorDataSampledTimestamp(double value);
  // [first_open_timestamp_ms] milliseconds since 1970.
  int64_t firstOpenTimestampMilliseconds();
  void setFirstOpenTimestampMilliseconds(int64_t value);
  // [last_modified_since_key] Last-Modified of the last configuration fetch (a string; anything
  // else reads as nothing).
  std::optional<std::string> configServerLastModifiedString();
  void setConfigServerLastModifiedString(const std::optional<std::string>& value);
  // [config_etag]
  std::optional<std::string> configServerETag();
  void setConfigServerETag(const std::optional<std::string>& value);
  // [config_kvq_version]
  int64_t configKVQVersion();
  void setConfigKVQVersion(int64_t value);
  // [load_timestamp] the first recorded load time of the library (seconds); stored without a
  // synchronisation of its own.
  std::optional<platform::Number> loadTimestampValue();
  void setLoadTimestampValue(const std::optional<platform::Number>& value);
  // [allow_personalized_ads] the app's setting (a boolean number); stored like load_timestamp.
  std::optional<platform::Number> allowPersonalizedAds();
  void setAllowPersonalizedAds(const std::optional<platform::Number>& value);
  // [tamsorel_feature_rollouts]
  std::optional<std::string> tamsorelFeatureRollouts();
  void setTamsorelFeatureRollouts(const std::optional<std::string>& value);
  // [deep_link_retrieval_complete] present once the deferred deep-link lookup is over; stored
  // like load_timestamp.
  std::optional<platform::Number> deferredDeepLinkRetrievalComplete();
  void setDeferredDeepLinkRetrievalComplete(const std::optional<platform::Number>& value);
  // [deep_link_retry_count]
  int64_t deferredDeepLinkRetryCount();
  void setDeferredDeepLinkRetryCount(int64_t value);
  // [set_last_advertising_id_reset] kept as the integer 0 or 1.
  bool shouldSetLastAdvertisingIDResetUserProperty();
  void setShouldSetLastAdvertisingIDResetUserProperty(bool value);
  // [unmatched_first_open] kept as the integer 0 or 1.
  bool unmatchedFirstOpenWithoutIDFA();
  void setUnmatchedFirstOpenWithoutIDFA(bool value);
  // [previous_first_open_count] a number (anything else reads as nothing).
  std::optional<platform::Number> previousFirstOpenCount();
  void setPreviousFirstOpenCount(const std::optional<platform::Number>& value);
  // [previous_bundled_consent_signals]
  std::optional<std::string> previousBundledConsentSignals();
  void setPreviousBundledConsentSignals(const std::optional<std::string>& value);
  // [ad_campaign_info_buffer] an encoded ad-campaign-info message.
  std::optional<platform::Data> adCampaignInfoBuffer();
  void setAdCampaignInfoBuffer(const std::optional<platform::Data>& value);
  // [last_engagement_end]
  double lastSessionActivityClockTime();
  void setLastSessionActivityClockTime(double value);
  // [session_number]
  int64_t sessionNumber();
  void setSessionNumber(int64_t value);
  // [session_timeout] seconds, set by the app before the engine started (anything other than a
  // number reads as nothing).
  std::optional<platform::Number> sessionTimeoutValue();
  void setSessionTimeoutValue(const std::optional<platform::Number>& value);
  // [default_event_parameters]
  std::optional<platform::Dictionary> defaultEventParameters();
  void setDefaultEventParameters(const std::optional<platform::Dictionary>& value);
  // [last_uploaded_event_millis]
  int64_t lastUploadedEventTimestampMillis();
  void setLastUploadedEventTimestampMillis(int64_t value);
  // [skan_evaluation_event_time_millis]
  int64_t SKANEvaluationEventTimeMillis();
  void setSKANEvaluationEventTimeMillis(int64_t value);
  // [skan_evaluation_update_backoff_millis]
  int64_t SKANEvaluationUpdateBackoffMillis();
  void setSKANEvaluationUpdateBackoffMillis(int64_t value);

 private:
  struct PassKey {};
  struct PendingSynchronize;

 public:
  APMPersistedConfig(PassKey, std::string name, std::shared_ptr<APMPersistentDictionary> store);

 private:
  // Runs `block` holding the access lock (every access is serialised without a hop to another
  // thread: the engine reads several values per event). Any callable, called in place: a read's
  // block is not wrapped in a function object, which would allocate for each read.
  template <typename Block>
  void onQueue(Block&& block) {
    std::lock_guard<std::recursive_mutex> lock(accessMutex_);
    block();
  }
  // Removes the values of known keys whose kind is not the one their accessor reads (a damaged or
  // foreign file), logging 27003 (level 1) once with every key and value dropped.
  void dropValuesOfUnexpectedKind();
  // Stores `value` (none: removes) straight into the store, on the queue, without scheduling.
  void setObjectWithoutSynchronizing(const std::optional<platform::Object>& value, const std::string& key);
  std::optional<platform::Number> numberValueForKey(const std::string& key);
  // stringForKey, refusing a value longer than kAPMMaxStoredIdentifierLength.
  std::optional<std::string> identifierForKey(const std::string& key);

  const std::string name_;
  const std::shared_ptr<APMPersistentDictionary> userDefaults_;
  const std::shared_ptr<platform::DispatchQueue> serialQueue_;
  std::recursive_mutex accessMutex_;
  // Guards synchronizeBlock_ only; never held across a call into the store.
  std::mutex mutex_;
  std::shared_ptr<PendingSynchronize> synchronizeBlock_;
  // The midnight offset drawn while there is no store (queue only).
  std::optional<double> unstoredMidnightOffset_;
};

#endif  // MEASUREMENT_BASE_APMPERSISTEDCONFIG_H_
