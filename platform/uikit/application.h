// The application object and its delegate.
//
// UIApplication::shared() is the one application of the process (made once, never destroyed).
// It holds the app's delegate, the application state, the app's windows, the background tasks
// and the entry points through which the platform hands the app its events: launch, URL opens,
// user activities (universal links) and background URL-session events. The app's event source
// (and tests) call those entry points, on the main thread as the platform does; each answers
// what the receiving delegate answered.
//
// An event goes to the delegate proxy when one is installed (the app-delegate swizzler's), which
// passes it on to its interceptors and the delegate; otherwise it goes to the delegate when the
// delegate implements the method (respondsTo...). Without a receiver an event is dropped and
// answers NO. The completion handler of background URL-session events runs at most once,
// whoever calls it and however often.
//
// Life cycle. The state starts inactive. The transitions post the platform's notifications on
// the default center, synchronously on the main thread, with the application as sender; a "will"
// notification is posted before the state changes, a "did" notification after it:
//   finishLaunching(options)  the delegate's didFinishLaunching, then
//                             kUIApplicationDidFinishLaunchingNotification (user info: the options);
//   becomeActive()            from the background first enterForeground(); then active and
//                             kUIApplicationDidBecomeActiveNotification;
//   resignActive()            from active: kUIApplicationWillResignActiveNotification, then inactive;
//   enterBackground()         from active first resignActive(); then background and
//                             kUIApplicationDidEnterBackgroundNotification;
//   enterForeground()         from the background: kUIApplicationWillEnterForegroundNotification,
//                             then inactive.
// A transition that does not apply to the current state does nothing. Called on another thread,
// a transition is posted to the main queue and runs there. setApplicationState() changes the state
// without any notification.
//
// Background tasks (any thread). beginBackgroundTask answers a new identifier (never
// kUIBackgroundTaskInvalid); endBackgroundTask ends a live task once: ending an unknown or ended
// task changes nothing and writes the platform's complaint to the system log. When the platform's
// time runs out (expireBackgroundTasks(), for tests) each live task's expiration handler runs once,
// on the main thread, oldest first; a handler is expected to end its task, and a task its handler
// left running is ended by the platform with a system-log line. An ended task's handler never runs.
#ifndef PLATFORM_UIKIT_APPLICATION_H_
#define PLATFORM_UIKIT_APPLICATION_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/object.h"
#include "platform/foundation/url.h"
#include "platform/uikit/user_activity.h"

namespace platform {

class UIApplication;
class UIWindow;

inline constexpr const char* kUIApplicationDidFinishLaunchingNotification = "UIApplicationDidFinishLaunchingNotification";
inline constexpr const char* kUIApplicationDidBecomeActiveNotification = "UIApplicationDidBecomeActiveNotification";
inline constexpr const char* kUIApplicationWillResignActiveNotification = "UIApplicationWillResignActiveNotification";
inline constexpr const char* kUIApplicationWillEnterForegroundNotification =
    "UIApplicationWillEnterForegroundNotification";
inline constexpr const char* kUIApplicationDidEnterBackgroundNotification = "UIApplicationDidEnterBackgroundNotification";
// Posted by the platform when a scene is about to connect to the app (the app's posting is the
// platform's: tests post it on the default center).
inline constexpr const char* kUISceneWillConnectNotification = "UISceneWillConnectNotification";
// The launch options key of the URL the app was opened with.
inline constexpr const char* kUIApplicationLaunchOptionsURLKey = "UIApplicationLaunchOptionsURLKey";
// The launch options' user-activity entry: a dictionary whose "UIApplicationLaunchOptionsUserActivityKey"
// holds the activity (a UserActivity instance) that launched the app.
inline constexpr const char* kUIApplicationLaunchOptionsUserActivityDictionaryKey =
    "UIApplicationLaunchOptionsUserActivityDictionaryKey";
inline constexpr const char* kUIApplicationLaunchOptionsUserActivityKey = "UIApplicationLaunchOptionsUserActivityKey";

using UIBackgroundTaskIdentifier = uint64_t;
inline constexpr UIBackgroundTaskIdentifier kUIBackgroundTaskInvalid = 0;

// A live background task.
struct UIBackgroundTaskInfo {
  UIBackgroundTaskIdentifier identifier = kUIBackgroundTaskInvalid;
  std::string name;
};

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

  // ---- Life cycle (see above) ----
  void finishLaunching(const Dictionary& launchOptions = {});
  void becomeActive();
  void resignActive();
  void enterBackground();
  void enterForeground();

  // ---- Background tasks (see above) ----
  UIBackgroundTaskIdentifier beginBackgroundTask(const std::string& name, Block expirationHandler);
  void endBackgroundTask(UIBackgroundTaskIdentifier identifier);
  // The live tasks, oldest first.
  std::vector<UIBackgroundTaskInfo> backgroundTasks() const;
  // Tests: the platform's background time has run out.
  void expireBackgroundTasks();

  // ---- Windows (main thread) ----
  // The live windows that have been shown, in the order they first were.
  std::vector<std::shared_ptr<UIWindow>> windows() const;
  // The first of them that is key, or null.
  std::shared_ptr<UIWindow> keyWindow() const;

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
  friend class UIWindow;
  // The receiver of events: the proxy, else the delegate.
  std::shared_ptr<UIApplicationDelegate> receiver() const;
  void post(const char* name, Dictionary userInfo = {});
  void addWindow(const std::shared_ptr<UIWindow>& window);

  struct BackgroundTask {
    std::string name;
    Block expirationHandler;
  };

  mutable std::mutex mutex_;
  std::shared_ptr<UIApplicationDelegate> delegate_;
  std::shared_ptr<UIApplicationDelegate> proxy_;
  std::atomic<UIApplicationState> state_{UIApplicationState::kInactive};
  std::vector<std::weak_ptr<UIWindow>> windows_;
  // Background tasks, under mutex_.
  std::map<UIBackgroundTaskIdentifier, BackgroundTask> backgroundTasks_;
  UIBackgroundTaskIdentifier nextBackgroundTask_ = 1;
};

}  // namespace platform

#endif  // PLATFORM_UIKIT_APPLICATION_H_
