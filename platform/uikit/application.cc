#include "platform/uikit/application.h"

namespace platform {

bool UIApplicationDelegate::didFinishLaunching(UIApplication&, const Dictionary&) { return true; }

bool UIApplicationDelegate::openURL(UIApplication&, const URL&, const Dictionary&) { return false; }

bool UIApplicationDelegate::continueUserActivity(UIApplication&, const UserActivity&, const RestorationHandler&) {
  return false;
}

void UIApplicationDelegate::handleEventsForBackgroundURLSession(UIApplication&, const std::string&, const Block&) {}

std::shared_ptr<UIApplication> UIApplication::shared() {
  // Made once and kept for the life of the process.
  static auto* application = new std::shared_ptr<UIApplication>(new UIApplication());
  return *application;
}

std::shared_ptr<UIApplicationDelegate> UIApplication::delegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate_;
}

void UIApplication::setDelegate(std::shared_ptr<UIApplicationDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(delegate);
}

void UIApplication::setDelegateProxy(std::shared_ptr<UIApplicationDelegate> proxy) {
  std::lock_guard<std::mutex> lock(mutex_);
  proxy_ = std::move(proxy);
}

std::shared_ptr<UIApplicationDelegate> UIApplication::delegateProxy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return proxy_;
}

std::shared_ptr<UIApplicationDelegate> UIApplication::receiver() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return proxy_ ? proxy_ : delegate_;
}

bool UIApplication::deliverDidFinishLaunching(const Dictionary& launchOptions) {
  auto target = receiver();
  if (!target || !target->respondsToDidFinishLaunching()) return false;
  return target->didFinishLaunching(*this, launchOptions);
}

bool UIApplication::deliverOpenURL(const URL& url, const Dictionary& options) {
  auto target = receiver();
  if (!target || !target->respondsToOpenURL()) return false;
  return target->openURL(*this, url, options);
}

bool UIApplication::deliverContinueUserActivity(const UserActivity& userActivity,
                                                RestorationHandler restorationHandler) {
  auto target = receiver();
  if (!target || !target->respondsToContinueUserActivity()) return false;
  if (!restorationHandler) restorationHandler = [](const Array&) {};
  return target->continueUserActivity(*this, userActivity, restorationHandler);
}

bool UIApplication::deliverHandleEventsForBackgroundURLSession(const std::string& identifier,
                                                               Block completionHandler) {
  auto target = receiver();
  if (!target || !target->respondsToHandleEventsForBackgroundURLSession()) return false;
  // Several receivers may be handed the handler; the platform's handler runs once.
  auto called = std::make_shared<std::atomic<bool>>(false);
  Block once = [called, handler = std::move(completionHandler)] {
    if (!called->exchange(true) && handler) handler();
  };
  target->handleEventsForBackgroundURLSession(*this, identifier, once);
  return true;
}

}  // namespace platform
