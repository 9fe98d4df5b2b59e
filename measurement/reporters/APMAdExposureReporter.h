// APMAdExposureReporter: how long ads are on screen. An outside ads library brackets each ad
// unit's visibility with beginAdUnitExposure and endAdUnitExposure; the reporter times every open
// ad unit and the time during which at least one is open, and logs "_xu" (one ad unit: "_ai" the
// ID, "_xt" the milliseconds) and "_xa" (all ads: "_xt") with origin "am" and the screen
// parameters of the screen they were shown on. Exposures shorter than one second are not logged.
//
// Periods are cut (logged and restarted) at every screen change, at each tick of the engagement
// timer and when the app resigns active, so each event belongs to one screen; activation only
// restarts the periods, so background time never counts. Times are uptime seconds.
//
// Nested begins of one ID need as many ends. At most 100 distinct IDs are open at once: a begin
// of a new ID beyond that is dropped (1002); a nested begin of an open ID always counts.
//
// One reporter per process (sharedInstance(), made on first use, never destroyed); making it
// installs it as the screen-view reporter's ad-exposure listener and observes the engagement
// timer. All state lives on its serial queue "APMAdExposureReporter": begin hops to it
// asynchronously, end, the cuts and activation run on it synchronously; times and screen
// parameters are taken on the caller's thread before the hop.
#ifndef MEASUREMENT_REPORTERS_APMADEXPOSUREREPORTER_H_
#define MEASUREMENT_REPORTERS_APMADEXPOSUREREPORTER_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "measurement/reporters/APMScreenAdExposureListener.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/object.h"

inline constexpr const char* kAPMAdExposureReporterQueueLabel = "APMAdExposureReporter";
inline constexpr const char* kAPMAdExposureOrigin = "am";
inline constexpr const char* kAPMAdUnitExposureEventName = "_xu";
inline constexpr const char* kAPMAdExposureEventName = "_xa";
inline constexpr size_t kAPMMaxOpenAdUnits = 100;

enum APMAdExposureMessageCode : int64_t {
  kAPMAdExposureCodeEmptyBeginID = 1000,
  kAPMAdExposureCodeUnitLimit = 1002,
  kAPMAdExposureCodeEmptyEndID = 1003,
  kAPMAdExposureCodeUnknownUnit = 1004,
  kAPMAdExposureCodeAdsReportingDisabled = 1005,
  kAPMAdExposureCodeAdsTooShort = 1006,
  kAPMAdExposureCodeUnitReportingDisabled = 1007,
  kAPMAdExposureCodeUnitEmptyID = 1008,
  kAPMAdExposureCodeUnitTooShort = 1009,
  kAPMAdExposureCodeAdsInactive = 1010,
  kAPMAdExposureCodeUnitInactive = 1011,
};

class APMAdExposureReporter : public APMScreenAdExposureListener,
                              public std::enable_shared_from_this<APMAdExposureReporter> {
 public:
  static std::shared_ptr<APMAdExposureReporter> sharedInstance();
  ~APMAdExposureReporter() override;

  // Any thread.
  void beginAdUnitExposure(const std::string& adUnitID);
  void endAdUnitExposure(const std::string& adUnitID);

  // From the screen-view reporter.
  void handleAppDidBecomeActive() override;
  void handleAppWillResignActiveWithScreen(const std::shared_ptr<const APMScreen>& screen) override;
  void handleScreenDidChangeFromScreen(const std::shared_ptr<const APMScreen>& fromScreen,
                                       const std::shared_ptr<const APMScreen>& toScreen) override;
  // The engagement timer's notification (main thread).
  void handleEngagementTimer(const platform::Notification& notification);
  // The cut at the current time with the given screen parameters (waits for the queue).
  void logExposureEventsWithScreenParameters(const platform::Dictionary& screenParameters);

  bool isReportingEnabled() const { return reportingEnabled_.load(); }
  void setReportingEnabled(bool enabled) { reportingEnabled_.store(enabled); }

  // Tests: the number of open ad units (waits for the queue).
  size_t openAdUnitCount();

 private:
  APMAdExposureReporter();
  // Seconds of uptime (-1 when unavailable).
  static double currentTime();
  void syncOnQueue(const platform::Block& block);

  // Queue only.
  void updateStartTimesOnSerialQueue(double time);
  void logExposureEventsOnSerialQueueWithEndTime(double endTime, const platform::Dictionary& screenParameters);
  void logAdExposureEventOnSerialQueueWithEndTime(double endTime, const platform::Dictionary& screenParameters);
  void logAdUnitExposureEventOnSerialQueueWithID(const std::string& adUnitID, double endTime,
                                                 const platform::Dictionary& screenParameters);

  const std::shared_ptr<platform::DispatchQueue> queue_;
  std::atomic<bool> reportingEnabled_{true};
  platform::NotificationCenter::Token engagementObservation_{};
  // Queue only.
  std::map<std::string, int> adUnitCounts_;
  std::map<std::string, double> adUnitStartTimes_;
  double adExposureStartTime_ = 0;
};

#endif  // MEASUREMENT_REPORTERS_APMADEXPOSUREREPORTER_H_
