/*
 * Unit tests for APMRemoteConfig, driven through a fake database and a fake experiments source. A
 * table lists each getter with its key, kind, default and bounds, and one test feeds server text
 * for each row through replaceCachedSettings, checking fallback to the default, inclusive bounds
 * and caching of the parsed result. Other tests cover millisecond-to-second conversion,
 * locale-independent parsing, derived and debug-mode values, experiment flags over settings and
 * snapshot activation, creation failures and their log entries, expiry from the stored timestamp,
 * reset, and the cache under concurrent replacement. Each test gets a fresh config_ on the shared
 * FakeDatabase, and tests that need experiments build their own instance.
 */
#include "measurement/config/APMRemoteConfig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "measurement/config/APMRemoteConfigDatabase.h"
#include "measurement/config/APMRemoteConfigExperiments.h"
#include "measurement/base/APMMonitor.h"
#include "platform/foundation/format.h"
#include "tests/support/platform_fixture.h"

namespace {

using platform::Dictionary;
using platform::Object;

// Answers the stored timestamp, or, when fail is set, sets an error and returns false without
// touching the timestamp; tests change both fields between calls.
class FakeDatabase : public APMRemoteConfigDatabase {
 public:
  bool lastRemoteConfigUpdateTimestamp(std::optional<double>* timestamp, platform::Error* error) override {
    if (fail) {
      platform::setError(error, platform::Error("com.vorlix.kvq.measurement.ErrorDomain", 3));
      return false;
    }
    *timestamp = stored;
    return true;
  }
  // Empty by default, which the expiry test reads as no stored configuration and a timestamp of 0.
  std::optional<double> stored;
  bool fail = false;
};

// Flags are looked up by name under a mutex, while activation and reset only count their calls;
// activation fails with an error when failActivation is set.
class FakeExperiments : public APMRemoteConfigExperiments {
 public:
  std::optional<Object> valueForFlag(const std::string& flagName) override {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = flags.find(flagName);
    if (it == flags.end()) return std::nullopt;
    return it->second;
  }
  bool activateLatestSnapshot(platform::Error* error) override {
    ++activations;
    // The error is set only on failure, and the return value is the negation of failActivation.
    if (failActivation) platform::setError(error, platform::Error("experiments", 7));
    return !failActivation;
  }
  void reset() override { ++resets; }

  std::mutex mutex;
  std::map<std::string, Object> flags;
  bool failActivation = false;
  // Counters the tests read to see how often the configuration activated a snapshot or reset the
  // experiments.
  int activations = 0;
  int resets = 0;
};

class APMRemoteConfigTest : public vlx::test::PlatformTest {
 protected:
  // No experiments source here, and database_ is kept so each test can change what the
  // configuration reads as its stored timestamp.
  APMRemoteConfigTest() {
    database_ = std::make_shared<FakeDatabase>();
    config_ = APMRemoteConfig::initWithAppID("1:123:ios:abc", database_, nullptr);
  }

  std::shared_ptr<FakeDatabase> database_;
  std::shared_ptr<APMRemoteConfig> config_;
};

// kSeconds and kCountFromSeconds values arrive from the server in thousandths and are divided by
// 1000; kBool accepts only 0 and 1.
enum class Kind { kInt, kInt64, kSeconds, kBool, kCountFromSeconds };

// One row per getter; read calls it and widens the result to double, so int, int64, bool and
// seconds getters are checked in one loop.
struct Setting {
  const char* getter;
  std::function<double(APMRemoteConfig&)> read;
  const char* key;
  Kind kind;
  double defaultValue;
  double min;
  double max;
};

// Expands to the getter's name as text plus a lambda calling it, filling the first two fields of a
// Setting.
#define GETTER(name) #name, [](APMRemoteConfig& c) { return static_cast<double>(c.name()); }

// Every setting: getter, key, kind, default, minimum, maximum (bounds unused for bools).
const std::vector<Setting>& settings() {
  // Built on the first call and kept for the rest of the run.
  static const std::vector<Setting> table = {
      {GETTER(maxAudienceCount), "measurement.audience.max_count", Kind::kInt, 100, 0, 500},
      {GETTER(maxFiltersPerAudience), "measurement.audience.filter_max_count_per_audience", Kind::kInt, 10, 0, 100},
      {GETTER(maxParametersPerFilter), "measurement.audience.parameter_max_count_filter", Kind::kInt, 25, 0, 250},
      {GETTER(maxFilterResultCount), "measurement.audience.filter_result_max_count", Kind::kInt, 200, 0, 2000},
      {GETTER(maxTrackedCurrencies), "measurement.lifetimevalue.max_currency_tracked", Kind::kInt, 4, 1, 100},
      {GETTER(maxEventsStored), "measurement.store.max_stored_events_per_app", Kind::kInt, 100000, 0, 1000000},
      {GETTER(monitoringSamplePeriod), "measurement.monitoring.sample_period_millis", Kind::kSeconds, 86400, 0, 604800},
      {GETTER(databaseDeleteStaleBundlesInterval), "measurement.upload.stale_data_deletion_interval", Kind::kSeconds,
       86400, 3600, 604800},
      {GETTER(adIDCacheTime), "measurement.ad_id_cache_time", Kind::kSeconds, 1, 0, 86400},
      {GETTER(gateIDFAOnATTMASEnabled), "measurement.attmas_gate", Kind::kBool, 0, 0, 1},
      {GETTER(maxPublicUserProperties), "measurement.upload.max_public_user_properties", Kind::kInt, 100, 25, 100},
      {GETTER(maxEventNameCardinality), "measurement.upload.max_event_name_cardinality", Kind::kInt, 2000, 500, 2000},
      {GETTER(maxPublicEventParams), "measurement.upload.max_public_event_params", Kind::kInt, 100, 25, 100},
      {GETTER(maxBundlesCreatedPerIteration), "measurement.upload.max_bundles_created_per_iteration",
       Kind::kCountFromSeconds, 100, 1, 10000},
      {GETTER(maxConversionsPerDay), "measurement.upload.max_conversions_per_day", Kind::kInt, 10000, 0, 1000000},
      {GETTER(maxErrorEventsPerDay), "measurement.upload.max_error_events_per_day", Kind::kInt, 1000, 0, 1000000},
      {GETTER(maxEventsPerDay), "measurement.upload.max_events_per_day", Kind::kInt, 100000, 0, 1000000},
      {GETTER(maxPublicEventsPerDay), "measurement.upload.max_public_events_per_day", Kind::kInt, 50000, 0, 1000000},
      {GETTER(maxQueueTime), "measurement.upload.max_queue_time", Kind::kSeconds, 2419200, 604800, 7862400},
      {GETTER(uploadMaxBundlesLimit), "measurement.upload.max_bundles", Kind::kInt64, 100, 1, 10000},
      {GETTER(uploadMaxEventsPerBundle), "measurement.upload.max_events_per_bundle", Kind::kInt64, 1000, 1, 1000000},
      {GETTER(uploadMaxSizeLimitBytes), "measurement.upload.max_batch_size", Kind::kInt64, 65536, 0, 10485760},
      {GETTER(uploadingBackoffInterval), "measurement.upload.backoff_period", Kind::kSeconds, 43200, 3600, 604800},
      {GETTER(uploadingDebugModeInterval), "measurement.upload.debug_upload_interval", Kind::kSeconds, 1, 1, 15},
      {GETTER(uploadingInterval), "measurement.upload.interval", Kind::kSeconds, 3600, 15, 86400},
      {GETTER(uploadingInitialDelayInterval), "measurement.upload.initial_upload_delay_time", Kind::kSeconds, 15, 1,
       86400},
      {GETTER(maxRealtimeEventCountPerDay), "measurement.upload.max_realtime_events_per_day", Kind::kInt, 10, 0, 10},
      {GETTER(uploadingRetryInterval), "measurement.upload.retry_time", Kind::kSeconds, 1800, 60, 86400},
      {GETTER(uploadingRetryCount), "measurement.upload.retry_count", Kind::kInt, 6, 1, 24},
      {GETTER(uploadingRealTimeInterval), "measurement.upload.realtime_upload_interval", Kind::kSeconds, 10, 10, 15},
      {GETTER(blocklistInternal), "measurement.upload.blacklist_internal", Kind::kBool, 0, 0, 1},
      {GETTER(blocklistPublic), "measurement.upload.blacklist_public", Kind::kBool, 0, 0, 1},
      {GETTER(isEventSamplingEnabled), "measurement.event_sampling_enabled", Kind::kBool, 0, 0, 1},
      {GETTER(analyticsAccountTimeZoneOffsetMinutes), "measurement.account.time_zone_offset_minutes", Kind::kInt, 0,
       -900, 900},
      {GETTER(checksumEnabled), "measurement.quality.checksum", Kind::kBool, 0, 0, 1},
      {GETTER(appInBackgroundParameterEnabled), "measurement.lifecycle.app_in_background_parameter", Kind::kBool, 1, 0,
       1},
      {GETTER(maxItemScopedCustomParameters), "measurement.upload.max_item_scoped_custom_parameters", Kind::kInt, 27,
       10, 35},
      {GETTER(SQTRUploadSettingEnabled), "measurement.sqtr_upload_enabled", Kind::kBool, 1, 0, 1},
      {GETTER(maxPublicEventParameterValueLength), "measurement.upload.max_event_parameter_value_length", Kind::kInt,
       500, 100, 500},
      {GETTER(customerTypeEnabled), "measurement.customer_type_enabled", Kind::kBool, 1, 0, 1},
      {GETTER(maxPSMStartCount), "measurement.psm_start_count", Kind::kInt, 3, 0, 10},
      {GETTER(maxPSMRetryCount), "measurement.psm_retry_count", Kind::kInt, 5, 0, 10},
      {GETTER(PSMRetryInterval), "measurement.psm_retry_interval", Kind::kSeconds, 300, 30, 1800},
      {GETTER(hashPrefixBitLengthEmail), "measurement.psm_prefix_email", Kind::kInt, 14, 6, 20},
      {GETTER(hashPrefixBitLengthPhone), "measurement.psm_prefix_phone", Kind::kInt, 11, 6, 18},
      {GETTER(maxSignInDelayInDays), "measurement.psm_signin_delay", Kind::kInt, 60, 7, 90},
      {GETTER(adsOnDeviceConversionFeatureEnabled), "measurement.odm2_enabled", Kind::kBool, 0, 0, 1},
      {GETTER(isDeferredDeepLinkEnabled), "measurement.ddl.enabled", Kind::kBool, 1, 0, 1},
      {GETTER(maxDeferredDeepLinkRetryCount), "measurement.ddl.retry_count", Kind::kInt, 5, 0, 10},
      {GETTER(attributionCacheTTLInterval), "measurement.attribution.cache.ttl", Kind::kSeconds, 604800, 86400,
       2592000},
      {GETTER(isNetworkBackgroundSessionEnabled), "measurement.network.background_session_enabled", Kind::kBool, 0, 0,
       1},
      {GETTER(networkTimeout), "measurement.network.network_timeout", Kind::kSeconds, 60, 30, 3600},
      {GETTER(remoteConfigCacheTimeInterval), "measurement.config.cache_time", Kind::kSeconds, 3600, 60, 86400},
      {GETTER(sessionDefaultTimeoutInterval), "measurement.session.default_timeout_interval", Kind::kSeconds, 1800, 0,
       86400},
      {GETTER(sessionEventUserEngagementInterval), "measurement.session.event_user_engagement_interval",
       Kind::kSeconds, 3600, 0, 86400},
      {GETTER(efficientEngagementReportingEnabled), "measurement.collection.efficient_engagement_reporting_enabled",
       Kind::kBool, 0, 0, 1},
      {GETTER(redundantEngagementRemovalEnabled), "measurement.collection.redundant_engagement_removal_enabled",
       Kind::kBool, 0, 0, 1},
      {GETTER(sessionStitchingTokenFeatureEnabled), "measurement.session_stitching_token_enabled", Kind::kBool, 0, 0,
       1},
      {GETTER(SKANUpdateConversionValueEnabled), "measurement.skan.update_conversion_value_enabled", Kind::kBool, 0, 0,
       1},
      {GETTER(SKANInitialCVFetchDelay), "measurement.skan.initial_cv_fetch_delay_sec", Kind::kSeconds, 120, 30, 3600},
      {GETTER(SKANCVFetchRetryInterval), "measurement.skan.cv_fetch_retry_interval_sec", Kind::kSeconds, 120, 30,
       3600},
      {GETTER(SKANCVFetchRetryLimit), "measurement.skan.cv_fetch_retry_limit", Kind::kInt, 4, 1, 10},
      {GETTER(SKANFirstWindowCVFetchDelay), "measurement.skan.first_window.initial_cv_fetch_delay_sec", Kind::kSeconds,
       20, 1, 3600},
      {GETTER(SKANFirstWindowCVFetchRetryInterval), "measurement.skan.first_window.cv_fetch_retry_interval_sec",
       Kind::kSeconds, 120, 30, 3600},
      {GETTER(SKANFirstWindowCVFetchRetryLimit), "measurement.skan.first_window.cv_fetch_retry_limit", Kind::kInt, 4,
       1, 10},
      {GETTER(SKANFirstWindowUploadInterval), "measurement.skan.first_window.upload_interval_sec", Kind::kSeconds,
       1800, 15, 86400},
      {GETTER(maxRealtimeDCUEventCountPerDay), "measurement.dma.dcu_event_max_realtime_daily_count", Kind::kInt, 1, 0,
       10},
  };
  return table;
}

// Integral values as plain decimal digits, as the server writes them.
std::string text(double v) {
  // For example 15 * 1000 gives "15000" with no decimal point, while a value with a fraction goes
  // through numberToText.
  if (v == std::trunc(v)) return platform::Number::int64(static_cast<int64_t>(v)).stringValue();
  return platform::numberToText(v);
}

TEST_F(APMRemoteConfigTest, EverySettingReadsItsDefaultTheServerValueInRangeAndNeverAClampedValue) {
  // Ties the table to the count of getters checked; adding or removing a row changes this number.
  ASSERT_EQ(settings().size(), 67u);
  for (const Setting& s : settings()) {
    SCOPED_TRACE(s.getter);
    // What the server sends for a value v: milliseconds for the seconds kinds.
    const double scale = (s.kind == Kind::kSeconds || s.kind == Kind::kCountFromSeconds) ? 1000 : 1;
    struct Read {
      std::optional<std::string> serverText;  // none: absent
      double expected;
    };
    // Absent, non-numeric, empty and partly numeric text all fall back to the default for every
    // kind.
    std::vector<Read> reads = {
        {std::nullopt, s.defaultValue},
        {"abc", s.defaultValue},
        {"", s.defaultValue},
        {"12abc", s.defaultValue},
    };
    // Only the texts "1" and "0" are read as bools; "2", "-1" and "true" give the default.
    if (s.kind == Kind::kBool) {
      reads.push_back({"1", 1});
      reads.push_back({"0", 0});
      reads.push_back({"2", s.defaultValue});
      reads.push_back({"-1", s.defaultValue});
      reads.push_back({"true", s.defaultValue});
    } else {
      // Bounds are inclusive: uploadingInterval's minimum 15 is sent as "15000" and reads back as
      // 15.
      reads.push_back({text(s.min * scale), s.min});
      reads.push_back({text(s.max * scale), s.max});
      // One unit beyond each bound gives the default, never the bound.
      reads.push_back({text((s.max + 1) * scale), s.defaultValue});
      // For maxAudienceCount (0 to 500, default 100), "501" and "-1" both read 100.
      reads.push_back({text((s.min - 1) * scale), s.defaultValue});
    }
    for (const Read& r : reads) {
      SCOPED_TRACE(r.serverText.value_or("(absent)"));
      Dictionary fromServer;
      if (r.serverText) fromServer[s.key] = Object(*r.serverText);
      // The whole dictionary is replaced, so each read sees only this one key and the previous
      // case's parsed value is gone.
      ASSERT_TRUE(config_->replaceCachedSettings(fromServer));
      EXPECT_EQ(s.read(*config_), r.expected);
      // A second read answers the cached result.
      EXPECT_EQ(s.read(*config_), r.expected);
    }
    // The default instance answers the default whatever it is given.
    EXPECT_FALSE(APMRemoteConfig::defaultInstance()->replaceCachedSettings({{s.key, Object("1")}}));
    // Still the table default, so replaceCachedSettings on the default instance returned false
    // without storing the "1".
    EXPECT_EQ(s.read(*APMRemoteConfig::defaultInstance()), s.defaultValue);
  }
}

TEST_F(APMRemoteConfigTest, SecondsAreMillisecondsFromTheServer) {
  struct Case {
    const char* key;
    const char* serverText;
    std::function<double(APMRemoteConfig&)> read;
    double expected;
  };
  // Traces: "900000" is 900 s, inside 15 to 86400; "86400001" is just over 86400 s and gives the
  // default 3600; "15000.9" drops the fraction to 15000 and reads 15. The count "100" is 0.1,
  // below its minimum 1, so it reads the default 100, while "5500" is 5.5 and the int getter
  // truncates it to 5. "-901" is below -900 and reads the default 0, and " 7" with a leading space
  // is rejected and reads 100.
  const Case cases[] = {
      {"measurement.upload.interval", "900000", [](APMRemoteConfig& c) { return c.uploadingInterval(); }, 900},
      {"measurement.upload.interval", "86400001", [](APMRemoteConfig& c) { return c.uploadingInterval(); }, 3600},
      {"measurement.upload.interval", "15000.9", [](APMRemoteConfig& c) { return c.uploadingInterval(); }, 15},
      // The fraction of the millisecond value is dropped before the division.
      {"measurement.ad_id_cache_time", "999.9", [](APMRemoteConfig& c) { return c.adIDCacheTime(); }, 0.999},
      {"measurement.ad_id_cache_time", "1500", [](APMRemoteConfig& c) { return c.adIDCacheTime(); }, 1.5},
      {"measurement.skan.first_window.initial_cv_fetch_delay_sec", "30000",
       [](APMRemoteConfig& c) { return c.SKANFirstWindowCVFetchDelay(); }, 30},
      // A count read through the seconds lookup: the server sends 1000 times the count.
      {"measurement.upload.max_bundles_created_per_iteration", "100",
       [](APMRemoteConfig& c) { return double(c.maxBundlesCreatedPerIteration()); }, 100},
      {"measurement.upload.max_bundles_created_per_iteration", "5500",
       [](APMRemoteConfig& c) { return double(c.maxBundlesCreatedPerIteration()); }, 5},
      {"measurement.account.time_zone_offset_minutes", "-900",
       [](APMRemoteConfig& c) { return double(c.analyticsAccountTimeZoneOffsetMinutes()); }, -900},
      {"measurement.account.time_zone_offset_minutes", "-901",
       [](APMRemoteConfig& c) { return double(c.analyticsAccountTimeZoneOffsetMinutes()); }, 0},
      {"measurement.upload.max_batch_size", "0", [](APMRemoteConfig& c) { return double(c.uploadMaxSizeLimitBytes()); },
       0},
      {"measurement.audience.max_count", "600", [](APMRemoteConfig& c) { return double(c.maxAudienceCount()); }, 100},
      {"measurement.audience.max_count", "+7", [](APMRemoteConfig& c) { return double(c.maxAudienceCount()); }, 7},
      {"measurement.audience.max_count", "1e2", [](APMRemoteConfig& c) { return double(c.maxAudienceCount()); }, 100},
      {"measurement.audience.max_count", " 7", [](APMRemoteConfig& c) { return double(c.maxAudienceCount()); }, 100},
      // A fraction passes the range check and is truncated by the int getter.
      {"measurement.audience.max_count", "7.9", [](APMRemoteConfig& c) { return double(c.maxAudienceCount()); }, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.serverText);
    // Each case replaces the whole dictionary, so no earlier case's cached value leaks in.
    ASSERT_TRUE(config_->replaceCachedSettings({{c.key, Object(c.serverText)}}));
    EXPECT_DOUBLE_EQ(c.read(*config_), c.expected);
  }
}

TEST_F(APMRemoteConfigTest, DecimalTextParsesTheSameInEveryLocale) {
  // Under a German locale, where the comma is the decimal mark, "1.000" must still read as one and
  // not a thousand, and "1500.0" as 1.5 seconds.
  env().setLocale("de_DE");
  ASSERT_TRUE(config_->replaceCachedSettings({{"measurement.ad_id_cache_time", Object("1500.0")},
                                              {"measurement.audience.max_count", Object("1.000")}}));
  EXPECT_DOUBLE_EQ(config_->adIDCacheTime(), 1.5);
  EXPECT_EQ(config_->maxAudienceCount(), 1);
}

TEST_F(APMRemoteConfigTest, DerivedAndOverriddenSettings) {
  // In these cases the internal length follows the public one but does not drop below 256: 100
  // gives 256, 300 gives 300, and the default 500 gives 500.
  ASSERT_TRUE(config_->replaceCachedSettings({{"measurement.upload.max_event_parameter_value_length", Object("100")}}));
  EXPECT_EQ(config_->maxInternalEventParameterValueLength(), 256);
  ASSERT_TRUE(config_->replaceCachedSettings({{"measurement.upload.max_event_parameter_value_length", Object("300")}}));
  EXPECT_EQ(config_->maxInternalEventParameterValueLength(), 300);
  ASSERT_TRUE(config_->replaceCachedSettings({}));
  EXPECT_EQ(config_->maxInternalEventParameterValueLength(), 500);

  // Numbers in the cache are used as they stand (a configuration's own numbers enter it as text).
  ASSERT_TRUE(config_->replaceCachedSettings({{"measurement.psm_prefix_email", Object::integer(30)},
                                              {"measurement.psm_prefix_phone", Object("30")}}));
  EXPECT_EQ(config_->hashPrefixBitLengthEmail(), 30);
  // The same 30 as text is range-checked: it is above the phone maximum 18, so the default 11 is
  // read.
  EXPECT_EQ(config_->hashPrefixBitLengthPhone(), 11);

  ASSERT_TRUE(config_->replaceCachedSettings({{"measurement.psm_start_count", Object("5")}}));
  EXPECT_EQ(config_->maxPSMStartCount(), 5);
  // While debug mode is on, the cached 5 gives way to 10, the setting's maximum; turning it off
  // restores 5 without a new replacement.
  APMMonitor::sharedMonitor()->setDebugModeEnabled(true);
  EXPECT_EQ(config_->maxPSMStartCount(), 10);
  APMMonitor::sharedMonitor()->setDebugModeEnabled(false);
  EXPECT_EQ(config_->maxPSMStartCount(), 5);
}

TEST_F(APMRemoteConfigTest, ExperimentFlagsWinOverTheirSettings) {
  auto experiments = std::make_shared<FakeExperiments>();
  // The flag name is the setting key without its "measurement." prefix.
  experiments->flags["customer_type_enabled"] = Object::boolean(false);
  auto config = APMRemoteConfig::initWithAppID("1:123:ios:abc", database_, experiments);
  ASSERT_NE(config, nullptr);
  // Creation activates the latest snapshot once, so the flag's false is in force before any
  // explicit activation.
  EXPECT_EQ(experiments->activations, 1);
  EXPECT_FALSE(config->customerTypeEnabled());

  // The customer-type flag is cached: it changes only when a new snapshot is activated.
  experiments->flags["customer_type_enabled"] = Object::integer(1);
  EXPECT_FALSE(config->customerTypeEnabled());
  EXPECT_FALSE(config->activateNewSnapshot());  // no snapshot waiting
  // Marks a snapshot as waiting; a successful activateNewSnapshot clears the mark and rereads the
  // cached flag.
  config->clientDidReceiveNewSnapshot();
  EXPECT_TRUE(config->hasNewSnapshot());
  EXPECT_TRUE(config->activateNewSnapshot());
  EXPECT_FALSE(config->hasNewSnapshot());
  EXPECT_TRUE(config->customerTypeEnabled());

  // Without the flag the setting decides again.
  experiments->flags.erase("customer_type_enabled");
  config->clientDidReceiveNewSnapshot();
  EXPECT_TRUE(config->activateNewSnapshot());
  ASSERT_TRUE(config->replaceCachedSettings({{"measurement.customer_type_enabled", Object("0")}}));
  EXPECT_FALSE(config->customerTypeEnabled());

  // The session-stitching flag is read live.
  ASSERT_TRUE(config->replaceCachedSettings({{"measurement.session_stitching_token_enabled", Object("0")}}));
  EXPECT_FALSE(config->sessionStitchingTokenFeatureEnabled());
  experiments->flags["session_stitching_token_feature_enabled"] = Object::boolean(true);
  EXPECT_TRUE(config->sessionStitchingTokenFeatureEnabled());
}

TEST_F(APMRemoteConfigTest, SnapshotActivationFailuresAreLogged) {
  APMMonitorCapture capture;
  auto experiments = std::make_shared<FakeExperiments>();
  experiments->failActivation = true;
  auto config = APMRemoteConfig::initWithAppID("1:123:ios:abc", database_, experiments);
  // Creation tries an activation at once, and its failure is logged under a code of its own,
  // separate from later activations.
  auto stale = capture.entriesWithCode(29023);
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0].level, 2);
  EXPECT_EQ(stale[0].message, "Cannot activate stale snapshot. Error");

  config->clientDidReceiveNewSnapshot();
  EXPECT_FALSE(config->activateNewSnapshot());
  // A failed activation keeps the waiting mark, so a later call can try again.
  EXPECT_TRUE(config->hasNewSnapshot());  // still waiting
  ASSERT_EQ(capture.entriesWithCode(29024).size(), 1u);
  EXPECT_EQ(capture.entriesWithCode(29024)[0].message, "Cannot activate snapshot. Error");

  const platform::Error fetchError("experiments", 4);
  config->clientDidReceiveFetchError(&fetchError);
  // Only the non-null error is logged, and the entry's contexts hold that error as an object; a
  // null error adds nothing.
  config->clientDidReceiveFetchError(nullptr);
  auto fetch = capture.entriesWithCode(29025);
  ASSERT_EQ(fetch.size(), 1u);
  EXPECT_EQ(fetch[0].contexts, platform::Array{fetchError.toObject()});
}

TEST_F(APMRemoteConfigTest, CreationNeedsAnAppIDAndADatabase) {
  APMMonitorCapture capture;
  // An empty app ID and a null database each return null and log one entry, in that order.
  EXPECT_EQ(APMRemoteConfig::initWithAppID("", database_, nullptr), nullptr);
  EXPECT_EQ(APMRemoteConfig::initWithAppID("1:123:ios:abc", nullptr, nullptr), nullptr);
  auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].messageCode, 29000);
  EXPECT_EQ(entries[0].level, 1);
  EXPECT_EQ(entries[0].message, "Cannot init remote configuration without valid Vorlix App ID");
  EXPECT_EQ(entries[1].messageCode, 29001);
  EXPECT_EQ(entries[1].message, "Cannot init remote configuration without valid database");
  // defaultInstance returns the same object on each call and reports itself as the default;
  // instances built by initWithAppID do not.
  EXPECT_TRUE(APMRemoteConfig::defaultInstance()->isDefaultInstance());
  EXPECT_EQ(APMRemoteConfig::defaultInstance(), APMRemoteConfig::defaultInstance());
  EXPECT_FALSE(config_->isDefaultInstance());
}

TEST_F(APMRemoteConfigTest, ExpiryFollowsTheStoredConfigurationsAge) {
  // No stored configuration: expired.
  EXPECT_EQ(config_->lastRemoteConfigUpdateTimestamp(), 0);
  EXPECT_TRUE(config_->isExpired());

  // With the default cache time of 3600 s, a configuration 3599 s old is not expired and one
  // exactly 3600 s old is.
  const double now = clock().now();
  database_->stored = now - 3599;
  EXPECT_FALSE(config_->isExpired());
  clock().advance(1);
  EXPECT_TRUE(config_->isExpired());  // exactly the cache time
  // A configuration stored "in the future" (the clock was set back) counts by its distance.
  database_->stored = now + 7200;
  EXPECT_TRUE(config_->isExpired());
  // 7200 s ahead is more than 3600 s away, but raising the cache time to 86400000 ms (86400 s)
  // makes it current again.
  ASSERT_TRUE(config_->replaceCachedSettings({{"measurement.config.cache_time", Object("86400000")}}));
  EXPECT_FALSE(config_->isExpired());

  APMMonitorCapture capture;
  database_->fail = true;
  // A failing database reads as timestamp 0 and logs once at level 4 instead of propagating the
  // error.
  EXPECT_EQ(config_->lastRemoteConfigUpdateTimestamp(), 0);
  auto failed = capture.entriesWithCode(29009);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, 4);
  EXPECT_EQ(failed[0].message, "Failed to query last configuration update timestamp. Error");

  auto defaults = APMRemoteConfig::defaultInstance();
  // The default instance reports not expired and a 0 timestamp; each of these two queries logs its
  // own entry.
  EXPECT_FALSE(defaults->isExpired());
  EXPECT_EQ(defaults->lastRemoteConfigUpdateTimestamp(), 0);
  ASSERT_EQ(capture.entriesWithCode(29007).size(), 1u);
  EXPECT_EQ(capture.entriesWithCode(29007)[0].message,
            "Cannot fetch the last update timestamp from the default configuration");
  ASSERT_EQ(capture.entriesWithCode(29008).size(), 1u);
}

TEST_F(APMRemoteConfigTest, LookupEdgeCases) {
  APMMonitorCapture capture;
  // An empty key yields no number and logs at level 7.
  EXPECT_EQ(config_->numberFromCacheWithKey("", platform::Number::int64(1), std::nullopt, std::nullopt), std::nullopt);
  ASSERT_EQ(capture.entriesWithCode(29020).size(), 1u);
  EXPECT_EQ(capture.entriesWithCode(29020)[0].level, 7);

  // A value that is not text is parsed once: the default then stands in the cache.
  ASSERT_TRUE(config_->replaceCachedSettings({{"measurement.audience.max_count", Object::data("x")}}));
  EXPECT_EQ(config_->maxAudienceCount(), 100);
  EXPECT_EQ(config_->maxAudienceCount(), 100);
  // A single non-text entry over two reads shows the default was stored after the first parse and
  // answered the second time from the cache.
  auto notText = capture.entriesWithCode(29018);
  ASSERT_EQ(notText.size(), 1u);
  EXPECT_EQ(notText[0].message, "Cannot parse number from non-string");

  // Entries without a value or key are dropped.
  ASSERT_TRUE(config_->replaceCachedSettings({{"", Object("1")}, {"measurement.attmas_gate", Object::null()}}));
  // One log entry for each dropped entry.
  EXPECT_EQ(capture.entriesWithCode(29019).size(), 2u);
  // A null object is not cached and returns no value, while a text object is returned as given and
  // then read by the getter.
  EXPECT_EQ(config_->cacheValue(Object::null(), "k"), std::nullopt);
  EXPECT_EQ(config_->cacheValue(Object("1"), "measurement.attmas_gate"), Object("1"));
  EXPECT_TRUE(config_->gateIDFAOnATTMASEnabled());
}

TEST_F(APMRemoteConfigTest, ResetDropsSettingsAndFlags) {
  auto experiments = std::make_shared<FakeExperiments>();
  experiments->flags["customer_type_enabled"] = Object::boolean(false);
  auto config = APMRemoteConfig::initWithAppID("1:123:ios:abc", database_, experiments);
  ASSERT_TRUE(config->replaceCachedSettings({{"measurement.upload.interval", Object("900000")}}));
  EXPECT_EQ(config->uploadingInterval(), 900);
  // reset drops the cached settings and the cached flag and resets the experiments once;
  // afterwards the flag no longer forces false and isDMARegion reads true.
  config->reset();
  EXPECT_EQ(config->uploadingInterval(), 3600);
  EXPECT_TRUE(config->customerTypeEnabled());
  EXPECT_TRUE(config->isDMARegion());
  EXPECT_EQ(experiments->resets, 1);
}

// A getter answers what it read last while the settings stay as they are; every way the settings
// change is seen by the next read of every getter, and each configuration object answers its own.
TEST_F(APMRemoteConfigTest, EveryChangeOfTheSettingsReachesTheNextRead) {
  const std::string key = "measurement.upload.max_events_per_day";
  const struct {
    const char* what;
    std::function<void(APMRemoteConfig&)> change;
    int32_t expected;
  } cases[] = {
      {"replaced", [&](APMRemoteConfig& c) { ASSERT_TRUE(c.replaceCachedSettings({{key, Object("700")}})); }, 700},
      {"one value cached", [&](APMRemoteConfig& c) { ASSERT_TRUE(c.cacheValue(Object("600"), key)); }, 600},
      {"a number cached", [&](APMRemoteConfig& c) { ASSERT_TRUE(c.cacheValue(Object::integer(500), key)); }, 500},
      {"reset", [](APMRemoteConfig& c) { c.reset(); }, 100000},
  };
  // Each case first primes the cache with 900 and reads it twice, so the change must displace a
  // value that is already parsed and cached.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(config_->replaceCachedSettings({{key, Object("900")}}));
    EXPECT_EQ(config_->maxEventsPerDay(), 900);
    EXPECT_EQ(config_->maxEventsPerDay(), 900);
    c.change(*config_);
    EXPECT_EQ(config_->maxEventsPerDay(), c.expected);
    // The lookup by key with wider bounds agrees with the getter after every kind of change.
    EXPECT_EQ(config_->intValueFromCacheWithKey(key, 1, 1000000, 0), c.expected);
  }
  // A lookup by key of the same setting with other bounds answers what stands in the cache, as
  // the getter does.
  ASSERT_TRUE(config_->replaceCachedSettings({{key, Object("900")}}));
  // 900 lies outside 5 to 10, so the lookup answers its default 5 and stores it; the getter then
  // finds that parsed value and reads 5 instead of 900.
  EXPECT_EQ(config_->intValueFromCacheWithKey(key, 5, 10, 0), 5);
  EXPECT_EQ(config_->maxEventsPerDay(), 5);
  // Two configurations with settings of their own.
  auto other = APMRemoteConfig::initWithAppID("1:123:ios:other", database_, nullptr);
  ASSERT_TRUE(other && other->replaceCachedSettings({{key, Object("300")}}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(config_->maxEventsPerDay(), 5);
    EXPECT_EQ(other->maxEventsPerDay(), 300);
  }
}

// A read that parses a value while a new configuration replaces the settings (here the
// replacement runs inside the read, between parsing and caching) answers the value it parsed but
// leaves the new configuration's value in force.
TEST_F(APMRemoteConfigTest, AReadThatRacesAReplacementDoesNotCacheIntoTheNewSettings) {
  const std::string key = "measurement.upload.interval";
  ASSERT_TRUE(config_->replaceCachedSettings({{key, Object("900000")}}));
  // The conversion hook runs after the raw text is read and before caching; replacing the settings
  // inside it imitates a replacement on another thread.
  auto seconds = [&](const platform::Number& milliseconds) -> std::optional<platform::Number> {
    EXPECT_TRUE(config_->replaceCachedSettings({{key, Object("1800000")}}));
    // 900000 ms becomes 900.
    return platform::Number::floating(static_cast<double>(milliseconds.int64Value()) / 1000.0);
  };
  auto raced = config_->numberFromCacheWithKey(key, platform::Number::floating(3600), platform::Number::floating(86400),
                                               platform::Number::floating(15), seconds);
  ASSERT_TRUE(raced.has_value());
  // The racing read answers 900 from the old text, while the getter reads 1800 from the new
  // settings, so the old 900 was not cached.
  EXPECT_EQ(raced->doubleValue(), 900);
  EXPECT_EQ(config_->uploadingInterval(), 1800);
}

// Readers on several threads while the settings are replaced over and over: every read answers a
// value of one of the configurations, and once the replacements stop, the last one is read; a read
// that raced a replacement must not have put its older result into the new cache.
TEST_F(APMRemoteConfigTest, GettersNeverSeeTornOrStaleValuesWhileSettingsAreReplaced) {
  const Dictionary first = {{"measurement.upload.interval", Object("900000")},
                            {"measurement.upload.max_events_per_day", Object("900")}};
  const Dictionary second = {{"measurement.upload.interval", Object("1800000")},
                             {"measurement.upload.max_events_per_day", Object("1800")}};
  ASSERT_TRUE(config_->replaceCachedSettings(first));
  // Readers loop until stop is set; failures are counted in atomics rather than asserted from the
  // reader threads.
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const double interval = config_->uploadingInterval();
        const int32_t perDay = config_->maxEventsPerDay();
        // Any value outside the two configurations counts as torn.
        if (interval != 900 && interval != 1800) bad.fetch_add(1);
        if (perDay != 900 && perDay != 1800) bad.fetch_add(1);
        reads.fetch_add(1);
      }
    });
  }
  int staleReads = 0;
  // At least 3000 replacements and at least 10000 reads in all, with a cap past a million
  // iterations if the readers fall behind.
  for (int i = 0; i < 3000 || reads.load() < 10000; ++i) {
    // Even iterations install second, so the first replacement switches the 900 values to 1800.
    const bool useSecond = i % 2 == 0;
    // No ASSERT while the readers run: it would return without joining them.
    const bool replaced = config_->replaceCachedSettings(useSecond ? second : first);
    EXPECT_TRUE(replaced);
    // Leaving early still reaches the join below.
    if (!replaced) break;
    // After its own replacement this thread must read the new value every time: a reader that
    // raced the replacement may answer the old one, but must not leave it in the new cache.
    for (int r = 0; r < 20; ++r) {
      if (config_->uploadingInterval() != (useSecond ? 1800 : 900)) ++staleReads;
      if (config_->maxEventsPerDay() != (useSecond ? 1800 : 900)) ++staleReads;
    }
    if (i > 1000000) break;
  }
  EXPECT_EQ(staleReads, 0);
  // A last replacement before stopping settles which configuration the final reads must see.
  EXPECT_TRUE(config_->replaceCachedSettings(second));
  stop.store(true);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(config_->uploadingInterval(), 1800);
  EXPECT_EQ(config_->maxEventsPerDay(), 1800);
}

}  // namespace
