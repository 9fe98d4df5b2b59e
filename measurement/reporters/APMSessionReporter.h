// APMSessionReporter: user sessions and engagement time.
//
// A session lives while the persisted last-activity time (wall clock, seconds since 1970) lies no
// further from now than the session timeout, in either direction, so a clock set back by more
// than the timeout ends it too. Every session start, extension and engagement cut moves the
// last activity to now. The session ID is the start time in whole seconds, the session number
// counts the sessions of the install (persisted); both travel as the internal user properties
// "_sid" and "_sno" and as parameters of the session-start event "_s".
//
// Engagement is measured on the uptime clock, so that a change of the wall clock does not distort
// it. Two starts are kept: the engagement start (restarted by every engagement event) and the
// freeride start (restarted only by engagement that efficient engagement reporting counts as
// non-redundant, and by the screen-view reporter's cut). An engagement event "_e" carries the time
// since the start that applies ("_et", milliseconds, at most one hour), the parameters of the
// screen shown during the period when one is given, and "_fr" = 1 when efficient reporting is on
// and the period was redundant (a screen change). An engagement of 0 ms logs nothing.
//
// The engagement timer "Engagement timer" (an APMAlarm on the main queue) closes an engagement
// period every `sessionEventUserEngagementInterval` seconds while the app is active (each cut
// re-arms it); it waits at least kMinimumEngagementTimerDelay, so that an interval of 0 from the
// settings cannot make it spin. Each firing posts kAPMSessionReporterEngagementTimerDidFire
// (no object) on the default notification center, then logs "_e" when the reporter still exists.
//
// Events and user properties go out through APMReporterHost::current(); a session start that the
// engine must make (switching reporting on while the app is active and the session has expired)
// goes through APMReporterHost::reportSessionStart, which runs the engine's worker-queue session
// start (it tests the expiry again there with beginSessionIfExpired, so a session started
// meanwhile is not started twice).
//
// Threads: the engine calls in on its worker queue, the screen-view reporter on the main thread
// and on its own queue, the timer on the main queue. The reporting flag is atomic; the timeout,
// the engagement starts and the read-modify-write of the persisted session values are guarded by
// one lock. While it is held the reporter calls only the persisted configuration (a leaf queue
// that never calls back), never the host, the timer, the notification center or the monitor. A
// session start (expiry test and new number) and a cut of the engagement time (read the start,
// compute, restart) are each one step under the lock: racing callers start one session and
// never count the same period twice.
//
// The screen-view reporter owns the app's active flag and the current screen. The reporter reaches
// them through ScreenSource; it never looks inside an APMScreen itself.
#ifndef MEASUREMENT_REPORTERS_APMSESSIONREPORTER_H_
#define MEASUREMENT_REPORTERS_APMSESSIONREPORTER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "measurement/reporters/APMScreenSessionListener.h"
#include "platform/foundation/object.h"

class APMAlarm;
class APMPersistedConfig;
class APMScreen;
class APMUserAttribute;

// Posted (no object) each time the engagement timer fires; the ad-exposure reporter observes it.
inline constexpr const char* kAPMSessionReporterEngagementTimerDidFire = "kAPMSessionReporterEngagementTimerDidFire";
// The name of the engagement timer.
inline constexpr const char* kAPMSessionReporterEngagementTimerName = "Engagement timer";

enum APMSessionReporterMessageCode : int64_t {
  kAPMSessionReporterCodeNegativeTimeout = 33001,
  kAPMSessionReporterCodeNegativeEngagementTime = 33004,
  kAPMSessionReporterCodeSessionStartNotActive = 33005,
  kAPMSessionReporterCodeEngagementNotActive = 33006,
};

class APMSessionReporter : public APMScreenSessionListener, public std::enable_shared_from_this<APMSessionReporter> {
 public:
  // The shortest delay of the engagement timer, in seconds: an interval below it from the settings
  // (0 is in the setting's valid range) waits this long instead.
  static constexpr double kMinimumEngagementTimerDelay = 1.0;
  // The longest engagement one "_e" reports, in seconds.
  static constexpr double kMaximumEngagementSeconds = 3600.0;

  // What the reporter asks of the screen-view reporter. Each function may be called on any thread;
  // an empty function answers false or an empty dictionary.
  struct ScreenSource {
    // Whether the app is active (from its activation until it enters the background).
    std::function<bool()> isAppActive;
    // The current screen's "_si", "_sc", "_sn" parameters (empty when there is none to report).
    std::function<platform::Dictionary()> screenParameters;
    // The "_si", "_sc", "_sn" parameters of a given screen.
    std::function<platform::Dictionary(const std::shared_ptr<const APMScreen>&)> parametersForScreen;
  };
  // The source in force: the screen-view reporter's answers unless a test installed others.
  static ScreenSource screenSource();
  // Installs `source` (functions left empty answer false or nothing). Thread-safe.
  static void setScreenSource(ScreenSource source);
  // Restores the source described at screenSource().
  static void resetScreenSource();

  // A new reporter over `persistedConfig`, reporting off. Its timeout is, in this order:
  //   - the pre-start value the app stored in the persisted configuration (taken, and removed
  //     from it, so that a later reporter does not take it again);
  //   - the timeout the app set on `replacing`, when a reporter is made to replace another one
  //     (a data wipe and reset clears the persisted configuration, but the app's timeout holds
  //     for the life of the process);
  //   - the configuration's sessionDefaultTimeoutInterval, read now.
  // A negative (or NaN) value from the persisted configuration becomes 0 as in
  // setTimeoutSessionInterval. Both engagement starts are set to the uptime now.
  static std::shared_ptr<APMSessionReporter> initWithPersistedConfig(
      std::shared_ptr<APMPersistedConfig> persistedConfig, const std::shared_ptr<APMSessionReporter>& replacing = nullptr);
  // Cancels the engagement timer.
  ~APMSessionReporter();
  APMSessionReporter(const APMSessionReporter&) = delete;
  APMSessionReporter& operator=(const APMSessionReporter&) = delete;

  // ---- Reporting and timeout ----
  // Off cancels the engagement timer. On, while the app is active: arms the timer when it is not
  // armed, and when the session has expired asks the engine for a session start (now, app in the
  // foreground) through the host, so that an activation that happened before the engine's
  // components were ready still starts a session.
  void setReportingEnabled(bool enabled);
  bool isReportingEnabled() const { return reportingEnabled_.load(); }
  // Seconds, never negative: a negative (or NaN) value is stored as 0 after warning 33001.
  void setTimeoutSessionInterval(double seconds);
  double timeoutSessionInterval() const;
  // Whether the app set the timeout (pre-start value or setTimeoutSessionInterval), and so a
  // replacing reporter takes it over.
  bool hasTimeoutSetByApp() const;

  // ---- Sessions ----
  // |clock now - last activity| > timeout; a session that never had activity (no stored time)
  // has expired whatever the timeout.
  bool isSessionExpired() const;
  // The app is active and the session has expired.
  bool shouldStartNewSession() const;
  // A live session: the last activity becomes now and the answer is true. An expired one: false,
  // nothing stored.
  bool extendSession();
  // Session number + 1 and last activity = now (one step).
  void updatePropertiesForNewSessionStart();
  // isSessionExpired and, when it holds, updatePropertiesForNewSessionStart, in one step: answers
  // the new session number, or none when the session lives. The engine's session start uses it, so
  // that a foreground start racing it (an activation on the main thread) cannot make two sessions.
  std::optional<int64_t> beginSessionIfExpired();
  // The session ID of a session started at `timestamp`: its whole seconds, truncated toward zero
  // (NaN gives 0; values beyond the 64-bit range saturate).
  static int64_t sessionIDWithTimestamp(double timestamp);
  // "_sid" (origin "auto"): the timestamp truncated to whole seconds, set at the timestamp.
  std::shared_ptr<const APMUserAttribute> sessionIDPropertyWithTimestamp(double timestamp) const;
  // "_sno" (origin "auto"): the persisted session number, set now.
  std::shared_ptr<const APMUserAttribute> sessionNumberProperty() const;
  // The user properties "_sid" and "_sno" (origin "auto") through the host; none removes them.
  void setSessionID(std::optional<int64_t> sessionID, std::optional<int64_t> withSessionNumber);
  // The foreground session start: when the app is active (else debug 33005) and reporting is on,
  // a new session number, "_sid" = now in whole seconds, both user properties, and "_s" with
  // "_sid" and "_sno" through the host (the front end adds the current screen's parameters).
  void logSessionStartEvent();

  // ---- Engagement ----
  // logEngagementEventAndReturnTimeWithScreen with no screen, not redundant.
  void logUserEngagementEvent();
  // Closes the engagement period: when the app is not active, debug 33006 and 0, nothing else.
  // Otherwise the milliseconds since the applicable start (capped at one hour) are cut; with
  // reporting on and at least 1 ms, "_e" is logged with them ("_et"), the screen's parameters
  // (when `screen` is given) and "_fr" = 1 (efficient reporting on and `isRedundant`). The
  // engagement start restarts (and the freeride start too, unless efficient reporting counts the
  // period as redundant), the last activity becomes now and the timer is re-armed. Answers the
  // milliseconds logged (0 when none).
  int64_t logEngagementEventAndReturnTimeWithScreen(const std::shared_ptr<const APMScreen>& screen, bool isRedundant);
  // The app became active: both starts restart, the timer is armed (reporting on or off), and
  // with reporting on and the session expired the old "_sid"/"_sno" are removed and a session
  // starts in the foreground.
  void handleAppDidBecomeActive() override;
  // The app will resign active: the period is closed with `screen`, then the timer is cancelled.
  void handleAppWillResignActiveWithScreen(const std::shared_ptr<const APMScreen>& screen) override;
  // A screen change while active. Nothing when `screen` (the old one) is null or less than one
  // second has passed since the start (the clocks keep running), nor when efficient reporting and
  // redundant-engagement removal are both on; otherwise the period is closed with the old screen,
  // redundant when efficient reporting is on.
  void handleScreenDidChangeFromScreen(const std::shared_ptr<const APMScreen>& screen,
                                       const std::shared_ptr<const APMScreen>& toScreen) override;
  // Arms the engagement timer for the configured interval (at least kMinimumEngagementTimerDelay).
  void rescheduleUserEngagementTimer();
  // With efficient reporting off: 0, nothing changes. On: the milliseconds since the freeride
  // start (no cap), which restarts. For the "_et" of screen views.
  int64_t cutFreerideEngagementTimeMillis() override;
  // Seconds since the applicable start; a negative result (a failed uptime reading at either
  // end) is 0 after log 33004.
  double incurredEngagementTime() const;

  // ---- Clocks ----
  static double currentUptime();
  static double currentClockTime();

  // The engagement timer (for its scheduled time).
  const std::shared_ptr<APMAlarm>& userEngagementTimer() const { return userEngagementTimer_; }

 private:
  struct PassKey {};

 public:
  APMSessionReporter(PassKey, std::shared_ptr<APMPersistedConfig> persistedConfig,
                     const std::shared_ptr<APMSessionReporter>& replacing);

 private:
  // The incurred seconds since the start that applies, or a negative reading; under mutex_.
  double incurredSecondsLocked(bool efficient, double uptimeNow) const;
  // Logs 33004 when `seconds` is negative and answers max(seconds, 0).
  static double clampIncurred(double seconds);
  // Sets "_sid"/"_sno" and logs "_s" for a session already begun with `sessionNumber`.
  void reportForegroundSessionStart(int64_t sessionNumber);
  bool isSessionExpiredLocked() const;
  void storeTimeoutLocked(double seconds, bool setByApp);

  const std::shared_ptr<APMPersistedConfig> persistedConfig_;
  const std::shared_ptr<APMAlarm> userEngagementTimer_;
  std::atomic<bool> reportingEnabled_{false};

  mutable std::mutex mutex_;
  double engagementStartUptime_ = 0;
  double freerideEngagementStartUptime_ = 0;
  double timeoutSessionInterval_ = 0;
  bool timeoutSetByApp_ = false;
};

#endif  // MEASUREMENT_REPORTERS_APMSESSIONREPORTER_H_
