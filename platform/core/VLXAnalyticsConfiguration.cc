/*
 * Holds the process-wide analytics configuration and turns each enable or disable request into a
 * synchronous post on the default notification center.
 */
#include "platform/core/VLXAnalyticsConfiguration.h"

#include "platform/foundation/notification_center.h"

std::shared_ptr<VLXAnalyticsConfiguration> VLXAnalyticsConfiguration::sharedInstance() {
  // The shared_ptr is leaked on purpose, so every caller gets the same object and it survives
  // static destruction.
  static auto* const instance = new std::shared_ptr<VLXAnalyticsConfiguration>(std::make_shared<VLXAnalyticsConfiguration>());
  return *instance;
}

void VLXAnalyticsConfiguration::setAnalyticsCollectionEnabled(bool enabled) const {
  platform::NotificationCenter::defaultCenter().post(
      kVLXAnalyticsConfigurationSetEnabledNotification, notificationSender(),
      platform::Dictionary{{kVLXAnalyticsConfigurationSetEnabledNotification, platform::Object::boolean(enabled)}});
}
