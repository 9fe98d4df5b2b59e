// The analytics plugin through the bridge: each method's main path and its exact rejects.
#include "plugins/TamsorelAnalytics.h"

#include "measurement/api/APMAnalytics.h"
#include "measurement/api/VLXAnalytics.h"
#include "measurement/engine/APMEngineComponents.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/reporters/APMSessionReporter.h"
#include "measurement/storage/APMEvent.h"
#include "plugins/PluginBridge_test_util.h"

namespace plugins_test {
namespace {

// Fixture that records two views of each event: the interceptor sees what the plugin passes to the
// API (origin, name, parameters), and the listener sees the events the measurement engine actually
// handled. Both lists are guarded by loggedMutex_ because the callbacks run on other queues.
class AnalyticsPluginTest : public PluginBridgeTest {
 protected:
  AnalyticsPluginTest() {
    VLXAnalytics::setLogEventInterceptor(
        [this](const std::string& origin, const std::string& name, const Dictionary& parameters, double) {
          std::lock_guard<std::mutex> lock(loggedMutex_);
          logged_.push_back({origin, name, parameters});
        });
    // Lets any work still pending from setup finish before a test starts counting events.
    EXPECT_TRUE(runUntilIdle());
  }
  ~AnalyticsPluginTest() override {
    VLXAnalytics::setLogEventInterceptor(nullptr);
    // Both hooks capture this fixture, so they are removed before it is destroyed.
    VLXAnalytics::removeLogEventListener(listener_);
  }

  // The events the engine handled, by name.
  std::vector<std::shared_ptr<APMEvent>> handled(const std::string& name) {
    // The caller gets a copy taken under the lock, so it can be examined while callbacks keep
    // appending.
    std::lock_guard<std::mutex> lock(loggedMutex_);
    std::vector<std::shared_ptr<APMEvent>> out;
    for (const auto& e : handled_) {
      if (e->name() == name) out.push_back(e);
    }
    return out;
  }
  std::vector<std::shared_ptr<APMEvent>> handled_;
  // Registered when the fixture is constructed; the token is kept so the destructor can remove the
  // listener.
  std::optional<APMEventListenerToken> listener_ = VLXAnalytics::addLogEventListener([this](const std::shared_ptr<APMEvent>& e) {
    std::lock_guard<std::mutex> lock(loggedMutex_);
    handled_.push_back(e);
  });

  // One call as seen by the interceptor, before the engine renames or drops any parameters.
  struct Logged {
    std::string origin;
    std::string name;
    Dictionary parameters;
  };
  std::vector<Logged> logged(const std::string& name) {
    std::lock_guard<std::mutex> lock(loggedMutex_);
    std::vector<Logged> out;
    for (const auto& l : logged_) {
      if (l.name == name) out.push_back(l);
    }
    return out;
  }
  Dictionary userProperties() {
    std::optional<Dictionary> properties;
    // The API answers asynchronously on its own serial queue; internal properties are included so
    // the user ID can be found.
    VLXAnalytics::userPropertiesIncludingInternal(true, platform::DispatchQueue::serial("test.callbacks"),
                                                  [&](Dictionary p) { properties = std::move(p); });
    EXPECT_TRUE(runUntilIdle());
    EXPECT_TRUE(properties.has_value());
    // Gives an empty dictionary when the callback never ran; the failed expectation above has
    // already been recorded.
    return properties.value_or(Dictionary{});
  }

  std::mutex loggedMutex_;
  std::vector<Logged> logged_;
};

TEST_F(AnalyticsPluginTest, RejectsMissingOrMistypedOptionsWithTheirMessages) {
  struct Case {
    std::string method;
    Dictionary options;
    std::string message;
  };
  // Non-string values (integer, null, Boolean) count as missing and get the same exact message as
  // an absent option.
  const std::vector<Case> cases = {
      {"setUserId", {}, "userId property is missing"},
      {"setUserId", {{"userId", Object::integer(5)}}, "userId property is missing"},
      {"setUserId", {{"userId", Object::null()}}, "userId property is missing"},
      {"setUserProperty", {}, "name property is missing"},
      {"setUserProperty", {{"value", "v"}}, "name property is missing"},
      {"setUserProperty", {{"name", "n"}}, "value property is missing"},
      {"setUserProperty", {{"name", "n"}, {"value", Object::boolean(true)}}, "value property is missing"},
      {"setScreenName", {{"nameOverride", "C"}}, "screenName property is missing"},
      {"logEvent", {}, "Event name is required and can't be empty"},
      {"logEvent", {{"name", ""}}, "Event name is required and can't be empty"},
      {"logEvent", {{"name", Object::integer(3)}}, "Event name is required and can't be empty"},
  };
  for (const auto& c : cases) {
    // Labels any failure with the method and its options, so one loop can cover all cases.
    SCOPED_TRACE(c.method + " " + Object(c.options).description());
    expectRejected(call(kTamsorelAnalyticsName, c.method, c.options), c.message);
  }
}

// The last bad case has a valid first item: one bad quantity anywhere rejects the whole call.
TEST_F(AnalyticsPluginTest, ItemQuantitiesMustBeIntegersOrNothingIsLogged) {
  const auto items = [](platform::Array elements) { return Dictionary{{"items", std::move(elements)}}; };
  const std::vector<platform::Array> bad = {
      {Dictionary{{"quantity", "2"}}},
      {Dictionary{{"quantity", Object::number(1.5)}}},
      {Dictionary{{"quantity", Object::boolean(true)}}},
      {Dictionary{{"quantity", Object::integer(1)}}, Dictionary{{"quantity", Object::null()}}},
  };
  for (const auto& elements : bad) {
    SCOPED_TRACE(Object(elements).description());
    expectRejected(call(kTamsorelAnalyticsName, "logEvent", {{"name", "purchase"}, {"params", items(elements)}}),
                   "Item quantity must be specified as an integer value");
  }
  // None of the four rejected calls may reach the API.
  EXPECT_TRUE(logged("purchase").empty());

  // A quantity of 2.0 becomes the integer 2; an empty element and one without a quantity stay.
  const platform::Array good = {Dictionary{{"quantity", Object::number(2.0)}, {"item_id", "a"}}, Dictionary{},
                                Dictionary{{"item_id", "c"}}};
  expectResolved(call(kTamsorelAnalyticsName, "logEvent",
                      {{"name", "purchase"}, {"params", Dictionary{{"items", good}, {"currency", "EUR"}}}}));
  const auto events = logged("purchase");
  ASSERT_EQ(events.size(), 1u);
  // The interceptor reports calls from the plugin with origin "app".
  EXPECT_EQ(events[0].origin, "app");
  const auto& loggedItems = *events[0].parameters.at("items").asArray();
  ASSERT_EQ(loggedItems.size(), 3u);
  const Object& quantity = *loggedItems[0].get("quantity");
  // Checks the integer kind as well, since 2.0 and 2 could compare equal as values.
  EXPECT_TRUE(quantity.asNumber() && quantity.asNumber()->isInteger()) << quantity.description();
  EXPECT_EQ(quantity, Object::integer(2));
  EXPECT_EQ(loggedItems[1], Object(Dictionary{}));
  EXPECT_EQ(loggedItems[2], Object(Dictionary{{"item_id", "c"}}));
  EXPECT_EQ(events[0].parameters.at("currency"), Object("EUR"));
}

// Neither a string nor a mixed array causes a reject, even though the mixed array holds a quantity
// of "2".
TEST_F(AnalyticsPluginTest, ItemsThatAreNotAllObjectsAreLeftAlone) {
  const std::vector<Object> shapes = {Object("a string"),
                                      Object(platform::Array{Object("x"), Dictionary{{"quantity", "2"}}})};
  for (size_t i = 0; i < shapes.size(); ++i) {
    // Each case uses its own event name, so each count covers only that call.
    const std::string name = "view_item_list" + std::to_string(i);
    expectResolved(call(kTamsorelAnalyticsName, "logEvent", {{"name", name}, {"params", Dictionary{{"items", shapes[i]}}}}));
    const auto events = logged(name);
    ASSERT_EQ(events.size(), 1u);
  }
}

// An empty params dictionary and no params at all must both produce exactly one log.
TEST_F(AnalyticsPluginTest, EmptyParamsLogTheEventWithNone) {
  expectResolved(call(kTamsorelAnalyticsName, "logEvent", {{"name", "tap"}, {"params", Dictionary{}}}));
  expectResolved(call(kTamsorelAnalyticsName, "logEvent", {{"name", "tap2"}}));
  ASSERT_EQ(logged("tap").size(), 1u);
  EXPECT_TRUE(logged("tap")[0].parameters.empty());
  ASSERT_EQ(logged("tap2").size(), 1u);
}

TEST_F(AnalyticsPluginTest, UserIdPropertiesAndInstanceIdReachTheApi) {
  expectResolved(call(kTamsorelAnalyticsName, "setUserId", {{"userId", "user-1"}}));
  expectResolved(call(kTamsorelAnalyticsName, "setUserProperty", {{"name", "fav"}, {"value", "blue"}}));
  const auto properties = userProperties();
  // The user ID appears among the internal properties under "_id".
  ASSERT_TRUE(properties.count("_id") && properties.count("fav")) << Object(properties).description();
  EXPECT_EQ(properties.at("_id"), Object("user-1"));
  EXPECT_EQ(properties.at("fav"), Object("blue"));

  const auto answer = call(kTamsorelAnalyticsName, "getAppInstanceId");
  ASSERT_TRUE(answer.count("data"));
  const auto id = VLXAnalytics::appInstanceID();
  ASSERT_TRUE(id);
  // Compares with the API's own ID rather than a fixed value.
  EXPECT_EQ(answer.at("data"), Object(Dictionary{{"instanceId", *id}}));
}

TEST_F(AnalyticsPluginTest, InstanceIdIsNullWhenTheApiHasNone) {
  // With analytics storage denied, the API has no instance ID to give.
  VLXAnalytics::setConsent({{"analytics_storage", "denied"}});
  ASSERT_TRUE(runUntilIdle());
  ASSERT_FALSE(VLXAnalytics::appInstanceID());
  expectResolved(call(kTamsorelAnalyticsName, "getAppInstanceId"), Dictionary{{"instanceId", Object::null()}});
}

TEST_F(AnalyticsPluginTest, CollectionSwitches) {
  struct Case {
    std::string method;
    Dictionary options;
    bool enabled;
  };
  // The cases run in order on shared state, and each is checked right after its call; a missing or
  // non-Boolean "enabled" means off.
  for (const auto& c : std::vector<Case>{{"disable", {}, false},
                                         {"enable", {}, true},
                                         {"setCollectionEnabled", {}, false},
                                         {"setCollectionEnabled", {{"enabled", Object::boolean(true)}}, true},
                                         {"setCollectionEnabled", {{"enabled", "yes"}}, false}}) {
    SCOPED_TRACE(c.method);
    expectResolved(call(kTamsorelAnalyticsName, c.method, c.options));
    EXPECT_EQ(APMAnalytics::isAnalyticsCollectionEnabled(), c.enabled);
  }
  // reset has nothing observable to check here beyond resolving.
  expectResolved(call(kTamsorelAnalyticsName, "reset"));
}

TEST_F(AnalyticsPluginTest, SessionTimeoutDefaultsTo1800Seconds) {
  // The timeout is read back from the engine's session reporter, so the whole chain must exist.
  ASSERT_TRUE(engine() && engine()->sessionReporter() && engine()->sessionReporter()->reporter());
  struct Case {
    Dictionary options;
    double seconds;
  };
  for (const auto& c : std::vector<Case>{{{{"duration", Object::integer(60)}}, 60},
                                         {{}, 1800},
                                         {{{"duration", Object::number(90.0)}}, 90},
                                         {{{"duration", "120"}}, 1800}}) {
    SCOPED_TRACE(Object(c.options).description());
    expectResolved(call(kTamsorelAnalyticsName, "setSessionTimeoutDuration", c.options));
    EXPECT_EQ(engine()->sessionReporter()->reporter()->timeoutSessionInterval(), c.seconds);
  }
}

TEST_F(AnalyticsPluginTest, ScreenViewWithoutOverrideHasANullClassAndResolvesAtOnce) {
  // The screen view is queued on the main queue: the call is answered before it runs.
  bridge_->handleCall(CAPBridgeCall{"s1", kTamsorelAnalyticsName, "setScreenName", {{"screenName", "Home"}}});
  ASSERT_TRUE(bridge_->pluginQueue()->drain());
  ASSERT_TRUE(answer("s1"));
  expectResolved(*answer("s1"));
  // The main-queue task has not run yet, so the API has seen no screen view.
  EXPECT_TRUE(logged("screen_view").empty());
  // Running until idle lets the queued screen view reach the engine.
  ASSERT_TRUE(runUntilIdle());
  // The engine handles a screen view as "_vs", with the name in "_sn" and the class in "_sc".
  auto views = handled("_vs");
  ASSERT_EQ(views.size(), 1u);
  // The screen-view reporter's event carries the name and, without an override, no class.
  EXPECT_EQ(views[0]->parameters().at("_sn").description(), "Home");
  EXPECT_FALSE(views[0]->parameters().count("_sc"));

  // With an override, the class reaches the engine as "_sc".
  expectResolved(call(kTamsorelAnalyticsName, "setScreenName", {{"screenName", "Cart"}, {"nameOverride", "CartView"}}));
  views = handled("_vs");
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[1]->parameters().at("_sn").description(), "Cart");
  ASSERT_TRUE(views[1]->parameters().count("_sc"));
  EXPECT_EQ(views[1]->parameters().at("_sc").description(), "CartView");
}

}  // namespace
}  // namespace plugins_test
