/*
 * Tests drive the measurement engine through its start pipeline, enable and disable, data wipes
 * and resets, sessions, consent and configuration lookup, using the EngineTest fixture. The
 * fixture starts engines, drains the worker queue with runUntilIdle, records the named pipeline
 * steps each start runs, and relaunches to reset process state. MeasurementTest adds a monitor
 * capture that counts entries by code and a helper that reads stored user properties synchronously
 * on the worker queue, because the database belongs to that queue. Most tests start an engine,
 * call its public methods, wait for idle, then check the steps, monitor codes, persisted state and
 * stored events. Table-driven cases reset shared state between iterations so each one starts from
 * a known point.
 */
#include "measurement/engine/APMMeasurement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "measurement/base/APMAlarm.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/base/APMStorePaths.h"
#include "measurement/base/APMUserDefaults.h"
#include "measurement/config/APMConsentSettingsUtil.h"
#include "measurement/config/APMIdentity.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/engine/APMAnalyticsState.h"
#include "measurement/engine/APMEngineComponents.h"
#include "measurement/messages/APMPBMeasurementConfig.h"
#include "measurement/storage/APMDataTypeValidator.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMEventAggregates.h"
#include "measurement/storage/APMEventParameters.h"
#include "measurement/storage/APMRawEventData.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "measurement/testing/engine_fixture.h"
#include "measurement_config.pb.h"
#include "platform/foundation/class_registry.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/plist.h"
#include "platform/utilities/QPLLogger.h"
#include "platform/utilities/QPLNetwork.h"
#include "tests/support/held_database_lock.h"

namespace {

class MeasurementTest : public vlx::test::EngineTest {
 protected:
  // Counts the monitor entries carrying this code that capture_ has seen since it was built or
  // last cleared. The tests compare only these counts and never interpret the codes.
  size_t count(int64_t code) const { return capture_.entriesWithCode(code).size(); }

  // The stored user property, read on the worker queue (which may still be busy with what the
  // engine posted: the database is the worker queue's).
  std::shared_ptr<const APMUserAttribute> property(const std::string& name) {
    // Stays null when the lookup fails or the property is absent. The error is read into a local
    // and then dropped.
    std::shared_ptr<const APMUserAttribute> found;
    // The synchronous dispatch blocks until the block has run, so capturing found by reference is
    // sound and found is set before the return. Work the engine posted earlier runs first.
    engine()->scheduler()->dispatchSyncOnWorkerQueueBlockID("MeasurementTest:property", [&] {
      platform::Error error;
      const auto stored = engine()->database()->userAttributeWithName(name, &error);
      if (stored) found = *stored;
    });
    return found;
  }

  // As a fixture member it records from construction, before any engine starts. The damaged-store
  // test clears it so that it counts only the second start's entries.
  APMMonitorCapture capture_;
};

TEST_F(MeasurementTest, StartsItsComponentsOnceInTheirOrderAndRepeatsOnlyTheLaterStepsOnEachEnable) {
  // A later launch: the first open's own events would interleave their pipeline steps.
  setStartsWithFirstOpenDone(true);
  // The start has finished its pipeline when this returns, so steps() already holds the full
  // ordered list.
  const auto engine = startEngine();
  ASSERT_TRUE(engine);
  EXPECT_TRUE(engine->enabled());
  EXPECT_TRUE(engine->didInitializeComponents());
  EXPECT_TRUE(engine->wasEnabledDuringInitialization());
  const std::vector<std::string> expected = {
      "identity", "prospectiveConsent", "wipeCheck", "identifiers", "persistedAppID", "database", "remoteConfig",
      "audience", "sessionReporter", "backupExclusion", "ready", "encodeContexts", "staleData", "remoteConsent",
      "conversionDependencies", "checkPSMDependency", "checkODM2Dependency", "maybeDeleteExpiredPSMValue",
      "campaignRecord", "personalizedAds", "sessionNumberBackfill", "firstOpen", "deepLink",
      "shouldAllowRequestDeferredDeepLink", "updates", "searchAdReporter", "tcfClient", "featureRollouts",
      "lifecycleObservers", "updateSchedule"};
  // Vector equality checks both order and length, so a reordered, missing or extra step fails the
  // test.
  EXPECT_EQ(steps(), expected);
  EXPECT_EQ(count(23016), 1u);
  EXPECT_EQ(count(23012), 1u);
  EXPECT_TRUE(platform::FileSystem::current().exists(APMMeasurementFilePath(kAPMDatabaseName)));
  EXPECT_TRUE(engine->sessionReporter()->isReportingEnabled());

  // Disabling drops an expired launch link (the only disable step with an effect of its own here).
  APMStoreDeepLink("https://example.com/launch");
  // Setting the timestamp one second past the attribution cache TTL makes the stored link expired.
  // With a TTL of 86400 s, the stored time is now minus 86401.
  APMUserDefaults::sharedUserDefaults()->setDouble(
      platform::now() - engine->engineRemoteConfig()->attributionCacheTTLInterval() - 1,
      "/vorlix/measurement/deep_link_timestamp_seconds");
  // Clearing the recorded steps means the next check sees only what the disable and enable cycle
  // runs.
  clearSteps();
  engine->setEnabled(false);
  engine->setEnabled(true);
  ASSERT_TRUE(runUntilIdle());
  // Components were initialised once, so a second enable repeats only the schedule update and not
  // the pipeline.
  EXPECT_EQ(steps(), (std::vector<std::string>{"updateSchedule"}));
  EXPECT_FALSE(APMUserDefaults::sharedUserDefaults()->objectForKey(kAPMDeepLinkKey));
  // The disable logs 23013 once. 23012 rises to two, one per enable, while 23016 stays at one, in
  // step with the single component start.
  EXPECT_EQ(count(23013), 1u);
  EXPECT_EQ(count(23012), 2u);
  EXPECT_EQ(count(23016), 1u);
}

TEST_F(MeasurementTest, TheProcessMakesOneEngineAndAnEmptyFirstAppIDLeavesItWithoutOne) {
  APMMeasurement::initializeSharedInstanceWithAppID("first", true, false, std::nullopt);
  // A second initialisation is ignored, so the shared instance keeps the first app ID.
  APMMeasurement::initializeSharedInstanceWithAppID("second", true, false, std::nullopt);
  ASSERT_TRUE(APMMeasurement::hasSharedInstance());
  EXPECT_EQ(APMMeasurement::sharedInstance()->appID(), "first");
  ASSERT_TRUE(runUntilIdle());

  // relaunch resets process-wide state, so the next initialisation starts from no engine.
  relaunch();
  // An empty app ID creates no engine. The later call with a valid ID still does not create one,
  // so the single attempt for the process is used up.
  APMMeasurement::initializeSharedInstanceWithAppID("", true, false, std::nullopt);
  APMMeasurement::initializeSharedInstanceWithAppID("second", true, false, std::nullopt);
  EXPECT_FALSE(APMMeasurement::hasSharedInstance());
  EXPECT_EQ(APMMeasurement::sharedInstance(), nullptr);
  // With no engine, the configuration lookup falls back to the default instance.
  EXPECT_EQ(APMMeasurement::remoteConfig(), APMRemoteConfig::defaultInstance());
  EXPECT_EQ(APMMeasurement::initWithAppID("", true, false, std::nullopt, nullptr), nullptr);
  // Exactly one 23170 entry is expected, although an empty ID was passed twice.
  EXPECT_EQ(count(23170), 1u);
}

TEST_F(MeasurementTest, AskingForTheEngineBeforeItExistsWarnsOnlyWhenThePublicAPIIsLinked) {
  // Removing the public API class makes it look unlinked, so asking for the engine must log no
  // warning.
  platform::ClassRegistry::shared().removeClass(kAPMPublicAPIClassName);  // the API layer not linked
  EXPECT_EQ(APMMeasurement::sharedInstance(), nullptr);
  EXPECT_TRUE(loggerCapture().entriesWithCode("I-DOZ023147").empty());
  platform::ClassInfo publicAPI;
  publicAPI.name = kAPMPublicAPIClassName;
  // With the class registered, the same nil lookup now logs the warning exactly once.
  platform::ClassRegistry::shared().registerClass(publicAPI);
  EXPECT_EQ(APMMeasurement::sharedInstance(), nullptr);
  EXPECT_EQ(loggerCapture().entriesWithCode("I-DOZ023147").size(), 1u);
  // Removes the registration made above so that later tests do not see it.
  platform::ClassRegistry::shared().removeClass(kAPMPublicAPIClassName);
}

TEST_F(MeasurementTest, TheEnableDecisionWeighsDeactivationThePersistedStateAndTheStartSwitch) {
  struct Case {
    bool deactivated;
    int64_t persistedState;
    bool startSwitch;
    bool expected;
  };
  // A deactivated engine never enables. Persisted state 1 enables even with the start switch off,
  // state 2 disables even with it on, and state 0 defers to the switch.
  const Case cases[] = {
      {false, 0, true, true},  {false, 0, false, false}, {false, 1, false, true},
      {false, 2, true, false}, {true, 1, true, false},   {true, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.deactivated << " " << c.persistedState << " " << c.startSwitch);
    // The persisted state is written before init because the enable decision is taken during
    // initialisation.
    APMPersistedConfig::sharedInstance()->setMeasurementEnabledState(c.persistedState);
    // initWithAppID builds a fresh engine on each pass, outside the process-wide shared instance.
    const auto engine = APMMeasurement::initWithAppID(vlx::test::kTestAppID, c.startSwitch, c.deactivated,
                                                      std::nullopt, nullptr);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->shouldEnableMeasurement(), c.expected);
    EXPECT_EQ(engine->wasEnabledDuringInitialization(), c.expected);
    // enabled() is read only after idle, because the switch itself is applied on the worker queue.
    ASSERT_TRUE(runUntilIdle());
    EXPECT_EQ(engine->enabled(), c.expected);
  }
}

TEST_F(MeasurementTest, DeactivatedCollectionRefusesToEnableButStillRunsTheDisableSteps) {
  // The third argument starts the engine with collection deactivated.
  const auto engine = startEngine(vlx::test::kTestAppID, true, /*collectionDeactivated=*/true);
  ASSERT_TRUE(engine);
  EXPECT_FALSE(engine->enabled());
  // The enable is refused. The test expects one 23206 entry for it, and the components stay
  // uninitialised.
  engine->setEnabled(true);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_FALSE(engine->enabled());
  EXPECT_FALSE(engine->didInitializeComponents());
  EXPECT_EQ(count(23206), 1u);
  EXPECT_EQ(count(23013), 1u);  // the initial switch-off
  // An explicit disable still runs the disable steps, so the 23013 count rises from one to two.
  engine->setEnabled(false);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(count(23013), 2u);
  // Deactivated collection stores no deferred-collection value.
  EXPECT_FALSE(APMAnalyticsState::deferredAnalyticsCollection());
}

TEST_F(MeasurementTest, TheFirstEnableRecordsTheDeferredCollectionValueOnce) {
  // Starting with collection off stores the deferred-collection value 1.
  const auto engine = startEngine(vlx::test::kTestAppID, /*collectionEnabled=*/false);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(APMAnalyticsState::deferredAnalyticsCollection());
  EXPECT_EQ(APMAnalyticsState::deferredAnalyticsCollection()->int64Value(), 1);
  engine->setEnabled(true);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_TRUE(engine->didInitializeComponents());
  // The enable kept the value: first open read it as collection having been off at first enable
  // ("_dac" = 1), and then cleared it.
  platform::Error error;
  const auto events = engine->database()->allRawEventsWithError(&error);
  ASSERT_TRUE(events && !events->empty()) << error.description();
  // The first stored raw event is first open, because the first successful enable logs it before
  // any other event.
  const auto firstOpen = (*events)[0]->rawEvent();
  ASSERT_EQ(firstOpen->name(), "_f");
  // _dac carries the deferred value that was read at the first enable.
  const auto dac = APMParameterValue(firstOpen->parameters(), "_dac");
  ASSERT_TRUE(dac);
  EXPECT_EQ(dac->int64Value(), 1);
  EXPECT_FALSE(APMAnalyticsState::deferredAnalyticsCollection());
}

TEST_F(MeasurementTest, ADatabaseThatCannotOpenDisablesTheEngineAtOnceAndLaterCallsAreHarmless) {
  // The faulting file system fails every open of the database file with EIO until its faults are
  // cleared.
  auto files = std::make_shared<platform::FaultingFileSystem>();
  files->addFault(platform::FaultingFileSystem::Operation::kOpen, EIO, kAPMDatabaseName);
  platform::FileSystem::install(files);

  const auto engine = startEngine();
  ASSERT_TRUE(engine);
  EXPECT_FALSE(engine->enabled());
  EXPECT_FALSE(engine->didInitializeComponents());
  EXPECT_EQ(engine->database(), nullptr);
  EXPECT_EQ(count(23011), 1u);
  EXPECT_EQ(count(23013), 1u);
  // The pipeline stops at the failing database step, so remote config never loads and the lookup
  // returns the default.
  EXPECT_FALSE(ranStep("remoteConfig"));
  EXPECT_EQ(APMMeasurement::remoteConfig(), APMRemoteConfig::defaultInstance());

  // Work queued behind the failed start finds no components and does nothing.
  engine->reportSessionStart();
  engine->setSessionTimeoutInterval(5);
  engine->reachabilityDidChange();
  EXPECT_TRUE(engine->resetAnalyticsDataWithAppInstanceID(std::string("ABCDEF")));
  ASSERT_TRUE(runUntilIdle());
  // No session start was handled, which shows the queued session work did nothing.
  EXPECT_FALSE(ranStep("handleInternalEvent:_s"));

  // The next enable tries the whole start again.
  files->clearFaults();
  clearSteps();
  engine->setEnabled(true);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_TRUE(engine->enabled());
  EXPECT_TRUE(engine->didInitializeComponents());
  EXPECT_EQ(steps().front(), "identity");
}

// Another process (the sqlite3 shell) holds the database's write lock while the engine starts: on
// the first launch (the shell made the file) and on a later one (the engine's file, in
// write-ahead-log mode). The start waits for the lock instead of failing, the test lets go as soon
// as the engine is seen waiting, and the launch records its events.
TEST_F(MeasurementTest, AStartMeetingADatabaseHeldByAnotherProcessWaitsForItAndRecords) {
  struct Case {
    const char* name;
    bool laterLaunch;
  };
  // Each case is copied by value from the braced list.
  for (const Case c : {Case{"first launch", false}, Case{"later launch", true}}) {
    SCOPED_TRACE(c.name);
    const std::string path = APMMeasurementFilePath(kAPMDatabaseName);
    // A later launch first starts an engine so the file exists, in the engine's own format. A
    // first launch only makes the directory, so the lock holder creates the file.
    if (c.laterLaunch) {
      ASSERT_TRUE(startEngine());
      relaunch();
    } else {
      ASSERT_TRUE(platform::FileSystem::current().createDirectories(platform::parentPath(path), nullptr));
    }
    // The lock is held from outside the engine's process. held() fails with a reason when it
    // cannot be taken.
    vlx::test::HeldDatabaseLock lock(path);
    ASSERT_TRUE(lock.held()) << lock.failure();
    // This file system counts how many lock requests the engine's connection had refused.
    auto watching = std::make_shared<vlx::test::LockWatchingFileSystem>();
    platform::FileSystem::install(watching);

    // Lets go once the engine's connection has been refused the lock: it is waiting for it now.
    std::thread releaser([&] {
      // The 30-second deadline keeps a start that never waits from hanging the test. The lock is
      // released in either case.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // Polls every millisecond until the engine has been refused at least once.
      while (watching->refusedLocks() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      lock.release();
    });
    // The start blocks inside its database wait until the releaser thread lets go.
    const auto engine = startEngine();
    // The thread is joined before any assertion can return, so the captured references stay valid.
    releaser.join();
    platform::FileSystem::install(nullptr);
    ASSERT_TRUE(engine);
    // A refused count above zero proves the engine really met the held lock, rather than starting
    // before it was taken.
    EXPECT_GT(watching->refusedLocks(), 0);
    EXPECT_TRUE(engine->enabled());
    EXPECT_TRUE(engine->didInitializeComponents());
    // Neither code appears, so the wait was not reported as a failed start or a database error.
    EXPECT_EQ(count(23011), 0u);
    EXPECT_EQ(count(12004), 0u);

    engine->logEventWithOrigin("app", true, "level_up", {{"level", platform::Object::integer(5)}}, platform::now(),
                               true, false, true, nullptr, std::nullopt);
    ASSERT_TRUE(runUntilIdle());
    platform::Error error;
    const auto events = engine->database()->allRawEventsWithError(&error);
    ASSERT_TRUE(events) << error.description();
    std::vector<std::string> names;
    for (const auto& event : *events) names.push_back(event->rawEvent()->name());
    EXPECT_NE(std::find(names.begin(), names.end(), "level_up"), names.end());
    // First open is expected only on the first launch, because the later launch had already logged
    // it.
    if (!c.laterLaunch) {
      EXPECT_NE(std::find(names.begin(), names.end(), "_f"), names.end());
    }
    relaunch();
    // The database files are deleted so the next case begins without a database.
    ASSERT_TRUE(APMSqliteStore::deleteDatabaseFiles(path, {}));
  }
}

// Damaged stores met at start: each is replaced or dropped with one line that says what was lost
// (its own code), and the launch goes on and records.
TEST_F(MeasurementTest, DamagedStoresMetAtStartAreEachToldInOneLineAndTheLaunchRecords) {
  const std::string databasePath = APMMeasurementFilePath(kAPMDatabaseName);
  const std::string configPath = APMMeasurementPlistPath(kAPMPersistedConfigSuiteName);
  const std::string sessionKey = std::string(kAPMPersistedConfigKeyPrefix) + "session_number";
  const std::string instanceKey = std::string(kAPMPersistedConfigKeyPrefix) + "app_instance_id";
  const std::string versionKey = std::string(kAPMPersistedConfigKeyPrefix) + "app_version";
  // ASSERT inside this lambda returns only from the lambda, not from the test, so a failed write
  // lets the case carry on.
  auto writeFile = [](const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(platform::FileSystem::current().writeFile(path, bytes, false, nullptr));
  };
  struct Case {
    const char* name;
    std::function<void()> damage;
    // A value of 0 means no monitor entry is expected for the case.
    int64_t monitorCode;          // the line through the monitor, or 0
    // An empty string means no logger line is expected from the configuration store.
    const char* configStoreCode;  // the line of the configuration's file, or ""
  };
  const Case cases[] = {
      {"database header overwritten",
       [&] {
         // value_or("") turns a failed read into an empty string, which the size check below then
         // rejects.
         std::string bytes = platform::FileSystem::current().readFile(databasePath, nullptr).value_or("");
         ASSERT_GE(bytes.size(), 100u);
         // Overwriting the first 100 bytes, the SQLite file header, makes the file unreadable as a
         // database.
         bytes.replace(0, 100, std::string(100, '#'));
         writeFile(databasePath, bytes);
       },
       kAPMSqliteStoreCodeDamagedDatabaseReplaced, ""},
      {"configuration file of garbage", [&] { writeFile(configPath, std::string(500, '\x01')); }, 0, "I-DOZ043005"},
      {"configuration file holding an array",
       [&] {
         // A well-formed plist whose root is an array rather than a dictionary.
         ASSERT_TRUE(platform::writePlistFile(configPath, platform::Object(platform::Array{platform::Object("x")}),
                                              platform::PlistFormat::kXML, nullptr));
       },
       0, "I-DOZ043005"},
      {"configuration values of the wrong types",
       [&] {
         // The session number is a string and the instance ID is an integer, so both have the
         // wrong types. The version is a string of the right type.
         ASSERT_TRUE(platform::writePlistFile(configPath,
                                              platform::Object(platform::Dictionary{
                                                  {sessionKey, platform::Object("seven")},
                                                  {instanceKey, platform::Object::integer(12)},
                                                  {versionKey, platform::Object("1.0")}}),
                                              platform::PlistFormat::kXML, nullptr));
       },
       kAPMPersistedConfigCodeValuesOfUnexpectedKindDropped, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A clean start and relaunch first create healthy stores, so that the damage has something to
    // corrupt.
    ASSERT_TRUE(startEngine());
    relaunch();
    c.damage();
    // Clearing the capture here leaves only the damaged start's entries to be counted.
    capture_.clear();
    // Captures logger lines from this point on, including the configuration store's own line.
    QPLLogCapture configLines;

    const auto engine = startEngine();
    ASSERT_TRUE(engine);
    EXPECT_TRUE(engine->enabled());
    if (c.monitorCode != 0) {
      const auto lines = capture_.entriesWithCode(c.monitorCode);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, 1);
      // The context lists exactly the dropped key and value pairs. app_version survives because
      // its type was right.
      if (c.monitorCode == kAPMPersistedConfigCodeValuesOfUnexpectedKindDropped) {
        // What was lost, key by key; the value of the right type stays.
        EXPECT_EQ(lines[0].contexts, (platform::Array{platform::Object(platform::Dictionary{
                                         {instanceKey, platform::Object::integer(12)},
                                         {sessionKey, platform::Object("seven")}})}));
      } else {
        // For the replaced database, the first context is the database path.
        EXPECT_EQ(lines[0].contexts.at(0), platform::Object(databasePath));
      }
    }
    // A non-empty code string means a configuration-store line is expected, naming the file and
    // printed.
    if (*c.configStoreCode) {
      const auto lines = configLines.entriesWithCode(c.configStoreCode);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].message.find(configPath), std::string::npos) << lines[0].message;
      EXPECT_TRUE(lines[0].printed);
    }
    // Logging an event after the start shows that the replaced or cleaned stores still accept
    // writes.
    engine->logEventWithOrigin("app", true, "level_up", {}, platform::now(), true, false, true, nullptr, std::nullopt);
    ASSERT_TRUE(runUntilIdle());
    platform::Error error;
    const auto events = engine->database()->allRawEventsWithError(&error);
    ASSERT_TRUE(events) << error.description();
    bool recorded = false;
    for (const auto& event : *events) recorded = recorded || event->rawEvent()->name() == "level_up";
    EXPECT_TRUE(recorded);
    relaunch();
  }
}

TEST_F(MeasurementTest, AnAudienceEvaluatorThatCannotBeMadeFailsTheStartAndTheNextEnableRetriesIt) {
  APMEngineComponentFactory factory;
  // The factory hook returns null, so building the audience evaluator fails.
  factory.makeAudience = [](const std::shared_ptr<APMDatabase>&) { return std::shared_ptr<APMAudienceEvaluator>(); };
  // Installs the failing factory for the next start only. It is reset before the retry.
  APMEngineComponentFactory::setForTesting(factory);
  const auto engine = startEngine();
  ASSERT_TRUE(engine);
  EXPECT_FALSE(engine->enabled());
  // The pipeline reaches the audience step and stops there: the session reporter step never runs,
  // and 23011 is logged once.
  EXPECT_TRUE(ranStep("audience"));
  EXPECT_FALSE(ranStep("sessionReporter"));
  EXPECT_EQ(count(23011), 1u);

  // Restoring the default factory lets the next enable rebuild every component.
  APMEngineComponentFactory::resetForTesting();
  engine->setEnabled(true);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_TRUE(engine->enabled());
  EXPECT_TRUE(engine->didInitializeComponents());
  EXPECT_TRUE(ranStep("lifecycleObservers"));
}

TEST_F(MeasurementTest, TheWipeDecisionFollowsTheResetRetryCountAndAChangedAppID) {
  const auto engine = startEngine();
  ASSERT_TRUE(engine);
  struct Case {
    int64_t retryCount;
    std::optional<std::string> identityAppID, persistedAppID;
    bool expected;
  };
  // Retry counts 1 to 9 wipe. At 0 or 10 only a changed app ID wipes. A missing persisted ID or an
  // empty identity ID never wipes, for example {0, "", "b"}.
  const Case cases[] = {
      {0, "a", "a", false},         {1, "a", "a", true},  {3, std::nullopt, std::nullopt, true},
      {9, "a", "a", true},          {10, "a", "a", false}, {10, "a", "b", true},
      {0, "a", std::nullopt, false}, {0, "", "b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retryCount);
    APMAnalyticsState::setResetRetryCount(c.retryCount);
    EXPECT_EQ(engine->shouldWipeDataWithAppID("ignored", c.identityAppID, c.persistedAppID), c.expected);
  }
  // Only the {10, "a", "b"} case logs 23294, with the persisted ID "b" first and the identity ID
  // "a" second.
  ASSERT_EQ(count(23294), 1u);
  EXPECT_EQ(capture_.entriesWithCode(23294)[0].contexts,
            (platform::Array{platform::Object("b"), platform::Object("a")}));
}

TEST_F(MeasurementTest, APendingWipeRunsAtStartAndClearsTheRetryCount) {
  // A retry count of 3 together with a stored old app ID makes the start run the pending wipe.
  APMAnalyticsState::setResetRetryCount(3);
  APMPersistedConfig::sharedInstance()->setAppIDFromKVQ(std::string("old-app"));
  const auto engine = startEngine();
  ASSERT_TRUE(engine);
  EXPECT_EQ(count(23171), 1u);
  // The wipe resets the retry count to zero but keeps the earlier app ID available as
  // previousKVQAppID.
  EXPECT_EQ(APMAnalyticsState::resetRetryCount(), 0);
  EXPECT_EQ(engine->previousKVQAppID(), std::optional<std::string>("old-app"));

  relaunch();
  // Count 10 with unchanged IDs is a case the wipe decision rejects, so the count is expected to
  // stay at one.
  APMAnalyticsState::setResetRetryCount(10);
  ASSERT_TRUE(startEngine());
  EXPECT_EQ(count(23171), 1u);
}

TEST_F(MeasurementTest, TimestampsRoundUpToTheNextFullHour) {
  // An exact hour still advances: 3600000 gives 7200000, 0 gives 3600000, and 7199999 gives
  // 7200000.
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 3600000}, {1, 3600000}, {3600000, 7200000}, {3600001, 7200000}, {7200000, 10800000}, {7199999, 7200000},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(APMMeasurement::timestampMillisRoundedUpToNextHour(input), expected) << input;
  }
}

TEST_F(MeasurementTest, TheSessionNumberIsBackfilledFromStoredSessionStarts) {
  {
    // Scoped so that this database handle closes before the engine opens the same file.
    platform::Error error;
    const auto database = APMDatabase::initWithDatabaseName(kAPMDatabaseName, APMPersistedConfig::sharedInstance(), &error);
    ASSERT_TRUE(database);
    // Stores a _s aggregate built with 5, which the start's backfill step reads into the session
    // number.
    ASSERT_TRUE(database->updateEventAggregates(*APMEventAggregates::initWithName("_s", 5, 0, 0, platform::now()), &error));
  }
  ASSERT_TRUE(startEngine());
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->sessionNumber(), 5);
}

TEST_F(MeasurementTest, ThePersonalisedAdsPropertyIsWrittenOnlyWhenItChangesAndRemovedWhenWithdrawn) {
  // Disallowing personalised ads should yield _npa = 1 and ad personalisation 0.
  APMPersistedConfig::sharedInstance()->setAllowPersonalizedAds(platform::Number::boolean(false));
  const auto engine = startEngine();
  ASSERT_TRUE(engine);
  auto npa = property("_npa");
  ASSERT_TRUE(npa);
  EXPECT_EQ(npa->value()->int64Value(), 1);
  EXPECT_EQ(APMConsentSettingsUtil::adPersonalization(), std::optional<int64_t>(0));
  const double setTime = npa->lastSetTimestamp();

  // Advancing the clock by 60 s means any rewrite of the property would change its timestamp.
  ASSERT_TRUE(fastForwardBy(60));
  engine->setEnabled(false);
  engine->setEnabled(true);
  ASSERT_TRUE(runUntilIdle());
  // An unchanged timestamp shows the re-enable left the property alone, because its value had not
  // changed.
  EXPECT_EQ(property("_npa")->lastSetTimestamp(), setTime);

  // The app withdraws its setting and no other source has a value: the property goes.
  APMPersistedConfig::sharedInstance()->setAllowPersonalizedAds(std::nullopt);
  APMConsentSettingsUtil::unsetAdPersonalization();
  engine->setEnabled(true);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(property("_npa"), nullptr);
  EXPECT_EQ(count(23180), 1u);
}

TEST_F(MeasurementTest, ProspectiveConsentTakesTheFirstMatchingSourceAndPersistsIt) {
  struct Case {
    const char* name;
    bool tcf, plist, startOptions, thirdParty;
    int64_t expectedSource;
    const char* expectedAdStorage;
  };
  // Sources rank as TCF 5, public API 10, plist 20 and start options 40. The plist beats start
  // options, and the public API beats an older TCF string.
  const Case cases[] = {
      {"tcf", true, false, false, false, 5, "denied"},
      {"plist over start options", false, true, true, false, 20, "granted"},
      {"start options", false, false, true, false, 40, "denied"},
      {"public API", false, false, false, true, 10, "granted"},
      {"public API with an older consent string", true, false, false, true, 10, "granted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.tcf) APMAnalyticsState::persistConsentSettings({{"ad_storage", platform::Object("denied")}}, 5);
    if (c.thirdParty) APMAnalyticsState::persistConsentSettings({{"ad_storage", platform::Object("granted")}}, 10);
    if (c.startOptions) APMAnalyticsState::setConsentSettings1PStart({{"ad_storage", platform::Object("denied")}});
    if (c.plist) env().setInfoPlistValue(kAPMDefaultAllowAdStorageKey, platform::Object::boolean(true));
    // Only the persisted dictionaries are the candidates: the live state starts with no source.
    APMAnalyticsState::suite()->removeObjectForKey(kAPMConsentSourceKey);

    ASSERT_TRUE(startEngine());
    EXPECT_EQ(APMConsentSettingsUtil::consentSource(), c.expectedSource);
    const auto settings = APMConsentSettingsUtil::consentSettings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->at("ad_storage"), platform::Object(c.expectedAdStorage));
    EXPECT_EQ(APMAnalyticsState::persistedConsentSource(), c.expectedSource);
    // The start-options dictionary is consumed by the start and cleared afterwards.
    EXPECT_FALSE(APMAnalyticsState::consentSettings1PStart());

    relaunch();
    // Every consent key and the plist value are removed so the next case starts with no
    // candidates.
    for (const char* key : {kAPMConsentSettingsTCFKey, kAPMConsentSettings3PKey, kAPMConsentSettings1PKey,
                            kAPMConsentSourceKey}) {
      APMAnalyticsState::suite()->removeObjectForKey(key);
    }
    env().removeInfoPlistValue(kAPMDefaultAllowAdStorageKey);
  }
}

TEST_F(MeasurementTest, RemoteConsentPartsReachTheConsentStateAtStart) {
  // A configuration with consent parts stored before the start, as an earlier launch leaves it.
  apmpb::MeasurementConfig stored;
  stored.set_kvq_app_id(vlx::test::kTestAppID);
  auto* consent = stored.mutable_consent_config();
  auto* personalization = consent->add_defaults();
  personalization->set_consent_type(apmpb::CONSENT_TYPE_AD_PERSONALIZATION);
  personalization->set_consent_value(apmpb::CONSENT_VALUE_DENIED);
  auto* delegation = consent->add_delegations();
  delegation->set_consent_type(apmpb::CONSENT_TYPE_AD_USER_DATA);
  delegation->set_delegated_to_type(apmpb::CONSENT_TYPE_AD_STORAGE);
  std::string bytes;
  ASSERT_TRUE(stored.SerializeToString(&bytes));
  {
    platform::Error error;
    const auto database = APMDatabase::initWithDatabaseName(kAPMDatabaseName, APMPersistedConfig::sharedInstance(), &error);
    ASSERT_TRUE(database) << error.description();
    ASSERT_TRUE(database->updateRemoteConfig(APMPBMeasurementConfig::initWithBuffer(bytes), &error));
  }
  const auto engine = startEngine();
  ASSERT_TRUE(engine);
  EXPECT_EQ(APMConsentSettingsUtil::defaultSettings(),
            (APMConsentSettingsUtil::Settings{{{"ad_personalization", platform::Object("denied")}}}));
  EXPECT_EQ(APMConsentSettingsUtil::delegatedSettings(),
            (APMConsentSettingsUtil::Settings{{{"ad_user_data", platform::Object("ad_storage")}}}));
  // The stored configuration has no regional defaults, so none are set.
  EXPECT_FALSE(APMConsentSettingsUtil::regionalDefaults());
  // The default denies personalisation, so the property says so.
  EXPECT_EQ(property("_npa")->value()->int64Value(), 1);
}

// Asked for many times per event, the configuration follows the shared engine at once on the
// asking thread, through a launch and a release of the engine, and what is kept between asks
// holds no configuration (nor the database behind it) alive.
TEST_F(MeasurementTest, TheConfigurationAskedForFollowsTheSharedEngineAndKeepsNoneAlive) {
  EXPECT_EQ(APMMeasurement::remoteConfig(), APMRemoteConfig::defaultInstance());
  auto engine = startEngine();
  ASSERT_TRUE(engine);
  // A weak pointer lets the test watch the configuration without keeping it alive itself.
  std::weak_ptr<APMRemoteConfig> first = engine->engineRemoteConfig();
  ASSERT_FALSE(first.expired());
  EXPECT_EQ(APMMeasurement::remoteConfig(), first.lock());
  EXPECT_EQ(APMRemoteConfig::measurementRemoteConfig(), first.lock());
  // Releasing the engine must free its configuration, which proves nothing cached between asks
  // still holds it.
  ASSERT_TRUE(letEngineGo(engine));
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(APMMeasurement::remoteConfig(), APMRemoteConfig::defaultInstance());
  EXPECT_EQ(APMRemoteConfig::measurementRemoteConfig(), APMRemoteConfig::defaultInstance());

  relaunch();
  engine = startEngine();
  ASSERT_TRUE(engine);
  const auto second = engine->engineRemoteConfig();
  ASSERT_TRUE(second);
  EXPECT_EQ(APMMeasurement::remoteConfig(), second);
  // Another thread's first ask meets the same engine.
  std::shared_ptr<APMRemoteConfig> seen;
  // A fresh thread's first lookup must already return the current engine's configuration.
  std::thread([&seen] { seen = APMMeasurement::remoteConfig(); }).join();
  EXPECT_EQ(seen, second);
}

TEST_F(MeasurementTest, EngineClassesReadTheEnginesConfigurationAndIdentityOnceItHasThem) {
  EXPECT_EQ(APMRemoteConfig::measurementRemoteConfig(), APMRemoteConfig::defaultInstance());
  const auto engine = startEngine();
  ASSERT_TRUE(engine);
  const auto config = engine->engineRemoteConfig();
  ASSERT_TRUE(config);
  EXPECT_EQ(APMRemoteConfig::measurementRemoteConfig(), config);
  EXPECT_EQ(APMMeasurement::remoteConfig(), config);

  // A server limit now applies to validation.
  const platform::Object value(
      std::static_pointer_cast<const platform::Instance>(APMValue::initWithString(std::string(200, 'v'))));
  EXPECT_TRUE(APMDataTypeValidator::isValidPublicEventParameterValue(&value, nullptr));
  ASSERT_TRUE(config->replaceCachedSettings({{"measurement.upload.max_event_parameter_value_length",
                                              platform::Object("150")}}));
  EXPECT_FALSE(APMDataTypeValidator::isValidPublicEventParameterValue(&value, nullptr));

  // The shared identifiers report the same app instance ID as the engine's identity.
  EXPECT_EQ(APMIdentifiers::sharedInstance()->appInstanceID(), engine->identity()->appInstanceID().value_or(""));
  EXPECT_EQ(APMMeasurement::monitor()->libraryVersion(), APMIdentity::varErivuzororuLibraryVersion());
}

TEST_F(MeasurementTest, AResetWipesTheDataAndStartsOverWithTheNewAppInstanceID) {
  const auto engine = startEngine();
  ASSERT_TRUE(engine);
  APMPersistedConfig::sharedInstance()->setAppIDFromKVQ(std::string("stored-app"));
  ASSERT_TRUE(engine->database()->updateUserAttribute(
      APMUserAttribute::initWithOrigin("app", "color", APMValue::initWithString("red"), platform::now()), nullptr));
  // Advancing 30 s and storing a load time makes the reset's time differ from the start's, so the
  // checks below can tell the two apart.
  ASSERT_TRUE(fastForwardBy(30));
  APMAnalyticsState::setLoadTimestamp(platform::now());
  clearSteps();
  // Offline, so that the events written after the reset stay stored for the test to read.
  QPLNetwork::setReachabilityForTesting(false);

  EXPECT_TRUE(engine->resetAnalyticsDataWithAppInstanceID(std::string("NEWID")));
  EXPECT_EQ(property("color"), nullptr);
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->appInstanceID(), std::optional<std::string>("NEWID"));
  // The reset restarts the engine's clock at the reset time.
  EXPECT_EQ(engine->initTimestamp(), platform::now());
  EXPECT_EQ(engine->previousKVQAppID(), std::optional<std::string>("stored-app"));
  EXPECT_EQ(count(23168), 1u);
  // First open ran again at the reset's time, with the replaced app ID, and consumed the load
  // time the reset stored.
  ASSERT_TRUE(property("_fot"));
  EXPECT_EQ(property("_fot")->lastSetTimestamp(), platform::now());
  EXPECT_TRUE(ranStep("handleInternalEvent:_f"));
  platform::Error error;
  const auto events = engine->database()->allRawEventsWithError(&error);
  ASSERT_TRUE(events && !events->empty()) << error.description();
  // The first stored event carries the stored app ID in _pkvq.
  const auto pkvq = APMParameterValue((*events)[0]->rawEvent()->parameters(), "_pkvq");
  ASSERT_TRUE(pkvq);
  EXPECT_EQ(pkvq->stringValue(), std::optional<std::string>("stored-app"));
  // First open consumed the load time the reset stored, so it is now absent.
  EXPECT_FALSE(APMPersistedConfig::sharedInstance()->loadTimestampValue());
  EXPECT_TRUE(engine->sessionReporter()->isReportingEnabled());

  // An empty ID is refused unless analytics storage is denied.
  EXPECT_FALSE(engine->resetAnalyticsDataWithAppInstanceID(std::nullopt));
  EXPECT_EQ(count(23167), 1u);
  APMConsentSettingsUtil::setConsentSettings(platform::Dictionary{{"analytics_storage", platform::Object("denied")}});
  // With analytics storage denied, the same missing ID is accepted and logged as 23218.
  EXPECT_TRUE(engine->resetAnalyticsDataWithAppInstanceID(std::nullopt));
  EXPECT_EQ(count(23218), 1u);
}

TEST_F(MeasurementTest, ASessionStartsWhenTheLastOneHasExpired) {
  const auto engine = startEngine();
  ASSERT_TRUE(engine);
  engine->reportSessionStart();
  ASSERT_TRUE(runUntilIdle());
  EXPECT_TRUE(ranStep("handleInternalEvent:_s"));
  ASSERT_TRUE(property("_sno"));
  EXPECT_EQ(property("_sno")->value()->int64Value(), 1);
  // The session ID is the init timestamp truncated to whole seconds.
  EXPECT_EQ(property("_sid")->value()->int64Value(), static_cast<int64_t>(engine->initTimestamp()));

  clearSteps();
  // An immediate second report finds the session still live and starts no new one.
  engine->reportSessionStart();
  ASSERT_TRUE(runUntilIdle());
  EXPECT_FALSE(ranStep("handleInternalEvent:_s"));

  // With a 10 s timeout, advancing 11 s expires the session, so the next report starts session 2.
  engine->setSessionTimeoutInterval(10);
  ASSERT_TRUE(fastForwardBy(11));
  engine->reportSessionStart();
  ASSERT_TRUE(runUntilIdle());
  EXPECT_TRUE(ranStep("handleInternalEvent:_s"));
  EXPECT_EQ(property("_sno")->value()->int64Value(), 2);
}

TEST_F(MeasurementTest, NetworkLogLinesReachTheMonitorAtTheMappedLevel) {
  const auto engine = startEngine();
  ASSERT_TRUE(engine);
  // Outside levels map 3 to 1, 4 to 4, 5 to 3, 6 to 6 and 7 to 7. The out-of-range levels 2 and 9
  // fall to 3.
  const std::pair<int, int64_t> cases[] = {{3, 1}, {4, 4}, {5, 3}, {6, 6}, {7, 7}, {2, 3}, {9, 3}};
  // Each case uses its own code, so entriesWithCode sees only the line that case logged.
  int64_t code = 900001;
  for (const auto& [outside, expected] : cases) {
    engine->QPLNetwork_logWithLevel(outside, static_cast<int>(code), "network line", {platform::Object("ctx")});
    const auto entries = capture_.entriesWithCode(code);
    ASSERT_EQ(entries.size(), 1u) << outside;
    EXPECT_EQ(entries[0].level, expected) << outside;
    EXPECT_EQ(entries[0].contexts, (platform::Array{platform::Object("ctx")}));
    ++code;
  }
}

}  // namespace

namespace {

TEST_F(MeasurementTest, StartingThroughTheFrontEndFeedsTheStartOptionsAndTheAppIDToTheEngine) {
  // Starts through the front end with start options that deny ad storage and enable collection.
  const auto engine = startAnalytics(platform::Dictionary{{"ad_storage", platform::Object("denied")},
                                                          {"TAMSOREL_ANALYTICS_COLLECTION_ENABLED",
                                                           platform::Object::boolean(true)}});
  ASSERT_TRUE(engine);
  EXPECT_TRUE(engine->enabled());
  EXPECT_EQ(APMConsentSettingsUtil::consentSource(), kAPMConsentSourceStartOptions);
  EXPECT_TRUE(APMConsentSettingsUtil::isAdStorageDenied());
  // The start-options consent is applied with its own source and the stored dictionary is then
  // cleared.
  EXPECT_FALSE(APMAnalyticsState::consentSettings1PStart());
  EXPECT_EQ(APMIdentifiers::sharedInstance()->origin(), "vq");
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->appIDFromKVQ(), std::optional<std::string>(vlx::test::kTestAppID));
}

}  // namespace
