// The front end's event entry points, seen through the real engine: name checks and the error
// events they raise, the screen reporter's share (screen_view events, current screen parameters),
// the stamping order of events logged on several threads, the re-logging of forwarded events, the
// interceptor and the listeners, and the rule that a caller's thread touches no file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "measurement/api/APMAnalytics.h"
#include "measurement/api/APMAnalytics_test_util.h"
#include "measurement/api/APMScreenReporting.h"
#include "measurement/base/APMEventErrorCode.h"
#include "measurement/reporters/APMScreenViewReporter.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMEventParameters.h"
#include "measurement/storage/APMValue.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/file_system.h"
#include "tests/support/spin_until.h"

namespace {

using apm_analytics_test::FrontEndTest;
using platform::Array;
using platform::Dictionary;
using platform::Object;

// Turns a typed APMValue into its Object form, the tagged form the recording reporter hands back
// as current screen parameters.
Object tagged(std::shared_ptr<const APMValue> value) { return value->object(); }

// A screen reporter that records what it is handed and answers a settable current screen.
class RecordingScreenReporter : public APMScreenReporting {
 public:
  // One call of trackScreenWithParameters, with the parameters and time it was given.
  struct Tracked {
    Dictionary parameters;
    double timestamp;
  };
  void trackScreenWithParameters(const Dictionary& parameters, double timestamp) override {
    // The reporter is called from the engine's threads and read from the test thread, so every
    // member is touched under the one mutex and the accessors return copies.
    std::lock_guard<std::mutex> lock(mutex_);
    tracked_.push_back({parameters, timestamp});
  }
  Dictionary screenParameters() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
  }
  void setScreenName(const std::optional<std::string>& name, const std::optional<std::string>& screenClass) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // A missing name or class is recorded as "(none)", so each call becomes a pair of strings that
    // can be compared directly.
    named_.emplace_back(name.value_or("(none)"), screenClass.value_or("(none)"));
  }
  void setCurrent(Dictionary current) {
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = std::move(current);
  }
  std::vector<Tracked> tracked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tracked_;
  }
  std::vector<std::pair<std::string, std::string>> named() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return named_;
  }

 private:
  mutable std::mutex mutex_;
  Dictionary current_;
  std::vector<Tracked> tracked_;
  std::vector<std::pair<std::string, std::string>> named_;
};

// One call of the log event interceptor, with its four arguments.
struct Intercepted {
  std::string origin;
  std::string name;
  Dictionary parameters;
  double timestamp;
};

class APMAnalyticsEventsTest : public FrontEndTest {
 protected:
  // The events that reached the engine's pipeline entry, in order.
  std::vector<std::string> handledEvents() const {
    // Keeps only the engine's "handleEvent:" steps, in the order in which they ran.
    std::vector<std::string> handled;
    for (const auto& step : steps()) {
      if (step.starts_with("handleEvent:")) handled.push_back(step);
    }
    return handled;
  }
  // The recording reporter is installed as the shared instance before any test starts analytics.
  APMAnalyticsEventsTest() : screens_(std::make_shared<RecordingScreenReporter>()) {
    APMScreenReporting::setSharedInstance(screens_);
  }
  ~APMAnalyticsEventsTest() override {
    // Work still on the queue runs while the recording reporter is installed; only then is it
    // uninstalled.
    runUntilIdle();
    APMScreenReporting::setSharedInstance(nullptr);
  }

  // Starts analytics and listens to what the engine records; the start-up's own events are
  // forgotten.
  void startAndListen() {
    ASSERT_NO_FATAL_FAILURE(start());
    // The listener is added before the queue is drained, so start-up events are heard too and then
    // dropped by forget.
    APMAnalytics::addLogEventListener([this](const std::shared_ptr<APMEvent>& event) {
      std::lock_guard<std::mutex> lock(mutex_);
      heard_.push_back(event);
    });
    ASSERT_TRUE(runUntilIdle());
    forget();
  }
  void forget() {
    // Heard events, intercepted calls, engine steps and monitor entries are cleared together, so a
    // case sees only what it caused.
    std::lock_guard<std::mutex> lock(mutex_);
    heard_.clear();
    intercepted_.clear();
    clearSteps();
    monitor().clear();
  }
  void intercept() {
    APMAnalytics::setLogEventInterceptor(
        [this](const std::string& origin, const std::string& name, const Dictionary& parameters, double timestamp) {
          std::lock_guard<std::mutex> lock(mutex_);
          intercepted_.push_back({origin, name, parameters, timestamp});
        });
  }
  std::vector<std::shared_ptr<APMEvent>> heard() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_;
  }
  std::vector<Intercepted> intercepted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return intercepted_;
  }
  // The engine recorded an event of that name.
  bool recorded(const std::string& name) const { return ranStep("handleEvent:" + name); }

  RecordingScreenReporter& screens() { return *screens_; }

 private:
  std::shared_ptr<RecordingScreenReporter> screens_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<APMEvent>> heard_;
  std::vector<Intercepted> intercepted_;
};

// Returns a parameter in plain form whether the engine stored it as a tagged APMValue or as a raw
// Object; a missing key gives nullopt.
std::optional<Object> parameter(const APMEvent& event, const std::string& key) {
  const auto it = event.parameters().find(key);
  if (it == event.parameters().end()) return std::nullopt;
  const auto value = APMValue::fromObject(it->second);
  return value ? value->value() : it->second;
}

// ---- Name and value checks on the caller's thread ----

TEST_F(APMAnalyticsEventsTest, RefusedNamesAndValuesBecomeErrorEventsInsteadOfThemselves) {
  // One character over the name check and one over the value check, used in the cases below.
  const std::string longName(41, 'e');
  const std::string longValue(37, 'v');
  struct Case {
    const char* name;
    std::function<void()> call;
    int64_t code;
    std::string errorValue;
    std::optional<int64_t> errorLength;
  };
  // Each refused call becomes a single "_err" event: "_err" holds the code, "_ev" the name that
  // failed (the property name for a value too long, "_id" for the user ID), and "_el" the full
  // length only where a length failed; a 41-character name is cut to 40 characters plus "...".
  const Case cases[] = {
      {"event name with a reserved prefix", [] { APMAnalytics::logEventWithName("vorlix_open", {{"a", Object::integer(1)}}); },
       kAPMEventErrorCodeEventNameIsReserved, "vorlix_open", std::nullopt},
      {"event name starting with a digit", [] { APMAnalytics::logEventWithOrigin("wqa", "1st_level", {}); },
       kAPMEventErrorCodeInvalidEventName, "1st_level", std::nullopt},
      {"event name of 41 characters", [&] { APMAnalytics::logEventWithName(longName, {}); },
       kAPMEventErrorCodeInvalidEventName, std::string(40, 'e') + "...", 41},
      {"user property with a reserved prefix", [] { APMAnalytics::setUserPropertyString(Object("v"), "tamsorel_p"); },
       kAPMEventErrorCodeUserPropertyNameIsReserved, "tamsorel_p", std::nullopt},
      {"user property starting with a digit", [] { APMAnalytics::setUserPropertyString(Object("v"), "9lives"); },
       kAPMEventErrorCodeInvalidUserPropertyName, "9lives", std::nullopt},
      {"number property with a reserved prefix",
       [] { APMAnalytics::setUserAttributeNumber(Object::integer(3), "qo_score"); },
       kAPMEventErrorCodeUserPropertyNameIsReserved, "qo_score", std::nullopt},
      {"user property value of 37 characters", [&] { APMAnalytics::setUserPropertyString(Object(longValue), "fav"); },
       kAPMEventErrorCodeUserPropertyValueTooLong, "fav", 37},
      {"internal property name with a blank",
       [] { APMAnalytics::sharedInstance()->setInternalUserProperty(Object("v"), "bad name", "app"); },
       kAPMEventErrorCodeInvalidUserPropertyName, "bad name", std::nullopt},
      {"user ID of 257 characters", [] { APMAnalytics::setUserID(Object(std::string(257, 'u'))); },
       kAPMEventErrorCodeUserPropertyValueTooLong, "_id", 257},
  };
  startAndListen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // forget clears the previous case's error event, steps and monitor entries, so each case must
    // produce exactly one error event.
    forget();
    c.call();
    ASSERT_TRUE(runUntilIdle());
    const auto events = heard();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->name(), "_err");
    EXPECT_EQ(events[0]->origin(), "auto");
    EXPECT_EQ(parameter(*events[0], "_err"), Object::integer(c.code));
    EXPECT_EQ(parameter(*events[0], "_ev"), Object(c.errorValue));
    EXPECT_EQ(parameter(*events[0], "_el"),
              c.errorLength ? std::optional<Object>(Object::integer(*c.errorLength)) : std::nullopt);
    // Only the error event reached the engine; no property was stored.
    EXPECT_EQ(handledEvents(), std::vector<std::string>{"handleEvent:_err"});
    EXPECT_TRUE(monitor().entriesWithCode(23087).empty());
  }
}

// ---- The screen reporter's share ----

TEST_F(APMAnalyticsEventsTest, ScreenViewEventsGoToTheScreenReporterAndNeverToTheEngine) {
  startAndListen();
  // Moving the clock gives the screen views a time distinct from start-up, captured to check that
  // the reporter gets the caller's time.
  clock().advance(5);
  const double now = platform::now();
  APMAnalytics::logEventWithName("screen_view", {{"screen_name", "Home"}});
  // An internal event named screen_view takes the same path as the public one.
  APMAnalytics::logInternalEventWithOrigin("auto", "screen_view", {{"screen_class", "Cart"}});
  ASSERT_TRUE(runUntilIdle());
  const auto tracked = screens().tracked();
  ASSERT_EQ(tracked.size(), 2u);
  EXPECT_EQ(tracked[0].parameters, (Dictionary{{"screen_name", "Home"}}));
  EXPECT_EQ(tracked[0].timestamp, now);
  EXPECT_EQ(tracked[1].parameters, (Dictionary{{"screen_class", "Cart"}}));
  // Neither the engine nor the listeners see a screen_view event.
  EXPECT_TRUE(handledEvents().empty());
  EXPECT_TRUE(heard().empty());
}

TEST_F(APMAnalyticsEventsTest, OnlyEventsNamingNoScreenGetTheCurrentScreen) {
  // The current screen is given in tagged form, and the event is expected to carry it as plain
  // values.
  screens().setCurrent({{"_si", tagged(APMValue::initWithInt64(7))},
                        {"_sc", tagged(APMValue::initWithString("MainController"))},
                        {"_sn", tagged(APMValue::initWithString("Main"))}});
  startAndListen();
  intercept();
  APMAnalytics::logEventWithName("level_up", {{"level", Object::integer(3)}});
  // An event that names its own "_sn" gets none of the current screen keys, not even "_si" or
  // "_sc".
  APMAnalytics::logEventWithName("level_up", {{"_sn", "Own"}});
  ASSERT_TRUE(runUntilIdle());
  const auto taken = intercepted();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].parameters,
            (Dictionary{{"level", Object::integer(3)}, {"_si", Object::integer(7)}, {"_sc", "MainController"}, {"_sn", "Main"}}));
  EXPECT_EQ(taken[1].parameters, (Dictionary{{"_sn", "Own"}}));

  // Internal events logged with a time of their own get the current screen too.
  APMAnalytics::setLogEventInterceptor(nullptr);
  APMAnalytics::logInternalEventWithOrigin("auto", "_vs", 1767225000.5, {});
  ASSERT_TRUE(runUntilIdle());
  const auto events = heard();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->timestamp(), 1767225000.5);
  EXPECT_EQ(parameter(*events[0], "_si"), Object::integer(7));
  EXPECT_EQ(parameter(*events[0], "_sn"), Object("Main"));
}

// With the screen-view reporter itself installed and its queue held busy, a screen view and the
// event after it return on the caller's thread; the event carries the screen the view made
// current.
TEST_F(APMAnalyticsEventsTest, LoggingNeverWaitsOnTheScreenReportersQueue) {
  // Uninstalling the recording reporter leaves the real screen-view reporter in place.
  APMScreenReporting::setSharedInstance(nullptr);
  startAndListen();
  intercept();
  platform::Semaphore entered;
  platform::Semaphore release;
  // The queued block signals that it runs and then blocks on release for up to 30, so the
  // reporter's queue stays busy until the test lets it go; the test waits for entry before
  // logging.
  APMScreenViewReporter::sharedInstance()->queue()->async([entered, release]() mutable {
    entered.signal();
    release.wait(30);
  });
  ASSERT_TRUE(entered.wait(30));
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    APMAnalytics::logEventWithName("screen_view", {{"screen_name", "Feed"}, {"screen_class", "FeedController"}});
    APMAnalytics::logEventWithName("level_up", {{"level", Object::integer(4)}});
    returned = true;
  });
  // Both calls must return while the reporter's queue is still held; release comes only after
  // that.
  EXPECT_TRUE(vlx::test::spinUntil([&] { return returned.load(); }));
  release.signal();
  caller.join();
  ASSERT_TRUE(runUntilIdle());
  const auto taken = intercepted();
  // The screen_view goes to the reporter and is not intercepted, so only level_up is taken, and it
  // carries the screen from the view logged just before it, although the reporter's queue was held
  // the whole time both calls ran.
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].name, "level_up");
  EXPECT_EQ(taken[0].parameters.at("_sn"), Object("Feed"));
  EXPECT_EQ(taken[0].parameters.at("_sc"), Object("FeedController"));
}

TEST_F(APMAnalyticsEventsTest, SetScreenNameReachesTheReporterOnlyFromTheMainThread) {
  // The test body runs on the main thread, so only the first call reaches the reporter.
  ASSERT_TRUE(platform::isMainThread());
  APMAnalytics::setScreenName("Home", "HomeController");
  // The thread is joined before the checks, so its refused call and its warning are both done.
  std::thread([] { APMAnalytics::setScreenName("Away", std::nullopt); }).join();
  EXPECT_EQ(screens().named(), (std::vector<std::pair<std::string, std::string>>{{"Home", "HomeController"}}));
  const auto lines = monitor().entriesWithCode(kAPMAnalyticsCodeScreenNameOffMainThread);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 3);
  EXPECT_EQ(lines[0].message,
            "setScreenName:screenClass: must be called from the main thread to ensure that events are associated "
            "with the intended screen.");
}

// ---- Order ----

// The manual clock, but every wall-clock reading is a new, later time.
class TickingClock : public platform::Clock {
 public:
  explicit TickingClock(std::shared_ptr<platform::ManualClock> base) : base_(std::move(base)) {}
  // Each reading adds one more millisecond to the manual clock's time: the first reads base +
  // 0.001, the second base + 0.002. No two events get the same timestamp, even though the manual
  // clock never moves; the atomic counter gives concurrent readers distinct ticks.
  double now() const override { return base_->now() + 0.001 * static_cast<double>(ticks_.fetch_add(1) + 1); }
  // Uptime and timers pass straight through to the manual clock, so scheduled work still follows
  // the test's time.
  double uptime() const override { return base_->uptime(); }
  TimerID scheduleTimer(platform::TimeBase base, double deadline, std::function<void()> fire) override {
    return base_->scheduleTimer(base, deadline, std::move(fire));
  }
  bool cancelTimer(TimerID id) override { return base_->cancelTimer(id); }

 private:
  std::shared_ptr<platform::ManualClock> base_;
  mutable std::atomic<int64_t> ticks_{0};
};

TEST_F(APMAnalyticsEventsTest, EventsLoggedOnSeveralThreadsReachTheEngineInTheOrderOfTheirTimestamps) {
  startAndListen();
  // The ticking clock is installed after start, and the manual clock comes back before the queue
  // runs, so only the logging calls read it.
  platform::Clock::install(std::make_shared<TickingClock>(env().clockShared()));
  constexpr int kThreads = 4;
  // Four threads of 400 calls give 1600 events, all of which must arrive.
  constexpr int kPerThread = 400;
  platform::Semaphore go;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&go, t] {
      go.wait(10);
      const std::string name = "thread_" + std::to_string(t);
      for (int i = 0; i < kPerThread; ++i) {
        // Every call must be accepted, however slowly the engine stores (a sanitizer's build): room
        // for every thread's next call is there before this one's.
        if (!APMAnalytics::waitForIntakeRoom(kThreads, kThreads * 4096, 60)) {
          // The thread stops logging here, so the count check below fails as well.
          ADD_FAILURE() << "no room in the intake bound";
          return;
        }
        APMAnalytics::logEventWithName(name, {{"i", Object::integer(i)}});
      }
    });
  }
  for (int t = 0; t < kThreads; ++t) go.signal();
  for (auto& thread : threads) thread.join();
  platform::Clock::install(env().clockShared());
  ASSERT_TRUE(runUntilIdle());

  const auto events = heard();
  ASSERT_EQ(events.size(), static_cast<size_t>(kThreads * kPerThread));
  // Timestamps must rise strictly across all threads' events, so the engine took them in the order
  // of their times.
  for (size_t i = 1; i < events.size(); ++i) {
    ASSERT_LT(events[i - 1]->timestamp(), events[i]->timestamp()) << "event " << i;
  }
  // Each thread's own events keep their order too.
  std::vector<int64_t> next(kThreads, 0);
  for (const auto& event : events) {
    // The thread index comes from the name's last digit, which holds only while there are at most
    // ten threads.
    const int thread = event->name().back() - '0';
    EXPECT_EQ(parameter(*event, "i"), Object::integer(next[thread]++));
  }
}

// ---- Forwarded events logged again ----

TEST_F(APMAnalyticsEventsTest, AForwardedEventLoggedAgainCarriesItsScreenAsScreenParameters) {
  const Dictionary parameters{{"_si", Object::integer(5)}, {"_sc", "CartController"}, {"_sn", "Cart"}, {"items", Object::integer(2)}};
  struct Case {
    const char* name;
    std::string origin;
    bool screenKept;
  };
  // A forwarded origin keeps the screen keys as screen parameters without an error; a plain origin
  // drops them.
  const Case cases[] = {
      {"forwarded origin", "app+qtr", true},
      // Elsewhere the screen keys stay parameters, which a public event may not carry.
      {"plain origin", "app", false},
  };
  startAndListen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget();
    // The call passes its own timestamp, which the event must keep.
    APMAnalytics::logEventWithOrigin(c.origin, true, "add_to_cart", parameters, 1767225100.25, false, true);
    ASSERT_TRUE(runUntilIdle());
    const auto events = heard();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->origin(), c.origin);
    EXPECT_EQ(events[0]->timestamp(), 1767225100.25);
    EXPECT_EQ(parameter(*events[0], "items"), Object::integer(2));
    if (c.screenKept) {
      EXPECT_EQ(parameter(*events[0], "_si"), Object::integer(5));
      EXPECT_EQ(parameter(*events[0], "_sc"), Object("CartController"));
      EXPECT_EQ(parameter(*events[0], "_sn"), Object("Cart"));
      EXPECT_FALSE(parameter(*events[0], "_err"));
    } else {
      // With a plain origin the screen keys are not carried through as parameters.
      EXPECT_FALSE(parameter(*events[0], "_si"));
    }
  }
}

// ---- Interceptor and listeners ----

TEST_F(APMAnalyticsEventsTest, TheInterceptorTakesPublicEventsAndTheListenersHearWhatTheEngineRecorded) {
  startAndListen();
  intercept();
  // Moving the clock separates these events' time from start-up, so the interceptor's timestamp
  // can be checked against it.
  clock().advance(2);
  const double now = platform::now();
  APMAnalytics::logEventWithName("level_up", {{"level", Object::integer(4)}});
  APMAnalytics::logEventWithOrigin("wqa", "promo_view", {});
  APMAnalytics::logInternalEventWithOrigin("auto", "_ab", {});
  ASSERT_TRUE(runUntilIdle());
  const auto taken = intercepted();
  ASSERT_EQ(taken.size(), 2u);
  // Events logged by name get the origin "app"; events logged with an origin keep it; the internal
  // "auto" event passes the interceptor by.
  EXPECT_EQ(taken[0].origin, "app");
  EXPECT_EQ(taken[0].name, "level_up");
  EXPECT_EQ(taken[0].parameters, (Dictionary{{"level", Object::integer(4)}}));
  EXPECT_EQ(taken[0].timestamp, now);
  EXPECT_EQ(taken[1].origin, "wqa");
  EXPECT_EQ(taken[1].name, "promo_view");
  // Intercepted events are neither recorded nor heard; the internal one is both.
  EXPECT_EQ(handledEvents(), std::vector<std::string>{"handleEvent:_ab"});
  auto events = heard();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->origin(), "auto");
  EXPECT_EQ(events[0]->name(), "_ab");

  // The interceptor logs an event again: recorded with its first time, and heard.
  forget();
  // Re-logged the way a forwarded event is, with the intercepted time, it must be recorded and
  // heard even though the interceptor is still set.
  APMAnalytics::logEventWithOrigin(taken[1].origin, true, taken[1].name, taken[1].parameters, taken[1].timestamp,
                                   false, true);
  // Cleared, it takes nothing more.
  APMAnalytics::setLogEventInterceptor(nullptr);
  APMAnalytics::logEventWithName("level_up", {});
  ASSERT_TRUE(runUntilIdle());
  EXPECT_TRUE(intercepted().empty());
  events = heard();
  // The re-logged event comes first and keeps its first time; the later level_up reaches the
  // engine now that no interceptor is set.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->origin(), "wqa");
  EXPECT_EQ(events[0]->name(), "promo_view");
  EXPECT_EQ(events[0]->timestamp(), now);
  EXPECT_EQ(events[1]->origin(), "app");
  EXPECT_EQ(events[1]->name(), "level_up");
}

TEST_F(APMAnalyticsEventsTest, AListenerAddedBeforeStartGetsItsTokenAtOnceAndHearsTheEventsHandledAfterStart) {
  std::vector<std::string> names;
  // Tokens are handed out before analytics starts, and two additions get different tokens.
  const auto first = APMAnalytics::addLogEventListener(
      [&](const std::shared_ptr<APMEvent>& event) { names.push_back(event->name()); });
  const auto second = APMAnalytics::addLogEventListener([](const std::shared_ptr<APMEvent>&) {});
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  APMAnalytics::logEventWithName("before_start", {});
  ASSERT_TRUE(runUntilIdle());
  // An event logged before start is not handled yet; after start the listener hears it exactly
  // once.
  EXPECT_TRUE(names.empty());
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(std::count(names.begin(), names.end(), "before_start"), 1);

  // A null listener gets no token and leaves one entry with the value 2.
  EXPECT_FALSE(APMAnalytics::addLogEventListener(nullptr));
  EXPECT_EQ(codesLogged(kAPMAnalyticsCodeNilListener), std::vector<int64_t>{2});
  EXPECT_EQ(monitor().entriesWithCode(kAPMAnalyticsCodeNilListener)[0].message,
            "Attempted addition of nil log event listener.");
}

TEST_F(APMAnalyticsEventsTest, RemovingAListenerThatIsNotThereIsLogged) {
  struct Case {
    const char* name;
    bool addOneFirst;
    std::optional<APMEventListenerToken> token;
    int64_t code;
    const char* message;
  };
  // The cases run in order: the first relies on no listener having been added since start, and the
  // later ones add one first so that a listener table exists.
  const Case cases[] = {
      {"no listener ever added", false, APMEventListenerToken{1}, kAPMAnalyticsCodeNoListenerTable,
       "Attempted removal of nil log event listener."},
      {"no token", true, std::nullopt, kAPMAnalyticsCodeNilListenerToken, "Attempted removal of nil log event."},
      {"token never handed out", true, APMEventListenerToken{1000}, kAPMAnalyticsCodeUnknownListenerToken,
       "Attempted removal of log event listener with invalid token."},
  };
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(runUntilIdle());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Listeners added here stay for the rest of the test.
    if (c.addOneFirst) APMAnalytics::addLogEventListener([](const std::shared_ptr<APMEvent>&) {});
    monitor().clear();
    APMAnalytics::removeLogEventListener(c.token);
    ASSERT_TRUE(runUntilIdle());
    const auto lines = monitor().entriesWithCode(c.code);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_EQ(lines[0].message, c.message);
    // Each removal raises its own code and none of the other two.
    for (int64_t other : {kAPMAnalyticsCodeNilListenerToken, kAPMAnalyticsCodeNoListenerTable,
                          kAPMAnalyticsCodeUnknownListenerToken}) {
      if (other != c.code) {
        EXPECT_TRUE(monitor().entriesWithCode(other).empty()) << other;
      }
    }
  }
}

TEST_F(APMAnalyticsEventsTest, AListenerMayRemoveItselfAndAddAnotherWhileItIsCalled) {
  startAndListen();
  std::vector<std::string> log;
  std::optional<APMEventListenerToken> selfToken;
  bool replaced = false;
  // selfToken is captured by reference and assigned when the add returns, before any event is
  // dispatched, so the listener can remove itself.
  selfToken = APMAnalytics::addLogEventListener([&](const std::shared_ptr<APMEvent>& event) {
    log.push_back("first:" + event->name());
    if (replaced) return;
    replaced = true;
    APMAnalytics::removeLogEventListener(selfToken);
    APMAnalytics::addLogEventListener(
        [&](const std::shared_ptr<APMEvent>& later) { log.push_back("second:" + later->name()); });
  });
  ASSERT_TRUE(runUntilIdle());
  APMAnalytics::logEventWithName("one", {});
  ASSERT_TRUE(runUntilIdle());
  APMAnalytics::logEventWithName("two", {});
  ASSERT_TRUE(runUntilIdle());
  // The removal counts from the next event on, and the listener added during dispatch does not
  // hear the event being dispatched.
  EXPECT_EQ(log, (std::vector<std::string>{"first:one", "second:two"}));
  // The fixture's own listener hears both events throughout.
  EXPECT_EQ(heard().size(), 2u);
}

// ---- The caller's thread touches no file ----

// Passes every call on to a file system that fails everything, counting the calls made on one
// thread.
class ThreadWatchingFileSystem : public platform::FileSystem {
 public:
  // The watched thread is the one that builds the wrapper, here the test thread.
  explicit ThreadWatchingFileSystem(std::shared_ptr<platform::FaultingFileSystem> base)
      : base_(std::move(base)), watched_(std::this_thread::get_id()) {}
  int callsOnWatchedThread() const { return calls_.load(); }

  std::unique_ptr<platform::File> open(const std::string& path, const platform::OpenOptions& options,
                                       platform::Error* error) override {
    note();
    return base_->open(path, options, error);
  }
  std::optional<std::string> readFile(const std::string& path, platform::Error* error, size_t maxBytes) override {
    note();
    return base_->readFile(path, error, maxBytes);
  }
  bool writeFile(const std::string& path, std::string_view contents, bool atomic, platform::Error* error) override {
    note();
    return base_->writeFile(path, contents, atomic, error);
  }
  bool exists(const std::string& path) override {
    note();
    return base_->exists(path);
  }
  bool isDirectory(const std::string& path) override {
    note();
    return base_->isDirectory(path);
  }
  bool createDirectories(const std::string& path, platform::Error* error) override {
    note();
    return base_->createDirectories(path, error);
  }
  bool removeItem(const std::string& path, platform::Error* error) override {
    note();
    return base_->removeItem(path, error);
  }
  bool moveItem(const std::string& from, const std::string& to, platform::Error* error) override {
    note();
    return base_->moveItem(from, to, error);
  }
  std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path,
                                                              platform::Error* error) override {
    note();
    return base_->contentsOfDirectory(path, error);
  }
  std::optional<int64_t> fileSize(const std::string& path, platform::Error* error) override {
    note();
    return base_->fileSize(path, error);
  }
  bool setAttribute(const std::string& path, const std::string& name, std::string_view value,
                    platform::Error* error) override {
    note();
    return base_->setAttribute(path, name, value, error);
  }
  std::optional<std::string> attribute(const std::string& path, const std::string& name) override {
    note();
    return base_->attribute(path, name);
  }
  bool syncDirectory(const std::string& path, platform::Error* error) override {
    note();
    return base_->syncDirectory(path, error);
  }

 private:
  void note() {
    // Only calls on the watched thread are counted; the engine's background threads may use files
    // freely.
    if (std::this_thread::get_id() == watched_) ++calls_;
  }
  std::shared_ptr<platform::FaultingFileSystem> base_;
  std::thread::id watched_;
  std::atomic<int> calls_{0};
};

TEST_F(APMAnalyticsEventsTest, LoggingAndSettingPropertiesDoNoFileWorkOnTheCallersThread) {
  startAndListen();
  auto faulting = std::make_shared<platform::FaultingFileSystem>();
  using Op = platform::FaultingFileSystem::Operation;
  // Every operation fails with EIO, so any file work on the test thread would also fail, on top of
  // being counted.
  for (Op op : {Op::kOpen, Op::kRead, Op::kWrite, Op::kTruncate, Op::kSync, Op::kRename, Op::kRemove,
                Op::kCreateDirectory, Op::kLock, Op::kReadFile, Op::kSetAttribute, Op::kSyncDirectory, Op::kMap}) {
    faulting->addFault(op, EIO);
  }
  auto watching = std::make_shared<ThreadWatchingFileSystem>(faulting);
  // Installed after start, so the file work done while starting is not counted.
  platform::FileSystem::install(watching);

  // The calls cover a valid event, a refused name, an internal event, string properties (including
  // a value too long and allow_personalized_ads), a number property, and setting and clearing the
  // user ID.
  APMAnalytics::logEventWithName("level_up", {{"level", Object::integer(5)}});
  APMAnalytics::logEventWithName("1bad_name", {});
  APMAnalytics::logInternalEventWithOrigin("auto", "_ab", {});
  APMAnalytics::setUserPropertyString(Object("gold"), "tier");
  APMAnalytics::setUserPropertyString(Object(std::string(40, 'x')), "tier");
  APMAnalytics::setUserPropertyString(Object("NO"), "allow_personalized_ads");
  APMAnalytics::setUserAttributeNumber(Object::number(2.5), "score");
  APMAnalytics::setUserID(Object("user-1"));
  APMAnalytics::setUserID(std::nullopt);
  // The count is read before the queue runs, so it covers the calls themselves and not the
  // background work they started.
  EXPECT_EQ(watching->callsOnWatchedThread(), 0);

  faulting->clearFaults();
  // The faults are cleared and the default file system is back before the queue runs, so the
  // queued work can store what the calls left.
  platform::FileSystem::install(nullptr);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_TRUE(recorded("level_up"));
  EXPECT_TRUE(recorded("_err"));
}

}  // namespace
