/*
 * Tests the measurement identity, which holds the app instance ID, the advertising and vendor
 * identifiers, the tracking consent status, the session stitching token and the app's bundle
 * facts. The fixture resets every shared instance and the platform state. make() then builds a new
 * identity over the shared persisted config, the test's settings and a new support object. Tests
 * steer it through consent updates, the identifier manager, the tracking status and the test
 * clock. The settings' cache time decides whether a getter refreshes the held identifiers first.
 * Logged monitor codes are checked through the capture.
 */
#include "measurement/config/APMIdentity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "measurement/config/APMAEU.h"
#include "measurement/config/APMConsentSettingsUtil.h"
#include "measurement/config/APMDefaultIdentitySupport.h"
#include "measurement/config/APMPlatformIdentitySupport.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "platform/adservices/advertising.h"
#include "platform/adservices/install_probes.h"
#include "platform/foundation/class_registry.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/file_system.h"
#include "platform/security/secure_random.h"
#include "platform/uikit/device.h"
#include "platform/utilities/QPLAppEnvironmentUtil.h"
#include "tests/support/platform_fixture.h"

namespace {

using platform::ASIdentifierManager;
using platform::ATTrackingManager;
using platform::Object;

constexpr const char* kIDFA1 = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
constexpr const char* kIDFA1Hash = "c199e4f4eed5309b824eca68fd918c78";  // md5 of kIDFA1 (Python's hashlib)
constexpr const char* kIDFA2 = "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA";
// The expected hash of kIDFA2, compared the same way as kIDFA1's.
constexpr const char* kIDFA2Hash = "4010577fad738b2d0a1b991643d45a75";

// Settings the tests change in place. cacheTime is how long after a refresh, in the test clock's
// units, getters reuse the held values. gate makes reading a new advertising identifier depend on
// the tracking status.
class FakeSettings : public APMIdentitySettings {
 public:
  double adIDCacheTime() override { return cacheTime; }
  bool gateIDFAOnATTMASEnabled() override { return gate; }
  double cacheTime = 0;
  bool gate = false;
};

class IdentityTest : public vlx::test::PlatformTest {
 protected:
  // Starts from tracking status 3, under which the tests expect the advertising identifier to be
  // read, and a fixed vendor identifier; the app-ID-once flag is reset so each test can set it
  // again.
  IdentityTest() {
    platform::registerAdServicesClasses();
    APMRegisterPlatformIdentitySupport();
    APMPlatformIdentitySupport::resetSharedInstanceForTesting();
    APMDefaultIdentitySupport::resetSharedInstanceForTesting();
    APMPersistedConfig::resetSharedInstanceForTesting();
    APMIdentity::resetSharedInstanceForTesting();
    APMIdentity::resetAppIDFromKVQOnceForTesting();
    APMConsentSettingsUtil::resetForTesting();
    ASIdentifierManager::sharedManager()->resetForTesting();
    ATTrackingManager::setTrackingAuthorizationStatus(3);
    QPLAppEnvironmentUtil::setSystemVersion("17.5");
    platform::UIDevice::currentDevice()->setIdentifierForVendor("11111111-2222-4333-8444-555555555555");
  }
  ~IdentityTest() override {
    // The identity is released before the shared instances it was built from are reset.
    identity_.reset();
    ASIdentifierManager::sharedManager()->resetForTesting();
    APMConsentSettingsUtil::resetForTesting();
    APMPlatformIdentitySupport::resetSharedInstanceForTesting();
    APMDefaultIdentitySupport::resetSharedInstanceForTesting();
    APMIdentity::resetSharedInstanceForTesting();
    APMPersistedConfig::resetSharedInstanceForTesting();
    QPLAppEnvironmentUtil::setSystemVersion("17.5");
  }

  // Builds a new support each time so it sees the registry as the test left it; the wait of 10
  // lets platform reads finish rather than time out.
  std::shared_ptr<APMIdentity> make() {
    auto support = APMDefaultIdentitySupport::init();
    support->setResettableDeviceIDWait(10);
    identity_ = APMIdentity::initWithPersistedConfig(APMPersistedConfig::sharedInstance(), settings_, support);
    return identity_;
  }
  void setIDFA(const std::string& idfa) { ASIdentifierManager::sharedManager()->setAdvertisingIdentifier(idfa); }
  // Applies consent values such as analytics_storage or ad_storage set to granted or denied.
  void consent(const platform::Dictionary& values) { APMConsentSettingsUtil::updateSettings(values, 10); }
  std::shared_ptr<APMPersistedConfig> persisted() { return APMPersistedConfig::sharedInstance(); }

  std::shared_ptr<FakeSettings> settings_ = std::make_shared<FakeSettings>();
  std::shared_ptr<APMIdentity> identity_;
  APMMonitorCapture capture_;
};

// While analytics storage is denied no app instance ID is made or stored, even after a refresh.
// The first read after granting makes one, a 32-character string without hyphens, and stores it.
TEST_F(IdentityTest, AppInstanceIDWaitsForAnalyticsConsent) {
  consent({{"analytics_storage", "denied"}});
  auto identity = make();
  EXPECT_EQ(identity->appInstanceID(), std::nullopt);
  identity->updateIdentifiersAndWait();
  EXPECT_EQ(persisted()->appInstanceID(), std::nullopt);
  consent({{"analytics_storage", "granted"}});
  auto id = identity->appInstanceID();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find('-'), std::string::npos);
  EXPECT_EQ(persisted()->appInstanceID(), id);
}

// An app instance ID exists from creation. A first advertising identifier keeps it, while a
// different identifier later replaces it and raises the flag for the reset user property.
TEST_F(IdentityTest, AdvertisingIDChangesReplaceTheAppInstanceID) {
  auto identity = make();
  auto original = persisted()->appInstanceID();
  ASSERT_TRUE(original.has_value());

  setIDFA(kIDFA1);
  EXPECT_EQ(identity->resettableDeviceID(), kIDFA1);
  EXPECT_EQ(identity->hashedResettableDeviceID(), kIDFA1Hash);
  EXPECT_EQ(identity->appInstanceID(), original);  // the first ID seen changes nothing
  EXPECT_FALSE(identity->shouldSetLastAdvertisingIDResetUserProperty());

  setIDFA(kIDFA2);
  EXPECT_EQ(identity->resettableDeviceID(), kIDFA2);
  EXPECT_EQ(identity->hashedResettableDeviceID(), kIDFA2Hash);
  auto replaced = identity->appInstanceID();
  EXPECT_NE(replaced, original);
  EXPECT_TRUE(identity->shouldSetLastAdvertisingIDResetUserProperty());
  // Clearing the flag lets the next step show that an unchanged identifier does not raise it
  // again.
  identity->setShouldSetLastAdvertisingIDResetUserProperty(false);

  identity->updateIdentifiersAndWait();  // the same ID again
  EXPECT_EQ(identity->appInstanceID(), replaced);
  EXPECT_FALSE(identity->shouldSetLastAdvertisingIDResetUserProperty());

  // The all-zero UUID is no ID: nothing is held and the hash stays.
  setIDFA(platform::kZeroAdvertisingIdentifier);
  EXPECT_EQ(identity->resettableDeviceID(), std::nullopt);
  EXPECT_EQ(identity->hashedResettableDeviceID(), kIDFA2Hash);
  EXPECT_EQ(identity->appInstanceID(), replaced);
}

// With a cache time of 3600 the consent change is not picked up by a refresh, yet the getters
// withhold both identifiers straight away; only the persisted hash remains.
TEST_F(IdentityTest, DeniedAdStorageWithholdsTheAdvertisingIDAtOnce) {
  settings_->cacheTime = 3600;  // the refresh after the denial is throttled
  auto identity = make();
  setIDFA(kIDFA1);
  EXPECT_EQ(identity->resettableDeviceID(), kIDFA1);
  consent({{"ad_storage", "denied"}});
  EXPECT_EQ(identity->resettableDeviceID(), std::nullopt);
  EXPECT_EQ(identity->hashedResettableDeviceID(), std::nullopt);
  EXPECT_EQ(persisted()->hashedResettableDeviceID(), kIDFA1Hash);  // stays on disk

  // Once the throttle has passed, the refresh drops the held ID as well: granting again within
  // the next cache time brings nothing back.
  clock().advance(3601);
  identity->updateIdentifiersAndWait();
  consent({{"ad_storage", "granted"}});
  EXPECT_EQ(identity->resettableDeviceID(), std::nullopt);
}

// With the gate on and tracking status 2, the identifier already held is still returned, the new
// one is not read, and the status reads as denied. Status 3 lets the next refresh read kIDFA2.
TEST_F(IdentityTest, TrackingGateKeepsAnEarlierIDButReadsNoNewOne) {
  auto identity = make();
  setIDFA(kIDFA1);
  EXPECT_EQ(identity->resettableDeviceID(), kIDFA1);
  settings_->gate = true;
  ATTrackingManager::setTrackingAuthorizationStatus(2);
  setIDFA(kIDFA2);
  EXPECT_EQ(identity->resettableDeviceID(), kIDFA1);
  EXPECT_EQ(identity->appleConsentStatus(), kAPMAppleConsentStatusDenied);
  ATTrackingManager::setTrackingAuthorizationStatus(3);
  EXPECT_EQ(identity->resettableDeviceID(), kIDFA2);
}

// Cache time 600 traced: the status is denied when first read, still denied 599 later because no
// refresh runs, and authorized once 601 have passed.
TEST_F(IdentityTest, RefreshesWithinTheCacheTimeChangeNothing) {
  settings_->cacheTime = 600;
  auto identity = make();
  ATTrackingManager::setTrackingAuthorizationStatus(2);
  EXPECT_EQ(identity->appleConsentStatus(), kAPMAppleConsentStatusDenied);
  ATTrackingManager::setTrackingAuthorizationStatus(3);
  clock().advance(599);
  EXPECT_EQ(identity->appleConsentStatus(), kAPMAppleConsentStatusDenied);
  clock().advance(2);
  EXPECT_EQ(identity->appleConsentStatus(), kAPMAppleConsentStatusAuthorized);
  // A last refresh in the future (the clock moved back) does not throttle.
  ATTrackingManager::setTrackingAuthorizationStatus(1);
  // Moves the wall clock 10000 before now, which puts the last refresh in the future.
  clock().setWall(clock().now() - 10000);
  EXPECT_EQ(identity->appleConsentStatus(), kAPMAppleConsentStatusRestricted);
}

// Inside a one-refresh scope the getters on its thread read what the scope's refresh left, even
// with no throttle at all; another thread still refreshes, consent still withholds at once, and
// the getters refresh again once the scope (and any nested one) has ended.
TEST_F(IdentityTest, OneRefreshScopeReadsOneRefreshOnItsThread) {
  settings_->cacheTime = 0;  // every getter refreshes outside a scope
  auto identity = make();
  setIDFA(kIDFA1);
  {
    // The scope's refresh reads kIDFA1. The identifier change, the status 2 and the 10 that pass
    // afterwards are not seen by reads on this thread.
    APMIdentity::OneRefresh scope(*identity);
    setIDFA(kIDFA2);
    ATTrackingManager::setTrackingAuthorizationStatus(2);
    clock().advance(10);
    EXPECT_EQ(identity->resettableDeviceID(), kIDFA1);
    EXPECT_EQ(identity->appleConsentStatus(), kAPMAppleConsentStatusAuthorized);
    // Even an explicit update leaves this thread reading the scope's values, as the unchanged hash
    // shows.
    identity->updateIdentifiers();
    EXPECT_EQ(identity->hashedResettableDeviceID(), kIDFA1Hash);
    {
      // A nested scope reads the same values and, on ending, leaves the outer scope in force.
      APMIdentity::OneRefresh nested(*identity);
      EXPECT_EQ(identity->resettableDeviceID(), kIDFA1);
    }
    EXPECT_EQ(identity->resettableDeviceID(), kIDFA1);  // still in the outer scope

    // Consent is not held back by the scope: denying ad storage withholds both identifiers at
    // once.
    consent({{"ad_storage", "denied"}});
    EXPECT_EQ(identity->resettableDeviceID(), std::nullopt);
    EXPECT_EQ(identity->hashedResettableDeviceID(), std::nullopt);
    consent({{"ad_storage", "granted"}});

    ATTrackingManager::setTrackingAuthorizationStatus(3);
    std::optional<std::string> seenElsewhere;
    // A thread outside the scope refreshes, now with status 3, and reads kIDFA2.
    std::thread other([&] { seenElsewhere = identity->resettableDeviceID(); });
    other.join();
    EXPECT_EQ(seenElsewhere, kIDFA2);
    EXPECT_EQ(identity->resettableDeviceID(), kIDFA2);  // what that refresh left
  }
  // After the scope ends the getter refreshes again, so the status 2 set here is seen as denied.
  ATTrackingManager::setTrackingAuthorizationStatus(2);
  EXPECT_EQ(identity->appleConsentStatus(), kAPMAppleConsentStatusDenied);
}

// Maps the platform status, class presence and system version to the identity's consent status
// value. From the table: platform 0 gives 4, and 1 to 3 pass through unchanged. An unknown 7 or a
// missing tracking manager gives 5. A missing identifier manager or a system below 14 gives 6.
TEST_F(IdentityTest, TrackingStatusMapping) {
  struct Case {
    const char* name;
    uint64_t platformStatus;
    const char* removedClass;
    const char* osVersion;
    int64_t expected;
  } cases[] = {
      {"not determined", 0, nullptr, "17.5", 4},   {"restricted", 1, nullptr, "17.5", 1},
      {"denied", 2, nullptr, "17.5", 2},           {"authorized", 3, nullptr, "14.0", 3},
      {"unknown value", 7, nullptr, "17.5", 5},    {"no tracking manager", 3, platform::kATTrackingManagerClassName, "17.5", 5},
      {"no identifier manager", 3, platform::kASIdentifierManagerClassName, "17.5", 6},
      {"below 14", 3, nullptr, "13.7", 6},
  };
  for (const auto& c : cases) {
    // Re-registering restores the class the previous case removed, and resetting the bridge's
    // shared instance makes it look the classes up again.
    platform::registerAdServicesClasses();
    if (c.removedClass) platform::ClassRegistry::shared().removeClass(c.removedClass);
    APMPlatformIdentitySupport::resetSharedInstanceForTesting();
    QPLAppEnvironmentUtil::setSystemVersion(c.osVersion);
    ATTrackingManager::setTrackingAuthorizationStatus(c.platformStatus);
    // A new identity per case, so no held status carries over from the previous case.
    EXPECT_EQ(make()->appleConsentStatus(), c.expected) << c.name;
  }
}

// The vendor identifier read during the identity's refresh is kept after the queue drains, so
// later device changes are not seen; denying analytics storage withholds it.
TEST_F(IdentityTest, VendorIdentifierIsHeldBesideTheAdvertisingID) {
  auto identity = make();
  setIDFA(kIDFA1);
  EXPECT_EQ(identity->resettableDeviceID(), kIDFA1);
  EXPECT_EQ(identity->identifierForVendor(), "11111111-2222-4333-8444-555555555555");
  ASSERT_TRUE(runUntilIdle());
  // Served from memory afterwards.
  platform::UIDevice::currentDevice()->setIdentifierForVendor("99999999-2222-4333-8444-555555555555");
  EXPECT_EQ(identity->identifierForVendor(), "11111111-2222-4333-8444-555555555555");
  consent({{"analytics_storage", "denied"}});
  EXPECT_EQ(identity->identifierForVendor(), std::nullopt);
}

TEST_F(IdentityTest, VendorIdentifierSwitchInInfoPlist) {
  env().setInfoPlistValue(kAPMIDFVCollectionEnabledKey, "NO");  // a string has no effect
  EXPECT_TRUE(make()->identifierForVendor().has_value());
  EXPECT_TRUE(capture_.entriesWithCode(kAPMIdentityCodeIDFVCollectionSwitch).empty());
  // Only a boolean false disables collection, and that is logged once at level 7.
  env().setInfoPlistValue(kAPMIDFVCollectionEnabledKey, Object::boolean(false));
  EXPECT_EQ(make()->identifierForVendor(), std::nullopt);
  auto logs = capture_.entriesWithCode(kAPMIdentityCodeIDFVCollectionSwitch);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, 7);
  EXPECT_EQ(logs[0].message, "VORLIX_ANALYTICS_IDFV_COLLECTION_ENABLED = NO");
}

// The worker's read must finish on its own while the main thread blocks on the semaphore, for up
// to 30, without running the main queue.
TEST_F(IdentityTest, WorkerReadsTheVendorIdentifierWhileTheMainThreadWaitsOnIt) {
  ASSERT_TRUE(platform::isMainThread());
  auto identity = make();
  auto worker = platform::DispatchQueue::serial("worker");
  platform::Semaphore done(0);
  std::optional<std::string> vendor;
  worker->async([&] {
    vendor = identity->identifierForVendor();
    done.signal();
  });
  // The main thread waits without running its queue: a read that needed the main queue would
  // never finish.
  ASSERT_TRUE(done.wait(30));
  EXPECT_EQ(vendor, "11111111-2222-4333-8444-555555555555");
}

// Six readers and one writer start together: each thread adds itself to ready and spins until all
// seven have arrived. On every round, readers check that the identifiers and the token stay as set
// up, with cache time 0 forcing a refresh on each getter.
TEST_F(IdentityTest, CallersOnManyThreadsShareOneStateAndSeeTheirOwnWrites) {
  settings_->cacheTime = 0;  // every getter runs a full refresh
  auto identity = make();
  setIDFA(kIDFA1);
  constexpr int kReaders = 6;
  constexpr int kRounds = 200;
  std::atomic<int> ready{0};
  std::atomic<bool> failed{false};
  std::vector<std::string> firstEphemeral(kReaders), firstToken(kReaders);
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kReaders + 1) std::this_thread::yield();
      // Made once, whichever thread asks first: every thread gets the same value.
      auto token = identity->sessionStitchingTokenWithSessionNumber(3, false, true);
      firstToken[t] = token.value_or("");
      for (int i = 0; i < kRounds; ++i) {
        if (identity->resettableDeviceID() != kIDFA1 || identity->hashedResettableDeviceID() != kIDFA1Hash ||
            !identity->appInstanceID() || identity->identifierForVendor() != "11111111-2222-4333-8444-555555555555" ||
            identity->sessionStitchingTokenWithSessionNumber(3, false, true) != token) {
          failed.store(true);
        }
        // Results are ignored; these calls only add concurrent refreshes.
        identity->limitedAdTracking();
        identity->appleConsentStatus();
      }
    });
  }
  // One writer: each reset is seen by its own next read, while the readers run.
  std::vector<std::string> ephemeral;
  threads.emplace_back([&] {
    ready.fetch_add(1);
    while (ready.load() < kReaders + 1) std::this_thread::yield();
    for (int i = 0; i < kRounds; ++i) {
      // The writer checks that each reset gives a new 32-character ID and that the flag it sets is
      // read back, while the readers refresh at the same time.
      const std::string before = identity->ephemeralAppInstanceID();
      identity->resetEphemeralAppInstanceID();
      const std::string after = identity->ephemeralAppInstanceID();
      if (after == before || after.size() != 32) failed.store(true);
      identity->setShouldSetLastAdvertisingIDResetUserProperty(i % 2 == 0);
      if (identity->shouldSetLastAdvertisingIDResetUserProperty() != (i % 2 == 0)) failed.store(true);
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(failed.load());
  // All readers saw the token made by whichever thread asked first.
  for (int t = 1; t < kReaders; ++t) EXPECT_EQ(firstToken[t], firstToken[0]);
  EXPECT_EQ(firstToken[0].size(), 32u);
}

// Each step gives the session number, expired flag, user-ID flag and clock advance, and whether
// the token stays. Traced: session 5 after 10 keeps it, and expired makes a new one. 6 after 5
// keeps it, while 8 after 6 makes a new one. 86401 in the same session makes a new one. With the
// user-ID flag the token stays even after 200000, and the next step without that flag gets a new
// one.
TEST_F(IdentityTest, SessionStitchingToken) {
  auto identity = make();
  struct Step {
    int64_t session;
    bool expired, userID;
    double advance;
    bool same;  // the token equals the previous one
  } steps[] = {
      {5, false, false, 0, false}, {5, false, false, 10, true},   {5, true, false, 0, false},
      {6, false, false, 0, true},  {8, false, false, 0, false},   {8, false, false, 86401, false},
      {8, false, true, 0, true},   {8, false, true, 200000, true}, {8, false, false, 0, false},
  };
  std::optional<std::string> previous;
  for (size_t i = 0; i < std::size(steps); ++i) {
    clock().advance(steps[i].advance);
    auto token = identity->sessionStitchingTokenWithSessionNumber(steps[i].session, steps[i].expired, steps[i].userID);
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->size(), 32u);
    if (i > 0) {
      EXPECT_EQ(token == previous, steps[i].same) << "step " << i;
    }
    previous = token;
  }
  // An explicit reset makes a new token, and denied analytics storage gives none.
  identity->resetSessionStitchingToken();
  EXPECT_NE(identity->sessionStitchingTokenWithSessionNumber(8, false, true), previous);
  consent({{"analytics_storage", "denied"}});
  EXPECT_EQ(identity->sessionStitchingTokenWithSessionNumber(8, false, true), std::nullopt);
}

// The six-character key placed in the persisted config is not returned as is. The identity answers
// with a five-character key, writes it back, and returns it again on the next call. The ephemeral
// ID is stable until reset, which makes a new one.
TEST_F(IdentityTest, DiversionAndEphemeralIDs) {
  auto identity = make();
  persisted()->setDiversionKey("ABCDEF");
  std::string key = identity->diversionKey();
  EXPECT_EQ(key.size(), 5u);
  EXPECT_EQ(persisted()->diversionKey(), key);
  EXPECT_EQ(identity->diversionKey(), key);

  std::string ephemeral = identity->ephemeralAppInstanceID();
  EXPECT_EQ(ephemeral.size(), 32u);
  EXPECT_EQ(identity->ephemeralAppInstanceID(), ephemeral);
  identity->resetEphemeralAppInstanceID();
  EXPECT_NE(identity->ephemeralAppInstanceID(), ephemeral);
}

// The app ID starts from the service plist. An empty value is logged and ignored; the first
// non-empty set wins and later ones are ignored.
TEST_F(IdentityTest, PlatformAppIDIsSetOncePerProcess) {
  env().writeServiceInfoPlist("1:111:ios:plist");
  auto identity = make();
  EXPECT_EQ(identity->appIDFromKVQ(), "1:111:ios:plist");
  identity->setAppIDFromKVQ("");
  EXPECT_EQ(capture_.entriesWithCode(kAPMIdentityCodeEmptyAppID).size(), 1u);
  identity->setAppIDFromKVQ("1:222:ios:first");
  identity->setAppIDFromKVQ("1:333:ios:second");
  EXPECT_EQ(identity->appIDFromKVQ(), "1:222:ios:first");
  // Across instances too.
  auto other = make();
  other->setAppIDFromKVQ("1:444:ios:other");
  EXPECT_EQ(other->appIDFromKVQ(), "1:111:ios:plist");
}

TEST_F(IdentityTest, VersionFields) {
  struct Case {
    std::optional<std::string> version;
    std::vector<int32_t> fields;
    size_t logs;
  } cases[] = {
      {"1.2.3", {1, 2, 3}, 0},       {"2.0b5", {2, 5}, 1},          {std::nullopt, {}, 0},
      {"1..2", {1, 2}, 0},           {"abc", {0}, 1},                {"99999999999.7", {2147483647, 7}, 1},
      {"3.99999999999x.1", {3, 2147483647, 1}, 1},
  };
  for (const auto& c : cases) {
    capture_.clear();
    EXPECT_EQ(APMIdentity::numericFieldsFromAppVersionNumeric(c.version), c.fields) << c.version.value_or("(none)");
    EXPECT_EQ(capture_.entriesWithCode(kAPMIdentityCodeNonNumericVersion).size(), c.logs) << c.version.value_or("(none)");
  }
  // Expected as this integer here and as the string of its digits in the identifiers test.
  EXPECT_EQ(APMIdentity::varErivuzororuLibraryVersion(), 111500);
}

TEST_F(IdentityTest, CreationReadsTheBundle) {
  // CFBundleVersion 2.0b5 gives major 2 and minor 5 as in the version table, and with no third
  // field there is no release.
  env().setInfoPlistValue("CFBundleVersion", "2.0b5");
  auto identity = make();
  EXPECT_EQ(identity->appID(), "com.vorlix.tests");
  EXPECT_EQ(identity->appVersion(), "1.2.3");
  EXPECT_EQ(identity->appVersionMajor(), 2);
  EXPECT_EQ(identity->appVersionMinor(), 5);
  EXPECT_EQ(identity->appVersionRelease(), std::nullopt);

  // A null persisted config yields no identity and one log entry with this message.
  EXPECT_EQ(APMIdentity::initWithPersistedConfig(nullptr), nullptr);
  auto logs = capture_.entriesWithCode(kAPMIdentityCodeNoPersistedConfig);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].message, "Unable to create measurement identity, missing a valid persisted config instance");
  EXPECT_EQ(APMIdentity::sharedInstance(), APMIdentity::sharedInstance());
}

// The install source is a fact of the installed bundle: an identity reads it once; a new identity
// (a new launch) reads it again.
TEST_F(IdentityTest, InstallSourceIsReadOncePerIdentity) {
  // Sets up the install probes: a device model, a receipt path inside the bundle, no loaded
  // images, and the SC_Info marker file, under which the first identity answers true.
  QPLAppEnvironmentUtil::setDeviceModel("iPhone15,2");
  platform::InstallProbes::setAppStoreReceiptPath(env().bundleDirectory() + "/StoreKit/receipt");
  platform::InstallProbes::setLoadedImages({});
  auto& fs = platform::FileSystem::current();
  const std::string marker = env().bundleDirectory() + "/SC_Info";
  ASSERT_TRUE(fs.writeFile(marker, "x", true, nullptr));
  auto identity = make();
  EXPECT_TRUE(identity->isFromAppStore());
  // Removing the marker changes nothing for the existing identity, which kept its first answer; a
  // new identity reads false.
  fs.removeItem(marker, nullptr);
  ASSERT_FALSE(APMAEU::isFAS());
  EXPECT_TRUE(identity->isFromAppStore());
  EXPECT_FALSE(make()->isFromAppStore());
  // Restores the receipt path so later tests see the default.
  platform::InstallProbes::resetAppStoreReceiptPath();
}

// Before an engine identity is registered, the identifiers read the app ID from the service plist
// and the app instance ID from the persisted config.
TEST_F(IdentityTest, IdentifiersPreferTheEnginesIdentity) {
  auto identifiers = APMIdentifiers::sharedInstance();
  env().writeServiceInfoPlist("1:111:ios:shared");
  EXPECT_EQ(identifiers->vorlixAppID(), "1:111:ios:shared");
  EXPECT_EQ(identifiers->appInstanceID(), persisted()->appInstanceID().value_or("?"));

  auto engine = make();
  // With the engine's identity registered and analytics denied, the app instance ID is empty and
  // logged. Clearing the provider falls back to the shared identity, which also gives empty, under
  // its own log code.
  APMIdentifiers::setEngineIdentityProvider([engine] { return engine; });
  consent({{"analytics_storage", "denied"}});
  EXPECT_EQ(identifiers->appInstanceID(), "");
  EXPECT_EQ(capture_.entriesWithCode(kAPMIdentifiersCodeNoAppInstanceIDFromIdentity).size(), 1u);
  APMIdentifiers::setEngineIdentityProvider(nullptr);
  EXPECT_EQ(identifiers->appInstanceID(), "");
  EXPECT_EQ(capture_.entriesWithCode(kAPMIdentifiersCodeNoAppInstanceIDFromSharedIdentity).size(), 1u);

  // An empty origin is logged and ignored, so vq stays.
  identifiers->setOrigin("vq");
  identifiers->setOrigin("");
  EXPECT_EQ(identifiers->origin(), "vq");
  EXPECT_EQ(capture_.entriesWithCode(kAPMIdentifiersCodeEmptyOrigin).size(), 1u);
  EXPECT_EQ(identifiers->libraryVersion(), "111500");

  // Each call returns the previous ad event ID plus one.
  int64_t first = std::stoll(identifiers->adEventID());
  EXPECT_EQ(std::stoll(identifiers->adEventID()), first + 1);
  EXPECT_EQ(std::stoll(identifiers->adEventID()), first + 2);
}

}  // namespace
