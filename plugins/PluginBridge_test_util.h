// The plugins' test fixture: the engine's fixture with the platform core configured the way the
// app's launch does, and a bridge holding the three plugins whose output lines the tests read.
#ifndef PLUGINS_PLUGINBRIDGE_TEST_UTIL_H_
#define PLUGINS_PLUGINBRIDGE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "measurement/testing/engine_fixture.h"
#include "platform/capacitor/CAPBridge.h"
#include "platform/capacitor/console_print.h"
#include "platform/facebook/FBSDKLoginKit.h"
#include "platform/foundation/json.h"
#include "plugins/PluginsRegistration.h"

namespace plugins_test {

using platform::Dictionary;
using platform::Object;

class PluginBridgeTest : public vlx::test::EngineTest {
 protected:
  PluginBridgeTest() {
    FBSDKResetForTesting();
    env().writeServiceInfoPlist(vlx::test::kTestAppID);
    PluginsRegisterClasses();
    bridge_ = CAPBridge::create(
        [this](const std::string& line) {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(line);
          changed_.notify_all();
        },
        nullptr);
    for (const auto& name : PluginsClassNames()) EXPECT_TRUE(bridge_->registerPlugin(PluginsMake(name)));
    EXPECT_TRUE(runUntilIdle());
  }
  ~PluginBridgeTest() override {
    runUntilIdle();
    FBSDKResetForTesting();
  }

  // Sends a call with a fresh callback ID, runs until idle and answers the call's answer (an
  // empty dictionary when none came).
  Dictionary call(const std::string& plugin, const std::string& method, const Dictionary& options = {}) {
    const std::string id = std::to_string(++nextId_);
    bridge_->handleCall(CAPBridgeCall{id, plugin, method, options});
    EXPECT_TRUE(runUntilIdle());
    return answer(id).value_or(Dictionary{});
  }
  // The answer of callback `id` so far.
  std::optional<Dictionary> answer(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& line : lines_) {
      const auto parsed = platform::objectFromJSON(line);
      if (parsed && parsed->get("callbackId") && *parsed->get("callbackId") == Object(id) &&
          *parsed->get("save") == Object::boolean(false)) {
        return *parsed->asDictionary();
      }
    }
    return std::nullopt;
  }
  // Waits (real time) for an answer that comes from another thread (the network).
  Dictionary awaitAnswer(const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      if (auto a = answer(id)) return *a;
      std::unique_lock<std::mutex> lock(mutex_);
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    ADD_FAILURE() << "no answer for callback " << id;
    return {};
  }
  std::string lastId() const { return std::to_string(nextId_); }
  // The events sent to a listener's callback ID, in order.
  std::vector<Dictionary> events(const std::string& listenerId) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Dictionary> out;
    for (const auto& line : lines_) {
      const auto parsed = platform::objectFromJSON(line);
      if (parsed && *parsed->get("callbackId") == Object(listenerId) && *parsed->get("save") == Object::boolean(true)) {
        out.push_back(*parsed->get("data")->asDictionary());
      }
    }
    return out;
  }

  static void expectResolved(const Dictionary& answer, const std::optional<Dictionary>& data = std::nullopt) {
    ASSERT_FALSE(answer.empty()) << "no answer";
    EXPECT_EQ(answer.at("success"), Object::boolean(true));
    if (data) {
      ASSERT_TRUE(answer.count("data"));
      EXPECT_EQ(answer.at("data"), Object(*data));
    } else {
      EXPECT_FALSE(answer.count("data")) << answer.at("data").description();
    }
  }
  // A reject with the message and no code.
  static void expectRejected(const Dictionary& answer, const std::string& message) {
    ASSERT_FALSE(answer.empty()) << "no answer";
    EXPECT_EQ(answer.at("success"), Object::boolean(false));
    EXPECT_EQ(answer.at("error"), Object(Dictionary{{"message", message}, {"errorMessage", message}}));
  }

  std::shared_ptr<CAPBridge> bridge_;
  platform::PrintCapture printed_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  int nextId_ = 0;
};

}  // namespace plugins_test

#endif  // PLUGINS_PLUGINBRIDGE_TEST_UTIL_H_
