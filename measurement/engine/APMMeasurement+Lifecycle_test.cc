// The engine's life with the app, on the manual clock: first open with its exact properties and
// events, app and OS updates, the stored launch link, the background task around resigning
// active, the configuration refetch on becoming active, and the session starts that depend on
// when the app becomes active.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "measurement/base/APMKeychainWrapper.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMStorePaths.h"
#include "measurement/base/APMUserDefaults.h"
#include "measurement/config/APMIdentity.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/engine/APMAnalyticsState.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMPipelineTestSupport.h"
#include "measurement/engine/APMUploadTestSupport.h"
#include "measurement/messages/APMPBMeasurementConfig.h"
#include "measurement/reporters/APMScreenViewReporter.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "measurement_config.pb.h"
#include "platform/foundation/class_registry.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/notification_center.h"
#include "platform/uikit/application.h"
#include "platform/uikit/user_activity.h"
#include "platform/utilities/QPLAppEnvironmentUtil.h"
#include "platform/utilities/QPLNetwork.h"
#include "tests/support/temp_files.h"

namespace {

using platform::Dictionary;
using platform::Object;

constexpr const char* kLinkTimeKey = "/vorlix/measurement/deep_link_timestamp_seconds";
constexpr const char* kTaskName = "APMAnalyticsMeasurementBackgroundTask";
constexpr int64_t kHourMillis = 3600000;

// A stored event's parameters as plain values.
std::map<std::string, Object> plainParameters(const APMEvent& event) {
  std::map<std::string, Object> plain;
  for (const auto& [name, value] : event.parameters()) {
    const auto tagged = APMParameterValue(event.parameters(), name);
    plain[name] = tagged ? tagged->value() : value;
  }
  return plain;
}

std::shared_ptr<platform::UIApplication> app() { return platform::UIApplication::shared(); }

size_t stepCountIn(const std::vector<std::string>& steps, const std::string& step) {
  return static_cast<size_t>(std::count(steps.begin(), steps.end(), step));
}

// A configuration holding `settings`, stored in the engine's database before the engine starts,
// as an earlier launch leaves it.
void storeSettingsBeforeStart(const std::vector<std::pair<std::string, std::string>>& settings) {
  apmpb::MeasurementConfig config;
  config.set_kvq_app_id(vlx::test::kTestAppID);
  for (const auto& [name, value] : settings) {
    auto* setting = config.add_settings();
    setting->set_name(name);
    setting->set_value(value);
  }
  platform::Error error;
  const auto database =
      APMDatabase::initWithDatabaseName(kAPMDatabaseName, APMPersistedConfig::sharedInstance(), &error);
  ASSERT_TRUE(database) << error.description();
  ASSERT_TRUE(database->updateRemoteConfig(APMPBMeasurementConfig::initWithBuffer(config.SerializeAsString()), &error))
      << error.description();
}

class LifecycleTest : public apm_pipeline_test::PipelineTest {
 protected:
  LifecycleTest() {
    // First open is what these tests watch; offline, so that the events stay stored for them to
    // read (the uploads are watched through the front end).
    setStartsWithFirstOpenDone(false);
    QPLNetwork::setReachabilityForTesting(false);
    APMSetInternalEventLogger([this](const std::string& origin, const std::string& name, const Dictionary& parameters) {
      std::lock_guard<std::mutex> lock(loggedMutex_);
      logged_.push_back({origin, name, parameters});
    });
  }

  struct Logged {
    std::string origin;
    std::string name;
    Dictionary parameters;
  };
  std::vector<Logged> logged() {
    std::lock_guard<std::mutex> lock(loggedMutex_);
    return logged_;
  }
  void clearLogged() {
    std::lock_guard<std::mutex> lock(loggedMutex_);
    logged_.clear();
  }

  std::shared_ptr<const APMUserAttribute> property(const std::string& name) {
    std::shared_ptr<const APMUserAttribute> found;
    onWorker([&] {
      const auto stored = engine_->database()->userAttributeWithName(name, nullptr);
      if (stored) found = *stored;
    });
    return found;
  }
  std::vector<std::shared_ptr<APMEvent>> storedEvents(const std::string& name) {
    std::vector<std::shared_ptr<APMEvent>> found;
    for (const auto& raw : rawEvents()) {
      if (raw->rawEvent()->name() == name) found.push_back(raw->rawEvent());
    }
    return found;
  }
  size_t stepCount(const std::string& step) const { return stepCountIn(steps(), step); }
  static bool hasStoredLink() {
    const auto defaults = APMUserDefaults::sharedUserDefaults();
    return defaults->objectForKey(kAPMDeepLinkKey) || defaults->objectForKey(kLinkTimeKey);
  }
  // The persisted configuration's file as Python's plistlib reads it: "key=value" lines.
  static std::string persistedFile() {
    const std::string path = APMMeasurementPlistPath(kAPMPersistedConfigSuiteName);
    return vlx::test::commandOutput(
        "/usr/bin/python3 -c \"import plistlib,sys\nd=plistlib.load(open(sys.argv[1],'rb'))\n"
        "print('\\n'.join(k+'='+str(v) for k,v in sorted(d.items())))\" '" +
        path + "' 2>&1");
  }
  // The platform's complaints about background tasks ended twice or left running.
  std::vector<std::string> taskComplaints() {
    std::vector<std::string> lines;
    for (const auto& line : systemLogCapture().lines()) {
      if (line.find("ackground task") != std::string::npos || line.find("BackgroundTask") != std::string::npos) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  std::mutex loggedMutex_;
  std::vector<Logged> logged_;
};

// ---------------------------------------------------------------------------------------------
// First open

struct FirstOpenCase {
  const char* label;
  std::optional<std::string> previousCount;  // the keychain's count before the install
  bool efficientEngagement;
  bool redundantEngagementRemoval;
  int64_t fi;
  int64_t pfo;
  std::string countAfter;
};

class FirstOpenTest : public LifecycleTest, public ::testing::WithParamInterface<FirstOpenCase> {};

TEST_P(FirstOpenTest, WritesItsPropertiesAndEventsOnceAtTheFirstLoadTime) {
  const FirstOpenCase& c = GetParam();
  // The keychain outlives the app: a count there means earlier installs opened it.
  if (c.previousCount) {
    ASSERT_TRUE(APMKeychainWrapper::upsertKeychainValue(Object(*c.previousCount), "_pfo",
                                                        vlx::test::TestEnvironmentOptions().bundleIdentifier));
  }
  storeSettingsBeforeStart(
      {{"measurement.collection.efficient_engagement_reporting_enabled", c.efficientEngagement ? "1" : "0"},
       {"measurement.collection.redundant_engagement_removal_enabled", c.redundantEngagementRemoval ? "1" : "0"}});
  // The app was loaded at a full hour; the engine starts a minute later.
  const double loaded = platform::now();
  ASSERT_EQ(APMAnalyticsState::loadTimestamp(), loaded);
  clock().advance(60);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(engine_->initTimestamp(), loaded);
  const int64_t loadedMillis = platform::millisecondsFromSeconds(loaded);
  ASSERT_EQ(loadedMillis % kHourMillis, 0);

  // "_fot": the next full hour (a full hour moves on by one), set at the load time.
  const auto fot = property("_fot");
  ASSERT_TRUE(fot);
  EXPECT_EQ(fot->origin(), "auto");
  EXPECT_EQ(fot->value()->int64Value(), loadedMillis + kHourMillis);
  EXPECT_EQ(fot->lastSetTimestamp(), loaded);
  const auto fi = property("_fi");
  ASSERT_TRUE(fi);
  EXPECT_EQ(fi->value()->int64Value(), c.fi);
  EXPECT_EQ(fi->lastSetTimestamp(), loaded);
  // The receipt is asked only when no earlier install was counted.
  EXPECT_EQ(ranStep("isVersionSameAsOriginalVersion"), c.pfo == 0);

  std::vector<std::string> expectedNames = {"_f"};
  if (!c.redundantEngagementRemoval) expectedNames.push_back("_e");
  ASSERT_EQ(storedNames(), expectedNames);
  const auto firstOpen = storedEvents("_f").at(0);
  EXPECT_EQ(firstOpen->origin(), "auto");
  EXPECT_EQ(firstOpen->timestamp(), loaded);
  // Stored with the pipeline's origin and conversion marks. The screen-view reporter has no
  // screen yet; collection was on from the start, so no "_dac".
  std::map<std::string, Object> expected = {{"_o", Object("auto")},
                                            {"_c", Object::integer(1)},
                                            {"_pfo", Object::integer(c.pfo)},
                                            {"_uwa", Object::integer(1 - c.fi)}};
  if (c.efficientEngagement) expected["_et"] = Object::integer(1);
  EXPECT_EQ(plainParameters(*firstOpen), expected);
  if (!c.redundantEngagementRemoval) {
    const auto engagement = storedEvents("_e").at(0);
    EXPECT_EQ(engagement->timestamp(), loaded);
    std::map<std::string, Object> engagementExpected = {{"_o", Object("auto")}, {"_et", Object::integer(1)}};
    if (c.efficientEngagement) engagementExpected["_fr"] = Object::integer(1);
    EXPECT_EQ(plainParameters(*engagement), engagementExpected);
  }
  // The app was never active: no session yet.
  EXPECT_TRUE(storedEvents("_s").empty());

  const auto persisted = APMPersistedConfig::sharedInstance();
  EXPECT_EQ(persisted->firstOpenTimestampMilliseconds(), loadedMillis);
  EXPECT_FALSE(persisted->loadTimestampValue());
  EXPECT_EQ(engine_->previousFirstOpenCount(), std::optional<std::string>(c.countAfter));
  EXPECT_TRUE(ranStep("registerAppForAdNetworkAttribution"));
  EXPECT_EQ(count(23217), 0u);

  // The next launch finds "_fot" and reports no first open again.
  relaunch();
  engine_.reset();
  clearSteps();
  clock().advance(3600);
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(storedNames(), expectedNames);
  EXPECT_EQ(property("_fot")->lastSetTimestamp(), loaded);
  EXPECT_EQ(engine_->previousFirstOpenCount(), std::optional<std::string>(c.countAfter));
  EXPECT_FALSE(ranStep("registerAppForAdNetworkAttribution"));
  EXPECT_FALSE(APMPersistedConfig::sharedInstance()->loadTimestampValue());
}

// Without a count the receipt decides; its reader answers "not the original version" until it
// is built, so the install counts as new ("_fi" 0, "_uwa" 1).
INSTANTIATE_TEST_SUITE_P(
    Cases, FirstOpenTest,
    ::testing::Values(FirstOpenCase{"NoEarlierInstall", std::nullopt, false, false, 0, 0, "1"},
                      FirstOpenCase{"ReinstallCountedTwice", std::string("2"), true, false, 1, 2, "3"},
                      FirstOpenCase{"CountOfZeroWithoutEngagement", std::string("0"), false, true, 0, 0, "1"},
                      FirstOpenCase{"UnreadableCount", std::string("2x"), true, true, 0, 0, "1"}),
    [](const ::testing::TestParamInfo<FirstOpenCase>& info) { return std::string(info.param.label); });

TEST_F(LifecycleTest, AFirstOpenInALaterProcessCarriesTheTimeTheAppWasFirstLoaded) {
  // The first launch keeps collection off: no first open, but the load time is kept.
  const double firstLoad = platform::now();
  ASSERT_TRUE(startEngine(vlx::test::kTestAppID, /*collectionEnabled=*/false));
  ASSERT_TRUE(APMPersistedConfig::sharedInstance()->loadTimestampValue());
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->loadTimestampValue()->doubleValue(), firstLoad);

  relaunch();
  clock().advance(86400);
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(engine_->initTimestamp(), firstLoad);
  ASSERT_EQ(storedNames(), (std::vector<std::string>{"_f", "_e"}));
  EXPECT_EQ(storedEvents("_f").at(0)->timestamp(), firstLoad);
  EXPECT_EQ(property("_fot")->lastSetTimestamp(), firstLoad);
  // Collection was off when first enabled.
  const auto dac = APMParameterValue(storedEvents("_f").at(0)->parameters(), "_dac");
  ASSERT_TRUE(dac);
  EXPECT_EQ(dac->int64Value(), 1);
  // Used once: the next process counts from its own load time.
  EXPECT_FALSE(APMPersistedConfig::sharedInstance()->loadTimestampValue());
}

TEST_F(LifecycleTest, AnAppThatOptsOutOfAdNetworkRegistrationIsNotRegistered) {
  env().setInfoPlistValue("VORLIX_ANALYTICS_REGISTRATION_WITH_AD_NETWORK_ENABLED",
                          Object(platform::Number::boolean(false)));
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_FALSE(ranStep("registerAppForAdNetworkAttribution"));
  EXPECT_EQ(count(23217), 1u);
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"_f", "_e"}));
}

// ---------------------------------------------------------------------------------------------
// App and OS updates

TEST_F(LifecycleTest, UpdatesAreReportedWithThePreviousVersionOnlyWhenOneWasStored) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto persisted = APMPersistedConfig::sharedInstance();
  // The first launch stored the running versions and reported nothing.
  EXPECT_EQ(persisted->appVersion(), std::optional<std::string>("1.2.3"));
  EXPECT_EQ(persisted->osVersion(), std::optional<std::string>(QPLAppEnvironmentUtil::systemVersion()));
  EXPECT_TRUE(logged().empty());

  struct Case {
    std::optional<std::string> stored;
    bool reported;
  };
  const Case cases[] = {
      {std::nullopt, false}, {std::string(""), false}, {std::string("1.0"), true}, {std::nullopt, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(none)"));
    for (const bool os : {false, true}) {
      clearLogged();
      const std::string running = os ? "18.1" : "1.2.3";
      if (os) {
        QPLAppEnvironmentUtil::setSystemVersion(running);
        persisted->setOSVersion(c.stored);
        onWorker([this] { engine_->reportOSUpdateOnWorkerQueue(); });
      } else {
        persisted->setAppVersion(c.stored);
        onWorker([this] { engine_->reportAppUpdateOnWorkerQueue(); });
      }
      EXPECT_EQ(os ? persisted->osVersion() : persisted->appVersion(), std::optional<std::string>(running));
      const auto events = logged();
      if (!c.reported) {
        EXPECT_TRUE(events.empty());
        continue;
      }
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].origin, "auto");
      EXPECT_EQ(events[0].name, os ? "_ou" : "_au");
      ASSERT_EQ(events[0].parameters.size(), 1u);
      const auto previous = APMParameterValue(events[0].parameters, os ? "_po" : "_pv");
      ASSERT_TRUE(previous);
      EXPECT_EQ(previous->stringValue(), c.stored);
    }
  }
  // The same version again: nothing.
  clearLogged();
  onWorker([this] {
    engine_->reportAppUpdateOnWorkerQueue();
    engine_->reportOSUpdateOnWorkerQueue();
  });
  EXPECT_TRUE(logged().empty());
}

// ---------------------------------------------------------------------------------------------
// The stored launch link

TEST_F(LifecycleTest, TheLaunchLinkIsStoredAtLaunchAndUsedOnceByFirstOpen) {
  // The launch is seen before any engine exists; a launch without a link stores nothing.
  app()->finishLaunching();
  EXPECT_FALSE(hasStoredLink());
  const auto url = platform::URL::parse("myapp://open?utm_source=mail");
  ASSERT_TRUE(url);
  app()->finishLaunching(
      Dictionary{{platform::kUIApplicationLaunchOptionsURLKey,
                  Object(std::static_pointer_cast<const platform::Instance>(std::make_shared<platform::URL>(*url)))}});
  const auto defaults = APMUserDefaults::sharedUserDefaults();
  EXPECT_EQ(defaults->stringForKey(kAPMDeepLinkKey), std::optional<std::string>("myapp://open?utm_source=mail"));
  ASSERT_TRUE(defaults->numberForKey(kLinkTimeKey));
  EXPECT_EQ(defaults->numberForKey(kLinkTimeKey)->doubleValue(), platform::now());

  ASSERT_NO_FATAL_FAILURE(start());
  // First open hands it on once; the start's own deep-link step then finds nothing.
  EXPECT_EQ(stepCount("handleOpenURL"), 1u);
  EXPECT_FALSE(hasStoredLink());
  EXPECT_TRUE(ranStep("shouldAllowRequestDeferredDeepLink"));

  relaunch();
  engine_.reset();
  clearSteps();
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(stepCount("handleOpenURL"), 0u);
}

TEST_F(LifecycleTest, AUserActivityLaunchStoresItsWebLinkAndTheLaunchURLSwitchesTheTaggingDebugMode) {
  APMMeasurement::resetSQTRPreviewHeadersForTesting();
  const auto instance = [](std::shared_ptr<const platform::Instance> value) { return Object(std::move(value)); };
  const auto activity = [&](const char* type, const char* web) {
    return Dictionary{{platform::kUIApplicationLaunchOptionsUserActivityDictionaryKey,
                       Object(Dictionary{{platform::kUIApplicationLaunchOptionsUserActivityKey,
                                          instance(std::make_shared<platform::UserActivity>(
                                              type, platform::URL::parse(web)))}})}};
  };
  const auto defaults = APMUserDefaults::sharedUserDefaults();

  // A browsing-the-web activity: its web link is stored, not a launch URL given beside it.
  Dictionary options = activity(platform::kUserActivityTypeBrowsingWeb, "https://shop.example/item?utm_source=web");
  const auto launchURL = platform::URL::parse("myapp://open?sqtr_debug_enable=1&sqtr_preview_key=abc");
  ASSERT_TRUE(launchURL);
  options[platform::kUIApplicationLaunchOptionsURLKey] = instance(std::make_shared<platform::URL>(*launchURL));
  app()->finishLaunching(options);
  EXPECT_EQ(defaults->stringForKey(kAPMDeepLinkKey),
            std::optional<std::string>("https://shop.example/item?utm_source=web"));
  // The launch URL still reaches the server-side-tagging debug check.
  const auto headers = APMMeasurement::SQTRPreviewHeaders();
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->at("X-Qtr-Server-Preview"), Object("abc"));

  // Another kind of activity has no link: the launch URL is stored instead.
  APMRemoveStoredDeepLink();
  options = activity("com.example.handoff", "https://shop.example/other");
  options[platform::kUIApplicationLaunchOptionsURLKey] = Object("myapp://fallback?sqtr_debug_enable=0");
  app()->finishLaunching(options);
  EXPECT_EQ(defaults->stringForKey(kAPMDeepLinkKey), std::optional<std::string>("myapp://fallback?sqtr_debug_enable=0"));
  EXPECT_FALSE(APMMeasurement::SQTRPreviewHeaders());
  APMMeasurement::resetSQTRPreviewHeadersForTesting();
}

TEST_F(LifecycleTest, ALaterLaunchReportsItsLinkAtStartInsteadOfAskingForTheDeferredOne) {
  setStartsWithFirstOpenDone(true);
  APMStoreDeepLink("myapp://later");
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(storedNames().empty());
  EXPECT_EQ(stepCount("handleOpenURL"), 1u);
  EXPECT_FALSE(ranStep("shouldAllowRequestDeferredDeepLink"));
  EXPECT_FALSE(hasStoredLink());
}

TEST_F(LifecycleTest, AStoredValueThatIsNoLinkIsDroppedWithoutACampaign) {
  setStartsWithFirstOpenDone(true);
  APMUserDefaults::sharedUserDefaults()->setObject(Object::integer(7), kAPMDeepLinkKey);
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(stepCount("handleOpenURL"), 0u);
  EXPECT_FALSE(hasStoredLink());
}

TEST_F(LifecycleTest, AStoredLinkAgesByTheAttributionCacheTimeInEitherDirection) {
  const double ttl = APMMeasurement::remoteConfig()->attributionCacheTTLInterval();
  ASSERT_GT(ttl, 0);
  EXPECT_FALSE(APMIsStoredDeepLinkOlderThan(0));  // nothing stored
  APMStoreDeepLink("myapp://aging");
  const double stored = platform::now();

  struct Case {
    double wall;
    bool expired;
  };
  const Case cases[] = {{stored, false},
                        {stored + ttl, false},
                        {stored + ttl + 1, true},
                        {stored - ttl, false},
                        {stored - ttl - 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wall - stored);
    clock().setWall(c.wall);
    EXPECT_EQ(APMIsStoredDeepLinkOlderThan(ttl), c.expired);
    // Removing the expired link removes only an expired one.
    EXPECT_EQ(APMRemoveExpiredStoredDeepLink(), c.expired);
    EXPECT_EQ(hasStoredLink(), !c.expired);
    if (c.expired) {
      APMStoreDeepLink("myapp://aging");
      APMUserDefaults::sharedUserDefaults()->setDouble(stored, kLinkTimeKey);
    }
  }
}

TEST_F(LifecycleTest, ALinkCampaignNamesTheHourBeforeItWasStoredOrIsNotSetOnceExpired) {
  struct Case {
    double storedSeconds;
    bool expired;
    std::string link;
    Dictionary extra;
  };
  const double hour = 1767225600;  // 2026-01-01 00:00:00 UTC
  const Case cases[] = {
      {hour, false, "myapp://x", {{"_cc", Object::integer((1767225600 - 3600) * 1000LL)}}},
      {hour + 3599.999, false, "myapp://x", {{"_cc", Object::integer((1767225600 - 3600) * 1000LL)}}},
      {hour + 3600, false, "myapp://x", {{"_cc", Object::integer(1767225600 * 1000LL)}}},
      // No stored time counts as 0.
      {0, false, "myapp://x", {{"_cc", Object::integer(-3600000)}}},
      // A time far outside the range of milliseconds stays at its hour instead of overflowing.
      {-1e300,
       false,
       "myapp://x",
       {{"_cc", Object::integer(std::numeric_limits<int64_t>::min() / kHourMillis * kHourMillis)}}},
      {hour,
       true,
       "(not set)",
       {{"_cc", Object::integer(1)}, {"utm_medium", Object("(not set)")}, {"utm_source", Object("(not set)")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.storedSeconds);
    const APMLaunchLinkCampaign campaign = APMLaunchLinkCampaignFor("myapp://x", c.storedSeconds, c.expired);
    EXPECT_EQ(campaign.link, c.link);
    EXPECT_EQ(campaign.extraParameters, c.extra);
  }
}

// ---------------------------------------------------------------------------------------------
// Foreground, background and the background task

TEST_F(LifecycleTest, EachResignBeginsOneTaskAndEachTaskEndsExactlyOnce) {
  // The front end has not started, so the upload the resign queues behind its work waits: the
  // task stays held until something ends it.
  ASSERT_NO_FATAL_FAILURE(start());
  app()->becomeActive();
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(engine_->backgroundUpdateTask(), platform::kUIBackgroundTaskInvalid);

  app()->resignActive();
  auto tasks = app()->backgroundTasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].name, kTaskName);
  const auto first = tasks[0].identifier;
  EXPECT_EQ(engine_->backgroundUpdateTask(), first);
  EXPECT_EQ(count(23144), 1u);
  ASSERT_EQ(capture_.entriesWithCode(23145).size(), 1u);
  EXPECT_EQ(capture_.entriesWithCode(23145)[0].contexts, (platform::Array{Object::unsignedInteger(first)}));

  // Resigning again before it ended ends the first task and keeps the second.
  app()->becomeActive();
  app()->resignActive();
  tasks = app()->backgroundTasks();
  ASSERT_EQ(tasks.size(), 1u);
  const auto second = tasks[0].identifier;
  EXPECT_NE(second, first);
  EXPECT_EQ(engine_->backgroundUpdateTask(), second);
  ASSERT_EQ(capture_.entriesWithCode(23142).size(), 1u);
  EXPECT_EQ(capture_.entriesWithCode(23142)[0].contexts,
            (platform::Array{Object::integer(static_cast<int64_t>(first))}));

  // Back in the foreground: the task ends.
  app()->enterBackground();
  app()->enterForeground();
  ASSERT_TRUE(runUntilIdle());
  EXPECT_TRUE(app()->backgroundTasks().empty());
  EXPECT_EQ(engine_->backgroundUpdateTask(), platform::kUIBackgroundTaskInvalid);
  EXPECT_EQ(capture_.entriesWithCode(23142).size(), 2u);

  // The platform's time runs out: the expiration handler ends the task itself.
  app()->becomeActive();
  app()->resignActive();
  ASSERT_EQ(app()->backgroundTasks().size(), 1u);
  app()->expireBackgroundTasks();
  ASSERT_TRUE(runUntilIdle());
  EXPECT_TRUE(app()->backgroundTasks().empty());
  EXPECT_EQ(engine_->backgroundUpdateTask(), platform::kUIBackgroundTaskInvalid);
  EXPECT_EQ(capture_.entriesWithCode(23142).size(), 3u);
  // No task was ended twice, none was left for the platform to end.
  EXPECT_TRUE(taskComplaints().empty()) << taskComplaints().front();
}

TEST_F(LifecycleTest, ResigningActiveWritesThePersistedConfigurationAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  app()->becomeActive();
  ASSERT_TRUE(runUntilIdle());
  // A change waits a second before it is written on its own; the clock does not move here.
  APMPersistedConfig::sharedInstance()->setLastMonitorDataSampledTimestamp(111);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(persistedFile().find("last_monitor_data_sampled_timestamp=111"), std::string::npos) << persistedFile();

  app()->resignActive();
  ASSERT_TRUE(runUntilIdle());
  EXPECT_NE(persistedFile().find("last_monitor_data_sampled_timestamp=111"), std::string::npos) << persistedFile();
}

TEST_F(LifecycleTest, ThereIsNoTaskWithoutAnApplicationObject) {
  ASSERT_NO_FATAL_FAILURE(start());
  platform::ClassRegistry::shared().removeClass("UIApplication");  // inside an app extension
  app()->becomeActive();
  app()->resignActive();
  EXPECT_TRUE(app()->backgroundTasks().empty());
  EXPECT_EQ(engine_->backgroundUpdateTask(), platform::kUIBackgroundTaskInvalid);
  EXPECT_EQ(count(23144), 1u);
  EXPECT_EQ(count(23145), 0u);
}

TEST_F(LifecycleTest, AReleasedEngineStopsObservingTheApp) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::weak_ptr<APMMeasurement> weak = engine_;
  relaunch();
  engine_.reset();
  ASSERT_TRUE(weak.expired());
  app()->becomeActive();
  app()->resignActive();
  ASSERT_TRUE(runUntilIdle());
  EXPECT_TRUE(app()->backgroundTasks().empty());
  EXPECT_EQ(count(23144), 0u);
}

// ---------------------------------------------------------------------------------------------
// Sessions that depend on when the app becomes active

TEST_F(LifecycleTest, ActivationWhileTheComponentsStartStillGivesOneSession) {
  APMScreenViewReporter::sharedInstance();  // watching the app, as from its launch
  // Right after first open (which saw the app inactive) and before reporting is switched on, the
  // app becomes active on the main thread; the worker waits until it has.
  std::mutex mutex;
  std::condition_variable changed;
  bool activated = false;
  APMMeasurement::setStepObserverForTesting([&](const std::string& step) {
    if (step != "lifecycleObservers") return;
    platform::DispatchQueue::main()->async([&] {
      app()->becomeActive();
      std::lock_guard<std::mutex> lock(mutex);
      activated = true;
      changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return activated; }));
  });
  ASSERT_NO_FATAL_FAILURE(start());
  APMMeasurement::setStepObserverForTesting(nullptr);
  ASSERT_TRUE(activated);
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"_f", "_e", "_s"}));
  const auto session = storedEvents("_s").at(0);
  EXPECT_EQ(session->origin(), "auto");
  ASSERT_TRUE(property("_sno"));
  EXPECT_EQ(property("_sno")->value()->int64Value(), 1);
}

TEST_F(LifecycleTest, FirstOpenOfAnActiveAppStartsTheSessionAtTheLoadTime) {
  app()->finishLaunching();
  app()->becomeActive();
  const double loaded = platform::now();
  clock().advance(5);
  ASSERT_NO_FATAL_FAILURE(start());
  // One session, at the load time, whoever asked first (first open, or the reporter switched on).
  ASSERT_EQ(storedEvents("_s").size(), 1u);
  EXPECT_EQ(property("_sid")->value()->int64Value(), static_cast<int64_t>(loaded));
  EXPECT_EQ(storedNames().at(0), "_f");
}

struct PrewarmCase {
  const char* label;
  bool firstOpenDone;
  bool prewarmed;
  bool sceneManifest;
  std::string osVersion;
  bool waitsForScene;
};

class PrewarmTest : public LifecycleTest, public ::testing::WithParamInterface<PrewarmCase> {};

TEST_P(PrewarmTest, APrewarmedLaunchStartsItsSessionWhenTheFirstSceneConnects) {
  const PrewarmCase& c = GetParam();
  setStartsWithFirstOpenDone(c.firstOpenDone);
  if (c.sceneManifest) env().setInfoPlistValue("UIApplicationSceneManifest", Object(Dictionary{}));
  if (c.prewarmed) env().setEnvironmentValue("ActivePrewarm", "1");
  QPLAppEnvironmentUtil::setSystemVersion(c.osVersion);
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(storedEvents("_s").empty());

  auto& center = platform::NotificationCenter::defaultCenter();
  center.post(platform::kUISceneWillConnectNotification);
  ASSERT_TRUE(runUntilIdle());
  ASSERT_EQ(storedEvents("_s").size(), c.waitsForScene ? 1u : 0u);
  if (!c.waitsForScene) return;
  EXPECT_EQ(property("_sid")->value()->int64Value(), static_cast<int64_t>(engine_->initTimestamp()));

  // Only the first scene counts: once that session has expired, another connection starts none.
  engine_->setSessionTimeoutInterval(0);
  clock().advance(1);
  ASSERT_TRUE(runUntilIdle());
  center.post(platform::kUISceneWillConnectNotification);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(storedEvents("_s").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PrewarmTest,
                         ::testing::Values(PrewarmCase{"FirstOpen", false, true, true, "17.5", true},
                                           PrewarmCase{"LaterLaunch", true, true, true, "17.5", true},
                                           PrewarmCase{"NotPrewarmed", false, false, true, "17.5", false},
                                           PrewarmCase{"NoScenes", true, true, false, "17.5", false},
                                           PrewarmCase{"OlderOS", true, true, true, "14.8", false}),
                         [](const ::testing::TestParamInfo<PrewarmCase>& info) {
                           return std::string(info.param.label);
                         });

// ---------------------------------------------------------------------------------------------
// Through the front end and the network

struct RefetchCase {
  const char* label;
  bool blocklistInternal;
  double configAge;
  bool networkBusy;
  bool fetches;
};

class RefetchTest : public apm_upload_test::UploadTest, public ::testing::WithParamInterface<RefetchCase> {};

TEST_P(RefetchTest, BecomingActiveRefetchesAWeekOldConfigurationOnlyWhenAskedTo) {
  const RefetchCase& c = GetParam();
  setSettings({{"measurement.upload.blacklist_internal", Object(c.blocklistInternal ? "1" : "0")}});
  onWorker([&] {
    ASSERT_TRUE(engine_->database()->updateRemoteConfigSuccessfulTimestamp(platform::now() - c.configAge, nullptr));
  });
  if (c.networkBusy) engine_->setIsNetworkRequestPending(true);
  clearSteps();
  const size_t before = answers_.count();
  app()->becomeActive();
  ASSERT_TRUE(runUntilIdle());
  if (c.fetches) {
    await(before + 1);
    EXPECT_EQ(requestsTo("/config").size(), 1u);
  } else {
    EXPECT_EQ(engine_->isNetworkRequestPending(), c.networkBusy);
    EXPECT_EQ(answers_.count(), before);
    EXPECT_TRUE(requestsTo("/config").empty());
  }
  EXPECT_EQ(count(23143), c.networkBusy ? 1u : 0u);
  // The conversion values are asked on every activation.
  EXPECT_EQ(stepCountIn(steps(), "fetchSKANCV"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefetchTest,
                         ::testing::Values(RefetchCase{"SwitchOffOldConfig", false, 30 * 86400, false, false},
                                           RefetchCase{"YoungerThanAWeek", true, 604799, false, false},
                                           RefetchCase{"AWeekOld", true, 604800, false, true},
                                           RefetchCase{"AWeekOldNetworkBusy", true, 604800, true, false}),
                         [](const ::testing::TestParamInfo<RefetchCase>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
