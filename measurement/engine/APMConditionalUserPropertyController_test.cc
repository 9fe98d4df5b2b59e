/*
 * Drives the shared controller through a running engine: each case stores requests with set, moves
 * time with fastForwardBy, hands events to processEventOnWorkerQueue and then reads back the
 * stored rows, the user properties and the pipeline steps recorded since clearSteps. Every
 * database read or raw SQL statement runs as a block on the worker queue followed by runUntilIdle,
 * so it sees what the controller's posted work left behind and never races it. All requests come
 * from one helper that names their three events after the property, and writes() reduces the
 * recorded steps to the ones the controller caused. The controller is process-wide and its state
 * lives in the database, so table-driven cases empty both tables and clear the steps between rows.
 */
#include "measurement/engine/APMConditionalUserPropertyController.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/storage/APMConditionalUserProperty.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "measurement/testing/engine_fixture.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/dispatch.h"

namespace {

using Property = std::shared_ptr<APMConditionalUserProperty>;
using Events = std::vector<std::shared_ptr<APMEvent>>;

constexpr const char* kOrigin = "fiam";

// The event is stamped with the time at the call and comes from origin "app"; a failed
// construction is reported but still returned, so the caller gets null rather than an early
// return.
std::shared_ptr<APMEvent> event(const std::string& name) {
  auto made = APMEvent::initWithOrigin("app", false, name, platform::now(), 0, {});
  EXPECT_TRUE(made) << name;
  return made;
}

// A request from kOrigin. Its triggered, timed-out and expired events are named "t_", "o_" and
// "x_" followed by the property's name, so the written events tell whose they are.
Property request(const std::string& name, std::optional<std::string> value = "on", const std::string& trigger = "",
                 double triggerTimeout = 60, double timeToLive = 3600) {
  // Defaults make a request with a value and no trigger name, which set activates at once; passing
  // std::nullopt for the value leaves it unset, which setConditionalUserProperty turns into a
  // removal.
  auto made = std::make_shared<APMConditionalUserProperty>();
  made->setName(name);
  made->setOrigin(kOrigin);
  if (value) made->setValue(APMValue::initWithString(*value));
  made->setTriggerEventName(trigger);
  made->setTriggerTimeout(triggerTimeout);
  made->setTimeToLive(timeToLive);
  made->setTriggeredEvent(event("t_" + name));
  made->setTimedOutEvent(event("o_" + name));
  made->setExpiredEvent(event("x_" + name));
  return made;
}

// An absent answer yields an empty list, the same as an empty answer, so the tests that must tell
// them apart assert on the answer first.
std::vector<std::string> namesOf(const std::optional<std::vector<Property>>& properties) {
  std::vector<std::string> names;
  if (properties) {
    for (const Property& property : *properties) names.push_back(property->name());
  }
  return names;
}

class ConditionalUserPropertyTest : public vlx::test::EngineTest {
 protected:
  void SetUp() override {
    engine_ = startEngine();
    ASSERT_TRUE(engine_);
    // Steps recorded while the engine started would otherwise show up in the first writes() of
    // every test.
    clearSteps();
  }

  static APMConditionalUserPropertyController& controller() {
    return *APMConditionalUserPropertyController::sharedInstance();
  }

  // The request is filed under its own name; runUntilIdle lets the posted worker-queue block
  // finish before the caller looks at any state. An ASSERT failing inside this helper returns only
  // from the helper, not from the test.
  void set(const Property& property) {
    controller().setConditionalUserProperty(property, property->name());
    ASSERT_TRUE(runUntilIdle());
  }

  void onWorkerQueue(std::function<void()> block) {
    engine_->scheduler()->scheduleOnWorkerQueueBlockID("test", std::move(block));
    ASSERT_TRUE(runUntilIdle());
  }

  // What the pipeline does with every event it writes.
  std::optional<Events> process(const std::string& name) {
    std::optional<Events> result;
    // The event is made inside the block, so its timestamp is the time when the worker runs it;
    // the result is captured by reference, which holds because runUntilIdle returns only after the
    // block ran. A std::nullopt result means processing failed or the block never ran.
    onWorkerQueue([&] { result = controller().processEventOnWorkerQueue(event(name)); });
    return result;
  }

  void sql(const std::string& statement) {
    // Raw statements go through the worker queue like the controller's own writes, so a test can
    // corrupt or guard the tables in between without a race.
    onWorkerQueue([&] { EXPECT_TRUE(engine_->database()->sqliteStore()->executeSQL(statement, nullptr)) << statement; });
  }

  // Empties both tables between the cases of a table.
  void forgetAll() {
    sql("DELETE FROM conditional_properties;");
    sql("DELETE FROM user_attributes;");
  }

  // Stored state, read on the worker queue: the queues are idle, but an upload's answer can still
  // arrive from the network and use the database on the worker.
  Property row(const std::string& name) {
    // The outer optional is empty only when the read fails, which fails the test; a missing row is
    // an inner null, which the function hands back as nullptr so callers can expect its absence.
    std::optional<Property> stored;
    onWorkerQueue([&] { stored = engine_->database()->conditionalUserPropertyWithName(name, nullptr); });
    EXPECT_TRUE(stored) << name;
    return stored ? *stored : nullptr;
  }
  // Whether the stored row is active; none when there is no row (a failure of its own).
  std::optional<bool> rowIsActive(const std::string& name) {
    const Property stored = row(name);
    // Gives std::optional<bool> so a test can compare against true or false and a missing row
    // fails the comparison instead of reading as inactive.
    return stored ? std::optional<bool>(stored->isActive()) : std::nullopt;
  }
  std::shared_ptr<const APMUserAttribute> userProperty(const std::string& name) {
    std::optional<std::shared_ptr<const APMUserAttribute>> stored;
    // Same pattern as row: a failed read fails the test, an absent user property comes back as
    // nullptr.
    onWorkerQueue([&] { stored = engine_->database()->userAttributeWithName(name, nullptr); });
    EXPECT_TRUE(stored) << name;
    return stored ? *stored : nullptr;
  }
  std::optional<double> userPropertySetAt(const std::string& name) {
    auto attribute = userProperty(name);
    return attribute ? std::optional<double>(attribute->lastSetTimestamp()) : std::nullopt;
  }
  std::optional<std::string> userPropertyValue(const std::string& name) {
    auto attribute = userProperty(name);
    // No value is reported both when the user property is missing and when it has no value.
    return attribute && attribute->value() ? attribute->value()->stringValue() : std::nullopt;
  }

  // The events the controller handed to the pipeline's two write steps since the last
  // clearSteps. The pipeline's writeEvent goes on to writeFilteredEvent with the same event; that
  // second step is the pipeline's, not the controller's, and is left out.
  std::vector<std::string> writes() const {
    // Example: steps writeEvent:t_p1, writeFilteredEvent:t_p1, writeFilteredEvent:x_p1 give
    // writeEvent:t_p1 and writeFilteredEvent:x_p1; the first is a full write, the second an event
    // the controller sent straight to the filtered step.
    std::vector<std::string> found;
    std::string lastWritten;
    for (const std::string& step : steps()) {
      if (step.starts_with("writeEvent:")) {
        found.push_back(step);
        lastWritten = step.substr(std::string("writeEvent:").size());
      } else if (step.starts_with("writeFilteredEvent:")) {
        const std::string name = step.substr(std::string("writeFilteredEvent:").size());
        // Only the first filtered step after a matching write is dropped; clearing lastWritten
        // makes a second filtered step of the same name count as the controller's own.
        if (name == lastWritten) {
          lastWritten.clear();
        } else {
          found.push_back(step);
        }
      }
    }
    return found;
  }

  // Counts every captured entry of the code since the capture began or was last cleared, so table
  // cases that do not clear it compare differences.
  size_t count(int64_t code) const { return capture_.entriesWithCode(code).size(); }

  std::shared_ptr<APMMeasurement> engine_;
  APMMonitorCapture capture_;
};

TEST_F(ConditionalUserPropertyTest, AnImmediateRequestActivatesAtOnceAndExpiresAfterItsTimeToLive) {
  // The exact equalities with created below hold only while time does not move between set and the
  // reads; only fastForwardBy moves it.
  const double created = platform::now();
  set(request("p1", "one", "", 60, 100));
  set(request("p2", "two", "", 60, 100));

  for (const auto& [name, value] : {std::pair<std::string, std::string>{"p1", "one"}, {"p2", "two"}}) {
    SCOPED_TRACE(name);
    const auto attribute = userProperty(name);
    ASSERT_TRUE(attribute);
    EXPECT_EQ(attribute->value()->stringValue(), value);
    EXPECT_EQ(attribute->origin(), kOrigin);
    EXPECT_EQ(attribute->lastSetTimestamp(), created);
    const Property stored = row(name);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->isActive());
    EXPECT_EQ(stored->triggeredTimestamp(), created);
  }
  // The triggered events go through the whole pipeline, so they can trigger other properties.
  EXPECT_EQ(writes(), (std::vector<std::string>{"writeEvent:t_p1", "writeEvent:t_p2"}));

  clearSteps();
  // At 100 seconds after triggering, a time to live of 100 has not yet passed: the row stays and
  // nothing is written. One second later both properties expire.
  ASSERT_TRUE(fastForwardBy(100));
  auto result = process("tick");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->empty());
  EXPECT_TRUE(row("p1"));
  EXPECT_TRUE(writes().empty());

  ASSERT_TRUE(fastForwardBy(1));
  result = process("tick");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->empty());
  for (const char* name : {"p1", "p2"}) {
    EXPECT_FALSE(row(name)) << name;
    EXPECT_FALSE(userProperty(name)) << name;
  }
  // Written straight to the filtered step, in the order they were stored.
  EXPECT_EQ(writes(), (std::vector<std::string>{"writeFilteredEvent:x_p1", "writeFilteredEvent:x_p2"}));
  EXPECT_EQ(count(kAPMCUPCodeExpired), 2u);
}

TEST_F(ConditionalUserPropertyTest, APendingRequestFiresOnItsTriggerWithinTheTimeoutAndTimesOutAfterIt) {
  enum Outcome { kTriggered, kTimedOut, kPending };
  struct Case {
    const char* name;
    double after;
    const char* event;
    Outcome outcome;
  };
  // at_limit shows the trigger timeout is inclusive: 60 seconds after creation the event still
  // fires. too_late is removed by the time-out step, which runs before activation in the same
  // pass, so the late purchase finds nothing waiting.
  const Case cases[] = {
      {"in_time", 30, "purchase", kTriggered},
      {"at_limit", 60, "purchase", kTriggered},
      // Removed by the time-out step of the very event that came too late.
      {"too_late", 61, "purchase", kTimedOut},
      {"other_event", 30, "tick", kPending},
      {"other_late", 61, "tick", kTimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set(request(c.name, "on", "purchase", 60));
    // Read after set; since no time passed, it equals the stored creation time.
    const double created = platform::now();
    ASSERT_TRUE(row(c.name));
    EXPECT_FALSE(row(c.name)->isActive());
    EXPECT_FALSE(userProperty(c.name));
    EXPECT_TRUE(writes().empty());

    ASSERT_TRUE(fastForwardBy(c.after));
    const auto result = process(c.event);
    ASSERT_TRUE(result);
    const Property stored = row(c.name);
    switch (c.outcome) {
      case kTriggered: {
        // Handed back for the pipeline to write after the event itself.
        ASSERT_EQ(result->size(), 1u);
        const auto& triggered = result->front();
        EXPECT_EQ(triggered->name(), std::string("t_") + c.name);
        EXPECT_EQ(triggered->origin(), kOrigin);
        // The triggered event comes back with the property's origin and the trigger time, not with
        // the origin and time it was made with in request.
        EXPECT_EQ(triggered->timestamp(), created + c.after);
        EXPECT_EQ(userPropertyValue(c.name), "on");
        EXPECT_EQ(userPropertySetAt(c.name), created + c.after);
        ASSERT_TRUE(stored);
        EXPECT_TRUE(stored->isActive());
        EXPECT_EQ(stored->triggeredTimestamp(), created + c.after);
        EXPECT_TRUE(writes().empty());
        break;
      }
      case kTimedOut:
        EXPECT_TRUE(result->empty());
        EXPECT_FALSE(stored);
        EXPECT_FALSE(userProperty(c.name));
        EXPECT_EQ(writes(), std::vector<std::string>{std::string("writeFilteredEvent:o_") + c.name});
        break;
      case kPending:
        EXPECT_TRUE(result->empty());
        ASSERT_TRUE(stored);
        EXPECT_FALSE(stored->isActive());
        EXPECT_FALSE(userProperty(c.name));
        EXPECT_TRUE(writes().empty());
        break;
    }
    // The capture is not cleared here, so codes logged by earlier rows stay counted.
    forgetAll();
    clearSteps();
  }
}

TEST_F(ConditionalUserPropertyTest, AdImpressionTriggersWhatWaitsForItsInternalNameOnlyWhenNothingWaitsForItself) {
  // With only the "_ai" waiter stored, an ad_impression event activates it; once something waits
  // for "ad_impression" itself, only that one fires and the "_ai" waiter stays pending. Either way
  // exactly one triggered event comes back.
  for (bool somethingWaitsForPublicName : {false, true}) {
    SCOPED_TRACE(somethingWaitsForPublicName);
    set(request("waits_ai", "on", "_ai"));
    if (somethingWaitsForPublicName) set(request("waits_public", "on", "ad_impression"));
    const auto result = process("ad_impression");
    ASSERT_TRUE(result);
    EXPECT_EQ(rowIsActive("waits_ai"), !somethingWaitsForPublicName);
    if (somethingWaitsForPublicName) {
      EXPECT_EQ(rowIsActive("waits_public"), true);
    }
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ(result->front()->name(), somethingWaitsForPublicName ? "t_waits_public" : "t_waits_ai");
    forgetAll();
  }
}

TEST_F(ConditionalUserPropertyTest, ASetRequestForAnActiveNameKeepsTheStoredActivation) {
  const double created = platform::now();
  set(request("p", "v1", "", 60, 100));
  // Ten seconds pass so that a creation or triggered time taken from the second request would
  // differ from created and be caught.
  ASSERT_TRUE(fastForwardBy(10));
  clearSteps();

  Property again = request("p", "v2", "purchase", 30, 500);
  // The different origin is accepted with a DifferentOrigin log, but the stored origin stays
  // kOrigin.
  again->setOrigin("other");
  again->setTriggeredEvent(event("t_again"));
  again->setTimedOutEvent(event("o_again"));
  again->setExpiredEvent(event("x_again"));
  set(again);

  const Property stored = row("p");
  ASSERT_TRUE(stored);
  // Kept from the stored activation.
  EXPECT_TRUE(stored->isActive());
  EXPECT_EQ(stored->origin(), kOrigin);
  EXPECT_EQ(stored->creationTimestamp(), created);
  EXPECT_EQ(stored->triggeredTimestamp(), created);
  EXPECT_EQ(stored->triggerEventName(), "");
  EXPECT_EQ(stored->triggerTimeout(), 60);
  ASSERT_TRUE(stored->triggeredEvent());
  EXPECT_EQ(stored->triggeredEvent()->name(), "t_p");
  // Taken from the request.
  EXPECT_EQ(stored->value()->stringValue(), "v2");
  EXPECT_EQ(stored->timeToLive(), 500);
  EXPECT_EQ(stored->timedOutEvent()->name(), "o_again");
  EXPECT_EQ(stored->expiredEvent()->name(), "x_again");
  // The user property is not rewritten and nothing is logged as triggered.
  EXPECT_EQ(userPropertyValue("p"), "v1");
  EXPECT_EQ(userPropertySetAt("p"), created);
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(count(kAPMCUPCodeDifferentOrigin), 1u);
}

TEST_F(ConditionalUserPropertyTest, ASetRequestForAPendingNameRestartsItsTriggerTimeout) {
  set(request("p", "on", "purchase", 60));
  ASSERT_TRUE(fastForwardBy(50));
  set(request("p", "on", "purchase", 60));
  ASSERT_TRUE(fastForwardBy(50));
  const auto result = process("purchase");
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ(rowIsActive("p"), true);
}

TEST_F(ConditionalUserPropertyTest, RemovalsDeleteTheRowTheUserPropertyOfAnActiveOneAndLogTheRequestsEvent) {
  enum Stored { kNone, kPending, kActive };
  struct Case {
    const char* label;
    Stored stored;
    bool bySetWithoutValue;
    std::vector<std::string> expectedWrites;
    bool userPropertyRemains;
  };
  // A pending property does not own the user property of its name, so clearing it leaves "mine" in
  // place; an active one owns it, so removal deletes it. A clear logs the clear event through the
  // full pipeline; a set without value logs the request's expired event.
  const Case cases[] = {
      {"nothing stored", kNone, false, {}, true},
      {"pending, cleared", kPending, false, {"writeEvent:clear_p"}, true},
      {"active, cleared", kActive, false, {"writeEvent:clear_p"}, false},
      {"active, set without value", kActive, true, {"writeEvent:x_p"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A user property of that name that a pending property does not own.
    if (c.stored != kActive) {
      // Written directly, with origin "app" and timestamp 1, before the property is stored; an
      // active property writes its own user property instead.
      onWorkerQueue([&] {
        auto attribute = APMUserAttribute::initWithOrigin("app", "p", APMValue::initWithString("mine"), 1);
        EXPECT_TRUE(engine_->database()->updateUserAttribute(attribute, nullptr));
      });
    }
    if (c.stored != kNone) set(request("p", "on", c.stored == kPending ? "purchase" : ""));
    clearSteps();
    // Read before the removal so the check below counts only this case's log.
    const size_t nonexistentBefore = count(kAPMCUPCodeRemoveNonexistent);

    if (c.bySetWithoutValue) {
      set(request("p", std::nullopt));
    } else {
      controller().clearConditionalUserPropertyWithClearEvent(event("clear_p"), "p");
      ASSERT_TRUE(runUntilIdle());
    }
    EXPECT_FALSE(row("p"));
    EXPECT_EQ(static_cast<bool>(userProperty("p")), c.userPropertyRemains);
    EXPECT_EQ(writes(), c.expectedWrites);
    EXPECT_EQ(count(kAPMCUPCodeRemoveNonexistent) - nonexistentBefore, c.stored == kNone ? 1u : 0u);
    forgetAll();
  }
}

// Both duration bounds are inclusive; NaN and infinities are refused by the same range check as
// values just outside it.
TEST_F(ConditionalUserPropertyTest, RequestsOutsideTheLimitsAreRefusedBeforeAnythingIsScheduled) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    std::string origin;
    std::string value;
    double triggerTimeout;
    double timeToLive;
    int64_t refusedWith;  // 0: accepted
  };
  const Case cases[] = {
      {"lower_bounds", kOrigin, "v", 0.001, 0.001, 0},
      {"upper_bounds", kOrigin, "v", 15552000, 15552000, 0},
      {"timeout_small", kOrigin, "v", 0.0005, 100, kAPMCUPCodeInvalidTriggerTimeout},
      {"timeout_large", kOrigin, "v", 15552000.5, 100, kAPMCUPCodeInvalidTriggerTimeout},
      {"timeout_nan", kOrigin, "v", kNaN, 100, kAPMCUPCodeInvalidTriggerTimeout},
      {"timeout_infinite", kOrigin, "v", kInfinity, 100, kAPMCUPCodeInvalidTriggerTimeout},
      {"ttl_nan", kOrigin, "v", 100, kNaN, kAPMCUPCodeInvalidTimeToLive},
      {"ttl_minus_infinity", kOrigin, "v", 100, -kInfinity, kAPMCUPCodeInvalidTimeToLive},
      // Only the first failed test is logged.
      {"both_out", kOrigin, "v", 0, 0, kAPMCUPCodeInvalidTriggerTimeout},
      {"name_longer_than_24_chars", kOrigin, "v", 100, 100, 13000},
      {"bad_origin", "no good", "v", 100, 100, 13002},
      {"long_value", kOrigin, std::string(37, 'v'), 100, 100, 13000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Property p = request(c.name, c.value, "purchase", c.triggerTimeout, c.timeToLive);
    p->setOrigin(c.origin);
    // Cleared per case so counts below see only this request's checks.
    capture_.clear();
    set(p);
    std::optional<Property> stored;
    onWorkerQueue([&] { stored = engine_->database()->conditionalUserPropertyWithName(c.name, nullptr); });
    ASSERT_TRUE(stored);
    EXPECT_EQ(static_cast<bool>(*stored), c.refusedWith == 0);
    if (c.refusedWith != 0) {
      EXPECT_EQ(count(c.refusedWith), 1u);
    }
    // At most one duration code per request: both_out logs only the trigger timeout, since the
    // first failed check ends the call.
    const size_t durationLogs = count(kAPMCUPCodeInvalidTriggerTimeout) + count(kAPMCUPCodeInvalidTimeToLive);
    EXPECT_EQ(durationLogs, c.refusedWith == kAPMCUPCodeInvalidTriggerTimeout || c.refusedWith == kAPMCUPCodeInvalidTimeToLive
                                ? 1u
                                : 0u);
  }
  // No runUntilIdle: a null request is refused and logged on the calling thread before anything is
  // posted.
  controller().setConditionalUserProperty(nullptr, "p");
  EXPECT_EQ(count(kAPMCUPCodeNilProperty), 1u);
}

TEST_F(ConditionalUserPropertyTest, WithAnalyticsDisabledNothingIsStoredOrAnswered) {
  set(request("kept", "on", "purchase"));
  // Disabling is posted too, so the engine idles before the requests below are made.
  engine_->setEnabled(false);
  ASSERT_TRUE(runUntilIdle());

  set(request("p"));
  controller().clearConditionalUserPropertyWithClearEvent(event("clear_kept"), "kept");
  ASSERT_TRUE(runUntilIdle());
  EXPECT_FALSE(controller().conditionalUserPropertiesWithNamePrefix(std::nullopt, std::nullopt));

  EXPECT_EQ(count(kAPMCUPCodeSetDisabled), 1u);
  EXPECT_EQ(count(kAPMCUPCodeRemoveDisabled), 1u);
  EXPECT_EQ(count(kAPMCUPCodeQueryDisabled), 1u);
  EXPECT_FALSE(row("p"));
  // The row stored before disabling survives the clear, which was refused.
  EXPECT_TRUE(row("kept"));
  EXPECT_TRUE(writes().empty());
}

TEST_F(ConditionalUserPropertyTest, TheQueryAnswersByPrefixAndOriginInTheOrderOfStoring) {
  // Stored in this order on purpose: the answers keep it instead of sorting by name.
  for (const auto& [name, origin] : {std::pair<std::string, std::string>{"b_two", kOrigin},
                                     {"a_one", kOrigin},
                                     {"b_one", "crash"},
                                     {"b_three", kOrigin}}) {
    Property p = request(name, "on", "purchase");
    p->setOrigin(origin);
    set(p);
  }
  struct Case {
    std::optional<std::string> prefix;
    std::optional<std::string> origin;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {"b_two", "a_one", "b_one", "b_three"}},
      {"b", std::nullopt, {"b_two", "b_one", "b_three"}},
      {"b", kOrigin, {"b_two", "b_three"}},
      {"", "crash", {"b_one"}},
      {"zz", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix.value_or("<none>") + " / " + c.origin.value_or("<none>"));
    const auto answer = controller().conditionalUserPropertiesWithNamePrefix(c.prefix, c.origin);
    ASSERT_TRUE(answer);
    EXPECT_EQ(namesOf(answer), c.expected);
  }
}

TEST_F(ConditionalUserPropertyTest, AQueryThatOutlivesItsWaitAnswersNoneAndALateAnswerHarmsNothing) {
  set(request("p", "on", "purchase"));
  // Keeps the worker queue busy past the query's wait.
  platform::Semaphore gate;
  // This block holds the worker queue until signal, so the query's posted block cannot run within
  // its 0.05-second wait.
  engine_->scheduler()->scheduleOnWorkerQueueBlockID("test", [gate]() mutable { gate.wait(60); });

  EXPECT_FALSE(controller().conditionalUserPropertiesWithNamePrefix(std::nullopt, std::nullopt, 0.05));
  // The posted block now answers into state the caller no longer waits on.
  gate.signal();
  ASSERT_TRUE(runUntilIdle());

  const auto answer = controller().conditionalUserPropertiesWithNamePrefix(std::nullopt, std::nullopt);
  EXPECT_EQ(namesOf(answer), std::vector<std::string>{"p"});
}

TEST_F(ConditionalUserPropertyTest, TheQueryOnTheWorkerQueueAnswersAtOnceWithoutPostingItsBlock) {
  set(request("p", "on", "purchase"));
  // Disabled, a posted query block would log 11005 when it ran.
  engine_->setEnabled(false);
  ASSERT_TRUE(runUntilIdle());
  // The outer optional records that the block ran; the inner one is the query's answer, expected
  // to be none.
  std::optional<std::optional<std::vector<Property>>> answer;
  onWorkerQueue([&] { answer = controller().conditionalUserPropertiesWithNamePrefix(std::nullopt, std::nullopt); });
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  EXPECT_EQ(count(kAPMCUPCodeQueryOnWorkerQueue), 1u);
  EXPECT_EQ(count(kAPMCUPCodeQueryDisabled), 0u);
}

TEST_F(ConditionalUserPropertyTest, AnActivationWhoseRowCannotBeStoredLeavesNothingAndLogsNoEvent) {
  onWorkerQueue([&] {
    // Written straight to the database inside one transaction, bypassing the controller's checks,
    // so the creation time must be set by hand; returning false rolls the whole fill back.
    EXPECT_TRUE(engine_->database()->performTransaction([&] {
      for (int i = 0; i < 1000; ++i) {
        // Pending rows created now, with a trigger timeout far away: they neither fire nor time out.
        auto fill = request("fill_" + std::to_string(i), "on", "never", 1e6);
        fill->setCreationTimestamp(platform::now());
        if (!engine_->database()->updateConditionalUserProperty(fill, nullptr)) {
          return false;
        }
      }
      return true;
    }));
  });
  clearSteps();
  set(request("late"));
  EXPECT_FALSE(row("late"));
  EXPECT_FALSE(userProperty("late"));
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(count(kAPMCUPCodeInsertFailed), 1u);
  // An existing name can still be replaced, and activates.
  set(request("fill_0"));
  const auto replaced = row("fill_0");
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->isActive());
  EXPECT_EQ(userPropertyValue("fill_0"), "on");
  EXPECT_EQ(writes(), std::vector<std::string>{"writeEvent:t_fill_0"});
}

TEST_F(ConditionalUserPropertyTest, AnUnreadableRowIsDroppedAndTheOthersStillFire) {
  set(request("good", "on", "purchase"));
  set(request("bad", "on", "purchase"));
  // The triggered_event column of one row is overwritten with bytes that do not decode.
  sql("UPDATE conditional_properties SET triggered_event = x'0aff' WHERE name = 'bad';");

  const auto result = process("purchase");
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ(result->front()->name(), "t_good");
  EXPECT_EQ(rowIsActive("good"), true);
  EXPECT_FALSE(row("bad"));
  // The database deletes the unreadable row and logs that, while the readable row still activates
  // and returns its event.
  EXPECT_EQ(count(APMDatabase::kAPMDatabaseCodeUndecodableRowDeleted), 1u);
}

TEST_F(ConditionalUserPropertyTest, ARequestMarkedActiveWithoutATriggeredTimeCountsFromItsCreation) {
  Property p = request("p", "on", "purchase", 60, 100);
  // The request claims to be active while naming a trigger event; it is stored as active,
  // triggered at its creation time, with its user property written.
  p->setActive(true);
  const double created = platform::now();
  set(p);
  ASSERT_TRUE(row("p"));
  EXPECT_EQ(row("p")->triggeredTimestamp(), created);
  EXPECT_EQ(userPropertySetAt("p"), created);
  // It was not activated by this request, so nothing is logged as triggered.
  EXPECT_TRUE(writes().empty());

  // Its time to live counts from creation: still present at 100 seconds, gone with its user
  // property at 101.
  ASSERT_TRUE(fastForwardBy(100));
  ASSERT_TRUE(process("tick"));
  EXPECT_TRUE(row("p"));
  ASSERT_TRUE(fastForwardBy(1));
  ASSERT_TRUE(process("tick"));
  EXPECT_FALSE(row("p"));
  EXPECT_FALSE(userProperty("p"));
}

// A failed step rolls back the whole processing: an expiry done earlier in the same pass comes
// back, nothing is written, and the next event tries again.
TEST_F(ConditionalUserPropertyTest, AFailedStepRollsBackTheWholeProcessing) {
  struct Case {
    const char* label;
    const char* guard;
    std::string stuckTrigger;
    int64_t code;
  };
  // Each guard refuses one write: the deletion of the timed-out "stuck" row (trigger "never",
  // timeout 10), or its activation, which reaches the table as an insert with active = 1 (trigger
  // "tick", timeout 100). The immediate "live" property has a time to live of 10, so at 11 seconds
  // it is due to expire in the same pass.
  const Case cases[] = {
      {"time-out deletion fails", "BEFORE DELETE ON conditional_properties WHEN OLD.name = 'stuck'", "never",
       kAPMCUPCodeDeleteTimedOutFailed},
      {"activation write fails", "BEFORE INSERT ON conditional_properties WHEN NEW.name = 'stuck' AND NEW.active = 1",
       "tick", kAPMCUPCodeTriggeredUpdateFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    set(request("stuck", "on", c.stuckTrigger, c.stuckTrigger == "never" ? 10 : 100));
    set(request("live", "on", "", 60, 10));
    sql(std::string("CREATE TEMP TRIGGER guard ") + c.guard + " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    ASSERT_TRUE(fastForwardBy(11));
    clearSteps();

    // A failed pass answers none, and none of its timed-out or expired events are written, since
    // they are written only after a commit.
    EXPECT_FALSE(process("tick"));
    EXPECT_EQ(count(c.code), 1u);
    EXPECT_TRUE(writes().empty());
    EXPECT_TRUE(row("live"));
    EXPECT_EQ(userPropertyValue("live"), "on");
    ASSERT_TRUE(row("stuck"));
    EXPECT_FALSE(row("stuck")->isActive());
    EXPECT_FALSE(userProperty("stuck"));

    // Without the guard, the next event retries and the expiry that was rolled back now happens.
    sql("DROP TRIGGER guard;");
    EXPECT_TRUE(process("tick"));
    EXPECT_FALSE(row("live"));
    EXPECT_FALSE(userProperty("live"));
    forgetAll();
    clearSteps();
    capture_.clear();
  }
}

}  // namespace
