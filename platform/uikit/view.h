// Views and windows, as far as the view hierarchy goes: which view is inside which, which window
// a view is in, which window is key and which view controller is a window's root.
//
// UIView: a node of the hierarchy. A view holds its subviews; a subview knows its superview
// weakly. window() walks up to the window that holds the view.
//
// UIWindow: a view at the top of a hierarchy, with a root view controller whose view it holds.
// Windows belong to the shared application once they are first shown (UIApplication::windows(),
// held weakly: a window lives as long as its owner keeps it). At most one window is key.
//   makeKeyAndVisible()   becomes key (below), then shows itself: the root view controller's
//                         hierarchy appears (UIViewController, innermost first).
//   makeKeyWindow()       the key window before it stops being key, this one becomes key, then
//                         kUIWindowDidResignKeyNotification is posted for the old window and
//                         kUIWindowDidBecomeKeyNotification for the new one (sender: the window;
//                         the default center, on the calling thread). So observers of the
//                         resignation already see the new key window.
//   setHidden(true)       a key window first hands the key to the visible window shown most
//                         recently (if any; same notifications), then hides, then its root's
//                         hierarchy disappears. setHidden(false) shows it again.
//   setRootViewController replaces the root; on a visible window the old root's hierarchy
//                         disappears and the new one's appears.
//
// Like the platform's UI objects these are used on the main thread only; they take no locks. Views
// and windows must be held by a shared_ptr.
#ifndef PLATFORM_UIKIT_VIEW_H_
#define PLATFORM_UIKIT_VIEW_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/object.h"
#include "platform/uikit/associated_objects.h"

namespace platform {

class UIViewController;
class UIWindow;

inline constexpr const char* kUIWindowDidBecomeKeyNotification = "UIWindowDidBecomeKeyNotification";
inline constexpr const char* kUIWindowDidResignKeyNotification = "UIWindowDidResignKeyNotification";

class UIView : public Instance, public std::enable_shared_from_this<UIView> {
 public:
  UIView() = default;
  ~UIView() override;
  std::string className() const override { return "UIView"; }

  std::shared_ptr<UIView> superview() const { return superview_.lock(); }
  const std::vector<std::shared_ptr<UIView>>& subviews() const { return subviews_; }
  // Adds `view` on top of the subviews, taking it out of its old superview first. Adding a view
  // to itself or to one of its own subviews is refused.
  void addSubview(const std::shared_ptr<UIView>& view);
  void removeFromSuperview();

  // The window holding this view (the view itself for a window), or null.
  std::shared_ptr<UIWindow> window() const;
  // Whether this view is `view` or lies somewhere inside it.
  bool isDescendantOfView(const UIView& view) const;

 protected:
  virtual bool isWindow() const { return false; }

 private:
  std::weak_ptr<UIView> superview_;
  std::vector<std::shared_ptr<UIView>> subviews_;
};

class UIWindow : public UIView, public AssociatedObjects {
 public:
  UIWindow() = default;
  std::string className() const override { return "UIWindow"; }

  std::shared_ptr<UIViewController> rootViewController() const { return rootViewController_; }
  void setRootViewController(std::shared_ptr<UIViewController> controller, bool animated = false);

  bool isKeyWindow() const { return isKey_; }
  bool isHidden() const { return hidden_; }
  void makeKeyAndVisible();
  void makeKeyWindow();
  void setHidden(bool hidden);

 protected:
  bool isWindow() const override { return true; }

 private:
  friend class UIApplication;
  std::shared_ptr<UIWindow> self() { return std::static_pointer_cast<UIWindow>(shared_from_this()); }
  void show();

  std::shared_ptr<UIViewController> rootViewController_;
  bool isKey_ = false;
  bool hidden_ = true;
  // When the window was last shown (for choosing the next key window).
  uint64_t shownOrder_ = 0;
};

}  // namespace platform

#endif  // PLATFORM_UIKIT_VIEW_H_
