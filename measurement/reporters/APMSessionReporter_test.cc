/*
 * Exercises APMSessionReporter on the PlatformTest fixture's controllable clocks and queues:
 * timeout selection, wall-clock expiry, session properties and start events, engagement cuts under
 * each engagement setting, the engagement timer, and concurrent callers. The fixture installs a
 * recording APMReporterHost, a ScreenSource driven by an atomic active flag, and a remote
 * configuration built from a settings dictionary; screens are TestScreen records passed as opaque
 * APMScreen handles. Session starts the reporter asks of the engine run engineSessionStart on the
 * host's worker queue, built only from the reporter's public pieces, so foreground and engine
 * paths can be raced. Time moves through fastForwardBy, which also runs the timers falling due.
 */
#include "measurement/reporters/APMSessionReporter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "measurement/base/APMAlarm.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/config/APMRemoteConfigDatabase.h"
#include "measurement/reporters/APMReporterHost.h"
#include "measurement/reporters/APMSessionStartEvent.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/notification_center.h"
#include "tests/support/platform_fixture.h"

namespace {

using platform::Dictionary;
using platform::Object;

// Remote-configuration keys; values are strings and intervals are milliseconds, so "600000" is a
// 600-second timeout.
constexpr const char* kTimeoutKey = "measurement.session.default_timeout_interval";
constexpr const char* kIntervalKey = "measurement.session.event_user_engagement_interval";
constexpr const char* kEfficientKey = "measurement.collection.efficient_engagement_reporting_enabled";
constexpr const char* kRedundantKey = "measurement.collection.redundant_engagement_removal_enabled";
constexpr const char* kInBackgroundKey = "measurement.lifecycle.app_in_background_parameter";

// Reports success with no last-update timestamp, so the configuration works from the settings it
// is given alone.
class NoDatabase : public APMRemoteConfigDatabase {
 public:
  bool lastRemoteConfigUpdateTimestamp(std::optional<double>* timestamp, platform::Error*) override {
    timestamp->reset();
    return true;
  }
};

// A screen as the tests know it. The reporter treats screens as opaque handles and hands them to
// the screen source, which here turns them back into this record.
struct TestScreen {
  int64_t instanceID = 0;
  std::string className;
};

std::shared_ptr<const APMScreen> handleOf(const std::shared_ptr<const TestScreen>& screen) {
  // Aliasing constructor: the handle shares ownership of the TestScreen, so the record lives as
  // long as any handle the reporter keeps.
  return std::shared_ptr<const APMScreen>(screen, reinterpret_cast<const APMScreen*>(screen.get()));
}

Dictionary parametersOf(const std::shared_ptr<const APMScreen>& handle) {
  // Valid only for handles made by handleOf; "_si" carries the instance ID that cuts() reads back.
  const auto* screen = reinterpret_cast<const TestScreen*>(handle.get());
  return {{"_si", Object::integer(screen->instanceID)}, {"_sc", Object::string(screen->className)}};
}

// What reaches the front end and the engine through the host.
class SessionRecordingHost : public APMReporterHost {
 public:
  struct Event {
    std::string origin;
    std::string name;
    Dictionary parameters;
    double wallTime = 0;  // when it was logged
  };
  struct Property {
    std::optional<Object> value;
    std::string name;
    std::string origin;
  };

  void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                  const Dictionary& parameters) override {
    // Locked because calls arrive from the test thread, the main-queue timer, the worker queue and
    // racing threads.
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({origin, name, parameters, platform::now()});
  }
  // This overload drops the given timestamp and records the current wall time like the other.
  void logInternalEventWithOrigin(const std::string& origin, const std::string& name, double,
                                  const Dictionary& parameters) override {
    logInternalEventWithOrigin(origin, name, parameters);
  }
  void setInternalUserProperty(const std::optional<Object>& value, const std::string& name,
                               const std::string& origin) override {
    std::lock_guard<std::mutex> lock(mutex_);
    properties_.push_back({value, name, origin});
  }
  void reportSessionStart(double timestamp, bool appInBackground) override {
    std::function<void(double, bool)> engine;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sessionStartRequests_.push_back({timestamp, appInBackground});
      // The request is recorded and the engine copied under the lock, but the engine runs on the
      // worker queue after release, so the host's lock is never held while it runs.
      engine = engine_;
    }
    if (engine) worker_->async([engine, timestamp, appInBackground] { engine(timestamp, appInBackground); });
  }

  // The engine's worker-queue session start, run for each reportSessionStart.
  void setEngine(std::function<void(double, bool)> engine) {
    std::lock_guard<std::mutex> lock(mutex_);
    engine_ = std::move(engine);
  }

  std::vector<Event> events(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> found;
    for (const Event& e : events_) {
      if (e.name == name) found.push_back(e);
    }
    return found;
  }
  std::vector<Property> properties() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return properties_;
  }
  std::vector<std::pair<double, bool>> sessionStartRequests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessionStartRequests_;
  }
  void clear() {
    // Clears what was recorded but keeps the installed engine.
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    properties_.clear();
    sessionStartRequests_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<Property> properties_;
  std::vector<std::pair<double, bool>> sessionStartRequests_;
  std::function<void(double, bool)> engine_;
  // Serial, so repeated session-start requests run one at a time, in order.
  const std::shared_ptr<platform::DispatchQueue> worker_ = platform::DispatchQueue::serial("test.worker");
};

// The 64-bit integer held by a tagged value (or a plain number); none when absent.
std::optional<int64_t> intOf(const Dictionary& parameters, const std::string& key) {
  const auto it = parameters.find(key);
  if (it == parameters.end()) return std::nullopt;
  // Accepts both encodings: an APMValue object as the reporter writes, or a plain number; anything
  // else fails the test through the EXPECTs.
  if (const auto value = APMValue::fromObject(it->second)) {
    EXPECT_TRUE(value->isInt64()) << key;
    return value->int64Value();
  }
  const platform::Number* number = it->second.asNumber();
  EXPECT_NE(number, nullptr) << key;
  return number ? std::optional<int64_t>(number->int64Value()) : std::nullopt;
}

class APMSessionReporterTest : public vlx::test::PlatformTest {
 protected:
  APMSessionReporterTest() {
    // The host is installed first, and empty settings give every value its default.
    APMReporterHost::set(host_);
    useSettings({});
    APMSessionReporter::ScreenSource source;
    // The reporter learns of activity only through this flag, so helpers set it before calling
    // handlers that test it.
    source.isAppActive = [this] { return active_.load(); };
    source.screenParameters = [this] {
      std::lock_guard<std::mutex> lock(screenMutex_);
      return currentScreenParameters_;
    };
    source.parametersForScreen = parametersOf;
    APMSessionReporter::setScreenSource(source);
    // The shared persisted configuration carries over between cases, so cases needing a clean
    // slate call clearValues.
    persisted_ = APMPersistedConfig::sharedInstance();
    // Counts timer firings; `this` is the token removed in the destructor, and a firing with an
    // object fails the test.
    platform::NotificationCenter::defaultCenter().addObserver(
        kAPMSessionReporterEngagementTimerDidFire, nullptr,
        [this](const platform::Notification& n) {
          EXPECT_TRUE(n.object.isNull());
          timerNotifications_.fetch_add(1);
        },
        this);
    host_->setEngine([this](double t, bool b) { engineSessionStart(t, b); });
  }
  ~APMSessionReporterTest() override {
    // Drains queued work while the reporter exists, then destroys it (cancelling its timer) before
    // the observer and shared hooks are removed.
    runUntilIdle();
    reporter_.reset();
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    APMSessionReporter::resetScreenSource();
    APMReporterHost::set(nullptr);
    APMRemoteConfig::setMeasurementRemoteConfigProvider(nullptr);
  }

  // Settings are server texts; time intervals are milliseconds.
  void useSettings(const Dictionary& settings) {
    // A fresh configuration per call replaces whatever the provider returned before.
    auto config = APMRemoteConfig::initWithAppID("1:123:ios:abc", std::make_shared<NoDatabase>(), nullptr);
    ASSERT_TRUE(config->replaceCachedSettings(settings));
    APMRemoteConfig::setMeasurementRemoteConfigProvider([config] { return config; });
  }

  void makeReporter(bool reportingEnabled = true) {
    // Always a new reporter with no replaced one; runUntilIdle drains any session start that
    // enabling requested.
    reporter_ = APMSessionReporter::initWithPersistedConfig(persisted_);
    reporter_->setReportingEnabled(reportingEnabled);
    runUntilIdle();
  }

  void becomeActive() {
    // Set before the handler, which tests it.
    active_.store(true);
    reporter_->handleAppDidBecomeActive();
    runUntilIdle();
  }
  void resignActive(const std::shared_ptr<const APMScreen>& screen = nullptr) {
    reporter_->handleAppWillResignActiveWithScreen(screen);
    runUntilIdle();
  }
  // Only the flag changes: no reporter call follows.
  void enterBackground() { active_.store(false); }

  void setCurrentScreenParameters(Dictionary parameters) {
    std::lock_guard<std::mutex> lock(screenMutex_);
    currentScreenParameters_ = std::move(parameters);
  }

  // The engine's worker-queue session start, composed of the reporter's pieces: the expiry test
  // with the new number in one step, the two user properties, and "_s" from APMSessionStartEvent
  // with the background flag the configuration allows.
  void engineSessionStart(double timestamp, bool appInBackground) {
    // A request queued on the worker can run when no reporter is set.
    if (!reporter_) return;
    // Expiry test and new number in one step, so this path and the foreground path together begin
    // one session.
    const std::optional<int64_t> number = reporter_->beginSessionIfExpired();
    if (!number) return;
    std::lock_guard<std::mutex> lock(engineMutex_);
    engineProperties_.push_back(reporter_->sessionIDPropertyWithTimestamp(timestamp));
    engineProperties_.push_back(reporter_->sessionNumberProperty());
    // The background flag is sent only when both the request and the in-background setting allow
    // it.
    const bool background =
        appInBackground && APMRemoteConfig::measurementRemoteConfig()->appInBackgroundParameterEnabled();
    engineEvents_.push_back(APMSessionStartEvent(*number, background, timestamp));
  }
  // The engine's session handling of an event that arrives while the app is not active.
  void engineHandleBackgroundEvent(const Dictionary& parameters, double timestamp) {
    // Only an integer 1 counts; a value of 2 is ignored.
    if (intOf(parameters, "extend_session") != 1) return;
    if (reporter_->isSessionExpired()) {
      engineSessionStart(timestamp, true);
    } else {
      reporter_->extendSession();
    }
  }
  std::vector<std::shared_ptr<APMEvent>> engineEvents() {
    std::lock_guard<std::mutex> lock(engineMutex_);
    return engineEvents_;
  }

  // The "_e" events as (seconds since `origin`, "_et", "_fr", "_si").
  using Cut = std::tuple<double, int64_t, std::optional<int64_t>, std::optional<int64_t>>;
  std::vector<Cut> cuts(double origin) const {
    std::vector<Cut> found;
    for (const auto& e : host_->events("_e")) {
      EXPECT_EQ(e.origin, "auto");
      // An "_et" of -1 marks an event without one; times are wall seconds since `origin`.
      found.emplace_back(e.wallTime - origin, intOf(e.parameters, "_et").value_or(-1), intOf(e.parameters, "_fr"),
                         intOf(e.parameters, "_si"));
    }
    return found;
  }

  std::optional<double> timerDueIn() const {
    // The alarm keeps a wall-clock due time; minus now it gives the delay left, e.g. 10 right
    // after arming with a 10-second interval.
    const auto due = reporter_->userEngagementTimer()->scheduledTimestamp();
    if (!due) return std::nullopt;
    return *due - platform::now();
  }

  const std::shared_ptr<SessionRecordingHost> host_ = std::make_shared<SessionRecordingHost>();
  std::shared_ptr<APMPersistedConfig> persisted_;
  std::shared_ptr<APMSessionReporter> reporter_;
  // Atomic, since the timer queue and racing threads read it.
  std::atomic<bool> active_{false};
  std::atomic<int> timerNotifications_{0};
  APMMonitorCapture capture_;

  // Instance IDs 101 and 102 are what "_si" shows in expected cuts.
  const std::shared_ptr<const TestScreen> screenA_ = std::make_shared<TestScreen>(TestScreen{101, "HomeView"});
  const std::shared_ptr<const TestScreen> screenB_ = std::make_shared<TestScreen>(TestScreen{102, "CartView"});

 private:
  std::mutex screenMutex_;
  Dictionary currentScreenParameters_;
  std::mutex engineMutex_;
  std::vector<std::shared_ptr<APMEvent>> engineEvents_;
  std::vector<std::shared_ptr<const APMUserAttribute>> engineProperties_;
};

// ---------------------------------------------------------------------------------------------
// Timeout

TEST_F(APMSessionReporterTest, TimeoutComesFromThePreStartValueTheReplacedReporterOrTheDefault) {
  struct Case {
    const char* name;
    std::optional<double> preStart;      // stored by the app before the engine started
    bool replacing;                      // made to replace another reporter (a reset)
    std::optional<double> replacedByApp;  // the app's timeout on the replaced reporter
    double expected;
    bool expectedSetByApp;
    bool expectWarning;
  };
  // Each case gives the replaced reporter 600 s, then wipes and installs 300 s for the new one, so
  // a stale 600 would show.
  const Case cases[] = {
      {"default", std::nullopt, false, std::nullopt, 300, false, false},
      {"pre-start value", 42, false, std::nullopt, 42, true, false},
      {"negative pre-start value", -5, false, std::nullopt, 0, true, true},
      {"app value of the replaced reporter", std::nullopt, true, 77, 77, true, false},
      {"replaced reporter on the default reads it again", std::nullopt, true, std::nullopt, 300, false, false},
      {"pre-start value before the replaced one", 42, true, 77, 42, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    useSettings({{kTimeoutKey, Object::string("600000")}});
    std::shared_ptr<APMSessionReporter> replaced;
    if (c.replacing) {
      replaced = APMSessionReporter::initWithPersistedConfig(persisted_);
      EXPECT_EQ(replaced->timeoutSessionInterval(), 600);
      if (c.replacedByApp) replaced->setTimeoutSessionInterval(*c.replacedByApp);
    }
    // The reset wipes the persisted configuration and the configuration's settings.
    persisted_->clearValues();
    useSettings({{kTimeoutKey, Object::string("300000")}});
    if (c.preStart) persisted_->setSessionTimeoutValue(platform::Number::floating(*c.preStart));

    const auto reporter = APMSessionReporter::initWithPersistedConfig(persisted_, replaced);
    EXPECT_EQ(reporter->timeoutSessionInterval(), c.expected);
    EXPECT_EQ(reporter->hasTimeoutSetByApp(), c.expectedSetByApp);
    // Exactly one warning in the negative case: -5 is stored as 0 yet still counts as set by the
    // app.
    EXPECT_EQ(capture_.entriesWithCode(kAPMSessionReporterCodeNegativeTimeout).size(), c.expectWarning ? 1u : 0u);
    // The pre-start value is taken once: a later reporter without one uses the default.
    EXPECT_FALSE(persisted_->sessionTimeoutValue().has_value());
    // No pre-start value is left, so this reporter falls back to the 300-second default.
    EXPECT_EQ(APMSessionReporter::initWithPersistedConfig(persisted_)->timeoutSessionInterval(), 300);
  }
}

TEST_F(APMSessionReporterTest, SetTimeoutKeepsOtherValuesAndStoresNegativeOnesAsZero) {
  makeReporter();
  const double inf = std::numeric_limits<double>::infinity();
  // Infinity passes `>= 0` and is kept without a warning; NaN is handled like a negative.
  const std::tuple<double, double, bool> cases[] = {
      {-5, 0, true}, {std::nan(""), 0, true}, {0, 0, false}, {12.5, 12.5, false}, {inf, inf, false}};
  for (const auto& [given, stored, warned] : cases) {
    SCOPED_TRACE(given);
    capture_.clear();
    reporter_->setTimeoutSessionInterval(given);
    EXPECT_EQ(reporter_->timeoutSessionInterval(), stored);
    EXPECT_TRUE(reporter_->hasTimeoutSetByApp());
    const auto warnings = capture_.entriesWithCode(kAPMSessionReporterCodeNegativeTimeout);
    ASSERT_EQ(warnings.size(), warned ? 1u : 0u);
    if (warned) {
      EXPECT_EQ(warnings[0].level, 3);
      EXPECT_EQ(warnings[0].message, "Received negative timeout session duration. Setting to 0.0 instead.");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Session expiry on the wall clock

TEST_F(APMSessionReporterTest, SessionExpiresWhenTheWallClockMovesBeyondTheTimeoutEitherWay) {
  makeReporter();
  reporter_->setTimeoutSessionInterval(100);
  // No activity was ever stored, so the session counts as expired whatever the timeout.
  EXPECT_TRUE(reporter_->isSessionExpired()) << "no activity ever";

  reporter_->updatePropertiesForNewSessionStart();
  EXPECT_EQ(persisted_->sessionNumber(), 1);
  EXPECT_EQ(persisted_->lastSessionActivityClockTime(), platform::now());
  clock().advance(100);
  EXPECT_FALSE(reporter_->isSessionExpired()) << "exactly the timeout is still live";
  clock().advance(0.5);
  EXPECT_TRUE(reporter_->isSessionExpired());

  // A clock set back (wall alone) by more than the timeout ends the session too.
  reporter_->updatePropertiesForNewSessionStart();
  const double start = platform::now();
  // Set back exactly 100 s the gap equals the timeout and lives; 100.5 s back expires it through
  // the absolute value.
  clock().setWall(start - 100);
  EXPECT_FALSE(reporter_->isSessionExpired());
  clock().setWall(start - 100.5);
  EXPECT_TRUE(reporter_->isSessionExpired());

  // A timeout of 0 expires as soon as any time has passed.
  reporter_->setTimeoutSessionInterval(0);
  reporter_->updatePropertiesForNewSessionStart();
  // At the same instant the gap is 0, and 0 > 0 is false.
  EXPECT_FALSE(reporter_->isSessionExpired());
  clock().advance(0.001);
  EXPECT_TRUE(reporter_->isSessionExpired());
  // Three calls to updatePropertiesForNewSessionStart, three increments.
  EXPECT_EQ(persisted_->sessionNumber(), 3);
}

TEST_F(APMSessionReporterTest, ExtendingMovesTheLastActivityOnlyWhileTheSessionLives) {
  makeReporter();
  reporter_->setTimeoutSessionInterval(100);
  reporter_->updatePropertiesForNewSessionStart();
  clock().advance(60);
  EXPECT_TRUE(reporter_->extendSession());
  EXPECT_EQ(persisted_->lastSessionActivityClockTime(), platform::now());
  clock().advance(60);
  EXPECT_FALSE(reporter_->isSessionExpired()) << "120 s since the start, 60 since the extension";
  // Now 161 s after the extension, beyond the 100-second timeout: extending fails and stores
  // nothing.
  clock().advance(101);
  const double last = persisted_->lastSessionActivityClockTime();
  EXPECT_FALSE(reporter_->extendSession());
  EXPECT_EQ(persisted_->lastSessionActivityClockTime(), last);
  EXPECT_EQ(persisted_->sessionNumber(), 1);
}

TEST_F(APMSessionReporterTest, SessionPropertiesCarryTheIDAndTheNumber) {
  makeReporter();
  // Set directly, so the property must read the persisted number.
  persisted_->setSessionNumber(41);
  const auto id = reporter_->sessionIDPropertyWithTimestamp(1767225600.75);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->origin(), "auto");
  EXPECT_EQ(id->name(), "_sid");
  EXPECT_TRUE(id->value()->isInt64());
  EXPECT_EQ(id->value()->int64Value(), 1767225600);
  EXPECT_EQ(id->lastSetTimestamp(), 1767225600.75);
  const auto number = reporter_->sessionNumberProperty();
  ASSERT_NE(number, nullptr);
  EXPECT_EQ(number->origin(), "auto");
  EXPECT_EQ(number->name(), "_sno");
  EXPECT_EQ(number->value()->int64Value(), 41);
  EXPECT_EQ(number->lastSetTimestamp(), platform::now());
  EXPECT_EQ(APMSessionReporter::sessionIDWithTimestamp(std::nan("")), 0);
  EXPECT_EQ(APMSessionReporter::sessionIDWithTimestamp(1e300), INT64_MAX);
}

TEST_F(APMSessionReporterTest, SessionStartEventCarriesTheBackgroundFlagOrTheScreen) {
  setCurrentScreenParameters({{"_si", Object::integer(5)}, {"_sc", Object::string("HomeView")}});
  for (const bool inBackground : {true, false}) {
    SCOPED_TRACE(inBackground);
    const auto event = APMSessionStartEvent(7, inBackground, 1767225600.9);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->name(), "_s");
    EXPECT_EQ(event->origin(), "auto");
    EXPECT_EQ(event->timestamp(), 1767225600.9);
    EXPECT_EQ(event->previousTimestamp(), 0);
    EXPECT_EQ(intOf(event->parameters(), "_sid"), 1767225600);
    EXPECT_EQ(intOf(event->parameters(), "_sno"), 7);
    // A background start carries "_aib" = 1 and no screen; a foreground one carries the current
    // screen's "_si" and "_sc" and no "_aib".
    EXPECT_EQ(intOf(event->parameters(), "_aib"), inBackground ? std::optional<int64_t>(1) : std::nullopt);
    EXPECT_EQ(event->parameters().count("_si"), inBackground ? 0u : 1u);
    EXPECT_EQ(event->parameters().count("_sc"), inBackground ? 0u : 1u);
  }
}

// ---------------------------------------------------------------------------------------------
// Foreground sessions

TEST_F(APMSessionReporterTest, ActivationStartsASessionOnceAndAgainOnlyAfterTheTimeout) {
  makeReporter();
  // Enabling reporting while inactive asks the engine for nothing.
  EXPECT_TRUE(host_->sessionStartRequests().empty()) << "enabled while inactive";
  const double t0 = platform::now();
  becomeActive();

  auto starts = host_->events("_s");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].origin, "auto");
  EXPECT_EQ(intOf(starts[0].parameters, "_sid"), static_cast<int64_t>(t0));
  EXPECT_EQ(intOf(starts[0].parameters, "_sno"), 1);
  const auto properties = host_->properties();
  // Two removals from handleAppDidBecomeActive, then the two values reportForegroundSessionStart
  // sets.
  ASSERT_EQ(properties.size(), 4u);
  // The old session's properties go first, then the new ones.
  EXPECT_EQ(properties[0].name, "_sid");
  EXPECT_FALSE(properties[0].value.has_value());
  EXPECT_EQ(properties[1].name, "_sno");
  EXPECT_FALSE(properties[1].value.has_value());
  EXPECT_EQ(properties[2].name, "_sid");
  EXPECT_EQ(properties[2].value, Object::integer(static_cast<int64_t>(t0)));
  EXPECT_EQ(properties[3].name, "_sno");
  EXPECT_EQ(properties[3].value, Object::integer(1));
  for (const auto& p : properties) EXPECT_EQ(p.origin, "auto");

  // Back within the timeout (1800 s by default): the same session.
  fastForwardBy(10);
  // The resign cut moves the last activity, so the 1000 s away are measured from it and stay under
  // the 1800-second default.
  resignActive();
  enterBackground();
  fastForwardBy(1000);
  becomeActive();
  EXPECT_EQ(host_->events("_s").size(), 1u);

  // Away for longer than the timeout: a new session with the next number.
  resignActive();
  enterBackground();
  // 1800.5 s since the resign cut exceeds the timeout, so the next activation begins session 2
  // with the new time as its ID.
  fastForwardBy(1800.5);
  const double t2 = platform::now();
  becomeActive();
  starts = host_->events("_s");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(intOf(starts[1].parameters, "_sid"), static_cast<int64_t>(t2));
  EXPECT_EQ(intOf(starts[1].parameters, "_sno"), 2);
  EXPECT_EQ(persisted_->sessionNumber(), 2);
}

TEST_F(APMSessionReporterTest, EngagementKeepsAnActiveSessionAlive) {
  // 1000-second timeout, 600-second timer: 7200 / 600 gives 12 cuts, each moving the last
  // activity, so no gap reaches the timeout.
  useSettings({{kTimeoutKey, Object::string("1000000")}, {kIntervalKey, Object::string("600000")}});
  makeReporter();
  becomeActive();
  // Two hours in the foreground with a 1000 s timeout: each engagement cut extends the session.
  fastForwardBy(7200);
  EXPECT_EQ(host_->events("_s").size(), 1u);
  EXPECT_EQ(host_->events("_e").size(), 12u);
  EXPECT_FALSE(reporter_->isSessionExpired());
  EXPECT_EQ(persisted_->lastSessionActivityClockTime(), platform::now());
}

TEST_F(APMSessionReporterTest, ActivationWithReportingOffStartsNothingButTheTimerRuns) {
  makeReporter(/*reportingEnabled=*/false);
  becomeActive();
  EXPECT_TRUE(host_->events("_s").empty());
  EXPECT_TRUE(host_->properties().empty());
  // The default interval is 3600 s; with reporting off the timer still fires once in the hour.
  EXPECT_EQ(timerDueIn(), 3600);
  fastForwardBy(3600);
  EXPECT_EQ(timerNotifications_.load(), 1);
  // The firing logs no "_e" but still moves the last activity; no session was ever begun, so the
  // number stays 0.
  EXPECT_TRUE(host_->events("_e").empty());
  EXPECT_EQ(persisted_->lastSessionActivityClockTime(), platform::now());
  EXPECT_EQ(persisted_->sessionNumber(), 0);
}

TEST_F(APMSessionReporterTest, SessionStartNeedsAnActiveApp) {
  makeReporter();
  reporter_->logSessionStartEvent();
  const auto logs = capture_.entriesWithCode(kAPMSessionReporterCodeSessionStartNotActive);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, 7);
  EXPECT_EQ(logs[0].message, "Session start event not logged. Application is not active");
  EXPECT_TRUE(host_->events("_s").empty());
  EXPECT_EQ(persisted_->sessionNumber(), 0);
  EXPECT_EQ(reporter_->logEngagementEventAndReturnTimeWithScreen(nullptr, false), 0);
  EXPECT_EQ(capture_.entriesWithCode(kAPMSessionReporterCodeEngagementNotActive).size(), 1u);
  // The inactive path returns before touching the persisted values or re-arming the timer.
  EXPECT_EQ(persisted_->lastSessionActivityClockTime(), 0);
  EXPECT_FALSE(timerDueIn().has_value());
}

// An activation that came before the engine's components were ready never reached the reporter:
// switching reporting on must still start the session, through the engine.
TEST_F(APMSessionReporterTest, SwitchingReportingOnWhileActiveStartsTheExpiredSession) {
  struct Case {
    const char* name;
    bool active;
    bool sessionLive;
    bool expectStart;
  };
  const Case cases[] = {
      {"active, expired", true, false, true},
      {"active, live", true, true, false},
      {"inactive, expired", false, false, false},
  };
  setCurrentScreenParameters({{"_si", Object::integer(9)}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_->clear();
    persisted_->clearValues();
    makeReporter(/*reportingEnabled=*/false);
    if (c.sessionLive) reporter_->updatePropertiesForNewSessionStart();
    const int64_t numberBefore = persisted_->sessionNumber();
    const size_t engineStartsBefore = engineEvents().size();
    // The flag changes without handleAppDidBecomeActive being called.
    active_.store(c.active);  // the reporter was not told

    const double now = platform::now();
    reporter_->setReportingEnabled(true);
    // The second call finds the timer armed and may send a second request; beginSessionIfExpired
    // turns the later one into nothing.
    reporter_->setReportingEnabled(true);  // again: the engine's expiry test keeps it to one start
    runUntilIdle();

    const auto requests = host_->sessionStartRequests();
    EXPECT_EQ(requests.empty(), !c.expectStart);
    for (const auto& [timestamp, inBackground] : requests) {
      // The clock stands still during the case, so every request carries the same time.
      EXPECT_EQ(timestamp, now);
      EXPECT_FALSE(inBackground);
    }
    const auto events = engineEvents();
    ASSERT_EQ(events.size() - engineStartsBefore, c.expectStart ? 1u : 0u);
    if (c.expectStart) {
      const Dictionary& p = events.back()->parameters();
      EXPECT_EQ(intOf(p, "_sid"), static_cast<int64_t>(now));
      EXPECT_EQ(intOf(p, "_sno"), numberBefore + 1);
      // The engine's start is built with the background flag false, so it carries screen "_si" 9
      // and no "_aib".
      EXPECT_EQ(intOf(p, "_si"), 9) << "a foreground start carries the screen";
      EXPECT_EQ(p.count("_aib"), 0u);
      EXPECT_FALSE(reporter_->isSessionExpired());
    }
    // The timer is armed only when the app was active.
    EXPECT_EQ(timerDueIn().has_value(), c.active);
    reporter_.reset();
  }
}

// Events logged while the app is not active and carrying "extend_session" = 1 extend a live
// session or start a new one in the background, as the engine does with the reporter's pieces.
TEST_F(APMSessionReporterTest, BackgroundEventsExtendOrStartSessions) {
  struct Case {
    bool inBackgroundParameter;
    bool sessionLive;
  };
  // Every pairing of the in-background setting with a live or an expired session.
  const Case cases[] = {{true, false}, {false, false}, {true, true}, {false, true}};
  setCurrentScreenParameters({{"_si", Object::integer(9)}, {"_sc", Object::string("HomeView")}});
  const Dictionary extend{{"extend_session", APMValue::initWithInt64(1)->object()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "in-background parameter " << c.inBackgroundParameter << ", live "
                                    << c.sessionLive);
    persisted_->clearValues();
    useSettings({{kInBackgroundKey, Object::string(c.inBackgroundParameter ? "1" : "0")}});
    makeReporter();
    reporter_->setTimeoutSessionInterval(100);
    if (c.sessionLive) reporter_->updatePropertiesForNewSessionStart();
    // 50 s into a 100-second timeout: the live case extends, the expired case (no activity ever)
    // begins session 1.
    clock().advance(50);
    const size_t before = engineEvents().size();
    const double t = platform::now();

    engineHandleBackgroundEvent(extend, t);
    engineHandleBackgroundEvent({{"extend_session", APMValue::initWithInt64(2)->object()}}, t);

    // Either way the last activity becomes t and the number is 1.
    EXPECT_EQ(persisted_->lastSessionActivityClockTime(), t);
    EXPECT_EQ(persisted_->sessionNumber(), 1);
    const auto events = engineEvents();
    ASSERT_EQ(events.size() - before, c.sessionLive ? 0u : 1u);
    if (!c.sessionLive) {
      const Dictionary& p = events.back()->parameters();
      EXPECT_EQ(intOf(p, "_sid"), static_cast<int64_t>(t));
      EXPECT_EQ(intOf(p, "_sno"), 1);
      EXPECT_EQ(intOf(p, "_aib"), c.inBackgroundParameter ? std::optional<int64_t>(1) : std::nullopt);
      EXPECT_EQ(p.count("_si"), c.inBackgroundParameter ? 0u : 1u);
    }
    // The session the event started or extended lives on for the timeout.
    clock().advance(100);
    EXPECT_FALSE(reporter_->isSessionExpired());
    clock().advance(1);
    EXPECT_TRUE(reporter_->isSessionExpired());
    // Engine starts go to the fixture's list, not through the host.
    EXPECT_TRUE(host_->events("_s").empty()) << "the foreground path stays silent";
    reporter_.reset();
  }
}

// ---------------------------------------------------------------------------------------------
// Engagement

TEST_F(APMSessionReporterTest, TimerCutsEngagementWhileActiveAndStopsOnResign) {
  useSettings({{kIntervalKey, Object::string("10000")}});
  makeReporter();
  const double t0 = platform::now();
  becomeActive();
  // "10000" ms is 10 s.
  EXPECT_EQ(timerDueIn(), 10);
  fastForwardBy(35);
  EXPECT_EQ(timerNotifications_.load(), 3);
  resignActive(handleOf(screenA_));
  // Timer cuts of 10 s at 10, 20 and 30, then the resign at 35 closes the last 5 s with screen A's
  // "_si" 101.
  const std::vector<Cut> expected{{10, 10000, std::nullopt, std::nullopt},
                                  {20, 10000, std::nullopt, std::nullopt},
                                  {30, 10000, std::nullopt, std::nullopt},
                                  {35, 5000, std::nullopt, 101}};
  EXPECT_EQ(cuts(t0), expected);
  EXPECT_EQ(persisted_->lastSessionActivityClockTime(), t0 + 35);
  EXPECT_FALSE(timerDueIn().has_value());

  enterBackground();
  // After the resign cancels the timer, 100 s in the background bring no firing and no cut.
  fastForwardBy(100);
  EXPECT_EQ(cuts(t0).size(), 4u);
  EXPECT_EQ(timerNotifications_.load(), 3);
}

// A screen change after 4 s, then the timer (10 s interval), under each setting pair.
TEST_F(APMSessionReporterTest, ScreenChangesAndTheTimerUnderTheEngagementSettings) {
  struct Case {
    bool efficient;
    bool redundantRemoval;
    std::vector<Cut> expected;
  };
  const std::optional<int64_t> none;
  const Case cases[] = {
      // The screen change closes the period with the old screen; the timer restarts from it.
      {false, false, {{4, 4000, none, 101}, {14, 10000, none, none}, {24, 10000, none, none}}},
      {false, true, {{4, 4000, none, 101}, {14, 10000, none, none}, {24, 10000, none, none}}},
      // Flagged redundant, and the freeride clock keeps running: the timer's cut covers 14 s.
      {true, false, {{4, 4000, 1, 101}, {14, 14000, none, none}, {24, 10000, none, none}}},
      // Screen changes log nothing; the timer keeps its schedule.
      {true, true, {{10, 10000, none, none}, {20, 10000, none, none}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "efficient " << c.efficient << ", redundant removal " << c.redundantRemoval);
    host_->clear();
    useSettings({{kIntervalKey, Object::string("10000")},
                 {kEfficientKey, Object::string(c.efficient ? "1" : "0")},
                 {kRedundantKey, Object::string(c.redundantRemoval ? "1" : "0")}});
    makeReporter();
    const double t0 = platform::now();
    becomeActive();
    fastForwardBy(4);
    // The change at 4 s re-arms the 10-second timer, so in the logging cases it fires at 14 and
    // 24; with both settings on nothing is re-armed and it keeps 10 and 20.
    reporter_->handleScreenDidChangeFromScreen(handleOf(screenA_), handleOf(screenB_));
    fastForwardBy(20);
    EXPECT_EQ(cuts(t0), c.expected);
    resignActive();
    enterBackground();
    reporter_.reset();
  }
}

TEST_F(APMSessionReporterTest, ScreenChangesUnderOneSecondOrWithoutAnOldScreenKeepTheClocksRunning) {
  makeReporter();
  const double t0 = platform::now();
  becomeActive();
  fastForwardBy(0.5);
  // Only 0.5 s since activation: under one second, skipped.
  reporter_->handleScreenDidChangeFromScreen(handleOf(screenA_), handleOf(screenB_));
  fastForwardBy(1.5);
  // A null old screen is skipped even after 2 s.
  reporter_->handleScreenDidChangeFromScreen(nullptr, handleOf(screenB_));
  EXPECT_TRUE(host_->events("_e").empty());
  fastForwardBy(1);
  resignActive(handleOf(screenB_));
  // The resign closes all 3 s with screen B, "_si" 102.
  const std::vector<Cut> expected{{3, 3000, std::nullopt, 102}};
  EXPECT_EQ(cuts(t0), expected);
}

TEST_F(APMSessionReporterTest, FreerideCutMeasuresFromItsOwnStart) {
  for (const bool efficient : {false, true}) {
    SCOPED_TRACE(efficient);
    host_->clear();
    useSettings({{kEfficientKey, Object::string(efficient ? "1" : "0")}});
    makeReporter();
    becomeActive();
    fastForwardBy(3.25);
    // Efficient: 3.25 s since activation; off: 0, and the freeride start stays put.
    EXPECT_EQ(reporter_->cutFreerideEngagementTimeMillis(), efficient ? 3250 : 0);
    // A wall-clock jump does not count as engagement (backward, so that the wall-clock timer
    // stays pending).
    clock().setWall(platform::now() - 5000);
    fastForwardBy(2);
    // Setting the wall clock back 5000 s leaves uptime alone, so 2 s is measured.
    EXPECT_EQ(reporter_->cutFreerideEngagementTimeMillis(), efficient ? 2000 : 0);
    fastForwardBy(1);
    resignActive();
    // With efficient reporting the "_e" counts from the freeride start, so the screen views' time
    // is not counted twice.
    const auto e = host_->events("_e");
    ASSERT_EQ(e.size(), 1u);
    // Efficient: only the 1 s since the last freeride cut; off: the engagement start was never
    // cut, so 3.25 + 2 + 1 = 6.25 s.
    EXPECT_EQ(intOf(e[0].parameters, "_et"), efficient ? 1000 : 6250);
    enterBackground();
    reporter_.reset();
  }
}

TEST_F(APMSessionReporterTest, EngagementIsCappedAtAnHourAndTruncatedToMilliseconds) {
  // A one-day interval keeps the timer from cutting during the wait.
  useSettings({{kIntervalKey, Object::string("86400000")}});
  const std::tuple<double, std::optional<int64_t>> cases[] = {
      {7200, 3600000}, {3600, 3600000}, {2.9999, 2999}, {0.0005, std::nullopt}};
  for (const auto& [seconds, expected] : cases) {
    SCOPED_TRACE(seconds);
    host_->clear();
    makeReporter();
    becomeActive();
    fastForwardBy(seconds);
    EXPECT_EQ(reporter_->logEngagementEventAndReturnTimeWithScreen(nullptr, false), expected.value_or(0));
    const auto e = host_->events("_e");
    ASSERT_EQ(e.size(), expected ? 1u : 0u) << "no \"_e\" for 0 ms";
    if (expected) {
      EXPECT_EQ(intOf(e[0].parameters, "_et"), *expected);
    }
    enterBackground();
    reporter_.reset();
  }
}

TEST_F(APMSessionReporterTest, EngagementFollowsUptimeWhileTheWallClockJumps) {
  makeReporter();
  const double t0 = platform::now();
  becomeActive();
  fastForwardBy(4);
  // The timer is a wall-clock alarm: a day's jump forward fires it, but the cut is 4 s of uptime.
  clock().setWall(t0 + 4 + 86400);
  runUntilIdle();
  auto e = host_->events("_e");
  ASSERT_EQ(e.size(), 1u);
  // Only the wall clock jumped, so uptime has moved 4 s.
  EXPECT_EQ(intOf(e[0].parameters, "_et"), 4000);
  EXPECT_EQ(timerNotifications_.load(), 1);
  // Set back by two days: the session counts as expired, and engagement still counts uptime.
  clock().setWall(t0 + 4 - 86400);
  // A two-day gap backward is far beyond the 1800-second default.
  EXPECT_TRUE(reporter_->isSessionExpired());
  fastForwardBy(6);
  resignActive();
  e = host_->events("_e");
  ASSERT_EQ(e.size(), 2u);
  // Still 6 s of uptime since the timer's cut.
  EXPECT_EQ(intOf(e[1].parameters, "_et"), 6000);
}

TEST_F(APMSessionReporterTest, FailedUptimeReadingsCountAsNoEngagement) {
  makeReporter();
  becomeActive();
  fastForwardBy(5);
  // Failing now.
  clock().setUptimeFailure(true);
  // The failed reading gives -1, clamped to 0 with warning 33004 at level 4; the failed reading
  // also becomes the new start.
  EXPECT_EQ(reporter_->logEngagementEventAndReturnTimeWithScreen(nullptr, false), 0);
  EXPECT_EQ(capture_.entriesWithCode(kAPMSessionReporterCodeNegativeEngagementTime).size(), 1u);
  EXPECT_EQ(capture_.entriesWithCode(kAPMSessionReporterCodeNegativeEngagementTime)[0].level, 4);
  // Failed at the start, readable again at the end: still unknown, not the time since boot.
  fastForwardBy(5);
  clock().setUptimeFailure(false);
  fastForwardBy(5);
  resignActive();
  // The stored start is negative, so the period stays unknown though now reads; nothing is logged
  // and 33004 repeats.
  EXPECT_TRUE(host_->events("_e").empty());
  EXPECT_EQ(capture_.entriesWithCode(kAPMSessionReporterCodeNegativeEngagementTime).size(), 2u);
  // A fresh activation measures again.
  enterBackground();
  // Activation overwrites both starts with good readings.
  becomeActive();
  fastForwardBy(2);
  resignActive();
  const auto e = host_->events("_e");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(intOf(e[0].parameters, "_et"), 2000);
}

TEST_F(APMSessionReporterTest, ZeroEngagementIntervalWaitsTheMinimumDelay) {
  useSettings({{kIntervalKey, Object::string("0")}});
  makeReporter();
  const double t0 = platform::now();
  becomeActive();
  // The setting 0 is raised to the one-second minimum.
  EXPECT_EQ(timerDueIn(), APMSessionReporter::kMinimumEngagementTimerDelay);
  fastForwardBy(3);
  EXPECT_TRUE(runUntilIdle()) << "the timer does not spin";
  // Each firing cuts exactly the 1 s since the previous one.
  const std::vector<Cut> expected{{1, 1000, std::nullopt, std::nullopt},
                                  {2, 1000, std::nullopt, std::nullopt},
                                  {3, 1000, std::nullopt, std::nullopt}};
  EXPECT_EQ(cuts(t0), expected);
  EXPECT_EQ(timerNotifications_.load(), 3);
  // Resigning right after a cut: 0 ms, no "_e".
  resignActive();
  EXPECT_EQ(cuts(t0).size(), 3u);
}

TEST_F(APMSessionReporterTest, TimerStopsWithReportingOffAndWithTheReporter) {
  makeReporter();
  becomeActive();
  EXPECT_TRUE(timerDueIn().has_value());
  reporter_->setReportingEnabled(false);
  // Switching off cancels the pending firing; two hours bring none.
  EXPECT_FALSE(timerDueIn().has_value());
  fastForwardBy(7200);
  EXPECT_EQ(timerNotifications_.load(), 0);
  reporter_->setReportingEnabled(true);
  // Switching on while active re-arms with the default 3600 s.
  EXPECT_EQ(timerDueIn(), 3600);
  runUntilIdle();

  // A replaced reporter leaves no timer behind.
  reporter_.reset();
  fastForwardBy(7200);
  EXPECT_EQ(timerNotifications_.load(), 0);
  EXPECT_TRUE(host_->events("_e").empty());
}

// ---------------------------------------------------------------------------------------------
// Threads

// Runs `work(i)` on `count` threads released together.
void runTogether(int count, const std::function<void(int)>& work) {
  std::mutex mutex;
  std::condition_variable cv;
  bool go = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    // Each thread waits until `go` is set, so all start their work together rather than one by one
    // as they are created; join waits for each.
    threads.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return go; });
      }
      work(i);
    });
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    go = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
}

TEST_F(APMSessionReporterTest, RacingCutsCountEachPeriodOnce) {
  makeReporter();
  becomeActive();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    host_->clear();
    // 10 s since the previous round's cut.
    fastForwardBy(10);
    // Even threads cut as the timer would, odd threads report a screen change; the clock stands
    // still, so the first cut under the lock takes the 10 s and later ones see 0 ms (no "_e") or
    // under 1 s (skipped).
    runTogether(8, [this](int i) {
      if (i % 2 == 0) {
        reporter_->logUserEngagementEvent();
      } else {
        reporter_->handleScreenDidChangeFromScreen(handleOf(screenA_), handleOf(screenB_));
      }
    });
    runUntilIdle();
    const auto e = host_->events("_e");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(intOf(e[0].parameters, "_et"), 10000);
  }
}

// Activations on several threads, the engine switching reporting on, and the engine's own
// session start on its worker queue, all at once: one session.
TEST_F(APMSessionReporterTest, RacingActivationsAndEngineStartsMakeOneSession) {
  // Built directly with reporting off and the app already active, so only the racing calls can
  // begin a session.
  reporter_ = APMSessionReporter::initWithPersistedConfig(persisted_);
  active_.store(true);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    reporter_->setReportingEnabled(false);
    // 1801 s exceeds the 1800-second default, so each round begins expired.
    clock().advance(1801);
    ASSERT_TRUE(reporter_->isSessionExpired());
    const int64_t before = persisted_->sessionNumber();
    const size_t startsBefore = host_->events("_s").size() + engineEvents().size();
    runTogether(8, [this](int i) {
      if (i == 0) {
        reporter_->setReportingEnabled(true);
      } else if (i == 1) {
        engineSessionStart(platform::now(), false);
      } else {
        reporter_->handleAppDidBecomeActive();
      }
    });
    runUntilIdle();
    // Foreground starts reach the host as "_s", engine starts the fixture's list; together they
    // must grow by exactly one, as must the number.
    EXPECT_EQ(host_->events("_s").size() + engineEvents().size() - startsBefore, 1u);
    EXPECT_EQ(persisted_->sessionNumber(), before + 1);
  }
}

TEST_F(APMSessionReporterTest, RacingSessionStartsLoseNoNumber) {
  makeReporter();
  // Four threads, 50 increments each; only an increment kept under one lock with its read reaches
  // 200.
  runTogether(4, [this](int) {
    for (int i = 0; i < 50; ++i) {
      reporter_->updatePropertiesForNewSessionStart();
      // Timeout writes and expiry reads interleave with the increments on the same lock.
      reporter_->setTimeoutSessionInterval(i);
      reporter_->isSessionExpired();
    }
  });
  EXPECT_EQ(persisted_->sessionNumber(), 200);
}

}  // namespace
