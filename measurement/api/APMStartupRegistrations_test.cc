#include "measurement/api/APMStartupRegistrations.h"

#include <gtest/gtest.h>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMMonitorDependencies.h"
#include "measurement/config/APMAEU.h"
#include "measurement/config/APMPlatformIdentitySupport.h"
#include "measurement/engine/APMAnalyticsState.h"
#include "platform/foundation/class_registry.h"
#include "platform/foundation/file_system.h"
#include "platform/utilities/QPLAppEnvironmentUtil.h"
#include "measurement/testing/engine_fixture.h"
#include "tests/support/platform_fixture.h"

namespace {

class APMStartupRegistrationsTest : public vlx::test::PlatformTest {
 protected:
  ~APMStartupRegistrationsTest() override {
    APMMonitorDependencies::setIsFASHook(nullptr);
    QPLAppEnvironmentUtil::setDeviceModel("iPhone15,2");
  }
  // Makes the app look like an App Store install: a device, a store receipt and the store's
  // signature folder in the bundle.
  void becomeStoreInstall() {
    QPLAppEnvironmentUtil::setDeviceModel("iPhone15,2");
    ASSERT_TRUE(platform::FileSystem::current().writeFile(env().bundleDirectory() + "/SC_Info", "x", true, nullptr));
    APMAEU::resetForTesting();
    ASSERT_TRUE(APMAEU::isFAS());
  }
};

TEST_F(APMStartupRegistrationsTest, MonitorAsksTheIdentitySupportsStoreCheckOnceRegistered) {
  becomeStoreInstall();
  // Without the registrations the monitor cannot know: it answers NO and honours the switch.
  EXPECT_FALSE(APMMonitorDependencies::isFAS());

  APMRunStartupRegistrations();
  EXPECT_TRUE(platform::ClassRegistry::shared().hasClass(kAPMPlatformIdentitySupportClassName));
  EXPECT_TRUE(APMMonitorDependencies::isFAS());
  // A store install ignores the debug switch.
  APMMonitor::sharedMonitor()->setDebugModeEnabled(true);
  EXPECT_FALSE(APMMonitor::sharedMonitor()->isDebugModeEnabled());

  // The check is asked each time, not copied at registration.
  ASSERT_TRUE(platform::FileSystem::current().removeItem(env().bundleDirectory() + "/SC_Info", nullptr));
  EXPECT_FALSE(APMMonitorDependencies::isFAS());
  APMMonitor::sharedMonitor()->setDebugModeEnabled(true);
  EXPECT_TRUE(APMMonitor::sharedMonitor()->isDebugModeEnabled());
  APMMonitor::sharedMonitor()->setDebugModeEnabled(false);
}

// The engine fixture runs the registrations as the app's start-up does.
class EngineFixtureTest : public vlx::test::EngineTest {
 protected:
  ~EngineFixtureTest() override { APMMonitorDependencies::setIsFASHook(nullptr); }
};

TEST_F(EngineFixtureTest, HasTheStartupRegistrations) {
  EXPECT_TRUE(platform::ClassRegistry::shared().hasClass(kAPMPlatformIdentitySupportClassName));
  QPLAppEnvironmentUtil::setDeviceModel("iPhone15,2");
  ASSERT_TRUE(platform::FileSystem::current().writeFile(env().bundleDirectory() + "/SC_Info", "x", true, nullptr));
  APMAEU::resetForTesting();
  EXPECT_TRUE(APMMonitorDependencies::isFAS());
}

TEST_F(EngineFixtureTest, RecordsTheFrontEndsLoadTime) {
  EXPECT_EQ(APMAnalyticsState::loadTimestamp(), vlx::test::TestEnvironmentOptions().wallStart);
  clock().advance(30);
  APMRunStartupRegistrations();
  EXPECT_EQ(APMAnalyticsState::loadTimestamp(), vlx::test::TestEnvironmentOptions().wallStart + 30);
}

}  // namespace
