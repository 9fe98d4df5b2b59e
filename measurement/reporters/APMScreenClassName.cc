/*
 * Finds the view controller the user is looking at and hooks every view controller's appear and
 * disappear calls so they reach the screen-view reporter. A window can carry a stack of weakly
 * held view controllers, and a view controller can carry an APMScreen, both as associated objects;
 * an associated object of the wrong type is logged and removed. APMVisibleViewController walks the
 * key window's stack from top to bottom, preferring screens the app named, then controllers that
 * already have a screen, then what containers and presentations show. The hooks are installed at
 * most once per process, and only while screen reporting is on.
 */
#include "measurement/reporters/APMScreenClassName.h"

#include <algorithm>
#include <mutex>

#include "measurement/base/APMMonitor.h"
#include "measurement/config/APMAEU.h"
#include "measurement/reporters/APMScreenViewReporter.h"
#include "platform/foundation/class_registry.h"
#include "platform/foundation/format.h"
#include "platform/uikit/application.h"
#include "platform/uikit/class_bundle.h"
#include "platform/utilities/QPLLogger.h"
#include "platform/utilities/QPLSwizzler.h"

using platform::UIViewController;
using platform::UIWindow;

// Keeps the part after the last dot, so "App.HomeViewController" gives "HomeViewController"; a
// name with no dot, or one ending in a dot, is returned whole.
std::string APMScreenClassName(std::string_view className) {
  const size_t dot = className.rfind('.');
  if (dot != std::string_view::npos && dot + 1 < className.size()) return std::string(className.substr(dot + 1));
  return std::string(className);
}

// ---- APMViewControllerStack ----

size_t APMViewControllerStack::count() const {
  // Each accessor takes the lock on its own, so a count can be stale by the time at() is called;
  // at() returns null for an index out of range.
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

std::shared_ptr<UIViewController> APMViewControllerStack::at(size_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Entries are weak, so a controller that has been freed also reads as null until compact() drops
  // it.
  return index < entries_.size() ? entries_[index].lock() : nullptr;
}

void APMViewControllerStack::add(const std::shared_ptr<UIViewController>& controller) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stored weakly, so the stack never keeps a view controller alive.
  entries_.push_back(controller);
}

void APMViewControllerStack::removeAt(size_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index < entries_.size()) entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
}

void APMViewControllerStack::compact() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Removing expired entries shifts the indices of the ones above them.
  std::erase_if(entries_, [](const std::weak_ptr<UIViewController>& entry) { return entry.expired(); });
}

size_t APMIndexOfPointer(const UIViewController* controller, const APMViewControllerStack& stack) {
  // Compares addresses only. A null controller, or one not on the stack, gives kAPMNotFound; freed
  // entries lock to null and never match.
  if (!controller) return kAPMNotFound;
  const size_t n = stack.count();
  for (size_t i = 0; i < n; ++i) {
    if (stack.at(i).get() == controller) return i;
  }
  return kAPMNotFound;
}

// ---- Associated objects ----

namespace {

template <typename T, typename Owner>
std::shared_ptr<T> checkedAssociatedObject(Owner& owner, const char* key, int64_t code) {
  auto object = owner.associatedObject(key);
  if (!object) return nullptr;
  // A failed cast means the key holds some other type; it is logged at level 4 and the key is
  // cleared, so the caller can attach a fresh object.
  if (auto typed = std::dynamic_pointer_cast<T>(object)) return typed;
  APMLog(4, code, "Found unknown associated object", platform::Object(object->className()));
  owner.setAssociatedObject(key, nullptr);
  return nullptr;
}

bool isLoadedInWindow(const std::shared_ptr<UIViewController>& controller) {
  // view() is read only once the view is loaded; the controller counts as on screen when that view
  // is in any window.
  return controller && controller->isViewLoaded() && controller->view()->window() != nullptr;
}

}  // namespace

std::shared_ptr<APMScreen> APMViewControllerScreen(UIViewController& controller) {
  return checkedAssociatedObject<APMScreen>(controller, kAPMScreenAssociatedObjectKey,
                                            kAPMScreenClassNameCodeUnknownViewControllerObject);
}

void APMSetViewControllerScreen(UIViewController& controller, std::shared_ptr<APMScreen> screen) {
  // Passing null clears the association.
  controller.setAssociatedObject(kAPMScreenAssociatedObjectKey, std::move(screen));
}

std::shared_ptr<APMViewControllerStack> APMWindowStack(UIWindow& window) {
  return checkedAssociatedObject<APMViewControllerStack>(window, kAPMStackAssociatedObjectKey,
                                                         kAPMScreenClassNameCodeUnknownWindowObject);
}

void APMSetWindowStack(UIWindow& window, std::shared_ptr<APMViewControllerStack> stack) {
  window.setAssociatedObject(kAPMStackAssociatedObjectKey, std::move(stack));
}

std::shared_ptr<UIWindow> APMKeyWindow() {
  auto application = std::dynamic_pointer_cast<const platform::UIApplication>(APMAEU::sharedApplication());
  // No key window when the shared application is not a UIApplication.
  return application ? application->keyWindow() : nullptr;
}

std::shared_ptr<APMViewControllerStack> APMKeyWindowStack() {
  auto window = APMKeyWindow();
  if (!window) return nullptr;
  auto stack = APMWindowStack(*window);
  // The first call for a window attaches an empty stack, so later calls on the same window get
  // that same stack.
  if (!stack) {
    stack = std::make_shared<APMViewControllerStack>();
    APMSetWindowStack(*window, stack);
  }
  return stack;
}

// ---- Trackable and visible view controllers ----

bool APMIsTrackableViewController(const std::shared_ptr<UIViewController>& controller) {
  if (!controller) return false;
  const std::string className = controller->className();
  if (!platform::isClassFromMainBundle(className)) {
    // Private view controllers of the platform's frameworks are never screens of the app.
    if (APMScreenClassName(className).starts_with('_') ||
        APMScreenClassName(controller->superclassName()).starts_with('_')) {
      return false;
    }
  }
  // A controller whose view is not loaded is rejected before view() is read. It must also sit
  // inside the key window's view tree, so controllers on other windows are not trackable.
  if (!controller->isViewLoaded()) return false;
  auto keyWindow = APMKeyWindow();
  return keyWindow && controller->view()->isDescendantOfView(*keyWindow);
}

namespace {

// The child a container shows, with whether `controller` is a container at all.
std::shared_ptr<UIViewController> shownChild(const std::shared_ptr<UIViewController>& controller, bool* isContainer) {
  *isContainer = true;
  // A navigation controller gives its visible child, a tab bar controller its selected one, and a
  // page view controller its first shown one. A container showing nothing gives null but is still
  // reported as a container.
  if (auto nav = std::dynamic_pointer_cast<platform::UINavigationController>(controller)) {
    return nav->visibleViewController();
  }
  if (auto tabs = std::dynamic_pointer_cast<platform::UITabBarController>(controller)) {
    return tabs->selectedViewController();
  }
  if (auto pages = std::dynamic_pointer_cast<platform::UIPageViewController>(controller)) {
    return pages->viewControllers().empty() ? nullptr : pages->viewControllers().front();
  }
  *isContainer = false;
  return nullptr;
}

// How deep the descent through containers goes; a real hierarchy is far shallower.
constexpr int kMaxDescent = 64;

// What a candidate shows: through containers down to the first view controller that is not one;
// a plain candidate gives what it presents, or itself while it is being presented, else nothing.
std::shared_ptr<UIViewController> descend(const std::shared_ptr<UIViewController>& candidate) {
  bool isContainer = false;
  auto result = shownChild(candidate, &isContainer);
  // Example: a plain controller presenting a navigation controller whose visible child is a list
  // gives the list. One that presents nothing and is not being presented gives null, so the caller
  // moves on.
  if (!isContainer) {
    if (auto presented = candidate->presentedViewController()) {
      result = presented;
    } else if (candidate->isBeingPresented()) {
      result = candidate;
    } else {
      return nullptr;
    }
  }
  // Stops at the first non-container or at a null child; kMaxDescent ends the walk if containers
  // lead back to each other.
  for (int depth = 0; result && depth < kMaxDescent; ++depth) {
    auto next = shownChild(result, &isContainer);
    if (!isContainer) break;
    result = next;
  }
  return result;
}

}  // namespace

std::shared_ptr<UIViewController> APMVisibleViewController(const std::shared_ptr<APMViewControllerStack>& stack) {
  if (!stack || stack->count() == 0) {
    APMLog(5, kAPMScreenClassNameCodeRootNotFound, "Root view controller not found");
    return nullptr;
  }
  const size_t n = stack->count();
  // A screen the app named wins.
  for (size_t i = n; i-- > 0;) {
    auto controller = stack->at(i);
    if (!isLoadedInWindow(controller)) continue;
    auto screen = APMViewControllerScreen(*controller);
    if (screen && screen->isManuallySet()) return controller;
  }
  // Second pass, also from the top down: an on-screen controller that already has a screen is
  // returned as it is; otherwise the search follows what it shows.
  for (size_t i = n; i-- > 0;) {
    auto controller = stack->at(i);
    if (!isLoadedInWindow(controller)) continue;
    if (APMViewControllerScreen(*controller)) return controller;
    auto candidate = controller;
    // A child among siblings that are off screen stands for its container.
    if (auto parent = controller->parentViewController()) {
      const auto children = parent->childViewControllers();
      // Example: a tab's child whose sibling tabs are not in a window makes the tab bar controller
      // the candidate, so descend() follows the selected tab.
      const bool siblingOffScreen =
          children.size() > 1 && std::any_of(children.begin(), children.end(), [&](const auto& child) {
            return child != controller && !isLoadedInWindow(child);
          });
      if (siblingOffScreen) {
        if (APMViewControllerScreen(*parent)) return parent;
        candidate = parent;
      }
    }
    auto result = descend(candidate);
    // What descend() found must itself be loaded in a window; otherwise the next lower entry is
    // tried.
    if (isLoadedInWindow(result)) return result;
  }
  // When nothing qualifies, freed entries are dropped and the earliest added surviving entry is
  // the fallback, even if it is not on screen.
  stack->compact();
  if (stack->count() == 0) {
    APMLog(5, kAPMScreenClassNameCodeRootNotFound, "Root view controller not found");
    return nullptr;
  }
  return stack->at(0);
}

// ---- Appearance hooks ----

namespace {

// Pads the message code to six digits after a fixed prefix.
std::string hookLogCode(int64_t code) { return platform::format("I-DOZ%06ld", static_cast<long>(code)); }

void installHooks() {
  // With reporting off, nothing is hooked; a message is only logged.
  if (!APMIsScreenReportingEnabled()) {
    QPLOSLogInfo(kAPMScreenHooksLogSubsystem, kAPMDefaultLogTag, false,
                 hookLogCode(kAPMScreenClassNameCodeReportingDisabled),
                 "Analytics screen reporting is disabled. UIViewController transitions will not be logged.");
    return;
  }
  // If the older framework's class is registered, the hooks are left out and a warning asks for an
  // upgrade.
  if (platform::ClassRegistry::shared().hasClass(kAPMOlderFrameworkClassName)) {
    QPLOSLogWarning(kAPMScreenHooksLogSubsystem, kAPMDefaultLogTag, false,
                    hookLogCode(kAPMScreenClassNameCodeOlderFramework),
                    "Detected an older version of Vorlix Analytics for Tamsorel framework. Please upgrade to the "
                    "latest version of Vorlix Analytics for Tamsorel.");
    return;
  }
  // Both original implementations are fetched before either hook is installed, so a failure on the
  // second leaves neither method hooked.
  auto appear =
      QPLSwizzler::currentImplementationForClass(platform::kUIViewControllerClassName, platform::kViewDidAppearSelector, false);
  if (!appear) {
    QPLOSLogWarning(kAPMScreenHooksLogSubsystem, kAPMDefaultLogTag, false,
                    hookLogCode(kAPMScreenClassNameCodeNoViewDidAppear),
                    "Failed to get old implementation of -[UIViewController viewDidAppear:]. UIViewController "
                    "transitions will not be logged.");
    return;
  }
  auto disappear = QPLSwizzler::currentImplementationForClass(platform::kUIViewControllerClassName,
                                                              platform::kViewDidDisappearSelector, false);
  if (!disappear) {
    QPLOSLogWarning(kAPMScreenHooksLogSubsystem, kAPMDefaultLogTag, false,
                    hookLogCode(kAPMScreenClassNameCodeNoViewDidDisappear),
                    "Failed to get old implementation of -[UIViewController viewDidDisappear:]. UIViewController "
                    "transitions will not be logged.");
    return;
  }
  QPLSwizzler::swizzleClass(platform::kUIViewControllerClassName, platform::kViewDidAppearSelector, false,
                            [appear](const std::shared_ptr<platform::Instance>& self, const platform::Array& args) {
                              // The original runs first and its result is returned unchanged, so
                              // the reporter hears of the controller after the app's own
                              // viewDidAppear: code has run. Instances that are not
                              // UIViewController pass through untouched.
                              platform::Object result = appear(self, args);
                              if (auto controller = std::dynamic_pointer_cast<UIViewController>(self)) {
                                APMScreenViewReporter::sharedInstance()->viewControllerDidAppear(controller);
                              }
                              return result;
                            });
  QPLSwizzler::swizzleClass(platform::kUIViewControllerClassName, platform::kViewDidDisappearSelector, false,
                            [disappear](const std::shared_ptr<platform::Instance>& self, const platform::Array& args) {
                              // Same order as for appearance.
                              platform::Object result = disappear(self, args);
                              if (auto controller = std::dynamic_pointer_cast<UIViewController>(self)) {
                                APMScreenViewReporter::sharedInstance()->viewControllerDidDisappear(controller);
                              }
                              return result;
                            });
}

}  // namespace

void APMInstallScreenClassNameHooks() {
  // call_once runs the install once even when called from several threads; a run that returned
  // early, for example because reporting was off, is never retried.
  static std::once_flag once;
  std::call_once(once, installHooks);
}
