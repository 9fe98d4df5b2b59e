/*
 * Maintains the view tree and the windows' key and hidden states. Views own their subviews
 * strongly and refer to their superview weakly. A window joins the shared application's window
 * list when it is made key or shown. The key flags are moved before any notification is posted,
 * and showing or hiding a window drives the root controller's appear or disappear hierarchy. A
 * global counter stamps each show, so hiding the key window can pass the key to the visible window
 * shown most recently.
 */
#include "platform/uikit/view.h"

#include <algorithm>
#include <atomic>

#include "platform/foundation/notification_center.h"
#include "platform/uikit/application.h"
#include "platform/uikit/view_controller.h"

namespace platform {

// ---- UIView ----

UIView::~UIView() = default;

void UIView::addSubview(const std::shared_ptr<UIView>& view) {
  // Refuses null, and any view that is this one or one of its ancestors, since adding it would
  // make a cycle of strong references.
  if (!view || isDescendantOfView(*view)) return;
  // Detaching first means re-adding a view to the same superview moves it to the top instead of
  // listing it twice.
  view->removeFromSuperview();
  subviews_.push_back(view);
  view->superview_ = weak_from_this();
}

void UIView::removeFromSuperview() {
  auto parent = superview_.lock();
  superview_.reset();
  if (!parent) return;
  // Matches by address, removing every entry for this view from the old parent's list.
  std::erase_if(parent->subviews_, [this](const std::shared_ptr<UIView>& v) { return v.get() == this; });
}

std::shared_ptr<UIWindow> UIView::window() const {
  for (const UIView* v = this; v != nullptr;) {
    if (v->isWindow()) {
      // window() is const, so the const is cast away to return a shared pointer to the window.
      return std::static_pointer_cast<UIWindow>(std::const_pointer_cast<UIView>(v->shared_from_this()));
    }
    auto parent = v->superview_.lock();
    v = parent.get();  // the hierarchy holds each superview while we walk it
  }
  return nullptr;
}

bool UIView::isDescendantOfView(const UIView& view) const {
  for (const UIView* v = this; v != nullptr;) {
    if (v == &view) return true;
    auto parent = v->superview_.lock();
    v = parent.get();
  }
  return false;
}

// ---- UIWindow ----

namespace {

// Shared by all windows and incremented atomically, so every show gets a distinct, increasing
// stamp.
std::atomic<uint64_t> nextShownOrder{1};

void postWindowNotification(const char* name, const UIWindow* window) {
  NotificationCenter::defaultCenter().post(name, window);
}

}  // namespace

void UIWindow::setRootViewController(std::shared_ptr<UIViewController> controller, bool animated) {
  // Setting the current root again does nothing, so its hierarchy does not disappear and reappear.
  if (controller == rootViewController_) return;
  auto old = std::move(rootViewController_);
  rootViewController_ = std::move(controller);
  const bool visible = !hidden_;
  if (old) {
    // The old root's view is removed only while it is still directly inside this window; a view
    // moved elsewhere stays where it is.
    if (old->isViewLoaded() && old->view()->superview().get() == this) old->view()->removeFromSuperview();
    if (visible) disappearHierarchy(*old, animated);
  }
  if (rootViewController_) {
    addSubview(rootViewController_->view());
    if (visible) appearHierarchy(*rootViewController_, animated);
  }
}

void UIWindow::makeKeyAndVisible() {
  makeKeyWindow();
  if (hidden_) show();
}

void UIWindow::makeKeyWindow() {
  auto app = UIApplication::shared();
  app->addWindow(self());
  // The window is added to the application before this check, so a window that is already key is
  // still listed.
  if (isKey_) return;
  auto previous = app->keyWindow();
  // Flags change before either notification, so observers of the resignation already see the new
  // key window.
  if (previous) previous->isKey_ = false;
  isKey_ = true;
  if (previous) postWindowNotification(kUIWindowDidResignKeyNotification, previous.get());
  postWindowNotification(kUIWindowDidBecomeKeyNotification, this);
}

void UIWindow::setHidden(bool hidden) {
  if (hidden == hidden_) return;
  if (!hidden) {
    // The window joins the application's list before showing, so it can later be chosen as key.
    UIApplication::shared()->addWindow(self());
    show();
    return;
  }
  if (isKey_) {
    // The key passes to the visible window shown most recently.
    std::shared_ptr<UIWindow> next;
    for (const auto& window : UIApplication::shared()->windows()) {
      if (window.get() == this || window->hidden_) continue;
      // The largest stamp wins; e.g. with other visible windows stamped 3 and 5, the one stamped 5
      // becomes key.
      if (!next || window->shownOrder_ > next->shownOrder_) next = window;
    }
    isKey_ = false;
    if (next) next->isKey_ = true;
    postWindowNotification(kUIWindowDidResignKeyNotification, this);
    if (next) postWindowNotification(kUIWindowDidBecomeKeyNotification, next.get());
  }
  hidden_ = true;
  // Hiding always reports non-animated disappearance.
  if (rootViewController_) disappearHierarchy(*rootViewController_, false);
}

void UIWindow::show() {
  hidden_ = false;
  // Post-increment: this window takes the current stamp and the counter moves on.
  shownOrder_ = nextShownOrder++;
  if (!rootViewController_) return;
  // Re-adding the root view moves it to the top if it is already a subview.
  addSubview(rootViewController_->view());
  appearHierarchy(*rootViewController_, false);
}

}  // namespace platform
