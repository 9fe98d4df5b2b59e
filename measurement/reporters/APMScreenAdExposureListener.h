// What the screen-view reporter tells the ad-exposure reporter, which cuts its exposure periods
// at each of these moments: the app became active, the app will resign active (with the screen
// shown then), the screen changed.
//
// The ad-exposure reporter implements this interface and installs itself with set(); until one
// is installed nothing is told. Threads: the two application calls come on the main thread, the
// screen change on the screen-view reporter's queue "APMScreenViewReporter".
#ifndef MEASUREMENT_REPORTERS_APMSCREENADEXPOSURELISTENER_H_
#define MEASUREMENT_REPORTERS_APMSCREENADEXPOSURELISTENER_H_

#include <memory>

class APMScreen;

class APMScreenAdExposureListener {
 public:
  virtual ~APMScreenAdExposureListener() = default;

  virtual void handleAppDidBecomeActive() = 0;
  // Null when there is no screen or screen reporting is off.
  virtual void handleAppWillResignActiveWithScreen(const std::shared_ptr<const APMScreen>& screen) = 0;
  // Called on every screen change while the app is active; `fromScreen` may be null.
  virtual void handleScreenDidChangeFromScreen(const std::shared_ptr<const APMScreen>& fromScreen,
                                               const std::shared_ptr<const APMScreen>& toScreen) = 0;

  // Installs the listener (null removes it). Thread-safe.
  static void set(std::shared_ptr<APMScreenAdExposureListener> listener);
  // The installed listener, or null.
  static std::shared_ptr<APMScreenAdExposureListener> current();
};

#endif  // MEASUREMENT_REPORTERS_APMSCREENADEXPOSURELISTENER_H_
