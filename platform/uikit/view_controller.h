// View controllers: their views, the containers that hold other view controllers (navigation,
// tab bar, page view), modal presentation, and the appearance methods that can be hooked.
//
// Appearance. When a view controller's view has appeared in or disappeared from a visible window,
// the platform calls its viewDidAppear: / viewDidDisappear: with the animated flag. Each call runs
// the implementation in force for ("UIViewController", selector) in the class registry's method
// table, with the view controller as self and the flag (a bool number) as the one argument, for
// every kind of view controller (a container's own methods end in the base class's, as a subclass
// calls super). registerUIKitClasses() puts the original implementations there; a missing
// implementation makes the call do nothing. A hook reads the implementation in force and installs
// one that calls it (QPLSwizzler), so every hook runs.
//
// The calls follow the platform's order. A hierarchy that appears or disappears as a whole (a
// window shown or hidden, a root replaced, a presentation) is called innermost first: the shown
// child of each container (a navigation controller's top, a tab bar controller's selected one, a
// page view controller's first page) before the container. Then:
//   push, pop, setViewControllers of a navigation controller, selecting a tab, turning a page:
//       the outgoing view controller's hierarchy disappears, then the incoming one's appears;
//   present:  the presented hierarchy appears (isBeingPresented() is true meanwhile); with the
//       full-screen style the presenting one's hierarchy then disappears;
//   dismiss:  with the full-screen style the presenting hierarchy appears; then the presented one
//       disappears (isBeingDismissed() is true meanwhile). Presentations that the dismissed one
//       made itself are dismissed first.
// Containers update their children and selection, and views move in and out of the window
// (a full-screen presentation takes the presenting view controller's view out of it until the
// dismissal), before any of these calls, so every call sees the state after the transition. Nothing is called for view controllers that are not in a visible window; a
// view controller's view is made on first use of view() (isViewLoaded() until then is false) and
// a container puts its shown child's view inside its own.
//
// Presentation: presentViewController on any view controller is made by its outermost parent (the
// platform's default presentation context), which must be in a window and present nothing yet;
// otherwise the platform's warning goes to the system log and nothing happens. The presented view
// controller's view goes into the presenter's window. The automatic and page-sheet styles leave
// the presenting view controller on screen (it gets no appearance calls).
//
// Class names: a view controller has the class name and superclass name it was made with, as an
// app's subclass would ("MyApp.HomeViewController" of superclass "UIViewController"); which bundle
// the class comes from is in class_bundle.h.
//
// Like the platform's UI objects these are used on the main thread only; they take no locks
// (except the associated objects, which any thread may read). View controllers, views and windows
// must be held by a shared_ptr.
#ifndef PLATFORM_UIKIT_VIEW_CONTROLLER_H_
#define PLATFORM_UIKIT_VIEW_CONTROLLER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/object.h"
#include "platform/uikit/associated_objects.h"
#include "platform/uikit/view.h"

namespace platform {

inline constexpr const char* kUIViewControllerClassName = "UIViewController";
inline constexpr const char* kUINavigationControllerClassName = "UINavigationController";
inline constexpr const char* kUITabBarControllerClassName = "UITabBarController";
inline constexpr const char* kUIPageViewControllerClassName = "UIPageViewController";
inline constexpr const char* kViewDidAppearSelector = "viewDidAppear:";
inline constexpr const char* kViewDidDisappearSelector = "viewDidDisappear:";

enum class UIModalPresentationStyle { kAutomatic, kPageSheet, kFullScreen };

class UIViewController : public Instance, public AssociatedObjects, public std::enable_shared_from_this<UIViewController> {
 public:
  explicit UIViewController(std::string className = kUIViewControllerClassName,
                            std::string superclassName = "UIResponder");
  ~UIViewController() override;
  std::string className() const override { return className_; }
  const std::string& superclassName() const { return superclassName_; }

  // The view, made on first use.
  std::shared_ptr<UIView> view();
  bool isViewLoaded() const { return view_ != nullptr; }
  // The view when loaded, else null (nothing is made).
  std::shared_ptr<UIView> viewIfLoaded() const { return view_; }

  std::shared_ptr<UIViewController> parentViewController() const { return parent_.lock(); }
  // The children a container holds (a navigation stack, the tabs, the pages); empty otherwise.
  virtual std::vector<std::shared_ptr<UIViewController>> childViewControllers() const { return {}; }

  UIModalPresentationStyle modalPresentationStyle() const { return modalPresentationStyle_; }
  void setModalPresentationStyle(UIModalPresentationStyle style) { modalPresentationStyle_ = style; }
  std::shared_ptr<UIViewController> presentedViewController() const { return presented_; }
  std::shared_ptr<UIViewController> presentingViewController() const { return presenting_.lock(); }
  bool isBeingPresented() const { return beingPresented_; }
  bool isBeingDismissed() const { return beingDismissed_; }
  // Answers whether the presentation was made.
  bool presentViewController(const std::shared_ptr<UIViewController>& controller, bool animated = true);
  // Dismisses what this view controller presents, or, when it presents nothing, what presents it.
  void dismissViewController(bool animated = true);

  // Called by the platform after the view appeared / disappeared.
  void viewDidAppear(bool animated);
  void viewDidDisappear(bool animated);

 protected:
  // The child whose view a container shows inside its own (null when none or not a container).
  virtual std::shared_ptr<UIViewController> shownChildViewController() const { return nullptr; }
  // Containers: takes `child` in (out of any other parent) / lets it go.
  void adoptChild(const std::shared_ptr<UIViewController>& child);
  void releaseChild(const std::shared_ptr<UIViewController>& child);
  // Puts `incoming`'s view in place of `outgoing`'s inside this container's view (when loaded),
  // then, when this container is in a visible window, makes `outgoing`'s hierarchy disappear and
  // `incoming`'s appear. Either may be null.
  void replaceShownChild(const std::shared_ptr<UIViewController>& outgoing,
                         const std::shared_ptr<UIViewController>& incoming, bool animated);

 private:
  friend class UIWindow;
  friend void appearHierarchy(UIViewController& controller, bool animated);
  friend void disappearHierarchy(UIViewController& controller, bool animated);

  std::string className_;
  std::string superclassName_;
  std::shared_ptr<UIView> view_;
  std::weak_ptr<UIViewController> parent_;
  UIModalPresentationStyle modalPresentationStyle_ = UIModalPresentationStyle::kAutomatic;
  std::shared_ptr<UIViewController> presented_;
  std::weak_ptr<UIViewController> presenting_;
  // Where the presenting view controller's view was before a full-screen presentation took it
  // out of its window (set on the presented one).
  std::weak_ptr<UIView> presenterSuperview_;
  bool beingPresented_ = false;
  bool beingDismissed_ = false;
};

// Whether the view controller's view is loaded and in a window that is not hidden.
bool isInVisibleWindow(const UIViewController& controller);
// The appearance calls for a whole hierarchy, innermost first.
void appearHierarchy(UIViewController& controller, bool animated);
void disappearHierarchy(UIViewController& controller, bool animated);

class UINavigationController : public UIViewController {
 public:
  static std::shared_ptr<UINavigationController> make(std::vector<std::shared_ptr<UIViewController>> stack = {},
                                                      std::string className = kUINavigationControllerClassName,
                                                      std::string superclassName = kUIViewControllerClassName);
  explicit UINavigationController(std::string className = kUINavigationControllerClassName,
                                  std::string superclassName = kUIViewControllerClassName)
      : UIViewController(std::move(className), std::move(superclassName)) {}

  std::vector<std::shared_ptr<UIViewController>> childViewControllers() const override { return stack_; }
  const std::vector<std::shared_ptr<UIViewController>>& viewControllers() const { return stack_; }
  // Replaces the stack (view controllers that are already elsewhere are taken out first; null
  // entries and repeats are dropped).
  void setViewControllers(std::vector<std::shared_ptr<UIViewController>> stack, bool animated = false);
  // A view controller already on the stack, or null, is refused (system log).
  void pushViewController(const std::shared_ptr<UIViewController>& controller, bool animated = true);
  // Pops the top unless it is the root; answers the popped one (null when none).
  std::shared_ptr<UIViewController> popViewController(bool animated = true);
  std::vector<std::shared_ptr<UIViewController>> popToRootViewController(bool animated = true);
  std::shared_ptr<UIViewController> topViewController() const;
  // What the navigation interface shows: what the navigation controller presents, else the top.
  std::shared_ptr<UIViewController> visibleViewController() const;

 protected:
  std::shared_ptr<UIViewController> shownChildViewController() const override { return topViewController(); }

 private:
  std::vector<std::shared_ptr<UIViewController>> stack_;
};

class UITabBarController : public UIViewController {
 public:
  static std::shared_ptr<UITabBarController> make(std::vector<std::shared_ptr<UIViewController>> tabs = {},
                                                  std::string className = kUITabBarControllerClassName,
                                                  std::string superclassName = kUIViewControllerClassName);
  explicit UITabBarController(std::string className = kUITabBarControllerClassName,
                              std::string superclassName = kUIViewControllerClassName)
      : UIViewController(std::move(className), std::move(superclassName)) {}

  std::vector<std::shared_ptr<UIViewController>> childViewControllers() const override { return tabs_; }
  const std::vector<std::shared_ptr<UIViewController>>& viewControllers() const { return tabs_; }
  // Replaces the tabs and selects the first (null entries and repeats are dropped).
  void setViewControllers(std::vector<std::shared_ptr<UIViewController>> tabs, bool animated = false);
  // kNotFound when there are no tabs.
  size_t selectedIndex() const { return tabs_.empty() ? kNotFound : selectedIndex_; }
  // An index outside the tabs, or the selected one, changes nothing.
  void setSelectedIndex(size_t index, bool animated = false);
  std::shared_ptr<UIViewController> selectedViewController() const;

  static constexpr size_t kNotFound = static_cast<size_t>(-1);

 protected:
  std::shared_ptr<UIViewController> shownChildViewController() const override { return selectedViewController(); }

 private:
  std::vector<std::shared_ptr<UIViewController>> tabs_;
  size_t selectedIndex_ = 0;
};

class UIPageViewController : public UIViewController {
 public:
  static std::shared_ptr<UIPageViewController> make(std::string className = kUIPageViewControllerClassName,
                                                    std::string superclassName = kUIViewControllerClassName);
  explicit UIPageViewController(std::string className = kUIPageViewControllerClassName,
                                std::string superclassName = kUIViewControllerClassName)
      : UIViewController(std::move(className), std::move(superclassName)) {}

  std::vector<std::shared_ptr<UIViewController>> childViewControllers() const override { return pages_; }
  // The pages shown now (the first is the one on screen).
  const std::vector<std::shared_ptr<UIViewController>>& viewControllers() const { return pages_; }
  void setViewControllers(std::vector<std::shared_ptr<UIViewController>> pages, bool animated = false);

 protected:
  std::shared_ptr<UIViewController> shownChildViewController() const override {
    return pages_.empty() ? nullptr : pages_.front();
  }

 private:
  std::vector<std::shared_ptr<UIViewController>> pages_;
};

// Registers the platform's UI classes: "UIApplication" (class method "sharedApplication"),
// "UIViewController", "UINavigationController", "UITabBarController", "UIPageViewController" and
// "UIWindow" in the class registry and their bundle (kUIKitCoreBundlePath), and the original
// implementations of the view controller's appearance methods in the method table (only where
// none is in force, so calling it again never undoes a hook). Called by the app's start-up and by
// test fixtures.
void registerUIKitClasses();

}  // namespace platform

#endif  // PLATFORM_UIKIT_VIEW_CONTROLLER_H_
