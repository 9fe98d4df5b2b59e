// Test support for the screen-view reporter: a reporter host that records what reaches the front
// end, session and ad-exposure listeners that record what they are told, and a fixture with a
// key window, the appearance hooks and an active app.
#ifndef MEASUREMENT_REPORTERS_APMSCREENVIEWREPORTER_TEST_UTIL_H_
#define MEASUREMENT_REPORTERS_APMSCREENVIEWREPORTER_TEST_UTIL_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "measurement/config/APMRemoteConfig.h"
#include "measurement/config/APMRemoteConfigDatabase.h"
#include "measurement/reporters/APMReporterHost.h"
#include "measurement/reporters/APMScreen.h"
#include "measurement/reporters/APMScreenAdExposureListener.h"
#include "measurement/reporters/APMScreenClassName.h"
#include "measurement/reporters/APMScreenSessionListener.h"
#include "measurement/reporters/APMScreenViewReporter.h"
#include "measurement/storage/APMValue.h"
#include "platform/uikit/application.h"
#include "platform/uikit/view.h"
#include "platform/uikit/view_controller.h"
#include "tests/support/platform_fixture.h"

namespace apm_screen_test {

using platform::Dictionary;
using platform::Object;
using Strings = std::vector<std::string>;

// A value as "1001" (integer), "\"Home\"" (string) or "1.5d" (double), tagged or plain alike.
inline std::string render(const Object& object) {
  if (auto value = APMValue::fromObject(object)) {
    if (value->isInt64()) return std::to_string(value->int64Value());
    if (value->isString()) return "\"" + *value->stringPointer() + "\"";
    if (value->isDouble()) return Object::number(value->doubleValue()).description() + "d";
    return "[array]";
  }
  if (object.isString()) return "\"" + *object.asString() + "\"";
  if (object.isNumber() && object.asNumber()->isFloating()) return object.description() + "d";
  return object.description();
}

inline std::string render(const Dictionary& parameters) {
  std::string text = "{";
  for (const auto& [key, value] : parameters) {
    if (text.size() > 1) text += ", ";
    text += key + "=" + render(value);
  }
  return text + "}";
}

// Records the front end's internal events and answers the engine questions as told.
class RecordingHost : public APMReporterHost {
 public:
  struct Event {
    std::string origin;
    std::string name;
    std::optional<double> timestamp;
    Dictionary parameters;
    // "auto _vs {…}" or "app _vs @<timestamp> {…}".
    std::string text() const {
      return origin + " " + name + (timestamp ? " @" + Object::number(*timestamp).description() : "") + " " +
             render(parameters);
    }
  };

  bool engineExists() override { return engineExists_; }
  bool engineComponentsInitialized() override { return engineExists_ && initialized_; }
  bool isCollectionEnabled() override { return collecting_; }
  void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                  const Dictionary& parameters) override {
    record({origin, name, std::nullopt, parameters});
  }
  void logInternalEventWithOrigin(const std::string& origin, const std::string& name, double timestamp,
                                  const Dictionary& parameters) override {
    record({origin, name, timestamp, parameters});
  }

  void setEngine(bool exists, bool initialized, bool collecting) {
    engineExists_ = exists;
    initialized_ = initialized;
    collecting_ = collecting;
  }
  std::vector<Event> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // The events as text, taken (the record starts again).
  Strings take() {
    std::lock_guard<std::mutex> lock(mutex_);
    Strings texts;
    for (const auto& e : events_) texts.push_back(e.text());
    events_.clear();
    return texts;
  }

 private:
  void record(Event event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }

  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::atomic<bool> engineExists_{false};
  std::atomic<bool> initialized_{false};
  std::atomic<bool> collecting_{false};
};

inline std::string screenID(const std::shared_ptr<const APMScreen>& screen) {
  return screen ? std::to_string(screen->instanceID()) : "none";
}

// Records what the screen-view reporter tells it, as "active", "resign <id>", "change <id> <id>",
// "cut"; the cut answers `cutMillis`.
class RecordingListener : public APMScreenSessionListener, public APMScreenAdExposureListener {
 public:
  void handleAppDidBecomeActive() override { record("active"); }
  void handleAppWillResignActiveWithScreen(const std::shared_ptr<const APMScreen>& screen) override {
    record("resign " + screenID(screen));
  }
  void handleScreenDidChangeFromScreen(const std::shared_ptr<const APMScreen>& from,
                                       const std::shared_ptr<const APMScreen>& to) override {
    record("change " + screenID(from) + " " + screenID(to));
  }
  int64_t cutFreerideEngagementTimeMillis() override {
    record("cut");
    return cutMillis;
  }
  Strings take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(calls_, {});
  }

  std::atomic<int64_t> cutMillis{0};

 private:
  void record(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  Strings calls_;
};

class NoDatabase : public APMRemoteConfigDatabase {
 public:
  bool lastRemoteConfigUpdateTimestamp(std::optional<double>* timestamp, platform::Error*) override {
    timestamp->reset();
    return true;
  }
};

// A view controller of the app: class "MyApp.<name>", so its screen class is <name>.
inline std::shared_ptr<platform::UIViewController> appController(const std::string& name) {
  return std::make_shared<platform::UIViewController>("MyApp." + name, platform::kUIViewControllerClassName);
}

// The reporter with a recording host and listeners, screen IDs continuing from 1000 (the first
// new screen is 1001), a key window and, once start() ran, the appearance hooks and an active app.
class ScreenViewTest : public vlx::test::PlatformTest {
 protected:
  ScreenViewTest() {
    APMReporterHost::set(host_);
    APMScreenSessionListener::setResolver([session = session_](APMReporterHost&) { return session; });
    APMScreenAdExposureListener::set(adExposure_);
    reporter()->setScreenInstanceIDForTesting(1000);
  }
  ~ScreenViewTest() override {
    runUntilIdle();
    APMReporterHost::set(nullptr);
    APMScreenSessionListener::setResolver(nullptr);
    APMScreenAdExposureListener::set(nullptr);
    APMRemoteConfig::setMeasurementRemoteConfigProvider(nullptr);
  }

  static std::shared_ptr<APMScreenViewReporter> reporter() { return APMScreenViewReporter::sharedInstance(); }

  // Installs the hooks and makes the app active (with nothing on screen yet).
  void start(bool activate = true) {
    APMInstallScreenClassNameHooks();
    if (activate) platform::UIApplication::shared()->becomeActive();
    runUntilIdle();
  }

  // Shows `root` in the main window, which becomes key.
  void show(const std::shared_ptr<platform::UIViewController>& root) {
    window_->setRootViewController(root);
    window_->makeKeyAndVisible();
  }

  // The "_vs" events (and any other internal event) since the last call, after the queues ran.
  Strings events() {
    runUntilIdle();
    return host_->take();
  }

  void useSettings(const Dictionary& settings) {
    database_ = std::make_shared<NoDatabase>();
    config_ = APMRemoteConfig::initWithAppID("1:123:ios:abc", database_, nullptr);
    ASSERT_TRUE(config_->replaceCachedSettings(settings));
    APMRemoteConfig::setMeasurementRemoteConfigProvider([config = config_] { return config; });
  }

  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  std::shared_ptr<RecordingListener> session_ = std::make_shared<RecordingListener>();
  std::shared_ptr<RecordingListener> adExposure_ = std::make_shared<RecordingListener>();
  std::shared_ptr<platform::UIWindow> window_ = std::make_shared<platform::UIWindow>();
  std::shared_ptr<NoDatabase> database_;
  std::shared_ptr<APMRemoteConfig> config_;
};

}  // namespace apm_screen_test

#endif  // MEASUREMENT_REPORTERS_APMSCREENVIEWREPORTER_TEST_UTIL_H_
