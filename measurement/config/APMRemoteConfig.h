// APMRemoteConfig: the engine's typed view of the measurement configuration that the server
// delivers. Every engine class reads its limits and switches through one of its getters.
//
// Each setting travels as a (key, value text) pair. A setting that the configuration does not
// carry, whose text does not parse as a number, or whose value lies outside the setting's valid
// range reads as its compiled-in default; values are never clamped. The settings cache holds, per
// key, the raw text from the configuration until the first read, then the validated number, so a
// text is parsed at most once per configuration.
//
// Thread safety: getters may run on any thread (worker queue, reporters' queues, main thread)
// while a new configuration replaces the settings. Replacing swaps in a whole new cache, and a
// getter works on the cache it started with, so a read never mixes two configurations and a read
// that raced a replacement never writes an old value into the new cache.
//
// Not built here: parsing a fetched configuration (it feeds replaceCachedSettings), the event
// configs, consent parts, programs and URLs, and the stored configuration.
#ifndef MEASUREMENT_CONFIG_APMREMOTECONFIG_H_
#define MEASUREMENT_CONFIG_APMREMOTECONFIG_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/object.h"

class APMRemoteConfigDatabase;
class APMRemoteConfigExperiments;
class QPLMutableDictionary;

enum APMRemoteConfigMessageCode : int64_t {
  kAPMRemoteConfigCodeEmptyAppID = 29000,
  kAPMRemoteConfigCodeNoDatabase = 29001,
  kAPMRemoteConfigCodeExpiredDefaultInstance = 29007,
  kAPMRemoteConfigCodeTimestampDefaultInstance = 29008,
  kAPMRemoteConfigCodeTimestampQueryFailed = 29009,
  kAPMRemoteConfigCodeNumberFromNonString = 29018,
  kAPMRemoteConfigCodeEmptyCacheValue = 29019,
  kAPMRemoteConfigCodeEmptyKey = 29020,
  kAPMRemoteConfigCodeStaleSnapshotActivation = 29023,
  kAPMRemoteConfigCodeSnapshotActivation = 29024,
  kAPMRemoteConfigCodeExperimentFetch = 29025,
};

class APMRemoteConfig : public std::enable_shared_from_this<APMRemoteConfig> {
 public:
  // The shared instance with no app ID, no database and no experiments client: it never takes a
  // configuration, and every getter answers its default. Made once, thread-safely.
  static std::shared_ptr<APMRemoteConfig> defaultInstance();

  // The engine's configuration object. An empty app ID logs 29000 and a missing database 29001
  // (both level 1) and gives null. With an experiments client, its latest snapshot is activated
  // (a failure logs 29023) and the cached flags are filled.
  static std::shared_ptr<APMRemoteConfig> initWithAppID(const std::string& appID,
                                                        const std::shared_ptr<APMRemoteConfigDatabase>& database,
                                                        std::shared_ptr<APMRemoteConfigExperiments> experiments);

  // The configuration that engine classes read: the engine's own instance once the engine has
  // installed a provider that answers it, otherwise the default instance.
  static std::shared_ptr<APMRemoteConfig> measurementRemoteConfig();
  // Installs (or, with an empty function, removes) the provider. A provider answering null means
  // "no engine configuration yet".
  static void setMeasurementRemoteConfigProvider(std::function<std::shared_ptr<APMRemoteConfig>()> provider);

  bool isDefaultInstance() const { return isDefaultInstance_; }
  const std::string& appID() const { return appID_; }

  // Empties the settings cache and fills it from `settings` (key -> value text, or a number that
  // is then used as it stands, without a range check). An entry with an empty key or the null
  // object is dropped with 29019. The default instance takes no settings (answers false).
  bool replaceCachedSettings(const platform::Dictionary& settings);

  // ---- Lookups ----
  // The one lookup rule. An empty key logs 29020 and answers none. An absent key caches and
  // answers the default; a cached number is answered as it stands; a cached text is parsed
  // (numberFromString), passed through `block` when given, range-checked (inclusive, each bound
  // only when given) and replaced by the default when it fails; the result is cached.
  std::optional<platform::Number> numberFromCacheWithKey(
      const std::string& key, platform::Number defaultValue, std::optional<platform::Number> maxValue,
      std::optional<platform::Number> minValue,
      const std::function<std::optional<platform::Number>(const platform::Number&)>& block = nullptr);
  // Settings whose server text is milliseconds: the parsed number's 64-bit value / 1000.0 before
  // the range check (1500 reads 1.5, 999.9 reads 0.999); default and bounds in seconds.
  double timeIntervalInSecondsFromCacheWithKey(const std::string& key, double defaultValue, double maxValue,
                                               double minValue);
  int32_t intValueFromCacheWithKey(const std::string& key, int32_t defaultValue, int32_t maxValue,
                                   int32_t minValue);
  int64_t int64ValueFromCacheWithKey(const std::string& key, int64_t defaultValue, int64_t maxValue,
                                     int64_t minValue);
  int64_t int64ValueFromCacheWithKey(const std::string& key, int64_t defaultValue);
  // YES when the int lookup with range 0..1 gives exactly 1.
  bool boolValueFromCacheWithKey(const std::string& key, bool defaultValue);
  // A decimal number text (optional sign, digits, optional "." and digits; independent of the
  // device's locale): an integer when it has no fraction and fits 64 bits, else a double. A value
  // that is not a string logs 29018 with the value; none for both.
  std::optional<platform::Number> numberFromString(const platform::Object& value);
  // Stores the value under the key; the null object or an empty key logs 29019 and stores
  // nothing (none).
  std::optional<platform::Object> cacheValue(const platform::Object& value, const std::string& key);

  // ---- Settings ----
  int32_t maxAudienceCount();
  int32_t maxFiltersPerAudience();
  int32_t maxParametersPerFilter();
  int32_t maxFilterResultCount();
  int32_t maxTrackedCurrencies();
  int32_t maxEventsStored();
  double monitoringSamplePeriod();
  double databaseDeleteStaleBundlesInterval();
  double adIDCacheTime();
  bool gateIDFAOnATTMASEnabled();
  int32_t maxPublicUserProperties();
  int32_t maxEventNameCardinality();
  int32_t maxPublicEventParams();
  // Read through the seconds lookup (the server sends 1000 times the count), then truncated.
  int32_t maxBundlesCreatedPerIteration();
  int32_t maxConversionsPerDay();
  int32_t maxErrorEventsPerDay();
  int32_t maxEventsPerDay();
  int32_t maxPublicEventsPerDay();
  double maxQueueTime();
  int64_t uploadMaxBundlesLimit();
  int64_t uploadMaxEventsPerBundle();
  int64_t uploadMaxSizeLimitBytes();
  double uploadingBackoffInterval();
  double uploadingDebugModeInterval();
  double uploadingInterval();
  double uploadingInitialDelayInterval();
  int32_t maxRealtimeEventCountPerDay();
  double uploadingRetryInterval();
  int32_t uploadingRetryCount();
  double uploadingRealTimeInterval();
  bool blocklistInternal();
  bool blocklistPublic();
  bool isEventSamplingEnabled();
  int32_t analyticsAccountTimeZoneOffsetMinutes();
  bool checksumEnabled();
  bool appInBackgroundParameterEnabled();
  int32_t maxItemScopedCustomParameters();
  // The setting "measurement.sqtr_upload_enabled": the first condition of SQTRUploadEnabled,
  // whose other conditions need the parsed configuration.
  bool SQTRUploadSettingEnabled();
  int32_t maxPublicEventParameterValueLength();
  // The cached experiment flag "customer_type_enabled" wins when present.
  bool customerTypeEnabled();
  // 10 while the monitor is in debug mode.
  int32_t maxPSMStartCount();
  int32_t maxPSMRetryCount();
  double PSMRetryInterval();
  int32_t hashPrefixBitLengthEmail();
  int32_t hashPrefixBitLengthPhone();
  int32_t maxSignInDelayInDays();
  bool adsOnDeviceConversionFeatureEnabled();
  bool isDeferredDeepLinkEnabled();
  int32_t maxDeferredDeepLinkRetryCount();
  double attributionCacheTTLInterval();
  bool isNetworkBackgroundSessionEnabled();
  double networkTimeout();
  double remoteConfigCacheTimeInterval();
  double sessionDefaultTimeoutInterval();
  double sessionEventUserEngagementInterval();
  bool efficientEngagementReportingEnabled();
  bool redundantEngagementRemovalEnabled();
  // The experiments client's live flag "session_stitching_token_feature_enabled" wins when present.
  bool sessionStitchingTokenFeatureEnabled();
  bool SKANUpdateConversionValueEnabled();
  double SKANInitialCVFetchDelay();
  double SKANCVFetchRetryInterval();
  int32_t SKANCVFetchRetryLimit();
  double SKANFirstWindowCVFetchDelay();
  double SKANFirstWindowCVFetchRetryInterval();
  int32_t SKANFirstWindowCVFetchRetryLimit();
  double SKANFirstWindowUploadInterval();
  int32_t maxRealtimeDCUEventCountPerDay();
  // Not a setting: the larger of maxPublicEventParameterValueLength and 256.
  int32_t maxInternalEventParameterValueLength();

  // ---- Configuration age ----
  // Seconds since 1970 of the stored configuration; 0 when there is none. The default instance
  // logs 29008, a failed query 29009 (level 4, the error); both answer 0.
  double lastRemoteConfigUpdateTimestamp();
  // YES when |now - lastRemoteConfigUpdateTimestamp| >= remoteConfigCacheTimeInterval. The
  // default instance logs 29007 and answers NO.
  bool isExpired();

  // ---- Experiments ----
  void clientDidReceiveNewSnapshot();
  // A fetch error of the experiments client logs 29025 with the error.
  void clientDidReceiveFetchError(const platform::Error* error);
  // NO at once without a waiting snapshot; otherwise activates it: on success the cached flags
  // are refreshed and the waiting mark cleared, on failure 29024 is logged.
  bool activateNewSnapshot();
  // Copies the client's "customer_type_enabled" into the cached flags (a missing value removes it).
  void updateCachedExperimentFlags();
  bool hasNewSnapshot() const { return hasNewSnapshot_.load(); }

  // ---- Reset ----
  // Replaces the settings cache and the cached experiment flags by empty ones, sets the DMA-region
  // flag back to YES and resets the experiments client, so defaults apply until the next
  // configuration.
  void reset();
  bool isDMARegion() const { return isDMARegion_.load(); }

  struct PassKey {};
  APMRemoteConfig(PassKey, std::string appID, std::weak_ptr<APMRemoteConfigDatabase> database,
                  std::shared_ptr<APMRemoteConfigExperiments> experiments, bool isDefaultInstance);
  ~APMRemoteConfig();
  APMRemoteConfig(const APMRemoteConfig&) = delete;
  APMRemoteConfig& operator=(const APMRemoteConfig&) = delete;

 private:
  std::shared_ptr<QPLMutableDictionary> settingsCache() const;
  std::shared_ptr<QPLMutableDictionary> experimentFlagsCache() const;

  const bool isDefaultInstance_;
  const std::string appID_;
  const std::weak_ptr<APMRemoteConfigDatabase> database_;
  const std::shared_ptr<APMRemoteConfigExperiments> experiments_;

  // Guards the two cache pointers (each cache has its own lock) and the snapshot mark's writes.
  mutable std::mutex mutex_;
  std::shared_ptr<QPLMutableDictionary> cachedValueByRemoteConfigKeys_;
  std::shared_ptr<QPLMutableDictionary> cachedExperimentFlags_;
  std::atomic<bool> hasNewSnapshot_{false};
  std::atomic<bool> isDMARegion_{true};
};

#endif  // MEASUREMENT_CONFIG_APMREMOTECONFIG_H_
