// APMScreen: one screen the user saw, and the event parameters that describe it.
//
// A screen has an optional name (given by the app), an optional class name (the view
// controller's class, or the one the app gave) and an instance ID unique to this screen instance.
// Screens named through the legacy naming call are "manually set"; screens made by the app's
// "screen_view" events are "manually tracked" and keep the time of that call. A copy carries the
// name, the class name and the instance ID only.
//
// Screens are shared between threads (the screen-view reporter's queue, the main thread, the
// reporters it tells about screen changes): name, class name and ID never change, and the flags are
// set before a screen is handed on. Thread-safe.
#ifndef MEASUREMENT_REPORTERS_APMSCREEN_H_
#define MEASUREMENT_REPORTERS_APMSCREEN_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/object.h"

// Parameters of the current screen ("_si", "_sc", "_sn" are in APMEventParameters.h), of the
// previous screen, the engagement time of a screen view and the switched-off marker.
inline constexpr const char* kAPMParameterPreviousScreenID = "_pi";
inline constexpr const char* kAPMParameterPreviousScreenClass = "_pc";
inline constexpr const char* kAPMParameterPreviousScreenName = "_pn";
inline constexpr const char* kAPMParameterEngagementTime = "_et";
inline constexpr const char* kAPMParameterManualScreenTracking = "_mst";

enum APMScreenMessageCode : int64_t {
  kAPMScreenCodeEmptyClassName = 31014,
  kAPMScreenCodeInvalidClassName = 31015,
};

class APMScreen : public platform::Instance {
 public:
  APMScreen(const std::optional<std::string>& name, const std::optional<std::string>& screenClassName,
            int64_t instanceID)
      : name_(name), screenClassName_(screenClassName), instanceID_(instanceID) {}

  // The object's class ("APMScreen"); the screen's own class name is screenClassName().
  std::string className() const override { return "APMScreen"; }

  const std::optional<std::string>& name() const { return name_; }
  const std::optional<std::string>& screenClassName() const { return screenClassName_; }
  int64_t instanceID() const { return instanceID_; }

  bool isManuallySet() const { return isManuallySet_.load(); }
  void setIsManuallySet(bool value) { isManuallySet_.store(value); }
  bool isManuallyTracked() const { return isManuallyTracked_.load(); }
  void setIsManuallyTracked(bool value) { isManuallyTracked_.store(value); }
  // Seconds since 1970.
  double eventTimestamp() const { return eventTimestamp_.load(); }
  void setEventTimestamp(double value) { eventTimestamp_.store(value); }

  // Name, class name and instance ID; both flags off, timestamp 0.
  std::shared_ptr<APMScreen> copy() const { return std::make_shared<APMScreen>(name_, screenClassName_, instanceID_); }

 private:
  const std::optional<std::string> name_;
  const std::optional<std::string> screenClassName_;
  const int64_t instanceID_;
  std::atomic<bool> isManuallySet_{false};
  std::atomic<bool> isManuallyTracked_{false};
  std::atomic<double> eventTimestamp_{0};
};

// The parameters of a screen as the current one: "_si" = instance ID (an integer number); "_sc" =
// the class name when it passes the screen-value check (an empty one first logs 31014; a failing
// one logs 31015 and the answer is "_si" alone); "_sn" = the name when it passes the check (a
// failing name is left out). Absent names and class names add nothing. Empty for no screen.
platform::Dictionary APMScreenParametersForScreen(const APMScreen* screen);
// The parameters of a screen as the previous one: "_pi" = instance ID; "_pc" = the class name
// when non-empty and valid; "_pn" = the name when valid. Empty for no screen.
platform::Dictionary APMPreviousScreenParameters(const APMScreen* screen);

#endif  // MEASUREMENT_REPORTERS_APMSCREEN_H_
