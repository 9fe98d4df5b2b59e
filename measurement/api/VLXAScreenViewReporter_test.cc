/*
 * Checks that a sibling library using the shim reaches the same screen-view reporter. The shim's
 * shared instance must be the reporter's own, a delegate set through it must hear the appearances
 * the installed hooks report, and the current screen read back through it must be the reporter's.
 */
#include "measurement/api/VLXAScreenViewReporter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "measurement/reporters/APMScreenClassName.h"
#include "platform/uikit/application.h"
#include "platform/uikit/view.h"
#include "platform/uikit/view_controller.h"
#include "tests/support/platform_fixture.h"

namespace {

using VLXAScreenViewReporterTest = vlx::test::PlatformTest;

class RecordingClient : public APMScreenViewReporterDelegate {
 public:
  // Both answers are true, so the reporter may call both appear and disappear; each call is
  // recorded as text in arrival order.
  bool respondsToViewControllerDidAppear() const override { return true; }
  bool respondsToViewControllerDidDisappear() const override { return true; }
  void viewControllerDidAppear(const std::shared_ptr<platform::UIViewController>& controller, bool tracked) override {
    calls.push_back("appear " + controller->className() + (tracked ? " tracked" : " untracked"));
  }
  void viewControllerDidDisappear(const std::shared_ptr<platform::UIViewController>& controller) override {
    calls.push_back("disappear " + controller->className());
  }
  std::vector<std::string> calls;
};

// A performance-tracing library reaches the one reporter through the shim: its delegate hears the
// appearances the reporter's hooks see, and the current screen it reads is the reporter's.
TEST_F(VLXAScreenViewReporterTest, TheShimAnswersTheReporterThatTracksTheScreens) {
  const auto shim = VLXAScreenViewReporter::sharedInstance();
  ASSERT_TRUE(shim);
  EXPECT_EQ(shim, APMScreenViewReporter::sharedInstance());

  // Hooks are installed and the app made active, and the queued work drained, before any window
  // appears; otherwise the appearance below would not be seen.
  APMInstallScreenClassNameHooks();
  platform::UIApplication::shared()->becomeActive();
  ASSERT_TRUE(runUntilIdle());
  const auto client = std::make_shared<RecordingClient>();
  // Set through the shim and read back through APMScreenViewReporter, which proves both names
  // reach one object.
  shim->setTamsorelPerfDelegate(client);
  EXPECT_EQ(APMScreenViewReporter::sharedInstance()->tamsorelPerfDelegate(), client);

  const auto window = std::make_shared<platform::UIWindow>();
  // The class name carries a module prefix; the test expects the reported screen class without it,
  // "Home".
  const auto home = std::make_shared<platform::UIViewController>("MyApp.Home", platform::kUIViewControllerClassName);
  window->setRootViewController(home);
  window->makeKeyAndVisible();
  ASSERT_TRUE(runUntilIdle());
  // Exactly one call: the root controller's appearance, reported as tracked.
  EXPECT_EQ(client->calls, std::vector<std::string>{"appear MyApp.Home tracked"});

  std::optional<std::string> name;
  std::optional<std::string> screenClass;
  VLXAScreenViewReporter::sharedInstance()->getScreenName(&name, &screenClass);
  // No screen name was ever set, so only the class is known.
  EXPECT_EQ(name, std::nullopt);
  EXPECT_EQ(screenClass, "Home");
  // Cleared because the reporter is shared, so later tests do not call into this client.
  shim->setTamsorelPerfDelegate(nullptr);
}

}  // namespace
