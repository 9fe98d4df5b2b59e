// The view-controller side of screen tracking: the checked associated objects, the key window's
// stack, trackable and visible view controllers, and the installation of the appearance hooks.
#include "measurement/reporters/APMScreenClassName.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "measurement/base/APMMonitor.h"
#include "measurement/reporters/APMScreenViewReporter_test_util.h"
#include "platform/foundation/class_registry.h"
#include "platform/uikit/class_bundle.h"
#include "platform/utilities/QPLSwizzler.h"

namespace apm_screen_test {
namespace {

using platform::UINavigationController;
using platform::UITabBarController;
using platform::UIViewController;

// Something another library might have attached under our keys.
class Stranger : public platform::Instance {
 public:
  std::string className() const override { return "Stranger"; }
};

TEST_F(ScreenViewTest, ForeignAssociatedObjectsAreLoggedClearedAndReplaced) {
  APMMonitorCapture capture;
  auto home = appController("Home");
  home->setAssociatedObject(kAPMScreenAssociatedObjectKey, std::make_shared<Stranger>());
  EXPECT_EQ(APMViewControllerScreen(*home), nullptr);
  EXPECT_EQ(home->associatedObject(kAPMScreenAssociatedObjectKey), nullptr);
  ASSERT_EQ(capture.entriesWithCode(kAPMScreenClassNameCodeUnknownViewControllerObject).size(), 1u);
  EXPECT_EQ(capture.entriesWithCode(kAPMScreenClassNameCodeUnknownViewControllerObject)[0].contexts,
            (platform::Array{Object("Stranger")}));

  window_->makeKeyAndVisible();
  window_->setAssociatedObject(kAPMStackAssociatedObjectKey, std::make_shared<Stranger>());
  auto stack = APMKeyWindowStack();  // a fresh stack takes the stranger's place
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(stack->count(), 0u);
  EXPECT_EQ(APMWindowStack(*window_), stack);
  EXPECT_EQ(capture.entriesWithCode(kAPMScreenClassNameCodeUnknownWindowObject).size(), 1u);

  // A screen the view controller carries is then used as its screen.
  ASSERT_NO_FATAL_FAILURE(start());
  window_->setRootViewController(home);
  EXPECT_EQ(events(), (Strings{R"(auto _vs {_sc="Home", _si=1001})"}));
  ASSERT_NE(APMViewControllerScreen(*home), nullptr);
  EXPECT_EQ(APMViewControllerScreen(*home)->instanceID(), 1001);
}

TEST_F(ScreenViewTest, TrackableMeansInTheKeyWindowAndNotPrivateToAnotherBundle) {
  platform::setBundlePathForClass("_UIPrivate", platform::kUIKitCoreBundlePath);
  platform::setBundlePathForClass("Framework.Remote", "/System/Library/Frameworks/Other.framework");
  auto home = appController("Home");
  EXPECT_FALSE(APMIsTrackableViewController(nullptr));
  EXPECT_FALSE(APMIsTrackableViewController(home));  // no view yet
  home->view();
  EXPECT_FALSE(APMIsTrackableViewController(home));  // not in a window
  show(home);
  EXPECT_TRUE(APMIsTrackableViewController(home));

  auto other = std::make_shared<platform::UIWindow>();
  auto elsewhere = appController("Elsewhere");
  other->setRootViewController(elsewhere);
  other->setHidden(false);
  EXPECT_FALSE(APMIsTrackableViewController(elsewhere));  // in a window that is not key

  struct Case {
    const char* className;
    const char* superclassName;
    bool trackable;
  };
  const Case cases[] = {
      {"_UIPrivate", "UIViewController", false},
      {"Framework.Remote", "_UIRemoteViewController", false},
      {"Framework.Remote", "UIViewController", true},
      {"MyApp._Local", "_UIAppBase", true},  // the app's own classes are never private
      {"UINavigationController", "UIViewController", true},
  };
  for (const Case& c : cases) {
    auto vc = std::make_shared<UIViewController>(c.className, c.superclassName);
    window_->setRootViewController(vc);
    EXPECT_EQ(APMIsTrackableViewController(vc), c.trackable) << c.className;
  }
}

TEST_F(ScreenViewTest, TheVisibleViewControllerOfAStack) {
  APMMonitorCapture capture;
  EXPECT_EQ(APMVisibleViewController(nullptr), nullptr);
  EXPECT_EQ(APMVisibleViewController(std::make_shared<APMViewControllerStack>()), nullptr);
  EXPECT_EQ(capture.entriesWithCode(kAPMScreenClassNameCodeRootNotFound).size(), 2u);

  auto a = appController("A");
  auto b = appController("B");
  auto tabs = UITabBarController::make({a, b});
  show(tabs);
  auto stack = std::make_shared<APMViewControllerStack>();
  // A child whose sibling is off screen stands for its container, which shows its selected child.
  stack->add(a);
  EXPECT_EQ(APMVisibleViewController(stack), a);
  tabs->setSelectedIndex(1);  // a is now off screen, b is not on the stack
  EXPECT_EQ(APMVisibleViewController(stack), a);  // nothing on screen: entry 0
  stack->add(tabs);
  EXPECT_EQ(APMVisibleViewController(stack), b);

  // A named screen wins over whatever lies above it.
  auto named = std::make_shared<APMScreen>("Named", "B", 1);
  named->setIsManuallySet(true);
  APMSetViewControllerScreen(*b, named);
  auto c = appController("C");
  b->presentViewController(c);
  stack->add(c);
  EXPECT_EQ(APMVisibleViewController(stack), b);
  named->setIsManuallySet(false);
  EXPECT_EQ(APMVisibleViewController(stack), b);  // b has a screen, c is not being presented now
  APMSetViewControllerScreen(*b, nullptr);
  EXPECT_EQ(APMVisibleViewController(stack), b);  // c: no screen, not being presented; tabs gives b
  // A plain view controller gives what it presents.
  auto solo = appController("Solo");
  auto soloWindow = std::make_shared<platform::UIWindow>();
  soloWindow->setRootViewController(solo);
  soloWindow->setHidden(false);
  auto presented = appController("Presented");
  ASSERT_TRUE(solo->presentViewController(presented));
  auto soloStack = std::make_shared<APMViewControllerStack>();
  soloStack->add(solo);
  EXPECT_EQ(APMVisibleViewController(soloStack), presented);

  // Gone entries are dropped when the stack is compacted for entry 0.
  auto gone = std::make_shared<APMViewControllerStack>();
  { gone->add(appController("Gone")); }
  gone->add(a);
  EXPECT_EQ(gone->count(), 2u);
  EXPECT_EQ(APMVisibleViewController(gone), a);
  EXPECT_EQ(gone->count(), 1u);
  EXPECT_EQ(APMIndexOfPointer(a.get(), *gone), 0u);
  EXPECT_EQ(APMIndexOfPointer(b.get(), *gone), kAPMNotFound);
}

TEST_F(ScreenViewTest, TheHooksWrapTheImplementationsInForce) {
  // Another library hooked the appearance before us: both run, theirs inside ours.
  std::vector<std::string> theirs;
  auto original = QPLSwizzler::currentImplementationForClass(platform::kUIViewControllerClassName,
                                                             platform::kViewDidAppearSelector, false);
  QPLSwizzler::swizzleClass(platform::kUIViewControllerClassName, platform::kViewDidAppearSelector, false,
                            [&theirs, original](const std::shared_ptr<platform::Instance>& self, const platform::Array& args) {
                              theirs.push_back(self->className() + " " + args.at(0).description());
                              return original(self, args);
                            });
  ASSERT_NO_FATAL_FAILURE(start());
  APMInstallScreenClassNameHooks();  // once per process
  show(appController("Home"));
  EXPECT_EQ(theirs, (std::vector<std::string>{"MyApp.Home 0"}));
  EXPECT_EQ(events(), (Strings{R"(auto _vs {_sc="Home", _si=1001})"}));
  QPLSwizzler::swizzleClass(platform::kUIViewControllerClassName, platform::kViewDidAppearSelector, false, original);
}

// Each refusal leaves the appearance methods as they were: nothing reaches the reporter.
class HookRefusalTest : public ScreenViewTest {
 protected:
  void expectRefused(const char* code) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(loggerCapture().entriesWithCode(code).size(), 1u);
    for (const auto& entry : loggerCapture().entriesWithCode(code)) {
      EXPECT_EQ(entry.subsystem, kAPMScreenHooksLogSubsystem);
      EXPECT_EQ(entry.category, kAPMDefaultLogTag);
    }
    show(appController("Home"));
    EXPECT_TRUE(events().empty());
  }
};

TEST_F(HookRefusalTest, AnOlderFrameworkInTheApp) {
  platform::ClassInfo older;
  older.name = kAPMOlderFrameworkClassName;
  platform::ClassRegistry::shared().registerClass(std::move(older));
  expectRefused("I-DOZ036005");
}

TEST_F(HookRefusalTest, NoViewDidAppear) {
  QPLSwizzler::removeImplementationForClass(platform::kUIViewControllerClassName, platform::kViewDidAppearSelector,
                                            false);
  expectRefused("I-DOZ036003");
  EXPECT_FALSE(QPLSwizzler::currentImplementationForClass(platform::kUIViewControllerClassName,
                                                          platform::kViewDidAppearSelector, false));
}

TEST_F(HookRefusalTest, NoViewDidDisappear) {
  QPLSwizzler::removeImplementationForClass(platform::kUIViewControllerClassName,
                                            platform::kViewDidDisappearSelector, false);
  expectRefused("I-DOZ036004");
}

}  // namespace
}  // namespace apm_screen_test
