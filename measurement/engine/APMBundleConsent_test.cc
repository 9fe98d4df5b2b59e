/*
 * Tests the bundle consent functions: the write-time and re-gating modes of
 * APMApplyConsentSignalsToBundle, APMApplyConsentDiagnosticsToBundle, APMApplyRedactionsToBundle,
 * APMBundlesHaveSameConsent and the signal predicates. Most tests are table-driven: each case
 * builds a bundle, applies one function with a FakeIdentity or FakeConfig, and compares fields
 * through str and hasAudience. A randomised test writes and then re-gates 20000 bundles, and uses
 * presence to check that no field appears at upload that was absent after writing. A fixture
 * resets shared singletons around a test that runs the write on a serial queue while the main
 * thread blocks.
 */
#include "measurement/engine/APMBundleConsent.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "measurement/config/APMConsentSettingsUtil.h"
#include "measurement/config/APMDefaultIdentitySupport.h"
#include "measurement/config/APMIdentity.h"
#include "measurement/config/APMPlatformIdentitySupport.h"
#include "measurement/base/APMPersistedConfig.h"
#include "platform/adservices/advertising.h"
#include "platform/foundation/dispatch.h"
#include "platform/uikit/device.h"
#include "tests/support/platform_fixture.h"
#include "measurement/messages/APMPBAudienceLeafFilterResult.h"
#include "measurement/messages/APMPBEvent.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/messages/APMPBUserAttribute.h"
#include "measurement/engine/APMBundleConsentTesting.h"
#include "nano/NANOAccessors.h"

namespace {

using apm_consent_testing::FakeConfig;
using apm_consent_testing::FakeIdentity;
using apm_consent_testing::kAppInstance;
using apm_consent_testing::kIDFA;
using apm_consent_testing::kIDFV;

using Bundle = APMPBMeasurementBundle;

// The identity as the bundle functions see it.

// A bundle as the metadata writer starts it: the fields that consent may remove are present.
std::shared_ptr<Bundle> freshBundle() {
  // Both the stitching token and one audience result are set, so a case can show whether an
  // analytics denial removed them. No identifier is set here, so any identifier present afterwards
  // came from the function under test.
  auto b = std::make_shared<Bundle>();
  NANOSetString(b, Bundle::kEnhancedUserId, "token");
  auto result = std::make_shared<APMPBAudienceLeafFilterResult>();
  NANOSetInt32(result, APMPBAudienceLeafFilterResult::kAudienceId, 4);
  NANOSetArray(b, Bundle::kAudienceEvaluationResults, std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>>{result});
  return b;
}

// An absent field becomes nullopt, so absence and an empty string compare differently against the
// expected optionals.
std::optional<std::string> str(const std::shared_ptr<Bundle>& b, int32_t field) {
  return NANOHasField(b, field) ? NANOGetString(b, field) : std::nullopt;
}

// Audience presence is judged by a non-empty array rather than by NANOHasField.
bool hasAudience(const std::shared_ptr<Bundle>& b) {
  return !NANOGetArray<std::shared_ptr<APMPBAudienceLeafFilterResult>>(b, Bundle::kAudienceEvaluationResults).empty();
}

// One write-time case: the inputs (signals, Apple status, gate, identifiers, iOS 14 flag),
// followed by the expected value of each field, where nullopt means the field is absent.
struct WriteCase {
  const char* name;
  std::string signals;
  int64_t status;
  bool gate;
  std::optional<std::string> idfa;
  std::optional<std::string> idfv;
  bool ios14;
  // expected
  std::optional<std::string> consentSignals, resettable, vendor, appInstance;
  std::optional<int32_t> appleStatus;
  // The stitching token and the audience results go together. They are dropped exactly in the rows
  // whose analytics position is '0' or 'd' (G100, G110, G1dD), and G101 keeps them.
  bool keepsEnhancedAndAudiences;
};

TEST(APMBundleConsentTest, FieldsAtWriteUnderEachCombination) {
  const std::optional<std::string> none;
  // Example rows: with G101 the advertising ID is dropped and the vendor ID is written instead.
  // "G1" is too short to be written as signals, yet it keeps every identifier. With the gate on
  // and status 2, the vendor ID replaces an advertising ID that is held. Neither ID is written
  // when only the app instance ID is available.
  const WriteCase cases[] = {
      {"all granted, authorised", "G111", 3, false, kIDFA, kIDFV, true, "G111", kIDFA, none, kAppInstance, 3, true},
      {"both denied", "G100", 3, false, kIDFA, kIDFV, true, "G100", none, none, none, 3, false},
      {"analytics denied only", "G110", 3, false, kIDFA, kIDFV, true, "G110", kIDFA, none, none, 3, false},
      {"ad storage denied: vendor instead", "G101", 3, false, kIDFA, kIDFV, true, "G101", none, kIDFV, kAppInstance, 3,
       true},
      {"gate on, authorised", "G111", 3, true, kIDFA, kIDFV, true, "G111", kIDFA, none, kAppInstance, 3, true},
      {"gate on, denied: vendor although the ID is held", "G111", 2, true, kIDFA, kIDFV, true, "G111", none, kIDFV,
       kAppInstance, 2, true},
      {"gate on, not determined", "G1--", 4, true, kIDFA, kIDFV, true, "G1--", none, kIDFV, kAppInstance, 4, true},
      {"status 6 is not written", "G111", 6, false, kIDFA, kIDFV, true, "G111", kIDFA, none, kAppInstance, std::nullopt, true},
      {"below 14 the gate is off and no status", "G111", 2, true, kIDFA, kIDFV, false, "G111", kIDFA, none, kAppInstance,
       std::nullopt, true},
      {"no advertising ID: vendor", "G111", 3, false, none, kIDFV, true, "G111", none, kIDFV, kAppInstance, 3, true},
      {"neither identifier", "G111", 3, false, none, none, true, "G111", none, none, kAppInstance, 3, true},
      {"short signals deny nothing", "G1", 3, false, kIDFA, kIDFV, true, none, kIDFA, none, kAppInstance, 3, true},
      {"letters deny too", "G1dD", 3, false, kIDFA, kIDFV, true, "G1dD", none, none, none, 3, false},
  };
  for (const auto& c : cases) {
    FakeIdentity identity;
    identity.status = c.status;
    identity.idfa = c.idfa;
    identity.idfv = c.idfv;
    identity.ios14 = c.ios14;
    // lat is true in every case, so the final two checks show that the limited-ad-tracking value
    // is written whatever the consent.
    identity.lat = true;
    auto b = freshBundle();
    // The trailing true selects write mode, in which fields are set as well as removed.
    APMApplyConsentSignalsToBundle(*b, c.signals, c.gate, identity, true);
    EXPECT_EQ(str(b, Bundle::kConsentSignals), c.consentSignals) << c.name;
    EXPECT_EQ(str(b, Bundle::kResettableDeviceId), c.resettable) << c.name;
    EXPECT_EQ(str(b, Bundle::kVendorDeviceId), c.vendor) << c.name;
    EXPECT_EQ(str(b, Bundle::kAppInstanceId), c.appInstance) << c.name;
    // The status is read as an optional so that "not written" (status 6, or below iOS 14) differs
    // from any written number.
    EXPECT_EQ(NANOHasField(b, Bundle::kAppleConsentStatus)
                  ? std::optional<int32_t>(NANOGetInt32(b, Bundle::kAppleConsentStatus))
                  : std::nullopt,
              c.appleStatus)
        << c.name;
    EXPECT_EQ(NANOHasField(b, Bundle::kEnhancedUserId), c.keepsEnhancedAndAudiences) << c.name;
    EXPECT_EQ(hasAudience(b), c.keepsEnhancedAndAudiences) << c.name;
    // The limited-ad-tracking value is written whatever the consent.
    EXPECT_TRUE(NANOHasField(b, Bundle::kLimitedAdTracking)) << c.name;
    EXPECT_TRUE(NANOGetBool(b, Bundle::kLimitedAdTracking)) << c.name;
  }
}

TEST(APMBundleConsentTest, EmptySignalsClearStoredOnesOnlyWhenOverwriting) {
  FakeIdentity identity;
  auto b = freshBundle();
  NANOSetString(b, Bundle::kConsentSignals, "G100");
  // In re-gating mode the empty current string does not replace the stored "G100", and that stored
  // denial still governs the identifiers.
  APMApplyConsentSignalsToBundle(*b, "", false, identity, false);
  EXPECT_EQ(str(b, Bundle::kConsentSignals), "G100");
  EXPECT_FALSE(NANOHasField(b, Bundle::kResettableDeviceId));  // decided from the stored signals
  // In write mode the same empty string clears the stored signals.
  APMApplyConsentSignalsToBundle(*b, "", false, identity, true);
  EXPECT_FALSE(NANOHasField(b, Bundle::kConsentSignals));
}

// Each case writes with the stored signals under the default identity (authorised, gate off), then
// re-gates with overwrite false. The stored signals must stay unchanged and identifiers may only
// disappear. For example, stored G100 followed by current G111 leaves everything withheld at write
// still absent.
TEST(APMBundleConsentTest, RegatingAtUploadOnlyRemoves) {
  struct Case {
    const char* name;
    std::string stored, current;
    bool gateNow;
    int64_t statusNow;
    std::optional<std::string> resettable, vendor, appInstance;
  } cases[] = {
      {"nothing changed", "G111", "G111", false, 3, kIDFA, std::nullopt, kAppInstance},
      {"ad storage denied since", "G111", "G101", false, 3, std::nullopt, std::nullopt, kAppInstance},
      {"analytics denied since", "G111", "G110", false, 3, kIDFA, std::nullopt, std::nullopt},
      {"granted since: nothing comes back", "G100", "G111", false, 3, std::nullopt, std::nullopt, std::nullopt},
      {"too-short current signals: the stored ones decide", "G100", "G1", false, 3, std::nullopt, std::nullopt,
       std::nullopt},
      {"tracking revoked since with the gate on", "G111", "G111", true, 2, std::nullopt, std::nullopt, kAppInstance},
  };
  for (const auto& c : cases) {
    FakeIdentity writer;
    auto b = freshBundle();
    // The writer is authorised with the gate off, so every granted case starts with the
    // advertising ID rather than the vendor ID.
    APMApplyConsentSignalsToBundle(*b, c.stored, false, writer, true);
    FakeIdentity now;
    now.status = c.statusNow;
    // In the last case, status 2 with the gate on removes the advertising ID, but no vendor ID is
    // put in its place.
    APMApplyConsentSignalsToBundle(*b, c.current, c.gateNow, now, false);
    // The stored string survives every case, even when the current one is more restrictive.
    EXPECT_EQ(str(b, Bundle::kConsentSignals), c.stored) << c.name;
    EXPECT_EQ(str(b, Bundle::kResettableDeviceId), c.resettable) << c.name;
    EXPECT_EQ(str(b, Bundle::kVendorDeviceId), c.vendor) << c.name;
    EXPECT_EQ(str(b, Bundle::kAppInstanceId), c.appInstance) << c.name;
  }
}

// The fields whose presence re-gating may only take away.
std::vector<bool> presence(const std::shared_ptr<Bundle>& b) {
  // There are twelve entries, and a failure message reports the index into this order (0 is the
  // resettable ID, 11 is the ephemeral ID).
  return {NANOHasField(b, Bundle::kResettableDeviceId), NANOHasField(b, Bundle::kVendorDeviceId),
          NANOHasField(b, Bundle::kAppInstanceId),      NANOHasField(b, Bundle::kEnhancedUserId),
          hasAudience(b),                               NANOHasField(b, Bundle::kConsentSignals),
          NANOHasField(b, Bundle::kAppleConsentStatus), NANOHasField(b, Bundle::kConsentDiagnostics),
          NANOHasField(b, Bundle::kDmaRegion),          NANOHasField(b, Bundle::kCorePlatformServices),
          APMBundleNPAUserAttribute(*b) != nullptr,     NANOHasField(b, Bundle::kEphemeralAppInstanceId)};
}

// Random write-time and upload-time identities, configurations, signals and "_npa" values check
// the re-gating rules over many combinations. The rules are: no field is gained, denials from
// either the stored or the current signals are enforced, at most one device identifier is present,
// and core platform services are only withheld.
TEST(APMBundleConsentTest, RandomisedRegatingNeverAddsAnIdentifierOrConsentField) {
  // The strings include an empty one, too-short ones, '-', upper and lower 'd', and an
  // unrecognised 'x' alongside the plain '0' and '1' forms.
  const std::vector<std::string> signals = {"", "G1", "G1-", "G1--", "G100", "G101", "G110", "G111",
                                            "G1D1", "G11d", "G1-0", "G10-", "G1dd", "G1x1"};
  // An empty advertising ID is listed apart from an absent one, so both are exercised.
  const std::vector<std::optional<std::string>> idfas = {std::nullopt, "", kIDFA};
  const std::vector<std::optional<std::string>> idfvs = {std::nullopt, kIDFV};
  // The fixed seed makes each run draw the same sequence, so an iteration number in a failure
  // message can be reproduced.
  std::mt19937 rng(20261212);
  // pick(n) returns a uniform index from 0 to n-1.
  auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  auto randomIdentity = [&](FakeIdentity& id) {
    id.ios14 = pick(4) != 0;
    // pick(6) gives 0 to 5, so the status ranges from 1 to 6; 6 is the value that the write-time
    // table shows is not written.
    id.status = static_cast<int64_t>(1 + pick(6));
    id.hasLAT = pick(5) != 0;
    id.lat = pick(2) != 0;
    id.idfa = idfas[pick(idfas.size())];
    id.idfv = idfvs[pick(idfvs.size())];
    // pick(4) is non-zero three times in four, so the app instance ID is present in about 75% of
    // identities.
    id.appInstance = pick(4) ? std::optional<std::string>(kAppInstance) : std::nullopt;
  };
  for (int i = 0; i < 20000; ++i) {
    FakeIdentity writer, uploader;
    randomIdentity(writer);
    randomIdentity(uploader);
    FakeConfig writeConfig, uploadConfig;
    writeConfig.dma = pick(2);
    uploadConfig.dma = pick(2);
    if (pick(3) == 0) writeConfig.services.clear();
    if (pick(3) == 0) uploadConfig.services.clear();
    std::string stored = signals[pick(signals.size())];
    std::string current = signals[pick(signals.size())];
    std::shared_ptr<APMPBUserAttribute> npa;
    if (pick(2)) {
      npa = std::make_shared<APMPBUserAttribute>();
      NANOSetString(npa, APMPBUserAttribute::kName, "_npa");
      NANOSetInt64(npa, APMPBUserAttribute::kIntValue, static_cast<int64_t>(pick(2)));
    }

    auto b = freshBundle();
    // This is the write stage with overwrite true. Its result, captured just below, is the
    // baseline that upload may only reduce.
    APMApplyConsentSignalsToBundle(*b, stored, pick(2), writer, true);
    APMApplyConsentDiagnosticsToBundle(*b, "19999", pick(2), npa, writeConfig, true);
    std::vector<bool> before = presence(b);
    std::optional<std::string> servicesBefore = str(b, Bundle::kCorePlatformServices);

    bool adUserDataDeniedNow = pick(2);
    APMApplyConsentSignalsToBundle(*b, current, pick(2), uploader, false);
    // When an attribute was written, this call gets nullptr; otherwise it gets a fresh attribute
    // with no name or value. In both cases index 10 in presence must not go from absent to
    // present.
    APMApplyConsentDiagnosticsToBundle(*b, "15555", adUserDataDeniedNow, npa ? nullptr : std::make_shared<APMPBUserAttribute>(),
                                       uploadConfig, false);
    std::vector<bool> after = presence(b);
    // before[f] || !after[f] fails only when field f was absent after writing and present after
    // upload.
    for (size_t f = 0; f < before.size(); ++f) {
      ASSERT_TRUE(before[f] || !after[f]) << "field " << f << " gained at upload; stored " << stored << ", current "
                                          << current << ", iteration " << i;
    }
    std::optional<std::string> keptSignals = str(b, Bundle::kConsentSignals);
    // Denial is judged on both the kept stored signals and the current ones, because re-gating
    // removes whatever either forbids. Missing stored signals are tested as an empty string.
    bool adDenied = APMIsAdStorageDeniedInSignals(keptSignals.value_or("")) || APMIsAdStorageDeniedInSignals(current);
    bool analyticsDenied =
        APMIsAnalyticsStorageDeniedInSignals(keptSignals.value_or("")) || APMIsAnalyticsStorageDeniedInSignals(current);
    if (adDenied) {
      ASSERT_FALSE(NANOHasField(b, Bundle::kResettableDeviceId)) << i;
    }
    if (analyticsDenied) {
      ASSERT_FALSE(NANOHasField(b, Bundle::kVendorDeviceId)) << i;
      ASSERT_FALSE(NANOHasField(b, Bundle::kAppInstanceId)) << i;
      ASSERT_FALSE(NANOHasField(b, Bundle::kEnhancedUserId)) << i;
      ASSERT_FALSE(hasAudience(b)) << i;
    }
    // At most one device identifier is sent.
    ASSERT_FALSE(NANOHasField(b, Bundle::kResettableDeviceId) && NANOHasField(b, Bundle::kVendorDeviceId)) << i;
    // Core platform services are only ever withheld.
    if (NANOHasField(b, Bundle::kCorePlatformServices) && (adUserDataDeniedNow || uploadConfig.services.empty())) {
      // When the field survives and the current consent forbids sending it, it must read "-". In
      // the other branch the value, or its absence, must match what was written.
      ASSERT_EQ(str(b, Bundle::kCorePlatformServices), "-") << i;
    } else {
      ASSERT_EQ(str(b, Bundle::kCorePlatformServices), servicesBefore) << i;
    }
  }
}

// Each case starts with a stale "old" value, so write mode must replace or clear it. The
// diagnostics string and the DMA flag are written in every case.
TEST(APMBundleConsentTest, DiagnosticsFields) {
  struct Case {
    const char* name;
    bool dma;
    std::set<std::string> services;
    bool adUserDataDenied;
    std::optional<std::string> expected;
  } cases[] = {
      {"DMA region: sorted names joined", true, {"zeta", "alpha", "Beta"}, false, "Betaalphazeta"},
      {"outside a DMA region: cleared", false, {"alpha"}, false, std::nullopt},
      {"ad user data denied", true, {"alpha"}, true, "-"},
      {"empty set, even outside a DMA region", false, {}, false, "-"},
  };
  for (const auto& c : cases) {
    FakeConfig config;
    config.dma = c.dma;
    config.services = c.services;
    auto b = std::make_shared<Bundle>();
    NANOSetString(b, Bundle::kCorePlatformServices, "old");
    APMApplyConsentDiagnosticsToBundle(*b, "15591", c.adUserDataDenied, nullptr, config, true);
    EXPECT_EQ(str(b, Bundle::kCorePlatformServices), c.expected) << c.name;
    EXPECT_EQ(str(b, Bundle::kConsentDiagnostics), "15591") << c.name;
    EXPECT_EQ(NANOGetBool(b, Bundle::kDmaRegion), c.dma) << c.name;
  }
}

// Builds a named user attribute with an integer value. It is used both for "_npa" and for ordinary
// attributes such as "_id".
std::shared_ptr<APMPBUserAttribute> attribute(const std::string& name, int64_t value) {
  auto a = std::make_shared<APMPBUserAttribute>();
  NANOSetString(a, APMPBUserAttribute::kName, name);
  NANOSetInt64(a, APMPBUserAttribute::kIntValue, value);
  return a;
}

// Write mode appends "_npa" after the existing "_id", then replaces it in place, so the count
// stays at 2. Re-gating afterwards leaves both the attribute and the diagnostics as written.
TEST(APMBundleConsentTest, PersonalisedAdsAttributeIsAppendedOrReplaced) {
  FakeConfig config;
  auto b = std::make_shared<Bundle>();
  NANOSetArray(b, Bundle::kUserAttributes, std::vector<std::shared_ptr<APMPBUserAttribute>>{attribute("_id", 7)});
  APMApplyConsentDiagnosticsToBundle(*b, "19999", false, attribute("_npa", 1), config, true);
  auto npa = APMBundleNPAUserAttribute(*b);
  ASSERT_NE(npa, nullptr);
  EXPECT_EQ(NANOGetInt64(npa, APMPBUserAttribute::kIntValue), 1);
  // The second write replaces the value 1 with 0 in place rather than adding a second "_npa".
  APMApplyConsentDiagnosticsToBundle(*b, "19999", false, attribute("_npa", 0), config, true);
  EXPECT_EQ(NANOGetInt64(APMBundleNPAUserAttribute(*b), APMPBUserAttribute::kIntValue), 0);
  EXPECT_EQ(NANOGetArray<std::shared_ptr<APMPBUserAttribute>>(b, Bundle::kUserAttributes).size(), 2u);
  // Re-gating leaves it as written.
  APMApplyConsentDiagnosticsToBundle(*b, "15555", false, attribute("_npa", 1), config, false);
  EXPECT_EQ(NANOGetInt64(APMBundleNPAUserAttribute(*b), APMPBUserAttribute::kIntValue), 0);
  EXPECT_EQ(str(b, Bundle::kConsentDiagnostics), "19999");
}

// Every case builds the same bundle and applies one redaction control. The controls must appear in
// the bundle's redacted-fields list in the given order.
TEST(APMBundleConsentTest, Redactions) {
  FakeIdentity identity;
  struct Case {
    const char* name;
    std::vector<std::string> controls;
    std::string signals;
    std::optional<std::string> appInstance, ephemeral, osVersion, deviceModel, enhanced;
    size_t attributes;
  } cases[] = {
      {"none", {}, "G111", kAppInstance, std::nullopt, "17.4.1", "iPhone15,2", "token", 2},
      {"app instance ID", {"app_instance_id"}, "G111", std::nullopt, "EPHEMERAL0123456789ABCDEF0123456", "17.4.1",
       "iPhone15,2", "token", 2},
      {"app instance ID with analytics denied", {"app_instance_id"}, "G110", std::nullopt, std::nullopt, "17.4.1",
       "iPhone15,2", "token", 2},
      {"user ID", {"user_id"}, "G111", kAppInstance, std::nullopt, "17.4.1", "iPhone15,2", "token", 1},
      {"OS version", {"os_version"}, "G111", kAppInstance, std::nullopt, "17", "iPhone15,2", "token", 2},
      {"device info", {"device_info"}, "G111", kAppInstance, std::nullopt, "17", std::nullopt, "token", 2},
      {"device model", {"device_model"}, "G111", kAppInstance, std::nullopt, "17.4.1", std::nullopt, "token", 2},
      {"stitching token", {"enhanced_user_id"}, "G111", kAppInstance, std::nullopt, "17.4.1", "iPhone15,2",
       std::nullopt, 2},
  };
  for (const auto& c : cases) {
    auto b = std::make_shared<Bundle>();
    NANOSetString(b, Bundle::kConsentSignals, c.signals);
    NANOSetString(b, Bundle::kAppInstanceId, kAppInstance);
    NANOSetString(b, Bundle::kEphemeralAppInstanceId, "stale");
    // The ephemeral ID is set and then cleared, so every case starts with it absent. Only the
    // app_instance_id case with analytics granted expects it written.
    NANOClearField(b, Bundle::kEphemeralAppInstanceId);
    NANOSetString(b, Bundle::kOsVersion, "17.4.1");
    NANOSetString(b, Bundle::kDeviceModel, "iPhone15,2");
    NANOSetString(b, Bundle::kEnhancedUserId, "token");
    NANOSetArray(b, Bundle::kUserAttributes,
                 std::vector<std::shared_ptr<APMPBUserAttribute>>{attribute("_id", 1), attribute("_npa", 0)});
    APMApplyRedactionsToBundle(*b, c.controls, identity);
    EXPECT_EQ(str(b, Bundle::kAppInstanceId), c.appInstance) << c.name;
    EXPECT_EQ(str(b, Bundle::kEphemeralAppInstanceId), c.ephemeral) << c.name;
    EXPECT_EQ(str(b, Bundle::kOsVersion), c.osVersion) << c.name;
    EXPECT_EQ(str(b, Bundle::kDeviceModel), c.deviceModel) << c.name;
    EXPECT_EQ(str(b, Bundle::kEnhancedUserId), c.enhanced) << c.name;
    EXPECT_EQ(NANOGetArray<std::shared_ptr<APMPBUserAttribute>>(b, Bundle::kUserAttributes).size(), c.attributes)
        << c.name;
    EXPECT_EQ(NANOGetArray<std::string>(b, Bundle::kRedactedFields), c.controls) << c.name;
  }
  // An OS version already of the form "17" comes out unchanged under os_version.
  auto b = std::make_shared<Bundle>();
  NANOSetString(b, Bundle::kOsVersion, "17");
  APMApplyRedactionsToBundle(*b, {"os_version"}, identity);
  EXPECT_EQ(str(b, Bundle::kOsVersion), "17");
}

// The diagnostics string is identical in every bundle built here. Signals, core platform services,
// the DMA flag and "_npa" are each varied one at a time against base.
TEST(APMBundleConsentTest, SameConsent) {
  auto make = [](std::optional<std::string> signals, std::optional<std::string> cps, bool dma,
                 std::optional<int64_t> npa) {
    auto b = std::make_shared<Bundle>();
    if (signals) NANOSetString(b, Bundle::kConsentSignals, *signals);
    NANOSetString(b, Bundle::kConsentDiagnostics, "15555");
    if (cps) NANOSetString(b, Bundle::kCorePlatformServices, *cps);
    NANOSetBool(b, Bundle::kDmaRegion, dma);
    if (npa) {
      NANOSetArray(b, Bundle::kUserAttributes, std::vector<std::shared_ptr<APMPBUserAttribute>>{attribute("_npa", *npa)});
    }
    return b;
  };
  auto base = make("G111", "-", true, std::nullopt);
  EXPECT_TRUE(APMBundlesHaveSameConsent(base, make("G111", "-", true, std::nullopt)));
  EXPECT_FALSE(APMBundlesHaveSameConsent(base, make("G110", "-", true, std::nullopt)));
  EXPECT_FALSE(APMBundlesHaveSameConsent(base, make(std::nullopt, "-", true, std::nullopt)));
  EXPECT_FALSE(APMBundlesHaveSameConsent(base, make("G111", std::nullopt, true, std::nullopt)));
  EXPECT_FALSE(APMBundlesHaveSameConsent(base, make("G111", "-", false, std::nullopt)));
  // base has no "_npa", yet it matches a bundle with "_npa" = 0 and not one with 1. A null bundle
  // never matches, not even another null.
  EXPECT_TRUE(APMBundlesHaveSameConsent(base, make("G111", "-", true, 0)));  // missing counts as 0
  EXPECT_FALSE(APMBundlesHaveSameConsent(base, make("G111", "-", true, 1)));
  EXPECT_TRUE(APMBundlesHaveSameConsent(make("G111", "-", true, 1), make("G111", "-", true, 1)));
  EXPECT_FALSE(APMBundlesHaveSameConsent(base, nullptr));
  EXPECT_FALSE(APMBundlesHaveSameConsent(nullptr, nullptr));
}

TEST(APMBundleConsentTest, FirstOpenEventAndSignalTests) {
  auto b = std::make_shared<Bundle>();
  // Only an event named "_f" counts as a first open; an empty list and an "_e" event do not.
  EXPECT_FALSE(APMBundleHasFirstOpenEvent(*b));
  auto event = std::make_shared<APMPBEvent>();
  NANOSetString(event, APMPBEvent::kName, "_e");
  auto first = std::make_shared<APMPBEvent>();
  NANOSetString(first, APMPBEvent::kName, "_f");
  NANOSetArray(b, Bundle::kEvents, std::vector<std::shared_ptr<APMPBEvent>>{event});
  EXPECT_FALSE(APMBundleHasFirstOpenEvent(*b));
  NANOSetArray(b, Bundle::kEvents, std::vector<std::shared_ptr<APMPBEvent>>{event, first});
  EXPECT_TRUE(APMBundleHasFirstOpenEvent(*b));

  struct Case {
    const char* signals;
    bool analyticsDenied;
  } cases[] = {{"G110", true}, {"G11D", true}, {"G11d", true}, {"G111", false}, {"G11-", false}, {"G10", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(APMIsAnalyticsStorageDeniedInSignals(c.signals), c.analyticsDenied) << c.signals;
}

// Registers the platform's ad-services and identity support, and resets the shared identity
// support, persisted config and consent settings on both construction and destruction, so no state
// carries between tests.
class APMBundleConsentWorkerTest : public vlx::test::PlatformTest {
 protected:
  APMBundleConsentWorkerTest() {
    platform::registerAdServicesClasses();
    APMRegisterPlatformIdentitySupport();
    APMPlatformIdentitySupport::resetSharedInstanceForTesting();
    APMPersistedConfig::resetSharedInstanceForTesting();
    APMConsentSettingsUtil::resetForTesting();
  }
  ~APMBundleConsentWorkerTest() override {
    APMPlatformIdentitySupport::resetSharedInstanceForTesting();
    APMPersistedConfig::resetSharedInstanceForTesting();
    APMConsentSettingsUtil::resetForTesting();
  }
};

// The device's vendor ID is set and a resettable-ID wait of 10 is configured, then the write runs
// on a serial utility queue. The main thread waits up to 30 on the semaphore, so the test passes
// only if the worker finishes without the main queue running.
TEST_F(APMBundleConsentWorkerTest, WorkerBuildsABundleWhileTheMainThreadWaitsOnIt) {
  ASSERT_TRUE(platform::isMainThread());
  platform::UIDevice::currentDevice()->setIdentifierForVendor(kIDFV);
  auto support = APMDefaultIdentitySupport::init();
  support->setResettableDeviceIDWait(10);
  auto identity = APMIdentity::initWithPersistedConfig(APMPersistedConfig::sharedInstance(), nullptr, support);
  ASSERT_NE(identity, nullptr);
  auto worker = platform::DispatchQueue::serial("com.vorlix.vlxa.worker", platform::QualityOfService::kUtility);
  auto bundle = freshBundle();
  platform::Semaphore done(0);
  worker->async([&] {
    APMApplyConsentSignalsToBundle(*bundle, APMConsentSettingsUtil::consentSignals(), false, *identity, true);
    done.signal();
  });
  // The main thread blocks without running its queue, as it does when it waits on the worker.
  ASSERT_TRUE(done.wait(30));
  EXPECT_EQ(str(bundle, Bundle::kVendorDeviceId), kIDFV);  // no advertising ID: the vendor's
  EXPECT_TRUE(NANOHasField(bundle, Bundle::kAppInstanceId));
  // After the resets no consent has been set, and the expected "G1--" has neither storage position
  // denied, so the app instance ID stays.
  EXPECT_EQ(str(bundle, Bundle::kConsentSignals), "G1--");
}

}  // namespace
