// View controllers: containers, presentation, the order of appearance calls and what the calls
// see, class bundles and associated objects.
#include "platform/uikit/view_controller.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/bundle.h"
#include "platform/foundation/class_registry.h"
#include "platform/foundation/system_log.h"
#include "platform/uikit/application.h"
#include "platform/uikit/class_bundle.h"
#include "platform/uikit/view.h"
#include "tests/support/platform_fixture.h"

namespace platform {
namespace {

using Controllers = std::vector<std::shared_ptr<UIViewController>>;
using Calls = std::vector<std::string>;

// Builds a plain view controller under the class name `name` with superclass "UIViewController",
// the way an app subclass looks, so recorded entries show that name.
std::shared_ptr<UIViewController> controller(const std::string& name) {
  return std::make_shared<UIViewController>(name, kUIViewControllerClassName);
}

// Hooks both appearance methods for the life of the fixture and records "+Name" (appeared) and
// "-Name" (disappeared), each followed by what `probe` says at that moment when one is set.
class AppearanceTest : public vlx::test::PlatformTest {
 protected:
  // For each appearance selector, reads the implementation in force and installs a wrapper around
  // it. The wrapper runs that implementation first and records afterwards, so a hook installed
  // later sees this entry land inside its own call.
  AppearanceTest() {
    auto& registry = ClassRegistry::shared();
    for (const char* selector : {kViewDidAppearSelector, kViewDidDisappearSelector}) {
      auto previous = registry.methodImplementation(kUIViewControllerClassName, selector, false);
      // saved_ keeps the loop's order: index 0 for viewDidAppear:, index 1 for viewDidDisappear:.
      // The destructor relies on that order.
      saved_.push_back(previous);
      // Converting to std::string compares the selector text rather than pointer values.
      const std::string sign = selector == std::string(kViewDidAppearSelector) ? "+" : "-";
      registry.setMethodImplementation(
          kUIViewControllerClassName, selector, false,
          [this, previous, sign](const std::shared_ptr<Instance>& self, const Array& args) {
            // When no implementation was in force, the entry is still recorded and the result is a
            // null object.
            Object result = previous ? previous(self, args) : Object::null();
            // The cast is null when self is not a view controller; the probe is skipped then.
            auto vc = std::dynamic_pointer_cast<UIViewController>(self);
            std::string entry = sign + self->className();
            // The probe runs during the call, so it reports state after the container or
            // presentation change. Example: when Home disappears after a push, it already sees
            // top=Detail.
            if (probe && vc) entry += " " + probe(*vc);
            calls.push_back(entry);
            return result;
          });
    }
  }
  // Puts the saved implementations back so the next test starts from the originals rather than
  // from this fixture's hooks.
  ~AppearanceTest() override {
    auto& registry = ClassRegistry::shared();
    registry.setMethodImplementation(kUIViewControllerClassName, kViewDidAppearSelector, false, saved_[0]);
    registry.setMethodImplementation(kUIViewControllerClassName, kViewDidDisappearSelector, false, saved_[1]);
  }

  // Returns the calls recorded since the last take and empties the list, so each expectation
  // checks only one step.
  Calls take() { return std::exchange(calls, {}); }

  // A key, visible window with `root`.
  std::shared_ptr<UIWindow> show(const std::shared_ptr<UIViewController>& root) {
    auto window = std::make_shared<UIWindow>();
    // The root is set before the window is shown, so showing it makes the whole root hierarchy
    // appear, innermost first.
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    // Holding the window here keeps the shown hierarchy in a window until the fixture ends.
    windows_.push_back(window);
    return window;
  }

  Calls calls;
  // Left empty, entries are only the sign and the class name.
  std::function<std::string(UIViewController&)> probe;

 private:
  std::vector<ClassRegistry::MethodImplementation> saved_;
  std::vector<std::shared_ptr<UIWindow>> windows_;
};

std::string inWindow(UIViewController& vc) { return isInVisibleWindow(vc) ? "shown" : "hidden"; }

TEST_F(AppearanceTest, NavigationStackChangesCallOutgoingThenIncomingAndSeeTheNewStack) {
  auto home = controller("Home");
  auto detail = controller("Detail");
  auto nav = UINavigationController::make({home});
  show(nav);
  // Innermost first: the navigation controller's top appears before the container itself.
  EXPECT_EQ(take(), (Calls{"+Home", "+UINavigationController"}));

  probe = [&](UIViewController& vc) { return inWindow(vc) + " top=" + nav->topViewController()->className(); };
  nav->pushViewController(detail);
  // The outgoing Home is already out of the window and the new top is already Detail when the
  // calls run.
  EXPECT_EQ(take(), (Calls{"-Home hidden top=Detail", "+Detail shown top=Detail"}));
  EXPECT_EQ(detail->parentViewController(), nav);
  // Going off screen leaves Home's view loaded.
  EXPECT_TRUE(home->isViewLoaded());

  EXPECT_EQ(nav->popViewController(), detail);
  EXPECT_EQ(take(), (Calls{"-Detail hidden top=Home", "+Home shown top=Home"}));
  EXPECT_EQ(detail->parentViewController(), nullptr);
  // With only the root left, the pop answers null and makes no calls.
  EXPECT_EQ(nav->popViewController(), nullptr);  // the root stays
  EXPECT_TRUE(take().empty());

  auto third = controller("Third");
  nav->setViewControllers({home, detail, third});
  // Only the old top and the new top get calls. Detail sits in the middle of the stack and is
  // never shown, so it gets none.
  EXPECT_EQ(take(), (Calls{"-Home hidden top=Third", "+Third shown top=Third"}));
  // Answers the popped view controllers in stack order, bottom to top.
  EXPECT_EQ(nav->popToRootViewController(), (Controllers{detail, third}));
  EXPECT_EQ(take(), (Calls{"-Third hidden top=Home", "+Home shown top=Home"}));

  SystemLogCapture log;
  nav->pushViewController(home);  // already on the stack
  EXPECT_EQ(nav->viewControllers(), (Controllers{home}));
  // The refused push writes exactly one warning line and leaves the stack unchanged.
  EXPECT_EQ(log.lines().size(), 1u);
}

// Without a window, stack and selection changes make no appearance calls and load no views.
TEST_F(AppearanceTest, ContainersOffScreenChangeWithoutAppearanceCalls) {
  auto nav = UINavigationController::make({controller("Home")});
  nav->pushViewController(controller("Detail"));
  auto tabs = UITabBarController::make({controller("A"), controller("B")});
  tabs->setSelectedIndex(1);
  EXPECT_TRUE(take().empty());
  EXPECT_FALSE(nav->isViewLoaded());
  // Loading the container's view puts the shown child's view inside it.
  EXPECT_TRUE(nav->viewControllers()[1]->view()->isDescendantOfView(*nav->view()));
  // Only the shown child (the top, index 1) goes inside the container's view. The root's view,
  // made here by view(), stays outside.
  EXPECT_FALSE(nav->viewControllers()[0]->view()->isDescendantOfView(*nav->view()));
  EXPECT_EQ(tabs->selectedViewController()->className(), "B");
}

TEST_F(AppearanceTest, TabSelectionMovesTheWholeSelectedHierarchy) {
  auto a = controller("A");
  auto inner = controller("Inner");
  auto nav = UINavigationController::make({inner});
  auto tabs = UITabBarController::make({a, nav});
  show(tabs);
  // A new tab bar controller selects its first tab, so A appears before the container.
  EXPECT_EQ(take(), (Calls{"+A", "+UITabBarController"}));
  EXPECT_EQ(tabs->selectedIndex(), 0u);

  probe = [&](UIViewController& vc) { return inWindow(vc); };
  tabs->setSelectedIndex(1);
  // A disappears first. Then the selected navigation hierarchy appears as a whole: its top Inner
  // comes before the navigation controller.
  EXPECT_EQ(take(), (Calls{"-A hidden", "+Inner shown", "+UINavigationController shown"}));
  tabs->setSelectedIndex(1);
  tabs->setSelectedIndex(7);
  // Re-selecting index 1 and selecting index 7, which lies outside the two tabs, change nothing.
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(tabs->selectedViewController(), nav);
  EXPECT_EQ(UITabBarController::make()->selectedIndex(), UITabBarController::kNotFound);
}

TEST_F(AppearanceTest, PageViewControllersShowTheirFirstPage) {
  auto pages = UIPageViewController::make();
  pages->setViewControllers({controller("P1")});
  show(pages);
  EXPECT_EQ(take(), (Calls{"+P1", "+UIPageViewController"}));
  pages->setViewControllers({controller("P2"), controller("P3")});
  // Only the first page is shown, so P2 appears and P3 gets no call.
  EXPECT_EQ(take(), (Calls{"-P1", "+P2"}));
}

TEST_F(AppearanceTest, PageSheetPresentationLeavesThePresenterOnScreen) {
  auto home = controller("Home");
  auto nav = UINavigationController::make({home});
  auto window = show(nav);
  take();
  auto sheet = controller("Sheet");
  probe = [&](UIViewController& vc) {
    return inWindow(vc) + (vc.isBeingPresented() ? " presenting" : "") + (vc.isBeingDismissed() ? " dismissing" : "");
  };
  // Presented from a child, the presentation is made by the outermost parent.
  ASSERT_TRUE(home->presentViewController(sheet));
  // The sheet keeps the default automatic style, so the presenter stays on screen and gets no
  // call. isBeingPresented is true during the sheet's call.
  EXPECT_EQ(take(), (Calls{"+Sheet shown presenting"}));
  EXPECT_EQ(nav->presentedViewController(), sheet);
  // Home was asked to present, but its outermost parent, the navigation controller, is recorded as
  // the presenter.
  EXPECT_EQ(sheet->presentingViewController(), nav);
  EXPECT_EQ(nav->visibleViewController(), sheet);
  EXPECT_EQ(home->view()->window(), window);
  // The flag is cleared once the presentation is done.
  EXPECT_FALSE(sheet->isBeingPresented());

  SystemLogCapture log;
  // Refused because the navigation controller already presents the sheet.
  EXPECT_FALSE(home->presentViewController(controller("Another")));  // already presenting
  EXPECT_EQ(log.lines().size(), 1u);

  // The sheet presents nothing, so the dismissal goes to the view controller presenting it.
  sheet->dismissViewController();  // the presented one asks its presenter
  EXPECT_EQ(take(), (Calls{"-Sheet hidden dismissing"}));
  EXPECT_EQ(nav->presentedViewController(), nullptr);
  EXPECT_EQ(sheet->presentingViewController(), nullptr);
}

TEST_F(AppearanceTest, FullScreenPresentationTakesThePresenterOffScreenAndBack) {
  auto home = controller("Home");
  show(home);
  take();
  auto modal = controller("Modal");
  modal->setModalPresentationStyle(UIModalPresentationStyle::kFullScreen);
  probe = [&](UIViewController& vc) { return inWindow(vc); };
  ASSERT_TRUE(home->presentViewController(modal));
  // With the full-screen style the presented view controller appears first, then the presenter's
  // hierarchy disappears.
  EXPECT_EQ(take(), (Calls{"+Modal shown", "-Home hidden"}));

  // A presentation on top of it, then dismissing from the bottom takes both away.
  auto top = controller("Top");
  // Top keeps the automatic style, so Modal stays on screen and only Top gets a call.
  ASSERT_TRUE(modal->presentViewController(top));
  EXPECT_EQ(take(), (Calls{"+Top shown"}));
  home->dismissViewController();
  // Top, which Modal presented, is dismissed first. Then Home comes back because Modal was full
  // screen, and Modal disappears last.
  EXPECT_EQ(take(), (Calls{"-Top hidden", "+Home shown", "-Modal hidden"}));
  EXPECT_EQ(home->presentedViewController(), nullptr);
  EXPECT_EQ(modal->presentedViewController(), nullptr);
}

TEST_F(AppearanceTest, PresentationNeedsAPresenterInAWindow) {
  auto loose = controller("Loose");
  SystemLogCapture log;
  EXPECT_FALSE(loose->presentViewController(controller("Modal")));
  EXPECT_FALSE(loose->presentViewController(nullptr));
  // Both refusals are logged: one for a presenter outside any window and one for a null view
  // controller.
  EXPECT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(loose->presentedViewController(), nullptr);
  EXPECT_TRUE(take().empty());
}

TEST_F(AppearanceTest, WindowsShowHideAndReplaceTheirRootHierarchy) {
  auto nav = UINavigationController::make({controller("Home")});
  auto window = show(nav);
  take();
  window->setRootViewController(controller("Other"));
  // Replacing the root makes the old hierarchy disappear innermost first, then the new root
  // appears.
  EXPECT_EQ(take(), (Calls{"-Home", "-UINavigationController", "+Other"}));
  EXPECT_EQ(nav->view()->window(), nullptr);
  window->setHidden(true);
  // Hiding a window that is already hidden makes no second call.
  window->setHidden(true);
  window->setHidden(false);
  EXPECT_EQ(take(), (Calls{"-Other", "+Other"}));
}

TEST_F(AppearanceTest, ATakenChildLeavesItsOldContainer) {
  auto shared = controller("Shared");
  auto first = UINavigationController::make({controller("Root"), shared});
  auto second = UINavigationController::make();
  second->pushViewController(shared);
  // Pushing Shared onto the second stack takes it out of the first one, leaving only Root there.
  EXPECT_EQ(first->viewControllers().size(), 1u);
  EXPECT_EQ(shared->parentViewController(), second);
}

TEST_F(AppearanceTest, HooksChainNewestFirstDownToTheOriginal) {
  // The fixture's hook is in force; a second one wraps it.
  auto& registry = ClassRegistry::shared();
  // This reads the fixture's hook, which is the implementation in force at this point.
  auto previous = registry.methodImplementation(kUIViewControllerClassName, kViewDidAppearSelector, false);
  registry.setMethodImplementation(kUIViewControllerClassName, kViewDidAppearSelector, false,
                                   [this, previous](const std::shared_ptr<Instance>& self, const Array& args) {
                                     calls.push_back("outer before");
                                     Object result = previous(self, args);
                                     // The one argument is the animated flag as a bool number, so
                                     // true prints as "1".
                                     calls.push_back("outer after " + args.at(0).description());
                                     return result;
                                   });
  // Registering again installs originals only where no implementation is in force, so both hooks
  // stay.
  registerUIKitClasses();  // registering again keeps the hooks
  // The call goes through the method table even though this view controller is in no window.
  controller("Home")->viewDidAppear(true);
  EXPECT_EQ(take(), (Calls{"outer before", "+Home", "outer after 1"}));
  // Restores the fixture's hook so its destructor can put back the originals.
  registry.setMethodImplementation(kUIViewControllerClassName, kViewDidAppearSelector, false, previous);

  // Without an implementation the call does nothing.
  registry.removeMethodImplementation(kUIViewControllerClassName, kViewDidDisappearSelector, false);
  controller("Home")->viewDidDisappear(false);
  // Removing the implementation also removed the fixture's recording hook, so nothing runs and
  // nothing is recorded.
  EXPECT_TRUE(take().empty());
  registry.setMethodImplementation(kUIViewControllerClassName, kViewDidDisappearSelector, false, previous);
}

TEST(UIViewTest, HierarchyKnowsItsWindowAndRefusesCycles) {
  auto window = std::make_shared<UIWindow>();
  auto outer = std::make_shared<UIView>();
  auto inner = std::make_shared<UIView>();
  outer->addSubview(inner);
  EXPECT_EQ(inner->window(), nullptr);
  window->addSubview(outer);
  // The window is found through the superview chain once outer is placed in it.
  EXPECT_EQ(inner->window(), window);
  EXPECT_TRUE(inner->isDescendantOfView(*window));
  EXPECT_FALSE(window->isDescendantOfView(*inner));
  // Outer is an ancestor of inner, so the add is refused and outer keeps its place in the window.
  inner->addSubview(outer);  // would make a cycle
  EXPECT_EQ(outer->superview(), window);
  inner->removeFromSuperview();
  EXPECT_EQ(inner->window(), nullptr);
  // Removing inner leaves outer with no subviews and inner outside any window.
  EXPECT_TRUE(outer->subviews().empty());
}

class ClassBundleTest : public vlx::test::PlatformTest {};

TEST_F(ClassBundleTest, PlatformClassesComeFromUIKitAndAppClassesFromTheMainBundle) {
  const std::string main = Bundle::main()->bundlePath();
  // This app class was never given a bundle path and resolves to the main bundle.
  EXPECT_EQ(bundlePathForClass("MyApp.HomeViewController"), main);
  EXPECT_TRUE(isClassFromMainBundle("MyApp.HomeViewController"));
  for (const char* name : {kUIViewControllerClassName, kUINavigationControllerClassName, kUITabBarControllerClassName,
                           kUIPageViewControllerClassName}) {
    EXPECT_EQ(bundlePathForClass(name), kUIKitCoreBundlePath) << name;
    EXPECT_FALSE(isClassFromMainBundle(name)) << name;
  }
  setBundlePathForClass("_UIRemoteViewController", "/System/Library/Frameworks/Other.framework");
  EXPECT_FALSE(isClassFromMainBundle("_UIRemoteViewController"));
  setBundlePathForClass("_UIRemoteViewController", "");
  EXPECT_TRUE(isClassFromMainBundle("_UIRemoteViewController"));
}

TEST(AssociatedObjectsTest, ObjectsAreKeptReplacedAndRemovedByKey) {
  auto vc = controller("Home");
  auto first = controller("First");
  auto second = controller("Second");
  EXPECT_EQ(vc->associatedObject("k"), nullptr);
  vc->setAssociatedObject("k", first);
  vc->setAssociatedObject("other", second);
  EXPECT_EQ(vc->associatedObject("k"), first);
  vc->setAssociatedObject("k", second);
  EXPECT_EQ(vc->associatedObject("k"), second);
  // After the replacement, only this test's local variable still holds first.
  EXPECT_EQ(first.use_count(), 1);  // the replaced object was let go
  // Setting null removes the key without touching other keys.
  vc->setAssociatedObject("k", nullptr);
  EXPECT_EQ(vc->associatedObject("k"), nullptr);
  EXPECT_EQ(vc->associatedObject("other"), second);
}

}  // namespace
}  // namespace platform
