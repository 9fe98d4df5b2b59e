/*
 * Tests the advertising manager, the tracking status, the registry entries, UUID text and the
 * install probes. All of these are process-wide state, so one test would otherwise leak into the
 * next. The fixture registers the classes and resets the manager and the status before each test.
 * It resets the manager and the probes again after each test.
 */
#include "platform/adservices/advertising.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "platform/adservices/install_probes.h"
#include "platform/security/uuid.h"
#include "platform/foundation/class_registry.h"
#include "platform/security/secure_random.h"
#include "tests/support/platform_fixture.h"

namespace platform {
namespace {

class AdServicesTest : public vlx::test::PlatformTest {
 protected:
  AdServicesTest() {
    registerAdServicesClasses();
    ASIdentifierManager::sharedManager()->resetForTesting();
    ATTrackingManager::setTrackingAuthorizationStatus(kATTrackingManagerAuthorizationStatusNotDetermined);
  }
  // The probes are reset only on teardown. Each test may change them freely, and the next test
  // still starts from the bundle's default receipt path and no images.
  ~AdServicesTest() override {
    ASIdentifierManager::sharedManager()->resetForTesting();
    InstallProbes::resetAppStoreReceiptPath();
    InstallProbes::setLoadedImages({});
  }
};

// Accepts only the 8-4-4-4-12 layout, with dashes at 8, 13, 18 and 23 and uppercase hex elsewhere.
// A lowercase "a" at index 0 returns false.
bool isUpperUUID(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'A' && s[i] <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Reaches both classes by name through the registry. It then removes them one at a time: a removed
// class is gone, and its class method answers nothing, while the other class stays.
TEST_F(AdServicesTest, ClassesAreReachedByNameAndCanBeRemoved) {
  auto& registry = ClassRegistry::shared();
  auto manager = registry.callClassMethod(kASIdentifierManagerClassName, kSharedManagerSelector);
  ASSERT_TRUE(manager.has_value());
  // The registry hands out the very shared instance, so the two pointers compare equal.
  EXPECT_EQ(manager->instanceAs<ASIdentifierManager>(), ASIdentifierManager::sharedManager());
  EXPECT_TRUE(registry.instancesRespondToSelector(kASIdentifierManagerClassName, kAdvertisingIdentifierSelector));
  EXPECT_TRUE(
      registry.instancesRespondToSelector(kASIdentifierManagerClassName, kIsAdvertisingTrackingEnabledSelector));

  ATTrackingManager::setTrackingAuthorizationStatus(kATTrackingManagerAuthorizationStatusAuthorized);
  auto status = registry.callClassMethod(kATTrackingManagerClassName, kTrackingAuthorizationStatusSelector);
  ASSERT_TRUE(status.has_value() && status->asNumber());
  // Authorized is 3 in the enum, and the registry answers it as an unsigned number.
  EXPECT_EQ(status->asNumber()->uint64Value(), 3u);

  EXPECT_TRUE(registry.removeClass(kATTrackingManagerClassName));
  EXPECT_FALSE(registry.hasClass(kATTrackingManagerClassName));
  EXPECT_FALSE(registry.callClassMethod(kATTrackingManagerClassName, kTrackingAuthorizationStatusSelector));
  EXPECT_TRUE(registry.hasClass(kASIdentifierManagerClassName));
  EXPECT_TRUE(registry.removeClass(kASIdentifierManagerClassName));
  EXPECT_FALSE(registry.callClassMethod(kASIdentifierManagerClassName, kSharedManagerSelector));
}

// 7 is outside the enum, yet it is stored and answered unchanged. Setting 0 after 3 shows the
// status can go back to NotDetermined.
TEST_F(AdServicesTest, TrackingStatusStartsNotDeterminedAndPassesAnyValueThrough) {
  EXPECT_EQ(ATTrackingManager::trackingAuthorizationStatus(), kATTrackingManagerAuthorizationStatusNotDetermined);
  for (uint64_t status : {1u, 2u, 3u, 0u, 7u}) {
    ATTrackingManager::setTrackingAuthorizationStatus(status);
    EXPECT_EQ(ATTrackingManager::trackingAuthorizationStatus(), status);
  }
}

TEST_F(AdServicesTest, ManagerStartsWithoutTrackingAndAnswersWhatIsSet) {
  auto manager = ASIdentifierManager::sharedManager();
  EXPECT_EQ(manager->advertisingIdentifier(), kZeroAdvertisingIdentifier);
  EXPECT_FALSE(manager->isAdvertisingTrackingEnabled());

  manager->setAdvertisingIdentifier("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  manager->setAdvertisingTrackingEnabled(true);
  EXPECT_EQ(manager->advertisingIdentifier(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_TRUE(manager->isAdvertisingTrackingEnabled());

  manager->resetForTesting();
  EXPECT_EQ(manager->advertisingIdentifier(), kZeroAdvertisingIdentifier);
  EXPECT_FALSE(manager->isAdvertisingTrackingEnabled());
}

TEST_F(AdServicesTest, ProviderAnswersInPlaceOfTheStoredIdentifierWithoutHoldingTheLock) {
  auto manager = ASIdentifierManager::sharedManager();
  int calls = 0;
  // The provider calls back into the manager: it would deadlock if the lock were held.
  manager->setAdvertisingIdentifierProvider([&] {
    ++calls;
    manager->setAdvertisingTrackingEnabled(true);
    return std::string("11111111-2222-4333-8444-555555555555");
  });
  // The provider's answer replaces the stored zero identifier, and its call to
  // setAdvertisingTrackingEnabled is visible afterwards.
  EXPECT_EQ(manager->advertisingIdentifier(), "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(manager->isAdvertisingTrackingEnabled());
  // Passing nullptr clears the provider. The next read answers the stored identifier again, and
  // the call count stays at 1.
  manager->setAdvertisingIdentifierProvider(nullptr);
  EXPECT_EQ(manager->advertisingIdentifier(), kZeroAdvertisingIdentifier);
  EXPECT_EQ(calls, 1);
}

// Three readers poll while the main thread alternates two identifiers 2000 times. Any read outside
// the written set, such as a torn string, counts as bad. The zero identifier is in the set because
// readers may read before the first write.
TEST_F(AdServicesTest, ConcurrentReadersSeeOnlyWrittenIdentifiers) {
  auto manager = ASIdentifierManager::sharedManager();
  const std::set<std::string> written = {kZeroAdvertisingIdentifier, "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA",
                                         "BBBBBBBB-BBBB-4BBB-8BBB-BBBBBBBBBBBB"};
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (!written.count(manager->advertisingIdentifier())) bad.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    manager->setAdvertisingIdentifier(i % 2 ? "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA"
                                            : "BBBBBBBB-BBBB-4BBB-8BBB-BBBBBBBBBBBB");
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// Runs the same checks with the secure random source working and then failing. Each of 100 strings
// must be uppercase UUID text, with version digit 4 at index 14 and variant digit 8, 9, A or B at
// index 19. All 100 must differ.
TEST_F(AdServicesTest, UUIDStringsAreVersionFourAndDistinctEvenWhenSecureRandomFails) {
  for (bool failing : {false, true}) {
    setSecureRandomFailureForTesting(failing);
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
      std::string uuid = makeUUIDString();
      ASSERT_TRUE(isUpperUUID(uuid)) << uuid;
      EXPECT_EQ(uuid[14], '4');
      EXPECT_NE(std::string("89AB").find(uuid[19]), std::string::npos) << uuid;
      seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 100u);
  }
  setSecureRandomFailureForTesting(false);
}

// Setting std::nullopt is not the same as resetting. Setting it answers no path at all, while
// resetting goes back to the path built from the bundle directory.
TEST_F(AdServicesTest, ReceiptPathDefaultsToTheMainBundleAndCanBeOverriddenOrRemoved) {
  EXPECT_EQ(InstallProbes::appStoreReceiptPath(), env().bundleDirectory() + "/StoreKit/receipt");
  InstallProbes::setAppStoreReceiptPath("/somewhere/StoreKit/sandboxReceipt");
  EXPECT_EQ(InstallProbes::appStoreReceiptPath(), "/somewhere/StoreKit/sandboxReceipt");
  InstallProbes::setAppStoreReceiptPath(std::nullopt);
  EXPECT_FALSE(InstallProbes::appStoreReceiptPath().has_value());
  InstallProbes::resetAppStoreReceiptPath();
  EXPECT_EQ(InstallProbes::appStoreReceiptPath(), env().bundleDirectory() + "/StoreKit/receipt");
}

// An empty buffer keeps its place, and the order 1,2,3 / empty / 9 is kept as given.
TEST_F(AdServicesTest, LoadedImagesAreNoneUntilSetAndKeepTheirBytesAndOrder) {
  EXPECT_TRUE(InstallProbes::loadedImages().empty());
  InstallProbes::setLoadedImages({Data{1, 2, 3}, Data{}, Data{9}});
  auto images = InstallProbes::loadedImages();
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(*images[0], (Data{1, 2, 3}));
  EXPECT_TRUE(images[1]->empty());
  EXPECT_EQ(*images[2], (Data{9}));
  // A later replacement does not change buffers already handed out.
  InstallProbes::setLoadedImages({});
  EXPECT_EQ(*images[0], (Data{1, 2, 3}));
  EXPECT_TRUE(InstallProbes::loadedImages().empty());
}

}  // namespace
}  // namespace platform
