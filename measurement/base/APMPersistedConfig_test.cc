/*
 * Exercises APMPersistedConfig over a file system that counts writes of the configuration's plist
 * and fails the operations a test asks it to, with fastForwardBy moving the clock that drives the
 * delayed writes. Each test makes an instance through sharedInstance or initWithSuiteName and
 * changes values through the typed or named accessors. It then checks the file as the real file
 * system or Python's plistlib reads it, and what a fresh instance reads back, which stands for a
 * relaunch. The fixture installs the counting file system before any instance opens its store, and
 * drops the shared instance when each test ends.
 */
#include "measurement/base/APMPersistedConfig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistentDictionary.h"
#include "measurement/base/APMUserDefaults.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/random.h"
#include "platform/foundation/user_defaults.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/temp_files.h"

namespace {

using platform::Array;
using platform::Dictionary;
using platform::Number;
using platform::Object;
using Op = platform::FaultingFileSystem::Operation;

// Counts whole-file writes of the configuration's file, and fails what a test asks it to.
class ConfigWriteCountingFileSystem : public platform::FaultingFileSystem {
 public:
  // Matches on the file name anywhere in the path, so atomic and plain writes both count. The
  // count goes up before the write is handed on, so a write that an installed fault then fails is
  // still counted.
  bool writeFile(const std::string& path, std::string_view contents, bool atomic, platform::Error* error) override {
    if (path.find("com.vorlix.kvq.measurement.plist") != std::string::npos) ++writes;
    return FaultingFileSystem::writeFile(path, contents, atomic, error);
  }
  // Atomic because the store's delayed writes and the tests' own threads may write while the test
  // body reads the count.
  std::atomic<int> writes{0};
};

// For example, key("session_number") gives "/vorlix/measurement/session_number", the form every
// stored key takes.
std::string key(std::string_view name) { return std::string(kAPMPersistedConfigKeyPrefix) + std::string(name); }

class APMPersistedConfigTest : public vlx::test::PlatformTest {
 protected:
  // Installed in the constructor, before any test body runs, so every store the test opens reads
  // and writes through fs_.
  APMPersistedConfigTest() : fs_(std::make_shared<ConfigWriteCountingFileSystem>()) { platform::FileSystem::install(fs_); }
  // Without this, the next test's sharedInstance would return the instance this test left behind.
  ~APMPersistedConfigTest() override { APMPersistedConfig::resetSharedInstanceForTesting(); }

  // The store's location as the header gives it, under the test environment's container directory.
  std::string path() {
    return env().containerDirectory() + "/Library/Application Support/Vorlix/Measurement/com.vorlix.kvq.measurement.plist";
  }
  // The old preferences location that initWithSuiteName migrates from before opening the store.
  std::string legacyPath() { return env().containerDirectory() + "/Library/Preferences/com.vorlix.kvq.measurement.plist"; }

  // The file as the real file system reads it.
  std::optional<Dictionary> file() {
    // A missing file or a root that is not a dictionary both give nothing, so EXPECT_FALSE(file())
    // means the file was never written.
    auto object = platform::readPlistFile(path(), nullptr);
    if (!object || !object->isDictionary()) return std::nullopt;
    return *object->asDictionary();
  }

  // Runs `block` on a thread that is not the main thread, and waits for it.
  static void offMainThread(const std::function<void()>& block) { std::thread(block).join(); }

  std::shared_ptr<ConfigWriteCountingFileSystem> fs_;
};

// Changes come at 0, 0.2 and 0.4 s. The store writes 1 s after the first change, so after 0.2 +
// 0.2 + 0.59 = 0.99 s there is no write, and one more 0.01 s brings exactly one.
TEST_F(APMPersistedConfigTest, ThreeQuickChangesAreOneWriteThatAnOutsideReaderAndARelaunchRead) {
  auto config = APMPersistedConfig::sharedInstance();
  ASSERT_TRUE(config);
  // A second call hands back the same object rather than opening the file again.
  EXPECT_EQ(APMPersistedConfig::sharedInstance(), config);
  config->setAppInstanceID("0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(fastForwardBy(0.2));
  config->setSessionNumber(3);
  ASSERT_TRUE(fastForwardBy(0.2));
  config->setLastBackoffTimestamp(1767225600.25);
  ASSERT_TRUE(fastForwardBy(0.59));
  EXPECT_EQ(fs_->writes, 0);
  ASSERT_TRUE(fastForwardBy(0.01));
  EXPECT_EQ(fs_->writes, 1);
  // The configuration's own synchronisation, 1 s after the last change, finds nothing left.
  ASSERT_TRUE(fastForwardBy(5));
  EXPECT_EQ(fs_->writes, 1);

  // Prints each key with the Python type plistlib decodes, so the check also proves session_number
  // went out as an integer and last_backoff as a real.
  const std::string script =
      "import plistlib, sys\n"
      "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
      "for k in sorted(d): print(k, type(d[k]).__name__, d[k])\n";
  EXPECT_EQ(vlx::test::pythonOutput(script, {path()}),
            "/vorlix/measurement/app_instance_id str 0123456789abcdef0123456789abcdef\n"
            "/vorlix/measurement/last_backoff float 1767225600.25\n"
            "/vorlix/measurement/session_number int 3\n");

  // A relaunch: a new instance reads what the last one wrote.
  APMPersistedConfig::resetSharedInstanceForTesting();
  // Drops the test's own reference too, so the old instance is destroyed and the next
  // sharedInstance reads the file afresh.
  config.reset();
  auto relaunched = APMPersistedConfig::sharedInstance();
  EXPECT_EQ(relaunched->appInstanceID(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(relaunched->sessionNumber(), 3);
  EXPECT_EQ(relaunched->lastBackoffTimestamp(), 1767225600.25);
}

// No clock is advanced here, so the one write counted after reset can only come from the instance
// writing its pending change as it is destroyed.
TEST_F(APMPersistedConfigTest, ChangesNotYetWrittenAreWrittenAsTheInstanceGoes) {
  auto config = APMPersistedConfig::initWithSuiteName(kAPMPersistedConfigSuiteName);
  config->setAppVersion("2.0");
  config.reset();
  EXPECT_EQ(fs_->writes, 1);
  auto relaunched = APMPersistedConfig::initWithSuiteName(kAPMPersistedConfigSuiteName);
  EXPECT_EQ(relaunched->appVersion(), "2.0");
}

// One named accessor: its key, how a test sets it, what its getter answers (as an object) and
// what the file then holds under the key.
struct NamedKey {
  // The key's name without the prefix, also used as the trace label.
  const char* name;
  std::function<void(APMPersistedConfig&)> set;
  std::function<std::optional<Object>(APMPersistedConfig&)> get;
  // The object the file must hold under the key, which the relaunched getter must also return.
  Object stored;
};

// Wraps a getter's optional into an Object so getters of different types compare with one stored
// Object. An absent value stays absent.
template <typename T>
std::optional<Object> some(const std::optional<T>& value) {
  if (!value) return std::nullopt;
  return Object(*value);
}

// One entry per named accessor that has a setter, apart from measurementEnabledState, whose value
// is not in the configuration's file. The helpers take member pointers and capture by value,
// because the entries outlive this call.
std::vector<NamedKey> namedKeys() {
  using C = APMPersistedConfig;
  // The expected object is a floating number, so a double setter that wrote an integer would fail
  // the kind check in the test below.
  auto dbl = [](const char* name, void (C::*setter)(double), double (C::*getter)(), double value) {
    return NamedKey{name, [=](C& c) { (c.*setter)(value); }, [=](C& c) { return Object::number((c.*getter)()); },
                    Object::number(value)};
  };
  // Integer getters are wrapped as integers, so the expected object and the getter's answer are
  // compared in the same kind.
  auto i64 = [](const char* name, void (C::*setter)(int64_t), int64_t (C::*getter)(), int64_t value) {
    return NamedKey{name, [=](C& c) { (c.*setter)(value); }, [=](C& c) { return Object::integer((c.*getter)()); },
                    Object::integer(value)};
  };
  // The setter gets a std::string built from the literal, and the file must hold the same text.
  auto str = [](const char* name, void (C::*setter)(const std::optional<std::string>&),
                std::optional<std::string> (C::*getter)(), const char* value) {
    return NamedKey{name, [=](C& c) { (c.*setter)(std::string(value)); }, [=](C& c) { return some((c.*getter)()); },
                    Object(value)};
  };
  // The Number is passed through untouched, so its kind (floating, boolean or integer) must
  // survive the file and the relaunch.
  auto num = [](const char* name, void (C::*setter)(const std::optional<Number>&), std::optional<Number> (C::*getter)(),
                Number value) {
    return NamedKey{name, [=](C& c) { (c.*setter)(value); }, [=](C& c) { return some((c.*getter)()); }, Object(value)};
  };
  // The getter's bool is turned into 0 or 1, so the absence check in the test below sees a numeric
  // false before anything is set.
  auto flag = [](const char* name, void (C::*setter)(bool), bool (C::*getter)()) {
    // Kept as the integer 1, not as a boolean.
    return NamedKey{name, [=](C& c) { (c.*setter)(true); }, [=](C& c) { return Object::integer((c.*getter)() ? 1 : 0); },
                    Object::integer(1)};
  };
  // Locals of namedKeys, copied into their entries' closures by the [=] captures.
  const Dictionary parameters{{"currency", Object("EUR")}, {"value", Object::number(9.5)}};
  // Arbitrary bytes whose only role is to come back unchanged as data.
  const platform::Data buffer{0x0a, 0x03, 'a', 'b', 'c'};
  return {
      dbl("last_delete_stale", &C::setLastDeleteStaleBundlesTimestamp, &C::lastDeleteStaleBundlesTimestamp, 1.5),
      NamedKey{"is_search_ad_campaign", [](C& c) { c.setSearchAdCampaignValue(Number::boolean(true)); },
               [](C& c) { return some(c.searchAdCampaignValue()); }, Object::boolean(true)},
      dbl("search_ad_last_attempt_timestamp", &C::setLastSearchAdLookUpTimestamp, &C::lastSearchAdLookUpTimestamp, 2.5),
      i64("search_ad_number_of_retries", &C::setSearchAdRetryCount, &C::searchAdRetryCount, 3),
      str("app_instance_id", &C::setAppInstanceID, &C::appInstanceID, "instance"),
      str("kvq_app_id", &C::setAppIDFromKVQ, &C::appIDFromKVQ, "1:123:app:abc"),
      str("quelb_app_id", &C::setAppIDFromQuelb, &C::appIDFromQuelb, "ca-app-pub"),
      str("hashed_idfa", &C::setHashedResettableDeviceID, &C::hashedResettableDeviceID, "hash"),
      str("diversion_key", &C::setDiversionKey, &C::diversionKey, "diversion"),
      dbl("last_backoff", &C::setLastBackoffTimestamp, &C::lastBackoffTimestamp, 4.5),
      dbl("last_successful_upload", &C::setLastSuccessfulUploadTimestamp, &C::lastSuccessfulUploadTimestamp, 5.5),
      dbl("last_failed_upload", &C::setLastFailedUploadTimestamp, &C::lastFailedUploadTimestamp, 6.5),
      str("app_version", &C::setAppVersion, &C::appVersion, "1.2.3"),
      str("os_version", &C::setOSVersion, &C::osVersion, "17.4"),
      dbl("last_monitor_data_sampled_timestamp", &C::setLastMonitorDataSampledTimestamp,
          &C::lastMonitorDataSampledTimestamp, 7.5),
      i64("first_open_timestamp_ms", &C::setFirstOpenTimestampMilliseconds, &C::firstOpenTimestampMilliseconds,
          1767225600123),
      str("last_modified_since_key", &C::setConfigServerLastModifiedString, &C::configServerLastModifiedString,
          "Thu, 01 Jan 2026 00:00:00 GMT"),
      str("config_etag", &C::setConfigServerETag, &C::configServerETag, "\"etag\""),
      i64("config_kvq_version", &C::setConfigKVQVersion, &C::configKVQVersion, 111500),
      num("load_timestamp", &C::setLoadTimestampValue, &C::loadTimestampValue, Number::floating(1767225600.5)),
      num("allow_personalized_ads", &C::setAllowPersonalizedAds, &C::allowPersonalizedAds, Number::boolean(false)),
      str("tamsorel_feature_rollouts", &C::setTamsorelFeatureRollouts, &C::tamsorelFeatureRollouts, "rollouts"),
      num("deep_link_retrieval_complete", &C::setDeferredDeepLinkRetrievalComplete,
          &C::deferredDeepLinkRetrievalComplete, Number::int64(0)),
      i64("deep_link_retry_count", &C::setDeferredDeepLinkRetryCount, &C::deferredDeepLinkRetryCount, 2),
      flag("set_last_advertising_id_reset", &C::setShouldSetLastAdvertisingIDResetUserProperty,
           &C::shouldSetLastAdvertisingIDResetUserProperty),
      flag("unmatched_first_open", &C::setUnmatchedFirstOpenWithoutIDFA, &C::unmatchedFirstOpenWithoutIDFA),
      num("previous_first_open_count", &C::setPreviousFirstOpenCount, &C::previousFirstOpenCount, Number::int64(4)),
      str("previous_bundled_consent_signals", &C::setPreviousBundledConsentSignals, &C::previousBundledConsentSignals,
          "G1--"),
      NamedKey{"ad_campaign_info_buffer", [=](C& c) { c.setAdCampaignInfoBuffer(buffer); },
               [](C& c) -> std::optional<Object> {
                 // Turned into a data Object so it compares with the expected
                 // Object::data(buffer).
                 auto bytes = c.adCampaignInfoBuffer();
                 if (!bytes) return std::nullopt;
                 return Object::data(*bytes);
               },
               Object::data(buffer)},
      dbl("last_engagement_end", &C::setLastSessionActivityClockTime, &C::lastSessionActivityClockTime, 8.5),
      i64("session_number", &C::setSessionNumber, &C::sessionNumber, 9),
      num("session_timeout", &C::setSessionTimeoutValue, &C::sessionTimeoutValue, Number::floating(1800)),
      NamedKey{"default_event_parameters", [=](C& c) { c.setDefaultEventParameters(parameters); },
               [](C& c) { return some(c.defaultEventParameters()); }, Object(parameters)},
      i64("last_uploaded_event_millis", &C::setLastUploadedEventTimestampMillis, &C::lastUploadedEventTimestampMillis,
          1767225600999),
      i64("skan_evaluation_event_time_millis", &C::setSKANEvaluationEventTimeMillis, &C::SKANEvaluationEventTimeMillis,
          11),
      i64("skan_evaluation_update_backoff_millis", &C::setSKANEvaluationUpdateBackoffMillis,
          &C::SKANEvaluationUpdateBackoffMillis, 12),
  };
}

// Reads every accessor while the file is empty, sets them all, lets the store's 1 s write happen,
// then checks the file and a second instance opened from it.
TEST_F(APMPersistedConfigTest, EveryNamedAccessorKeepsItsOwnKeyAcrossARelaunch) {
  const std::vector<NamedKey> keys = namedKeys();
  {
    auto config = APMPersistedConfig::initWithSuiteName(kAPMPersistedConfigSuiteName);
    // Absent values read as 0 or nothing.
    for (const NamedKey& k : keys) {
      SCOPED_TRACE(k.name);
      auto absent = k.get(*config);
      // Getters that answer nothing are fine; any answer must be a number whose boolean value is
      // false, which covers 0, 0.0 and false.
      if (absent) {
        EXPECT_TRUE(absent->isNumber());
        EXPECT_FALSE(absent->asNumber()->boolValue());
      }
    }
    // All values are set within one burst; the one-second advance lets the store write them
    // together.
    for (const NamedKey& k : keys) k.set(*config);
    ASSERT_TRUE(fastForwardBy(1));
  }
  // The first instance has gone by now, so the file holds everything it wrote.
  auto stored = file();
  ASSERT_TRUE(stored);
  // Equal counts show that no two accessors share a key and that nothing else, such as a midnight
  // offset, was written.
  EXPECT_EQ(stored->size(), keys.size());
  auto relaunched = APMPersistedConfig::initWithSuiteName(kAPMPersistedConfigSuiteName);
  for (const NamedKey& k : keys) {
    SCOPED_TRACE(k.name);
    auto inFile = stored->find(key(k.name));
    ASSERT_NE(inFile, stored->end());
    EXPECT_EQ(inFile->second, k.stored);
    // The kind is compared on its own as well, so a value stored as a number of the wrong kind
    // fails whatever Object equality makes of it.
    if (k.stored.isNumber()) {
      EXPECT_EQ(inFile->second.asNumber()->kind(), k.stored.asNumber()->kind());
    }
    // The relaunched instance must return exactly the expected object through the named getter.
    EXPECT_EQ(k.get(*relaunched), k.stored);
  }
}

// The switch is stored in the app's own preferences, so the configuration's file never appears.
TEST_F(APMPersistedConfigTest, TheCollectionSwitchLivesInTheAppsOwnPreferences) {
  auto config = APMPersistedConfig::initWithSuiteName(kAPMPersistedConfigSuiteName);
  EXPECT_EQ(config->measurementEnabledState(), 0);
  config->setMeasurementEnabledState(2);
  EXPECT_EQ(config->measurementEnabledState(), 2);
  // Written to the preferences file at once, not to the configuration's file.
  platform::UserDefaults::resetForTesting();
  // Once the cached preferences object is dropped, standard() reads anew, so seeing 2 here shows
  // the setter synchronised the preferences at once.
  EXPECT_EQ(platform::UserDefaults::standard()->integerForKey(key("measurement_enabled_state")), 2);
  ASSERT_TRUE(fastForwardBy(5));
  EXPECT_FALSE(file());
  // The configuration's store has nothing under the same key, so reading through it gives 0.
  EXPECT_EQ(config->int64ForKey(key("measurement_enabled_state")), 0);
}

TEST_F(APMPersistedConfigTest, TheMidnightOffsetIsDrawnOnceAndKept) {
  // The first scripted draw, 86399999, gives 86399999 / 1000 = 86399.999 seconds. The second draw,
  // 5, would give 0.005, which no check accepts, so a second draw would show up.
  platform::Random::shared().script({86399999, 5});
  auto config = APMPersistedConfig::initWithSuiteName(kAPMPersistedConfigSuiteName);
  // The second call must return the kept value rather than draw again.
  EXPECT_DOUBLE_EQ(config->midnightOffset(), 86399.999);
  EXPECT_DOUBLE_EQ(config->midnightOffset(), 86399.999);
  ASSERT_TRUE(fastForwardBy(1));
  config.reset();
  auto relaunched = APMPersistedConfig::initWithSuiteName(kAPMPersistedConfigSuiteName);
  EXPECT_DOUBLE_EQ(relaunched->midnightOffset(), 86399.999);
  // The offset is written as a floating number, not as an integer count of milliseconds.
  EXPECT_TRUE(file()->at(key("midnight_offset")).asNumber()->isFloating());

  // Generated offsets stay within one day, with millisecond resolution.
  platform::Random::shared().seed(7);
  for (int i = 0; i < 50; ++i) {
    relaunched->clearValues();
    const double offset = relaunched->midnightOffset();
    EXPECT_GE(offset, 0.0);
    EXPECT_LT(offset, 86400.0);
    // Whole milliseconds: offset * 1000 has no fractional part.
    EXPECT_DOUBLE_EQ(offset * 1000, std::round(offset * 1000));
  }
}

// A stored offset outside one day (a damaged or hostile file) would make the day index
// meaningless or its conversion undefined: it is drawn again and the stored value replaced.
TEST_F(APMPersistedConfigTest, AMidnightOffsetOutsideOneDayIsDrawnAgain) {
  // The stored object put under midnight_offset, and the offset the getter must answer and leave
  // stored.
  struct Case {
    const char* name;
    Object stored;
    double expected;
  };
  // With the script {1234}, a new draw gives 1.234 s. Zero and 86399.999 lie inside [0, 86400) and
  // are kept, while exactly 86400 is drawn again, so the range is half-open.
  const Case cases[] = {
      {"1e15", Object::number(1e15), 1.234},
      {"1e308", Object::number(1e308), 1.234},
      {"NaN", Object::number(std::nan("")), 1.234},
      {"infinity", Object::number(HUGE_VAL), 1.234},
      {"INT64_MAX", Object::integer(INT64_MAX), 1.234},
      {"INT64_MIN", Object::integer(INT64_MIN), 1.234},
      {"negative", Object::number(-0.001), 1.234},
      {"one whole day", Object::integer(86400), 1.234},
      {"zero is kept", Object::integer(0), 0},
      {"just under a day is kept", Object::number(86399.999), 86399.999},
  };
  auto config = APMPersistedConfig::initWithSuiteName(kAPMPersistedConfigSuiteName);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written straight into the store, past the accessors, the way a damaged file would hold it.
    config->userDefaults()->setObject(c.stored, key("midnight_offset"));
    platform::Random::shared().script({1234});
    // Asked twice, so the redrawn value must have been kept instead of drawn again.
    EXPECT_DOUBLE_EQ(config->midnightOffset(), c.expected);
    EXPECT_DOUBLE_EQ(config->midnightOffset(), c.expected);
    // The replacement must be written back to the store, not only returned.
    auto stored = config->userDefaults()->objectForKey(key("midnight_offset"));
    ASSERT_TRUE(stored && stored->asNumber());
    EXPECT_DOUBLE_EQ(stored->asNumber()->doubleValue(), c.expected);
  }
}

// Identifiers read back from the file have a length limit: a longer value is damage, and reads
// as absent rather than travelling on into every bundle.
TEST_F(APMPersistedConfigTest, OverLongStoredIdentifiersReadAsAbsent) {
  using C = APMPersistedConfig;
  struct Accessor {
    const char* name;
    std::optional<std::string> (C::*get)();
  };
  const Accessor accessors[] = {
      {"app_instance_id", &C::appInstanceID},         {"kvq_app_id", &C::appIDFromKVQ},
      {"quelb_app_id", &C::appIDFromQuelb},           {"hashed_idfa", &C::hashedResettableDeviceID},
      {"diversion_key", &C::diversionKey},
  };
  // At the limit, 256 bytes, the value is returned; one byte more, 257, reads as absent.
  const std::string longest(kAPMMaxStoredIdentifierLength, 'a');
  const std::string tooLong(kAPMMaxStoredIdentifierLength + 1, 'a');
  // A length that a 16- or 8-bit length would wrap to 1: the limit holds on the whole length.
  const std::string huge((size_t{1} << 16) + 1, 'a');
  auto config = APMPersistedConfig::initWithSuiteName(kAPMPersistedConfigSuiteName);
  for (const Accessor& a : accessors) {
    SCOPED_TRACE(a.name);
    // Put into the store directly, past the setters, so the check is on the read side only.
    config->userDefaults()->setObject(Object(longest), key(a.name));
    EXPECT_EQ((*config.*a.get)(), longest);
    config->userDefaults()->setObject(Object(tooLong), key(a.name));
    EXPECT_EQ((*config.*a.get)(), std::nullopt);
    config->userDefaults()->setObject(Object(huge), key(a.name));
    EXPECT_EQ((*config.*a.get)(), std::nullopt);
  }
}

// A file holding values of another type than their keys are read as (damage, or a file written by
// something else) loses them when it is opened, told once in one line with every key and value
// lost; values of the right type, and keys the configuration does not know, stay.
TEST_F(APMPersistedConfigTest, ValuesOfTheWrongTypeAreDroppedAndToldInOneLine) {
  // Four values of the wrong kind, three of the right kind, and one key the configuration does not
  // know.
  const Dictionary stored = {
      {key("session_number"), Object("twelve")},                      // read as a number
      {key("app_instance_id"), Object::integer(7)},                   // read as a string
      {key("default_event_parameters"), Object(Array{Object("x")})},  // read as a dictionary
      {key("ad_campaign_info_buffer"), Object("not data")},           // read as data
      {key("last_backoff"), Object::number(12.5)},
      {key("app_version"), Object("2.0")},
      {key("load_timestamp"), Object::number(1000.25)},
      {key("someone_elses"), Object("kept")},
  };
  // Written through the real POSIX file system before any instance exists, so the file is in place
  // when the store opens it and the counting file system does not count it.
  ASSERT_TRUE(platform::FileSystem::posix()->createDirectories(platform::parentPath(path()), nullptr));
  ASSERT_TRUE(platform::writePlistFile(path(), Object(stored), platform::PlistFormat::kXML, nullptr));
  // Captured before the instance is made, because the dropping happens while it is built.
  APMMonitorCapture capture;
  auto config = APMPersistedConfig::initWithSuiteName(kAPMPersistedConfigSuiteName);
  ASSERT_TRUE(config);
  const auto lines = capture.entriesWithCode(kAPMPersistedConfigCodeValuesOfUnexpectedKindDropped);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 1);
  // One line whose context is a single dictionary of all four dropped keys with their values; the
  // right-kind and unknown keys are not in it.
  EXPECT_EQ(lines[0].contexts, (Array{Object(Dictionary{{key("ad_campaign_info_buffer"), Object("not data")},
                                                        {key("app_instance_id"), Object::integer(7)},
                                                        {key("default_event_parameters"), Object(Array{Object("x")})},
                                                        {key("session_number"), Object("twelve")}})}));
  // The dropped number now reads as absent, that is 0.
  EXPECT_EQ(config->sessionNumber(), 0);
  EXPECT_EQ(config->userDefaults()->objectForKey(key("session_number")), std::nullopt);
  EXPECT_EQ(config->userDefaults()->objectForKey(key("app_instance_id")), std::nullopt);
  EXPECT_DOUBLE_EQ(config->lastBackoffTimestamp(), 12.5);
  EXPECT_EQ(config->appVersion(), "2.0");
  // A key the configuration does not know is left alone, whatever its value.
  EXPECT_EQ(config->userDefaults()->objectForKey(key("someone_elses")), Object("kept"));

  // The file follows, and the next launch finds nothing more to drop.
  config.reset();
  // Cleared so that only entries from the relaunch are looked at.
  capture.clear();
  auto relaunched = APMPersistedConfig::initWithSuiteName(kAPMPersistedConfigSuiteName);
  ASSERT_TRUE(relaunched);
  EXPECT_TRUE(capture.entriesWithCode(kAPMPersistedConfigCodeValuesOfUnexpectedKindDropped).empty());
  const auto file = this->file();
  ASSERT_TRUE(file);
  // The removal reached the file when the first instance went, which is why the relaunch logged
  // nothing.
  EXPECT_EQ(file->count(key("session_number")), 0u);
  EXPECT_EQ(file->count(key("someone_elses")), 1u);
}

// Stores a string, an integer and a boolean under plain keys and reads them back through each
// typed getter.
TEST_F(APMPersistedConfigTest, TypedAccessorsConvertAsTheStoreDoes) {
  auto config = APMPersistedConfig::initWithSuiteName(kAPMPersistedConfigSuiteName);
  config->setString("12", key("text"));
  config->setInt64(7, key("count"));
  config->setBool(true, key("flag"));
  // numberForKey answers whatever is stored; the typed ones answer only their own kind.
  EXPECT_EQ(config->numberForKey(key("text")), Object("12"));
  // The text "12" is not parsed, so int64ForKey reads 0.
  EXPECT_EQ(config->int64ForKey(key("text")), 0);
  EXPECT_EQ(config->stringForKey(key("count")), std::nullopt);
  // An integer reads as a double of the same value: 7 gives 7.0.
  EXPECT_EQ(config->doubleForKey(key("count")), 7.0);
  EXPECT_TRUE(config->boolForKey(key("flag")));
  EXPECT_EQ(config->dictionaryForKey(key("text")), std::nullopt);
  // A named number accessor over something else answers nothing.
  config->setString("4", key("previous_first_open_count"));
  EXPECT_EQ(config->previousFirstOpenCount(), std::nullopt);
  // An integer under the last-modified key reads as no string.
  config->setInt64(1, key("last_modified_since_key"));
  EXPECT_EQ(config->configServerLastModifiedString(), std::nullopt);

  // No value removes the key.
  config->setString(std::nullopt, key("text"));
  config->setNumber(std::nullopt, key("count"));
  EXPECT_EQ(config->numberForKey(key("text")), std::nullopt);
  EXPECT_EQ(config->numberForKey(key("count")), std::nullopt);

  // An empty key answers 0 or nothing without reaching the store; numberForKey hands it on.
  EXPECT_EQ(config->int64ForKey(""), 0);
  EXPECT_EQ(config->stringForKey(""), std::nullopt);
  EXPECT_TRUE(loggerCapture().entriesWithCode("I-DOZ043001").empty());
  EXPECT_EQ(config->numberForKey(""), std::nullopt);
  EXPECT_EQ(loggerCapture().entriesWithCode("I-DOZ043001").size(), 1u);
}

// The Error object nested in an array is something the store cannot keep. The whole new dictionary
// is refused, including its valid "currency" entry, and the previous "EUR" dictionary stays.
TEST_F(APMPersistedConfigTest, ADictionaryWithAnUnsupportedValueIsRefusedWhole) {
  APMMonitorCapture monitor;
  auto config = APMPersistedConfig::initWithSuiteName(kAPMPersistedConfigSuiteName);
  const Dictionary kept{{"currency", Object("EUR")}};
  config->setDefaultEventParameters(kept);
  config->setDefaultEventParameters(
      Dictionary{{"currency", Object("USD")}, {"items", Object(Array{platform::Error("D", 1).toObject()})}});
  EXPECT_EQ(config->defaultEventParameters(), kept);
  auto lines = monitor.entriesWithCode(kAPMPersistedConfigCodeUnsupportedDictionaryValue);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 1);
  EXPECT_EQ(lines[0].message, "Unsupported value passed in dictionary");

  // No value removes the key.
  config->setDefaultEventParameters(std::nullopt);
  EXPECT_EQ(config->defaultEventParameters(), std::nullopt);
}

// The test body runs on the main thread. There synchronizeToDisk only schedules, so no write is
// counted until the call made from another thread.
TEST_F(APMPersistedConfigTest, SynchronizeToDiskWritesAtOnceExceptOnTheMainThread) {
  auto config = APMPersistedConfig::initWithSuiteName(kAPMPersistedConfigSuiteName);
  config->setSessionNumber(1);
  // On the main thread it leaves the write to the delayed work.
  config->synchronizeToDisk();
  EXPECT_EQ(fs_->writes, 0);
  offMainThread([&] { config->synchronizeToDisk(); });
  EXPECT_EQ(fs_->writes, 1);
  EXPECT_EQ(file()->at(key("session_number")), Object::integer(1));

  // The values stored without a synchronisation of their own reach the file the same way.
  config->setLoadTimestampValue(Number::floating(5.5));
  offMainThread([&] { config->synchronizeToDisk(); });
  EXPECT_EQ(file()->at(key("load_timestamp")), Object::number(5.5));

  // A failed flush stays pending and goes out once the disk lets it.
  fs_->addFault(Op::kRename, EIO, "com.vorlix.kvq.measurement.plist");
  config->setSessionNumber(2);
  offMainThread([&] { config->synchronizeToDisk(); });
  EXPECT_EQ(file()->at(key("session_number")), Object::integer(1));
  fs_->clearFaults();
  offMainThread([&] { config->synchronizeToDisk(); });
  EXPECT_EQ(file()->at(key("session_number")), Object::integer(2));
}

// The file is expected to be an empty dictionary rather than to disappear.
TEST_F(APMPersistedConfigTest, ClearValuesEmptiesTheFileWithinASecond) {
  auto config = APMPersistedConfig::initWithSuiteName(kAPMPersistedConfigSuiteName);
  config->setAppInstanceID("id");
  config->setSessionNumber(4);
  ASSERT_TRUE(fastForwardBy(1));
  config->clearValues();
  // The store empties at once, even though the file changes only a second later.
  EXPECT_EQ(config->appInstanceID(), std::nullopt);
  ASSERT_TRUE(fastForwardBy(1));
  EXPECT_EQ(file(), Dictionary{});
}

// The block runs on the configuration's own serial queue. The search-ads accessors go straight to
// the store, so they finish inside the block, and the sync call from the test thread returns.
TEST_F(APMPersistedConfigTest, TheSearchAdsValueBypassesTheQueue) {
  auto config = APMPersistedConfig::initWithSuiteName(kAPMPersistedConfigSuiteName);
  std::optional<Number> seen;
  // Usable from a block already on the configuration's queue, where any queued access would wait
  // for itself.
  config->serialQueue()->sync([&] {
    config->setSearchAdCampaignValue(Number::boolean(true));
    seen = config->searchAdCampaignValue();
  });
  ASSERT_TRUE(seen);
  // The boolean kind survives the store; it does not come back as the integer 1.
  EXPECT_TRUE(seen->isBoolean());
  EXPECT_TRUE(seen->boolValue());
}

// A binary plist written at the old preferences path must be moved, read, and rewritten as XML on
// the first write.
TEST_F(APMPersistedConfigTest, TheLegacyPreferencesFileBecomesTheStore) {
  auto posix = platform::FileSystem::posix();
  ASSERT_TRUE(posix->createDirectories(platform::parentPath(legacyPath()), nullptr));
  auto legacy = platform::plistDataFromObject(Object(Dictionary{{key("app_instance_id"), Object("legacy-id")}}),
                                              platform::PlistFormat::kBinary, nullptr);
  ASSERT_TRUE(legacy);
  ASSERT_TRUE(posix->writeFile(legacyPath(), *legacy, true, nullptr));

  auto config = APMPersistedConfig::initWithSuiteName(kAPMPersistedConfigSuiteName);
  // The legacy file is gone as soon as the instance has been made.
  EXPECT_FALSE(posix->exists(legacyPath()));
  EXPECT_EQ(config->appInstanceID(), "legacy-id");
  config->setSessionNumber(1);
  ASSERT_TRUE(fastForwardBy(1));
  // From the first write on, the file is the configuration's XML form.
  EXPECT_EQ(posix->readFile(path(), nullptr)->substr(0, 5), "<?xml");
  // The file holds the migrated key and the new one together.
  EXPECT_EQ(file(), (Dictionary{{key("app_instance_id"), Object("legacy-id")}, {key("session_number"), Object::integer(1)}}));
}

TEST_F(APMPersistedConfigTest, WithoutAStoreReadsAreEmptyAndTheDayBoundaryStaysPut) {
  // Every directory creation whose path contains "Measurement" fails, so the store's directory
  // cannot be made.
  fs_->addFault(Op::kCreateDirectory, EIO, "Measurement");
  auto config = APMPersistedConfig::initWithSuiteName(kAPMPersistedConfigSuiteName);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->userDefaults(), nullptr);
  config->setAppInstanceID("lost");
  config->setSessionNumber(3);
  EXPECT_EQ(config->appInstanceID(), std::nullopt);
  EXPECT_EQ(config->sessionNumber(), 0);
  // With no store, the offset is drawn once and kept in memory, so two calls agree.
  const double offset = config->midnightOffset();
  EXPECT_EQ(config->midnightOffset(), offset);
  // clearValues and synchronizeToDisk run here with no store behind them.
  config->clearValues();
  offMainThread([&] { config->synchronizeToDisk(); });
  // An empty suite name gives no instance at all.
  EXPECT_EQ(APMPersistedConfig::initWithSuiteName(""), nullptr);
}

// Four threads make their first sharedInstance calls at the same time and change values
// concurrently. Each thread's last value, 99, must reach the file, which can only happen if all
// the threads' changes went into the one store that was written.
TEST_F(APMPersistedConfigTest, ManyThreadsShareOneInstance) {
  auto config = APMPersistedConfig::sharedInstance();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      auto shared = APMPersistedConfig::sharedInstance();
      for (int i = 0; i < 100; ++i) {
        shared->setInt64(i, key("thread" + std::to_string(t)));
        shared->midnightOffset();
        shared->setSearchAdCampaignValue(Number::int64(i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // After the threads join, one second lets the store's write happen.
  ASSERT_TRUE(fastForwardBy(1));
  for (int t = 0; t < 4; ++t) EXPECT_EQ(file()->at(key("thread" + std::to_string(t))), Object::integer(99));
}

}  // namespace
