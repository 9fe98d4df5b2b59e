// The configuration's view of the engine database, alone over a real database and through the
// engine: a configuration stored by one launch applies at the next start, with its time.
#include "measurement/engine/APMRemoteConfigDatabaseAdapter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/config/APMConsentSettingsUtil.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/config/APMTCFClient.h"
#include "measurement/engine/APMEngineComponents.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/messages/APMPBMeasurementConfig.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "measurement/testing/engine_fixture.h"
#include "measurement_config.pb.h"
#include "nano/NANOAccessors.h"
#include "platform/foundation/clock.h"

namespace {

using platform::Dictionary;
using platform::Object;

// Turns a libprotobuf message into the engine's own message type through its serialized bytes; a
// failed serialization is recorded as a test failure rather than stopping the test.
std::shared_ptr<APMPBMeasurementConfig> Decode(const apmpb::MeasurementConfig& config) {
  std::string bytes;
  EXPECT_TRUE(config.SerializeToString(&bytes));
  return APMPBMeasurementConfig::initWithBuffer(bytes);
}

// A configuration of the test app with settings, a per-event config and every consent part.
apmpb::MeasurementConfig ServerConfig() {
  apmpb::MeasurementConfig config;
  config.set_kvq_app_id(vlx::test::kTestAppID);
  // Version 42 is what both tests read back to tell the stored configuration from the empty one,
  // which reports version -1.
  config.set_version(42);
  auto* setting = config.add_settings();
  setting->set_name("measurement.upload.interval");
  // After the relaunch this setting is read back as an uploadingInterval() of 900.
  setting->set_value("900000");
  auto* event = config.add_event_config();
  event->set_name("purchase");
  event->set_custom_conversion(true);
  auto* consent = config.mutable_consent_config();
  auto* personalization = consent->add_defaults();
  // Each consent part is checked after the relaunch as an entry of the matching
  // APMConsentSettingsUtil dictionary.
  personalization->set_consent_type(apmpb::CONSENT_TYPE_AD_PERSONALIZATION);
  personalization->set_consent_value(apmpb::CONSENT_VALUE_DENIED);
  auto* delegation = consent->add_delegations();
  delegation->set_consent_type(apmpb::CONSENT_TYPE_AD_USER_DATA);
  delegation->set_delegated_to_type(apmpb::CONSENT_TYPE_AD_STORAGE);
  auto* regional = consent->add_enforced_defaults();
  regional->set_consent_type(apmpb::CONSENT_TYPE_ANALYTICS_STORAGE);
  regional->set_consent_value(apmpb::CONSENT_VALUE_GRANTED);
  consent->set_dma_region(false);
  return config;
}

class RemoteConfigDatabaseAdapterTest : public vlx::test::EngineTest {
 protected:
  // Opens the database by the same name and persisted config the engine uses; a failed open prints
  // its error and returns null for the caller's ASSERT.
  std::shared_ptr<APMDatabase> openDatabase() {
    platform::Error error;
    auto database = APMDatabase::initWithDatabaseName(kAPMDatabaseName, APMPersistedConfig::sharedInstance(), &error);
    EXPECT_TRUE(database) << error.description();
    return database;
  }

  // Collects the monitor's entries so the relaunch test can check that code 29009 was never
  // logged.
  APMMonitorCapture capture_;
};

TEST_F(RemoteConfigDatabaseAdapterTest, StoresLoadsAndTimesTheConfigurationAndFailsOnceTheDatabaseHasGone) {
  auto database = openDatabase();
  ASSERT_TRUE(database);
  const auto adapter = APMRemoteConfigDatabaseAdapter::create(database);

  std::shared_ptr<APMPBMeasurementConfig> loaded;
  std::optional<double> storedAt;
  platform::Error error;
  // Before any store both reads succeed with empty results: a null configuration and no time.
  ASSERT_TRUE(adapter->storedMeasurementConfig(&loaded, &error));
  EXPECT_EQ(loaded, nullptr);
  ASSERT_TRUE(adapter->lastRemoteConfigUpdateTimestamp(&storedAt, &error));
  EXPECT_EQ(storedAt, std::nullopt);

  ASSERT_TRUE(adapter->storeMeasurementConfig(Decode(ServerConfig()), &error)) << error.description();
  ASSERT_TRUE(adapter->storedMeasurementConfig(&loaded, &error));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(NANOGetInt64(loaded, APMPBMeasurementConfig::kVersion), 42);
  ASSERT_TRUE(adapter->lastRemoteConfigUpdateTimestamp(&storedAt, &error));
  // The clock only moves through fastForwardBy, so the stored time equals now() exactly.
  EXPECT_EQ(storedAt, platform::now());

  // The store refuses what it cannot keep, with its reason.
  apmpb::MeasurementConfig withoutAppID = ServerConfig();
  withoutAppID.clear_kvq_app_id();
  // Cleared so the domain check below sees only this failed store's error.
  error = platform::Error();
  EXPECT_FALSE(adapter->storeMeasurementConfig(Decode(withoutAppID), &error));
  EXPECT_FALSE(error.domain().empty());

  // The adapter does not keep the database alive; once it has gone every call fails with a reason.
  database.reset();
  struct Call {
    const char* name;
    std::function<bool(platform::Error*)> call;
  };
  // The store call builds a fresh valid configuration, so its failure can only come from the
  // missing database.
  const Call calls[] = {
      {"time", [&](platform::Error* e) { return adapter->lastRemoteConfigUpdateTimestamp(&storedAt, e); }},
      {"load", [&](platform::Error* e) { return adapter->storedMeasurementConfig(&loaded, e); }},
      {"store", [&](platform::Error* e) { return adapter->storeMeasurementConfig(Decode(ServerConfig()), e); }},
  };
  for (const Call& c : calls) {
    // Names the failing call in the report, since all three share one loop body.
    SCOPED_TRACE(c.name);
    platform::Error failure;
    EXPECT_FALSE(c.call(&failure));
    EXPECT_EQ(failure.localizedDescription(), "Database not open");
  }
}

TEST_F(RemoteConfigDatabaseAdapterTest, AConfigurationStoredByOneLaunchAppliesAtTheNextStart) {
  auto engine = startEngine();
  ASSERT_TRUE(engine);
  const auto first = engine->engineRemoteConfig();
  ASSERT_TRUE(first);
  // A fresh engine with nothing stored has version -1 and counts as expired.
  EXPECT_EQ(first->version(), -1);
  EXPECT_TRUE(first->isExpired());
  bool updated = false;
  // Runs the update on the engine's worker queue and waits for it, so `updated` is set before the
  // assert reads it.
  engine->scheduler()->dispatchSyncOnWorkerQueueBlockID(
      "test", [&] { updated = first->updateMeasurementConfig(Decode(ServerConfig())); });
  ASSERT_TRUE(updated);
  const double storedAt = platform::now();
  EXPECT_EQ(first->lastRemoteConfigUpdateTimestamp(), storedAt);
  EXPECT_FALSE(first->isExpired());

  // Moving the clock 60 seconds means that matching storedAt after the relaunch proves the time
  // was read from the database and not taken at start.
  ASSERT_TRUE(fastForwardBy(60));
  // The first launch's engine and its connection are gone before the next one opens the file.
  ASSERT_TRUE(letEngineGo(engine));
  relaunch();
  // Clears the steps seen so far, so ranStep("ready") can only match the relaunched engine.
  clearSteps();
  engine = startEngine();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(ranStep("ready")) << "the relaunched engine did not start";
  ASSERT_TRUE(engine->database());
  ASSERT_TRUE(engine->tcfClient());
  const auto config = APMMeasurement::remoteConfig();
  ASSERT_TRUE(config);
  // The relaunch builds a new configuration object, which must also be the one the engine hands
  // out.
  ASSERT_NE(config, first);
  EXPECT_EQ(config, engine->engineRemoteConfig());
  EXPECT_EQ(config->version(), 42);
  EXPECT_EQ(config->uploadingInterval(), 900);
  EXPECT_TRUE(config->isEventCustomConversion("purchase"));
  EXPECT_EQ(config->lastRemoteConfigUpdateTimestamp(), storedAt);
  EXPECT_FALSE(config->isExpired());
  EXPECT_FALSE(config->isDMARegion());
  EXPECT_FALSE(engine->tcfClient()->isDMARegion());

  // The start handed the consent parts to the consent state; the default denies personalisation.
  EXPECT_EQ(APMConsentSettingsUtil::defaultSettings(), (Dictionary{{"ad_personalization", Object("denied")}}));
  EXPECT_EQ(APMConsentSettingsUtil::delegatedSettings(), (Dictionary{{"ad_user_data", Object("ad_storage")}}));
  EXPECT_EQ(APMConsentSettingsUtil::regionalDefaults(), (Dictionary{{"analytics_storage", Object("granted")}}));
  platform::Error error;
  const auto npa = engine->database()->userAttributeWithName("_npa", &error);
  ASSERT_TRUE(npa && *npa);
  // The denied personalization default is stored as the _npa user attribute with value 1.
  EXPECT_EQ((*npa)->value()->int64Value(), 1);
  EXPECT_TRUE(capture_.entriesWithCode(29009).empty());
}

}  // namespace
