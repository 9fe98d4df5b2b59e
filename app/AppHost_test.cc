// The app's delegate and host: the printed lines at launch and activation, the routing of URL
// opens and universal links, and the platform events that arrive as commands on the bridge.
#include "app/AppHost.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/runtime_hooks.h"
#include "measurement/testing/engine_fixture.h"
#include "platform/adservices/advertising.h"
#include "platform/capacitor/ApplicationDelegateProxy.h"
#include "platform/capacitor/console_print.h"
#include "platform/core/VLXApp.h"
#include "platform/facebook/FBSDKCoreKit.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/json.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/class_registry.h"
#include "plugins/PluginsRegistration.h"

namespace {

using platform::Dictionary;
using platform::Object;

// Each test starts with the SDK reset and the plist written with the app ID, the social-login app
// ID and the dynamic-links domain. The base library, app and plugin classes are registered so that
// AppHost::launch can make the delegate by its class name.
class AppHostTest : public vlx::test::EngineTest {
 protected:
  AppHostTest() {
    FBSDKResetForTesting();
    env().writeServiceInfoPlist(vlx::test::kTestAppID);
    env().setInfoPlistValue("FacebookAppID", Object("1234567890"));
    env().setInfoPlistValue("VLXDynamicLinksDomains", platform::Array{Object("https://app.links.example")});
    // Remade after the plist values are written, so the bundle serves the values just set.
    platform::Bundle::resetMainForTesting();
    base::RegisterBaseLibrary();
    AppRegisterClasses();
    PluginsRegisterClasses();
  }
  // Pending work runs before the SDK reset, so the next test starts from fresh SDK state.
  ~AppHostTest() override {
    runUntilIdle();
    FBSDKResetForTesting();
  }

  // The writers may run off the test thread, for example from the plugin queue, so both vectors
  // are filled under the mutex.
  void launch(const Dictionary& options = {}) {
    host_ = AppHost::launch(
        [this](const std::string& line) {
          std::lock_guard<std::mutex> lock(mutex_);
          output_.push_back(line);
        },
        [this](const std::string& line) {
          std::lock_guard<std::mutex> lock(mutex_);
          errors_.push_back(line);
        },
        options);
    // The handshake and any other queued launch work must have finished before a test inspects the
    // output.
    ASSERT_TRUE(runUntilIdle());
  }
  void send(const std::string& line) {
    // Each line's effects, including main-queue and plugin-queue work, finish before send returns,
    // so consecutive sends act in order.
    host_->handleLine(line);
    ASSERT_TRUE(runUntilIdle());
  }
  std::vector<std::string> output() {
    // Returns a copy taken under the lock, so callers never read a vector a writer is appending
    // to.
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
  }
  std::vector<std::string> errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }

  // Collects the lines passed to platform::printLine during the test.
  platform::PrintCapture printed_;
  std::shared_ptr<AppHost> host_;
  std::mutex mutex_;
  std::vector<std::string> output_;
  std::vector<std::string> errors_;
};

TEST_F(AppHostTest, LaunchConfiguresTheCoreHandsTheLaunchToTheSdkAndPrintsTheAutologLine) {
  launch();
  EXPECT_TRUE(VLXApp::defaultApp());
  // No autolog value is set in the fixture's plist, so the SDK reports true and the launch prints
  // exactly one line.
  EXPECT_EQ(printed_.lines(), std::vector<std::string>{"Facebook: check if autolog enabled: true"});
  // The empty launch dictionary reaches the SDK as nil. No activation is reported, because
  // launching does not activate the app.
  EXPECT_EQ(FBSDKCallRecorder::shared().calls(),
            (std::vector<std::string>{"ApplicationDelegate.didFinishLaunching(nil)",
                                      "Settings.enableLoggingBehavior(app_events)"}));
  EXPECT_EQ(host_->delegate()->className(), "App.AppDelegate");
  EXPECT_FALSE(host_->delegate()->window());

  // The first bridge line is the handshake naming the three plugins.
  const auto lines = output();
  ASSERT_FALSE(lines.empty());
  // The handshake is the first line written, and its pluginHeaders list the plugins in
  // registration order.
  const auto handshake = platform::objectFromJSON(lines[0]);
  ASSERT_TRUE(handshake);
  std::vector<std::string> names;
  for (const auto& header : *handshake->get("pluginHeaders")->asArray()) names.push_back(*header.get("name")->asString());
  EXPECT_EQ(names, (std::vector<std::string>{"TamsorelAnalytics", "FacebookLogin", "CapacitorTamsorelDynamicLinks"}));
}

TEST_F(AppHostTest, AutologLineFollowsTheSdkSetting) {
  // The bundle must be reset after the plist change or the SDK still reads true. The URL option
  // makes the dictionary non-empty, so the SDK sees options.
  env().setInfoPlistValue("FacebookAutoLogAppEventsEnabled", Object::boolean(false));
  platform::Bundle::resetMainForTesting();
  launch({{platform::kUIApplicationLaunchOptionsURLKey, "https://x.example"}});
  EXPECT_EQ(printed_.lines(), std::vector<std::string>{"Facebook: check if autolog enabled: false"});
  EXPECT_EQ(FBSDKCallRecorder::shared().calls().front(), "ApplicationDelegate.didFinishLaunching(options)");
}

TEST_F(AppHostTest, EveryActivationAsksForTrackingAndReportsTheActivation) {
  launch();
  struct Case {
    uint64_t status;
    std::string line;
    bool tracking;
  };
  // Status 3 prints authorized and enables tracking; 2 prints denied; 1 and 0 both print default.
  // All three disable tracking. The final 3 checks that tracking is turned back on after being
  // off.
  const std::vector<Case> cases = {{3, "Asking for ATT permissions (authorized)", true},
                                   {2, "Asking for ATT permissions (denied)", false},
                                   {1, "Asking for ATT permissions (default)", false},
                                   {0, "Asking for ATT permissions (default)", false},
                                   {3, "Asking for ATT permissions (authorized)", true}};
  int activations = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The status is set before activation, so the completion triggered by activate reads it.
    send(R"({"type":"command","name":"trackingAuthorization","status":)" + std::to_string(c.status) + "}");
    send(R"({"type":"command","name":"activate"})");
    EXPECT_EQ(platform::UIApplication::shared()->applicationState(), platform::UIApplicationState::kActive);
    EXPECT_EQ(printed_.lines().back(), c.line);
    EXPECT_EQ(FBSDKSettings::shared().isAdvertiserTrackingEnabled(), c.tracking);
    // Each activation reports exactly one more activation to the SDK, whatever the tracking
    // answer.
    EXPECT_EQ(FBSDKAppEvents::shared().activations(), ++activations);
    // Resigning returns the app to inactive, so the next case starts a fresh activation.
    send(R"({"type":"command","name":"resign"})");
    EXPECT_EQ(platform::UIApplication::shared()->applicationState(), platform::UIApplicationState::kInactive);
  }
}

TEST_F(AppHostTest, ActivateAndResignPostTheApplicationNotifications) {
  launch();
  std::vector<std::string> seen;
  auto& center = platform::NotificationCenter::defaultCenter();
  // The empty name observes every notification; only names starting with UIApplication are kept.
  const auto token = center.addObserver("", nullptr, [&](const platform::Notification& n) {
    if (n.name.rfind("UIApplication", 0) == 0) seen.push_back(n.name);
  });
  send(R"({"type":"command","name":"activate"})");
  send(R"({"type":"command","name":"resign"})");
  center.removeObserver(token);
  // The become-active notification comes first and the resign notification second, matching the
  // command order.
  EXPECT_EQ(seen, (std::vector<std::string>{platform::kUIApplicationDidBecomeActiveNotification,
                                            platform::kUIApplicationWillResignActiveNotification}));
}

TEST_F(AppHostTest, UrlOpensGoToTheSdkFirstAndToTheBridgeOnlyWhenTheSdkDeclines) {
  launch();
  int bridgeHeard = 0;
  auto& center = platform::NotificationCenter::defaultCenter();
  // Each time the bridge side hears an open-URL notification, the proxy has handled the URL.
  const auto token = center.addObserver(kCAPNotificationOpenURL, nullptr, [&](const platform::Notification&) { ++bridgeHeard; });
  auto& app = *platform::UIApplication::shared();
  FBSDKCallRecorder::shared().clear();

  // The SDK claims the fb-prefixed URL, so the proxy is not reached. The attribution reporter's
  // three calls come before the SDK's handler.
  EXPECT_TRUE(host_->delegate()->openURL(app, *platform::URL::parse("fb1234567890://authorize?x=1"), {}));
  EXPECT_EQ(bridgeHeard, 0);
  EXPECT_EQ(FBSDKCallRecorder::shared().calls(),
            (std::vector<std::string>{
                "AEMReporter.configure(networker=nil, appID=" + std::string(APP_SOCIAL_LOGIN_APP_ID) + ", reporter=nil)",
                "AEMReporter.enable", "AEMReporter.handle(fb1234567890://authorize?x=1)",
                "ApplicationDelegate.openURL(fb1234567890://authorize?x=1, source=nil, annotation=nil)"}));

  FBSDKCallRecorder::shared().clear();
  const Dictionary options{{platform::kUIApplicationOpenURLOptionsSourceApplicationKey, Object::integer(7)},
                           {platform::kUIApplicationOpenURLOptionsAnnotationKey, Object::integer(9)}};
  EXPECT_TRUE(host_->delegate()->openURL(app, *platform::URL::parse("myapp://page"), options));
  EXPECT_EQ(bridgeHeard, 1);
  EXPECT_EQ(FBSDKCallRecorder::shared().calls().back(), "ApplicationDelegate.openURL(myapp://page, source=nil, annotation=9)");
  EXPECT_EQ(ApplicationDelegateProxy::shared().lastURL()->absoluteString(), "myapp://page");

  FBSDKCallRecorder::shared().clear();
  // A string source application reaches the SDK unchanged.
  host_->delegate()->openURL(app, *platform::URL::parse("myapp://other"),
                             {{platform::kUIApplicationOpenURLOptionsSourceApplicationKey, "com.example.mail"}});
  EXPECT_EQ(FBSDKCallRecorder::shared().calls().back(),
            "ApplicationDelegate.openURL(myapp://other, source=com.example.mail, annotation=nil)");
  center.removeObserver(token);

  // Universal links go to the bridge's proxy only.
  EXPECT_TRUE(host_->delegate()->continueUserActivity(
      app, platform::UserActivity(platform::kUserActivityTypeBrowsingWeb, platform::URL::parse("https://a.example/x")), {}));
  // An activity that is not web browsing and carries no URL is declined by the proxy, so the
  // delegate returns false.
  EXPECT_FALSE(host_->delegate()->continueUserActivity(app, platform::UserActivity("com.example.handoff"), {}));
}

TEST_F(AppHostTest, ALinkThatOpenedTheAppReachesTheWebLayersFirstListener) {
  launch();
  // Both links arrive before any listener exists. The listener added afterwards receives them in
  // arrival order, with deep_link_id and link decoded into the plain target URLs.
  send(R"({"type":"command","name":"openURL","url":"com.vorlix.tests://link?deep_link_id=https%3A%2F%2Fshop.example%2Fa"})");
  send(R"({"type":"command","name":"continueActivity","url":"https://app.links.example/?link=https%3A%2F%2Fshop.example%2Fb"})");
  send(R"({"type":"message","callbackId":"L","pluginId":"CapacitorTamsorelDynamicLinks","methodName":"addListener","options":{"eventName":"deepLinkOpen"}})");
  std::vector<std::string> urls;
  for (const auto& line : output()) {
    const auto parsed = platform::objectFromJSON(line);
    if (parsed && parsed->get("callbackId") && *parsed->get("callbackId") == Object("L")) {
      urls.push_back(*parsed->get("data")->get("url")->asString());
    }
  }
  EXPECT_EQ(urls, (std::vector<std::string>{"https://shop.example/a", "https://shop.example/b"}));
}

// The web layer's messages take effect in the order they arrive, whichever thread serves them: a
// link opened after a listener's removal does not reach that listener; it waits for the next one.
TEST_F(AppHostTest, ALinkOpenedAfterAListenersRemovalWaitsForTheNextListener) {
  launch();
  const auto listener = [](const std::string& id, const std::string& method) {
    return R"({"type":"message","callbackId":")" + id +
           R"(","pluginId":"CapacitorTamsorelDynamicLinks","methodName":")" + method +
           R"(","options":{"eventName":"deepLinkOpen","callbackId":")" + id + R"("}})";
  };
  // The plugins are busy while the lines arrive.
  platform::Semaphore busy(0);
  // Blocking the plugin queue makes all four lines queue before any runs, for up to 30 seconds.
  // This tests that order comes from arrival, not from which thread serves each line.
  host_->bridge()->pluginQueue()->async([busy]() mutable { busy.wait(30); });
  host_->handleLine(listener("L", "addListener"));
  host_->handleLine(listener("L", "removeListener"));
  host_->handleLine(R"({"type":"command","name":"openURL","url":"com.vorlix.tests://link?deep_link_id=https%3A%2F%2Fshop.example%2Fa"})");
  host_->handleLine(listener("M", "addListener"));
  busy.signal();
  ASSERT_TRUE(runUntilIdle());
  std::map<std::string, std::vector<std::string>> urls;
  for (const auto& line : output()) {
    const auto parsed = platform::objectFromJSON(line);
    // Only lines flagged save are listener events. Grouping them by callbackId shows which
    // listener received each URL.
    if (parsed && parsed->get("save") && *parsed->get("save") == Object::boolean(true)) {
      urls[*parsed->get("callbackId")->asString()].push_back(*parsed->get("data")->get("url")->asString());
    }
  }
  // L was removed before the link was opened, so it gets nothing. The link waits and goes to M,
  // the next listener added.
  EXPECT_EQ(urls, (std::map<std::string, std::vector<std::string>>{{"M", {"https://shop.example/a"}}}));
}

TEST_F(AppHostTest, MalformedCommandsAreReportedAndChangeNothing) {
  launch();
  // The cases cover a missing url, a relative url, options that are not an object, a non-string
  // url, status 9 out of range, status as the string "3", and an unknown command name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"command","name":"openURL"})", "command openURL: needs \"url\" as a string"},
      {R"({"type":"command","name":"openURL","url":"no scheme"})", "command openURL: \"url\" is not an absolute URL"},
      {R"({"type":"command","name":"openURL","url":"a://b","options":[]})", "command openURL: \"options\" must be an object"},
      {R"({"type":"command","name":"continueActivity","url":7})", "command continueActivity: needs \"url\" as a string"},
      {R"({"type":"command","name":"trackingAuthorization","status":9})",
       "command trackingAuthorization: \"status\" must be an integer from 0 to 3"},
      {R"({"type":"command","name":"trackingAuthorization","status":"3"})",
       "command trackingAuthorization: \"status\" must be an integer from 0 to 3"},
      {R"({"type":"command","name":"reboot"})", "unknown command \"reboot\""},
  };
  for (const auto& [line, message] : cases) {
    send(line);
    ASSERT_FALSE(errors().empty());
    EXPECT_EQ(errors().back(), message);
  }
  // None of the malformed commands changed the tracking status, which is still 0, or delivered a
  // URL to the proxy.
  EXPECT_EQ(platform::ATTrackingManager::trackingAuthorizationStatus(), 0u);
  EXPECT_EQ(ApplicationDelegateProxy::shared().lastURL(), std::nullopt);
}

TEST(AppHostMapTest, SendsEveryServiceHostToTheEndpoint) {
  const std::string map = AppHostMapForEndpoint("http://127.0.0.1:9");
  EXPECT_NE(map.find("https://app-measurement.vorlix.example=http://127.0.0.1:9"), std::string::npos);
  EXPECT_NE(map.find("https://links.vorlix.example=http://127.0.0.1:9"), std::string::npos);
  EXPECT_EQ(map.find("help."), std::string::npos);
}

}  // namespace

namespace {

TEST(AppStartupRegistrationsTest, TheConversionLibrarysClassesAreFoundByNameAfterStartUp) {
  // Runs the full startup sequence, after which the conversion classes can be found in the
  // registry by name.
  AppRunStartupRegistrations();
  // The engine finds the conversion library only through these names.
  EXPECT_TRUE(platform::ClassRegistry::shared().hasClass("ODCPrivateSetMembershipClient"));
  EXPECT_TRUE(platform::ClassRegistry::shared().hasClass("ODCConversionService"));
}

}  // namespace
