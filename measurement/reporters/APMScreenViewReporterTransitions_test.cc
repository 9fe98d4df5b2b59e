// Screen transitions through navigation, tab bar and modal presentation, seen through the
// appearance hooks: the exact "_vs" events that reach the front end, and what the session and
// ad-exposure reporters are told.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "measurement/reporters/APMScreenViewReporter_test_util.h"

namespace apm_screen_test {
namespace {

using platform::UIModalPresentationStyle;
using platform::UINavigationController;
using platform::UITabBarController;
using platform::UIViewController;

// One user action in a scenario and the "_vs" events it must yield; every step here expects
// exactly one, whose _pc and _pi name the screen the step left.
struct Step {
  const char* label;
  std::function<void()> action;
  Strings screenViews;
};

// A container arrangement to walk through; `name` also becomes the test-name suffix through the
// generator given to INSTANTIATE_TEST_SUITE_P.
struct Scenario {
  const char* name;
  // Builds the steps; `show` puts a root in the key window.
  std::function<std::vector<Step>(const std::function<void(std::shared_ptr<UIViewController>)>& show)> build;
  // What the session reporter is told over the whole scenario.
  Strings sessionCalls;
};

// Prefixes the expected parameters, so vs(R"({_sc="Home", _si=1001})") gives `auto _vs
// {_sc="Home", _si=1001}`.
std::string vs(const std::string& parameters) { return "auto _vs " + parameters; }

// Screen instance IDs in these expectations start at 1001, and each view controller seen for the
// first time takes the next one. Returning to a controller reuses the screen attached to it, so
// its ID comes back: pop gives Home 1001 again, while pushing a fresh "Detail" gets 1003, not
// 1002.
const Scenario kScenarios[] = {
    {"Navigation",
     [](const auto& show) {
       auto home = appController("Home");
       auto detail = appController("Detail");
       // The navigation controller starts with `home` on its stack, so showing it makes Home the
       // first screen, not the container.
       auto nav = UINavigationController::make({home});
       return std::vector<Step>{
           {"root", [=] { show(nav); }, {vs(R"({_sc="Home", _si=1001})")}},
           {"push", [=] { nav->pushViewController(detail); },
            {vs(R"({_pc="Home", _pi=1001, _sc="Detail", _si=1002})")}},
           // Back on the same view controller: the same screen instance.
           {"pop", [=] { nav->popViewController(); }, {vs(R"({_pc="Detail", _pi=1002, _sc="Home", _si=1001})")}},
           {"push a new one", [=] { nav->pushViewController(appController("Detail")); },
            {vs(R"({_pc="Home", _pi=1001, _sc="Detail", _si=1003})")}},
       };
     },
     {"change 1001 1002", "change 1002 1001", "change 1001 1003"}},
    {"TabBar",
     [](const auto& show) {
       auto feed = appController("Feed");
       auto profile = appController("Profile");
       // Index 0 is selected on show, so Feed appears first; selecting index 1 and then 0 swaps
       // between the two existing screens.
       auto tabs = UITabBarController::make({feed, profile});
       return std::vector<Step>{
           {"root", [=] { show(tabs); }, {vs(R"({_sc="Feed", _si=1001})")}},
           {"select second", [=] { tabs->setSelectedIndex(1); },
            {vs(R"({_pc="Feed", _pi=1001, _sc="Profile", _si=1002})")}},
           {"select first", [=] { tabs->setSelectedIndex(0); },
            {vs(R"({_pc="Profile", _pi=1002, _sc="Feed", _si=1001})")}},
       };
     },
     {"change 1001 1002", "change 1002 1001"}},
    {"TabOfNavigationControllers",
     [](const auto& show) {
       auto inbox = appController("Inbox");
       auto message = appController("Message");
       auto inboxNav = UINavigationController::make({inbox});
       auto settings = appController("Settings");
       // The first tab is a navigation controller; after the push, reselecting that tab brings
       // back its top, Message 1002, not Inbox.
       auto tabs = UITabBarController::make({inboxNav, settings});
       return std::vector<Step>{
           {"root", [=] { show(tabs); }, {vs(R"({_sc="Inbox", _si=1001})")}},
           {"push in the tab", [=] { inboxNav->pushViewController(message); },
            {vs(R"({_pc="Inbox", _pi=1001, _sc="Message", _si=1002})")}},
           {"other tab", [=] { tabs->setSelectedIndex(1); },
            {vs(R"({_pc="Message", _pi=1002, _sc="Settings", _si=1003})")}},
           {"back to the first tab", [=] { tabs->setSelectedIndex(0); },
            {vs(R"({_pc="Settings", _pi=1003, _sc="Message", _si=1002})")}},
       };
     },
     {"change 1001 1002", "change 1002 1003", "change 1003 1002"}},
    {"PageSheetModal",
     [](const auto& show) {
       auto home = appController("Home");
       auto sheet = appController("Sheet");
       return std::vector<Step>{
           {"root", [=] { show(home); }, {vs(R"({_sc="Home", _si=1001})")}},
           {"present", [=] { home->presentViewController(sheet); },
            {vs(R"({_pc="Home", _pi=1001, _sc="Sheet", _si=1002})")}},
           {"dismiss", [=] { sheet->dismissViewController(); },
            {vs(R"({_pc="Sheet", _pi=1002, _sc="Home", _si=1001})")}},
       };
     },
     {"change 1001 1002", "change 1002 1001"}},
    {"FullScreenModal",
     [](const auto& show) {
       auto home = appController("Home");
       auto player = appController("Player");
       // Full-screen presentation, unlike the page sheet above; here the presenter `home`, not the
       // presented controller, is asked to dismiss, and the expected events are the same.
       player->setModalPresentationStyle(UIModalPresentationStyle::kFullScreen);
       return std::vector<Step>{
           {"root", [=] { show(home); }, {vs(R"({_sc="Home", _si=1001})")}},
           {"present", [=] { home->presentViewController(player); },
            {vs(R"({_pc="Home", _pi=1001, _sc="Player", _si=1002})")}},
           {"dismiss", [=] { home->dismissViewController(); },
            {vs(R"({_pc="Player", _pi=1002, _sc="Home", _si=1001})")}},
       };
     },
     {"change 1001 1002", "change 1002 1001"}},
    {"ModalNavigationController",
     [](const auto& show) {
       auto home = appController("Home");
       auto compose = appController("Compose");
       auto attach = appController("Attach");
       // The modal is a navigation controller, so pushing inside it moves from Compose 1002 to
       // Attach 1003, and dismissing the whole modal returns straight to Home 1001.
       auto modal = UINavigationController::make({compose});
       return std::vector<Step>{
           {"root", [=] { show(home); }, {vs(R"({_sc="Home", _si=1001})")}},
           {"present", [=] { home->presentViewController(modal); },
            {vs(R"({_pc="Home", _pi=1001, _sc="Compose", _si=1002})")}},
           {"push in the modal", [=] { modal->pushViewController(attach); },
            {vs(R"({_pc="Compose", _pi=1002, _sc="Attach", _si=1003})")}},
           {"dismiss", [=] { modal->dismissViewController(); },
            {vs(R"({_pc="Attach", _pi=1003, _sc="Home", _si=1001})")}},
       };
     },
     {"change 1001 1002", "change 1002 1003", "change 1003 1001"}},
};

class ScreenTransitionTest : public ScreenViewTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(ScreenTransitionTest, EachTransitionLogsTheNewAndThePreviousScreen) {
  // The engine flags are set before start() so that the reporter runs with an existing,
  // initialized and collecting engine.
  host_->setEngine(/*exists=*/true, /*initialized=*/true, /*collecting=*/true);
  ASSERT_NO_FATAL_FAILURE(start());
  // Drops whatever start() left with both listeners, so the later takes hold only the calls made
  // by this scenario's steps.
  session_->take();
  adExposure_->take();
  // The steps get a callback that forwards each root to the fixture's show(), which puts it in the
  // key window.
  const auto steps = GetParam().build([this](std::shared_ptr<UIViewController> root) { show(std::move(root)); });
  for (const Step& step : steps) {
    // Labels any failure with the step that caused it.
    SCOPED_TRACE(step.label);
    step.action();
    EXPECT_EQ(events(), step.screenViews);
  }
  // The session reporter's expected calls hold no "change none 1001" for the first screen; the
  // ad-exposure list below does.
  EXPECT_EQ(session_->take(), GetParam().sessionCalls);
  // The ad-exposure reporter hears of every change, the first one (from no screen) included.
  Strings expectedAd = {"change none 1001"};
  // Ad-exposure expectations are the session ones with the change from no screen to 1001 placed
  // first, e.g. for Navigation: "change none 1001", "change 1001 1002", "change 1002 1001",
  // "change 1001 1003".
  for (const auto& call : GetParam().sessionCalls) expectedAd.push_back(call);
  EXPECT_EQ(adExposure_->take(), expectedAd);
}

INSTANTIATE_TEST_SUITE_P(Containers, ScreenTransitionTest, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

}  // namespace
}  // namespace apm_screen_test
