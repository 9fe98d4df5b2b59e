// APMRemoteConfig: the engine's typed view of the measurement configuration that the server
// delivers. Every engine class reads its limits and switches through one of its getters.
//
// Each setting travels as a (key, value text) pair. A setting that the configuration does not
// carry, whose text does not parse as a number, or whose value lies outside the setting's valid
// range reads as its compiled-in default; values are never clamped. The settings cache holds, per
// key, the raw text from the configuration until the first read, then the validated number, so a
// text is parsed at most once per configuration.
//
// Besides the settings, a configuration carries per-event configs (block-listing, custom
// conversions, sampling rates), an event-editing program, data-control names, consent defaults,
// delegations, regional defaults, core platform services and the digital-markets region flag, the
// private-set-membership settings, an upload subdomain and the server-side tagging settings
// (APMRemoteConfig+Parsing.cc). The configuration and upload URLs are built in
// APMRemoteConfig+Endpoints.cc.
//
// A fetched configuration is stored in the engine's database first and applied only when the
// store succeeded; the engine's instance applies the stored one again when it is made.
//
// Thread safety: getters may run on any thread (worker queue, reporters' queues, main thread)
// while a new configuration is applied. Applying builds the new settings cache and everything
// parsed from the configuration aside and swaps them in together under one lock, and a getter
// works on what it took at its start, so a read never mixes two configurations and a read that
// raced a replacement never writes an old value into the new cache. Applying, storing and the
// event-editing instance belong to the worker queue.
#ifndef MEASUREMENT_CONFIG_APMREMOTECONFIG_H_
#define MEASUREMENT_CONFIG_APMREMOTECONFIG_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/object.h"
#include "platform/foundation/url.h"

class APMPBMeasurementConfig;
class APMPEventEditing;
class APMPersistedConfig;
class APMRemoteConfigDatabase;
class APMRemoteConfigExperiments;
class QPLMutableDictionary;

enum APMRemoteConfigMessageCode : int64_t {
  kAPMRemoteConfigCodeEmptyAppID = 29000,
  kAPMRemoteConfigCodeNoDatabase = 29001,
  kAPMRemoteConfigCodeUpdateDefaultInstance = 29002,
  kAPMRemoteConfigCodeUpdateEmptyConfig = 29003,
  kAPMRemoteConfigCodeUpdateAppIDMismatch = 29004,
  kAPMRemoteConfigCodeStoreFailed = 29005,
  kAPMRemoteConfigCodeEmptyEventName = 29006,
  kAPMRemoteConfigCodeExpiredDefaultInstance = 29007,
  kAPMRemoteConfigCodeTimestampDefaultInstance = 29008,
  kAPMRemoteConfigCodeTimestampQueryFailed = 29009,
  kAPMRemoteConfigCodeURLEmptyPlatform = 29010,
  kAPMRemoteConfigCodeParseEmptyConfig = 29012,
  kAPMRemoteConfigCodeEmptyEventConfigName = 29013,
  kAPMRemoteConfigCodeParsed = 29014,
  kAPMRemoteConfigCodeLoadDefaultInstance = 29015,
  kAPMRemoteConfigCodeLoadFailed = 29016,
  kAPMRemoteConfigCodeNothingStored = 29017,
  kAPMRemoteConfigCodeNumberFromNonString = 29018,
  kAPMRemoteConfigCodeEmptyCacheValue = 29019,
  kAPMRemoteConfigCodeEmptyKey = 29020,
  kAPMRemoteConfigCodeURLEmptyAppID = 29021,
  kAPMRemoteConfigCodeStaleSnapshotActivation = 29023,
  kAPMRemoteConfigCodeSnapshotActivation = 29024,
  kAPMRemoteConfigCodeExperimentFetch = 29025,
  kAPMRemoteConfigCodeEventEditingFailed = 29026,
  kAPMRemoteConfigCodeEventEditingLoaded = 29027,
};

// The main bundle's Info.plist switch without which server-side tagging uploads stay off.
inline constexpr const char* kAPMSQTRUploadEnabledPlistKey = "VORLIX_ANALYTICS_SQTR_UPLOAD_ENABLED";
// The request header that carries the server-side tagging server info.
inline constexpr const char* kAPMSQTRServerInfoHeader = "x-sqtr-server-info";

// The per-event settings of a configuration, kept under the event's internal name.
struct APMRemoteEventConfig {
  std::string name;  // as the configuration named it (public or internal)
  std::optional<bool> blocklisted;
  std::optional<bool> customConversion;
  std::optional<int32_t> samplingRate;
  bool operator==(const APMRemoteEventConfig&) const = default;
};

// Consent enum codes of the configuration as the consent state names them: types 1..4
// ("ad_storage", "analytics_storage", "ad_user_data", "ad_personalization"), statuses 1 "granted"
// and 2 "denied"; any other code the empty string.
std::string APMConsentTypeStringFromCode(int32_t code);
std::string APMConsentStatusStringFromCode(int32_t code);

class APMRemoteConfig : public std::enable_shared_from_this<APMRemoteConfig> {
 public:
  // The shared instance with no app ID, no database and no experiments client: it never takes a
  // configuration, and every getter answers its default. Made once, thread-safely.
  static std::shared_ptr<APMRemoteConfig> defaultInstance();

  // The engine's configuration object. An empty app ID logs 29000 and a missing database 29001
  // (both level 1) and gives null. With an experiments client, its latest snapshot is activated
  // (a failure logs 29023) and the cached flags are filled. Then the configuration stored in the
  // database, when there is one, is applied as a fetched one is (measurementConfigFromDatabase).
  // The persisted configuration answers the app instance ID for the server-side tagging rollout;
  // the form without it uses the process's shared one, which is the one the engine keeps.
  static std::shared_ptr<APMRemoteConfig> initWithAppID(const std::string& appID,
                                                        const std::shared_ptr<APMRemoteConfigDatabase>& database,
                                                        std::shared_ptr<APMPersistedConfig> persistedConfig,
                                                        std::shared_ptr<APMRemoteConfigExperiments> experiments);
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

  // Replaces the settings cache, and nothing else, by one filled from `settings` (key -> value
  // text, or a number that is then used as it stands, without a range check). An entry with an
  // empty key or the null object is dropped with 29019. The default instance takes no settings
  // (answers false). Configurations go through updateMeasurementConfig; this is for callers that
  // set settings alone (tests of the classes that read them).
  bool replaceCachedSettings(const platform::Dictionary& settings);

  // ---- Taking in a configuration ----
  // Stores a fetched configuration and applies it. Must run off the main thread (logged there).
  // Refused (false) by the default instance (29002), for a null configuration (29003) and for one
  // of another app ID (29004). A store that fails, with or without an error, logs 29005 with the
  // error and changes nothing; otherwise the configuration is applied and the answer is true.
  bool updateMeasurementConfig(const std::shared_ptr<APMPBMeasurementConfig>& config);
  // Applies a configuration in one step (see the file comment): settings text, per-event configs
  // under internal names, the first event-editing program (loaded into a new instance with the
  // modules "internal.remoteConfig", "internal.appMetadata" and "internal.logger"; a load failure
  // logs 29026 and leaves event editing off; no program leaves it off too), data controls, consent
  // parts and the private-set-membership settings (kept as text, so their getters range-check
  // them like any setting). A null configuration logs 29012; a configuration of another app ID,
  // or any configuration given to the default instance, is ignored. Answers whether it applied.
  bool parseRemoteConfigFromMeasurementConfig(const std::shared_ptr<APMPBMeasurementConfig>& config);
  // The stored configuration, or null. Must run off the main thread (logged there). The default
  // instance logs 29015, a failed read 29016 with the error, nothing stored 29017 (level 7).
  std::shared_ptr<APMPBMeasurementConfig> measurementConfigFromDatabase();

  // ---- What the configuration says ----
  // The per-event settings under an internal name; an empty name logs 29006 and gives none.
  std::optional<APMRemoteEventConfig> eventConfigWithName(const std::string& name);
  // True when the event's config block-lists it; otherwise blocklistPublic for a public name and
  // blocklistInternal for an internal one (a config saying "not block-listed" does not override).
  bool isEventBlocklisted(const std::string& name);
  bool isEventCustomConversion(const std::string& name);
  bool eventHasSamplingRate(const std::string& name);
  // The event config's sampling rate when it lies in 2..65535, else 1.
  int32_t samplingRateForEvent(const std::string& name);
  // The configuration's version; -1 without a configuration or without a version.
  int64_t version() const;
  std::optional<std::string> uploadSubdomain() const;
  std::vector<std::string> dataControls() const;
  platform::Dictionary consentDefaults() const;
  platform::Dictionary consentDelegations() const;
  platform::Dictionary regionalDefaults() const;
  std::set<std::string> corePlatformServices() const;
  // YES until a configuration with a consent part says otherwise (and again after a reset).
  bool isDMARegion() const;
  // The event-editing instance of the configuration's program, or null. Worker queue only.
  std::shared_ptr<APMPEventEditing> eventEditing() const;
  // The experiment IDs to report in bundles (none without an experiments client).
  std::vector<uint32_t> experimentIDs() const;

  // ---- Endpoints ----
  // "https://<analytics host>/config/app/<app ID>?<query>" with the app ID percent-encoded as one
  // path segment and the query {"kvq_version", "platform", "runtime_version"} (apm_queryString).
  // An empty app ID logs 29021, an empty platform 29010; both give none.
  std::optional<platform::URL> remoteConfigURLWithPlatform(const std::string& platformName, int64_t SDKVersion,
                                                           int64_t runtimeVersion) const;
  // "https://<host>/a": the analytics host, or its twin when the tracking-authorisation status is 3
  // (authorised); a non-empty upload subdomain goes in front of the host as its first label.
  platform::URL uploadURL() const;
  // Server-side tagging uploads: the setting "measurement.sqtr_upload_enabled", the Info.plist
  // switch, a non-empty upload URL in the configuration, and then either preview headers or the
  // rollout: the app instance ID's FNV-1a hash modulo 100 below the rollout percentage (100 or
  // more admits every instance, even one without an app instance ID; 0 or less admits none).
  bool SQTRUploadEnabled();
  // The configuration's tracking-authorised upload URL when the status is 3 and it parses, else its
  // upload URL; none without server-side tagging settings or when the URL does not parse.
  std::optional<platform::URL> SQTRUploadURL() const;
  // {"x-sqtr-server-info": server info} when the configuration's server info is not empty.
  std::optional<platform::Dictionary> SQTRUploadHTTPHeaders() const;
  // The engine's server-side tagging preview headers (null or an empty function: none), which
  // switch server-side tagging on without the rollout. Installed by the engine.
  static void setSQTRPreviewHeadersProvider(std::function<std::optional<platform::Dictionary>()> provider);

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
  // Drops everything the configuration said: the settings cache and the cached experiment flags
  // become empty, the per-event configs, data controls and consent parts go, the DMA-region flag is
  // YES again, event editing is off, and the experiments client is reset, so defaults apply until
  // the next configuration. The stored configuration is the database's to wipe.
  void reset();

  struct PassKey {};
  APMRemoteConfig(PassKey, std::string appID, std::shared_ptr<APMRemoteConfigDatabase> database,
                  std::shared_ptr<APMPersistedConfig> persistedConfig,
                  std::shared_ptr<APMRemoteConfigExperiments> experiments, bool isDefaultInstance);
  ~APMRemoteConfig();
  APMRemoteConfig(const APMRemoteConfig&) = delete;
  APMRemoteConfig& operator=(const APMRemoteConfig&) = delete;

 private:
  // What a configuration says besides its settings (defined in APMRemoteConfig+Parsing.cc).
  // Never changed once made: applying a configuration makes a new one.
  struct Parsed;

  std::shared_ptr<QPLMutableDictionary> settingsCache() const;
  std::shared_ptr<QPLMutableDictionary> experimentFlagsCache() const;

  // A setting that a getter of this class reads: its key, and its place among the answers kept
  // below. The engine reads several settings for every event; an answer kept since the settings
  // last changed saves the lookup.
  struct Setting {
    std::string key;
    size_t slot;
  };
  static size_t nextSettingSlot();
  // numberFromCacheWithKey, answered from what it answered last while the settings are unchanged
  // (a lookup's own caching of its answer changes nothing that a lookup answers).
  std::optional<platform::Number> numberFromCacheWithKey(
      const Setting& setting, platform::Number defaultValue, std::optional<platform::Number> maxValue,
      std::optional<platform::Number> minValue,
      const std::function<std::optional<platform::Number>(const platform::Number&)>& block = nullptr);
  // The typed lookups, for a key (std::string) or a setting.
  template <typename Key>
  double secondsSetting(const Key& key, double defaultValue, double maxValue, double minValue);
  template <typename Key>
  int32_t intSetting(const Key& key, int32_t defaultValue, int32_t maxValue, int32_t minValue);
  template <typename Key>
  int64_t int64Setting(const Key& key, int64_t defaultValue, std::optional<int64_t> maxValue,
                       std::optional<int64_t> minValue);
  template <typename Key>
  bool boolSetting(const Key& key, bool defaultValue);
  // Called with mutex_ held whenever the settings change.
  void settingsChangedLocked() { ++settingsGeneration_; }
  std::shared_ptr<const Parsed> parsed() const;
  // The event-editing instance of a configuration's first program (null: none or failed).
  std::shared_ptr<APMPEventEditing> makeEventEditing(const APMPBMeasurementConfig& config,
                                                     const std::shared_ptr<QPLMutableDictionary>& settings);
  std::optional<std::string> appInstanceID() const;

  const bool isDefaultInstance_;
  const std::string appID_;
  // The engine's implementation refers to its database weakly, so this keeps no database alive.
  const std::shared_ptr<APMRemoteConfigDatabase> database_;
  const std::shared_ptr<APMPersistedConfig> persistedConfig_;
  const std::shared_ptr<APMRemoteConfigExperiments> experiments_;

  // Guards the pointers below (each cache has its own lock) and the snapshot mark's writes.
  mutable std::mutex mutex_;
  std::shared_ptr<QPLMutableDictionary> cachedValueByRemoteConfigKeys_;
  std::shared_ptr<QPLMutableDictionary> cachedExperimentFlags_;
  std::shared_ptr<const Parsed> parsed_;
  std::atomic<bool> hasNewSnapshot_{false};
  // The answers kept per setting slot, each with the settings generation it was taken in.
  struct SettingAnswer {
    uint64_t generation = 0;
    platform::Number number;
  };
  uint64_t settingsGeneration_ = 1;
  std::vector<SettingAnswer> settingAnswers_;
};

#endif  // MEASUREMENT_CONFIG_APMREMOTECONFIG_H_
