// The bridge's protocol: parsing input lines, the handshake, answers, errors and listeners.
#include "platform/capacitor/CAPBridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/capacitor/ApplicationDelegateProxy.h"
#include "platform/capacitor/console_print.h"
#include "platform/foundation/json.h"
#include "platform/foundation/notification_center.h"
#include "tests/support/platform_fixture.h"

namespace {

using platform::Dictionary;
using platform::Object;

// What took effect, in order, from any thread.
struct Effects {
  // Effects are added from the plugin queue, the command queue and the main queue, so every access
  // is under the mutex.
  void add(std::string effect) {
    std::lock_guard<std::mutex> lock(mutex);
    list.push_back(std::move(effect));
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex);
    // Taking clears the list, so each check sees only what happened since the previous take.
    return std::exchange(list, {});
  }
  std::mutex mutex;
  std::vector<std::string> list;
};

// A plugin with one method of each kind of outcome.
class EchoPlugin : public CAPPlugin {
 public:
  std::string identifier() const override { return "EchoPlugin"; }
  std::string jsName() const override { return "Echo"; }
  std::vector<CAPPluginMethod> pluginMethods() const override {
    // "listedButMissing" is in the table but has no branch in invoke, which makes it a listed
    // method the plugin does not serve.
    return {{"echo", kCAPReturnTypePromise}, {"fail", kCAPReturnTypePromise}, {"twice", kCAPReturnTypePromise},
            {"listedButMissing", kCAPReturnTypePromise}, {"emit", kCAPReturnTypePromise},
            {"note", kCAPReturnTypePromise}, {"noteOnMain", kCAPReturnTypePromise}};
  }
  // Counts calls of load(); registration in the fixture is expected to call it exactly once.
  void load() override { ++loads; }
  bool invoke(const std::string& name, const std::shared_ptr<CAPPluginCall>& call) override {
    if (name == "echo") {
      call->resolve(call->options());
    } else if (name == "fail") {
      call->reject("it failed");
    } else if (name == "twice") {
      // Settles twice; the bridge is expected to send only the first answer.
      call->resolve();
      call->reject("second answer");
    } else if (name == "note") {
      effects->add("call " + *call->getString("text"));
      call->resolve();
    } else if (name == "noteOnMain") {
      // A plugin that hops to the main queue itself, as the plugins that touch the UI do.
      platform::DispatchQueue::main()->async(
          [effects = effects, text = *call->getString("text")] { effects->add("main " + text); });
      // Resolves before the posted block has run. The next message is posted only after this call
      // returns, and commands go to the main queue by default, so the block is queued ahead of a
      // later command.
      call->resolve();
    } else if (name == "emit") {
      // Reads "n" as an integer and "retain" as an optional flag (false when absent), so an emit
      // without "retain" gives a plain event.
      notifyListeners(*call->getString("eventName"), {{"n", Object::integer(*call->getInt("n"))}},
                      call->getBool("retain").value_or(false));
      call->resolve();
    } else {
      // Names without a branch here, "listedButMissing" among them, fall through to the base
      // class.
      return CAPPlugin::invoke(name, call);
    }
    return true;
  }
  std::string className() const override { return "EchoPlugin"; }
  int loads = 0;
  // Held through a shared pointer so that the block posted by noteOnMain and the test can both
  // keep the list alive.
  std::shared_ptr<Effects> effects = std::make_shared<Effects>();
};

class BridgeTest : public vlx::test::PlatformTest {
 protected:
  BridgeTest() {
    // Output and errors may be written from any thread, so both writers append under the fixture's
    // mutex.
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
      // The count before sending marks where this line's output starts, so earlier answers are not
      // returned again.
      before = lines_.size();
    }
    bridge_->handleLine(line);
    EXPECT_TRUE(runUntilIdle());
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Dictionary> out;
    for (size_t i = before; i < lines_.size(); ++i) {
      const auto parsed = platform::objectFromJSON(lines_[i]);
      EXPECT_TRUE(parsed && parsed->isDictionary()) << lines_[i];
      // A line that does not parse as an object is flagged but left out of the result.
      if (parsed && parsed->isDictionary()) out.push_back(*parsed->asDictionary());
    }
    return out;
  }
  static std::string call(const std::string& id, const std::string& plugin, const std::string& method,
                          const std::string& options = "{}") {
    // The options are pasted in as raw JSON, so a test can hand in a non-object such as "42" to
    // reach the refusal path.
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
  // A refusal is answerable only when its line names a usable callback ID that is not "-1"; lines
  // refused for their type or their callback ID never are.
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

// A call keeps its options as parsed, a missing "options" becomes an empty dictionary, and a
// command keeps all of its fields.
TEST(CAPBridgeMessageTest, ReadsCallsAndCommands) {
  const auto call = parseBridgeMessage(
      R"({"type":"message","callbackId":"9","pluginId":"P","methodName":"m","options":{"a":[1,"x"]}})");
  ASSERT_TRUE(std::holds_alternative<CAPBridgeCall>(call));
  const auto& c = std::get<CAPBridgeCall>(call);
  EXPECT_EQ(c.callbackId, "9");
  EXPECT_EQ(c.pluginId, "P");
  EXPECT_EQ(c.methodName, "m");
  // The nested array comes through unchanged, integer and string alike.
  EXPECT_EQ(c.options.at("a"), Object(platform::Array{Object::integer(1), Object("x")}));

  const auto noOptions = parseBridgeMessage(R"({"type":"message","callbackId":"1","pluginId":"P","methodName":"m"})");
  ASSERT_TRUE(std::holds_alternative<CAPBridgeCall>(noOptions));
  EXPECT_TRUE(std::get<CAPBridgeCall>(noOptions).options.empty());

  const auto command = parseBridgeMessage(R"({"type":"command","name":"openURL","url":"app://x"})");
  ASSERT_TRUE(std::holds_alternative<CAPBridgeCommand>(command));
  EXPECT_EQ(std::get<CAPBridgeCommand>(command).name, "openURL");
  // "url" is read from the arguments because the command keeps its whole object.
  EXPECT_EQ(std::get<CAPBridgeCommand>(command).arguments.at("url"), Object("app://x"));
}

TEST(CAPBridgeMessageTest, ReadsScriptErrorReportsWhateverTheirFieldsHold) {
  const auto full = parseBridgeMessage(
      R"({"type":"js.error","error":{"message":"boom","url":"app.js","line":3,"col":9,"errorObject":"{}"}})");
  ASSERT_TRUE(std::holds_alternative<CAPBridgeScriptError>(full));
  const auto& error = std::get<CAPBridgeScriptError>(full);
  EXPECT_EQ(error.message, "boom");
  EXPECT_EQ(error.url, "app.js");
  EXPECT_EQ(error.line, 3);
  EXPECT_EQ(error.column, 9);
  // Three shapes: no "error", an "error" that is a string, and fields of the wrong types. All
  // three are read as script errors with empty fields, not refused.
  for (const std::string line : {R"({"type":"js.error"})", R"({"type":"js.error","error":"text"})",
                                 R"({"type":"js.error","error":{"line":1.5,"col":true,"url":[]}})"}) {
    const auto partial = parseBridgeMessage(line);
    ASSERT_TRUE(std::holds_alternative<CAPBridgeScriptError>(partial)) << line;
    EXPECT_FALSE(std::get<CAPBridgeScriptError>(partial).line) << line;
    EXPECT_FALSE(std::get<CAPBridgeScriptError>(partial).column) << line;
    EXPECT_TRUE(std::get<CAPBridgeScriptError>(partial).url.empty()) << line;
  }
}

TEST(CAPBridgeMessageTest, LimitsLineAndNameLengths) {
  // One byte over the name limit is enough for a refusal.
  const std::string longName(kCAPBridgeMaxNameBytes + 1, 'a');
  const auto refused = parseBridgeMessage(R"({"type":"message","callbackId":"1","pluginId":")" + longName +
                                         R"(","methodName":"m"})");
  EXPECT_TRUE(std::holds_alternative<CAPBridgeRefusal>(refused));
  // All spaces, but refused by length before JSON parsing, as the reason shows.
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
  // The fixture's registration is the only one that reaches load().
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
  // The plugin's own methods come in table order, followed by the three listener methods, which
  // the table does not name.
  EXPECT_EQ(methods, (std::vector<std::string>{"echo:promise", "fail:promise", "twice:promise",
                                               "listedButMissing:promise", "emit:promise", "note:promise",
                                               "noteOnMain:promise", "addListener:callback", "removeListener:callback",
                                               "removeAllListeners:promise"}));
  // A second plugin of the same name is refused.
  EXPECT_FALSE(bridge_->registerPlugin(std::make_shared<EchoPlugin>()));
}

TEST_F(BridgeTest, AnswersResolvesRejectsAndUnknownCalls) {
  // echo resolves with its own options, so they come back as "data".
  auto out = send(call("1", "Echo", "echo", R"({"k":"v"})"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (Dictionary{{"callbackId", "1"}, {"pluginId", "Echo"}, {"methodName", "echo"},
                                {"save", Object::boolean(false)}, {"success", Object::boolean(true)},
                                {"data", Dictionary{{"k", "v"}}}}));

  out = send(call("2", "Echo", "fail"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].at("success"), Object::boolean(false));
  // A reject without a code gives an error with both message fields and no "code".
  EXPECT_EQ(out[0].at("error"), Object(Dictionary{{"message", "it failed"}, {"errorMessage", "it failed"}}));

  // Exactly one answer however often a plugin settles.
  EXPECT_EQ(send(call("3", "Echo", "twice")).size(), 1u);

  struct Unknown {
    std::string plugin, method, message;
  };
  // Three ways to be unimplemented: a plugin that is not registered, a method missing from the
  // table, and a method that is listed but not served.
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
  // Even an unknown plugin gets no error under "-1".
  EXPECT_TRUE(send(call("-1", "Nope", "echo")).empty());
}

TEST_F(BridgeTest, MalformedLinesAreReportedAndAnsweredWhenTheyNameACall) {
  // Neither a broken line nor an empty one causes an output line; both go only to the error
  // writer.
  EXPECT_TRUE(send("{broken").empty());
  EXPECT_TRUE(send("").empty());
  // Options "42" refuse the line, but its callback ID "5" is usable, so it is answered with
  // INVALID_MESSAGE.
  auto out = send(call("5", "Echo", "echo", "42"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].at("callbackId"), Object("5"));
  EXPECT_EQ(*out[0].at("error").get("code"), Object(kCAPErrorCodeInvalidMessage));
  const auto errs = errors();
  // One error line each for the broken line, the empty line and the line with options "42".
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
  // The first listener receives the two retained events, in the order they were emitted.
  // addListener sends no resolve of its own, as the count of two shows.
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
  // Two event lines, one per listener, then the resolve of call 4.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].at("callbackId"), Object("L1"));
  EXPECT_EQ(out[1].at("callbackId"), Object("L2"));

  // removeListener gets no answer and stops that listener only.
  EXPECT_TRUE(send(call("5", "Echo", "removeListener", R"({"eventName":"ev","callbackId":"L1"})")).empty());
  out = send(call("6", "Echo", "emit", R"({"eventName":"ev","n":6})"));
  // The event for L2 and the resolve of call 6.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].at("callbackId"), Object("L2"));

  // removeAllListeners resolves; afterwards events reach nobody.
  out = send(call("7", "Echo", "removeAllListeners"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].at("success"), Object::boolean(true));
  EXPECT_FALSE(plugin_->hasListeners("ev"));
  // Only the resolve of call 8 is left.
  EXPECT_EQ(send(call("8", "Echo", "emit", R"({"eventName":"ev","n":8})")).size(), 1u);
}

// Calls run on the plugin queue and commands on the main queue, yet each takes effect after
// everything handed in before it: a command never overtakes a call, nor a call a command, and
// what a plugin posts to the main queue comes before a later command.
TEST_F(BridgeTest, MessagesTakeEffectInTheOrderTheyArrive) {
  const auto effects = plugin_->effects;
  // The handler records each command with its "text", so calls and commands land in one ordered
  // list.
  bridge_->setCommandHandler([effects](const CAPBridgeCommand& c) {
    effects->add("command " + *c.arguments.at("text").asString());
  });
  const auto command = [](const std::string& text) {
    return R"({"type":"command","name":"note","text":")" + text + R"("})";
  };
  bridge_->handleLine(call("1", "Echo", "note", R"({"text":"a"})"));
  bridge_->handleLine(command("b"));
  bridge_->handleLine(call("2", "Echo", "noteOnMain", R"({"text":"c"})"));
  bridge_->handleLine(command("d"));
  bridge_->handleLine(command("e"));
  bridge_->handleLine(call("3", "Echo", "note", R"({"text":"f"})"));
  // Nothing has run yet: the lines were only handed in, and the queues run when the test drives
  // them.
  EXPECT_FALSE(bridge_->isIdle());
  ASSERT_TRUE(runUntilIdle());
  EXPECT_TRUE(bridge_->isIdle());
  // Calls and commands interleave exactly as handed in, and the block that noteOnMain posts to the
  // main queue lands before command "d".
  EXPECT_EQ(effects->take(),
            (std::vector<std::string>{"call a", "command b", "main c", "command d", "command e", "call f"}));

  // A platform event sent after a listener's removal does not reach that listener.
  send(call("L", "Echo", "addListener", R"({"eventName":"ev"})"));
  // Every command now sends an "ev" event to whatever listeners remain.
  bridge_->setCommandHandler([plugin = plugin_](const CAPBridgeCommand&) {
    plugin->notifyListeners("ev", {{"n", Object::integer(1)}}, false);
  });
  bridge_->handleLine(call("R", "Echo", "removeListener", R"({"eventName":"ev","callbackId":"L"})"));
  // The removal was only handed in, not run, yet the command after it runs once the removal has
  // returned. L therefore hears nothing, and the removal itself sends no answer.
  EXPECT_TRUE(send(R"({"type":"command","name":"link"})").empty());
}

// A bridge whose output, while it sends the first event, runs `action` on another thread and
// gives it a moment to finish. It cannot finish while the plugin holds its listeners still for
// the send, and whatever it sends then comes after the events the plugin was sending.
class InterleavingOutput {
 public:
  explicit InterleavingOutput(std::function<void()> action) : action_(std::move(action)) {}
  ~InterleavingOutput() {
    if (other_.joinable()) other_.join();
  }
  void write(const std::string& line) {
    const auto parsed = platform::objectFromJSON(line);
    // Every line written must be an event carrying data.n; the marker "action returned" is added
    // only by the other thread.
    ASSERT_TRUE(parsed && parsed->get("data") && parsed->get("data")->get("n"));
    std::unique_lock<std::mutex> lock(mutex_);
    sequence_.push_back(*parsed->get("callbackId")->asString() + ":" +
                        parsed->get("data")->get("n")->description());
    // Only the first write starts the action; later writes just record what they are given.
    if (started_) return;
    started_ = true;
    // The thread records its marker under the same mutex after the action returns, so the sequence
    // shows where the action finished.
    other_ = std::thread([this] {
      action_();
      std::lock_guard<std::mutex> lock(mutex_);
      sequence_.push_back("action returned");
      done_.notify_all();
    });
    // Long enough for an action that is not held back to end; one that is held back ends later.
    done_.wait_for(lock, std::chrono::milliseconds(200), [this] { return sequence_.back() == "action returned"; });
  }
  std::vector<std::string> sequence() {
    // Joining first makes sure the marker is in the sequence before it is read.
    if (other_.joinable()) other_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    return sequence_;
  }

 private:
  std::function<void()> action_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<std::string> sequence_;
  bool started_ = false;
  std::thread other_;
};

TEST_F(BridgeTest, ListenersGetEventsExactlyAsTheyStandWhileOtherThreadsNotify) {
  {
    SCOPED_TRACE("retained events reach the first listener before a newer event");
    auto plugin = std::make_shared<EchoPlugin>();
    // The action sends a plain event with n = 100 while the retained events are being delivered.
    InterleavingOutput output([&plugin] { plugin->notifyListeners("ev", {{"n", Object::integer(100)}}); });
    const auto bridge = CAPBridge::create([&output](const std::string& line) { output.write(line); }, nullptr);
    ASSERT_TRUE(bridge->registerPlugin(plugin));
    // Three retained events, all sent before any listener exists.
    for (int64_t n = 0; n < 3; ++n) plugin->notifyListeners("ev", {{"n", Object::integer(n)}}, true);
    bridge->handleCall(CAPBridgeCall{"L", "Echo", "addListener", {{"eventName", "ev"}}});
    ASSERT_TRUE(runUntilIdle());
    // The action's event comes only after all three retained events, and its notify returns only
    // after that.
    EXPECT_EQ(output.sequence(), (std::vector<std::string>{"L:0", "L:1", "L:2", "L:100", "action returned"}));
  }
  {
    SCOPED_TRACE("a listener removed on another thread hears nothing once its removal returned");
    auto plugin = std::make_shared<EchoPlugin>();
    InterleavingOutput output([&plugin] {
      // The action removes L1 while event 1 is being sent to L0.
      plugin->removeListener(std::make_shared<CAPPluginCall>(
          "R", "Echo", "removeListener", Dictionary{{"eventName", "ev"}, {"callbackId", "L1"}}, nullptr));
    });
    const auto bridge = CAPBridge::create([&output](const std::string& line) { output.write(line); }, nullptr);
    ASSERT_TRUE(bridge->registerPlugin(plugin));
    bridge->handleCall(CAPBridgeCall{"L0", "Echo", "addListener", {{"eventName", "ev"}}});
    bridge->handleCall(CAPBridgeCall{"L1", "Echo", "addListener", {{"eventName", "ev"}}});
    ASSERT_TRUE(runUntilIdle());
    plugin->notifyListeners("ev", {{"n", Object::integer(1)}});
    // L1 still hears event 1, because its removal could not finish during that send; the removal
    // returns afterwards.
    EXPECT_EQ(output.sequence(), (std::vector<std::string>{"L0:1", "L1:1", "action returned"}));
    plugin->notifyListeners("ev", {{"n", Object::integer(2)}});
    // Once the removal has returned, event 2 reaches L0 only.
    EXPECT_EQ(output.sequence().back(), "L0:2");
  }
}

// What the web layer's client sends for the app's log is accepted without an error and printed
// as one line of the app's own; a console message that awaits an answer is resolved.
TEST_F(BridgeTest, TheClientsConsoleMessagesAndScriptErrorsArePrinted) {
  platform::PrintCapture printed;
  struct Case {
    std::string line;
    std::string printed;
    bool answered;
  };
  // Console calls under "-1" are printed but not answered, while "7" is resolved. A missing level
  // prints as "log" and a line break prints as "\n". A script error prints the parts it has, even
  // when the url is empty and line and column are 0; a non-string message leaves only the tag.
  const std::vector<Case> cases = {
      {call("-1", "Console", "log", R"({"level":"warn","message":"low on memory"})"), "[console.warn] low on memory",
       false},
      {call("7", "Console", "log", R"({"level":"error","message":"first\nsecond"})"), "[console.error] first\\nsecond",
       true},
      {call("-1", "Console", "log", R"({"message":"no level"})"), "[console.log] no level", false},
      {R"({"type":"js.error","error":{"message":"Uncaught TypeError: x is undefined","url":"capacitor://localhost/main.js","line":12,"col":5,"errorObject":"{}"}})",
       "[js.error] Uncaught TypeError: x is undefined (capacitor://localhost/main.js:12:5)", false},
      {R"({"type":"js.error","error":{"message":"Script error.","url":"","line":0,"col":0}})",
       "[js.error] Script error. (:0:0)", false},
      {R"({"type":"js.error","error":{"message":7}})", "[js.error]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto out = send(c.line);
    ASSERT_FALSE(printed.lines().empty());
    EXPECT_EQ(printed.lines().back(), c.printed);
    ASSERT_EQ(out.size(), c.answered ? 1u : 0u);
    if (c.answered) {
      EXPECT_EQ(out[0].at("success"), Object::boolean(true));
    }
  }
  // Each case printed exactly one line.
  EXPECT_EQ(printed.lines().size(), cases.size());
  // None of these lines counts as refused.
  EXPECT_TRUE(errors().empty());
}

TEST_F(BridgeTest, RetainedEventsAndListenersAreBounded) {
  platform::PrintCapture printed;
  // Five more retained events than the limit, all sent with no listener, so each of the last five
  // pushes out the oldest.
  for (size_t i = 0; i < kCAPMaxRetainedEvents + 5; ++i) {
    plugin_->notifyListeners("ev", {{"n", Object::integer(static_cast<int64_t>(i))}}, true);
  }
  // Each event pushed out by the limit is reported.
  EXPECT_EQ(printed.lines(),
            std::vector<std::string>(5, "Echo: dropped the oldest retained \"ev\" event: at most " +
                                            std::to_string(kCAPMaxRetainedEvents) + " events wait for a listener"));
  auto out = send(call("L", "Echo", "addListener", R"({"eventName":"ev"})"));
  ASSERT_EQ(out.size(), kCAPMaxRetainedEvents);
  // Events 0 to 4 were pushed out, so the first one delivered holds n = 5.
  EXPECT_EQ(out.front().at("data"), Object(Dictionary{{"n", Object::integer(5)}}));
  // With L already on "ev", these bring the plugin to kCAPMaxListeners listeners in all, although
  // they listen to "x".
  for (size_t i = 1; i < kCAPMaxListeners; ++i) {
    bridge_->handleLine(call("L" + std::to_string(i), "Echo", "addListener", R"({"eventName":"x"})"));
  }
  ASSERT_TRUE(runUntilIdle());
  out = send(call("over", "Echo", "addListener", R"({"eventName":"x"})"));
  ASSERT_EQ(out.size(), 1u);
  // One listener past the limit is answered with a failure, even though it is on another event
  // name.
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
  // An integral number such as 2.0 reads as the integer 2; 1.5 and a boolean give none.
  EXPECT_EQ(call.getInt("d"), 2);
  EXPECT_EQ(call.getInt("f"), std::nullopt);
  EXPECT_EQ(call.getInt("b"), std::nullopt);
  EXPECT_EQ(call.getDouble("f"), 1.5);
  EXPECT_TRUE(call.getArray("a"));
  EXPECT_FALSE(call.getArray("o"));
  EXPECT_TRUE(call.getObject("o"));
  // A null value is not an object.
  EXPECT_FALSE(call.getObject("n"));
  EXPECT_FALSE(call.getString("missing"));
}

TEST_F(BridgeTest, ResultsThatJSONCannotCarryFailTheCall) {
  CAPPluginCallResult result;
  // A date value cannot be written as JSON, so the result line reports failure and carries no
  // data.
  result.data = Dictionary{{"when", Object::date(1)}};
  const auto line = platform::objectFromJSON(CAPBridge::resultLine("1", "P", "m", result));
  ASSERT_TRUE(line);
  EXPECT_EQ(*line->get("success"), Object::boolean(false));
  EXPECT_EQ(line->get("data"), nullptr);
}

TEST_F(BridgeTest, TheProxyPostsOpenedURLsAndUniversalLinks) {
  std::vector<platform::Notification> seen;
  auto& center = platform::NotificationCenter::defaultCenter();
  // Both observers are removed before the checks, so later tests do not call into the local
  // vector.
  const auto t1 = center.addObserver(kCAPNotificationOpenURL, nullptr, [&](const auto& n) { seen.push_back(n); });
  const auto t2 = center.addObserver(kCAPNotificationOpenUniversalLink, nullptr, [&](const auto& n) { seen.push_back(n); });
  auto& app = *platform::UIApplication::shared();
  const auto url = *platform::URL::parse("myapp://link?x=1");
  EXPECT_TRUE(ApplicationDelegateProxy::shared().openURL(app, url, {{"k", "v"}}));
  // An activity of another type is not handled: it returns false and posts nothing.
  EXPECT_FALSE(ApplicationDelegateProxy::shared().continueUserActivity(app, platform::UserActivity("other", url), {}));
  EXPECT_TRUE(ApplicationDelegateProxy::shared().continueUserActivity(
      app, platform::UserActivity(platform::kUserActivityTypeBrowsingWeb, *platform::URL::parse("https://a.example/p")),
      {}));
  center.removeObserver(t1);
  center.removeObserver(t2);
  // Exactly two notifications, one for the opened URL and one for the web-browsing link, in that
  // order.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, kCAPNotificationOpenURL);
  EXPECT_EQ(seen[0].object.get("url")->instanceAs<platform::URL>()->absoluteString(), "myapp://link?x=1");
  // The open options reach the notification unchanged.
  EXPECT_EQ(*seen[0].object.get("options"), Object(Dictionary{{"k", "v"}}));
  EXPECT_EQ(seen[1].name, kCAPNotificationOpenUniversalLink);
  EXPECT_EQ(seen[1].object.get("url")->instanceAs<platform::URL>()->absoluteString(), "https://a.example/p");
}

}  // namespace
