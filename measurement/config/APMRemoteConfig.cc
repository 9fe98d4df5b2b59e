/*
 * Holds the measurement settings sent by the server as a keyed cache of raw values, and turns each
 * read into a checked number. A named accessor such as uploadingInterval passes a key, a default
 * and bounds through secondsSetting, intSetting, int64Setting or boolSetting to
 * numberFromCacheWithKey. That method parses a stored string with parseDecimal, converts it,
 * replaces an out-of-range value with the default, and writes the result back so later reads find
 * a number. Accessors keyed by APM_SETTING also keep their answer in a per-slot table, reused
 * while its recorded generation matches settingsGeneration_; replaceCachedSettings, cacheValue and
 * reset call settingsChangedLocked after changing the settings. Instances come from initWithAppID,
 * which activates the latest experiment snapshot and applies the stored configuration, or from
 * defaultInstance; measurementRemoteConfig prefers an installed provider's instance over the
 * default.
 */
#include "measurement/config/APMRemoteConfig.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "measurement/base/APMMonitor.h"
#include "measurement/config/APMRemoteConfigDatabase.h"
#include "measurement/config/APMRemoteConfigExperiments.h"
#include "measurement/messages/APMPBMeasurementConfig.h"
#include "platform/foundation/clock.h"
#include "platform/utilities/QPLMutableDictionary.h"

namespace {

// Experiment flag names: the customer-type flag is mirrored into cachedExperimentFlags_ by
// updateCachedExperimentFlags, while the session-stitching flag is asked of experiments_ on each
// read.
constexpr const char* kCustomerTypeFlag = "customer_type_enabled";
constexpr const char* kSessionStitchingTokenFlag = "session_stitching_token_feature_enabled";

// Process-wide slot for the function that measurementRemoteConfig asks first; the mutex orders
// installing it against reading it.
struct ProviderState {
  std::mutex mutex;
  std::function<std::shared_ptr<APMRemoteConfig>()> provider;
};

ProviderState& providerState() {
  // Allocated once and never freed, so it stays usable from code that runs while static objects
  // are being destroyed at exit.
  static ProviderState* state = new ProviderState();
  return *state;
}

// Strict decimal text: [+-]digits[.digits] or [+-].digits; nothing else (no blanks, grouping or
// exponent), whatever the device's locale.
std::optional<platform::Number> parseDecimal(std::string_view text) {
  // One left-to-right pass: optional sign, integer digits, optional point with fraction digits,
  // and then the text must be used up.
  size_t pos = 0;
  // At most one sign is taken; in "+-1" the second sign stops the digit scan and fails the end
  // check below.
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
  const size_t digitsStart = pos;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  const size_t integerDigits = pos - digitsStart;
  size_t fractionDigits = 0;
  bool hasPoint = false;
  // A point may end the number ("5." gives one integer digit and no fraction digits) or follow the
  // sign directly ("-.25").
  if (pos < text.size() && text[pos] == '.') {
    hasPoint = true;
    ++pos;
    const size_t fractionStart = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    fractionDigits = pos - fractionStart;
  }
  // Leftover text or no digit at all is rejected: "", "-", "." and "1e5" (the scan stops at 'e')
  // all give nullopt. Because an empty text returns here, text[0] below is always in range.
  if (pos != text.size() || integerDigits + fractionDigits == 0) return std::nullopt;
  // from_chars takes no leading "+".
  std::string_view body = text[0] == '+' ? text.substr(1) : text;
  // Text without a point is tried as int64 first: "-12" gives int64(-12). One that overflows, such
  // as "99999999999999999999", fails with result_out_of_range and falls through to the double
  // parse, giving about 1e20 as a floating number.
  if (!hasPoint) {
    int64_t integer = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), integer);
    if (ec == std::errc() && end == body.data() + body.size()) return platform::Number::int64(integer);
  }
  double value = 0;
  // Any text with a point is parsed as a double: "1.5" gives floating(1.5), and "+.5" becomes ".5"
  // and gives 0.5. A double out of range fails here and yields nullopt.
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return platform::Number::floating(value);
}

}  // namespace

// The setting of a key, made on its first use at that place and kept, with a slot of its own.
// Never destroyed: the queues may still run while the process ends.
#define APM_SETTING(name)                                                                   \
  ([]() -> const APMRemoteConfig::Setting& {                                                \
    static const auto& setting = *new APMRemoteConfig::Setting{name, nextSettingSlot()}; \
    return setting;                                                                         \
  }())

// Both caches start empty but non-null, and every later replacement is also a fresh dictionary, so
// settingsCache and experimentFlagsCache never return null.
APMRemoteConfig::APMRemoteConfig(PassKey, std::string appID, std::shared_ptr<APMRemoteConfigDatabase> database,
                                 std::shared_ptr<APMPersistedConfig> persistedConfig,
                                 std::shared_ptr<APMRemoteConfigExperiments> experiments, bool isDefaultInstance)
    : isDefaultInstance_(isDefaultInstance),
      appID_(std::move(appID)),
      database_(std::move(database)),
      persistedConfig_(std::move(persistedConfig)),
      experiments_(std::move(experiments)),
      cachedValueByRemoteConfigKeys_(std::make_shared<QPLMutableDictionary>()),
      cachedExperimentFlags_(std::make_shared<QPLMutableDictionary>()) {}

APMRemoteConfig::~APMRemoteConfig() = default;

std::shared_ptr<APMRemoteConfig> APMRemoteConfig::defaultInstance() {
  // Built once and never destroyed. With no database, experiments or persisted config, its
  // replaceCachedSettings returns false and its age queries log and answer 0 or false.
  static const std::shared_ptr<APMRemoteConfig>* instance = new std::shared_ptr<APMRemoteConfig>(
      std::make_shared<APMRemoteConfig>(PassKey{}, std::string(), nullptr, nullptr, nullptr,
                                        /*isDefaultInstance=*/true));
  return *instance;
}

std::shared_ptr<APMRemoteConfig> APMRemoteConfig::initWithAppID(
    const std::string& appID, const std::shared_ptr<APMRemoteConfigDatabase>& database,
    std::shared_ptr<APMRemoteConfigExperiments> experiments) {
  // Same as the full overload, with no persisted configuration.
  return initWithAppID(appID, database, nullptr, std::move(experiments));
}

std::shared_ptr<APMRemoteConfig> APMRemoteConfig::initWithAppID(
    const std::string& appID, const std::shared_ptr<APMRemoteConfigDatabase>& database,
    std::shared_ptr<APMPersistedConfig> persistedConfig, std::shared_ptr<APMRemoteConfigExperiments> experiments) {
  // An empty app ID or a null database is logged and gives nullptr, never a half-built instance.
  if (appID.empty()) {
    APMLog(1, kAPMRemoteConfigCodeEmptyAppID, "Cannot init remote configuration without valid Vorlix App ID");
    return nullptr;
  }
  if (!database) {
    APMLog(1, kAPMRemoteConfigCodeNoDatabase, "Cannot init remote configuration without valid database");
    return nullptr;
  }
  auto config = std::make_shared<APMRemoteConfig>(PassKey{}, appID, database, std::move(persistedConfig),
                                                  std::move(experiments), /*isDefaultInstance=*/false);
  // The latest snapshot is activated before the flags are mirrored, so customerTypeEnabled sees
  // experiment values from the start. A failed activation is only logged, and the mirror is still
  // refreshed from whatever experiments_ holds.
  if (config->experiments_) {
    platform::Error error;
    if (!config->experiments_->activateLatestSnapshot(&error)) {
      APMLog(2, kAPMRemoteConfigCodeStaleSnapshotActivation, "Cannot activate stale snapshot. Error",
                 error.toObject());
    }
    config->updateCachedExperimentFlags();
  }
  // The configuration stored by an earlier fetch applies until the next one.
  if (const std::shared_ptr<APMPBMeasurementConfig> stored = config->measurementConfigFromDatabase()) {
    config->parseRemoteConfigFromMeasurementConfig(stored);
  }
  return config;
}

std::shared_ptr<APMRemoteConfig> APMRemoteConfig::measurementRemoteConfig() {
  // The provider is copied out under the lock and called after the lock is released, so the
  // provider may install another provider or call back here without deadlocking.
  std::function<std::shared_ptr<APMRemoteConfig>()> provider;
  {
    std::lock_guard<std::mutex> lock(providerState().mutex);
    provider = providerState().provider;
  }
  if (provider) {
    // A provider that returns null counts as no provider: the caller gets defaultInstance, so this
    // never returns null.
    if (auto config = provider()) return config;
  }
  return defaultInstance();
}

// Passing an empty function removes the provider, and measurementRemoteConfig then returns the
// default instance.
void APMRemoteConfig::setMeasurementRemoteConfigProvider(std::function<std::shared_ptr<APMRemoteConfig>()> provider) {
  std::lock_guard<std::mutex> lock(providerState().mutex);
  providerState().provider = std::move(provider);
}

// Only the pointer is read under the lock. The caller then uses the dictionary with the lock
// released, so a later replacement leaves that caller working on the old dictionary.
std::shared_ptr<QPLMutableDictionary> APMRemoteConfig::settingsCache() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cachedValueByRemoteConfigKeys_;
}

std::shared_ptr<QPLMutableDictionary> APMRemoteConfig::experimentFlagsCache() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cachedExperimentFlags_;
}

bool APMRemoteConfig::replaceCachedSettings(const platform::Dictionary& settings) {
  // The default instance never takes a settings set and reports false.
  if (isDefaultInstance_) return false;
  // Filled completely before it is swapped in: a reader sees the old settings or the new ones.
  auto cache = std::make_shared<QPLMutableDictionary>();
  for (const auto& [key, value] : settings) {
    // Bad entries are skipped one at a time while the rest are still taken, so {"a": null, "b":
    // "5"} caches only "b".
    if (key.empty() || value.isNull()) {
      APMLog(5, kAPMRemoteConfigCodeEmptyCacheValue, "Cannot cache empty configuration value");
      continue;
    }
    cache->setObject(value, key);
  }
  // The swap and settingsChangedLocked happen under one lock, so no reader holding mutex_ sees one
  // without the other.
  std::lock_guard<std::mutex> lock(mutex_);
  cachedValueByRemoteConfigKeys_ = std::move(cache);
  settingsChangedLocked();
  return true;
}

std::optional<platform::Object> APMRemoteConfig::cacheValue(const platform::Object& value, const std::string& key) {
  // Same rejection rule as replaceCachedSettings: nothing is written and nullopt is returned.
  if (key.empty() || value.isNull()) {
    APMLog(5, kAPMRemoteConfigCodeEmptyCacheValue, "Cannot cache empty configuration value");
    return std::nullopt;
  }
  // Written through the pointer returned by settingsCache, into whichever dictionary is current at
  // that moment.
  settingsCache()->setObject(value, key);
  // After the write: an answer taken before it is stale from here on.
  std::lock_guard<std::mutex> lock(mutex_);
  settingsChangedLocked();
  return value;
}

std::optional<platform::Number> APMRemoteConfig::numberFromString(const platform::Object& value) {
  // Only strings are parsed. A number or any other object is logged and yields nullopt.
  if (!value.isString()) {
    APMLog(2, kAPMRemoteConfigCodeNumberFromNonString, "Cannot parse number from non-string", value);
    return std::nullopt;
  }
  // "1,5" fails here rather than reading as 1.5.
  return parseDecimal(*value.asString());
}

// Handles three cases for the key: missing, held as a number, or held as a string. Each case
// writes its answer back, so the next read of the key takes the number case.
std::optional<platform::Number> APMRemoteConfig::numberFromCacheWithKey(
    const std::string& key, platform::Number defaultValue, std::optional<platform::Number> maxValue,
    std::optional<platform::Number> minValue,
    const std::function<std::optional<platform::Number>(const platform::Number&)>& block) {
  // An empty key is the only case that returns nullopt.
  if (key.empty()) {
    APMLog(7, kAPMRemoteConfigCodeEmptyKey, "Cannot get setting with empty key from cache");
    return std::nullopt;
  }
  // One cache for the whole read: a replacement that happens meanwhile does not receive this
  // read's result.
  const std::shared_ptr<QPLMutableDictionary> cache = settingsCache();
  std::optional<platform::Object> cached = cache->objectForKey(key);
  // A missing key stores and returns the default as it is, with neither block nor bounds applied.
  if (!cached) {
    cache->setObject(platform::Object(defaultValue), key);
    return defaultValue;
  }
  // A value already held as a number, whether written back by an earlier read or stored as a
  // number, is returned as it stands: neither block nor the bounds apply to it.
  if (const platform::Number* number = cached->asNumber()) return *number;

  std::optional<platform::Number> parsed = numberFromString(*cached);
  // block converts the parsed value before the checks. For secondsSetting it turns "7200000" into
  // 7200.0. A block returning nullopt selects the default.
  if (parsed && block) parsed = block(*parsed);
  // NaN, a value below minValue or a value above maxValue is replaced by the default, not clamped.
  // For uploadingInterval (15..86400) the string "5000" becomes 5.0 seconds, which is below 15, so
  // 3600 is stored.
  bool keep = parsed.has_value() && !parsed->isNaN();
  if (keep && minValue && parsed->compare(*minValue) < 0) keep = false;
  if (keep && maxValue && parsed->compare(*maxValue) > 0) keep = false;
  const platform::Number result = keep ? *parsed : defaultValue;
  // The final value replaces the cached string, so later reads skip the parse. A cached object
  // that is neither a number nor a string also ends up replaced by the default here.
  cache->setObject(platform::Object(result), key);
  return result;
}

// Memoized read for accessors keyed by APM_SETTING: each setting has a fixed slot in
// settingAnswers_, and its answer is reused while the recorded generation equals
// settingsGeneration_.
std::optional<platform::Number> APMRemoteConfig::numberFromCacheWithKey(
    const Setting& setting, platform::Number defaultValue, std::optional<platform::Number> maxValue,
    std::optional<platform::Number> minValue,
    const std::function<std::optional<platform::Number>(const platform::Number&)>& block) {
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A slot past the table's end has never been answered, hence the size check before indexing.
    if (setting.slot < settingAnswers_.size() && settingAnswers_[setting.slot].generation == settingsGeneration_) {
      return settingAnswers_[setting.slot].number;
    }
    // The generation is read before the lookup, and the lock is released for the lookup because
    // settingsCache takes mutex_ itself. A std::mutex would deadlock if it were locked twice by
    // one thread.
    generation = settingsGeneration_;
  }
  const std::optional<platform::Number> answer =
      numberFromCacheWithKey(setting.key, defaultValue, maxValue, minValue, block);
  // An empty answer (only for an empty key) is not memoized.
  if (!answer) return answer;
  // Kept with the generation read before the lookup: settings that changed meanwhile make it stale
  // at once.
  std::lock_guard<std::mutex> lock(mutex_);
  // The table grows to hold the slot. Slots are numbered process-wide, so one instance's table may
  // grow past settings it has never read.
  if (setting.slot >= settingAnswers_.size()) settingAnswers_.resize(setting.slot + 1);
  settingAnswers_[setting.slot] = SettingAnswer{generation, *answer};
  return answer;
}

size_t APMRemoteConfig::nextSettingSlot() {
  // Process-wide and atomic, so concurrent first uses of APM_SETTING get distinct slots. Slots
  // start at 0 and are never reused.
  static std::atomic<size_t> next{0};
  return next.fetch_add(1);
}

// The default and bounds are in seconds, while the cached string is in milliseconds. The block
// divides by 1000 before the bound check, so "86400000" gives 86400.0.
template <typename Key>
double APMRemoteConfig::secondsSetting(const Key& key, double defaultValue, double maxValue, double minValue) {
  auto toSeconds = [](const platform::Number& milliseconds) -> std::optional<platform::Number> {
    return platform::Number::floating(static_cast<double>(milliseconds.int64Value()) / 1000.0);
  };
  auto result = numberFromCacheWithKey(key, platform::Number::floating(defaultValue),
                                       platform::Number::floating(maxValue), platform::Number::floating(minValue),
                                       toSeconds);
  // A null result, only possible for an empty key, reads as 0.0 rather than the default. The same
  // holds for intSetting and int64Setting.
  return result ? result->doubleValue() : 0.0;
}

template <typename Key>
int32_t APMRemoteConfig::intSetting(const Key& key, int32_t defaultValue, int32_t maxValue, int32_t minValue) {
  auto result = numberFromCacheWithKey(key, platform::Number::int64(defaultValue), platform::Number::int64(maxValue),
                                       platform::Number::int64(minValue));
  return result ? result->int32Value() : 0;
}

template <typename Key>
int64_t APMRemoteConfig::int64Setting(const Key& key, int64_t defaultValue, std::optional<int64_t> maxValue,
                                      std::optional<int64_t> minValue) {
  // An absent bound stays absent, so the overload without limits accepts any parsed int64.
  const auto bound = [](std::optional<int64_t> value) -> std::optional<platform::Number> {
    if (!value) return std::nullopt;
    return platform::Number::int64(*value);
  };
  auto result = numberFromCacheWithKey(key, platform::Number::int64(defaultValue), bound(maxValue), bound(minValue));
  return result ? result->int64Value() : 0;
}

template <typename Key>
bool APMRemoteConfig::boolSetting(const Key& key, bool defaultValue) {
  // A boolean is an integer in 0..1: the string "1" gives true and "0" gives false, while "2" or
  // "true" fall back to the default.
  return intSetting(key, defaultValue ? 1 : 0, 1, 0) == 1;
}

double APMRemoteConfig::timeIntervalInSecondsFromCacheWithKey(const std::string& key, double defaultValue,
                                                              double maxValue, double minValue) {
  return secondsSetting(key, defaultValue, maxValue, minValue);
}

int32_t APMRemoteConfig::intValueFromCacheWithKey(const std::string& key, int32_t defaultValue, int32_t maxValue,
                                                  int32_t minValue) {
  return intSetting(key, defaultValue, maxValue, minValue);
}

int64_t APMRemoteConfig::int64ValueFromCacheWithKey(const std::string& key, int64_t defaultValue, int64_t maxValue,
                                                    int64_t minValue) {
  return int64Setting(key, defaultValue, maxValue, minValue);
}

int64_t APMRemoteConfig::int64ValueFromCacheWithKey(const std::string& key, int64_t defaultValue) {
  return int64Setting(key, defaultValue, std::nullopt, std::nullopt);
}

bool APMRemoteConfig::boolValueFromCacheWithKey(const std::string& key, bool defaultValue) {
  return boolSetting(key, defaultValue);
}

// ---- Settings ----

int32_t APMRemoteConfig::maxAudienceCount() {
  // Each accessor passes its key, default, maximum and minimum in that order, and APM_SETTING
  // gives the call site its own memo slot.
  return intSetting(APM_SETTING("measurement.audience.max_count"), 100, 500, 0);
}
int32_t APMRemoteConfig::maxFiltersPerAudience() {
  return intSetting(APM_SETTING("measurement.audience.filter_max_count_per_audience"), 10, 100, 0);
}
int32_t APMRemoteConfig::maxParametersPerFilter() {
  return intSetting(APM_SETTING("measurement.audience.parameter_max_count_filter"), 25, 250, 0);
}
int32_t APMRemoteConfig::maxFilterResultCount() {
  return intSetting(APM_SETTING("measurement.audience.filter_result_max_count"), 200, 2000, 0);
}
int32_t APMRemoteConfig::maxTrackedCurrencies() {
  return intSetting(APM_SETTING("measurement.lifetimevalue.max_currency_tracked"), 4, 100, 1);
}
int32_t APMRemoteConfig::maxEventsStored() {
  return intSetting(APM_SETTING("measurement.store.max_stored_events_per_app"), 100000, 1000000, 0);
}
double APMRemoteConfig::monitoringSamplePeriod() {
  // Read through the millisecond conversion: a stored "3600000" becomes 3600 seconds, within
  // 0..604800.
  return secondsSetting(APM_SETTING("measurement.monitoring.sample_period_millis"), 86400, 604800, 0);
}
double APMRemoteConfig::databaseDeleteStaleBundlesInterval() {
  return secondsSetting(APM_SETTING("measurement.upload.stale_data_deletion_interval"), 86400, 604800, 3600);
}
double APMRemoteConfig::adIDCacheTime() {
  return secondsSetting(APM_SETTING("measurement.ad_id_cache_time"), 1, 86400, 0);
}
bool APMRemoteConfig::gateIDFAOnATTMASEnabled() { return boolSetting(APM_SETTING("measurement.attmas_gate"), false); }
int32_t APMRemoteConfig::maxPublicUserProperties() {
  return intSetting(APM_SETTING("measurement.upload.max_public_user_properties"), 100, 100, 25);
}
int32_t APMRemoteConfig::maxEventNameCardinality() {
  return intSetting(APM_SETTING("measurement.upload.max_event_name_cardinality"), 2000, 2000, 500);
}
int32_t APMRemoteConfig::maxPublicEventParams() {
  return intSetting(APM_SETTING("measurement.upload.max_public_event_params"), 100, 100, 25);
}
int32_t APMRemoteConfig::maxBundlesCreatedPerIteration() {
  // Also read through the millisecond conversion, so a stored "250000" becomes 250.0 and passes
  // the 1..10000 check. The double is then truncated toward zero to an int32.
  const double count =
      secondsSetting(APM_SETTING("measurement.upload.max_bundles_created_per_iteration"), 100, 10000, 1);
  return static_cast<int32_t>(count);
}
int32_t APMRemoteConfig::maxConversionsPerDay() {
  return intSetting(APM_SETTING("measurement.upload.max_conversions_per_day"), 10000, 1000000, 0);
}
int32_t APMRemoteConfig::maxErrorEventsPerDay() {
  return intSetting(APM_SETTING("measurement.upload.max_error_events_per_day"), 1000, 1000000, 0);
}
int32_t APMRemoteConfig::maxEventsPerDay() {
  return intSetting(APM_SETTING("measurement.upload.max_events_per_day"), 100000, 1000000, 0);
}
int32_t APMRemoteConfig::maxPublicEventsPerDay() {
  return intSetting(APM_SETTING("measurement.upload.max_public_events_per_day"), 50000, 1000000, 0);
}
double APMRemoteConfig::maxQueueTime() {
  return secondsSetting(APM_SETTING("measurement.upload.max_queue_time"), 2419200, 7862400, 604800);
}
int64_t APMRemoteConfig::uploadMaxBundlesLimit() {
  return int64Setting(APM_SETTING("measurement.upload.max_bundles"), 100, 10000, 1);
}
int64_t APMRemoteConfig::uploadMaxEventsPerBundle() {
  return int64Setting(APM_SETTING("measurement.upload.max_events_per_bundle"), 1000, 1000000, 1);
}
int64_t APMRemoteConfig::uploadMaxSizeLimitBytes() {
  return int64Setting(APM_SETTING("measurement.upload.max_batch_size"), 65536, 10485760, 0);
}
double APMRemoteConfig::uploadingBackoffInterval() {
  return secondsSetting(APM_SETTING("measurement.upload.backoff_period"), 43200, 604800, 3600);
}
double APMRemoteConfig::uploadingDebugModeInterval() {
  return secondsSetting(APM_SETTING("measurement.upload.debug_upload_interval"), 1, 15, 1);
}
double APMRemoteConfig::uploadingInterval() {
  return secondsSetting(APM_SETTING("measurement.upload.interval"), 3600, 86400, 15);
}
double APMRemoteConfig::uploadingInitialDelayInterval() {
  return secondsSetting(APM_SETTING("measurement.upload.initial_upload_delay_time"), 15, 86400, 1);
}
int32_t APMRemoteConfig::maxRealtimeEventCountPerDay() {
  return intSetting(APM_SETTING("measurement.upload.max_realtime_events_per_day"), 10, 10, 0);
}
double APMRemoteConfig::uploadingRetryInterval() {
  return secondsSetting(APM_SETTING("measurement.upload.retry_time"), 1800, 86400, 60);
}
int32_t APMRemoteConfig::uploadingRetryCount() {
  return intSetting(APM_SETTING("measurement.upload.retry_count"), 6, 24, 1);
}
double APMRemoteConfig::uploadingRealTimeInterval() {
  return secondsSetting(APM_SETTING("measurement.upload.realtime_upload_interval"), 10, 15, 10);
}
bool APMRemoteConfig::blocklistInternal() {
  return boolSetting(APM_SETTING("measurement.upload.blacklist_internal"), false);
}
bool APMRemoteConfig::blocklistPublic() {
  return boolSetting(APM_SETTING("measurement.upload.blacklist_public"), false);
}
bool APMRemoteConfig::isEventSamplingEnabled() {
  return boolSetting(APM_SETTING("measurement.event_sampling_enabled"), false);
}
int32_t APMRemoteConfig::analyticsAccountTimeZoneOffsetMinutes() {
  // Negative values are allowed: "-300" is kept, while "-901" falls back to 0.
  return intSetting(APM_SETTING("measurement.account.time_zone_offset_minutes"), 0, 900, -900);
}
bool APMRemoteConfig::checksumEnabled() { return boolSetting(APM_SETTING("measurement.quality.checksum"), false); }
bool APMRemoteConfig::appInBackgroundParameterEnabled() {
  return boolSetting(APM_SETTING("measurement.lifecycle.app_in_background_parameter"), true);
}
int32_t APMRemoteConfig::maxItemScopedCustomParameters() {
  return intSetting(APM_SETTING("measurement.upload.max_item_scoped_custom_parameters"), 27, 35, 10);
}
bool APMRemoteConfig::SQTRUploadSettingEnabled() {
  return boolSetting(APM_SETTING("measurement.sqtr_upload_enabled"), true);
}
int32_t APMRemoteConfig::maxPublicEventParameterValueLength() {
  return intSetting(APM_SETTING("measurement.upload.max_event_parameter_value_length"), 500, 500, 100);
}
bool APMRemoteConfig::customerTypeEnabled() {
  // Only the setting's key is used here, as the flag name. An experiment value, when present, wins
  // over the remote setting.
  const std::string& flagName = APM_SETTING(kCustomerTypeFlag).key;
  // Reads the mirror filled by updateCachedExperimentFlags, not experiments_ directly.
  if (std::optional<platform::Object> flag = experimentFlagsCache()->objectForKey(flagName)) {
    return flag->boolValue();
  }
  return boolSetting(APM_SETTING("measurement.customer_type_enabled"), true);
}
int32_t APMRemoteConfig::maxPSMStartCount() {
  // With debug mode on, the maximum of 10 is returned without reading the cache.
  if (const auto& monitor = APMMonitor::sharedMonitor(); monitor && monitor->isDebugModeEnabled()) return 10;
  return intSetting(APM_SETTING("measurement.psm_start_count"), 3, 10, 0);
}
int32_t APMRemoteConfig::maxPSMRetryCount() { return intSetting(APM_SETTING("measurement.psm_retry_count"), 5, 10, 0); }
double APMRemoteConfig::PSMRetryInterval() {
  return secondsSetting(APM_SETTING("measurement.psm_retry_interval"), 300, 1800, 30);
}
int32_t APMRemoteConfig::hashPrefixBitLengthEmail() {
  return intSetting(APM_SETTING("measurement.psm_prefix_email"), 14, 20, 6);
}
int32_t APMRemoteConfig::hashPrefixBitLengthPhone() {
  return intSetting(APM_SETTING("measurement.psm_prefix_phone"), 11, 18, 6);
}
int32_t APMRemoteConfig::maxSignInDelayInDays() {
  return intSetting(APM_SETTING("measurement.psm_signin_delay"), 60, 90, 7);
}
bool APMRemoteConfig::adsOnDeviceConversionFeatureEnabled() {
  return boolSetting(APM_SETTING("measurement.odm2_enabled"), false);
}
bool APMRemoteConfig::isDeferredDeepLinkEnabled() { return boolSetting(APM_SETTING("measurement.ddl.enabled"), true); }
int32_t APMRemoteConfig::maxDeferredDeepLinkRetryCount() {
  return intSetting(APM_SETTING("measurement.ddl.retry_count"), 5, 10, 0);
}
double APMRemoteConfig::attributionCacheTTLInterval() {
  return secondsSetting(APM_SETTING("measurement.attribution.cache.ttl"), 604800, 2592000, 86400);
}
bool APMRemoteConfig::isNetworkBackgroundSessionEnabled() {
  return boolSetting(APM_SETTING("measurement.network.background_session_enabled"), false);
}
double APMRemoteConfig::networkTimeout() {
  return secondsSetting(APM_SETTING("measurement.network.network_timeout"), 60, 3600, 30);
}
double APMRemoteConfig::remoteConfigCacheTimeInterval() {
  return secondsSetting(APM_SETTING("measurement.config.cache_time"), 3600, 86400, 60);
}
double APMRemoteConfig::sessionDefaultTimeoutInterval() {
  return secondsSetting(APM_SETTING("measurement.session.default_timeout_interval"), 1800, 86400, 0);
}
double APMRemoteConfig::sessionEventUserEngagementInterval() {
  return secondsSetting(APM_SETTING("measurement.session.event_user_engagement_interval"), 3600, 86400, 0);
}
bool APMRemoteConfig::efficientEngagementReportingEnabled() {
  return boolSetting(APM_SETTING("measurement.collection.efficient_engagement_reporting_enabled"), false);
}
bool APMRemoteConfig::redundantEngagementRemovalEnabled() {
  return boolSetting(APM_SETTING("measurement.collection.redundant_engagement_removal_enabled"), false);
}
bool APMRemoteConfig::sessionStitchingTokenFeatureEnabled() {
  // Unlike customerTypeEnabled, this asks experiments_ on every call instead of reading a mirror.
  if (experiments_) {
    const std::string& flagName = APM_SETTING(kSessionStitchingTokenFlag).key;
    if (std::optional<platform::Object> flag = experiments_->valueForFlag(flagName)) {
      return flag->boolValue();
    }
  }
  return boolSetting(APM_SETTING("measurement.session_stitching_token_enabled"), false);
}
bool APMRemoteConfig::SKANUpdateConversionValueEnabled() {
  return boolSetting(APM_SETTING("measurement.skan.update_conversion_value_enabled"), false);
}
double APMRemoteConfig::SKANInitialCVFetchDelay() {
  return secondsSetting(APM_SETTING("measurement.skan.initial_cv_fetch_delay_sec"), 120, 3600, 30);
}
double APMRemoteConfig::SKANCVFetchRetryInterval() {
  return secondsSetting(APM_SETTING("measurement.skan.cv_fetch_retry_interval_sec"), 120, 3600, 30);
}
int32_t APMRemoteConfig::SKANCVFetchRetryLimit() {
  return intSetting(APM_SETTING("measurement.skan.cv_fetch_retry_limit"), 4, 10, 1);
}
double APMRemoteConfig::SKANFirstWindowCVFetchDelay() {
  return secondsSetting(APM_SETTING("measurement.skan.first_window.initial_cv_fetch_delay_sec"), 20, 3600, 1);
}
double APMRemoteConfig::SKANFirstWindowCVFetchRetryInterval() {
  return secondsSetting(APM_SETTING("measurement.skan.first_window.cv_fetch_retry_interval_sec"), 120, 3600,
                                               30);
}
int32_t APMRemoteConfig::SKANFirstWindowCVFetchRetryLimit() {
  return intSetting(APM_SETTING("measurement.skan.first_window.cv_fetch_retry_limit"), 4, 10, 1);
}
double APMRemoteConfig::SKANFirstWindowUploadInterval() {
  return secondsSetting(APM_SETTING("measurement.skan.first_window.upload_interval_sec"), 1800, 86400, 15);
}
int32_t APMRemoteConfig::maxRealtimeDCUEventCountPerDay() {
  return intSetting(APM_SETTING("measurement.dma.dcu_event_max_realtime_daily_count"), 1, 10, 0);
}
int32_t APMRemoteConfig::maxInternalEventParameterValueLength() {
  // Never below 256: with the public limit at its default of 500 this returns 500, and at its
  // minimum of 100 it returns 256.
  const int32_t publicLimit = maxPublicEventParameterValueLength();
  return publicLimit > 256 ? publicLimit : 256;
}

// ---- Configuration age ----

double APMRemoteConfig::lastRemoteConfigUpdateTimestamp() {
  // The default instance has no stored configuration, so it logs and reports 0.
  if (isDefaultInstance_) {
    APMLog(2, kAPMRemoteConfigCodeTimestampDefaultInstance,
               "Cannot fetch the last configuration update timestamp from the default instance");
    return 0;
  }
  // A missing database, a failed query and a missing timestamp each give 0.
  if (!database_) return 0;
  std::optional<double> timestamp;
  platform::Error error;
  if (!database_->lastRemoteConfigUpdateTimestamp(&timestamp, &error)) {
    APMLog(4, kAPMRemoteConfigCodeTimestampQueryFailed, "Failed to query last configuration update timestamp. Error",
               error.toObject());
    return 0;
  }
  return timestamp.value_or(0);
}

bool APMRemoteConfig::isExpired() {
  if (isDefaultInstance_) {
    APMLog(2, kAPMRemoteConfigCodeExpiredDefaultInstance,
               "Cannot fetch the last update timestamp from the default configuration");
    return false;
  }
  // Age is an absolute difference, so a timestamp lying ahead of now() also counts toward expiry.
  // A timestamp of 0 from the failure paths measures age from 0.
  return std::fabs(platform::now() - lastRemoteConfigUpdateTimestamp()) >= remoteConfigCacheTimeInterval();
}

// ---- Experiments ----

void APMRemoteConfig::clientDidReceiveNewSnapshot() {
  // Only marks that a snapshot is waiting; activateNewSnapshot applies it when it is called.
  std::lock_guard<std::mutex> lock(mutex_);
  hasNewSnapshot_.store(true);
}

// A null error is ignored without logging.
void APMRemoteConfig::clientDidReceiveFetchError(const platform::Error* error) {
  if (error) APMLog(2, kAPMRemoteConfigCodeExperimentFetch, "Cannot fetch experiment. Error", error->toObject());
}

bool APMRemoteConfig::activateNewSnapshot() {
  // Nothing happens without a pending snapshot. After a failed activation the flag stays set, so
  // the next call tries again.
  if (!hasNewSnapshot_.load() || !experiments_) return false;
  platform::Error error;
  if (!experiments_->activateLatestSnapshot(&error)) {
    APMLog(2, kAPMRemoteConfigCodeSnapshotActivation, "Cannot activate snapshot. Error", error.toObject());
    return false;
  }
  // The flag is cleared only after activation and mirroring have both been done.
  updateCachedExperimentFlags();
  std::lock_guard<std::mutex> lock(mutex_);
  hasNewSnapshot_.store(false);
  return true;
}

// Mirrors only the customer-type flag. When experiments_ has no value the entry is removed, so
// customerTypeEnabled falls back to the remote setting.
void APMRemoteConfig::updateCachedExperimentFlags() {
  if (!experiments_) return;
  const std::shared_ptr<QPLMutableDictionary> flags = experimentFlagsCache();
  if (std::optional<platform::Object> value = experiments_->valueForFlag(kCustomerTypeFlag)) {
    flags->setObject(*value, kCustomerTypeFlag);
  } else {
    flags->removeObjectForKey(kCustomerTypeFlag);
  }
}

// ---- Reset ----

void APMRemoteConfig::reset() {
  // The event-editing instance is released outside the lock: its runtime may be large.
  std::shared_ptr<const Parsed> dropped;
  {
    // Fresh empty dictionaries rather than cleared ones, so readers still holding the old pointers
    // finish on the old contents.
    std::lock_guard<std::mutex> lock(mutex_);
    cachedValueByRemoteConfigKeys_ = std::make_shared<QPLMutableDictionary>();
    settingsChangedLocked();
    // The experiment mirror is emptied too, so customerTypeEnabled uses the remote setting until
    // updateCachedExperimentFlags runs again.
    cachedExperimentFlags_ = std::make_shared<QPLMutableDictionary>();
    dropped = std::move(parsed_);
    parsed_ = nullptr;
  }
  // experiments_ is reset after mutex_ has been released.
  if (experiments_) experiments_->reset();
}
