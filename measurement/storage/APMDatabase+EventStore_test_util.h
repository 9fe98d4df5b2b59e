// A measurement database for the tests of its raw events, upload queue and event aggregates: the
// database in its place in the test's container, a persisted configuration, and a remote
// configuration whose settings a test can set.
#ifndef MEASUREMENT_STORAGE_APMDATABASE_EVENTSTORE_TEST_UTIL_H_
#define MEASUREMENT_STORAGE_APMDATABASE_EVENTSTORE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "measurement/config/APMRemoteConfig.h"
#include "measurement/config/APMRemoteConfigDatabase.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "nano/NANOAccessors.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/storage/APMSqliteStore_test_util.h"
#include "measurement/storage/APMValue.h"
#include "platform/foundation/app_container.h"

namespace apm_event_store_test {

// The bytes of the sqlite3 shell's hex() output (a trailing line break is ignored).
// The killed writers' event number n: "_e" at a second of its own, padded to a realistic size
// (twenty 90-byte parameters beside "n").
inline std::shared_ptr<APMEvent> numberedPaddedEvent(int64_t n) {
  const std::string padding(90, 'p');
  platform::Dictionary parameters{{"n", APMValue::initWithInt64(n)->object()}};
  for (int p = 0; p < 20; ++p) parameters["p" + std::to_string(p)] = platform::Object(padding);
  return APMEvent::initWithOrigin("app", false, "_e", 1767225600.0 + n, 0, parameters);
}

inline std::string bytesFromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

class NoRemoteConfigDatabase : public APMRemoteConfigDatabase {
 public:
  bool lastRemoteConfigUpdateTimestamp(std::optional<double>* timestamp, platform::Error*) override {
    timestamp->reset();
    return true;
  }
};

class EventStoreTest : public apm_sqlite_test::SqliteTest {
 protected:
  EventStoreTest() {
    path_ = platform::joinPath(platform::AppContainer::applicationSupportDirectory(),
                               "Vorlix/Measurement/vorlix-app-measurement.sql");
    persistedConfig_ = APMPersistedConfig::initWithSuiteName("com.vorlix.tests.database");
    configure({});
    platform::Error error;
    database_ = APMDatabase::initWithDatabaseName(kAPMDatabaseName, persistedConfig_, &error);
    EXPECT_TRUE(database_) << error.description();
  }
  ~EventStoreTest() override {
    APMRemoteConfig::setMeasurementRemoteConfigProvider(nullptr);
    platform::FileSystem::install(nullptr);
  }

  // Remote settings, key -> value text.
  void configure(const platform::Dictionary& settings) {
    auto config = APMRemoteConfig::initWithAppID("1:123:ios:abc", std::make_shared<NoRemoteConfigDatabase>(), nullptr);
    config->replaceCachedSettings(settings);
    APMRemoteConfig::setMeasurementRemoteConfigProvider([config] { return config; });
  }

  static std::shared_ptr<APMEvent> event(const std::string& name, double timestamp,
                                         const platform::Dictionary& parameters = {}) {
    auto made = APMEvent::initWithOrigin("app", false, name, timestamp, 0, parameters);
    EXPECT_TRUE(made) << name;
    return made;
  }
  static std::shared_ptr<APMPBMeasurementBundle> metadata(const std::string& appID) {
    auto bundle = std::make_shared<APMPBMeasurementBundle>();
    NANOSetString(bundle, APMPBMeasurementBundle::kAppId, appID);
    NANOSetString(bundle, APMPBMeasurementBundle::kPlatform, "ios");
    return bundle;
  }

  std::shared_ptr<APMPersistedConfig> persistedConfig_;
  std::shared_ptr<APMDatabase> database_;
};

}  // namespace apm_event_store_test

#endif  // MEASUREMENT_STORAGE_APMDATABASE_EVENTSTORE_TEST_UTIL_H_
