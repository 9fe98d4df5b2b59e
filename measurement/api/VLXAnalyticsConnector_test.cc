/*
 * Tests the connector's event rules, its user-property and conditional-user-property passthrough,
 * and its listener routing. Pure rule functions are called directly. The fixtures build on
 * PublicAPITest, whose startAnalytics and runUntilIdle start the engine and drain the queues, and
 * ConditionalUserPropertyTest swaps in a FakeController that records calls. Listener tests push
 * events straight into forwardLoggedEvent and read a shared Recorder of "label:name" entries, so
 * routing, parameter simplification, registration lifetimes, reentrancy and concurrent
 * registration can each be checked. Several tests skip or stop early when frontEndEventsBuilt() is
 * false.
 */
#include "measurement/api/VLXAnalyticsConnector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "measurement/api/APMConditionalUserPropertyControlling.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "measurement/api/VLXAnalytics_test_util.h"
#include "measurement/storage/APMConditionalUserProperty.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"

namespace {

using platform::Array;
using platform::Dictionary;
using platform::Object;
using vlx_analytics_test::PublicAPITest;

// Gives a tagged value's object form, so a parameter dictionary can hold tagged values next to
// plain ones.
Object tagged(const std::shared_ptr<const APMValue>& value) { return value->object(); }

// ---- Logged events ----

struct LoggedEventCase {
  const char* name;
  std::string origin;
  std::string event;
  Dictionary parameters;
  // None: refused.
  std::optional<Dictionary> logged;
};

// Each case gives an origin, an event name, the input parameters and the exact result expected
// from parametersForLoggedEvent; the case name labels any failure.
TEST(VLXAnalyticsConnectorRulesTest, WhatSiblingLibrariesMayLog) {
  const Dictionary medium{{"medium", "email"}};
  // Campaign events are refused from "app", "auto" and "am"; only four origins get "_cis", and
  // "wqe" shows a caller's "_cis" being replaced. "_r" is added only for "_ae" from "wqf", while a
  // caller-supplied "_r" or "_dbg" gets the whole event refused, as do "_s", "_e", "_f" and an
  // empty name.
  const std::vector<LoggedEventCase> cases = {
      {"app origin", "app", "_cmp", medium, std::nullopt},
      {"auto origin", "auto", "_cmp", medium, std::nullopt},
      {"ad exposure origin", "am", "_cmp", medium, std::nullopt},
      {"campaign from cloud messaging", "wqa", "_cmp", medium,
       Dictionary{{"medium", "email"}, {"_cis", "wqa_integration"}}},
      {"campaign from dynamic links", "wqb", "_cmp", {}, Dictionary{{"_cis", "wqb_integration"}}},
      {"campaign from in-app messaging", "wqcd", "_cmp", {}, Dictionary{{"_cis", "wqcd_integration"}}},
      {"campaign from remote config replaces _cis", "wqe", "_cmp", {{"_cis", "mine"}},
       Dictionary{{"_cis", "wqe_integration"}}},
      {"campaign from crash reporting", "wqf", "_cmp", medium, medium},
      {"campaign from crash", "crash", "_cmp", medium, medium},
      {"app exception from crash reporting", "wqf", "_ae", {{"fatal", Object::integer(1)}},
       Dictionary{{"fatal", Object::integer(1)}, {"_r", Object::integer(1)}}},
      {"app exception from elsewhere", "crash", "_ae", {}, Dictionary{}},
      {"caller's realtime flag", "wqf", "_ae", {{"_r", Object::integer(1)}}, std::nullopt},
      {"caller's debug flag", "wqa", "_cmp", {{"_dbg", Object::integer(1)}}, std::nullopt},
      {"session start", "wqf", "_s", {}, std::nullopt},
      {"engagement", "wqa", "_e", {}, std::nullopt},
      {"first open", "wqa", "_f", {}, std::nullopt},
      {"empty name", "wqa", "", {}, std::nullopt},
      {"ordinary event", "wqcd", "_iapc", medium, medium},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VLXAnalyticsConnector::parametersForLoggedEvent(c.origin, c.event, c.parameters), c.logged) << c.name;
  }
}

class ConnectorTest : public PublicAPITest {
 protected:
  // Each test gets a fresh connector, so listener tables and tokens never carry over from one test
  // to the next.
  std::shared_ptr<VLXAnalyticsConnector> connector_ = VLXAnalyticsConnector::create();
};

TEST_F(ConnectorTest, LoggedEventsReachTheFrontEndUnderTheLibrarysOrigin) {
  ASSERT_TRUE(startAnalytics());
  // Of these four calls only the first passes the rules; the others must never reach the front
  // end.
  connector_->logEventWithOrigin("wqa", "_cmp", {{"medium", "email"}});
  connector_->logEventWithOrigin("app", "_cmpapp", {});
  connector_->logEventWithOrigin("wqf", "_s", {});
  connector_->logEventWithOrigin("wqf", "_ae_bad", {{"_r", Object::integer(1)}});
  ASSERT_TRUE(runUntilIdle());
  EXPECT_TRUE(handedOverEvent("wqa", "_cmp"));
  EXPECT_FALSE(handedOverEvent("app", "_cmpapp"));
  EXPECT_FALSE(handedOverEvent("wqf", "_s"));
  EXPECT_FALSE(handedOverEvent("wqf", "_ae_bad"));
  // The front end's stand-in shows the parameters too.
  for (const auto& call : calls("logInternalEventWithOrigin")) {
    // Since only the accepted campaign event may be recorded, every recorded call must carry its
    // parameters with "_cis" added.
    ASSERT_EQ(call.arguments.size(), 3u);
    EXPECT_EQ(call.arguments[2], Object(Dictionary{{"medium", "email"}, {"_cis", "wqa_integration"}}));
  }
}

// ---- User properties ----

TEST_F(ConnectorTest, UserPropertiesAreSetOnlyWhenTheRulesAllow) {
  const auto engine = startAnalytics();
  ASSERT_TRUE(engine);
  // The checks are case-sensitive, so "_ltv_USD" is refused while "_ltv_usd" passes; the "app"
  // origin is refused outright.
  connector_->setUserPropertyWithOrigin("wqa", "_ln", Object("campaign_1"));
  connector_->setUserPropertyWithOrigin("wqb", "_lnb", Object("kept"));
  connector_->setUserPropertyWithOrigin("app", "favorite_food", Object("pizza"));
  connector_->setUserPropertyWithOrigin("wqa", "_ltv_USD", Object::integer(5));
  connector_->setUserPropertyWithOrigin("wqa", "_ltv_usd", Object::integer(6));
  ASSERT_TRUE(runUntilIdle());
  if (!frontEndEventsBuilt()) GTEST_SKIP() << "the front end's setInternalUserProperty is a stand-in";
  // Reads a stored attribute through the engine's asynchronous lookup, draining the queues before
  // returning what the callback found.
  const auto stored = [&](const std::string& name) {
    std::shared_ptr<const APMUserAttribute> found;
    engine->userAttributeWithName(name, [&found](std::shared_ptr<const APMUserAttribute> a) { found = std::move(a); });
    EXPECT_TRUE(runUntilIdle());
    return found;
  };
  ASSERT_TRUE(stored("_ln"));
  // The stored attribute keeps the library's origin.
  EXPECT_EQ(stored("_ln")->origin(), "wqa");
  EXPECT_TRUE(stored("_lnb"));
  EXPECT_FALSE(stored("favorite_food"));
  EXPECT_FALSE(stored("_ltv_USD"));
  EXPECT_TRUE(stored("_ltv_usd"));
}

TEST(VLXAnalyticsConnectorRulesTest, SiblingLibrariesReadFirstOpenTimeAndPublicProperties) {
  // Of the internal names only "_fot" survives, alongside the public names; "_ln", "_sid" and
  // "_lte" are held back.
  const Dictionary all{{"_fot", Object::integer(1767225600000)}, {"_ln", "c"},   {"_sid", Object::integer(7)},
                       {"favorite_food", "pizza"},                 {"_lte", "1"}, {"level", Object::integer(3)}};
  EXPECT_EQ(VLXAnalyticsConnector::filteredUserProperties(all),
            (Dictionary{{"_fot", Object::integer(1767225600000)}, {"favorite_food", "pizza"}, {"level", Object::integer(3)}}));
}

TEST_F(ConnectorTest, UserPropertiesAreReadFilteredOnTheConnectorQueue) {
  const auto engine = startAnalytics();
  ASSERT_TRUE(engine);
  if (!frontEndEventsBuilt()) GTEST_SKIP() << "the front end's userPropertiesIncludingInternal is a stand-in";
  const double now = platform::now();
  // One internal and one public attribute; only the public one should reach the library.
  engine->setUserAttribute(APMUserAttribute::initWithOrigin("auto", "_sid", APMValue::initWithInt64(7), now));
  engine->setUserAttribute(APMUserAttribute::initWithOrigin("app", "favorite_food", APMValue::initWithString("pizza"), now));
  ASSERT_TRUE(runUntilIdle());
  std::optional<Dictionary> answer;
  bool onConnectorQueue = false;
  // The callback records whether it runs on the connector queue, the queue
  // getUserPropertiesWithCallback asks the front end to use.
  connector_->getUserPropertiesWithCallback([&](Dictionary properties) {
    onConnectorQueue = VLXAnalyticsConnector::connectorQueue()->isCurrent();
    answer = std::move(properties);
  });
  ASSERT_TRUE(runUntilIdle());
  ASSERT_TRUE(answer);
  EXPECT_TRUE(onConnectorQueue);
  EXPECT_EQ(answer->count("_sid"), 0u);
  EXPECT_EQ(answer->count("favorite_food"), 1u);
}

TEST_F(ConnectorTest, TheUserPropertyLimitIsAnsweredAtOnceEvenBeforeStartAndOnTheConnectorQueue) {
  // No measurement instance exists yet, and the limit is still answered without starting anything.
  EXPECT_FALSE(APMMeasurement::hasSharedInstance());
  EXPECT_EQ(connector_->maxUserProperties("wqa"), 25);
  EXPECT_EQ(connector_->maxUserProperties(""), 0);
  int32_t onQueue = -1;
  // sync on the connector queue completes because maxUserProperties never dispatches back onto
  // that queue.
  VLXAnalyticsConnector::connectorQueue()->sync([&] { onQueue = connector_->maxUserProperties("wqcd"); });
  EXPECT_EQ(onQueue, 25);
}

// ---- Conditional user properties ----

class FakeController : public APMConditionalUserPropertyControlling {
 public:
  struct Set {
    std::shared_ptr<const APMConditionalUserProperty> property;
    std::string name;
  };
  struct Clear {
    std::shared_ptr<const APMEvent> event;
    std::string name;
  };
  // Records instead of storing, so tests can inspect exactly what the connector passed.
  void setConditionalUserProperty(const std::shared_ptr<const APMConditionalUserProperty>& property,
                                  const std::string& forName) override {
    sets.push_back({property, forName});
  }
  void clearConditionalUserPropertyWithClearEvent(const std::shared_ptr<const APMEvent>& clearEvent,
                                                  const std::string& forName) override {
    clears.push_back({clearEvent, forName});
  }
  std::optional<std::vector<std::shared_ptr<APMConditionalUserProperty>>> conditionalUserPropertiesWithNamePrefix(
      const std::optional<std::string>& namePrefix, const std::optional<std::string>& filterByOrigin) override {
    queries.emplace_back(namePrefix.value_or("<none>"), filterByOrigin.value_or("<none>"));
    return answer;
  }

  std::vector<Set> sets;
  std::vector<Clear> clears;
  std::vector<std::pair<std::string, std::string>> queries;
  // None makes the query report failure.
  std::optional<std::vector<std::shared_ptr<APMConditionalUserProperty>>> answer;
};

class ConditionalUserPropertyTest : public ConnectorTest {
 protected:
  // Installed in the constructor and removed in the destructor, so no other test sees this fake as
  // the shared controller.
  ConditionalUserPropertyTest() { APMConditionalUserPropertyControlling::setSharedInstance(controller_); }
  ~ConditionalUserPropertyTest() override { APMConditionalUserPropertyControlling::setSharedInstance(nullptr); }
  std::shared_ptr<FakeController> controller_ = std::make_shared<FakeController>();
};

TEST_F(ConditionalUserPropertyTest, ARequestSetsEveryKnownField) {
  // The clock is read before the call; the timed-out event, which has no timestamp, is expected to
  // carry this same value.
  const double now = platform::now();
  // Every known key with a well-typed value, including an integer timeToLive and an integer
  // creationTimestamp, which the numeric setters accept.
  connector_->setConditionalUserProperty({
      {"origin", "wqe"},
      {"name", "exp_1"},
      {"value", "variant_b"},
      {"triggerEventName", "level_up"},
      {"triggerTimeout", Object::number(3600)},
      {"timeToLive", Object::integer(86400)},
      {"triggeredEvent", Dictionary{{"origin", "wqe"}, {"name", "_exp_set"}, {"timestamp", Object::number(12.5)},
                                    {"parameters", Dictionary{{"exp", "exp_1"}}}}},
      {"timedOutEvent", Dictionary{{"origin", "wqe"}, {"name", "_exp_timeout"}}},
      {"expiredEvent", Dictionary{{"origin", "wqe"}, {"name", "_exp_expire"}}},
      {"creationTimestamp", Object::integer(100)},
      {"triggeredTimestamp", Object::number(200.5)},
      {"active", Object::boolean(true)},
  });
  ASSERT_EQ(controller_->sets.size(), 1u);
  const auto& [property, name] = controller_->sets[0];
  EXPECT_EQ(name, "exp_1");
  EXPECT_EQ(property->name(), "exp_1");
  EXPECT_EQ(property->origin(), "wqe");
  ASSERT_TRUE(property->value());
  EXPECT_EQ(property->value()->stringValue(), "variant_b");
  EXPECT_EQ(property->triggerEventName(), "level_up");
  EXPECT_EQ(property->triggerTimeout(), 3600);
  EXPECT_EQ(property->timeToLive(), 86400);
  EXPECT_EQ(property->creationTimestamp(), 100);
  EXPECT_EQ(property->triggeredTimestamp(), 200.5);
  EXPECT_TRUE(property->isActive());
  ASSERT_TRUE(property->triggeredEvent());
  EXPECT_EQ(property->triggeredEvent()->name(), "_exp_set");
  EXPECT_EQ(property->triggeredEvent()->origin(), "wqe");
  EXPECT_EQ(property->triggeredEvent()->timestamp(), 12.5);
  EXPECT_EQ(property->triggeredEvent()->parameters().count("exp"), 1u);
  ASSERT_TRUE(property->timedOutEvent());
  EXPECT_EQ(property->timedOutEvent()->timestamp(), now);
  ASSERT_TRUE(property->expiredEvent());
  EXPECT_EQ(property->expiredEvent()->name(), "_exp_expire");
  // A fully valid request logs no 25100 entry.
  EXPECT_TRUE(monitor().entriesWithCode(25100).empty());
}

TEST_F(ConditionalUserPropertyTest, UnknownKeysAndValuesOfTheWrongTypeAreLoggedAndIgnored) {
  // Only "name" is valid here: the integer "value", integer "origin", string "triggerTimeout",
  // string "active", string event and nameless event dictionary are all refused, as is the unknown
  // "colour".
  connector_->setConditionalUserProperty({
      {"name", "exp_2"},
      {"value", Object::integer(5)},
      {"origin", Object::integer(1)},
      {"triggerTimeout", "3600"},
      {"active", "YES"},
      {"triggeredEvent", "not an event"},
      {"expiredEvent", Dictionary{{"origin", "wqe"}}},
      {"colour", "blue"},
  });
  ASSERT_EQ(controller_->sets.size(), 1u);
  const auto& property = controller_->sets[0].property;
  EXPECT_EQ(property->name(), "exp_2");
  EXPECT_FALSE(property->value());
  // Refused entries leave the property's defaults in place.
  EXPECT_EQ(property->origin(), "");
  EXPECT_EQ(property->triggerTimeout(), 0);
  EXPECT_FALSE(property->isActive());
  EXPECT_FALSE(property->triggeredEvent());
  EXPECT_FALSE(property->expiredEvent());
  std::vector<std::string> ignored;
  // Each entry carries the key, then the value, as context; keys appear in the dictionary's key
  // order, hence the sorted list below.
  for (const auto& entry : monitor().entriesWithCode(25100)) {
    EXPECT_EQ(entry.level, 2);
    ASSERT_EQ(entry.contexts.size(), 2u);
    ignored.push_back(*entry.contexts[0].asString());
  }
  EXPECT_EQ(ignored, (std::vector<std::string>{"active", "colour", "expiredEvent", "origin", "triggerTimeout",
                                               "triggeredEvent", "value"}));
}

TEST_F(ConditionalUserPropertyTest, AnEmptyRequestOrNoControllerDoesNothing) {
  // Empty requests return before the controller is reached.
  connector_->setConditionalUserProperty({});
  connector_->clearConditionalUserProperty("exp_1", "wqe", "_exp_clear", {});
  EXPECT_TRUE(controller_->sets.empty());
  EXPECT_TRUE(controller_->clears.empty());
  // With no controller the calls must simply do nothing, and the query must return empty.
  APMConditionalUserPropertyControlling::setSharedInstance(nullptr);
  connector_->setConditionalUserProperty({{"name", "exp_1"}});
  connector_->clearConditionalUserProperty("exp_1", "wqe", "_exp_clear", {{"exp_1", "x"}});
  EXPECT_TRUE(connector_->conditionalUserProperties("wqe", "exp_").empty());
}

TEST_F(ConditionalUserPropertyTest, ClearingNamesThePropertyByTheFirstParameter) {
  // The first argument is not what names the property; the first parameter in key order, "exp_a",
  // does, and the clear event carries only that parameter.
  connector_->clearConditionalUserProperty("ignored_name", "wqe", "_exp_clear",
                                           {{"exp_b", Object::integer(2)}, {"exp_a", "variant_a"}});
  ASSERT_EQ(controller_->clears.size(), 1u);
  EXPECT_EQ(controller_->clears[0].name, "exp_a");
  const auto& event = controller_->clears[0].event;
  ASSERT_TRUE(event);
  EXPECT_EQ(event->origin(), "wqe");
  EXPECT_EQ(event->name(), "_exp_clear");
  // Equality with platform::now() relies on the clock not advancing within the test.
  EXPECT_EQ(event->timestamp(), platform::now());
  EXPECT_EQ(event->parameters().count("exp_a"), 1u);
  EXPECT_EQ(event->parameters().count("exp_b"), 0u);
}

TEST_F(ConditionalUserPropertyTest, QueriesAnswerNamesWithStringValues) {
  const auto make = [](const std::string& name, std::shared_ptr<const APMValue> value) {
    auto property = std::make_shared<APMConditionalUserProperty>();
    property->setName(name);
    property->setValue(value);
    return property;
  };
  // Of six entries only "exp_1" and "exp_4" have both a name and a string value; an empty name, an
  // integer value, no value and a null property are all skipped.
  controller_->answer = std::vector<std::shared_ptr<APMConditionalUserProperty>>{
      make("exp_1", APMValue::initWithString("a")), make("", APMValue::initWithString("no name")),
      make("exp_2", APMValue::initWithInt64(3)), make("exp_3", nullptr), nullptr,
      make("exp_4", APMValue::initWithString("b"))};
  EXPECT_EQ(connector_->conditionalUserProperties("wqe", "exp_"),
            (Array{Dictionary{{"name", "exp_1"}, {"value", "a"}}, Dictionary{{"name", "exp_4"}, {"value", "b"}}}));
  ASSERT_EQ(controller_->queries.size(), 1u);
  // The connector passes the prefix first and the origin second.
  EXPECT_EQ(controller_->queries[0], (std::pair<std::string, std::string>{"exp_", "wqe"}));
  // With no answer the query has failed, and the result is empty.
  controller_->answer.reset();
  EXPECT_TRUE(connector_->conditionalUserProperties("wqe", "").empty());
}

// ---- Listeners ----

TEST(VLXAnalyticsConnectorRulesTest, ListenersGetPlainNumbersAndStrings) {
  // Plain numbers, booleans and strings, tagged values, arrays, data and null, to check which of
  // them survive simplification.
  const Dictionary parameters{
      {"n", Object::integer(3)},
      {"d", Object::number(2.5)},
      {"b", Object::boolean(true)},
      {"s", "text"},
      {"vd", tagged(APMValue::initWithDouble(1.5))},
      {"vi", tagged(APMValue::initWithInt64(-4))},
      {"vs", tagged(APMValue::initWithString("tagged"))},
      {"items", Array{Dictionary{{"item_id", "a"}}}},
      {"vitems", tagged(APMValue::initWithArray(Array{Dictionary{{"item_id", "a"}}}))},
      {"data", Object::data(platform::Data{1, 2})},
      {"null", Object::null()},
  };
  const Dictionary simplified = VLXAnalyticsConnector::simplifiedParametersFromEventParameters(parameters);
  // Arrays, tagged arrays, data and null are dropped, and tagged values become plain.
  EXPECT_EQ(simplified, (Dictionary{{"n", Object::integer(3)},
                                    {"d", Object::number(2.5)},
                                    {"b", Object::boolean(true)},
                                    {"s", "text"},
                                    {"vd", Object::number(1.5)},
                                    {"vi", Object::integer(-4)},
                                    {"vs", "tagged"}}));
  // Tagged numbers keep their kind when they become plain.
  EXPECT_TRUE(simplified.at("vd").asNumber()->isFloating());
  EXPECT_TRUE(simplified.at("vi").asNumber()->isInteger());
}

// Records what it is told, and where.
class RecordingListener : public VLXAnalyticsInteropListener {
 public:
  // Writes "label:name" into the shared recorder, so tests can see which listener heard which
  // event.
  RecordingListener(std::string label, apm_analytics_test::Recorder& heard) : label_(std::move(label)), heard_(heard) {}
  void messageTriggered(const std::string& name, const Dictionary& parameters) override {
    // Every delivery must arrive on the main queue.
    EXPECT_TRUE(platform::DispatchQueue::main()->isCurrent());
    heard_.add(label_ + ":" + name);
    // last_ is written on the main queue and read from the test thread, hence the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = parameters;
  }
  Dictionary last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }

 private:
  std::string label_;
  apm_analytics_test::Recorder& heard_;
  std::mutex mutex_;
  Dictionary last_;
};

// Builds a non-public event at a fixed timestamp and fails the test if the event cannot be made.
std::shared_ptr<APMEvent> event(const std::string& origin, const std::string& name, const Dictionary& parameters = {}) {
  auto made = APMEvent::initWithOrigin(origin, false, name, 1767225600, 0, parameters);
  EXPECT_TRUE(made) << origin << " " << name;
  return made;
}

class ListenerTest : public ConnectorTest {
 protected:
  std::shared_ptr<RecordingListener> listener(const std::string& label) {
    return std::make_shared<RecordingListener>(label, heard_);
  }
  // Who heard the event, in the order told.
  std::vector<std::string> forward(const std::string& origin, const std::string& name) {
    // Only entries added by this forward are returned; runUntilIdle lets both the connector queue
    // and the main queue finish delivery.
    const size_t before = heard_.entries().size();
    connector_->forwardLoggedEvent(event(origin, name));
    EXPECT_TRUE(runUntilIdle());
    const auto all = heard_.entries();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }
  apm_analytics_test::Recorder heard_;
};

struct RoutingCase {
  std::string origin;
  std::string name;
  std::vector<std::string> heard;
};

TEST_F(ListenerTest, EventsGoToTheListenersThatMayHearThem) {
  connector_->registerAnalyticsListener(listener("crash-reporting"), "wqf");
  connector_->registerAnalyticsListener(listener("in-app"), "wqcd");
  // Own-origin events go to their own listener and app origins reach every listener. Screen views
  // ("_vs") from other origins go to crash reporting unless their origin has its own listener.
  // Names that listeners may not hear reach nobody.
  const std::vector<RoutingCase> cases = {
      {"wqf", "_ae", {"crash-reporting:_ae"}},
      {"wqcd", "_iapc", {"in-app:_iapc"}},
      {"app", "purchase", {"in-app:purchase", "crash-reporting:purchase"}},
      {"app+qtr", "purchase", {"in-app:purchase", "crash-reporting:purchase"}},
      {"auto", "_vs", {"crash-reporting:_vs"}},
      {"wqa", "_vs", {"crash-reporting:_vs"}},
      {"wqcd", "_vs", {"in-app:_vs"}},
      {"auto", "_e", {}},
      {"wqa", "_cmp", {}},
      {"crash", "_ae", {}},
      {"app", "_xa", {}},
      {"wqf", "_exp_set", {}},
      {"app", "campaign_details", {}},
  };
  for (const auto& c : cases) {
    auto heard = forward(c.origin, c.name);
    // Both lists are sorted because a broadcast follows the table's order, which this test does
    // not assert.
    std::sort(heard.begin(), heard.end());
    auto expected = c.heard;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(heard, expected) << c.origin << " " << c.name;
  }
}

TEST_F(ListenerTest, WithoutACrashReportingListenerScreenViewsGoNowhere) {
  connector_->registerAnalyticsListener(listener("in-app"), "wqcd");
  // With no crash-reporting listener, a screen view from "auto" is dropped, while one from "app"
  // is still broadcast.
  EXPECT_TRUE(forward("auto", "_vs").empty());
  EXPECT_EQ(forward("app", "_vs"), std::vector<std::string>{"in-app:_vs"});
}

TEST_F(ListenerTest, ListenersHearPlainParameters) {
  const auto crash = listener("crash-reporting");
  connector_->registerAnalyticsListener(crash, "wqf");
  // An ecommerce event, which keeps its item array.
  const auto purchase = event("app", "purchase", {{"value", Object::number(9.5)},
                                                  {"items", Array{Dictionary{{"item_id", "a"}}}}});
  // The item array really is in the event, so its absence below comes from simplification.
  ASSERT_EQ(purchase->parameters().count("items"), 1u);
  connector_->forwardLoggedEvent(purchase);
  ASSERT_TRUE(runUntilIdle());
  // Only "value" survives, beside the event's own "_o" carrying the origin; the array is dropped.
  EXPECT_EQ(crash->last(), (Dictionary{{"value", Object::number(9.5)}, {"_o", "app"}}));
}

TEST_F(ListenerTest, OnlyAllowedOriginsAreStoredAndASecondListenerReplacesTheFirst) {
  // Neither "wqb" nor "wqa" may listen, and a null listener is ignored, so the table stays empty.
  connector_->registerAnalyticsListener(listener("links"), "wqb");
  connector_->registerAnalyticsListener(listener("messaging"), "wqa");
  connector_->registerAnalyticsListener(nullptr, "wqf");
  EXPECT_TRUE(connector_->listeners().empty());
  connector_->registerAnalyticsListener(listener("first"), "wqcd");
  // For the same origin the second listener replaces the first, and only it hears the next event.
  connector_->registerAnalyticsListener(listener("second"), "wqcd");
  EXPECT_EQ(connector_->listeners().size(), 1u);
  EXPECT_EQ(forward("wqcd", "_iapc"), std::vector<std::string>{"second:_iapc"});
  // Each connector keeps its own table.
  EXPECT_TRUE(VLXAnalyticsConnector::create()->listeners().empty());
}

TEST_F(ListenerTest, TheLogEventListenerLivesWhileAnyListenerIsRegistered) {
  const bool built = frontEndEventsBuilt();
  connector_->registerAnalyticsListener(listener("crash-reporting"), "wqf");
  connector_->registerAnalyticsListener(listener("in-app"), "wqcd");
  const auto token = connector_->logEventListener();
  EXPECT_EQ(token.has_value(), built);
  // With "wqcd" still registered, the same token is kept.
  connector_->unregisterAnalyticsListenerWithOrigin("wqf");
  EXPECT_EQ(connector_->logEventListener(), token);
  // The last removal clears the token and the table, and forwarding then reaches no one.
  connector_->unregisterAnalyticsListenerWithOrigin("wqcd");
  EXPECT_FALSE(connector_->logEventListener());
  EXPECT_TRUE(connector_->listeners().empty());
  EXPECT_TRUE(forward("app", "purchase").empty());
  if (!built) return;
  // Registering again installs a new listener with the front end: a new counter token.
  connector_->registerAnalyticsListener(listener("in-app"), "wqcd");
  ASSERT_TRUE(connector_->logEventListener());
  EXPECT_NE(connector_->logEventListener(), token);
}

TEST_F(ListenerTest, TheFrontEndsEventsReachTheListeners) {
  ASSERT_TRUE(startAnalytics());
  if (!frontEndEventsBuilt()) GTEST_SKIP() << "the front end's listeners are a stand-in";
  connector_->registerAnalyticsListener(listener("crash-reporting"), "wqf");
  // The event enters through the front end, which calls the connector's installed log-event
  // listener.
  APMAnalytics::notifyEventListeners(event("wqf", "_ae"));
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(heard_.count("crash-reporting:_ae"), 1u);
  // A connector that is gone is no longer told (its block holds it weakly).
  connector_.reset();
  APMAnalytics::notifyEventListeners(event("wqf", "_ae"));
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(heard_.count("crash-reporting:_ae"), 1u);
}

TEST_F(ListenerTest, UnregisteringWithoutAListenerHandsTheFrontEndNoToken) {
  ASSERT_TRUE(startAnalytics());
  // Unregistering from an empty table hands the front end no token, and the front end is expected
  // to record code 25013.
  connector_->unregisterAnalyticsListenerWithOrigin("wqf");
  ASSERT_TRUE(runUntilIdle());
  if (!frontEndEventsBuilt()) return;
  EXPECT_EQ(codesLogged(25013), std::vector<int64_t>{2});
}

// A listener that changes the table while it is being told.
class ReentrantListener : public VLXAnalyticsInteropListener {
 public:
  ReentrantListener(std::weak_ptr<VLXAnalyticsConnector> connector, std::shared_ptr<VLXAnalyticsInteropListener> next)
      : connector_(std::move(connector)), next_(std::move(next)) {}
  // Runs on the main queue during a broadcast, removing its own origin and adding the next
  // listener under "wqcd".
  void messageTriggered(const std::string&, const Dictionary&) override {
    ++told;
    if (const auto connector = connector_.lock()) {
      connector->unregisterAnalyticsListenerWithOrigin("crash");
      connector->registerAnalyticsListener(next_, "wqcd");
    }
  }
  int told = 0;

 private:
  std::weak_ptr<VLXAnalyticsConnector> connector_;
  std::shared_ptr<VLXAnalyticsInteropListener> next_;
};

TEST_F(ListenerTest, AListenerMayChangeTheTableWhileItIsTold) {
  // The reentrant listener holds the connector weakly, so it does not keep the connector alive.
  const auto reentrant = std::make_shared<ReentrantListener>(connector_, listener("next"));
  connector_->registerAnalyticsListener(reentrant, "crash");
  connector_->registerAnalyticsListener(listener("crash-reporting"), "wqf");
  // A broadcast tells every listener of the table as it was when the delivery began.
  const auto heard = forward("app", "purchase");
  // Key order puts "crash" before "wqf", so the reentrant listener is told first. The copy taken
  // for the broadcast still tells crash reporting, and not the newly added "next" listener.
  EXPECT_EQ(reentrant->told, 1);
  EXPECT_EQ(heard, std::vector<std::string>{"crash-reporting:purchase"});
  const auto origins = connector_->listeners();
  EXPECT_EQ(origins.count("crash"), 0u);
  EXPECT_EQ(origins.count("wqcd"), 1u);
  // Afterwards the table maps "wqcd" to the next listener, which hears that origin's events.
  EXPECT_EQ(forward("wqcd", "_iapc"), std::vector<std::string>{"next:_iapc"});
}

TEST_F(ListenerTest, RegistrationsWhileEventsAreForwardedFromAnotherThread) {
  connector_->registerAnalyticsListener(listener("crash-reporting"), "wqf");
  // Enough events for the forwarder and the registrar to overlap.
  constexpr int kEvents = 500;
  std::atomic<bool> forwarding{true};
  std::thread forwarder([&] {
    const auto purchase = event("app", "purchase");
    for (int i = 0; i < kEvents; ++i) connector_->forwardLoggedEvent(purchase);
    forwarding = false;
  });
  std::thread registrar([&] {
    int rounds = 0;
    // At least ten rounds run, even if forwarding finishes first.
    while (forwarding || rounds < 10) {
      // These listeners come and go, so app-origin broadcasts may or may not reach them; that is
      // why only crash reporting is counted.
      connector_->registerAnalyticsListener(listener("in-app"), "wqcd");
      connector_->registerAnalyticsListener(listener("crash"), "crash");
      connector_->unregisterAnalyticsListenerWithOrigin("crash");
      connector_->unregisterAnalyticsListenerWithOrigin("wqcd");
      ++rounds;
    }
  });
  forwarder.join();
  registrar.join();
  ASSERT_TRUE(runUntilIdle());
  // The crash-reporting listener stayed all along, so it heard every event.
  EXPECT_EQ(heard_.count("crash-reporting:purchase"), static_cast<size_t>(kEvents));
  // Every round removes what it added, leaving just "wqf".
  EXPECT_EQ(connector_->listeners().size(), 1u);
}

}  // namespace

namespace {

// Through the engine's own controller, as installed at start-up.
TEST_F(ConnectorTest, ConditionalUserPropertiesReachTheEnginesController) {
  const auto engine = startAnalytics();
  ASSERT_TRUE(engine);
  // A valid request goes through the engine's own controller and ends up stored as a user
  // attribute named after the property.
  connector_->setConditionalUserProperty({
      {"origin", "wqe"},
      {"name", "exp_1"},
      {"value", "variant_b"},
      {"triggerTimeout", Object::number(60)},
      {"timeToLive", Object::integer(86400)},
      {"triggeredEvent", Dictionary{{"origin", "wqe"}, {"name", "_exp_set"}}},
  });
  ASSERT_TRUE(runUntilIdle());
  // The lookup answers an optional holding a possibly null attribute; here both must be present.
  const auto stored = engine->database()->userAttributeWithName("exp_1", nullptr);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->value()->stringValue(), std::optional<std::string>("variant_b"));
  EXPECT_EQ(connector_->conditionalUserProperties("wqe", "exp_"),
            (platform::Array{Object(Dictionary{{"name", "exp_1"}, {"value", "variant_b"}})}));

  // The clear event's first parameter, "exp_1", names the property to clear.
  connector_->clearConditionalUserProperty("exp_1", "wqe", "_exp_clear", {{"exp_1", "x"}});
  ASSERT_TRUE(runUntilIdle());
  const auto cleared = engine->database()->userAttributeWithName("exp_1", nullptr);
  ASSERT_TRUE(cleared);
  // After the clear the lookup succeeds but finds no attribute, and the query reports nothing.
  EXPECT_FALSE(*cleared);
  EXPECT_TRUE(connector_->conditionalUserProperties("wqe", "exp_").empty());
}

}  // namespace
