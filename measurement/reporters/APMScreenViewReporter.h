// APMScreenViewReporter: which screen the user is looking at, and the screen-view events "_vs".
//
// The reporter learns the screen from three sources: the appearance hooks of every view
// controller (APMScreenClassName.h), the app's legacy naming call (setScreenName) and the app's
// "screen_view" events, which the front end hands over (trackScreenWithParameters). Each change of
// screen tells the session reporter and the ad-exposure reporter (APMScreenSessionListener,
// APMScreenAdExposureListener) and logs "_vs" through the reporter host with the new and the
// previous screen; the current screen's parameters go on every other event (screenParameters).
// It also owns the application-active flag the rest of the engine reads.
//
// One reporter per process (sharedInstance(), made on first use, never destroyed). It observes on
// the default center the window-did-resign-key and the application's did-become-active,
// will-resign-active and did-enter-background notifications.
//
// Threads. Hooks, notifications and the legacy call come on the main thread; screen views from
// any thread. The last logged screen and the current view controller change only on the
// reporter's serial queue "APMScreenViewReporter" (waited for by the hooks and the legacy call);
// "_vs" after a screen view is logged asynchronously on it. The current screen is published under
// a small lock together with its event parameters, made once per change: the front end's callers
// read it there and a screen view swaps it there, so neither ever waits on the queue. The active
// flags are written on the main thread and read anywhere. Nothing here waits on the main thread.
#ifndef MEASUREMENT_REPORTERS_APMSCREENVIEWREPORTER_H_
#define MEASUREMENT_REPORTERS_APMSCREENVIEWREPORTER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "measurement/reporters/APMScreen.h"
#include "measurement/storage/APMEventParameters.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/object.h"
#include "platform/uikit/view_controller.h"

class APMViewControllerStack;

// Info.plist switches of screen reporting (the first wins when present).
inline constexpr const char* kAPMScreenReportingEnabledKey = "TamsorelScreenReportingEnabled";
inline constexpr const char* kAPMAutomaticScreenReportingEnabledKey = "TamsorelAutomaticScreenReportingEnabled";
inline constexpr const char* kAPMScreenViewReporterQueueLabel = "APMScreenViewReporter";
// The screen-view event, its parameters from the app and the event the app logs.
inline constexpr const char* kAPMScreenViewEventName = "_vs";
inline constexpr const char* kAPMPublicScreenViewEventName = "screen_view";
inline constexpr const char* kAPMScreenNameParameter = "screen_name";
inline constexpr const char* kAPMScreenClassParameter = "screen_class";

enum APMScreenViewReporterMessageCode : int64_t {
  kAPMScreenViewReporterCodeLegacyReportingDisabled = 31000,
  kAPMScreenViewReporterCodeInvalidScreenName = 31001,
  kAPMScreenViewReporterCodeInvalidScreenClass = 31002,
  kAPMScreenViewReporterCodeNoViewControllerYet = 31003,
  kAPMScreenViewReporterCodeDuplicateScreen = 31004,
  kAPMScreenViewReporterCodeNilViewController = 31005,
  kAPMScreenViewReporterCodeAlreadyTracked = 31006,
  kAPMScreenViewReporterCodeTrimmedDefaultClass = 31007,
  kAPMScreenViewReporterCodeInvalidDefaultClass = 31008,
  kAPMScreenViewReporterCodeSetScreenName = 31009,
  kAPMScreenViewReporterCodeTrackingViewController = 31010,
  kAPMScreenViewReporterCodeNotActive = 31013,
  kAPMScreenViewReporterCodeDelegateOverride = 31016,
  kAPMScreenViewReporterCodeIncompatibleDelegate = 31019,
  kAPMScreenViewReporterCodeScreenViewInactive = 31026,
  kAPMScreenViewReporterCodeInvalidManualName = 31027,
  kAPMScreenViewReporterCodeInvalidManualClass = 31028,
  kAPMScreenViewReporterCodeLoggingScreenView = 31029,
};

// Whether screen reporting is on: the main bundle's Info.plist value of
// kAPMScreenReportingEnabledKey, else of kAPMAutomaticScreenReportingEnabledKey; on unless that
// value is a number whose boolean value is false.
bool APMIsScreenReportingEnabled();

// The shared reporter's application-active flag (the reporter side of the engine's
// APMIsAppActive). Any thread.
bool APMScreenViewReporterIsAppActive();

// An outside performance-tracing client that hears of every appearance. Both methods are
// optional; a client is accepted only when it implements both.
class APMScreenViewReporterDelegate {
 public:
  virtual ~APMScreenViewReporterDelegate() = default;
  virtual bool respondsToViewControllerDidAppear() const { return false; }
  virtual void viewControllerDidAppear(const std::shared_ptr<platform::UIViewController>& /*controller*/,
                                       bool /*trackedByAnalytics*/) {}
  virtual bool respondsToViewControllerDidDisappear() const { return false; }
  virtual void viewControllerDidDisappear(const std::shared_ptr<platform::UIViewController>& /*controller*/) {}
};

class APMScreenViewReporter : public std::enable_shared_from_this<APMScreenViewReporter> {
 public:
  static std::shared_ptr<APMScreenViewReporter> sharedInstance();
  ~APMScreenViewReporter();
  APMScreenViewReporter(const APMScreenViewReporter&) = delete;
  APMScreenViewReporter& operator=(const APMScreenViewReporter&) = delete;

  // Active from did-become-active until did-enter-background.
  bool isAppActive() const { return isAppActive_.load(); }
  // Whether the app has ever become active.
  bool appHasBeenInitialized() const { return appHasBeenInitialized_.load(); }

  // The current screen's "_si" (int64 APMValue), "_sc" and "_sn" (string APMValues, when
  // non-empty), while the app is active or before it first became active; otherwise empty.
  platform::Dictionary screenParameters();
  // The same, as the shared snapshot published with the screen (never null; empty when the
  // parameters above are).
  std::shared_ptr<const platform::Dictionary> screenParametersSnapshot();
  // The current screen's name and class name (none when absent); either pointer may be null.
  void getScreenName(std::optional<std::string>* name, std::optional<std::string>* screenClass);

  // The app's "screen_view" event (any thread), with the time of the call (seconds since 1970).
  // "screen_name" and "screen_class" name the screen; absent or null ones count as not given, and
  // a screen without a class takes the root view controller's class (main thread) or the current
  // screen's (other threads). The other parameters travel with "_vs" after the public-event
  // sanitiser. Refused while the app is in the background after having been active (31026).
  void trackScreenWithParameters(const platform::Dictionary& parameters, double timestamp);
  // Legacy naming of the current screen (main thread): the top view controller of the key window
  // gets a named screen; the class defaults to its class.
  void setScreenName(const std::optional<std::string>& screenName, const std::optional<std::string>& screenClass);

  // From the appearance hooks (main thread).
  void viewControllerDidAppear(const std::shared_ptr<platform::UIViewController>& controller);
  void viewControllerDidDisappear(const std::shared_ptr<platform::UIViewController>& controller);
  // Makes the view controller's screen (made and attached when missing) the current one.
  void setCurrentViewController(const std::shared_ptr<platform::UIViewController>& controller);

  // The performance-tracing client, held weakly. Refused: one that does not implement both
  // methods (31019) and a second one while one is set (31016). Null clears it.
  void setTamsorelPerfDelegate(const std::shared_ptr<APMScreenViewReporterDelegate>& delegate);
  std::shared_ptr<APMScreenViewReporterDelegate> tamsorelPerfDelegate() const;

  // Notification handlers (main thread).
  void handleWindowDidResign(const platform::Notification& notification);
  void handleApplicationDidBecomeActive(const platform::Notification& notification);
  void handleApplicationWillResignActive(const platform::Notification& notification);
  void handleApplicationDidEnterBackground(const platform::Notification& notification);

  // The next screen instance ID (the counter wraps around as an unsigned number).
  int64_t incrementScreenInstanceID();

  const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }
  // Tests: where the instance IDs continue from (the next screen gets `value` + 1).
  void setScreenInstanceIDForTesting(int64_t value);

 private:
  APMScreenViewReporter();
  void observeNotifications();
  // Runs `block` on the queue and waits for it (at once when already there).
  void syncOnQueue(const std::function<void()>& block);

  // Queue only.
  void postScreenDidChangeNotificationWithPreviousScreen(const std::shared_ptr<APMScreen>& previousScreen,
                                                         const std::shared_ptr<APMScreen>& newScreen);
  void logViewScreenEventWithPreviousScreen(const std::shared_ptr<APMScreen>& previousScreen,
                                            const std::shared_ptr<APMScreen>& newScreen,
                                            platform::Dictionary parameters);
  void setCurrentViewControllerOnQueue(const std::shared_ptr<platform::UIViewController>& controller);
  void chooseCurrentViewController(const std::shared_ptr<APMViewControllerStack>& stack);
  // The current screen (under screenMutex_).
  std::shared_ptr<APMScreen> currentScreen() const;
  // Makes `screen` current and publishes its parameters; screenMutex_ held.
  void setCurrentScreenLocked(std::shared_ptr<APMScreen> screen);

  const std::shared_ptr<platform::DispatchQueue> queue_;
  std::atomic<bool> isAppActive_{false};
  std::atomic<bool> appHasBeenInitialized_{false};
  std::atomic<uint64_t> screenInstanceID_;

  // Queue only.
  std::weak_ptr<platform::UIViewController> currentViewController_;
  std::shared_ptr<APMScreen> previousScreen_;

  // The current screen and its "_si", "_sc" and "_sn" parameters (never null), swapped together.
  mutable std::mutex screenMutex_;
  std::shared_ptr<APMScreen> currentScreen_;
  std::shared_ptr<const platform::Dictionary> currentScreenParameters_;

  mutable std::mutex delegateMutex_;
  std::weak_ptr<APMScreenViewReporterDelegate> delegate_;
};

#endif  // MEASUREMENT_REPORTERS_APMSCREENVIEWREPORTER_H_
