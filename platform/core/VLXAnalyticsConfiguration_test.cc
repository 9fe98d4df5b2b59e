/*
 * Checks that each setAnalyticsCollectionEnabled call from the shared configuration posts one
 * notification. Only an observer registered with that object's sender pointer hears it, and the
 * user info holds exactly one Boolean number under the notification's own name.
 */
#include "platform/core/VLXAnalyticsConfiguration.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/foundation/notification_center.h"
#include "tests/support/platform_fixture.h"

namespace {

class VLXAnalyticsConfigurationTest : public vlx::test::PlatformTest {};

TEST_F(VLXAnalyticsConfigurationTest, EnabledNotificationCarriesTheBoolUnderItsName) {
  std::shared_ptr<VLXAnalyticsConfiguration> configuration = VLXAnalyticsConfiguration::sharedInstance();
  // Observers hold the configuration as an Object (the start options carry it so) and filter on it.
  platform::Object asOption{std::shared_ptr<const platform::Instance>(configuration)};
  std::vector<platform::Notification> received;
  platform::NotificationCenter& center = platform::NotificationCenter::defaultCenter();
  // The Instance pointer taken from the Object must equal the configuration's
  // notificationSender(), or the filter would drop every post.
  auto token = center.addObserver(kVLXAnalyticsConfigurationSetEnabledNotification, asOption.asInstance()->get(),
                                  [&](const platform::Notification& n) { received.push_back(n); });
  // A configuration object that is not the observed one is not heard.
  VLXAnalyticsConfiguration other;
  other.setAnalyticsCollectionEnabled(true);

  configuration->setAnalyticsCollectionEnabled(false);
  configuration->setAnalyticsCollectionEnabled(true);
  // The observer is removed before the asserts, so no later post can reach the lambda's reference
  // to this local vector.
  center.removeObserver(token);

  // Two posts are expected: the one from `other` is filtered out, leaving false, then true.
  ASSERT_EQ(received.size(), 2u);
  for (size_t i = 0; i < received.size(); ++i) {
    const platform::Notification& n = received[i];
    EXPECT_EQ(n.name, "VLXAnalyticsConfigurationSetEnabledNotification");
    EXPECT_EQ(n.sender, configuration->notificationSender());
    ASSERT_EQ(n.userInfo.size(), 1u);
    auto it = n.userInfo.find("VLXAnalyticsConfigurationSetEnabledNotification");
    ASSERT_NE(it, n.userInfo.end());
    ASSERT_TRUE(it->second.isNumber());
    EXPECT_TRUE(it->second.asNumber()->isBoolean());
    // The index gives the value: post 0 was false, post 1 was true.
    EXPECT_EQ(it->second.boolValue(), i == 1);
  }
}

}  // namespace
