// The front end's user-property, query, session, default-parameter and user-data entry points,
// through the real engine: what is stored and removed, the personalised-ads setting and consent,
// origins, the argument checks of the queries and the queues their answers arrive on, the session
// timeout's refusals and destinations, the session ID before start, and the ad event ID.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "measurement/api/APMAnalytics.h"
#include "measurement/api/APMAnalytics_test_util.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/config/APMConsentSettingsUtil.h"
#include "measurement/engine/APMEngineComponents.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/reporters/APMSessionReporter.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "platform/foundation/dispatch.h"

namespace {

using apm_analytics_test::FrontEndTest;
using platform::Array;
using platform::Dictionary;
using platform::Object;

// These are the message codes the engine logs when it stores a user property and when it removes
// one. The tests count these entries to tell what actually reached storage.
constexpr int64_t kUserPropertySetCode = 23087;
constexpr int64_t kUserPropertyRemovedCode = 23078;

// Fixture over FrontEndTest. It adds a serial callback queue and a helper that reads stored
// properties back through the public query, so each check sees what the engine kept rather than
// what was passed in.
class APMAnalyticsUserPropertiesTest : public FrontEndTest {
 protected:
  // Every stored user property, internal ones too, as the engine answers them.
  Dictionary properties() {
    std::optional<Dictionary> answer;
    // Passing true includes internal names such as _id and _npa. runUntilIdle drains the queues,
    // so the callback has run before the answer is read.
    APMAnalytics::userPropertiesIncludingInternal(true, callbackQueue_, [&](Dictionary properties) {
      answer = std::move(properties);
    });
    // If the queues never go idle or no answer arrived, the test fails here and an empty
    // dictionary is returned. The caller then finds no keys instead of reading a stale answer.
    EXPECT_TRUE(runUntilIdle());
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(Dictionary());
  }
  const std::shared_ptr<platform::DispatchQueue>& callbackQueue() const { return callbackQueue_; }

 private:
  // A serial queue made once per fixture. Queries given this queue are expected to answer on it,
  // which the tests check with isCurrent.
  std::shared_ptr<platform::DispatchQueue> callbackQueue_ = platform::DispatchQueue::serial("test.callbacks");
};

// ---- Setting and removing ----

TEST_F(APMAnalyticsUserPropertiesTest, PropertiesAreStoredWithTheKindTheyWereGiven) {
  // The engine is started and drained first, so every setter below reaches a running engine rather
  // than being held by the front end.
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(runUntilIdle());
  APMAnalytics::setUserPropertyString(Object("gold"), "tier");
  // The values 2.5 and 7 show that storage keeps the floating or integer kind, not only the value.
  // The kind is checked separately through asNumber.
  APMAnalytics::setUserAttributeNumber(Object::number(2.5), "score");
  APMAnalytics::setUserAttributeNumber(Object::integer(7), "level");
  // A boolean passed as a number is stored as the integer 1, as the premium check below shows.
  APMAnalytics::setUserAttributeNumber(Object::boolean(true), "premium");
  APMAnalytics::setUserAttributeNumber(Object("9"), "ignored");  // not a number
  // The user ID is stored under the internal name _id, which only the including-internal query
  // returns.
  APMAnalytics::setUserID(Object("user-1"));
  // The internal name with an underscore is accepted because it comes with an origin; here "wqa"
  // is within the 1 to 32 character range checked further on.
  APMAnalytics::sharedInstance()->setInternalUserProperty(Object::integer(3), "_custom", "wqa");
  const Dictionary stored = properties();
  EXPECT_EQ(stored.at("tier"), Object("gold"));
  EXPECT_TRUE(stored.at("score").asNumber()->isFloating());
  EXPECT_EQ(stored.at("score"), Object::number(2.5));
  EXPECT_TRUE(stored.at("level").asNumber()->isInteger());
  EXPECT_EQ(stored.at("level"), Object::integer(7));
  EXPECT_EQ(stored.at("premium"), Object::integer(1));
  EXPECT_EQ(stored.at("_id"), Object("user-1"));
  EXPECT_EQ(stored.at("_custom"), Object::integer(3));
  EXPECT_FALSE(stored.count("ignored"));

  // A value of none removes; a refused public name removes nothing and raises no error event.
  APMAnalytics::setUserPropertyString(std::nullopt, "tier");
  // Removal by name works the same as setting none.
  APMAnalytics::removeUserAttributeForName("score");
  APMAnalytics::removeUserAttributeForName("vorlix_level");
  APMAnalytics::sharedInstance()->setInternalUserProperty(std::nullopt, "_custom", "wqa");
  // Earlier steps are cleared so the final check sees only whether the removals handled an error
  // event.
  clearSteps();
  const Dictionary after = properties();
  EXPECT_FALSE(after.count("tier"));
  EXPECT_FALSE(after.count("score"));
  EXPECT_FALSE(after.count("_custom"));
  EXPECT_TRUE(after.count("level"));
  // A handleEvent:_err step would mean an error event was logged for the refused name.
  EXPECT_FALSE(ranStep("handleEvent:_err"));
}

TEST_F(APMAnalyticsUserPropertiesTest, ValuesOfTheWrongKindAreRefusedWithTheirOwnLines) {
  // No engine is started and the entries are read without draining any queue. This shows that the
  // type checks log synchronously, on the caller's thread, in the front end.
  APMAnalytics::setUserPropertyString(Object::integer(5), "tier");
  APMAnalytics::setUserID(Object::integer(42));
  const auto property = monitor().entriesWithCode(kAPMAnalyticsCodeUserPropertyNotString);
  ASSERT_EQ(property.size(), 1u);
  EXPECT_EQ(property[0].level, 0);
  EXPECT_EQ(property[0].message, "User property must be NSString. Value");
  // The rejected value itself is attached as the only context.
  EXPECT_EQ(property[0].contexts, Array{Object::integer(5)});
  const auto userID = monitor().entriesWithCode(kAPMAnalyticsCodeUserIDNotString);
  ASSERT_EQ(userID.size(), 1u);
  EXPECT_EQ(userID[0].level, 0);
  EXPECT_EQ(userID[0].message, "User ID must be NSString. User ID");
  EXPECT_EQ(userID[0].contexts, Array{Object::integer(42)});
}

TEST_F(APMAnalyticsUserPropertiesTest, AnInternalPropertyNeedsAnOriginOfOneToThirtyTwoCharacters) {
  // Each case gives an origin and whether the property should be stored. 32 characters is the
  // longest accepted origin; 33 and the empty string are refused.
  struct Case {
    const char* name;
    std::string origin;
    bool stored;
  };
  const Case cases[] = {
      {"33 characters", std::string(33, 'o'), false},
      {"empty", "", false},
      {"32 characters", std::string(32, 'o'), true},
  };
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(runUntilIdle());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The monitor is cleared for each case so the counts belong to this origin alone.
    monitor().clear();
    APMAnalytics::sharedInstance()->setInternalUserProperty(Object("v"), "_origin_test", c.origin);
    ASSERT_TRUE(runUntilIdle());
    const auto lines = monitor().entriesWithCode(kAPMAnalyticsCodeInvalidUserPropertyOrigin);
    // A stored property shows up as exactly one set-code entry, and a refused one shows none.
    EXPECT_EQ(monitor().entriesWithCode(kUserPropertySetCode).size(), c.stored ? 1u : 0u);
    if (c.stored) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_EQ(lines[0].message, "Unable to set user property. Origin is invalid. Origin, name");
    // A refusal is logged at level 2, with the origin and then the name as contexts.
    EXPECT_EQ(lines[0].contexts, (Array{Object(c.origin), Object("_origin_test")}));
  }
}

TEST_F(APMAnalyticsUserPropertiesTest, RemovingTheUserIDRemovesTheIDAndThenTheResetMark) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(runUntilIdle());
  APMAnalytics::setUserID(Object("user-1"));
  // _lair is set with origin "auto" so the test can show that clearing the user ID also removes
  // it.
  APMAnalytics::sharedInstance()->setInternalUserProperty(Object::integer(1), "_lair", "auto");
  ASSERT_EQ(properties().count("_lair"), 1u);
  monitor().clear();
  // Clearing the user ID removes _id first and then _lair, in that order, as the two removal
  // entries show.
  APMAnalytics::setUserID(std::nullopt);
  const Dictionary after = properties();
  EXPECT_FALSE(after.count("_id"));
  EXPECT_FALSE(after.count("_lair"));
  const auto removed = monitor().entriesWithCode(kUserPropertyRemovedCode);
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0].contexts, Array{Object("_id")});
  EXPECT_EQ(removed[1].contexts, Array{Object("_lair")});
}

// ---- Personalised ads ----

TEST_F(APMAnalyticsUserPropertiesTest, ThePersonalizedAdsSettingStoresTheStringsBooleanValue) {
  struct Case {
    const char* value;
    bool allow;
  };
  // The table fixes how strings read as booleans: "YES", "  +007" and "t" allow, while "no", "0"
  // and the empty string do not.
  const Case cases[] = {{"YES", true}, {"no", false}, {"  +007", true}, {"t", true}, {"0", false}, {"", false}};
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(runUntilIdle());
  const auto persistedConfig = APMPersistedConfig::sharedInstance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    APMAnalytics::setUserPropertyString(Object(c.value), kAPMAllowPersonalizedAdsUserProperty);
    const Dictionary stored = properties();
    // The setting lands in the persisted configuration as a boolean, not as a user property of its
    // own name.
    const auto allow = persistedConfig->allowPersonalizedAds();
    ASSERT_TRUE(allow.has_value());
    EXPECT_TRUE(allow->isBoolean());
    EXPECT_EQ(allow->boolValue(), c.allow);
    // The engine keeps "_npa" in step; the name itself is never stored.
    EXPECT_EQ(stored.at("_npa"), Object::integer(c.allow ? 0 : 1));
    EXPECT_FALSE(stored.count(kAPMAllowPersonalizedAdsUserProperty));
  }
}

TEST_F(APMAnalyticsUserPropertiesTest, NoPersonalizedAdsValueRemovesTheSettingAndUnsetsTheConsent) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(runUntilIdle());
  // Consent for ad_personalization is granted first. This lets the test show that removing the
  // setting also unsets that consent.
  APMAnalytics::setConsent({{"ad_personalization", "granted"}});
  APMAnalytics::setUserPropertyString(Object("NO"), kAPMAllowPersonalizedAdsUserProperty);
  ASSERT_EQ(properties().at("_npa"), Object::integer(1));
  ASSERT_TRUE(APMConsentSettingsUtil::adPersonalization().has_value());

  // A value of none removes the persisted setting entirely, rather than storing false.
  APMAnalytics::setUserPropertyString(std::nullopt, kAPMAllowPersonalizedAdsUserProperty);
  const Dictionary stored = properties();
  EXPECT_FALSE(APMPersistedConfig::sharedInstance()->allowPersonalizedAds().has_value());
  EXPECT_FALSE(APMConsentSettingsUtil::adPersonalization().has_value());
  // With no source left the engine has no value for "_npa".
  EXPECT_FALSE(stored.count("_npa"));
}

TEST_F(APMAnalyticsUserPropertiesTest, ThePersonalizedAdsSettingIsStoredButNotAppliedWhileCollectionIsOff) {
  // The engine starts with the collection-enabled option set to false.
  ASSERT_NO_FATAL_FAILURE(start({{kAPMCollectionEnabledOption, Object::boolean(false)}}));
  ASSERT_TRUE(runUntilIdle());
  APMAnalytics::setUserPropertyString(Object("NO"), kAPMAllowPersonalizedAdsUserProperty);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(codesLogged(kAPMAnalyticsCodePersonalizedAdsWhileDisabled), std::vector<int64_t>{7});
  // Even with collection off, the setting is persisted as false.
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->allowPersonalizedAds(), platform::Number::boolean(false));
  // No set-code entry appears: while collection is off the engine stores no _npa.
  EXPECT_TRUE(monitor().entriesWithCode(kUserPropertySetCode).empty());
}

// ---- Queries ----

TEST_F(APMAnalyticsUserPropertiesTest, TheUserPropertiesQueryChecksItsArgumentsAndAnswersOnTheGivenQueue) {
  struct Case {
    const char* name;
    bool collection;
    bool queue;
    bool callback;
    std::optional<int64_t> code;
    int64_t level;
    const char* message;
    bool answersOnMainQueue;
    bool answersStored;
  };
  // Rows: without a callback nothing answers. Without a queue the empty answer comes on the main
  // queue. With collection off it comes empty on the given queue. Otherwise the public properties
  // arrive on the given queue.
  const Case cases[] = {
      {"no callback", true, true, false, kAPMAnalyticsCodeNilUserPropertiesCallback, 2,
       "Analytics userProperties callback cannot be nil", false, false},
      {"no queue", true, false, true, kAPMAnalyticsCodeNilUserPropertiesQueue, 2,
       "Cannot query for Analytics user properties. Queue cannot be nil", true, false},
      {"collection off", false, true, true, kAPMAnalyticsCodeUserPropertiesWhileDisabled, 5,
       "Cannot query for public user properties when Analytics is disabled", false, false},
      {"answered", true, true, true, std::nullopt, 0, "", false, true},
  };
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(runUntilIdle());
  // One public property is stored so the answered case has something to return.
  APMAnalytics::setUserPropertyString(Object("gold"), "tier");
  ASSERT_TRUE(runUntilIdle());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Collection is set for each case and the queues are drained, so the toggle has taken effect
    // before the query runs.
    APMAnalytics::setAnalyticsEnabled(c.collection);
    ASSERT_TRUE(runUntilIdle());
    monitor().clear();
    int answers = 0;
    Dictionary answer;
    bool onMainQueue = false, onGivenQueue = false;
    std::function<void(Dictionary)> callback;
    if (c.callback) {
      callback = [&](Dictionary properties) {
        ++answers;
        answer = std::move(properties);
        onMainQueue = platform::DispatchQueue::current() == platform::DispatchQueue::main().get();
        onGivenQueue = callbackQueue()->isCurrent();
      };
    }
    // Passing false excludes internal properties, so the answer holds tier alone, without _id or
    // _npa.
    APMAnalytics::userPropertiesIncludingInternal(false, c.queue ? callbackQueue() : nullptr, callback);
    ASSERT_TRUE(runUntilIdle());
    // Every refusal code is checked in every case, so a case also fails if it logs a code that
    // belongs to another case.
    const int64_t codes[] = {kAPMAnalyticsCodeNilUserPropertiesCallback, kAPMAnalyticsCodeNilUserPropertiesQueue,
                             kAPMAnalyticsCodeUserPropertiesWhileDisabled};
    for (int64_t code : codes) {
      const auto lines = monitor().entriesWithCode(code);
      if (c.code != code) {
        EXPECT_TRUE(lines.empty()) << code;
        continue;
      }
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, c.level);
      EXPECT_EQ(lines[0].message, c.message);
    }
    // Each refused query that has a callback still answers exactly once, with an empty dictionary.
    EXPECT_EQ(answers, c.callback ? 1 : 0);
    if (!c.callback) continue;
    EXPECT_EQ(onMainQueue, c.answersOnMainQueue);
    // The two queues are exclusive: an answer comes either on the main queue or on the given one.
    EXPECT_EQ(onGivenQueue, !c.answersOnMainQueue);
    EXPECT_EQ(answer, c.answersStored ? (Dictionary{{"tier", "gold"}}) : Dictionary());
  }
}

TEST_F(APMAnalyticsUserPropertiesTest, TheUserPropertyLimitQueryChecksItsArgumentsOnTheCallersThread) {
  struct Case {
    const char* name;
    std::string origin;
    bool queue;
    bool callback;
    std::optional<int64_t> code;
    const char* message;
  };
  // The checks run in order: origin, then queue, then callback. Only the first failure is logged,
  // so the first row, which fails all three, logs only the origin code.
  const Case cases[] = {
      {"empty origin and nothing else", "", false, false, kAPMAnalyticsCodeEmptyMaxUserPropertiesOrigin,
       "Cannot query Analytics for max user properties. Origin must be a non-empty string"},
      {"no queue and no callback", "wqa", false, false, kAPMAnalyticsCodeNilMaxUserPropertiesQueue,
       "Cannot query Analytics for max user properties. Queue cannot be nil. Origin"},
      {"no callback", "wqa", true, false, kAPMAnalyticsCodeNilMaxUserPropertiesCallback,
       "Cannot query Analytics for max user properties. MaxUserProperties callback cannot be nil. Origin"},
      {"answered", "wqa", true, true, std::nullopt, ""},
  };
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(runUntilIdle());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    monitor().clear();
    std::optional<int64_t> answer;
    bool onGivenQueue = false;
    std::function<void(int64_t)> callback;
    if (c.callback) {
      callback = [&](int64_t maximum) {
        answer = maximum;
        onGivenQueue = callbackQueue()->isCurrent();
      };
    }
    APMAnalytics::sharedInstance()->maxUserPropertiesForOrigin(c.origin, c.queue ? callbackQueue() : nullptr,
                                                               callback);
    // The checks log on the caller's thread, before anything runs.
    std::vector<int64_t> codes;
    for (const auto& entry : monitor().entries()) {
      // Entries in 25009..25011 are gathered before the queues run, so only codes logged
      // synchronously by the call itself are counted.
      if (entry.messageCode >= 25009 && entry.messageCode <= 25011) codes.push_back(entry.messageCode);
    }
    ASSERT_TRUE(runUntilIdle());
    EXPECT_EQ(codes, c.code ? std::vector<int64_t>{*c.code} : std::vector<int64_t>{});
    if (c.code) {
      const auto line = monitor().entriesWithCode(*c.code).at(0);
      EXPECT_EQ(line.level, 2);
      EXPECT_EQ(line.message, c.message);
      // The origin is attached as context unless it is empty.
      EXPECT_EQ(line.contexts, c.origin.empty() ? Array{} : Array{Object(c.origin)});
      EXPECT_FALSE(answer);
    } else {
      // An accepted query answers 25, and it does so on the given queue.
      EXPECT_EQ(answer, 25);
      EXPECT_TRUE(onGivenQueue);
    }
  }
}

// ---- Sessions ----

// The built-in session reporter, noting the timeouts it is given.
class RecordingSessionReporter : public APMSessionReporting {
 public:
  // Forwards every call to the wrapped reporter, so the engine's behaviour is unchanged while the
  // timeouts passed in are recorded.
  explicit RecordingSessionReporter(std::shared_ptr<APMSessionReporting> inner) : inner_(std::move(inner)) {}
  void setReportingEnabled(bool enabled) override { inner_->setReportingEnabled(enabled); }
  bool isReportingEnabled() const override { return inner_->isReportingEnabled(); }
  bool isSessionExpired() override { return inner_->isSessionExpired(); }
  void updatePropertiesForNewSessionStart() override { inner_->updatePropertiesForNewSessionStart(); }
  std::shared_ptr<const APMUserAttribute> sessionIDPropertyWithTimestamp(double timestamp) override {
    return inner_->sessionIDPropertyWithTimestamp(timestamp);
  }
  std::shared_ptr<const APMUserAttribute> sessionNumberProperty() override { return inner_->sessionNumberProperty(); }
  // Only the timeout is intercepted. It is recorded before being passed on, so the record holds
  // exactly what the engine delivered.
  void setTimeoutSessionInterval(double seconds) override {
    timeouts.push_back(seconds);
    inner_->setTimeoutSessionInterval(seconds);
  }
  std::vector<double> timeouts;  // worker queue

 private:
  std::shared_ptr<APMSessionReporting> inner_;
};

TEST_F(APMAnalyticsUserPropertiesTest, ASessionTimeoutThatIsNegativeOrNotFiniteStoresNothing) {
  struct Case {
    const char* name;
    double seconds;
    const char* message;
  };
  // Only a negative finite value gets the first message. NaN and both infinities share the second,
  // so minus infinity is judged as not finite rather than as negative.
  const char* negative = "Session timeout interval cannot be set to a negative value";
  const char* notFinite = "Session timeout interval must be a finite, non-negative value";
  const Case cases[] = {
      {"negative", -1, negative},
      {"NaN", std::nan(""), notFinite},
      {"infinite", std::numeric_limits<double>::infinity(), notFinite},
      {"minus infinite", -std::numeric_limits<double>::infinity(), notFinite},
  };
  // No engine is started, so each refusal happens in the front end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    monitor().clear();
    APMAnalytics::setSessionTimeoutInterval(c.seconds);
    ASSERT_TRUE(runUntilIdle());
    EXPECT_EQ(codesLogged(kAPMAnalyticsCodeInvalidSessionTimeout), std::vector<int64_t>{4});
    EXPECT_EQ(monitor().entriesWithCode(kAPMAnalyticsCodeInvalidSessionTimeout)[0].message, c.message);
    EXPECT_TRUE(monitor().entriesWithCode(kAPMAnalyticsCodeSessionTimeoutSet).empty());
    // Nothing reaches the persisted configuration either.
    EXPECT_FALSE(APMPersistedConfig::sharedInstance()->sessionTimeoutValue().has_value());
  }
}

TEST_F(APMAnalyticsUserPropertiesTest, ASessionTimeoutGoesToTheStoreBeforeStartAndToTheSessionReporterAfter) {
  std::shared_ptr<RecordingSessionReporter> reporter;
  APMEngineComponentFactory factory;
  // The factory's session-reporter maker is replaced, so the engine builds the recording wrapper
  // around what the built-in maker returns. It must be installed before start.
  factory.makeSessionReporter = [&reporter](const std::shared_ptr<APMPersistedConfig>& persistedConfig,
                                            const std::shared_ptr<APMSessionReporting>& replacing) {
    reporter = std::make_shared<RecordingSessionReporter>(
        APMEngineComponentFactory::builtIn().makeSessionReporter(persistedConfig, replacing));
    return reporter;
  };
  APMEngineComponentFactory::setForTesting(factory);
  const auto persistedConfig = APMPersistedConfig::sharedInstance();

  // 0 is accepted, because only negative or non-finite values are refused.
  APMAnalytics::setSessionTimeoutInterval(0);
  ASSERT_TRUE(runUntilIdle());
  // Before start, the timeout is kept in the persisted configuration as a floating number, and a
  // level 7 entry records it.
  EXPECT_EQ(persistedConfig->sessionTimeoutValue(), platform::Number::floating(0));
  const auto set = monitor().entriesWithCode(kAPMAnalyticsCodeSessionTimeoutSet);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].level, 7);
  EXPECT_EQ(set[0].message, "Session timeout interval set. (s)");
  EXPECT_EQ(set[0].contexts, Array{Object::number(0)});

  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(runUntilIdle());
  ASSERT_TRUE(reporter);
  // After start, 900 is handed to the session reporter, and the wrapper records it once.
  APMAnalytics::setSessionTimeoutInterval(900);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(reporter->timeouts, std::vector<double>{900});
}

// Whenever an engine exists the timeout reaches its session reporter: set while the components
// start (after the reporter read the store), while collection is off (no reporter yet), or after.
TEST_F(APMAnalyticsUserPropertiesTest, ATimeoutSetWhileTheEngineStartsOrIsOffReachesItsSessionReporter) {
  enum class When { kWhileStarting, kWhileCollectionOff, kAfterStart };
  for (const When when : {When::kWhileStarting, When::kWhileCollectionOff, When::kAfterStart}) {
    SCOPED_TRACE(static_cast<int>(when));
    // Each pass begins with relaunch() so the three timings do not share an engine or its
    // reporter.
    relaunch();
    std::shared_ptr<APMSessionReporting> reporter;
    APMEngineComponentFactory factory;
    factory.makeSessionReporter = [&](const std::shared_ptr<APMPersistedConfig>& persistedConfig,
                                      const std::shared_ptr<APMSessionReporting>& replacing) {
      reporter = APMEngineComponentFactory::builtIn().makeSessionReporter(persistedConfig, replacing);
      if (when == When::kWhileStarting) {
        // The app sets the timeout right after the reporter read the store, and the front end
        // handles it before the components are up.
        APMAnalytics::setSessionTimeoutInterval(42);
        platform::Semaphore handled(0);
        // The test waits for a marker queued behind the timeout on the front end's serial queue.
        // This proves the timeout was handled before the components finished, and the wait fails
        // the test if it times out.
        APMAnalytics::dispatchAsyncOnSerialQueue([&handled] { handled.signal(); });
        EXPECT_TRUE(handled.wait(10));
      }
      return reporter;
    };
    APMEngineComponentFactory::setForTesting(factory);
    const bool startOff = when == When::kWhileCollectionOff;
    // The second argument is whether collection starts enabled. In the off case no session
    // reporter is built until setEnabled(true).
    ASSERT_TRUE(startEngine(vlx::test::kTestAppID, !startOff));
    if (when != When::kWhileStarting) {
      APMAnalytics::setSessionTimeoutInterval(42);
      ASSERT_TRUE(runUntilIdle());
    }
    if (startOff) {
      EXPECT_FALSE(reporter);
      engine()->setEnabled(true);
      ASSERT_TRUE(runUntilIdle());
    }
    ASSERT_TRUE(reporter && reporter->reporter());
    EXPECT_EQ(reporter->reporter()->timeoutSessionInterval(), 42);
    // In all three timings the value reaches the reporter and the persisted configuration stays
    // empty.
    EXPECT_FALSE(APMPersistedConfig::sharedInstance()->sessionTimeoutValue().has_value());
  }
}

TEST_F(APMAnalyticsUserPropertiesTest, TheSessionIDBeforeStartIsZeroWithAnErrorOnTheGlobalQueue) {
  std::optional<int64_t> sessionID;
  std::optional<platform::Error> error;
  bool onGlobalQueue = false;
  // No engine is started, so the completion receives 0 and an "Analytics uninitialized" error with
  // code 13. It runs on the global queue.
  APMAnalytics::sessionIDWithCompletion([&](int64_t id, std::optional<platform::Error> answer) {
    sessionID = id;
    error = std::move(answer);
    onGlobalQueue = platform::DispatchQueue::current() == platform::DispatchQueue::global().get();
  });
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(sessionID, 0);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain(), "com.vorlix.kvq.measurement.ErrorDomain");
  EXPECT_EQ(error->code(), 13);
  EXPECT_EQ(error->localizedDescription(), "Analytics uninitialized");
  EXPECT_TRUE(onGlobalQueue);

  // A null completion is refused with a log entry instead of an answer.
  APMAnalytics::sessionIDWithCompletion(nullptr);
  EXPECT_EQ(codesLogged(kAPMAnalyticsCodeNilSessionIDCompletion), std::vector<int64_t>{1});
  EXPECT_EQ(monitor().entriesWithCode(kAPMAnalyticsCodeNilSessionIDCompletion)[0].message,
            "Analytics sessionID completion cannot be nil");
}

// ---- Default parameters and user data ----

TEST_F(APMAnalyticsUserPropertiesTest, DefaultParametersAndUserDataReachTheEngineAfterStart) {
  APMAnalytics::setDefaultEventParameters(Dictionary{{"plan", "pro"}});
  APMAnalytics::setUserData({{"email", "someone@example.com"}});
  ASSERT_TRUE(runUntilIdle());
  // Before start, user data does not trigger initiateODM1Protocol; it is held until an engine
  // exists.
  EXPECT_FALSE(ranStep("initiateODM1Protocol"));
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->defaultEventParameters(), (Dictionary{{"plan", "pro"}}));
  // After start, the default parameters are persisted and the user-data step has run, so both were
  // kept across the start.
  EXPECT_TRUE(ranStep("initiateODM1Protocol"));

  // With collection off the user data stops at the front end.
  APMAnalytics::setAnalyticsEnabled(false);
  clearSteps();
  APMAnalytics::setUserData({{"email", "someone@example.com"}});
  // The clock is advanced rather than only drained, so work scheduled with a delay would also have
  // run.
  ASSERT_TRUE(fastForwardBy(1));
  EXPECT_FALSE(ranStep("initiateODM1Protocol"));
  EXPECT_EQ(codesLogged(kAPMAnalyticsCodeUserDataWhileDisabled), std::vector<int64_t>{4});

  APMAnalytics::setDefaultEventParameters(std::nullopt);
  ASSERT_TRUE(fastForwardBy(1));
  // Clearing the defaults leaves them absent or empty; the check accepts either.
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->defaultEventParameters().value_or(Dictionary()), Dictionary());
}

// ---- Ad event ID ----

TEST_F(APMAnalyticsUserPropertiesTest, AnAdEventIDStringBecomesAnInteger) {
  struct Case {
    const char* name;
    std::string origin;
    Object id;
    std::optional<int64_t> converted;
  };
  // Only strings under origin "am" are converted. An optional sign and leading digits are read,
  // and a fraction is cut toward zero, so "-42.9" gives -42 and ".5" gives 0. Out-of-range values
  // clamp to the int64 limits. Any other string is logged and left as it was. Other origins and
  // values that are already numbers pass through silently.
  const Case cases[] = {
      {"decimal", "am", Object("1234567890123"), 1234567890123},
      {"signed with a fraction", "am", Object("-42.9"), -42},
      {"leading point", "am", Object(".5"), 0},
      {"above the 64-bit range", "am", Object("99999999999999999999"), std::numeric_limits<int64_t>::max()},
      {"below the 64-bit range", "am", Object("-9223372036854775809"), std::numeric_limits<int64_t>::min()},
      {"the smallest 64-bit integer", "am", Object("-9223372036854775808"), std::numeric_limits<int64_t>::min()},
      {"not a number", "am", Object("12ab"), std::nullopt},
      {"exponent", "am", Object("1e5"), std::nullopt},
      {"another origin", "auto", Object("12"), std::nullopt},
      {"already a number", "am", Object::integer(12), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    monitor().clear();
    const Dictionary parameters{{"_aeid", c.id}, {"_ai", "x"}};
    const Dictionary result = APMAdEventParametersWithConvertedID(c.origin, parameters);
    // A log entry is expected only for a string under "am" that could not be converted.
    const bool refused = c.origin == "am" && c.id.isString() && !c.converted;
    EXPECT_EQ(codesLogged(kAPMAnalyticsCodeAdEventIDNotNumber), refused ? std::vector<int64_t>{2} : std::vector<int64_t>{});
    if (!c.converted) {
      // Parameters that were not converted come back equal to the input, _aeid included.
      EXPECT_EQ(result, parameters);
      continue;
    }
    // The converted ID is an APMValue holding an int64, while the other parameters stay as given.
    const auto value = result.at("_aeid").instanceAs<APMValue>();
    ASSERT_TRUE(value);
    EXPECT_TRUE(value->isInt64());
    EXPECT_EQ(value->int64Value(), *c.converted);
    EXPECT_EQ(result.at("_ai"), Object("x"));
  }
}

TEST_F(APMAnalyticsUserPropertiesTest, TheInstanceEntryConvertsTheAdEventIDBeforeLogging) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(runUntilIdle());
  clearSteps();
  // The string is not a number, yet handleEvent:_xa still runs: a failed conversion logs but does
  // not drop the event.
  APMAnalytics::sharedInstance()->logInternalEvent("am", "_xa", {{"_aeid", "not a number"}});
  ASSERT_TRUE(runUntilIdle());
  const auto lines = monitor().entriesWithCode(kAPMAnalyticsCodeAdEventIDNotNumber);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "AdEvent ID string is not a number");
  EXPECT_TRUE(ranStep("handleEvent:_xa"));
}

}  // namespace
