// The screen-view reporter: manual and legacy screen views, private view controllers, the
// application life cycle, the engagement cut, the Info.plist switch, the performance client.
#include "measurement/reporters/APMScreenViewReporter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "measurement/reporters/APMScreenViewReporter_test_util.h"
#include "platform/uikit/class_bundle.h"
#include "tests/support/spin_until.h"

namespace apm_screen_test {
namespace {

using platform::UIApplication;
using platform::UIModalPresentationStyle;
using platform::UINavigationController;
using platform::UIViewController;

// Used as the explicit timestamp of manual screen views. The expected text shows it again after
// "@", fractional part included, and the second view at kEventTime + 1 shows it one higher.
constexpr double kEventTime = 1767225600.25;

// True when the capture holds at least one monitor entry with this message code. Checks that need
// an exact count call entriesWithCode directly.
bool logged(const APMMonitorCapture& capture, int64_t code) { return !capture.entriesWithCode(code).empty(); }

// ---- Private view controllers ----

TEST_F(ScreenViewTest, PrivateControllersFromOtherBundlesNeverBecomeCurrent) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Home is shown inside a navigation controller. The first automatic view therefore has Home's
  // class, ID 1001 (the fixture sets the counter to 1000) and no _pc/_pi keys, because there was
  // no earlier screen.
  auto home = appController("Home");
  auto nav = UINavigationController::make({home});
  show(nav);
  EXPECT_EQ(events(), (Strings{R"(auto _vs {_sc="Home", _si=1001})"}));

  // A private class of the platform, and a public-looking class of another framework whose
  // superclass is private.
  platform::setBundlePathForClass("_UIAlertControllerHost", platform::kUIKitCoreBundlePath);
  // Both classes are given bundle paths outside the app's own. The second class's name has no
  // leading underscore, so it differs from the first only by its private superclass.
  platform::setBundlePathForClass("SFRemoteBrowser", "/System/Library/Frameworks/SafariServices.framework");
  // Builds fresh instances for each loop. The full-screen loop then does not reuse controllers
  // that the first loop already presented, dismissed, pushed and popped.
  auto makePrivate = [] {
    return std::vector<std::shared_ptr<UIViewController>>{
        std::make_shared<UIViewController>("_UIAlertControllerHost", "UIViewController"),
        std::make_shared<UIViewController>("SFRemoteBrowser", "_UIRemoteViewController")};
  };
  // Every route a private controller can take must log nothing: presented as a sheet, dismissed,
  // pushed and popped. The pop back to Home also logs nothing, because Home never stopped being
  // the current screen.
  for (const auto& hidden : makePrivate()) {
    SCOPED_TRACE(hidden->className());
    home->presentViewController(hidden);
    hidden->dismissViewController();
    nav->pushViewController(hidden);
    nav->popViewController();
    EXPECT_TRUE(events().empty());
  }
  for (const auto& hidden : makePrivate()) {
    SCOPED_TRACE(hidden->className() + " full screen");
    // Full screen takes the presenter out of the window, which for an app controller would be a
    // new screen. The current class must still read Home afterwards, because the private
    // controller never became current.
    hidden->setModalPresentationStyle(UIModalPresentationStyle::kFullScreen);
    home->presentViewController(hidden);  // the presenter leaves the window, the private one is not tracked
    std::optional<std::string> screenClass;
    // A null name pointer asks only for the class.
    reporter()->getScreenName(nullptr, &screenClass);
    EXPECT_EQ(screenClass, "Home");
    hidden->dismissViewController();
    EXPECT_TRUE(events().empty());
  }

  // The app's own class is tracked whatever its name.
  nav->pushViewController(appController("_Internal"));
  // _Internal is a MyApp. class, so its leading underscore does not exclude it. The push logs Home
  // as the previous screen (_pc/_pi) and gives the new screen the next ID, 1002.
  EXPECT_EQ(events(), (Strings{R"(auto _vs {_pc="Home", _pi=1001, _sc="_Internal", _si=1002})"}));
}

// ---- Manual screen views ----

TEST_F(ScreenViewTest, ManualScreenViewsFromTheMainThreadAreLoggedWithTheirTimeAndParameters) {
  // The engine exists, is initialized and is collecting. The session listener is told of screen
  // swaps only once the engine's components are initialized.
  host_->setEngine(true, true, true);
  ASSERT_NO_FATAL_FAILURE(start());
  show(appController("Home"));
  // Drains the automatic view of Home and the listener calls it caused, so the checks below see
  // only the manual views.
  events();
  session_->take();
  // Without a class: the key window's root view controller's.
  reporter()->trackScreenWithParameters({{"screen_name", Object("Checkout")}, {"coupon", Object("SAVE10")},
                                         {"quantity", Object::integer(3)}},
                                        kEventTime);
  // A given screen_class replaces the default. Because the previous screen had a name, _pn now
  // appears beside _pc and _pi.
  reporter()->trackScreenWithParameters({{"screen_name", Object("Receipt")}, {"screen_class", Object("Thanks")}},
                                        kEventTime + 1);
  // Manual views come from origin "app" with their explicit timestamp. Extra parameters such as
  // coupon and quantity pass through beside the _s and _p keys. The first view takes Home's class,
  // yet still gets a new ID (1002) with Home/1001 as its previous screen.
  EXPECT_EQ(events(),
            (Strings{
                R"(app _vs @1767225600.25 {_pc="Home", _pi=1001, _sc="Home", _si=1002, _sn="Checkout", coupon="SAVE10", quantity=3})",
                R"(app _vs @1767225601.25 {_pc="Home", _pi=1002, _pn="Checkout", _sc="Thanks", _si=1003, _sn="Receipt"})",
            }));
  // The session listener hears each swap in order, with the old and new instance IDs.
  EXPECT_EQ(session_->take(), (Strings{"change 1001 1002", "change 1002 1003"}));
  std::optional<std::string> name;
  // A null class pointer asks only for the name. The name is the last manual view's, not the
  // automatic one's.
  reporter()->getScreenName(&name, nullptr);
  EXPECT_EQ(name, "Receipt");
}

TEST_F(ScreenViewTest, ManualScreenViewsFromAnotherThreadTakeTheCurrentScreensClass) {
  ASSERT_NO_FATAL_FAILURE(start());
  show(appController("Home"));
  events();
  // The join makes sure the view was handed to the reporter before events() runs the queues and
  // reads the host.
  std::thread([] {
    // Guards the premise: the manual view must really come from outside the main thread.
    EXPECT_FALSE(platform::isMainThread());
    reporter()->trackScreenWithParameters({{"screen_name", Object("Feed")}}, kEventTime);
  }).join();
  // Off the main thread, the class comes from the current screen (Home), not from the key window's
  // root.
  EXPECT_EQ(events(), (Strings{R"(app _vs @1767225600.25 {_pc="Home", _pi=1001, _sc="Home", _si=1002, _sn="Feed"})"}));
}

// The front end's callers read the current screen, and screen views from any thread swap it,
// without waiting on the reporter's queue: with the queue held busy both return, the read at
// once shows the new screen, and the "_vs" follows once the queue runs again.
TEST_F(ScreenViewTest, ReadingAndSwappingTheScreenNeverWaitOnTheReportersQueue) {
  start();
  show(appController("Home"));
  events();
  // The task signals "entered", then waits (with a bound) for "release". Work queued behind it
  // cannot run until release is signalled or the wait times out.
  platform::Semaphore entered;
  platform::Semaphore release;
  reporter()->queue()->async([entered, release]() mutable {
    entered.signal();
    release.wait(30);
  });
  // Proceeds only once the blocking task is running. Otherwise the caller could finish before the
  // queue is occupied, and the test would prove nothing.
  ASSERT_TRUE(entered.wait(30));
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    // The current parameters carry no _p keys, only the current screen's class, ID and name.
    EXPECT_EQ(render(reporter()->screenParameters()), R"({_sc="Home", _si=1001})");
    reporter()->trackScreenWithParameters({{"screen_name", Object("Feed")}}, kEventTime);
    // While the queue is still held, the read already shows the new ID 1002 and name. So the swap
    // itself is made outside the queue, and only the logging waits.
    EXPECT_EQ(render(reporter()->screenParameters()), R"({_sc="Home", _si=1002, _sn="Feed"})");
    std::optional<std::string> name;
    reporter()->getScreenName(&name, nullptr);
    EXPECT_EQ(name, "Feed");
    returned = true;
  });
  // The caller finishes while the queue is still held (a generous bound, never a sleep).
  EXPECT_TRUE(vlx::test::spinUntil([&] { return returned.load(); }));
  // Releases the queue before joining, so a caller stuck on the queue cannot deadlock the join.
  release.signal();
  caller.join();
  // The view logged after release still names Home/1001 as its previous screen: the previous
  // screen was fixed at swap time.
  EXPECT_EQ(events(), (Strings{R"(app _vs @1767225600.25 {_pc="Home", _pi=1001, _sc="Home", _si=1002, _sn="Feed"})"}));
}

TEST_F(ScreenViewTest, AMissingOrNullNameOrClassCountsAsNotGiven) {
  start();  // no window: no root view controller to take a class from
  // With no key window there is no root controller, so the view has no _sc.
  reporter()->trackScreenWithParameters({{"screen_name", Object("Splash")}}, kEventTime);
  // Null values count as absent, not as invalid. The view is still logged, unnamed and classless,
  // with Splash/1001 as its previous screen.
  reporter()->trackScreenWithParameters({{"screen_name", Object::null()}, {"screen_class", Object::null()}}, kEventTime);
  EXPECT_EQ(events(), (Strings{
                          R"(app _vs @1767225600.25 {_si=1001, _sn="Splash"})",
                          R"(app _vs @1767225600.25 {_pi=1001, _pn="Splash", _si=1002})",
                      }));
}

TEST_F(ScreenViewTest, InvalidManualNamesAndClassesAreRefused) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    const char* label;
    Dictionary parameters;
    int64_t code;
  };
  // Names and classes are refused when empty, longer than 500 characters or not strings, each with
  // its own code. The last case shows that a bad class refuses the whole view even when its name
  // is valid.
  const Case cases[] = {
      {"empty name", {{"screen_name", Object("")}}, kAPMScreenViewReporterCodeInvalidManualName},
      {"long name", {{"screen_name", Object(std::string(501, 'n'))}}, kAPMScreenViewReporterCodeInvalidManualName},
      {"number as name", {{"screen_name", Object::integer(4)}}, kAPMScreenViewReporterCodeInvalidManualName},
      {"empty class", {{"screen_class", Object("")}}, kAPMScreenViewReporterCodeInvalidManualClass},
      {"number as class", {{"screen_name", Object("Ok")}, {"screen_class", Object::integer(4)}},
       kAPMScreenViewReporterCodeInvalidManualClass},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh capture per case, so each case's code is checked on its own.
    APMMonitorCapture capture;
    reporter()->trackScreenWithParameters(c.parameters, kEventTime);
    EXPECT_TRUE(logged(capture, c.code));
    EXPECT_TRUE(events().empty());
  }
  // No refused view touched the current screen, which stays empty because nothing was shown after
  // start().
  EXPECT_TRUE(reporter()->screenParameters().empty());
}

TEST_F(ScreenViewTest, TheInstanceCounterWrapsAroundAsAnUnsignedNumber) {
  ASSERT_NO_FATAL_FAILURE(start());
  // From max − 1 the three views get max, then min (max + 1 wrapped), then min + 1. The counter
  // wraps rather than stopping, resetting or failing.
  reporter()->setScreenInstanceIDForTesting(std::numeric_limits<int64_t>::max() - 1);
  for (const char* name : {"A", "B", "C"}) reporter()->trackScreenWithParameters({{"screen_name", Object(name)}}, 0);
  // Reads the raw events instead of their text, to compare the exact int64 IDs. at() throws,
  // failing the test, if a view lacks _si.
  runUntilIdle();
  std::vector<int64_t> ids;
  for (const auto& event : host_->events()) ids.push_back(APMValue::valueFromObject(event.parameters.at("_si"))->int64Value());
  EXPECT_EQ(ids, (std::vector<int64_t>{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
                                       std::numeric_limits<int64_t>::min() + 1}));
}

// ---- Legacy naming ----

TEST_F(ScreenViewTest, LegacyNamingNamesTheTopViewControllerOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  APMMonitorCapture capture;
  // Before any controller is on screen there is nothing to attach the name to. Only the
  // NoViewControllerYet code is logged.
  reporter()->setScreenName("Intro", std::nullopt);
  EXPECT_TRUE(logged(capture, kAPMScreenViewReporterCodeNoViewControllerYet));

  auto home = appController("Home");
  show(home);
  events();
  reporter()->setScreenName("Dashboard", std::nullopt);
  reporter()->setScreenName("Dashboard", std::nullopt);  // duplicate
  // Without a class, the top controller's class (Home) is assumed. An explicit "Home" therefore
  // matches the named screen, and both repeats count: two entries.
  reporter()->setScreenName("Dashboard", "Home");        // the class defaults to the top's: still a duplicate
  EXPECT_EQ(capture.entriesWithCode(kAPMScreenViewReporterCodeDuplicateScreen).size(), 2u);
  // The same name with a different class is a new screen.
  reporter()->setScreenName("Dashboard", "Board");
  // An empty name is refused with InvalidScreenName and logs nothing.
  reporter()->setScreenName("", std::nullopt);
  EXPECT_TRUE(logged(capture, kAPMScreenViewReporterCodeInvalidScreenName));
  // The second named view lists Dashboard both as its previous name and as its own name, and Board
  // as its class.
  EXPECT_EQ(events(), (Strings{
                          R"(auto _vs {_pc="Home", _pi=1001, _sc="Home", _si=1002, _sn="Dashboard"})",
                          R"(auto _vs {_pc="Home", _pi=1002, _pn="Dashboard", _sc="Board", _si=1003, _sn="Dashboard"})",
                      }));
  // A screen the app named wins while its view controller is on screen: a sheet over it is not
  // a new screen, a full-screen modal is, and the named screen comes back with its instance.
  auto sheet = appController("Sheet");
  // A sheet leaves the presenter in the window, so the named screen stays current and nothing is
  // logged.
  home->presentViewController(sheet);
  sheet->dismissViewController();
  EXPECT_TRUE(events().empty());
  auto modal = appController("Modal");
  modal->setModalPresentationStyle(UIModalPresentationStyle::kFullScreen);
  // A full-screen modal does replace it. Dismissing the modal brings back Board/Dashboard with its
  // old ID 1003, not a new one. The modal was unnamed, so that view carries no _pn.
  home->presentViewController(modal);
  modal->dismissViewController();
  EXPECT_EQ(events(), (Strings{
                          R"(auto _vs {_pc="Board", _pi=1003, _pn="Dashboard", _sc="Modal", _si=1004})",
                          R"(auto _vs {_pc="Modal", _pi=1004, _sc="Board", _si=1003, _sn="Dashboard"})",
                      }));
}

// ---- Life cycle ----

TEST_F(ScreenViewTest, BeforeTheFirstActivationScreenViewsAndParametersWork) {
  // The hooks are installed, but the app is not made active.
  ASSERT_NO_FATAL_FAILURE(start(/*activate=*/false));
  EXPECT_FALSE(reporter()->isAppActive());
  reporter()->trackScreenWithParameters({{"screen_name", Object("Launch")}}, kEventTime);
  // Manual views are logged even before the first activation.
  EXPECT_EQ(events(), (Strings{R"(app _vs @1767225600.25 {_si=1001, _sn="Launch"})"}));
  // screenParameters shows the same screen the view logged.
  EXPECT_EQ(render(reporter()->screenParameters()), R"({_si=1001, _sn="Launch"})");
  // _si is held as an int64 value, which the reporter's value type can tell apart from other
  // numbers.
  EXPECT_TRUE(APMValue::fromObject(reporter()->screenParameters().at("_si"))->isInt64());
  // The first activation logs nothing new: the screen was logged already.
  UIApplication::shared()->becomeActive();
  EXPECT_TRUE(events().empty());
  // The free function agrees with the reporter's own flag.
  EXPECT_TRUE(APMScreenViewReporterIsAppActive());
}

TEST_F(ScreenViewTest, TheLifeCycleReachesTheListenersAndGatesScreenViews) {
  host_->setEngine(true, true, true);
  ASSERT_NO_FATAL_FAILURE(start());
  auto home = appController("Home");
  auto nav = UINavigationController::make({home});
  show(nav);
  events();
  // Drains both listeners' calls from start() and show(), so the life-cycle calls below stand
  // alone.
  session_->take();
  adExposure_->take();
  auto app = UIApplication::shared();

  // Going to the background tells both listeners which screen was left and marks the app inactive.
  // It also empties the current screen parameters.
  app->enterBackground();
  EXPECT_EQ(session_->take(), (Strings{"resign 1001"}));
  EXPECT_EQ(adExposure_->take(), (Strings{"resign 1001"}));
  EXPECT_FALSE(reporter()->isAppActive());
  EXPECT_TRUE(reporter()->screenParameters().empty());
  APMMonitorCapture capture;
  // While inactive, a manual view is refused with ScreenViewInactive instead of being queued.
  reporter()->trackScreenWithParameters({{"screen_name", Object("Late")}}, kEventTime);
  EXPECT_TRUE(logged(capture, kAPMScreenViewReporterCodeScreenViewInactive));

  // Back on the same screen: nothing to log.
  app->becomeActive();
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(session_->take(), (Strings{"active"}));
  EXPECT_EQ(adExposure_->take(), (Strings{"active"}));

  // A screen that became current while away is logged on the next activation.
  app->enterBackground();
  // A push while in the background is refused with NotActive, but the pushed controller is
  // remembered for the next activation.
  nav->pushViewController(appController("Detail"));
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(logged(capture, kAPMScreenViewReporterCodeNotActive));
  app->becomeActive();
  // On activation the remembered Detail is logged, with Home/1001 as its previous screen.
  EXPECT_EQ(events(), (Strings{R"(auto _vs {_pc="Home", _pi=1001, _sc="Detail", _si=1002})"}));
  // Changes while away were not told to the listeners.
  EXPECT_EQ(session_->take(), (Strings{"resign 1001", "active"}));
}

TEST_F(ScreenViewTest, TheSessionReporterIsToldOnlyOnceTheEngineHasStarted) {
  // The fixture's host starts with no engine at all.
  ASSERT_NO_FATAL_FAILURE(start());
  show(appController("Home"));
  reporter()->trackScreenWithParameters({{"screen_name", Object("Two")}}, kEventTime);
  events();
  UIApplication::shared()->enterBackground();
  UIApplication::shared()->becomeActive();
  // The engine now exists, but its components are not initialized. Per the host, that still counts
  // as not started.
  host_->setEngine(/*exists=*/true, /*initialized=*/false, true);
  UIApplication::shared()->enterBackground();
  // The session listener heard nothing in either engine state.
  EXPECT_TRUE(session_->take().empty());
  // The ad-exposure listener hears everything regardless of the engine. Its first change has
  // "none" as the old screen, and the manual view Two gets ID 1002.
  EXPECT_EQ(adExposure_->take(),
            (Strings{"active", "change none 1001", "change 1001 1002", "resign 1002", "active", "resign 1002"}));
}

TEST_F(ScreenViewTest, AWindowResigningKeyHandsTheScreenBackToTheKeyWindow) {
  ASSERT_NO_FATAL_FAILURE(start());
  show(UINavigationController::make({appController("Home")}));
  auto alertWindow = std::make_shared<platform::UIWindow>();
  alertWindow->setRootViewController(appController("Alert"));
  // A second window becoming key makes its root, Alert, the current screen.
  alertWindow->makeKeyAndVisible();
  // Hiding it hands the screen back to the main window. Home returns with its old ID 1001, and
  // Alert/1002 is its previous screen.
  alertWindow->setHidden(true);
  EXPECT_EQ(events(), (Strings{
                          R"(auto _vs {_sc="Home", _si=1001})",
                          R"(auto _vs {_pc="Home", _pi=1001, _sc="Alert", _si=1002})",
                          R"(auto _vs {_pc="Alert", _pi=1002, _sc="Home", _si=1001})",
                      }));
}

// ---- Engagement time ----

TEST_F(ScreenViewTest, ScreenViewsCarryTheEngagementCutWhenEfficientReportingIsOn) {
  struct Case {
    const char* label;
    bool efficient;
    bool initialized;
    int64_t cut;
    const char* secondView;
    Strings sessionCalls;
  };
  // _et appears only when efficient reporting is on, the engine is initialized and the cut is
  // above zero. The cut is still asked for when it returns 0. With the engine not initialized, the
  // session listener hears nothing at all.
  const Case cases[] = {
      {"on", true, true, 1500, R"(auto _vs {_et=1500, _pc="Home", _pi=1001, _sc="Detail", _si=1002})",
       {"change 1001 1002", "cut"}},
      {"nothing to cut", true, true, 0, R"(auto _vs {_pc="Home", _pi=1001, _sc="Detail", _si=1002})",
       {"change 1001 1002", "cut"}},
      {"efficient reporting off", false, true, 1500, R"(auto _vs {_pc="Home", _pi=1001, _sc="Detail", _si=1002})",
       {"change 1001 1002"}},
      {"engine not started", true, false, 1500, R"(auto _vs {_pc="Home", _pi=1001, _sc="Detail", _si=1002})", {}},
  };
  ASSERT_NO_FATAL_FAILURE(start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The setting arrives as the strings "1" and "0" through a cached remote config.
    useSettings({{"measurement.collection.efficient_engagement_reporting_enabled", Object(c.efficient ? "1" : "0")}});
    host_->setEngine(true, c.initialized, true);
    session_->cutMillis = c.cut;
    // The counter is reset each round, so Home is 1001 and Detail 1002 in every case.
    reporter()->setScreenInstanceIDForTesting(1000);
    auto window = std::make_shared<platform::UIWindow>();
    auto nav = UINavigationController::make({appController("Home")});
    window->setRootViewController(nav);
    window->makeKeyAndVisible();
    // Drains the window's first view and the listener calls it caused, so only the push is
    // checked.
    session_->take();
    host_->take();
    nav->pushViewController(appController("Detail"));
    EXPECT_EQ(events(), (Strings{c.secondView}));
    EXPECT_EQ(session_->take(), c.sessionCalls);
    // The first view of the next round has a previous screen: forget it.
    window->setHidden(true);
    // Lets the hide's work run before host_->take discards its events, so the next round starts
    // clean.
    runUntilIdle();
    host_->take();
  }
}

// ---- The Info.plist switch ----

class ScreenReportingSwitchTest : public vlx::test::PlatformTest {};

TEST_F(ScreenReportingSwitchTest, TheFirstKeyPresentDecidesAndOnlyAFalseNumberSwitchesOff) {
  struct Case {
    const char* label;
    std::optional<Object> screenReporting;
    std::optional<Object> automatic;
    bool enabled;
  };
  // A present kAPMScreenReportingEnabledKey decides alone. Otherwise the automatic key decides,
  // and with neither present reporting is on. Only a numeric false or 0 turns reporting off; the
  // string "NO" does not.
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, true},
      {"off", Object::boolean(false), std::nullopt, false},
      {"on beats automatic off", Object::boolean(true), Object::boolean(false), true},
      {"automatic off", std::nullopt, Object::boolean(false), false},
      {"zero", Object::integer(0), std::nullopt, false},
      {"text NO is not a number", Object("NO"), std::nullopt, true},
      {"automatic on", std::nullopt, Object::integer(1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Both keys are removed for each case, so values from an earlier case cannot decide a later
    // one.
    env().removeInfoPlistValue(kAPMScreenReportingEnabledKey);
    env().removeInfoPlistValue(kAPMAutomaticScreenReportingEnabledKey);
    if (c.screenReporting) env().setInfoPlistValue(kAPMScreenReportingEnabledKey, *c.screenReporting);
    if (c.automatic) env().setInfoPlistValue(kAPMAutomaticScreenReportingEnabledKey, *c.automatic);
    EXPECT_EQ(APMIsScreenReportingEnabled(), c.enabled);
  }
}

class ScreenReportingDisabledTest : public ScreenViewTest {
 protected:
  // Set in the constructor, so the value is in place before start() installs the hooks.
  ScreenReportingDisabledTest() { env().setInfoPlistValue(kAPMAutomaticScreenReportingEnabledKey, Object::boolean(false)); }
};

TEST_F(ScreenReportingDisabledTest, NoHooksButManualScreenViewsAreLoggedAndMarked) {
  ASSERT_NO_FATAL_FAILURE(start());
  // start() logs this message code exactly once when screen reporting is off.
  EXPECT_EQ(loggerCapture().entriesWithCode("I-DOZ036001").size(), 1u);
  auto nav = UINavigationController::make({appController("Home")});
  show(nav);
  nav->pushViewController(appController("Detail"));
  // No automatic views: neither the root nor the pushed Detail is logged.
  EXPECT_TRUE(events().empty());

  // Manual views still log, marked with _mst=1. On the main thread the class is the key window's
  // root, the navigation controller itself.
  reporter()->trackScreenWithParameters({{"screen_name", Object("Manual")}}, kEventTime);
  // Off the main thread there is no class to take: automatic screens are not followed.
  std::thread([] { reporter()->trackScreenWithParameters({{"screen_name", Object("Other")}}, kEventTime); }).join();
  // The view from the other thread has no _sc, because no automatic screen supplies one. It still
  // lists the first manual view as previous.
  EXPECT_EQ(events(), (Strings{
                          R"(app _vs @1767225600.25 {_mst=1, _sc="UINavigationController", _si=1001, _sn="Manual"})",
                          R"(app _vs @1767225600.25 {_mst=1, _pc="UINavigationController", _pi=1001, _pn="Manual", _si=1002, _sn="Other"})",
                      }));

  APMMonitorCapture capture;
  reporter()->setScreenName("Legacy", std::nullopt);
  // Legacy naming is refused entirely when automatic reporting is off, with its own code.
  EXPECT_TRUE(logged(capture, kAPMScreenViewReporterCodeLegacyReportingDisabled));
  EXPECT_TRUE(events().empty());
}

// ---- The performance-tracing client ----

class RecordingDelegate : public APMScreenViewReporterDelegate {
 public:
  // Each flag says whether the delegate claims to implement that method. The reporter checks both
  // flags.
  RecordingDelegate(bool appear, bool disappear) : appear_(appear), disappear_(disappear) {}
  bool respondsToViewControllerDidAppear() const override { return appear_; }
  bool respondsToViewControllerDidDisappear() const override { return disappear_; }
  // Records whether the reporter counts the controller as a tracked screen.
  void viewControllerDidAppear(const std::shared_ptr<UIViewController>& vc, bool tracked) override {
    calls.push_back("appear " + vc->className() + (tracked ? " tracked" : " untracked"));
  }
  void viewControllerDidDisappear(const std::shared_ptr<UIViewController>& vc) override {
    calls.push_back("disappear " + vc->className());
  }
  Strings calls;

 private:
  bool appear_, disappear_;
};

TEST_F(ScreenViewTest, ThePerformanceClientMustImplementBothMethodsAndCannotBeReplaced) {
  ASSERT_NO_FATAL_FAILURE(start());
  APMMonitorCapture capture;
  // A delegate that implements only the appear method is refused and not stored.
  reporter()->setTamsorelPerfDelegate(std::make_shared<RecordingDelegate>(true, false));
  EXPECT_TRUE(logged(capture, kAPMScreenViewReporterCodeIncompatibleDelegate));
  EXPECT_EQ(reporter()->tamsorelPerfDelegate(), nullptr);

  auto client = std::make_shared<RecordingDelegate>(true, true);
  // Once a delegate is set, a second one is refused with DelegateOverride, and the first is kept.
  reporter()->setTamsorelPerfDelegate(client);
  reporter()->setTamsorelPerfDelegate(std::make_shared<RecordingDelegate>(true, true));
  EXPECT_TRUE(logged(capture, kAPMScreenViewReporterCodeDelegateOverride));
  EXPECT_EQ(reporter()->tamsorelPerfDelegate(), client);

  platform::setBundlePathForClass("_UISheetHost", platform::kUIKitCoreBundlePath);
  auto home = appController("Home");
  show(home);
  auto sheet = std::make_shared<UIViewController>("_UISheetHost", "UIViewController");
  home->presentViewController(sheet);
  sheet->dismissViewController();
  // The delegate sees private controllers too; only the tracked flag tells them apart. Class names
  // keep their module prefix. Home got no disappear call, because it never left the window.
  EXPECT_EQ(client->calls, (Strings{"appear MyApp.Home tracked", "appear _UISheetHost untracked",
                                    "disappear _UISheetHost"}));

  // Setting null clears the delegate, so a new one can then be set without an override.
  reporter()->setTamsorelPerfDelegate(nullptr);
  EXPECT_EQ(reporter()->tamsorelPerfDelegate(), nullptr);
  auto weakClient = std::make_shared<RecordingDelegate>(true, true);
  reporter()->setTamsorelPerfDelegate(weakClient);
  // After the last outside reference goes, the getter returns null: the reporter does not keep the
  // delegate alive.
  weakClient.reset();  // held weakly
  EXPECT_EQ(reporter()->tamsorelPerfDelegate(), nullptr);
}

// ---- Making a view controller current ----

TEST_F(ScreenViewTest, DefaultClassNamesAreTrimmedOrRefused) {
  host_->setEngine(true, true, true);
  ASSERT_NO_FATAL_FAILURE(start());
  show(appController("Home"));
  events();
  APMMonitorCapture capture;
  // A null controller is refused with NilViewController.
  reporter()->setCurrentViewController(nullptr);
  EXPECT_TRUE(logged(capture, kAPMScreenViewReporterCodeNilViewController));

  // An empty class name is refused with InvalidDefaultClass and makes no screen.
  auto unnamed = std::make_shared<UIViewController>("", "UIViewController");
  reporter()->setCurrentViewController(unnamed);
  EXPECT_TRUE(logged(capture, kAPMScreenViewReporterCodeInvalidDefaultClass));

  // A 600-character class is still tracked, cut to 500 characters, with TrimmedDefaultClass
  // logged.
  const std::string longName(600, 'L');
  auto longClass = appController(longName);
  reporter()->setCurrentViewController(longClass);
  EXPECT_TRUE(logged(capture, kAPMScreenViewReporterCodeTrimmedDefaultClass));
  // Making the current controller current again logs AlreadyTracked and no second view.
  reporter()->setCurrentViewController(longClass);  // already the current one
  EXPECT_TRUE(logged(capture, kAPMScreenViewReporterCodeAlreadyTracked));
  // Only the trimmed view was logged, with 500 Ls and Home as its previous screen.
  EXPECT_EQ(events(), (Strings{R"(auto _vs {_pc="Home", _pi=1001, _sc=")" + std::string(500, 'L') + R"(", _si=1002})"}));
}

}  // namespace
}  // namespace apm_screen_test
