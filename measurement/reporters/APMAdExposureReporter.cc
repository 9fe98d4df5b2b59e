/*
 * Times ad exposures for the whole process on one serial queue. Public calls take the uptime, and
 * where needed the screen parameters, on the caller's thread, then run on the queue: begin
 * asynchronously, end and every cut synchronously through syncOnQueue. adUnitCounts_ holds the
 * nesting count of each open ID and adUnitStartTimes_ its period start, while adExposureStartTime_
 * starts the period during which any unit is open. A cut logs every open unit, then the all-ads
 * period, then restarts all of them at the cut time. Both logging methods drop the event when
 * reporting is off, the app is inactive or the span is under a second.
 */
#include "measurement/reporters/APMAdExposureReporter.h"

#include <utility>

#include "measurement/base/APMMonitor.h"
#include "measurement/reporters/APMReporterHost.h"
#include "measurement/reporters/APMScreen.h"
#include "measurement/reporters/APMScreenViewReporter.h"
#include "measurement/reporters/APMSessionReporter.h"
#include "platform/foundation/clock.h"

namespace {

using platform::Dictionary;
using platform::Object;

// Both event kinds need at least this many milliseconds. Shorter spans are dropped with code 1006
// or 1009, and in a cut their periods are still restarted.
constexpr int64_t kMinimumExposureMilliseconds = 1000;

// The parameters of the screen shown now, for calls that bring no screen of their own: the end of
// a unit, the engagement tick, and a resign whose screen gives no parameters.
Dictionary currentScreenParameters() { return APMScreenViewReporter::sharedInstance()->screenParameters(); }

}  // namespace

std::shared_ptr<APMAdExposureReporter> APMAdExposureReporter::sharedInstance() {
  // The lambda runs once, at the first call. The shared pointer is made with new and never
  // deleted, so the reporter stays alive for the rest of the process.
  static auto* instance = [] {
    auto* made = new std::shared_ptr<APMAdExposureReporter>(new APMAdExposureReporter());
    // The observer captures only a weak pointer, so the notification center holds no strong
    // reference, and a tick after the reporter is gone does nothing.
    std::weak_ptr<APMAdExposureReporter> weak = *made;
    (*made)->engagementObservation_ = platform::NotificationCenter::defaultCenter().addObserver(
        kAPMSessionReporterEngagementTimerDidFire, nullptr, [weak](const platform::Notification& notification) {
          if (auto reporter = weak.lock()) reporter->handleEngagementTimer(notification);
        });
    // From here the screen-view reporter forwards activation, resign and screen changes to this
    // reporter's handlers.
    APMScreenAdExposureListener::set(*made);
    return made;
  }();
  return *instance;
}

// The all-ads period starts at creation; the first begin that opens a unit overwrites it.
APMAdExposureReporter::APMAdExposureReporter()
    : queue_(platform::DispatchQueue::serial(kAPMAdExposureReporterQueueLabel)), adExposureStartTime_(currentTime()) {}

APMAdExposureReporter::~APMAdExposureReporter() {
  if (engagementObservation_) platform::NotificationCenter::defaultCenter().removeObserver(engagementObservation_);
}

double APMAdExposureReporter::currentTime() { return platform::uptime(); }

// Runs the block inline when already on the queue, because a sync onto the serial queue from
// inside itself would never return.
void APMAdExposureReporter::syncOnQueue(const platform::Block& block) {
  if (queue_->isCurrent()) {
    block();
  } else {
    queue_->sync(block);
  }
}

void APMAdExposureReporter::beginAdUnitExposure(const std::string& adUnitID) {
  if (adUnitID.empty()) {
    APMLog(5, kAPMAdExposureCodeEmptyBeginID, "Ignoring call to begin ad unit exposure. Received empty ad unit ID");
    return;
  }
  // The time is taken before the hop, so a begin that waits behind other queue work still starts
  // at the moment of the call.
  const double time = currentTime();
  std::weak_ptr<APMAdExposureReporter> weak = weak_from_this();
  queue_->async([weak, adUnitID, time] {
    const auto self = weak.lock();
    if (!self) return;
    const bool open = self->adUnitCounts_.count(adUnitID) > 0;
    // The limit is on distinct open IDs: a nested begin of an open one always counts.
    if (!open && self->adUnitCounts_.size() >= kAPMMaxOpenAdUnits) {
      APMLog(5, kAPMAdExposureCodeUnitLimit, "Reached limit on ad units. Ignoring ad unit with ID", Object(adUnitID));
      return;
    }
    // The all-ads period starts with the first open unit. For example, A opened at 0 s and B at 2
    // s give _xa a start of 0 s.
    if (self->adUnitCounts_.empty()) self->adExposureStartTime_ = time;
    // A nested begin keeps the first start. With begin A at 0 s, begin A at 2 s and the last end
    // at 3.5 s, the unit logs 3500 ms.
    if (!open) self->adUnitStartTimes_[adUnitID] = time;
    ++self->adUnitCounts_[adUnitID];
  });
}

void APMAdExposureReporter::endAdUnitExposure(const std::string& adUnitID) {
  if (adUnitID.empty()) {
    APMLog(5, kAPMAdExposureCodeEmptyEndID, "Ignoring call to end ad unit exposure. Received empty ad unit ID");
    return;
  }
  // The time and parameters are read before waiting on the queue. The block captures them by
  // reference, which is sound only because sync returns after the block has run.
  const double time = currentTime();
  const Dictionary parameters = currentScreenParameters();
  syncOnQueue([&] {
    const auto count = adUnitCounts_.find(adUnitID);
    if (count == adUnitCounts_.end()) {
      APMLog(5, kAPMAdExposureCodeUnknownUnit, "Unknown ad unit. Ignoring ad unit with ID", Object(adUnitID));
      return;
    }
    // Only the last end of a nested ID closes it; the earlier ends just lower its count.
    if (count->second >= 2) {
      --count->second;
      return;
    }
    // The event is logged before the erase, because its duration is read from adUnitStartTimes_.
    logAdUnitExposureEventOnSerialQueueWithID(adUnitID, time, parameters);
    adUnitCounts_.erase(adUnitID);
    adUnitStartTimes_.erase(adUnitID);
    // Closing the last unit ends the all-ads period and logs it. The start is reset here, although
    // the next first begin sets it again.
    if (adUnitCounts_.empty()) {
      logAdExposureEventOnSerialQueueWithEndTime(time, parameters);
      adExposureStartTime_ = time;
    }
  });
}

// Only restarts the periods and logs nothing, so the span from resign (already cut) to activation
// is never counted.
void APMAdExposureReporter::handleAppDidBecomeActive() {
  const double time = currentTime();
  syncOnQueue([&] { updateStartTimesOnSerialQueue(time); });
}

void APMAdExposureReporter::handleAppWillResignActiveWithScreen(const std::shared_ptr<const APMScreen>& screen) {
  Dictionary parameters = APMScreenParametersForScreen(screen.get());
  // A screen that yields no parameters falls back to the screen shown now.
  if (parameters.empty()) parameters = currentScreenParameters();
  logExposureEventsWithScreenParameters(parameters);
}

void APMAdExposureReporter::handleScreenDidChangeFromScreen(const std::shared_ptr<const APMScreen>& fromScreen,
                                                            const std::shared_ptr<const APMScreen>&) {
  // With no previous screen nothing was being shown, so there is no period to cut.
  if (!fromScreen) return;
  logExposureEventsWithScreenParameters(APMScreenParametersForScreen(fromScreen.get()));
}

void APMAdExposureReporter::handleEngagementTimer(const platform::Notification&) {
  logExposureEventsWithScreenParameters(currentScreenParameters());
}

// The shared cut path. The time is taken on the caller's thread, and the caller returns only after
// the queue has logged the cut.
void APMAdExposureReporter::logExposureEventsWithScreenParameters(const Dictionary& screenParameters) {
  const double time = currentTime();
  syncOnQueue([&] { logExposureEventsOnSerialQueueWithEndTime(time, screenParameters); });
}

size_t APMAdExposureReporter::openAdUnitCount() {
  size_t count = 0;
  syncOnQueue([&] { count = adUnitCounts_.size(); });
  return count;
}

// Restarts every open unit and the all-ads period at the same instant; nesting counts are
// unchanged.
void APMAdExposureReporter::updateStartTimesOnSerialQueue(double time) {
  for (auto& [id, start] : adUnitStartTimes_) start = time;
  adExposureStartTime_ = time;
}

void APMAdExposureReporter::logExposureEventsOnSerialQueueWithEndTime(double endTime,
                                                                      const Dictionary& screenParameters) {
  for (const auto& [id, count] : adUnitCounts_) {
    logAdUnitExposureEventOnSerialQueueWithID(id, endTime, screenParameters);
  }
  // With no open unit there is no all-ads period, so there is neither an _xa event nor a restart.
  if (adUnitCounts_.empty()) return;
  logAdExposureEventOnSerialQueueWithEndTime(endTime, screenParameters);
  // The restart happens even when an event above was dropped as too short, so a short span is
  // discarded rather than carried into the next period.
  updateStartTimesOnSerialQueue(endTime);
}

void APMAdExposureReporter::logAdExposureEventOnSerialQueueWithEndTime(double endTime,
                                                                       const Dictionary& screenParameters) {
  if (!isReportingEnabled()) {
    APMLog(5, kAPMAdExposureCodeAdsReportingDisabled, "Ad exposure not logged. Reporting is disabled.");
    return;
  }
  if (!APMScreenViewReporterIsAppActive()) {
    APMLog(8, kAPMAdExposureCodeAdsInactive, "Ad exposure not logged. App is not active.");
    return;
  }
  // For example, a start at 2.0 s and an end at 7.0 s give 5000 ms.
  const int64_t ms = platform::millisecondsFromSeconds(endTime - adExposureStartTime_);
  if (ms < kMinimumExposureMilliseconds) {
    APMLog(8, kAPMAdExposureCodeAdsTooShort, "Ad exposure not logged. Exposure time was less than 1 sec");
    return;
  }
  Dictionary parameters = screenParameters;
  parameters["_xt"] = Object::integer(ms);
  APMReporterHost::current()->logInternalEventWithOrigin(kAPMAdExposureOrigin, kAPMAdExposureEventName, parameters);
}

void APMAdExposureReporter::logAdUnitExposureEventOnSerialQueueWithID(const std::string& adUnitID, double endTime,
                                                                       const Dictionary& screenParameters) {
  if (!isReportingEnabled()) {
    APMLog(5, kAPMAdExposureCodeUnitReportingDisabled, "Ad unit exposure not logged. Reporting is disabled.");
    return;
  }
  if (adUnitID.empty()) {
    APMLog(5, kAPMAdExposureCodeUnitEmptyID, "Ad unit exposure not logged. Received empty ad unit ID");
    return;
  }
  if (!APMScreenViewReporterIsAppActive()) {
    APMLog(8, kAPMAdExposureCodeUnitInactive, "Ad unit exposure not logged. App is not active.");
    return;
  }
  const auto start = adUnitStartTimes_.find(adUnitID);
  // A unit with no recorded start gets zero milliseconds and is then dropped as too short.
  const int64_t ms =
      platform::millisecondsFromSeconds(endTime - (start != adUnitStartTimes_.end() ? start->second : endTime));
  if (ms < kMinimumExposureMilliseconds) {
    APMLog(8, kAPMAdExposureCodeUnitTooShort, "Ad unit exposure not logged. Exposure time was less than 1 sec");
    return;
  }
  // A copy, so the caller's screen parameters stay unchanged for the all-ads event that may
  // follow.
  Dictionary parameters = screenParameters;
  parameters["_ai"] = Object(adUnitID);
  parameters["_xt"] = Object::integer(ms);
  APMReporterHost::current()->logInternalEventWithOrigin(kAPMAdExposureOrigin, kAPMAdUnitExposureEventName,
                                                         parameters);
}
