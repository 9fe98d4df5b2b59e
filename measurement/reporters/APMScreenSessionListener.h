// What the screen-view reporter tells the engine's session reporter: the app became active, the
// app will resign active (with the screen shown then), the screen changed; and the one thing it
// asks: the engagement time since the last cut, for a screen view's "_et".
//
// The session reporter implements this interface. The screen-view reporter reaches it through
// the reporter host (APMReporterHost::current()) with forHost(), only while the engine exists and
// its components have started. The resolver turns the host into the listener: the session
// reporter's code installs the one that answers the host's sessionReporter(); tests install their
// own. Until one is installed there is no listener and nothing is told.
//
// Threads: the two application calls come on the main thread; the screen change and the cut come
// on the screen-view reporter's queue "APMScreenViewReporter".
#ifndef MEASUREMENT_REPORTERS_APMSCREENSESSIONLISTENER_H_
#define MEASUREMENT_REPORTERS_APMSCREENSESSIONLISTENER_H_

#include <cstdint>
#include <functional>
#include <memory>

class APMReporterHost;
class APMScreen;

class APMScreenSessionListener {
 public:
  virtual ~APMScreenSessionListener() = default;

  virtual void handleAppDidBecomeActive() = 0;
  // The screen shown when the app resigns active; null when none or screen reporting is off.
  virtual void handleAppWillResignActiveWithScreen(const std::shared_ptr<const APMScreen>& screen) = 0;
  // Only called with a previous screen, while the app is active.
  virtual void handleScreenDidChangeFromScreen(const std::shared_ptr<const APMScreen>& fromScreen,
                                               const std::shared_ptr<const APMScreen>& toScreen) = 0;
  // Engagement milliseconds since the last cut, restarting the count; 0 when efficient engagement
  // reporting is off.
  virtual int64_t cutFreerideEngagementTimeMillis() = 0;

  using Resolver = std::function<std::shared_ptr<APMScreenSessionListener>(APMReporterHost& host)>;
  // Installs the resolver; an empty one means "no listener". Thread-safe.
  static void setResolver(Resolver resolver);
  // The listener of `host`, or null.
  static std::shared_ptr<APMScreenSessionListener> forHost(APMReporterHost& host);
};

#endif  // MEASUREMENT_REPORTERS_APMSCREENSESSIONLISTENER_H_
