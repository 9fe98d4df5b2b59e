/*
 * Implements the process-wide application. It routes platform events to the delegate proxy or the
 * delegate, drives the life-cycle state machine, and keeps the background-task table and the list
 * of shown windows. Delegate, proxy, windows and tasks share one mutex_, which is released before
 * any delegate, handler or observer is called; the state is a separate atomic. Each transition
 * runs as a block on the main thread, inline when already there and otherwise posted to the main
 * queue, and a transition may run another one inline before its own check.
 */
#include "platform/uikit/application.h"

#include <string>
#include <utility>

#include "platform/foundation/format.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/system_log.h"
#include "platform/uikit/view.h"

namespace platform {

namespace {

// Runs `block` now on the main thread; from another thread posts it to the main queue.
void onMainThread(Block block) {
  // Running inline on the main thread keeps a nested transition (becomeActive calling
  // enterForeground) synchronous, so the outer block then sees the state the inner one left.
  if (isMainThread()) {
    block();
  } else {
    DispatchQueue::main()->async(std::move(block));
  }
}

}  // namespace

bool UIApplicationDelegate::didFinishLaunching(UIApplication&, const Dictionary&) { return true; }

bool UIApplicationDelegate::openURL(UIApplication&, const URL&, const Dictionary&) { return false; }

bool UIApplicationDelegate::continueUserActivity(UIApplication&, const UserActivity&, const RestorationHandler&) {
  return false;
}

void UIApplicationDelegate::handleEventsForBackgroundURLSession(UIApplication&, const std::string&, const Block&) {}

// Ownership through a shared_ptr lets the transitions take shared_from_this and keep the
// application alive in blocks posted to the main queue; the private constructor leaves this as the
// only way to make one.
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
  // The result is a shared_ptr copy taken under the lock, so the deliver methods call the receiver
  // unlocked and a concurrent setDelegate cannot destroy it during the call.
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
  // An empty handler becomes a no-op so the receiver can call it unconditionally.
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
    // exchange(true) returns the old value, so only the first call sees false and runs the
    // handler; a null handler is never called.
    if (!called->exchange(true) && handler) handler();
  };
  target->handleEventsForBackgroundURLSession(*this, identifier, once);
  // The delegate method returns nothing, so claiming the method is taken as accepting the events.
  return true;
}

}  // namespace platform

namespace platform {

void UIApplication::post(const char* name, Dictionary userInfo) {
  NotificationCenter::defaultCenter().post(name, this, std::move(userInfo));
}

// ---- Life cycle ----

void UIApplication::finishLaunching(const Dictionary& launchOptions) {
  // The options are captured by copy because the block may run later on the main queue, after the
  // caller's dictionary is gone.
  onMainThread([self = shared_from_this(), launchOptions] {
    self->deliverDidFinishLaunching(launchOptions);
    self->post(kUIApplicationDidFinishLaunchingNotification, launchOptions);
  });
}

void UIApplication::becomeActive() {
  onMainThread([self = shared_from_this()] {
    // From the background the nested enterForeground runs inline, because this block is already on
    // the main thread: it posts will-enter-foreground and leaves the state inactive, so the check
    // below passes. From active it returns there with nothing posted.
    if (self->applicationState() == UIApplicationState::kBackground) self->enterForeground();
    if (self->applicationState() != UIApplicationState::kInactive) return;
    self->setApplicationState(UIApplicationState::kActive);
    self->post(kUIApplicationDidBecomeActiveNotification);
  });
}

void UIApplication::resignActive() {
  onMainThread([self = shared_from_this()] {
    if (self->applicationState() != UIApplicationState::kActive) return;
    self->post(kUIApplicationWillResignActiveNotification);
    self->setApplicationState(UIApplicationState::kInactive);
  });
}

void UIApplication::enterBackground() {
  onMainThread([self = shared_from_this()] {
    // From active the nested resignActive posts will-resign-active inline and leaves the state
    // inactive, so the check below passes; from the background nothing is posted.
    if (self->applicationState() == UIApplicationState::kActive) self->resignActive();
    if (self->applicationState() != UIApplicationState::kInactive) return;
    self->setApplicationState(UIApplicationState::kBackground);
    self->post(kUIApplicationDidEnterBackgroundNotification);
  });
}

void UIApplication::enterForeground() {
  onMainThread([self = shared_from_this()] {
    if (self->applicationState() != UIApplicationState::kBackground) return;
    self->post(kUIApplicationWillEnterForegroundNotification);
    self->setApplicationState(UIApplicationState::kInactive);
  });
}

// ---- Background tasks ----

UIBackgroundTaskIdentifier UIApplication::beginBackgroundTask(const std::string& name, Block expirationHandler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Identifiers start at 1 and only grow, so none equals kUIBackgroundTaskInvalid (0) and the
  // map's key order is start order.
  const UIBackgroundTaskIdentifier identifier = nextBackgroundTask_++;
  backgroundTasks_[identifier] = BackgroundTask{name, std::move(expirationHandler)};
  return identifier;
}

void UIApplication::endBackgroundTask(UIBackgroundTaskIdentifier identifier) {
  Block handler;  // released outside the lock
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = backgroundTasks_.find(identifier);
    if (it != backgroundTasks_.end()) {
      // Moving the handler out lets its captures be destroyed after the lock is released, so a
      // destructor that calls back into the application does not block on mutex_.
      handler = std::move(it->second.expirationHandler);
      backgroundTasks_.erase(it);
      return;
    }
  }
  systemLog(format("Can't end BackgroundTask: no background task exists with identifier %llu, or it may have "
                   "already been ended.",
                   static_cast<unsigned long long>(identifier)));
}

std::vector<UIBackgroundTaskInfo> UIApplication::backgroundTasks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<UIBackgroundTaskInfo> tasks;
  for (const auto& [identifier, task] : backgroundTasks_) tasks.push_back({identifier, task.name});
  return tasks;
}

void UIApplication::expireBackgroundTasks() {
  onMainThread([self = shared_from_this()] {
    // The identifiers are copied under the lock first, so each handler can run unlocked and end
    // its own task through endBackgroundTask, which locks mutex_.
    std::vector<UIBackgroundTaskIdentifier> expiring;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      for (const auto& entry : self->backgroundTasks_) expiring.push_back(entry.first);
    }
    for (UIBackgroundTaskIdentifier identifier : expiring) {
      Block handler;
      {
        // Taking the handler out makes it run at most once, however often the time runs out.
        std::lock_guard<std::mutex> lock(self->mutex_);
        auto it = self->backgroundTasks_.find(identifier);
        if (it == self->backgroundTasks_.end()) continue;  // ended meanwhile
        handler = std::move(it->second.expirationHandler);
        // A moved-from std::function is left in an unspecified state; clearing it keeps the
        // handler from running a second time.
        it->second.expirationHandler = nullptr;
      }
      if (handler) handler();
      std::string name;
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        // The second lookup is needed because the handler may have ended its task; only a task
        // still live is erased and logged. Example: tasks 1 and 2, handler 1 ends task 1 and
        // handler 2 does not, so only task 2 is logged.
        auto it = self->backgroundTasks_.find(identifier);
        if (it == self->backgroundTasks_.end()) continue;
        name = it->second.name;
        self->backgroundTasks_.erase(it);
      }
      systemLog(format("Background task %llu (\"%s\") was not ended by its expiration handler; the system ended it.",
                       static_cast<unsigned long long>(identifier), name.c_str()));
    }
  });
}

// ---- Windows ----

void UIApplication::addWindow(const std::shared_ptr<UIWindow>& window) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Expired entries are dropped first, so the duplicate check and the list see only live windows;
  // a window already present keeps its first position.
  std::erase_if(windows_, [](const std::weak_ptr<UIWindow>& w) { return w.expired(); });
  for (const auto& w : windows_) {
    if (w.lock() == window) return;
  }
  windows_.push_back(window);
}

std::vector<std::shared_ptr<UIWindow>> UIApplication::windows() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<UIWindow>> live;
  for (const auto& w : windows_) {
    if (auto window = w.lock()) live.push_back(std::move(window));
  }
  return live;
}

std::shared_ptr<UIWindow> UIApplication::keyWindow() const {
  for (auto& window : windows()) {
    if (window->isKeyWindow()) return window;
  }
  return nullptr;
}

}  // namespace platform
