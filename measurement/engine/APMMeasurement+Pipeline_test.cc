// The event pipeline: what reaches the database (read back from it) for each of its decisions.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "measurement/base/APMIsPublicName.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/engine/APMEngineComponents.h"
#include "measurement/engine/APMPipelineTestSupport.h"
#include "measurement/script/APMPEventEditing.h"
#include "measurement/script/APMPScriptTestSupport.h"
#include "measurement/storage/APMUserAttribute.h"

namespace {

using apm_pipeline_test::PipelineTest;
using apm_pipeline_test::StatementFaults;
using platform::Dictionary;
using platform::Object;

// A session reporter whose expiry the test decides; it records starts and extensions.
class ScriptedSessionReporter : public APMSessionReporting, public APMSessionExtending {
 public:
  void setReportingEnabled(bool) override {}
  bool isReportingEnabled() const override { return true; }
  bool isSessionExpired() override { return expired; }
  // A start clears the expiry, so the pipeline's later expiry check sees a running session and
  // removes no properties.
  void updatePropertiesForNewSessionStart() override {
    ++starts;
    expired = false;
  }
  // The session ID is the timestamp truncated to an integer, and the session number is always 7.
  std::shared_ptr<const APMUserAttribute> sessionIDPropertyWithTimestamp(double timestamp) override {
    return APMUserAttribute::initWithOrigin("auto", "_sid", APMValue::initWithInt64(static_cast<int64_t>(timestamp)),
                                            platform::now());
  }
  std::shared_ptr<const APMUserAttribute> sessionNumberProperty() override {
    return APMUserAttribute::initWithOrigin("auto", "_sno", APMValue::initWithInt64(7), platform::now());
  }
  void setTimeoutSessionInterval(double) override {}
  void extendSession() override { ++extensions; }

  // The tests set these through onWorker, so the worker sees the new values before the next event.
  bool expired = false;
  int starts = 0;
  int extensions = 0;
};

class EventPipelineTest : public PipelineTest {
 protected:
  // Installs a factory that gives the engine the shared reporter_. The tests call it before
  // start() builds the components.
  void useSessionReporter() {
    APMEngineComponentFactory factory;
    factory.makeSessionReporter = [reporter = reporter_](const std::shared_ptr<APMPersistedConfig>&,
                                                         const std::shared_ptr<APMSessionReporting>&) {
      return reporter;
    };
    APMEngineComponentFactory::setForTesting(factory);
  }
  // A database error counts as absent.
  bool hasProperty(const std::string& name) {
    const auto stored = engine_->database()->containsUserAttributeWithName(name, nullptr);
    return stored && *stored;
  }
  void setProperty(const std::string& name, int64_t value) {
    ASSERT_TRUE(engine_->database()->updateUserAttribute(
        APMUserAttribute::initWithOrigin("auto", name, APMValue::initWithInt64(value), platform::now()), nullptr));
  }

  std::shared_ptr<ScriptedSessionReporter> reporter_ = std::make_shared<ScriptedSessionReporter>();
};

// "_s" is listed and passes as well. "tutorial_begin" is dropped with one 23174 log, the
// not-safelisted code.
TEST_F(EventPipelineTest, ANonEmptySafelistKeepsListedEventsMarkedAndDropsTheRest) {
  ASSERT_NO_FATAL_FAILURE(start(std::vector<std::string>{"level_up", "_s"}));
  log("level_up", {{"level", Object::integer(3)}});
  log("tutorial_begin");
  log(makeEvent("_s", {}, "auto"));
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"level_up", "_s"}));
  for (const auto& raw : rawEvents()) {
    // Every kept event is marked, the internal "_s" too.
    EXPECT_EQ(plain(*raw->rawEvent(), "qo_safelisted"), Object::integer(1)) << raw->rawEvent()->name();
  }
  // Marking keeps the event's own parameters.
  EXPECT_EQ(plain(*rawEvents().front()->rawEvent(), "level"), Object::integer(3));
  EXPECT_EQ(count(23174), 1u);
}

TEST_F(EventPipelineTest, WithoutASafelistEveryEventPassesUnchanged) {
  ASSERT_NO_FATAL_FAILURE(start());
  log("tutorial_begin", {{"step", Object::integer(1)}});
  ASSERT_EQ(storedNames(), (std::vector<std::string>{"tutorial_begin"}));
  EXPECT_FALSE(plain(*lastStored(), "qo_safelisted"));
  EXPECT_EQ(plain(*lastStored(), "step"), Object::integer(1));
  // Even the plain path ends with a schedule update.
  EXPECT_TRUE(ranStep("updateSchedule"));
}

TEST_F(EventPipelineTest, CollectionOffStoresNothing) {
  ASSERT_NO_FATAL_FAILURE(start());
  // runUntilIdle lets the disable land on the worker before the event is logged.
  engine_->setEnabled(false);
  ASSERT_TRUE(runUntilIdle());
  log("tutorial_begin");
  EXPECT_TRUE(storedNames().empty());
  EXPECT_EQ(count(23049), 1u);
}

TEST_F(EventPipelineTest, BackgroundEventsStartOrExtendSessionsAndExpiredSessionsLoseTheirProperties) {
  useSessionReporter();
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    const char* label;
    bool active;
    bool expired;
    std::optional<Object> extendSession;
    int starts, extensions;
    bool warned, propertiesRemoved;
  };
  // Each case sets the foreground state, the expiry and extend_session. The text "1" is not an
  // int64, so it only warns, and the session, still expired, is cleaned.
  const Case cases[] = {
      {"active app: nothing happens", true, true, Object::integer(1), 0, 0, false, false},
      {"background, expired, extend 1: a new session", false, true, Object::integer(1), 1, 0, false, false},
      {"background, running, extend 1: extended", false, false, Object::integer(1), 0, 1, false, false},
      {"background, extend 2: warned only", false, false, Object::integer(2), 0, 0, true, false},
      {"background, extend as text: warned, expired session cleaned", false, true, Object("1"), 0, 0, true, true},
      {"background, no extend, expired: cleaned", false, true, std::nullopt, 0, 0, false, true},
      {"background, no extend, running: kept", false, false, std::nullopt, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The override decides what processSessionFromEvent sees as the app's state, instead of the
    // screen view reporter.
    APMMeasurement::setAppActiveQuery([active = c.active] { return active; });
    onWorker([&] {
      reporter_->expired = c.expired;
      reporter_->starts = reporter_->extensions = 0;
    });
    // The three properties are written again before each case, so removal is judged per case.
    setProperty("_sid", 1);
    setProperty("_sno", 2);
    setProperty("_se", 3);
    const size_t warnings = count(23179);
    Dictionary parameters;
    if (c.extendSession) parameters["extend_session"] = *c.extendSession;
    log("level_up", parameters);
    EXPECT_EQ(reporter_->starts, c.starts);
    EXPECT_EQ(reporter_->extensions, c.extensions);
    EXPECT_EQ(count(23179) - warnings, c.warned ? 1u : 0u);
    // A new session writes its own "_sid" and "_sno"; "_se" goes with an expired session only.
    EXPECT_EQ(hasProperty("_se"), !c.propertiesRemoved);
    EXPECT_EQ(hasProperty("_sid"), !c.propertiesRemoved);
  }
  const auto names = storedNames();
  // All seven events are stored, whatever the session handling did.
  EXPECT_EQ(std::count(names.begin(), names.end(), "level_up"), 7);
}

TEST_F(EventPipelineTest, AFailedSessionPropertyCleanUpRemovesNothing) {
  useSessionReporter();
  ASSERT_NO_FATAL_FAILURE(start());
  APMMeasurement::setAppActiveQuery([] { return false; });
  onWorker([&] { reporter_->expired = true; });
  setProperty("_sid", 1);
  setProperty("_sno", 2);
  setProperty("_se", 3);
  // Statements that name a property fail, so the first deletion fails. Only the session ID code
  // 23177 is logged, and the rolled-back transaction keeps all three properties.
  StatementFaults faults(engine_->database()->sqliteStore()->sqliteHandle());
  faults.failStatementsContaining("WHERE name=?");
  // Called directly, so only the session step runs.
  onWorker([&] { engine_->processSessionFromEvent(*makeEvent("level_up")); });
  faults.reset();
  EXPECT_EQ(count(23177), 1u);
  EXPECT_TRUE(hasProperty("_sid"));
  EXPECT_TRUE(hasProperty("_sno"));
  EXPECT_TRUE(hasProperty("_se"));
}

TEST_F(EventPipelineTest, ASubscriptionIsStoredOnceAndItsHousekeepingNeverCostsThePurchase) {
  ASSERT_NO_FATAL_FAILURE(start());
  // "subscription" = 1 is what makes these purchases subscriptions, per the comment below.
  const auto purchase = [&](int64_t id) {
    return makeEvent("_iap", {{"subscription", Object::integer(1)},
                              {"_did", Object::integer(id)},
                              {"product_id", Object("monthly")}});
  };
  log(purchase(42));
  // The second purchase with ID 42 is dropped with one 23182 duplicate log.
  log(purchase(42));
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"_iap"}));
  EXPECT_EQ(count(23182), 1u);
  // The ID is kept as its text in the subscriptions table.
  EXPECT_EQ(shell("SELECT subscription_id FROM subscriptions;"), "42\n");

  // The trim of old subscription IDs fails: logged, and the new purchase is kept.
  StatementFaults faults(engine_->database()->sqliteStore()->sqliteHandle());
  // Only the trim fails; the insert of 43 goes through.
  faults.failStatementsContaining("DELETE FROM subscriptions");
  log(purchase(43));
  faults.reset();
  EXPECT_EQ(count(23183), 1u);
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"_iap", "_iap"}));

  // Not a subscription (no "subscription" = 1): never de-duplicated.
  log(makeEvent("_iap", {{"_did", Object::integer(42)}}));
  log(makeEvent("_iap", {{"_did", Object::integer(42)}}));
  EXPECT_EQ(storedNames().size(), 4u);
}

TEST_F(EventPipelineTest, FeatureRolloutMarkersAreDeduplicatedAndTravelWithExceptionsAndSessionStarts) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto persisted = APMPersistedConfig::sharedInstance();
  const auto marker = [&](std::optional<Object> rollouts) {
    Dictionary parameters;
    if (rollouts) parameters["_ffr"] = *rollouts;
    return makeEvent("_ssr", parameters, "auto");
  };
  struct Step {
    const char* label;
    std::optional<Object> rollouts;
    bool stored;
    std::optional<std::string> persistedAfter;
  };
  // The steps run in order, each on the state the previous step left. An absent value while one is
  // set clears it, as does a number.
  const Step steps[] = {
      {"unset, no value: a duplicate", std::nullopt, false, std::nullopt},
      {"unset, empty: a duplicate", Object(""), false, std::nullopt},
      {"a new value", Object("exp_a"), true, "exp_a"},
      {"the same value: a duplicate", Object("exp_a"), false, "exp_a"},
      {"another value", Object("exp_b"), true, "exp_b"},
      {"no value while set: unsets", std::nullopt, true, std::nullopt},
      {"a number: not a string, unsets", Object::integer(5), true, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    const size_t before = rawEvents().size();
    log(marker(step.rollouts));
    EXPECT_EQ(rawEvents().size() - before, step.stored ? 1u : 0u);
    EXPECT_EQ(persisted->tamsorelFeatureRollouts(), step.persistedAfter);
  }
  // Three duplicates were dropped, and one number was logged as not a string.
  EXPECT_EQ(count(23191), 3u);
  EXPECT_EQ(count(23190), 1u);

  log(marker(Object("exp_c")));
  // The exception carries the value from the last kept marker.
  log(makeEvent("_ae", {}, "auto"));
  EXPECT_EQ(plain(*lastStored(), "_ffr"), Object("exp_c"));
  // A session start writes the marker before itself.
  log(makeEvent("_s", {{"_sid", Object::integer(1700000000)}, {"_sno", Object::integer(3)}}, "auto"));
  const auto names = storedNames();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "_ssr");
  EXPECT_EQ(names.back(), "_s");
  EXPECT_EQ(plain(*rawEvents()[names.size() - 2]->rawEvent(), "_ffr"), Object("exp_c"));
}

TEST_F(EventPipelineTest, BlockListedEventsAreDroppedWithAnErrorEventUnlessASwitchBlocksThem) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    const char* label;
    std::string name;
    Dictionary settings;
    bool errorEvent;
  };
  // Every case is rejected. Only the first also produces an error event: the second is the error
  // event itself, and the other two have a switch on.
  const Case cases[] = {
      {"listed by its event configuration", "blocked_event", {}, true},
      {"the error event itself", "_err", {}, false},
      {"public names blocked by the switch", "any_public", {{"measurement.upload.blacklist_public", Object("1")}}, false},
      {"internal names blocked by the switch", "_internal", {{"measurement.upload.blacklist_internal", Object("1")}},
       false},
  };
  // The event configurations list "blocked_event" and "_err"; other names follow the switches.
  APMEventConfigQueries::Answers answers;
  // Blocks two names outright, and decides any other name by the public or internal switch.
  answers.isEventBlocklisted = [](const std::string& name) {
    if (name == "blocked_event" || name == "_err") return true;
    const auto config = APMMeasurement::remoteConfig();
    return APMIsPublicName(name) ? config->blocklistPublic() : config->blocklistInternal();
  };
  APMEventConfigQueries::setAnswersForTesting(answers);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case replaces the cached settings, so a switch from one case does not carry into the
    // next.
    engine_->engineRemoteConfig()->replaceCachedSettings(c.settings);
    const size_t rejected = count(23052);
    const size_t errors = errorEvents().size();
    // The error event is logged with its own "_err" parameter.
    log(makeEvent(c.name, c.name == "_err" ? Dictionary{{"_err", Object::integer(3)}} : Dictionary{}, "auto"));
    EXPECT_EQ(count(23052) - rejected, 1u);
    ASSERT_EQ(errorEvents().size() - errors, c.errorEvent ? 1u : 0u);
    if (c.errorEvent) {
      const Dictionary error = errorEvents().back();
      // The error event names the blocked event in "_ev".
      EXPECT_EQ(APMParameterValue(error, "_err")->int64Value(), 11);
      EXPECT_EQ(APMParameterValue(error, "_ev")->stringValue(), c.name);
    }
  }
  EXPECT_TRUE(storedNames().empty());
  // Not listed: stored.
  engine_->engineRemoteConfig()->replaceCachedSettings({});
  log("level_up");
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"level_up"}));
}

TEST_F(EventPipelineTest, InternalEventsGetTheDefaultParametersAndReachTheListeners) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<std::shared_ptr<APMEvent>> heard;
  // Records every event the listeners hear of.
  APMMeasurement::setEventListenerNotifier([&](const std::shared_ptr<APMEvent>& event) { heard.push_back(event); });
  APMPersistedConfig::sharedInstance()->setDefaultEventParameters(
      Dictionary{{"team", Object("red")}, {"level", Object::integer(1)}, {"zub_campaign", Object("spring")}});
  struct Case {
    std::string name;
    bool team, zub;
  };
  // "_s" takes every default, "_cmp" loses the zub one, and "_err" takes none.
  const Case cases[] = {{"_s", true, true}, {"_cmp", true, false}, {"_err", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto event = makeEvent(c.name, {{"level", Object::integer(9)}}, "auto");
    // Called directly on the worker, so the default-parameter step runs first.
    onWorker([&] { engine_->handleInternalEventOnWorkerQueue(event); });
    const auto stored = lastStored();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name(), c.name);
    EXPECT_EQ(plain(*stored, "team").has_value(), c.team);
    EXPECT_EQ(plain(*stored, "zub_campaign").has_value(), c.zub);
    EXPECT_EQ(plain(*stored, "level"), Object::integer(9));  // its own parameter wins
    ASSERT_FALSE(heard.empty());
    // The listeners get the same pointer that was handled.
    EXPECT_EQ(heard.back(), event);
  }
  APMMeasurement::setEventListenerNotifier(nullptr);
}

// ---- event editing ----

using namespace script_test;

// Builds a script call of reg with a numeric first argument, the callback and its options map.
E Reg(E callback, std::vector<std::pair<std::string, E>> options) {
  return S("reg", {N(0), std::move(callback), MapOf(std::move(options))});
}
// An edit callback registered at priority 1.
E Edit(std::vector<E> body) {
  return Reg(Fn("", {"e"}, std::move(body)), {{"type", Str("edit")}, {"priority", N(1)}});
}
E Create(std::vector<E> body) { return Reg(Fn("", {"e"}, std::move(body)), {{"type", Str("create")}}); }
// Logs a new event from a script, stamped with the handled event's timestamp.
E LogEvent(const std::string& name, std::vector<std::pair<std::string, E>> parameters) {
  return S("logEvent", {Str(name), Call(Var("e"), "getTimestamp"), MapOf(std::move(parameters))});
}

// Every program first binds reg and logEvent from the internal modules, then runs the given
// statements. A load error fails the test, but the editing object is still returned.
std::shared_ptr<APMPEventEditing> editingWith(std::vector<E> statements) {
  std::vector<E> program = {Const("reg", Require("internal.registerCallback")),
                            Const("logEvent", Require("internal.eventLogger"))};
  for (auto& statement : statements) program.push_back(std::move(statement));
  auto editing = std::make_shared<APMPEventEditing>();
  platform::Error error;
  editing->loadProgram(*Decode(ProgramOf(program, {})), &error);
  EXPECT_EQ(error.code(), 0) << error.description();
  return editing;
}

TEST_F(EventPipelineTest, EventEditingStoresTheEditedEventFirstThenTheCreatedOnes) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    const char* label;
    std::vector<E> program;
    std::vector<std::string> stored;
    std::vector<std::string> origins;
    std::optional<Object> edited;
    int64_t logCode;
  };
  std::vector<Case> cases;
  // The "_o" parameter of "auto" gives made_two that origin. The other events are stored as "app".
  cases.push_back({"edits and creates two",
                   {Edit({Call(Var("e"), "setParamValue", {Str("edited"), Str("yes")}), Ret(N(0))}),
                    Create({LogEvent("made_one", {{"a", N(1)}}), LogEvent("made_two", {{"_o", Str("auto")}})})},
                   {"level_up", "made_one", "made_two"},
                   {"app", "app", "auto"},
                   Object("yes"),
                   0});
  // The call on null makes the script fail, so neither the edit nor the earlier-registered
  // creation is kept.
  cases.push_back({"a failing script: the event unedited, nothing created",
                   {Create({LogEvent("made_one", {})}),
                    Edit({Call(Var("e"), "setParamValue", {Str("edited"), Str("yes")}), Call(Null(), "x"), Ret(N(0))})},
                   {"level_up"},
                   {"app"},
                   std::nullopt,
                   23223});
  // The renamed event cannot be converted, so the original is stored, followed by the created
  // event.
  cases.push_back({"an edit that leaves no valid event: stored unedited, created ones still",
                   {Edit({Call(Var("e"), "setEventName", {Str("not a valid name!")}), Ret(N(0))}),
                    Create({LogEvent("made_one", {})})},
                   {"level_up", "made_one"},
                   {"app", "app"},
                   std::nullopt,
                   23295});
  // Only the badly named event is dropped; its neighbours are stored in order.
  cases.push_back({"an invalid created event is dropped alone",
                   {Create({LogEvent("made_one", {}), LogEvent("bad name!", {}), LogEvent("made_two", {})})},
                   {"level_up", "made_one", "made_two"},
                   {"app", "app", "app"},
                   std::nullopt,
                   23296});
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto editing = editingWith(std::move(c.program));
    APMEventConfigQueries::Answers answers;
    answers.eventEditing = [editing] { return editing; };
    APMEventConfigQueries::setAnswersForTesting(answers);
    // Stored events are cleared so that each case reads only its own.
    ASSERT_TRUE(engine_->database()->deleteRawEventsWithMaxRowID(INT64_MAX, nullptr));
    clearSteps();
    // Log counts are compared as differences, since earlier cases may have logged the same code.
    const size_t logged = c.logCode ? count(c.logCode) : 0;
    log("level_up", {{"level", Object::integer(2)}});
    const auto stored = rawEvents();
    std::vector<std::string> names, origins;
    for (const auto& raw : stored) {
      names.push_back(raw->rawEvent()->name());
      origins.push_back(raw->rawEvent()->origin());
    }
    EXPECT_EQ(names, c.stored);
    EXPECT_EQ(origins, c.origins);
    ASSERT_FALSE(stored.empty());
    // The first stored event is always the handled one, edited or not, and it keeps its "level".
    EXPECT_EQ(plain(*stored.front()->rawEvent(), "edited"), c.edited);
    EXPECT_EQ(plain(*stored.front()->rawEvent(), "level"), Object::integer(2));
    if (c.logCode) {
      EXPECT_EQ(count(c.logCode) - logged, 1u);
    }
    // Every path, a failed edit too, ends with a new upload schedule.
    EXPECT_TRUE(ranStep("updateSchedule"));
  }
}

}  // namespace
