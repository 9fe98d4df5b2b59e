// The application object and its delegate.
//
// UIApplication::shared() is the one application of the process (made once, never destroyed).
// It holds the app's delegate, the application state (inactive until the app becomes active;
// settable for tests) and the entry points through which the platform hands the app its events:
// launch, URL opens, user activities (universal links) and background URL-session events. The
// app's event source (and tests) call those entry points, on the main thread as the platform
// does; each answers what the receiving delegate answered.
//
// An event goes to the delegate proxy when one is installed (the app-delegate swizzler's), which
// passes it on to its interceptors and the delegate; otherwise it goes to the delegate when the
// delegate implements the method (respondsTo...). Without a receiver an event is dropped and
// answers NO. The completion handler of background URL-session events runs at most once,
// whoever calls it and however often.
#ifndef PLATFORM_UIKIT_APPLICATION_H_
#define PLATFORM_UIKIT_APPLICATION_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/object.h"
#include "platform/foundation/url.h"
#include "platform/uikit/user_activity.h"

namespace platform {

class UIApplication;

// Keys of the open-URL options dictionary.
inline constexpr const char* kUIApplicationOpenURLOptionsSourceApplicationKey =
    "UIApplicationOpenURLOptionsSourceApplicationKey";
inline constexpr const char* kUIApplicationOpenURLOptionsAnnotationKey = "UIApplicationOpenURLOptionsAnnotationKey";

// Receives the objects that restore the user activity's state.
using RestorationHandler = std::function<void(const Array& restorableObjects)>;

// The application delegate protocol. Every method is optional: a delegate says which ones it
// implements through the respondsTo... queries, and the default bodies are never called for a
// method the delegate does not claim. The methods are named by the second keyword of their
// selectors (application:didFinishLaunchingWithOptions:, application:openURL:options:,
// application:continueUserActivity:restorationHandler:,
// application:handleEventsForBackgroundURLSession:completionHandler:), since all share the first.
class UIApplicationDelegate {
 public:
  virtual ~UIApplicationDelegate() = default;

  virtual bool respondsToDidFinishLaunching() const { return false; }
  virtual bool didFinishLaunching(UIApplication& application, const Dictionary& launchOptions);

  virtual bool respondsToOpenURL() const { return false; }
  virtual bool openURL(UIApplication& application, const URL& url, const Dictionary& options);

  virtual bool respondsToContinueUserActivity() const { return false; }
  virtual bool continueUserActivity(UIApplication& application, const UserActivity& userActivity,
                                    const RestorationHandler& restorationHandler);

  virtual bool respondsToHandleEventsForBackgroundURLSession() const { return false; }
  virtual void handleEventsForBackgroundURLSession(UIApplication& application, const std::string& identifier,
                                                   const Block& completionHandler);
};

enum class UIApplicationState { kActive, kInactive, kBackground };

class UIApplication : public Instance, public std::enable_shared_from_this<UIApplication> {
 public:
  static std::shared_ptr<UIApplication> shared();

  std::shared_ptr<UIApplicationDelegate> delegate() const;
  void setDelegate(std::shared_ptr<UIApplicationDelegate> delegate);

  UIApplicationState applicationState() const { return state_.load(); }
  void setApplicationState(UIApplicationState state) { state_.store(state); }

  // Hook point of the app-delegate proxy: while set, events go to the proxy instead of the
  // delegate (delegate() still answers the app's own delegate). Null removes it.
  void setDelegateProxy(std::shared_ptr<UIApplicationDelegate> proxy);
  std::shared_ptr<UIApplicationDelegate> delegateProxy() const;

  // Event entry points.
  bool deliverDidFinishLaunching(const Dictionary& launchOptions);
  bool deliverOpenURL(const URL& url, const Dictionary& options = {});
  bool deliverContinueUserActivity(const UserActivity& userActivity, RestorationHandler restorationHandler = {});
  // Answers whether a receiver took the events.
  bool deliverHandleEventsForBackgroundURLSession(const std::string& identifier, Block completionHandler);

  std::string className() const override { return "UIApplication"; }

 private:
  UIApplication() = default;
  // The receiver of events: the proxy, else the delegate.
  std::shared_ptr<UIApplicationDelegate> receiver() const;

  mutable std::mutex mutex_;
  std::shared_ptr<UIApplicationDelegate> delegate_;
  std::shared_ptr<UIApplicationDelegate> proxy_;
  std::atomic<UIApplicationState> state_{UIApplicationState::kInactive};
};

}  // namespace platform

#endif  // PLATFORM_UIKIT_APPLICATION_H_
