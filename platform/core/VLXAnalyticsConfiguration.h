// VLXAnalyticsConfiguration: the core's switch for analytics collection.
//
// setAnalyticsCollectionEnabled(enabled) posts kVLXAnalyticsConfigurationSetEnabledNotification
// on platform::NotificationCenter::defaultCenter(), synchronously on the caller's thread, with
//   sender    the configuration object, as `const platform::Instance*` (an observer that holds the
//             configuration as a platform::Object filters with `object.asInstance()->get()`);
//   userInfo  { kVLXAnalyticsConfigurationSetEnabledNotification: a bool number }.
// The object keeps no state; the analytics layer that observes it decides what the switch does.
#ifndef PLATFORM_CORE_VLXANALYTICSCONFIGURATION_H_
#define PLATFORM_CORE_VLXANALYTICSCONFIGURATION_H_

#include <memory>
#include <string>

#include "platform/foundation/object.h"

// The notification's name, which is also its user-info key.
inline constexpr const char* kVLXAnalyticsConfigurationSetEnabledNotification =
    "VLXAnalyticsConfigurationSetEnabledNotification";

class VLXAnalyticsConfiguration : public platform::Instance {
 public:
  // The process's configuration object (made once, never destroyed).
  static std::shared_ptr<VLXAnalyticsConfiguration> sharedInstance();

  VLXAnalyticsConfiguration() = default;

  void setAnalyticsCollectionEnabled(bool enabled) const;

  // The value of `this` observers compare the notification's sender with.
  const void* notificationSender() const { return static_cast<const platform::Instance*>(this); }

  std::string className() const override { return "VLXAnalyticsConfiguration"; }
};

#endif  // PLATFORM_CORE_VLXANALYTICSCONFIGURATION_H_
