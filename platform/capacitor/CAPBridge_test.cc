// The bridge's protocol: parsing input lines, the handshake, answers, errors and listeners.
#include "platform/capacitor/CAPBridge.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/capacitor/ApplicationDelegateProxy.h"
#include "platform/foundation/json.h"
#include "platform/foundation/notification_center.h"
#include "tests/support/platform_fixture.h"

namespace {

using platform::Dictionary;
using platform::Object;

// A plugin with one method of each kind of outcome.
class EchoPlugin : public CAPPlugin {
 public:
  std::string identifier() const override { return "EchoPlugin"; }
  std::string jsName() const override { return "Echo"; }
  std::vector<CAPPluginMethod> pluginMethods() const override {
    return {{"echo", kCAPReturnTypePromise}, {"fail", kCAPReturnTypePromise}, {"twice", kCAPReturnTypePromise},
            {"listedButMissing", kCAPReturnTypePromise}, {"emit", kCAPReturnTypePromise}};
  }
  void load() override { ++loads; }
  bool invoke(const std::string& name, const std::shared_ptr<CAPPluginCall>& call) override {
    if (name == "echo") {
      call->resolve(call->options());
    } else if (name == "fail") {
      call->reject("it failed");
    } else if (name == "twice") {
      call->resolve();
      call->reject("second answer");
    } else if (name == "emit") {
      notifyListeners(*call->getString("eventName"), {{"n", Object::integer(*call->getInt("n"))}},
                      call->getBool("retain").value_or(false));
      call->resolve();
    } else {
      return CAPPlugin::invoke(name, call);
    }
    return true;
  }
  std::string className() const override { return "EchoPlugin"; }
  int loads = 0;
};

class BridgeTest : public vlx::test::PlatformTest {
 protected:
  BridgeTest() {
    bridge_ = CAPBridge::create(
        [this](const std::string& line) {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(line);
        },
        [this](const std::string& line) {
          std::lock_guard<std::mutex> lock(mutex_);
          errors_.push_back(line);
        });
    plugin_ = std::make_shared<EchoPlugin>();
    EXPECT_TRUE(bridge_->registerPlugin(plugin_));
  }

  // Sends a line and runs the queues until idle; answers the output lines it caused, parsed.
  std::vector<Dictionary> send(const std::string& line) {
    size_t before;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      before = lines_.size();
    }
    bridge_->handleLine(line);
    EXPECT_TRUE(runUntilIdle());
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Dictionary> out;
    for (size_t i = before; i < lines_.size(); ++i) {
      const auto parsed = platform::objectFromJSON(lines_[i]);
      EXPECT_TRUE(parsed && parsed->isDictionary()) << lines_[i];
      if (parsed && parsed->isDictionary()) out.push_back(*parsed->asDictionary());
    }
    return out;
  }
  static std::string call(const std::string& id, const std::string& plugin, const std::string& method,
                          const std::string& options = "{}") {
    return R"({"type":"message","callbackId":")" + id + R"(","pluginId":")" + plugin + R"(","methodName":")" +
           method + R"(","options":)" + options + "}";
  }
  std::vector<std::string> errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }

  std::shared_ptr<CAPBridge> bridge_;
  std::shared_ptr<EchoPlugin> plugin_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::string> errors_;
};

TEST(CAPBridgeMessageTest, RefusesMalformedLinesWithAReason) {
  struct Case {
    std::string line;
    std::string reason;
    bool answerable;
  };
  const std::vector<Case> cases = {
      {"not json", "not JSON (stopped at byte 1)", false},
      {"[1,2]", "a line must hold one JSON object", false},
      {R"({"callbackId":"1"})", "a line needs \"type\": \"message\" or \"command\"", false},
      {R"({"type":"other"})", "unknown type \"other\"", false},
      {R"({"type":"message","pluginId":"P","methodName":"m"})", "a message needs \"callbackId\" as a non-empty string",
       false},
      {R"({"type":"message","callbackId":7,"pluginId":"P","methodName":"m"})",
       "a message needs \"callbackId\" as a non-empty string", false},
      {R"({"type":"message","callbackId":"1","methodName":"m"})", "a message needs \"pluginId\" as a non-empty string",
       true},
      {R"({"type":"message","callbackId":"1","pluginId":"P","methodName":""})",
       "a message needs \"methodName\" as a non-empty string", true},
      {R"({"type":"message","callbackId":"1","pluginId":"P","methodName":"m","options":"x"})",
       "\"options\" must be an object, not string", true},
      {R"({"type":"message","callbackId":"-1","pluginId":"P","methodName":"m","options":[]})",
       "\"options\" must be an object, not array", false},
      {R"({"type":"command"})", "a command needs \"name\" as a non-empty string", false},
  };
  for (const auto& c : cases) {
    const auto message = parseBridgeMessage(c.line);
    const auto* refusal = std::get_if<CAPBridgeRefusal>(&message);
    ASSERT_NE(refusal, nullptr) << c.line;
    EXPECT_EQ(refusal->reason, c.reason) << c.line;
    EXPECT_EQ(refusal->answerableCall.has_value(), c.answerable) << c.line;
  }
}

TEST(CAPBridgeMessageTest, ReadsCallsAndCommands) {
  const auto call = parseBridgeMessage(
      R"({"type":"message","callbackId":"9","pluginId":"P","methodName":"m","options":{"a":[1,"x"]}})");
  ASSERT_TRUE(std::holds_alternative<CAPBridgeCall>(call));
  const auto& c = std::get<CAPBridgeCall>(call);
  EXPECT_EQ(c.callbackId, "9");
  EXPECT_EQ(c.pluginId, "P");
  EXPECT_EQ(c.methodName, "m");
  EXPECT_EQ(c.options.at("a"), Object(platform::Array{Object::integer(1), Object("x")}));

  const auto noOptions = parseBridgeMessage(R"({"type":"message","callbackId":"1","pluginId":"P","methodName":"m"})");
  ASSERT_TRUE(std::holds_alternative<CAPBridgeCall>(noOptions));
  EXPECT_TRUE(std::get<CAPBridgeCall>(noOptions).options.empty());

  const auto command = parseBridgeMessage(R"({"type":"command","name":"openURL","url":"app://x"})");
  ASSERT_TRUE(std::holds_alternative<CAPBridgeCommand>(command));
  EXPECT_EQ(std::get<CAPBridgeCommand>(command).name, "openURL");
  EXPECT_EQ(std::get<CAPBridgeCommand>(command).arguments.at("url"), Object("app://x"));
}

TEST(CAPBridgeMessageTest, LimitsLineAndNameLengths) {
  const std::string longName(kCAPBridgeMaxNameBytes + 1, 'a');
  const auto refused = parseBridgeMessage(R"({"type":"message","callbackId":"1","pluginId":")" + longName +
                                         R"(","methodName":"m"})");
  EXPECT_TRUE(std::holds_alternative<CAPBridgeRefusal>(refused));
  const std::string huge(kCAPBridgeMaxLineBytes + 1, ' ');
  const auto tooLong = parseBridgeMessage(huge);
  ASSERT_TRUE(std::holds_alternative<CAPBridgeRefusal>(tooLong));
  EXPECT_NE(std::get<CAPBridgeRefusal>(tooLong).reason.find("longer than the limit"), std::string::npos);
  // A long string value inside the limit is fine.
  const std::string value(100000, 'v');
  EXPECT_TRUE(std::holds_alternative<CAPBridgeCall>(parseBridgeMessage(
      R"({"type":"message","callbackId":"1","pluginId":"P","methodName":"m","options":{"v":")" + value + "\"}}")));
}

TEST_F(BridgeTest, HandshakeListsEveryPluginWithTheListenerMethods) {
  EXPECT_EQ(plugin_->loads, 1);
  const auto handshake = platform::objectFromJSON(bridge_->handshakeLine());
  ASSERT_TRUE(handshake);
  EXPECT_EQ(*handshake->get("type"), Object("handshake"));
  const auto& headers = *handshake->get("pluginHeaders")->asArray();
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(*headers[0].get("name"), Object("Echo"));
  std::vector<std::string> methods;
  for (const auto& m : *headers[0].get("methods")->asArray()) {
    methods.push_back(*m.get("name")->asString() + ":" + *m.get("rtype")->asString());
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"echo:promise", "fail:promise", "twice:promise",
                                               "listedButMissing:promise", "emit:promise", "addListener:callback",
                                               "removeListener:callback", "removeAllListeners:promise"}));
  // A second plugin of the same name is refused.
  EXPECT_FALSE(bridge_->registerPlugin(std::make_shared<EchoPlugin>()));
}

TEST_F(BridgeTest, AnswersResolvesRejectsAndUnknownCalls) {
  auto out = send(call("1", "Echo", "echo", R"({"k":"v"})"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (Dictionary{{"callbackId", "1"}, {"pluginId", "Echo"}, {"methodName", "echo"},
                                {"save", Object::boolean(false)}, {"success", Object::boolean(true)},
                                {"data", Dictionary{{"k", "v"}}}}));

  out = send(call("2", "Echo", "fail"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].at("success"), Object::boolean(false));
  EXPECT_EQ(out[0].at("error"), Object(Dictionary{{"message", "it failed"}, {"errorMessage", "it failed"}}));

  // Exactly one answer however often a plugin settles.
  EXPECT_EQ(send(call("3", "Echo", "twice")).size(), 1u);

  struct Unknown {
    std::string plugin, method, message;
  };
  for (const auto& u : std::vector<Unknown>{{"Nope", "echo", "\"Nope\" plugin is not implemented"},
                                            {"Echo", "unlisted", "\"Echo.unlisted()\" is not implemented"},
                                            {"Echo", "listedButMissing", "\"Echo.listedButMissing()\" is not implemented"}}) {
    out = send(call("4", u.plugin, u.method));
    ASSERT_EQ(out.size(), 1u) << u.method;
    EXPECT_EQ(out[0].at("error"), Object(Dictionary{{"message", u.message}, {"errorMessage", u.message},
                                                    {"code", kCAPErrorCodeUnimplemented}}));
  }
  // No answer is awaited for callback "-1", not even an error.
  EXPECT_TRUE(send(call("-1", "Echo", "echo")).empty());
  EXPECT_TRUE(send(call("-1", "Nope", "echo")).empty());
}

TEST_F(BridgeTest, MalformedLinesAreReportedAndAnsweredWhenTheyNameACall) {
  EXPECT_TRUE(send("{broken").empty());
  EXPECT_TRUE(send("").empty());
  auto out = send(call("5", "Echo", "echo", "42"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].at("callbackId"), Object("5"));
  EXPECT_EQ(*out[0].at("error").get("code"), Object(kCAPErrorCodeInvalidMessage));
  const auto errs = errors();
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_EQ(errs[0], "bridge: ignoring input line: not JSON (stopped at byte 1)");
  // The bridge goes on.
  EXPECT_EQ(send(call("6", "Echo", "echo")).size(), 1u);
}

TEST_F(BridgeTest, ListenersGetEventsAndRetainedEventsWaitForTheFirstListener) {
  // Retained while nobody listens; a plain event without listener is dropped.
  send(call("1", "Echo", "emit", R"({"eventName":"ev","n":1,"retain":true})"));
  send(call("2", "Echo", "emit", R"({"eventName":"ev","n":2,"retain":false})"));
  send(call("3", "Echo", "emit", R"({"eventName":"ev","n":3,"retain":true})"));

  auto out = send(call("L1", "Echo", "addListener", R"({"eventName":"ev"})"));
  ASSERT_EQ(out.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(out[i].at("callbackId"), Object("L1"));
    EXPECT_EQ(out[i].at("save"), Object::boolean(true));
    EXPECT_EQ(out[i].at("methodName"), Object("addListener"));
  }
  EXPECT_EQ(out[0].at("data"), Object(Dictionary{{"n", Object::integer(1)}}));
  EXPECT_EQ(out[1].at("data"), Object(Dictionary{{"n", Object::integer(3)}}));
  // A second listener gets no retained events (they were consumed), but both get new ones.
  EXPECT_TRUE(send(call("L2", "Echo", "addListener", R"({"eventName":"ev"})")).empty());
  out = send(call("4", "Echo", "emit", R"({"eventName":"ev","n":4})"));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].at("callbackId"), Object("L1"));
  EXPECT_EQ(out[1].at("callbackId"), Object("L2"));

  // removeListener gets no answer and stops that listener only.
  EXPECT_TRUE(send(call("5", "Echo", "removeListener", R"({"eventName":"ev","callbackId":"L1"})")).empty());
  out = send(call("6", "Echo", "emit", R"({"eventName":"ev","n":6})"));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].at("callbackId"), Object("L2"));

  // removeAllListeners resolves; afterwards events reach nobody.
  out = send(call("7", "Echo", "removeAllListeners"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].at("success"), Object::boolean(true));
  EXPECT_FALSE(plugin_->hasListeners("ev"));
  EXPECT_EQ(send(call("8", "Echo", "emit", R"({"eventName":"ev","n":8})")).size(), 1u);
}

TEST_F(BridgeTest, RetainedEventsAndListenersAreBounded) {
  for (size_t i = 0; i < kCAPMaxRetainedEvents + 5; ++i) {
    plugin_->notifyListeners("ev", {{"n", Object::integer(static_cast<int64_t>(i))}}, true);
  }
  auto out = send(call("L", "Echo", "addListener", R"({"eventName":"ev"})"));
  ASSERT_EQ(out.size(), kCAPMaxRetainedEvents);
  EXPECT_EQ(out.front().at("data"), Object(Dictionary{{"n", Object::integer(5)}}));
  for (size_t i = 1; i < kCAPMaxListeners; ++i) {
    bridge_->handleLine(call("L" + std::to_string(i), "Echo", "addListener", R"({"eventName":"x"})"));
  }
  ASSERT_TRUE(runUntilIdle());
  out = send(call("over", "Echo", "addListener", R"({"eventName":"x"})"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].at("success"), Object::boolean(false));
}

TEST(CAPPluginCallTest, TypedGettersAnswerOnlyTheirType) {
  const Dictionary options{{"s", "text"},
                           {"b", Object::boolean(true)},
                           {"i", Object::integer(7)},
                           {"d", Object::number(2.0)},
                           {"f", Object::number(1.5)},
                           {"a", platform::Array{}},
                           {"o", Dictionary{}},
                           {"n", Object::null()}};
  CAPPluginCall call("1", "P", "m", options, nullptr);
  EXPECT_EQ(call.getString("s"), "text");
  EXPECT_EQ(call.getString("i"), std::nullopt);
  EXPECT_EQ(call.getBool("b"), true);
  EXPECT_EQ(call.getBool("i"), std::nullopt);
  EXPECT_EQ(call.getInt("i"), 7);
  EXPECT_EQ(call.getInt("d"), 2);
  EXPECT_EQ(call.getInt("f"), std::nullopt);
  EXPECT_EQ(call.getInt("b"), std::nullopt);
  EXPECT_EQ(call.getDouble("f"), 1.5);
  EXPECT_TRUE(call.getArray("a"));
  EXPECT_FALSE(call.getArray("o"));
  EXPECT_TRUE(call.getObject("o"));
  EXPECT_FALSE(call.getObject("n"));
  EXPECT_FALSE(call.getString("missing"));
}

TEST_F(BridgeTest, ResultsThatJSONCannotCarryFailTheCall) {
  CAPPluginCallResult result;
  result.data = Dictionary{{"when", Object::date(1)}};
  const auto line = platform::objectFromJSON(CAPBridge::resultLine("1", "P", "m", result));
  ASSERT_TRUE(line);
  EXPECT_EQ(*line->get("success"), Object::boolean(false));
  EXPECT_EQ(line->get("data"), nullptr);
}

TEST_F(BridgeTest, TheProxyPostsOpenedURLsAndUniversalLinks) {
  std::vector<platform::Notification> seen;
  auto& center = platform::NotificationCenter::defaultCenter();
  const auto t1 = center.addObserver(kCAPNotificationOpenURL, nullptr, [&](const auto& n) { seen.push_back(n); });
  const auto t2 = center.addObserver(kCAPNotificationOpenUniversalLink, nullptr, [&](const auto& n) { seen.push_back(n); });
  auto& app = *platform::UIApplication::shared();
  const auto url = *platform::URL::parse("myapp://link?x=1");
  EXPECT_TRUE(ApplicationDelegateProxy::shared().openURL(app, url, {{"k", "v"}}));
  EXPECT_FALSE(ApplicationDelegateProxy::shared().continueUserActivity(app, platform::UserActivity("other", url), {}));
  EXPECT_TRUE(ApplicationDelegateProxy::shared().continueUserActivity(
      app, platform::UserActivity(platform::kUserActivityTypeBrowsingWeb, *platform::URL::parse("https://a.example/p")),
      {}));
  center.removeObserver(t1);
  center.removeObserver(t2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, kCAPNotificationOpenURL);
  EXPECT_EQ(seen[0].object.get("url")->instanceAs<platform::URL>()->absoluteString(), "myapp://link?x=1");
  EXPECT_EQ(*seen[0].object.get("options"), Object(Dictionary{{"k", "v"}}));
  EXPECT_EQ(seen[1].name, kCAPNotificationOpenUniversalLink);
  EXPECT_EQ(seen[1].object.get("url")->instanceAs<platform::URL>()->absoluteString(), "https://a.example/p");
}

}  // namespace
