// The front end's reset of analytics data and its app instance ID.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "measurement/api/APMAnalytics.h"
#include "measurement/api/APMAnalytics_test_util.h"
#include "measurement/api/VLXAnalytics.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/config/APMConsentSettingsUtil.h"
#include "measurement/config/APMIdentity.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"

namespace {

using apm_analytics_test::FrontEndTest;
using platform::Array;
using platform::Object;

class APMAnalyticsResetTest : public FrontEndTest {
 protected:
  std::vector<Object> resetIDsPassed() const {
    std::vector<Object> ids;
    for (const auto& call : calls("resetAnalyticsDataWithAppInstanceID")) ids.push_back(call.arguments.at(0));
    return ids;
  }
  static bool hasKey(const char* key) { return APMAnalytics::suite()->objectForKey(key).has_value(); }
};

TEST_F(APMAnalyticsResetTest, TheNewIDIsAnsweredAtOnceAndTheBookkeepingGoesOnceTheEngineSucceeded) {
  clock().advance(5);
  APMAnalytics::resetAnalyticsData();
  EXPECT_EQ(APMAnalytics::loadTimestamp(), clock().now());
  EXPECT_EQ(APMAnalytics::resetRetryCount(), 1);
  EXPECT_TRUE(APMAnalytics::needFirstOpenAfterReset());
  const auto first = APMAnalytics::appInstanceID();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(first->find_first_not_of("0123456789ABCDEF"), std::string::npos);

  APMAnalytics::resetAnalyticsData();
  EXPECT_EQ(APMAnalytics::resetRetryCount(), 2);
  const auto second = APMAnalytics::appInstanceID();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  // Nothing reached the engine yet: the front end has not started.
  ASSERT_TRUE(runUntilIdle());
  EXPECT_TRUE(resetIDsPassed().empty());

  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(resetIDsPassed(), (std::vector<Object>{Object(*first), Object(*second)}));
  EXPECT_TRUE(monitor().entriesWithCode(kAPMAnalyticsCodeResetFailed).empty());
  EXPECT_FALSE(hasKey(kAPMResetRetryCountKey));
  // The first reset's success left the second reset's ID; the second removed it.
  EXPECT_FALSE(hasKey(kAPMAppInstanceIDAfterResetKey));
  EXPECT_FALSE(hasKey(kAPMNeedFirstOpenAfterResetKey));
  EXPECT_EQ(APMAnalytics::appInstanceID(), APMIdentity::sharedInstance()->appInstanceID());
}

// The public API class is linked into this binary, so consent is given through it: the engine's
// start keeps that consent, and the reset, checked after the start, still finds storage denied.
TEST_F(APMAnalyticsResetTest, WhileAnalyticsStorageIsDeniedNoIDIsStoredOrPassed) {
  VLXAnalytics::setConsent({{"analytics_storage", "denied"}});
  APMAnalytics::resetAnalyticsData();
  EXPECT_FALSE(hasKey(kAPMAppInstanceIDAfterResetKey));
  EXPECT_FALSE(APMAnalytics::appInstanceID());
  EXPECT_EQ(APMAnalytics::resetRetryCount(), 1);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(resetIDsPassed(), std::vector<Object>{Object()});
  EXPECT_FALSE(hasKey(kAPMAppInstanceIDAfterResetKey));
  EXPECT_TRUE(monitor().entriesWithCode(kAPMAnalyticsCodeResetFailed).empty());
  EXPECT_FALSE(hasKey(kAPMResetRetryCountKey));
}

// With the public API linked, the engine's start clears consent given through the measurement
// API; a reset queued before the start is checked after it, so its missing ID is always refused.
TEST_F(APMAnalyticsResetTest, ConsentClearedByTheStartLeavesAResetWithoutIDRefused) {
  APMAnalytics::setConsent({{"analytics_storage", "denied"}});
  APMAnalytics::resetAnalyticsData();
  EXPECT_FALSE(APMAnalytics::appInstanceID());
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(runUntilIdle());
  EXPECT_FALSE(APMConsentSettingsUtil::isAnalyticsStorageDenied());
  EXPECT_EQ(resetIDsPassed(), std::vector<Object>{Object()});
  EXPECT_EQ(codesLogged(23167), std::vector<int64_t>{1});
  EXPECT_EQ(monitor().entriesWithCode(kAPMAnalyticsCodeResetFailed).size(), 1u);
}

TEST_F(APMAnalyticsResetTest, AFailedResetKeepsItsBookkeepingForTheEnginesNextStart) {
  // An empty app ID leaves the process without an engine: the reset cannot succeed.
  ASSERT_NO_FATAL_FAILURE(start({}, kAPMOriginPublicAPIStarter, ""));
  APMAnalytics::resetAnalyticsData();
  const auto id = APMAnalytics::appInstanceIDAfterReset();
  ASSERT_TRUE(id);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_FALSE(APMMeasurement::hasSharedInstance());
  EXPECT_EQ(resetIDsPassed(), std::vector<Object>{Object(*id)});
  const auto lines = monitor().entriesWithCode(kAPMAnalyticsCodeResetFailed);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 1);
  EXPECT_EQ(lines[0].message, "Failed to reset Analytics data");
  EXPECT_EQ(APMAnalytics::resetRetryCount(), 1);
  EXPECT_EQ(APMAnalytics::appInstanceIDAfterReset(), id);
  EXPECT_TRUE(APMAnalytics::needFirstOpenAfterReset());
}

// A wipe, by a reset or by a change of app ID, keeps the app's "no" to personalised ads: the new
// data is marked "_npa" = 1 at once, as before the wipe. Everything else in the persisted
// configuration goes.
class APMAnalyticsWipeTest : public APMAnalyticsResetTest, public testing::WithParamInterface<bool> {
 protected:
  static std::optional<int64_t> storedNPA() {
    std::optional<int64_t> value;
    const auto engine = APMMeasurement::sharedInstance();
    engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("test:npa", [&] {
      const auto stored = engine->database()->userAttributeWithName("_npa", nullptr);
      if (stored && *stored && (*stored)->value()) value = (*stored)->value()->int64Value();
    });
    return value;
  }
};

TEST_P(APMAnalyticsWipeTest, AWipeKeepsTheAppsNoToPersonalisedAdsAndNothingElse) {
  const bool appIDChange = GetParam();
  ASSERT_TRUE(startAnalytics());
  APMAnalytics::setUserPropertyString(Object("NO"), "allow_personalized_ads");
  ASSERT_TRUE(runUntilIdle());
  ASSERT_EQ(storedNPA(), 1);
  APMPersistedConfig::sharedInstance()->setLastSuccessfulUploadTimestamp(12345);
  monitor().clear();

  if (appIDChange) {
    relaunch();
    const std::string otherApp = "1:999:ios:fedcba9876543210";
    // The next launch is configured with another app.
    APMIdentity::resetAppIDFromKVQOnceForTesting();
    APMIdentity::sharedInstance()->setAppIDFromKVQ(otherApp);
    ASSERT_TRUE(startEngine(otherApp));
  } else {
    APMAnalytics::resetAnalyticsData();
    ASSERT_TRUE(runUntilIdle());
  }
  // The data was wiped ("Resetting App Measurement data").
  EXPECT_EQ(codesLogged(23171).size(), 1u);
  const auto persisted = APMPersistedConfig::sharedInstance();
  ASSERT_TRUE(persisted->allowPersonalizedAds());
  EXPECT_FALSE(persisted->allowPersonalizedAds()->boolValue());
  EXPECT_EQ(persisted->lastSuccessfulUploadTimestamp(), 0);
  EXPECT_EQ(storedNPA(), 1);
  EXPECT_EQ(APMConsentSettingsUtil::adPersonalization(), std::optional<int64_t>(0));
}

INSTANTIATE_TEST_SUITE_P(Wipes, APMAnalyticsWipeTest, testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "NewAppID" : "Reset"); });

TEST_F(APMAnalyticsResetTest, WithoutAResetTheIdentityAnswers) {
  const auto identityID = APMIdentity::sharedInstance()->appInstanceID();
  EXPECT_EQ(APMAnalytics::appInstanceID(), identityID);
  APMAnalytics::setAppInstanceIDAfterReset(std::string());
  EXPECT_EQ(APMAnalytics::appInstanceID(), identityID);
  APMAnalytics::setAppInstanceIDAfterReset(std::string("0123456789ABCDEF0123456789ABCDEF"));
  EXPECT_EQ(APMAnalytics::appInstanceID(), "0123456789ABCDEF0123456789ABCDEF");
  APMAnalytics::setConsent({{"analytics_storage", "denied"}});
  EXPECT_FALSE(APMAnalytics::appInstanceID());
}

}  // namespace
