/*
 * Tests the layer between the identity and the platform's advertising classes. The engine-side
 * support object finds the bridge through the class registry, and the bridge asks the identifier
 * and tracking managers. Each test starts from freshly registered ad classes and reset shared
 * instances. It then removes registry entries or changes the identifier, tracking status, system
 * version or identifier provider to steer the answers. Finally it checks the values returned and
 * the monitor codes logged. Most tests build the support with init() after making those changes.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "measurement/config/APMDefaultIdentitySupport.h"
#include "measurement/config/APMPlatformIdentitySupport.h"
#include "measurement/base/APMMonitor.h"
#include "platform/adservices/advertising.h"
#include "platform/foundation/class_registry.h"
#include "platform/utilities/QPLAppEnvironmentUtil.h"
#include "tests/support/platform_fixture.h"

namespace {

using platform::ASIdentifierManager;
using platform::ATTrackingManager;

// A fixed identifier set on the identifier manager in the forwarding test; the tests only compare
// it for equality.
constexpr const char* kIDFA = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

class IdentitySupportTest : public vlx::test::PlatformTest {
 protected:
  // Registering again restores any class an earlier test removed from the registry, and the resets
  // drop shared instances so none carries over into this test.
  IdentitySupportTest() {
    platform::registerAdServicesClasses();
    APMRegisterPlatformIdentitySupport();
    APMPlatformIdentitySupport::resetSharedInstanceForTesting();
    APMDefaultIdentitySupport::resetSharedInstanceForTesting();
    ASIdentifierManager::sharedManager()->resetForTesting();
    ATTrackingManager::setTrackingAuthorizationStatus(0);
    QPLAppEnvironmentUtil::setSystemVersion("17.5");
  }
  // Restores the system version because tests lower it to 13.7, and resets the shared objects so
  // the next test does not start with this one's identifier or instances.
  ~IdentitySupportTest() override {
    ASIdentifierManager::sharedManager()->resetForTesting();
    APMPlatformIdentitySupport::resetSharedInstanceForTesting();
    APMDefaultIdentitySupport::resetSharedInstanceForTesting();
    QPLAppEnvironmentUtil::setSystemVersion("17.5");
  }
  // Collects monitor log entries so tests can count them by code and check their level and
  // message.
  APMMonitorCapture capture_;
};

// Each case states whether the version counts as 14 or later. The comparison is numeric, not
// textual: "100" passes though it sorts before "14" as text. A missing or empty field reads as
// zero, so "", ".14" and "13." fail while "14." passes. A field's leading digits are taken up to
// the first non-digit, so "14a.1" passes and "x14" fails.
TEST_F(IdentitySupportTest, VersionsCompareFieldByFieldAsNumbers) {
  struct Case {
    const char* version;
    bool atLeast14;
  } cases[] = {{"14", true},   {"14.0", true},  {"14.0.0", true}, {"14.0.1", true}, {"17.5", true},
               {"9.3", false}, {"13.7", false}, {"13.99.99", false}, {"100", true}, {"", false},
               {"14.", true},  {"13.", false},  {"14.0.0.1", true}, {"13.9.9.9", false}, {"14a.1", true},
               {"x14", false}, {"14..1", true}, {".14", false}};
  for (const auto& c : cases) {
    // Streaming the version names the failing case.
    EXPECT_EQ(APMDefaultIdentitySupport::isVersionAtLeast(c.version, 14), c.atLeast14) << c.version;
  }
}

// With the bridge class removed from the registry, init finds no bridge and every query falls back
// to the unavailable answers.
TEST_F(IdentitySupportTest, WithoutTheBridgeNothingIsAvailable) {
  platform::ClassRegistry::shared().removeClass(kAPMPlatformIdentitySupportClassName);
  auto support = APMDefaultIdentitySupport::init();
  EXPECT_EQ(support->platformIdentitySupport(), nullptr);
  EXPECT_FALSE(support->hasAppDataConsentStatus());
  EXPECT_FALSE(support->hasLimitedAdTracking());
  EXPECT_EQ(support->appDataConsentStatus(), kAPMAppDataConsentStatusUnavailable);
  EXPECT_EQ(support->resettableDeviceID(), std::nullopt);
  EXPECT_TRUE(support->limitedAdTracking());  // OS 14 or later: no identifier
  // Without the bridge, limited tracking depends only on the system version: true from 14 on,
  // false below.
  QPLAppEnvironmentUtil::setSystemVersion("13.7");
  EXPECT_FALSE(support->limitedAdTracking());
  // Only one entry is expected for the missing bridge, although several queries were made.
  auto logs = capture_.entriesWithCode(kAPMIdentitySupportCodeBridgeNotLinked);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, 4);
  EXPECT_EQ(logs[0].message,
            "VorlixVarErivuzororuIdentitySupport dependency is not currently linked. IDFA will not be accessible.");
}

// The identifier manager holds an identifier and an enabled tracking switch before init, so the
// bridge's answers are the platform's own values passed through.
TEST_F(IdentitySupportTest, BridgeForwardsThePlatformAnswers) {
  auto manager = ASIdentifierManager::sharedManager();
  manager->setAdvertisingIdentifier(kIDFA);
  manager->setAdvertisingTrackingEnabled(true);
  auto support = APMDefaultIdentitySupport::init();
  ASSERT_NE(support->platformIdentitySupport(), nullptr);
  // Init logs once that the bridge is linked and once that the ad framework is linked.
  EXPECT_EQ(capture_.entriesWithCode(kAPMIdentitySupportCodeBridgeLinked).size(), 1u);
  ASSERT_EQ(capture_.entriesWithCode(kAPMIdentitySupportCodeAdSupportLinked).size(), 1u);
  EXPECT_EQ(capture_.entriesWithCode(kAPMIdentitySupportCodeAdSupportLinked)[0].message,
            "The AdSupport Framework is linked.");
  EXPECT_TRUE(support->hasAppDataConsentStatus());
  EXPECT_TRUE(support->hasLimitedAdTracking());
  // Status 0 (not determined) is passed on as the platform gives it.
  EXPECT_EQ(support->appDataConsentStatus(), 0u);
  ATTrackingManager::setTrackingAuthorizationStatus(3);
  EXPECT_EQ(support->appDataConsentStatus(), 3u);
  // The argument is the wait allowed for the platform's answer; 10.0 leaves time for the fetch,
  // unlike the 0.01 used in the slow test.
  EXPECT_EQ(support->resettableDeviceID(10.0), kIDFA);
  EXPECT_FALSE(support->limitedAdTracking());

  // OS 14 or later: the all-zero identifier means limited, whatever the tracking switch says.
  manager->setAdvertisingIdentifier(platform::kZeroAdvertisingIdentifier);
  EXPECT_EQ(support->resettableDeviceID(10.0), platform::kZeroAdvertisingIdentifier);
  EXPECT_TRUE(support->limitedAdTracking());
  // Below 14 the platform's switch decides.
  QPLAppEnvironmentUtil::setSystemVersion("13.7");
  EXPECT_FALSE(support->limitedAdTracking());
  manager->setAdvertisingTrackingEnabled(false);
  EXPECT_TRUE(support->limitedAdTracking());
}

// Only the ad framework classes are removed, so the bridge exists yet has nothing to ask: it logs
// the help message once and answers unavailable for every query.
TEST_F(IdentitySupportTest, MissingAdFrameworkClassesAreAnsweredAsUnavailable) {
  platform::ClassRegistry::shared().removeClass(platform::kASIdentifierManagerClassName);
  platform::ClassRegistry::shared().removeClass(platform::kATTrackingManagerClassName);
  auto support = APMDefaultIdentitySupport::init();
  ASSERT_NE(support->platformIdentitySupport(), nullptr);
  auto logs = capture_.entriesWithCode(kAPMIdentitySupportCodeAdSupportNotLinked);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, 4);
  EXPECT_EQ(logs[0].message, std::string("The AdSupport Framework is not currently linked. Some features will not "
                                         "function properly. Learn more at ") +
                                 kAPMAdSupportHelpURL);
  EXPECT_FALSE(support->hasAppDataConsentStatus());
  EXPECT_EQ(support->appDataConsentStatus(), kAPMAppDataConsentStatusUnavailable);
  EXPECT_FALSE(support->hasLimitedAdTracking());
  EXPECT_EQ(support->resettableDeviceID(10.0), std::nullopt);
}

// The provider blocks on the condition variable until open is set, so a fetch hangs; each
// short-wait call returns whatever was fetched before.
TEST_F(IdentitySupportTest, SlowPlatformYieldsThePreviousIdentifier) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::string next = "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA";
  ASIdentifierManager::sharedManager()->setAdvertisingIdentifierProvider([&] {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return open; });
    return next;
  });
  auto support = APMDefaultIdentitySupport::init();

  // First call: the platform does not answer in time and there is no earlier value.
  EXPECT_EQ(support->resettableDeviceID(0.01), std::nullopt);
  // A second caller while the fetch hangs queues nothing new.
  EXPECT_EQ(support->resettableDeviceID(0.01), std::nullopt);
  {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
  }
  cv.notify_all();
  // Draining the queue lets the released fetch finish and store its value before the next read.
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(support->resettableDeviceID(10.0), "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA");

  // Slow again with a new value: the caller gets the previous one.
  {
    std::lock_guard<std::mutex> lock(mu);
    open = false;
    next = "BBBBBBBB-BBBB-4BBB-8BBB-BBBBBBBBBBBB";
  }
  // The fetch is blocked again, so the 0.01 wait expires and the stored earlier value is returned
  // instead of the new one.
  EXPECT_EQ(support->resettableDeviceID(0.01), "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA");
  {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(support->resettableDeviceID(10.0), "BBBBBBBB-BBBB-4BBB-8BBB-BBBBBBBBBBBB");
  // Clears the provider, whose lambda holds references to this test's locals, so no later call
  // runs it after they are gone.
  ASIdentifierManager::sharedManager()->setAdvertisingIdentifierProvider(nullptr);
}

// Repeated calls return the same object, and the default support's bridge is the platform
// support's shared instance, cast to the interface.
TEST_F(IdentitySupportTest, SharedInstancesAreMadeOnce) {
  EXPECT_EQ(APMDefaultIdentitySupport::sharedInstance(), APMDefaultIdentitySupport::sharedInstance());
  EXPECT_EQ(APMPlatformIdentitySupport::sharedInstance(), APMPlatformIdentitySupport::sharedInstance());
  EXPECT_EQ(APMDefaultIdentitySupport::sharedInstance()->platformIdentitySupport(),
            std::static_pointer_cast<APMIdentitySupport>(APMPlatformIdentitySupport::sharedInstance()));
  // The shared default support runs its work on a queue labelled with its class name.
  EXPECT_EQ(APMDefaultIdentitySupport::sharedInstance()->queue()->label(), "APMDefaultIdentitySupport");
}

}  // namespace
