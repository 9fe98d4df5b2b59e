/*
 * Implements view controllers, their container subclasses (navigation, tab bar, page) and modal
 * presentation, and registers the UIKit classes. viewDidAppear and viewDidDisappear run whatever
 * implementation the registry holds for the UIViewController selectors, so installed hooks see
 * every call. appearHierarchy and disappearHierarchy walk the chain of shown children innermost
 * first. Containers deduplicate their child lists, set parent links through adoptChild and
 * releaseChild, and route every change of the shown child through replaceShownChild. That method
 * moves views and fires appearance calls only when the container is in a visible window.
 */
#include "platform/uikit/view_controller.h"

#include <algorithm>
#include <set>
#include <utility>

#include "platform/foundation/class_registry.h"
#include "platform/foundation/format.h"
#include "platform/foundation/system_log.h"
#include "platform/uikit/application.h"
#include "platform/uikit/class_bundle.h"

namespace platform {

namespace {

void callAppearanceMethod(UIViewController& controller, const char* selector, bool animated) {
  // Looked up at every call rather than cached, so hooks installed later take effect; with nothing
  // registered the call is skipped. The only argument is the animated flag, passed as a boolean.
  auto implementation = ClassRegistry::shared().methodImplementation(kUIViewControllerClassName, selector, false);
  if (implementation) implementation(controller.shared_from_this(), {Object::boolean(animated)});
}

// The original appearance methods have nothing to do in the stand-in.
Object originalAppearanceMethod(const std::shared_ptr<Instance>&, const Array&) { return Object::null(); }

// Drops null entries and repeats, keeping the first of each.
std::vector<std::shared_ptr<UIViewController>> distinct(std::vector<std::shared_ptr<UIViewController>> list) {
  // Keyed by raw address; e.g. [a, null, b, a] becomes [a, b].
  std::set<const UIViewController*> seen;
  std::erase_if(list, [&seen](const std::shared_ptr<UIViewController>& c) { return !c || !seen.insert(c.get()).second; });
  return list;
}

std::string describe(const UIViewController* controller) {
  // Gives "<ClassName: address>" for log messages, or "(null)".
  return controller ? format("<%s: %p>", controller->className().c_str(), static_cast<const void*>(controller))
                    : std::string("(null)");
}

}  // namespace

// ---- UIViewController ----

UIViewController::UIViewController(std::string className, std::string superclassName)
    : className_(std::move(className)), superclassName_(std::move(superclassName)) {}

UIViewController::~UIViewController() = default;

std::shared_ptr<UIView> UIViewController::view() {
  // Created on first access; a child that is already shown has its own view loaded and added then,
  // because replaceShownChild moves views only once this view exists.
  if (!view_) {
    view_ = std::make_shared<UIView>();
    if (auto child = shownChildViewController()) view_->addSubview(child->view());
  }
  return view_;
}

void UIViewController::viewDidAppear(bool animated) { callAppearanceMethod(*this, kViewDidAppearSelector, animated); }

void UIViewController::viewDidDisappear(bool animated) {
  callAppearanceMethod(*this, kViewDidDisappearSelector, animated);
}

bool isInVisibleWindow(const UIViewController& controller) {
  // Uses the already loaded view only, so asking never creates one.
  auto view = controller.viewIfLoaded();
  auto window = view ? view->window() : nullptr;
  return window && !window->isHidden();
}

void appearHierarchy(UIViewController& controller, bool animated) {
  // Child first: a navigation controller showing B calls B's viewDidAppear before its own.
  if (auto child = controller.shownChildViewController()) appearHierarchy(*child, animated);
  controller.viewDidAppear(animated);
}

void disappearHierarchy(UIViewController& controller, bool animated) {
  if (auto child = controller.shownChildViewController()) disappearHierarchy(*child, animated);
  controller.viewDidDisappear(animated);
}

void UIViewController::adoptChild(const std::shared_ptr<UIViewController>& child) {
  auto oldParent = child->parent_.lock();
  // Already this container's child: the old container is left alone, since removing the child from
  // our own list would undo the adoption.
  if (oldParent.get() == this) return;
  if (oldParent) {
    // Taking a view controller from another container, as the platform does.
    if (auto nav = std::dynamic_pointer_cast<UINavigationController>(oldParent)) {
      // Removing the child through the old container's setter clears its parent link and updates
      // what that container shows, before the new link is set below.
      auto stack = nav->viewControllers();
      std::erase(stack, child);
      nav->setViewControllers(std::move(stack));
    } else if (auto tabs = std::dynamic_pointer_cast<UITabBarController>(oldParent)) {
      auto list = tabs->viewControllers();
      std::erase(list, child);
      tabs->setViewControllers(std::move(list));
    } else if (auto pages = std::dynamic_pointer_cast<UIPageViewController>(oldParent)) {
      auto list = pages->viewControllers();
      std::erase(list, child);
      pages->setViewControllers(std::move(list));
    }
  }
  child->parent_ = weak_from_this();
}

void UIViewController::releaseChild(const std::shared_ptr<UIViewController>& child) {
  // Clears the link only if it still points here, so a child already taken by another container
  // keeps its new parent.
  if (child && child->parent_.lock().get() == this) child->parent_.reset();
}

void UIViewController::replaceShownChild(const std::shared_ptr<UIViewController>& outgoing,
                                         const std::shared_ptr<UIViewController>& incoming, bool animated) {
  if (outgoing == incoming) return;
  // Views move only if this view is loaded; otherwise view() adds the shown child when it is first
  // made.
  if (view_) {
    // The outgoing view is removed only while it is still a direct subview of this container's
    // view.
    if (outgoing && outgoing->view_ && outgoing->view_->superview() == view_) outgoing->view_->removeFromSuperview();
    if (incoming) view_->addSubview(incoming->view());
  }
  // Outside a visible window the views are still rearranged, but no appearance calls are made.
  if (!isInVisibleWindow(*this)) return;
  if (outgoing) disappearHierarchy(*outgoing, animated);
  if (incoming) appearHierarchy(*incoming, animated);
}

bool UIViewController::presentViewController(const std::shared_ptr<UIViewController>& controller, bool animated) {
  auto presenter = shared_from_this();
  while (auto parent = presenter->parentViewController()) presenter = parent;
  // Refuses null, the presenter itself, any controller inside a container, and one that is already
  // presented.
  if (!controller || controller == presenter || controller->parentViewController() ||
      controller->presentingViewController()) {
    systemLog(format("Application tried to present a view controller that cannot be presented: %s",
                     describe(controller.get()).c_str()));
    return false;
  }
  // A presenter holds one presented controller at a time; a second request is logged and refused.
  if (presenter->presented_) {
    systemLog(format("Attempt to present %s on %s which is already presenting %s", describe(controller.get()).c_str(),
                     describe(presenter.get()).c_str(), describe(presenter->presented_.get()).c_str()));
    return false;
  }
  // Checks isViewLoaded first, so a presenter whose view was never made fails instead of getting a
  // view outside any window.
  auto window = presenter->isViewLoaded() ? presenter->view()->window() : nullptr;
  if (!window) {
    systemLog(format("Attempt to present %s on %s whose view is not in the window hierarchy",
                     describe(controller.get()).c_str(), describe(presenter.get()).c_str()));
    return false;
  }
  presenter->presented_ = controller;
  controller->presenting_ = presenter;
  // The presented view goes straight into the window, above everything else.
  window->addSubview(controller->view());
  const bool fullScreen = controller->modalPresentationStyle_ == UIModalPresentationStyle::kFullScreen;
  if (fullScreen) {
    // Held weakly so dismissal can put the presenter's view back where it was.
    controller->presenterSuperview_ = presenter->view()->superview();
    presenter->view()->removeFromSuperview();
  }
  // In a hidden window the links and views are set up, but no appearance calls are made.
  if (window->isHidden()) return true;
  // The flag is true only while the appearance calls run, so hooks can tell a presentation apart.
  controller->beingPresented_ = true;
  appearHierarchy(*controller, animated);
  controller->beingPresented_ = false;
  // For full screen, the presenter disappears after the presented controller has appeared.
  if (fullScreen) disappearHierarchy(*presenter, animated);
  return true;
}

void UIViewController::dismissViewController(bool animated) {
  // Callable on either side: on the presenter, or on the presented controller, which finds its
  // presenter.
  auto presenter = presented_ ? shared_from_this() : presentingViewController();
  if (!presenter || !presenter->presented_) return;
  auto controller = presenter->presented_;
  // What the dismissed one presents goes first.
  if (controller->presented_) controller->dismissViewController(animated);

  // Visibility is read while the view is still in the window; after removal, window() would find
  // nothing.
  auto window = controller->view()->window();
  const bool visible = window && !window->isHidden();
  presenter->presented_.reset();
  controller->presenting_.reset();
  const bool fullScreen = controller->modalPresentationStyle_ == UIModalPresentationStyle::kFullScreen;
  if (fullScreen) {
    auto superview = controller->presenterSuperview_.lock();
    controller->presenterSuperview_.reset();
    // If the remembered superview is gone, the presenter's view goes back into the window.
    if (!superview) superview = window;
    if (superview) superview->addSubview(presenter->view());
  }
  controller->view()->removeFromSuperview();
  if (!visible) return;
  // Mirror of presentation: the presenter appears before the dismissed controller disappears.
  if (fullScreen) appearHierarchy(*presenter, animated);
  controller->beingDismissed_ = true;
  disappearHierarchy(*controller, animated);
  controller->beingDismissed_ = false;
}

// ---- UINavigationController ----

std::shared_ptr<UINavigationController> UINavigationController::make(
    std::vector<std::shared_ptr<UIViewController>> stack, std::string className, std::string superclassName) {
  // Built through a shared pointer first, because adoptChild relies on weak_from_this, which is
  // empty for an object that no shared_ptr owns yet.
  auto nav = std::make_shared<UINavigationController>(std::move(className), std::move(superclassName));
  nav->setViewControllers(std::move(stack));
  return nav;
}

std::shared_ptr<UIViewController> UINavigationController::topViewController() const {
  return stack_.empty() ? nullptr : stack_.back();
}

std::shared_ptr<UIViewController> UINavigationController::visibleViewController() const {
  if (auto presented = presentedViewController()) return presented;
  return topViewController();
}

void UINavigationController::setViewControllers(std::vector<std::shared_ptr<UIViewController>> stack,
                                                bool animated) {
  stack = distinct(std::move(stack));
  // Drops the container itself, so it can never be its own child.
  std::erase_if(stack, [this](const std::shared_ptr<UIViewController>& c) { return c.get() == this; });
  // The old top is taken before the swap so replaceShownChild can compare the old top with the new
  // one.
  auto outgoing = topViewController();
  // Adoption runs before the swap, which pulls children out of any other container first.
  for (const auto& child : stack) adoptChild(child);
  auto old = std::exchange(stack_, std::move(stack));
  for (const auto& child : old) {
    // Children kept in the new stack keep their link; only the dropped ones are released.
    if (std::find(stack_.begin(), stack_.end(), child) == stack_.end()) releaseChild(child);
  }
  replaceShownChild(outgoing, topViewController(), animated);
}

void UINavigationController::pushViewController(const std::shared_ptr<UIViewController>& controller,
                                                bool animated) {
  // Null, self and duplicates are refused with a log message and no change.
  if (!controller || controller.get() == this || std::find(stack_.begin(), stack_.end(), controller) != stack_.end()) {
    systemLog(format("Pushing the same view controller instance more than once is not supported (%s)",
                     describe(controller.get()).c_str()));
    return;
  }
  auto outgoing = topViewController();
  adoptChild(controller);
  stack_.push_back(controller);
  replaceShownChild(outgoing, controller, animated);
}

std::shared_ptr<UIViewController> UINavigationController::popViewController(bool animated) {
  // The root is never popped; with fewer than two entries the result is null.
  if (stack_.size() < 2) return nullptr;
  auto outgoing = stack_.back();
  stack_.pop_back();
  releaseChild(outgoing);
  replaceShownChild(outgoing, topViewController(), animated);
  return outgoing;
}

std::vector<std::shared_ptr<UIViewController>> UINavigationController::popToRootViewController(bool animated) {
  if (stack_.size() < 2) return {};
  auto outgoing = stack_.back();
  // Returned in stack order, from the entry just above the root up to the old top.
  std::vector<std::shared_ptr<UIViewController>> popped(stack_.begin() + 1, stack_.end());
  stack_.resize(1);
  for (const auto& child : popped) releaseChild(child);
  replaceShownChild(outgoing, topViewController(), animated);
  return popped;
}

// ---- UITabBarController ----

std::shared_ptr<UITabBarController> UITabBarController::make(std::vector<std::shared_ptr<UIViewController>> tabs,
                                                             std::string className, std::string superclassName) {
  auto controller = std::make_shared<UITabBarController>(std::move(className), std::move(superclassName));
  controller->setViewControllers(std::move(tabs));
  return controller;
}

std::shared_ptr<UIViewController> UITabBarController::selectedViewController() const {
  // An index past the end, e.g. with no tabs, gives null.
  return selectedIndex_ < tabs_.size() ? tabs_[selectedIndex_] : nullptr;
}

void UITabBarController::setViewControllers(std::vector<std::shared_ptr<UIViewController>> tabs, bool animated) {
  tabs = distinct(std::move(tabs));
  std::erase_if(tabs, [this](const std::shared_ptr<UIViewController>& c) { return c.get() == this; });
  auto outgoing = selectedViewController();
  for (const auto& child : tabs) adoptChild(child);
  auto old = std::exchange(tabs_, std::move(tabs));
  for (const auto& child : old) {
    if (std::find(tabs_.begin(), tabs_.end(), child) == tabs_.end()) releaseChild(child);
  }
  // Selection always resets to the first tab, even if the previously selected tab is still in the
  // list.
  selectedIndex_ = 0;
  replaceShownChild(outgoing, selectedViewController(), animated);
}

void UITabBarController::setSelectedIndex(size_t index, bool animated) {
  // An out-of-range index or the current index is ignored, with no appearance calls.
  if (index >= tabs_.size() || index == selectedIndex_) return;
  auto outgoing = selectedViewController();
  selectedIndex_ = index;
  replaceShownChild(outgoing, selectedViewController(), animated);
}

// ---- UIPageViewController ----

std::shared_ptr<UIPageViewController> UIPageViewController::make(std::string className, std::string superclassName) {
  return std::make_shared<UIPageViewController>(std::move(className), std::move(superclassName));
}

void UIPageViewController::setViewControllers(std::vector<std::shared_ptr<UIViewController>> pages, bool animated) {
  pages = distinct(std::move(pages));
  std::erase_if(pages, [this](const std::shared_ptr<UIViewController>& c) { return c.get() == this; });
  // The shown page is read before and after the swap so the change goes through replaceShownChild.
  auto outgoing = shownChildViewController();
  for (const auto& child : pages) adoptChild(child);
  auto old = std::exchange(pages_, std::move(pages));
  for (const auto& child : old) {
    if (std::find(pages_.begin(), pages_.end(), child) == pages_.end()) releaseChild(child);
  }
  replaceShownChild(outgoing, shownChildViewController(), animated);
}

// ---- Registration ----

void registerUIKitClasses() {
  ClassInfo application;
  application.name = "UIApplication";
  // The class method returns the shared application wrapped as an object.
  application.classMethods["sharedApplication"] = [](const Array&) {
    return Object(std::shared_ptr<const Instance>(UIApplication::shared()));
  };
  ClassRegistry::shared().registerClass(std::move(application));

  // Each controller class gets a factory, both appearance selectors and the UIKitCore bundle path,
  // so isClassFromMainBundle reports false for it.
  auto registerController = [](const char* name, std::function<std::shared_ptr<Instance>()> factory) {
    ClassInfo info;
    info.name = name;
    info.factory = std::move(factory);
    info.instanceSelectors = {kViewDidAppearSelector, kViewDidDisappearSelector};
    ClassRegistry::shared().registerClass(std::move(info));
    setBundlePathForClass(name, kUIKitCoreBundlePath);
  };
  registerController(kUIViewControllerClassName, [] { return std::make_shared<UIViewController>(); });
  registerController(kUINavigationControllerClassName, [] { return UINavigationController::make(); });
  registerController(kUITabBarControllerClassName, [] { return UITabBarController::make(); });
  registerController(kUIPageViewControllerClassName, [] { return UIPageViewController::make(); });

  ClassInfo window;
  window.name = "UIWindow";
  window.factory = [] { return std::make_shared<UIWindow>(); };
  // The window class has a factory but lists no appearance selectors.
  ClassRegistry::shared().registerClass(std::move(window));
  setBundlePathForClass("UIWindow", kUIKitCoreBundlePath);

  for (const char* selector : {kViewDidAppearSelector, kViewDidDisappearSelector}) {
    // The do-nothing default is installed only where no implementation exists, so calling
    // registration again keeps any hooks.
    if (!ClassRegistry::shared().methodImplementation(kUIViewControllerClassName, selector, false)) {
      ClassRegistry::shared().setMethodImplementation(kUIViewControllerClassName, selector, false, originalAppearanceMethod);
    }
  }
}

}  // namespace platform
