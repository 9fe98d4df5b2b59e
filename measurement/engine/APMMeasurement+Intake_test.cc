// Intake on the worker queue: events, default event parameters and their backfill, user
// properties and the questions about them.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/base/NSData+MD5.h"
#include "measurement/config/APMConsentSettingsUtil.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/messages/APMPBUserAttribute.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMEventParameters.h"
#include "measurement/storage/APMRawEventData.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "measurement/testing/engine_fixture.h"
#include "nano/NANOAccessors.h"
#include "platform/foundation/clock.h"

namespace {

using platform::Dictionary;
using platform::Object;

// Fixture that starts one engine per test and records two kinds of callback output. mutex_ guards
// errorEvents_ and listened_, which the hooks write and the test body reads. errorEvents() and
// listened() hand out copies taken under that lock.
class IntakeTest : public vlx::test::EngineTest {
 protected:
  IntakeTest() {
    // Records only "_err" events that carry an "_err" parameter. The value is read as the int64 of
    // an APMValue instance, else as a plain number, else -1. errorEvents_ therefore lists the
    // error codes in the order they were raised, e.g. {27, 26} in the default-parameter test.
    APMSetInternalEventLogger([this](const std::string&, const std::string& name, const Dictionary& parameters) {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto it = parameters.find("_err");
      if (name == "_err" && it != parameters.end()) {
        errorEvents_.push_back(std::dynamic_pointer_cast<const APMValue>(*it->second.asInstance())
                                   ? std::dynamic_pointer_cast<const APMValue>(*it->second.asInstance())->int64Value()
                                   : (it->second.isNumber() ? it->second.asNumber()->int64Value() : -1));
      }
    });
    // Every event delivered to listeners is appended. Cases compare the count before and after a
    // call because the vector is never cleared between them.
    APMMeasurement::setEventListenerNotifier([this](const std::shared_ptr<APMEvent>& event) {
      std::lock_guard<std::mutex> lock(mutex_);
      listened_.push_back(event);
    });
    // A later launch: the intake tests see only what they store.
    setStartsWithFirstOpenDone(true);
    // Started here rather than in SetUp, so SetUp only asserts on the result. gtest's fatal
    // assertions cannot be used in a constructor.
    engine_ = startEngine();
  }
  // A start that made no engine fails the test before its body uses it.
  void SetUp() override { ASSERT_TRUE(engine_) << "the engine did not start"; }
  // Drains the queues before unhooking. Work still queued by a test then runs its hooks while the
  // fixture, which they capture as `this`, is alive. Clearing both hooks keeps a later test's
  // engine from writing into a destroyed fixture.
  ~IntakeTest() override {
    runUntilIdle();
    APMSetInternalEventLogger(nullptr);
    APMMeasurement::setEventListenerNotifier(nullptr);
  }

  // Number of monitor entries captured under `code` since capture_ was last cleared.
  size_t count(int64_t code) const { return capture_.entriesWithCode(code).size(); }
  std::vector<int64_t> errorEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errorEvents_;
  }
  std::vector<std::shared_ptr<APMEvent>> listened() {
    std::lock_guard<std::mutex> lock(mutex_);
    return listened_;
  }
  // Reads straight from the database. A failed query and a missing property both give nullptr.
  std::shared_ptr<const APMUserAttribute> property(const std::string& name) {
    const auto stored = engine_->database()->userAttributeWithName(name, nullptr);
    return stored ? *stored : nullptr;
  }
  // Writes straight to the database with the current time, so the engine's per-origin limits and
  // checks are not applied. Tests use it to fill an origin before asking the engine for one more.
  void store(const std::string& origin, const std::string& name, int64_t value) {
    ASSERT_TRUE(engine_->database()->updateUserAttribute(
        APMUserAttribute::initWithOrigin(origin, name, APMValue::initWithInt64(value), platform::now()), nullptr));
  }
  // Stores a raw event under a metadata bundle that holds `userAttributes` (names of integer
  // properties); answers the fingerprint.
  int64_t storeRawEvent(const std::string& origin, const std::string& name, double timestamp,
                        const std::vector<std::string>& userAttributes = {}) {
    // Each named property goes into the bundle as origin "auto" with value 1. The backfill tests
    // use such a bundle to mark an event that already carries a property, e.g. "_sid".
    auto metadata = std::make_shared<APMPBMeasurementBundle>();
    NANOSetInt32(metadata, APMPBMeasurementBundle::kProtocolVersion, 1);
    std::vector<std::shared_ptr<APMPBUserAttribute>> attributes;
    for (const auto& attributeName : userAttributes) {
      attributes.push_back(
          APMUserAttribute::initWithOrigin("auto", attributeName, APMValue::initWithInt64(1), timestamp)
              ->protoUserAttribute());
    }
    NANOSetArray(metadata, APMPBMeasurementBundle::kUserAttributes, attributes);
    // insertIfNotExists lets two raw events with the same property list share one metadata row,
    // since the same bundle gives the same fingerprint.
    EXPECT_TRUE(engine_->database()->insertIfNotExistsRawEventMetadata(*metadata, nullptr));
    // The raw event is stored under this fingerprint, which links it to the bundle above.
    const int64_t fingerprint = apm_64LSBMD5(*metadata->protoBuffer());
    const auto event = APMEvent::initWithOrigin(origin, false, name, timestamp, 0, {});
    EXPECT_TRUE(engine_->database()->insertRawEvent(*event, fingerprint, false, nullptr));
    return fingerprint;
  }
  // The stored raw events by name.
  std::map<std::string, std::shared_ptr<APMEvent>> rawEvents() {
    std::map<std::string, std::shared_ptr<APMEvent>> byName;
    const auto events = engine_->database()->allRawEventsWithError(nullptr);
    // A failed query yields an empty map. When two events share a name, the one read last wins.
    for (const auto& raw : events.value_or(std::vector<std::shared_ptr<const APMRawEventData>>{})) {
      byName[raw->rawEvent()->name()] = raw->rawEvent();
    }
    return byName;
  }
  // Runs `block` on the worker queue and waits until idle. This is for engine methods that check
  // they run off the main thread or that read worker-queue state.
  void onWorker(const std::function<void()>& block) {
    engine_->scheduler()->workerQueue()->async(block);
    ASSERT_TRUE(runUntilIdle());
  }

  // Collects the monitor's log entries; count() and the refusal tests read it.
  APMMonitorCapture capture_;
  std::mutex mutex_;
  std::vector<int64_t> errorEvents_;
  std::vector<std::shared_ptr<APMEvent>> listened_;
  std::shared_ptr<APMMeasurement> engine_;
};

TEST_F(IntakeTest, EventsGoToTheInterceptorOrThePipelineAndTheListenersAsTheirKindSays) {
  ASSERT_TRUE(engine_);
  // Puts a default parameter in the persisted configuration so each case can show whether defaults
  // reach the interceptor and the listened event.
  APMPersistedConfig::sharedInstance()->setDefaultEventParameters(Dictionary{{"team", Object("red")}});
  struct Intercepted {
    std::string origin, name;
    Dictionary parameters;
  };
  std::vector<Intercepted> intercepted;
  // Records what the engine hands to the interceptor. The merge is checked against the handed
  // parameters, the defaults and the screen parameters passed as the last argument.
  const APMMeasurement::Interceptor interceptor = [&](const std::string& origin, const std::string& name,
                                                      const Dictionary& parameters, double) {
    intercepted.push_back({origin, name, parameters});
  };
  struct Case {
    const char* label;
    std::string origin, name;
    bool isPublic, enabled, ignoreEnabled, ignoreInterceptor;
    bool expectIntercepted, expectRecorded, expectListened, expectDefaults;
  };
  // Columns after the label: origin, name, isPublic, enabled, ignoreEnabled, ignoreInterceptor,
  // then the four expectations. Take "collection off", a public app event with enabled false: it
  // skips the interceptor and is handled, but is not listened to. With ignoreEnabled set, the same
  // event goes only to the interceptor.
  const Case cases[] = {
      {"public event", "app", "level_up", true, true, false, false, true, false, false, false},
      {"ignoring the interceptor", "app", "level_up", true, true, false, true, false, true, true, false},
      {"ad exposure by origin", "am", "level_up", true, true, false, false, false, true, false, true},
      {"ad exposure by name", "auto", "_xa", false, true, false, false, false, true, false, true},
      {"collection off", "app", "level_up", true, false, false, false, false, true, false, true},
      {"collection off but ignored", "app", "level_up", true, false, true, false, true, false, false, false},
      {"error event", "auto", "_err", false, true, false, false, false, true, true, false},
      {"internal event", "auto", "_s", false, true, false, false, false, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    intercepted.clear();
    // clearSteps() scopes ranStep() to this case. listenedBefore is needed because listened_ keeps
    // growing across cases.
    clearSteps();
    const size_t listenedBefore = listened().size();
    engine_->logEventWithOrigin(c.origin, c.isPublic, c.name, Dictionary{{"level", Object::integer(5)}},
                                platform::now(), c.enabled, c.ignoreEnabled, c.ignoreInterceptor, interceptor,
                                Dictionary{{"_sn", Object("Home")}, {"_si", Object::integer(42)}});
    ASSERT_TRUE(runUntilIdle());
    EXPECT_EQ(intercepted.size(), c.expectIntercepted ? 1u : 0u);
    EXPECT_EQ(ranStep("handleEvent:" + c.name), c.expectRecorded);
    ASSERT_EQ(listened().size() - listenedBefore, c.expectListened ? 1u : 0u);
    if (c.expectIntercepted) {
      // The interceptor gets the handed "level", the default "team" and both screen parameters as
      // one dictionary.
      EXPECT_EQ(intercepted[0].parameters, (Dictionary{{"level", Object::integer(5)},
                                                       {"team", Object("red")},
                                                       {"_sn", Object("Home")},
                                                       {"_si", Object::integer(42)}}));
    }
    if (c.expectListened) {
      const auto event = listened().back();
      // Whether defaults were merged depends on the case. The screen parameter "_sn" is present on
      // every listened event.
      EXPECT_EQ(event->parameters().count("team") == 1, c.expectDefaults);
      EXPECT_EQ(event->parameters().count("_sn"), 1u);
    }
  }
}

TEST_F(IntakeTest, AnEventThatCannotBeMadeIsLoggedAndGoesNowhere) {
  ASSERT_TRUE(engine_);
  // An empty origin gives an event that cannot be made, and a null event is refused. Each failure
  // logs exactly one entry, and neither reaches the "_s" handling step.
  engine_->logEventWithOrigin("", false, "_s", {}, platform::now(), true, false, false, nullptr, std::nullopt);
  engine_->logEvent(nullptr);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(count(23219), 1u);
  EXPECT_EQ(count(23048), 1u);
  EXPECT_FALSE(ranStep("handleEvent:_s"));
}

// The engine makes a handed-over event of the parameters it was handed: a refused event's line
// still shows them (with the default parameters under them), whether it went alone or in a group.
TEST_F(IntakeTest, ARefusedEventIsLoggedWithTheParametersItWasHandedOverWith) {
  ASSERT_TRUE(engine_);
  APMPersistedConfig::sharedInstance()->setDefaultEventParameters(Dictionary{{"team", Object("red")}});
  // Runs alone and as a group of three. capture_ is cleared each round, so the line count equals
  // the number of events logged in that round.
  for (const int events : {1, 3}) {
    SCOPED_TRACE(events);
    capture_.clear();
    for (int i = 0; i < events; ++i) {
      engine_->logEventWithOrigin("", false, "_s", Dictionary{{"level", Object::integer(i)}}, platform::now(), true,
                                  false, false, nullptr, std::nullopt);
    }
    ASSERT_TRUE(runUntilIdle());
    const auto lines = capture_.entriesWithCode(23219);
    ASSERT_EQ(lines.size(), static_cast<size_t>(events));
    for (int i = 0; i < events; ++i) {
      ASSERT_EQ(lines[i].contexts.size(), 3u);
      // The third context holds the handed parameters with the defaults merged in, e.g. for i = 2
      // it is {"level": 2, "team": "red"}.
      EXPECT_EQ(lines[i].contexts[2],
                Object(Dictionary{{"level", Object::integer(i)}, {"team", Object("red")}}));
    }
  }
}

TEST_F(IntakeTest, DefaultEventParametersKeepValidEntriesWithinTheLimit) {
  ASSERT_TRUE(engine_);
  // Four entries go in: the string and the integer are kept, while the array and the
  // underscore-prefixed name are dropped. Each dropped kind logs once, and a single error event 27
  // is raised for the call.
  engine_->setDefaultEventParameters(Dictionary{{"team", Object("red")},
                                                {"level", Object::integer(3)},
                                                {"items", Object(platform::Array{Object("a")})},
                                                {"_reserved", Object("x")}});
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->defaultEventParameters(),
            (std::optional<Dictionary>{{{"level", Object::integer(3)}, {"team", Object("red")}}}));
  EXPECT_EQ(count(23213), 1u);
  EXPECT_EQ(count(23214), 1u);
  EXPECT_EQ(errorEvents(), (std::vector<int64_t>{27}));

  // A null value removes that name from the stored defaults and leaves the others, so only "level"
  // remains.
  engine_->setDefaultEventParameters(Dictionary{{"team", Object::null()}});
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->defaultEventParameters(),
            (std::optional<Dictionary>{{{"level", Object::integer(3)}}}));

  Dictionary many;
  // Zero padding makes the names sort as the numbers do ("p007", "p042", "p100"). "p100" is
  // therefore the last name whichever order the dictionary keeps.
  for (int i = 0; i < 101; ++i) many["p" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i)] = Object::integer(i);
  // Clearing first leaves no "level" from before, so the stored size comes from `many` alone. 101
  // entries are cut to 100, dropping "p100", and error 26 is appended after the earlier 27.
  engine_->setDefaultEventParameters(std::nullopt);
  engine_->setDefaultEventParameters(many);
  ASSERT_TRUE(runUntilIdle());
  const auto stored = APMPersistedConfig::sharedInstance()->defaultEventParameters();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 100u);
  EXPECT_EQ(stored->count("p100"), 0u);
  EXPECT_EQ(stored->count("p000"), 1u);
  EXPECT_EQ(count(23215), 1u);
  EXPECT_EQ(errorEvents(), (std::vector<int64_t>{27, 26}));
}

TEST_F(IntakeTest, DefaultParametersAreBackfilledIntoTheEnginesOwnEventsUntilTheAppLogsOne) {
  ASSERT_TRUE(engine_);
  const double start = engine_->initTimestamp();
  // Stored before the engine's start time, so the backfill must skip it. "_f" at the start and
  // "_s" after it are inside the window.
  storeRawEvent("auto", "_old", start - 100);
  storeRawEvent("auto", "_f", start);
  storeRawEvent("auto", "_s", start + 1);
  engine_->setDefaultEventParameters(Dictionary{{"team", Object("red")}});
  ASSERT_TRUE(runUntilIdle());
  auto events = rawEvents();
  EXPECT_EQ(events["_f"]->parameters().count("team"), 1u);
  EXPECT_EQ(events["_s"]->parameters().count("team"), 1u);
  EXPECT_EQ(events["_old"]->parameters().count("team"), 0u);
  EXPECT_EQ(count(23272), 1u);

  // Once an app-origin event exists, a later change of defaults is not backfilled into "_s". The
  // engine logs one entry for that and adds no "coins".
  storeRawEvent("app", "level_up", start + 2);
  engine_->setDefaultEventParameters(Dictionary{{"coins", Object::integer(7)}});
  ASSERT_TRUE(runUntilIdle());
  events = rawEvents();
  EXPECT_EQ(events["_s"]->parameters().count("coins"), 0u);
  EXPECT_EQ(count(23216), 1u);
}

TEST_F(IntakeTest, ASessionIDIsBackfilledOnlyIntoThisSessionsEventsWithoutOne) {
  ASSERT_TRUE(engine_);
  // The event times are offsets from this ID. "_early" sits 16 seconds before it and is left
  // alone, while "_late" at 10 seconds before gets both "_sid" and "_sno".
  const int64_t sessionID = static_cast<int64_t>(platform::now()) + 100;
  storeRawEvent("auto", "_early", sessionID - 16);
  storeRawEvent("auto", "_late", sessionID - 10);
  // Its metadata bundle already holds "_sid", so the backfill skips it even though it is inside
  // the window.
  storeRawEvent("auto", "_tagged", sessionID - 5, {"_sid"});
  onWorker([&] { engine_->backfillSessionID(sessionID, 4); });
  auto events = rawEvents();
  EXPECT_EQ(events["_early"]->parameters().count("_sid"), 0u);
  EXPECT_EQ(events["_late"]->parameters().count("_sid"), 1u);
  EXPECT_EQ(events["_late"]->parameters().count("_sno"), 1u);
  EXPECT_EQ(events["_tagged"]->parameters().count("_sid"), 0u);

  // A stored first open moves the start back to it.
  storeRawEvent("auto", "_f", sessionID - 60);
  // The start found for the session is the time of the stored "_f", 60 seconds before the ID.
  onWorker([&] { EXPECT_EQ(engine_->backfillStartTimestampForSessionID(sessionID), sessionID - 60); });
}

TEST_F(IntakeTest, UserPropertiesCountAgainstTheirOriginsLimit) {
  ASSERT_TRUE(engine_);
  // Fills the "app" origin with 100 properties. A new name is then refused, with one log entry and
  // error event 9, while updating an existing name such as "public7" still succeeds.
  for (int i = 0; i < 100; ++i) store("app", "public" + std::to_string(i), i);
  engine_->setUserAttribute(APMUserAttribute::initWithOrigin("app", "one_more", APMValue::initWithInt64(1), platform::now()));
  engine_->setUserAttribute(APMUserAttribute::initWithOrigin("app", "public7", APMValue::initWithInt64(70), platform::now()));
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(property("one_more"), nullptr);
  EXPECT_EQ(property("public7")->value()->int64Value(), 70);
  EXPECT_EQ(count(23084), 1u);
  EXPECT_EQ(errorEvents(), (std::vector<int64_t>{9}));

  // 25 non-public properties of one origin fill it; another origin still has room. A refused
  // "_npa" leaves the consent state alone.
  int stored = 0;
  // The start may already have stored some "auto" properties. The loop stores only 25 minus those,
  // so the origin ends up holding exactly 25.
  const auto existing = engine_->database()->userAttributeCountForOrigin("auto", nullptr).value_or(0);
  for (int64_t i = existing; i < 25; ++i) store("auto", "_internal" + std::to_string(stored++), i);
  const auto consentBefore = APMConsentSettingsUtil::adPersonalization();
  engine_->setUserAttribute(APMUserAttribute::initWithOrigin("auto", "_npa", APMValue::initWithInt64(1), platform::now()));
  engine_->setUserAttribute(APMUserAttribute::initWithOrigin("wqa", "_other", APMValue::initWithInt64(1), platform::now()));
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(property("_npa"), nullptr);
  // The refused "_npa" changed no consent setting. "_other" under a different origin is stored, so
  // the limit is counted per origin.
  EXPECT_EQ(APMConsentSettingsUtil::adPersonalization(), consentBefore);
  EXPECT_TRUE(property("_other"));
  EXPECT_EQ(count(23084), 2u);
}

TEST_F(IntakeTest, ANewUserIDRemovesTheAdvertisingIDResetMarkAndTheSameOneDoesNot) {
  ASSERT_TRUE(engine_);
  const auto setID = [&](const std::string& id) {
    engine_->setUserAttribute(APMUserAttribute::initWithOrigin("app", "_id", APMValue::initWithString(id), platform::now()));
    ASSERT_TRUE(runUntilIdle());
  };
  setID("user-1");
  // Sets the advertising-ID reset property on the worker queue. A repeat of "user-1" keeps it; a
  // different ID removes it.
  onWorker([&] { engine_->setLastAdvertisingIDResetUserPropertyOnWorkerQueue(); });
  ASSERT_TRUE(property("_lair"));
  setID("user-1");
  EXPECT_TRUE(property("_lair"));
  setID("user-2");
  EXPECT_EQ(property("_lair"), nullptr);

  onWorker([&] { EXPECT_TRUE(engine_->hasUserPropertyUserIDOnWorkerQueue()); });
  // The removal matches by origin and name, so the "x" value does not matter. Afterwards the
  // engine no longer reports a user ID.
  engine_->removeUserAttribute(APMUserAttribute::initWithOrigin("app", "_id", APMValue::initWithString("x"), platform::now()));
  ASSERT_TRUE(runUntilIdle());
  onWorker([&] { EXPECT_FALSE(engine_->hasUserPropertyUserIDOnWorkerQueue()); });
  EXPECT_EQ(count(23078), 1u);
}

TEST_F(IntakeTest, WithCollectionOffUserPropertiesAreNeitherSetNorRemoved) {
  ASSERT_TRUE(engine_);
  store("app", "color", 1);
  // With collection off, the set and remove are refused and "color" stays. The null set and null
  // remove are logged under codes of their own, one entry each.
  engine_->setEnabled(false);
  engine_->setUserAttribute(APMUserAttribute::initWithOrigin("app", "size", APMValue::initWithInt64(2), platform::now()));
  engine_->removeUserAttribute(APMUserAttribute::initWithOrigin("app", "color", APMValue::initWithInt64(0), platform::now()));
  engine_->setUserAttribute(nullptr);
  engine_->removeUserAttribute(nullptr);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(property("size"), nullptr);
  EXPECT_TRUE(property("color"));
  EXPECT_EQ(count(23081), 1u);
  EXPECT_EQ(count(23076), 1u);
  EXPECT_EQ(count(23079), 1u);
  EXPECT_EQ(count(23074), 1u);
}

TEST_F(IntakeTest, QueriesAnswerOnTheGlobalQueue) {
  ASSERT_TRUE(engine_);
  store("app", "color", 3);
  store("auto", "_internal", 4);
  std::optional<int64_t> max, colorValue;
  std::optional<Dictionary> publicOnly, all;
  bool onWorkerQueue = true;
  // max ends at 25, the per-origin limit of "app". The empty-origin request is refused with one
  // logged entry.
  engine_->maxUserPropertiesForOrigin("app", [&](int64_t value) { max = value; });
  engine_->maxUserPropertiesForOrigin("", [&](int64_t value) { max = -value; });
  engine_->userAttributeWithName("color", [&](std::shared_ptr<const APMUserAttribute> attribute) {
    // Records which queue runs the answer: completions are called off the worker queue.
    onWorkerQueue = engine_->scheduler()->workerQueue()->isCurrent();
    colorValue = attribute ? std::optional<int64_t>(attribute->value()->int64Value()) : std::nullopt;
  });
  // Without internal properties the answer holds "color" but not "_internal"; with them it holds
  // both.
  engine_->userPropertiesIncludingInternal(false, [&](Dictionary properties) { publicOnly = properties; });
  engine_->userPropertiesIncludingInternal(true, [&](Dictionary properties) { all = properties; });
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(max, std::optional<int64_t>(25));
  EXPECT_EQ(count(23093), 1u);
  EXPECT_EQ(colorValue, std::optional<int64_t>(3));
  EXPECT_FALSE(onWorkerQueue);
  ASSERT_TRUE(publicOnly && all);
  EXPECT_EQ(publicOnly->count("color"), 1u);
  EXPECT_EQ(publicOnly->count("_internal"), 0u);
  EXPECT_EQ(all->at("_internal"), Object::integer(4));
}

TEST_F(IntakeTest, TheSessionIDAnswersFromTheStoredPropertyOrSaysWhyNot) {
  ASSERT_TRUE(engine_);
  std::vector<std::pair<int64_t, std::string>> answers;
  const auto ask = [&] {
    engine_->sessionIDWithCompletion([&](int64_t id, std::optional<platform::Error> error) {
      answers.emplace_back(id, error ? error->localizedDescription() : "");
    });
    ASSERT_TRUE(runUntilIdle());
  };
  // The four asks trace the sources of the answer. With no session the answer is 0 with "Session
  // expired". After a start it is the start time truncated to seconds. With "_sid" deleted it is 0
  // with "Session ID not found", and with collection off it is 0 with "Analytics disabled".
  ask();
  engine_->reportSessionStart();
  ASSERT_TRUE(runUntilIdle());
  ask();
  ASSERT_TRUE(engine_->database()->deleteUserAttributeWithName("_sid", nullptr));
  ask();
  engine_->setEnabled(false);
  ASSERT_TRUE(runUntilIdle());
  ask();
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0], (std::pair<int64_t, std::string>{0, "Session expired"}));
  EXPECT_EQ(answers[1], (std::pair<int64_t, std::string>{static_cast<int64_t>(engine_->initTimestamp()), ""}));
  EXPECT_EQ(answers[2], (std::pair<int64_t, std::string>{0, "Session ID not found"}));
  EXPECT_EQ(answers[3], (std::pair<int64_t, std::string>{0, "Analytics disabled"}));
}

TEST_F(IntakeTest, ThePersonalisedAdsDecisionTakesTheFirstSourceWithAValue) {
  ASSERT_TRUE(engine_);
  const auto decide = [&] {
    std::optional<int64_t> answer;
    onWorker([&] {
      const auto value = engine_->shouldDisableAdPersonalization();
      answer = value ? std::optional<int64_t>(value->int64Value()) : std::nullopt;
    });
    return answer;
  };
  // A later source overrides an earlier one, and 1 means disable. Nothing set gives no value, the
  // default consent "Granted" gives 0, and the plist flag false gives 1. An updated consent
  // "granted" then gives 0 again, and the persisted personalised-ads false gives 1.
  EXPECT_EQ(decide(), std::nullopt);
  APMConsentSettingsUtil::setDefaultSettings(Dictionary{{"ad_personalization", Object("Granted")}});
  EXPECT_EQ(decide(), std::optional<int64_t>(0));
  env().setInfoPlistValue("VORLIX_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS", Object::boolean(false));
  EXPECT_EQ(decide(), std::optional<int64_t>(1));
  EXPECT_TRUE(engine_->foundAdPersonalizationPlistFlag());
  APMConsentSettingsUtil::updateSettings(Dictionary{{"ad_personalization", Object("granted")}});
  EXPECT_EQ(decide(), std::optional<int64_t>(0));
  APMPersistedConfig::sharedInstance()->setAllowPersonalizedAds(platform::Number::boolean(false));
  EXPECT_EQ(decide(), std::optional<int64_t>(1));
}

TEST_F(IntakeTest, TheFirstOpenTimeIsTheFirstOpenPropertyElseTheEarliestPropertyTime) {
  ASSERT_TRUE(engine_);
  // Without the first-open property, and with no other property set by the start (collection has
  // no personalised-ads value).
  ASSERT_TRUE(engine_->database()->deleteUserAttributeWithName("_fot", nullptr));
  // Without "_fot", the answer is the earliest set time among properties (1000, not 2000). The
  // order in which they are stored does not matter.
  ASSERT_TRUE(engine_->database()->updateUserAttribute(
      APMUserAttribute::initWithOrigin("app", "b", APMValue::initWithInt64(1), 2000.0), nullptr));
  ASSERT_TRUE(engine_->database()->updateUserAttribute(
      APMUserAttribute::initWithOrigin("app", "a", APMValue::initWithInt64(1), 1000.0), nullptr));
  EXPECT_EQ(engine_->firstOpenTimestamp(), 1000.0);
  // A "_fot" property wins even though it was set later (5000). The answer is its set time, not
  // its value of 1.
  ASSERT_TRUE(engine_->database()->updateUserAttribute(
      APMUserAttribute::initWithOrigin("auto", "_fot", APMValue::initWithInt64(1), 5000.0), nullptr));
  EXPECT_EQ(engine_->firstOpenTimestamp(), 5000.0);
}

TEST_F(IntakeTest, UploadQuestionsAndThePreviousFirstOpenCount) {
  ASSERT_TRUE(engine_);
  // No raw event is stored yet. One stored "_s" is enough for the answer to turn true.
  onWorker([&] { EXPECT_FALSE(engine_->hasDataToUpload()); });
  storeRawEvent("auto", "_s", platform::now());
  onWorker([&] { EXPECT_TRUE(engine_->hasDataToUpload()); });

  // A launch after the first open has counted it.
  EXPECT_EQ(engine_->previousFirstOpenCount(), std::optional<std::string>("1"));
  // The count is stored as text, and nullopt removes it.
  engine_->setPreviousFirstOpenCount(std::string("3"));
  EXPECT_EQ(engine_->previousFirstOpenCount(), std::optional<std::string>("3"));
  engine_->setPreviousFirstOpenCount(std::nullopt);
  EXPECT_EQ(engine_->previousFirstOpenCount(), std::nullopt);
}

}  // namespace
