// Re-gating queued bundles at upload: denials of the moment are applied, nothing is ever added or
// made less restrictive, whatever the pass's overwrite switch. The re-gated bundle is read back with
// libprotobuf.
#include "measurement/engine/APMBundleRegating.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "measurement/config/APMIdentity.h"
#include "measurement/messages/APMPBAudienceLeafFilterResult.h"
#include "measurement/messages/APMPBEvent.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/messages/APMPBUserAttribute.h"
#include "measurement/engine/APMBundleConsentTesting.h"
#include "nano/NANOAccessors.h"
#include "upload.pb.h"

namespace {

using apm_consent_testing::FakeConfig;
using apm_consent_testing::FakeIdentity;
using apm_consent_testing::kAppInstance;
using apm_consent_testing::kIDFA;
using apm_consent_testing::kIDFV;

using Bundle = APMPBMeasurementBundle;

// Builds the personalised-ads attribute, named "_npa" with the given int value. The tests pass it
// to the write or to the upload consent, and npaValue finds it by that name.
std::shared_ptr<APMPBUserAttribute> npa(int64_t value) {
  auto a = std::make_shared<APMPBUserAttribute>();
  NANOSetString(a, APMPBUserAttribute::kName, "_npa");
  NANOSetInt64(a, APMPBUserAttribute::kIntValue, value);
  return a;
}

// A bundle as the event write makes it: consent signals and identifiers from `writer`, the stitching
// token and an audience result present unless the consent removed them.
std::shared_ptr<Bundle> written(const std::string& signals, FakeIdentity& writer, bool gate = false,
                                std::shared_ptr<APMPBUserAttribute> npaAttribute = nullptr,
                                const FakeConfig& config = FakeConfig()) {
  // The token, one audience result with id 4 and one event are set before the consent steps run,
  // so each can be seen to survive or be removed. Diagnostics are written as "19999", which the
  // tables expect back whenever the diagnostics are not replaced.
  auto b = std::make_shared<Bundle>();
  NANOSetString(b, Bundle::kEnhancedUserId, "token");
  auto result = std::make_shared<APMPBAudienceLeafFilterResult>();
  NANOSetInt32(result, APMPBAudienceLeafFilterResult::kAudienceId, 4);
  NANOSetArray(b, Bundle::kAudienceEvaluationResults, std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>>{result});
  auto event = std::make_shared<APMPBEvent>();
  NANOSetString(event, APMPBEvent::kName, "level_up");
  NANOSetArray(b, Bundle::kEvents, std::vector<std::shared_ptr<APMPBEvent>>{event});
  APMApplyConsentSignalsToBundle(*b, signals, gate, writer, true);
  APMApplyConsentDiagnosticsToBundle(*b, "19999", false, npaAttribute, config, true);
  return b;
}

// Reads the bundle back from its serialised buffer with the generated message, so the assertions
// check what would be uploaded. A missing buffer or a failed parse is recorded as a test failure.
apmpb::MeasurementBundle decoded(const Bundle& b) {
  apmpb::MeasurementBundle out;
  const auto bytes = b.protoBuffer();
  EXPECT_TRUE(bytes);
  EXPECT_TRUE(out.ParseFromArray(bytes->data(), static_cast<int>(bytes->size())));
  return out;
}

// Returns the int value of the first "_npa" user attribute, or nullopt when the bundle carries
// none, which the tables read as nothing stored.
std::optional<int64_t> npaValue(const apmpb::MeasurementBundle& b) {
  for (const auto& a : b.user_attributes()) {
    if (a.name() == "_npa") return a.int_value();
  }
  return std::nullopt;
}

TEST(APMBundleRegatingTest, DenialsOfTheMomentApplyAndNothingComesBack) {
  // The first six fields are inputs and the rest are the expected bundle after re-gating.
  // tokenAndAudience covers both the stitching token and the single audience result, which go
  // together.
  struct Case {
    const char* name;
    std::string stored;
    std::string current;
    bool overwrite;
    int64_t statusNow;
    bool gateNow;
    // expected
    std::string signals;
    bool resettable, vendor, appInstance, tokenAndAudience;
    int32_t appleStatus;
    std::string diagnostics;
  };
  // For example, in "one granted and one denied since", the stored G101 denies ad storage and the
  // current G110 denies analytics. With overwrite both denials are kept, giving G100, and the
  // current grant of ad storage is ignored. In these cases the diagnostics become the consent's
  // "15555" exactly when the resulting signals differ from the stored ones. No case expects a
  // vendor ID.
  const Case cases[] = {
      {"nothing changed", "G111", "G111", false, 3, false, "G111", true, false, true, true, 3, "19999"},
      {"analytics denied now, overwrite: the denial joins the bundle", "G111", "G110", true, 3, false, "G110", true,
       false, false, false, 3, "15555"},
      {"analytics denied now, no overwrite: the stored signals stay, the IDs still go", "G111", "G110", false, 3, false,
       "G111", true, false, false, false, 3, "19999"},
      {"ad storage denied now: the advertising ID goes and no vendor ID replaces it", "G111", "G101", true, 3, false,
       "G101", false, false, true, true, 3, "15555"},
      {"granted since, overwrite: the written denial stays", "G100", "G111", true, 3, false, "G100", false, false,
       false, false, 3, "19999"},
      {"one granted and one denied since: only the new denial is added", "G101", "G110", true, 3, false, "G100", false,
       false, false, false, 3, "15555"},
      {"tracking revoked with the gate on: status written, advertising ID gone, no vendor ID", "G111", "G111", true, 2,
       true, "G111", false, false, true, true, 2, "19999"},
      {"too-short current signals decide nothing", "G110", "G1", true, 3, false, "G110", true, false, false, false, 3,
       "19999"},
  };
  // Fresh identities are made for each case so that one case's status cannot carry into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIdentity writer;
    auto b = written(c.stored, writer);
    FakeIdentity now;
    now.status = c.statusNow;
    // Only the signals, the gate and the tracking status vary here; the fourth field stays false
    // and no personalised-ads attribute is given.
    APMUploadConsent consent{c.current, c.gateNow, "15555", false, nullptr};
    // Re-gating changes the bundle in place, and the decoded copy is taken afterwards.
    APMRegateQueuedBundle(*b, consent, now, FakeConfig(), c.overwrite);
    const auto out = decoded(*b);
    EXPECT_EQ(out.consent_signals(), c.signals);
    EXPECT_EQ(out.has_resettable_device_id(), c.resettable);
    EXPECT_EQ(out.has_vendor_device_id(), c.vendor);
    EXPECT_EQ(out.has_app_instance_id(), c.appInstance);
    EXPECT_EQ(out.has_enhanced_user_id(), c.tokenAndAudience);
    // One audience result was written, so 1 means it was kept and 0 means it was removed together
    // with the token.
    EXPECT_EQ(out.audience_evaluation_results_size(), c.tokenAndAudience ? 1 : 0);
    EXPECT_EQ(out.apple_consent_status(), c.appleStatus);
    EXPECT_EQ(out.consent_diagnostics(), c.diagnostics);
  }
}

// The personalised-ads value only moves towards refused (1) and limited ad tracking only towards
// on. Overwrite matters only when a value was stored: with none stored, a refusal is appended
// either way.
TEST(APMBundleRegatingTest, PersonalisedAdsAndLimitedAdTrackingOnlyBecomeMoreRestrictive) {
  struct Case {
    const char* name;
    std::optional<int64_t> stored, now;
    bool overwrite;
    std::optional<int64_t> expected;
  } cases[] = {
      {"refused now, none stored: appended", std::nullopt, 1, false, 1},
      {"refused now, none stored, overwrite: appended", std::nullopt, 1, true, 1},
      {"allowed now, none stored: nothing added", std::nullopt, 0, true, std::nullopt},
      {"allowed when written, refused now, overwrite: refused", 0, 1, true, 1},
      {"allowed when written, refused now, no overwrite: as written", 0, 1, false, 0},
      {"refused when written, allowed now: stays refused", 1, 0, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIdentity writer;
    // The stored npa is given at write time, or left out when the case stores none.
    auto b = written("G111", writer, false, c.stored ? npa(*c.stored) : nullptr);
    FakeIdentity now;
    // The upload's diagnostics match the written ones and its signals are unchanged, so only the
    // npa attribute differs between write and upload.
    APMRegateQueuedBundle(*b, {"G111", false, "19999", false, c.now ? npa(*c.now) : nullptr}, now, FakeConfig(),
                          c.overwrite);
    EXPECT_EQ(npaValue(decoded(*b)), c.expected);
  }

  struct LATCase {
    const char* name;
    std::optional<bool> written, now;
    std::optional<bool> expected;
  } latCases[] = {
      {"on stays on", true, false, true},
      {"off may turn on", false, true, true},
      {"unknown does not appear as off", std::nullopt, false, std::nullopt},
      {"unknown may appear as on", std::nullopt, true, true},
  };
  for (const auto& c : latCases) {
    SCOPED_TRACE(c.name);
    FakeIdentity writer;
    // An absent optional is written as hasLAT false, so "unknown" stays distinct from "off".
    writer.hasLAT = c.written.has_value();
    writer.lat = c.written.value_or(false);
    auto b = written("G111", writer);
    FakeIdentity now;
    now.hasLAT = c.now.has_value();
    now.lat = c.now.value_or(false);
    // Overwrite is on in every LAT case, which shows that even an overwrite never turns on into
    // off or unknown into off.
    APMRegateQueuedBundle(*b, {"G111", false, "19999", false, nullptr}, now, FakeConfig(), true);
    const auto out = decoded(*b);
    // An absent field maps to nullopt, so an expected nullopt means the field was not written.
    EXPECT_EQ(out.has_limited_ad_tracking() ? std::optional<bool>(out.limited_ad_tracking()) : std::nullopt,
              c.expected);
  }
}

// Denied at either position of the signals.
std::vector<bool> denials(const apmpb::MeasurementBundle& b) {
  // An absent field is read as the empty string. The result is ordered ad storage then analytics,
  // and later checks index it as 0 and 1.
  const std::string s = b.has_consent_signals() ? b.consent_signals() : std::string();
  return {APMIsAdStorageDeniedInSignals(s), APMIsAnalyticsStorageDeniedInSignals(s)};
}

// 20000 rounds, each with random writer and uploader identities, configs, stored and current
// signals, gate, npa and overwrite, check that re-gating only keeps, removes or tightens values.
TEST(APMBundleRegatingTest, RandomisedRegatingNeverAddsOrLoosensWhateverTheOverwriteSwitch) {
  // The list mixes valid signals with empty, too short and odd-character ones, so malformed input
  // is covered at both write and upload.
  const std::vector<std::string> signals = {"", "G1", "G1--", "G100", "G101", "G110", "G111", "G1D1", "G11d", "G1-0"};
  // The advertising ID may be absent, empty or a real value.
  const std::vector<std::optional<std::string>> idfas = {std::nullopt, "", kIDFA};
  const std::vector<std::optional<std::string>> idfvs = {std::nullopt, kIDFV};
  // The fixed seed makes any failing round, named by its SCOPED_TRACE index, reproducible.
  std::mt19937 rng(20260101);
  // Returns a uniform index in [0, n-1]; every caller passes n of at least 2.
  auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  auto randomIdentity = [&](FakeIdentity& id) {
    // iOS 14 holds three times in four, the status ranges over 1 to 6, LAT is known two times in
    // three, and the app instance ID is present three times in four.
    id.ios14 = pick(4) != 0;
    id.status = static_cast<int64_t>(1 + pick(6));
    id.hasLAT = pick(3) != 0;
    id.lat = pick(2) != 0;
    id.idfa = idfas[pick(idfas.size())];
    id.idfv = idfvs[pick(idfvs.size())];
    id.appInstance = pick(4) ? std::optional<std::string>(kAppInstance) : std::nullopt;
  };
  for (int i = 0; i < 20000; ++i) {
    SCOPED_TRACE(i);
    FakeIdentity writer, uploader;
    randomIdentity(writer);
    randomIdentity(uploader);
    FakeConfig writeConfig, uploadConfig;
    writeConfig.dma = pick(2);
    uploadConfig.dma = pick(2);
    if (pick(3) == 0) writeConfig.services.clear();
    if (pick(3) == 0) uploadConfig.services.clear();
    // The gate is random, and the npa attribute is present two times in three, with value 0 or 1.
    auto b = written(signals[pick(signals.size())], writer, pick(2), pick(3) ? npa(static_cast<int64_t>(pick(2))) : nullptr,
                     writeConfig);
    // The bundle is decoded before re-gating so that every later check compares before with after.
    const apmpb::MeasurementBundle before = decoded(*b);
    const std::string current = signals[pick(signals.size())];
    const bool overwrite = pick(2);
    APMUploadConsent consent{current, static_cast<bool>(pick(2)), "15555", static_cast<bool>(pick(2)),
                             pick(3) ? npa(static_cast<int64_t>(pick(2))) : nullptr};
    // A second bundle written under the same consent with other events.
    auto sibling = Bundle::initWithBuffer(*b->protoBuffer());
    ASSERT_TRUE(sibling);
    NANOSetArray(sibling, Bundle::kEvents, std::nullopt);

    APMRegateQueuedBundle(*b, consent, uploader, uploadConfig, overwrite);
    APMRegateQueuedBundle(*sibling, consent, uploader, uploadConfig, overwrite);
    const apmpb::MeasurementBundle after = decoded(*b);

    // Nothing identifying is added.
    ASSERT_TRUE(before.has_resettable_device_id() || !after.has_resettable_device_id());
    ASSERT_TRUE(before.has_vendor_device_id() || !after.has_vendor_device_id());
    ASSERT_TRUE(before.has_app_instance_id() || !after.has_app_instance_id());
    ASSERT_TRUE(before.has_enhanced_user_id() || !after.has_enhanced_user_id());
    ASSERT_LE(after.audience_evaluation_results_size(), before.audience_evaluation_results_size());
    // No ephemeral app instance ID ever appears after re-gating, and the two device IDs are never
    // present together.
    ASSERT_FALSE(after.has_ephemeral_app_instance_id());
    ASSERT_FALSE(after.has_resettable_device_id() && after.has_vendor_device_id());
    // A device ID that survives keeps its written value; re-gating never swaps one in.
    if (after.has_resettable_device_id()) {
      ASSERT_EQ(after.resettable_device_id(), before.resettable_device_id());
    }
    if (after.has_vendor_device_id()) {
      ASSERT_EQ(after.vendor_device_id(), before.vendor_device_id());
    }
    // Denials are kept; with overwrite the current ones join them.
    const auto deniedBefore = denials(before);
    const auto deniedAfter = denials(after);
    const std::vector<bool> deniedNow = {APMIsAdStorageDeniedInSignals(current),
                                         APMIsAnalyticsStorageDeniedInSignals(current)};
    // For each position, a stored denial survives. With overwrite and current signals of at least
    // four characters, a current denial is added. Without overwrite, the denials are exactly the
    // stored ones. For example, stored G111 with current G110 and overwrite ends with analytics
    // denied.
    for (size_t p = 0; p < 2; ++p) {
      ASSERT_TRUE(!deniedBefore[p] || deniedAfter[p]);
      if (overwrite && current.size() >= 4) {
        ASSERT_TRUE(!deniedNow[p] || deniedAfter[p]);
      }
      if (!overwrite) {
        ASSERT_EQ(deniedAfter[p], deniedBefore[p]);
      }
    }
    // Whatever the consent, a denial removes what it forbids.
    if (deniedAfter[0] || deniedNow[0]) {
      ASSERT_FALSE(after.has_resettable_device_id());
    }
    if (deniedAfter[1] || deniedNow[1]) {
      ASSERT_FALSE(after.has_vendor_device_id());
      ASSERT_FALSE(after.has_app_instance_id());
      ASSERT_FALSE(after.has_enhanced_user_id());
      ASSERT_EQ(after.audience_evaluation_results_size(), 0);
    }
    // Tracking status: only an authorisation may be withdrawn.
    if (!before.has_apple_consent_status()) {
      ASSERT_FALSE(after.has_apple_consent_status());
    }
    if (before.apple_consent_status() != 3) {
      ASSERT_EQ(after.apple_consent_status(), before.apple_consent_status());
    }
    // Personalised ads: refused stays refused; only a refusal is added.
    if (npaValue(before) == 1) {
      ASSERT_EQ(npaValue(after), 1);
    }
    if (!npaValue(before)) {
      ASSERT_TRUE(!npaValue(after) || npaValue(after) == 1);
    }
    // Limited ad tracking: on stays on, unknown never appears as off.
    if (before.has_limited_ad_tracking() && before.limited_ad_tracking()) {
      ASSERT_TRUE(after.limited_ad_tracking());
    }
    if (!before.has_limited_ad_tracking()) {
      ASSERT_TRUE(!after.has_limited_ad_tracking() || after.limited_ad_tracking());
    }
    // The region flag stays; core platform services are only withheld.
    ASSERT_EQ(after.has_dma_region(), before.has_dma_region());
    ASSERT_EQ(after.dma_region(), before.dma_region());
    if (after.core_platform_services() != before.core_platform_services()) {
      ASSERT_EQ(after.core_platform_services(), "-");
    }
    // Bundles written and re-gated under the same consent still go in one batch.
    ASSERT_TRUE(APMBundlesHaveSameConsent(b, sibling));
  }
}

}  // namespace
