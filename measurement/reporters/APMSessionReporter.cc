/*
 * Tracks user sessions and engagement time: session expiry is judged on the persisted wall-clock
 * last-activity time, while engagement periods are measured on the uptime clock from two start
 * marks. Lifecycle callbacks from the screen-view reporter (activation, resign, screen change) and
 * the engagement timer all reach logEngagementEventAndReturnTimeWithScreen or the session-start
 * helpers, which send events and user properties through APMReporterHost::current(). One mutex
 * guards the timeout, both start marks and every read-modify-write of the persisted session
 * values, and it is released before the host, the timer or the log is called. The active flag and
 * screen parameters come from a process-wide, swappable ScreenSource.
 */
#include "measurement/reporters/APMSessionReporter.h"

#include "measurement/reporters/APMScreen.h"
#include "measurement/reporters/APMScreenViewReporter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "measurement/base/APMAlarm.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/reporters/APMReporterHost.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/notification_center.h"
#include "platform/uikit/application.h"

namespace {

constexpr const char* kOriginAuto = "auto";
constexpr const char* kSessionStartEventName = "_s";
constexpr const char* kEngagementEventName = "_e";
constexpr const char* kSessionIDName = "_sid";
constexpr const char* kSessionNumberName = "_sno";
constexpr const char* kEngagementTimeParameter = "_et";
constexpr const char* kFreerideParameter = "_fr";

// Pairs the installed source with its own mutex, so that reads and swaps from any thread always
// see a whole ScreenSource.
struct ScreenSourceSlot {
  std::mutex mutex;
  APMSessionReporter::ScreenSource source;
};

// The screen-view reporter's answers.
APMSessionReporter::ScreenSource defaultScreenSource() {
  APMSessionReporter::ScreenSource source;
  source.isAppActive = [] { return APMScreenViewReporterIsAppActive(); };
  source.screenParameters = [] { return APMScreenViewReporter::sharedInstance()->screenParameters(); };
  source.parametersForScreen = [](const std::shared_ptr<const APMScreen>& screen) {
    return APMScreenParametersForScreen(screen.get());
  };
  return source;
}

ScreenSourceSlot& screenSourceSlot() {
  // Allocated once and never freed, so the slot outlives static destructors that might still read
  // the source; the function-local static makes the first initialization thread-safe.
  static ScreenSourceSlot* slot = [] {
    auto* s = new ScreenSourceSlot();
    s->source = defaultScreenSource();
    return s;
  }();
  return *slot;
}

bool isAppActive() {
  const APMSessionReporter::ScreenSource source = APMSessionReporter::screenSource();
  // An empty isAppActive function counts as inactive, so a source installed without it shuts every
  // foreground path.
  return source.isAppActive && source.isAppActive();
}

std::shared_ptr<APMRemoteConfig> remoteConfig() { return APMRemoteConfig::measurementRemoteConfig(); }

// Engagement and session-start parameters carry their integers as tagged APMValue objects.
platform::Object int64Value(int64_t value) { return APMValue::initWithInt64(value)->object(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Screen source

APMSessionReporter::ScreenSource APMSessionReporter::screenSource() {
  ScreenSourceSlot& slot = screenSourceSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  // A copy taken under the lock: callers run the functions without holding it, and a concurrent
  // setScreenSource cannot swap them mid-call.
  return slot.source;
}

void APMSessionReporter::setScreenSource(ScreenSource source) {
  ScreenSourceSlot& slot = screenSourceSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.source = std::move(source);
}

void APMSessionReporter::resetScreenSource() { setScreenSource(defaultScreenSource()); }

// ---------------------------------------------------------------------------------------------
// Life

std::shared_ptr<APMSessionReporter> APMSessionReporter::initWithPersistedConfig(
    std::shared_ptr<APMPersistedConfig> persistedConfig, const std::shared_ptr<APMSessionReporter>& replacing) {
  // PassKey keeps the constructor public for make_shared while only this factory can name the key,
  // so every reporter is owned by a shared_ptr and weak_from_this in the timer callback has an
  // owner to lock.
  return std::make_shared<APMSessionReporter>(PassKey{}, std::move(persistedConfig), replacing);
}

APMSessionReporter::APMSessionReporter(PassKey, std::shared_ptr<APMPersistedConfig> persistedConfig,
                                       const std::shared_ptr<APMSessionReporter>& replacing)
    : persistedConfig_(std::move(persistedConfig)),
      userEngagementTimer_(APMAlarm::create(platform::DispatchQueue::main(), kAPMSessionReporterEngagementTimerName)) {
  std::optional<platform::Number> preStart;
  if (persistedConfig_) {
    preStart = persistedConfig_->sessionTimeoutValue();
    // The pre-start value is read and removed in one pass; without the removal a reporter made
    // after a reset would take it again.
    if (preStart) persistedConfig_->setSessionTimeoutValue(std::nullopt);
  }
  double timeout = 0;
  bool setByApp = false;
  // Example: a pre-start 42 with a replaced reporter whose app timeout is 77 gives 42; no
  // pre-start and a replaced reporter that only held the default reads the configuration again.
  if (preStart) {
    timeout = preStart->doubleValue();
    setByApp = true;
  } else if (replacing && replacing->hasTimeoutSetByApp()) {
    timeout = replacing->timeoutSessionInterval();
    setByApp = true;
  } else {
    timeout = remoteConfig()->sessionDefaultTimeoutInterval();
  }
  // Computed from whichever source won, NaN included; the warning is logged only after the lock is
  // released, since the monitor is never called while it is held.
  const bool negative = !(timeout >= 0);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    storeTimeoutLocked(timeout, setByApp);
    // Both starts take the same reading, so the two engagement clocks begin equal.
    const double uptime = currentUptime();
    engagementStartUptime_ = uptime;
    freerideEngagementStartUptime_ = uptime;
  }
  if (negative) {
    APMLog(3, kAPMSessionReporterCodeNegativeTimeout,
           "Received negative timeout session duration. Setting to 0.0 instead.");
  }
}

APMSessionReporter::~APMSessionReporter() { userEngagementTimer_->cancel(); }

// ---------------------------------------------------------------------------------------------
// Reporting and timeout

void APMSessionReporter::setReportingEnabled(bool enabled) {
  // The flag is stored first, so a timer firing during this call already sees the new value when
  // it decides whether to log.
  reportingEnabled_.store(enabled);
  if (!enabled) {
    userEngagementTimer_->cancel();
    return;
  }
  if (!isAppActive()) return;
  // Only an idle timer is armed: one already scheduled keeps its due time instead of being pushed
  // back by each call.
  if (!userEngagementTimer_->scheduledTimestamp()) rescheduleUserEngagementTimer();
  // The activation may have come before the engine could hear of it (its components were not
  // ready): the session it should have started starts now. The engine checks the expiry again
  // on its worker queue, so a start that raced this one is not repeated.
  if (isSessionExpired()) APMReporterHost::current()->reportSessionStart(currentClockTime(), false);
}

void APMSessionReporter::storeTimeoutLocked(double seconds, bool setByApp) {
  // Any value failing `>= 0`, negatives and NaN alike, becomes 0; +infinity passes, and then a
  // session with recorded activity never expires.
  timeoutSessionInterval_ = seconds >= 0 ? seconds : 0.0;  // NaN too
  timeoutSetByApp_ = setByApp;
}

void APMSessionReporter::setTimeoutSessionInterval(double seconds) {
  const bool negative = !(seconds >= 0);
  // Warned before taking the lock, which is never held while logging.
  if (negative) {
    APMLog(3, kAPMSessionReporterCodeNegativeTimeout,
           "Received negative timeout session duration. Setting to 0.0 instead.");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  storeTimeoutLocked(seconds, true);
}

double APMSessionReporter::timeoutSessionInterval() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timeoutSessionInterval_;
}

bool APMSessionReporter::hasTimeoutSetByApp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timeoutSetByApp_;
}

// ---------------------------------------------------------------------------------------------
// Sessions

bool APMSessionReporter::isSessionExpiredLocked() const {
  // Without a persisted configuration the last activity reads as 0, so the session is always
  // expired.
  const double last = persistedConfig_ ? persistedConfig_->lastSessionActivityClockTime() : 0;
  // The negated test also treats a negative or NaN stored time as no activity.
  if (!(last > 0)) return true;
  // fabs makes a wall clock set back count like one moved forward, and the strict `>` keeps a gap
  // of exactly the timeout live. Example: timeout 100, last activity T: live at T+100, expired at
  // T+100.5 or T-100.5.
  return std::fabs(currentClockTime() - last) > timeoutSessionInterval_;
}

bool APMSessionReporter::isSessionExpired() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return isSessionExpiredLocked();
}

bool APMSessionReporter::shouldStartNewSession() const { return isAppActive() && isSessionExpired(); }

bool APMSessionReporter::extendSession() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Tested and stored under one lock, so an expiry between the test and the write cannot revive a
  // dead session.
  if (isSessionExpiredLocked()) return false;
  if (persistedConfig_) persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
  return true;
}

void APMSessionReporter::updatePropertiesForNewSessionStart() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!persistedConfig_) return;
  // Increment and activity stamp share the lock, so concurrent callers never read the same number.
  persistedConfig_->setSessionNumber(persistedConfig_->sessionNumber() + 1);
  persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
}

std::optional<int64_t> APMSessionReporter::beginSessionIfExpired() {
  std::lock_guard<std::mutex> lock(mutex_);
  // nullopt means the session lives; without a persisted configuration an expired session still
  // begins, numbered 0.
  if (!isSessionExpiredLocked()) return std::nullopt;
  if (!persistedConfig_) return 0;
  const int64_t number = persistedConfig_->sessionNumber() + 1;
  persistedConfig_->setSessionNumber(number);
  persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
  return number;
}

std::shared_ptr<const APMUserAttribute> APMSessionReporter::sessionIDPropertyWithTimestamp(double timestamp) const {
  // The value is the truncated seconds while the property's set time is the untruncated timestamp.
  return APMUserAttribute::initWithOrigin(kOriginAuto, kSessionIDName,
                                          APMValue::initWithInt64(sessionIDWithTimestamp(timestamp)),
                                          timestamp);
}

std::shared_ptr<const APMUserAttribute> APMSessionReporter::sessionNumberProperty() const {
  const int64_t number = persistedConfig_ ? persistedConfig_->sessionNumber() : 0;
  // Stamped with the clock now, not with the time the session began.
  return APMUserAttribute::initWithOrigin(kOriginAuto, kSessionNumberName, APMValue::initWithInt64(number),
                                          currentClockTime());
}

void APMSessionReporter::setSessionID(std::optional<int64_t> sessionID, std::optional<int64_t> withSessionNumber) {
  const std::shared_ptr<APMReporterHost> host = APMReporterHost::current();
  auto value = [](std::optional<int64_t> number) -> std::optional<platform::Object> {
    // An absent number becomes an absent value for the host.
    if (!number) return std::nullopt;
    return platform::Object::integer(*number);
  };
  host->setInternalUserProperty(value(sessionID), kSessionIDName, kOriginAuto);
  host->setInternalUserProperty(value(withSessionNumber), kSessionNumberName, kOriginAuto);
}

void APMSessionReporter::reportForegroundSessionStart(int64_t sessionNumber) {
  // The ID comes from the clock now; both user properties reach the host before "_s" is logged.
  const int64_t sessionID = sessionIDWithTimestamp(currentClockTime());
  setSessionID(sessionID, sessionNumber);
  const platform::Dictionary parameters{{kSessionIDName, int64Value(sessionID)},
                                        {kSessionNumberName, int64Value(sessionNumber)}};
  APMReporterHost::current()->logInternalEventWithOrigin(kOriginAuto, kSessionStartEventName, parameters);
}

void APMSessionReporter::logSessionStartEvent() {
  // Activity is checked before the reporting flag, so the debug message appears even with
  // reporting off; neither early return touches the persisted number.
  if (!isAppActive()) {
    APMLog(7, kAPMSessionReporterCodeSessionStartNotActive,
           "Session start event not logged. Application is not active");
    return;
  }
  if (!isReportingEnabled()) return;
  // Stays 0 without a persisted configuration, and "_sno" then reports 0.
  int64_t number = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (persistedConfig_) {
      number = persistedConfig_->sessionNumber() + 1;
      persistedConfig_->setSessionNumber(number);
      persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
    }
  }
  reportForegroundSessionStart(number);
}

int64_t APMSessionReporter::sessionIDWithTimestamp(double timestamp) {
  if (std::isnan(timestamp)) return 0;
  // Casting a double outside the int64 range is undefined behaviour, hence the explicit
  // saturation; 9223372036854775807.0 rounds to 2^63 as a double, so `>=` catches every value that
  // would not fit. Inside the range the cast truncates toward zero: 12.9 gives 12, -3.7 gives -3.
  if (timestamp >= 9223372036854775807.0) return INT64_MAX;
  if (timestamp <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(timestamp);
}

// ---------------------------------------------------------------------------------------------
// Engagement

double APMSessionReporter::currentUptime() { return platform::uptime(); }

double APMSessionReporter::currentClockTime() { return platform::now(); }

double APMSessionReporter::incurredSecondsLocked(bool efficient, double uptimeNow) const {
  // `efficient` selects the freeride start, otherwise the engagement start.
  const double start = efficient ? freerideEngagementStartUptime_ : engagementStartUptime_;
  // A failed reading (-1) at either end leaves the period unknown: counted as nothing, never
  // as the whole time since boot.
  if (uptimeNow < 0 || start < 0) return -1;
  // Example: start 100.0 and now 104.5 give 4.5 seconds.
  return uptimeNow - start;
}

double APMSessionReporter::clampIncurred(double seconds) {
  // NaN also fails the test and becomes 0.
  if (seconds >= 0) return seconds;
  APMLog(4, kAPMSessionReporterCodeNegativeEngagementTime, "Incurred engagement time is negative. Setting to 0.0 instead");
  return 0.0;
}

double APMSessionReporter::incurredEngagementTime() const {
  // The setting is read before the lock is taken, since it calls into the remote configuration.
  const bool efficient = remoteConfig()->efficientEngagementReportingEnabled();
  double seconds = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    seconds = incurredSecondsLocked(efficient, currentUptime());
  }
  return clampIncurred(seconds);
}

void APMSessionReporter::logUserEngagementEvent() { logEngagementEventAndReturnTimeWithScreen(nullptr, false); }

int64_t APMSessionReporter::logEngagementEventAndReturnTimeWithScreen(const std::shared_ptr<const APMScreen>& screen,
                                                                      bool isRedundant) {
  if (!isAppActive()) {
    APMLog(7, kAPMSessionReporterCodeEngagementNotActive,
           "User engagement event not logged. Application is not active");
    return 0;
  }
  const bool efficient = remoteConfig()->efficientEngagementReportingEnabled();
  double seconds = 0;
  {
    // Read, cut and restart in one step, so that a racing cut starts where this one ended.
    std::lock_guard<std::mutex> lock(mutex_);
    const double uptimeNow = currentUptime();
    seconds = incurredSecondsLocked(efficient, uptimeNow);
    engagementStartUptime_ = uptimeNow;
    // A redundant period under efficient reporting leaves the freeride start running, so the next
    // non-redundant cut still covers it: a screen change at 4 s followed by a timer cut at 14 s
    // reports 14000 ms.
    if (!(efficient && isRedundant)) freerideEngagementStartUptime_ = uptimeNow;
    // The last activity moves even with reporting off, so engagement cuts alone keep a session
    // alive.
    if (persistedConfig_) persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
  }
  // Clamped after the lock is released, because clamping may log.
  seconds = clampIncurred(seconds);
  int64_t milliseconds = 0;
  if (isReportingEnabled()) {
    // The one-hour cap applies before conversion, so 7200 s reports 3600000 ms; as the tests
    // expect, 2.9999 s gives 2999 ms and 0.0005 s gives 0, which logs nothing.
    milliseconds = platform::millisecondsFromSeconds(std::min(seconds, kMaximumEngagementSeconds));
    if (milliseconds > 0) {
      platform::Dictionary parameters;
      // Screen parameters are copied first, so "_et" and "_fr" written afterwards overwrite any
      // key of the same name.
      if (screen) {
        const ScreenSource source = screenSource();
        if (source.parametersForScreen) parameters = source.parametersForScreen(screen);
      }
      parameters[kEngagementTimeParameter] = int64Value(milliseconds);
      if (efficient && isRedundant) parameters[kFreerideParameter] = int64Value(1);
      APMReporterHost::current()->logInternalEventWithOrigin(kOriginAuto, kEngagementEventName, parameters);
    }
  }
  // Re-armed even when nothing was logged or reporting is off, so the timer keeps cutting every
  // interval while active.
  rescheduleUserEngagementTimer();
  return milliseconds;
}

void APMSessionReporter::handleAppDidBecomeActive() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both starts restart, so inactive time is never counted; this also replaces a failed uptime
    // reading stored at an earlier cut.
    const double uptime = currentUptime();
    engagementStartUptime_ = uptime;
    freerideEngagementStartUptime_ = uptime;
  }
  // Armed before the reporting and activity checks, so the timer runs with reporting off too.
  rescheduleUserEngagementTimer();
  if (!isReportingEnabled() || !isAppActive()) return;
  // The expiry test and the new session number are one step, so that two activations (or an
  // activation and reporting being switched on) racing here start one session.
  const std::optional<int64_t> number = beginSessionIfExpired();
  if (!number) return;
  // The old session's properties are removed before the new ones are set, so the host sees
  // removal, then the new values.
  setSessionID(std::nullopt, std::nullopt);
  reportForegroundSessionStart(*number);
}

void APMSessionReporter::handleAppWillResignActiveWithScreen(const std::shared_ptr<const APMScreen>& screen) {
  // This cut re-arms the timer, so the cancel has to come after it.
  logEngagementEventAndReturnTimeWithScreen(screen, false);
  userEngagementTimer_->cancel();
}

void APMSessionReporter::handleScreenDidChangeFromScreen(const std::shared_ptr<const APMScreen>& screen,
                                                         const std::shared_ptr<const APMScreen>& /*toScreen*/) {
  if (!screen) return;
  // Both early returns leave the starts untouched, so a short period rolls into the next cut; a
  // failed uptime reading is clamped to 0 and skips here as well.
  if (incurredEngagementTime() < 1.0) return;
  const std::shared_ptr<APMRemoteConfig> config = remoteConfig();
  const bool efficient = config->efficientEngagementReportingEnabled();
  // With both settings on, screen changes log nothing and the timer keeps its current schedule.
  if (efficient && config->redundantEngagementRemovalEnabled()) return;
  // `efficient` is passed as isRedundant: a screen-change period is redundant exactly when
  // efficient reporting is on.
  logEngagementEventAndReturnTimeWithScreen(screen, efficient);
}

void APMSessionReporter::rescheduleUserEngagementTimer() {
  const double interval = remoteConfig()->sessionEventUserEngagementInterval();
  // A NaN interval also fails the comparison and waits the minimum; an interval of 0 waits 1
  // second.
  const double delay = interval >= kMinimumEngagementTimerDelay ? interval : kMinimumEngagementTimerDelay;
  // The closure holds a weak reference, so the alarm never keeps a replaced reporter alive; the
  // notification is still posted when the reporter is gone.
  std::weak_ptr<APMSessionReporter> weakSelf = weak_from_this();
  userEngagementTimer_->runAfterDelay(delay, [weakSelf] {
    platform::NotificationCenter::defaultCenter().post(kAPMSessionReporterEngagementTimerDidFire);
    if (const std::shared_ptr<APMSessionReporter> self = weakSelf.lock()) self->logUserEngagementEvent();
  });
}

int64_t APMSessionReporter::cutFreerideEngagementTimeMillis() {
  // Returns before locking, so neither start moves.
  if (!remoteConfig()->efficientEngagementReportingEnabled()) return 0;
  double seconds = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const double uptimeNow = currentUptime();
    seconds = incurredSecondsLocked(true, uptimeNow);
    freerideEngagementStartUptime_ = uptimeNow;
  }
  // Not capped at an hour, unlike "_e".
  return platform::millisecondsFromSeconds(clampIncurred(seconds));
}
