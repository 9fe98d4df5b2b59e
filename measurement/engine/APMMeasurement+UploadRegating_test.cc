// Re-gating through the upload: queued bundles written under one consent state are posted under
// another, with the pass's overwrite switch on (a denial now, or a first open in the bundle) and
// off. Every posted bundle is decoded by libprotobuf: no identifier and no user property is ever
// added, what the consent of the moment forbids is gone, denials are never lifted, and a refusal
// of personalised ads is appended where the bundle has none.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "measurement/config/APMConsentSettingsUtil.h"
#include "measurement/engine/APMBundleConsent.h"
#include "measurement/engine/APMUploadTestSupport.h"
#include "measurement/messages/APMPBAudienceLeafFilterResult.h"
#include "measurement/messages/APMPBUserAttribute.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "platform/adservices/advertising.h"
#include "platform/core/deployment.h"
#include "platform/uikit/device.h"

namespace apm_upload_test {
namespace {

using Bundle = APMPBMeasurementBundle;

// The device fakes in startUploadEngine report these same identifiers, and stored bundles carry
// them, so a posted identifier can only be checked against these values.
constexpr const char* kAdvertisingID = "6D1A4E0C-1B2C-4D5E-8F90-A1B2C3D4E5F6";
constexpr const char* kVendorID = "11111111-2222-4333-8444-555555555555";
// The posted app instance ID must equal this stored value, which shows that the pass never puts
// the engine's own instance ID in its place.
constexpr const char* kStoredInstance = "stored-instance";

// A bundle as it was stored: its consent signals and the identifiers it carried then.
struct StoredState {
  const char* label;
  // Absent means the stored bundle gets no consent signals field at all.
  std::optional<std::string> signals;
  // Whether the stored bundle carries the resettable device identifier.
  bool advertisingID;
  // Whether the stored bundle carries the vendor device identifier.
  bool vendorID;
  bool appInstance;  // with it the stitching token and an audience result
};

// The consent of the moment: the two strings are passed as is to setConsentSettings for ad_storage
// and analytics_storage before the upload.
struct CurrentState {
  const char* label;
  const char* adStorage;
  const char* analyticsStorage;
};

// The "_npa" property stored in the bundle and in the database now (none: absent).
struct NPAState {
  // Absent here means the bundle is built with no "_npa" attribute.
  std::optional<int64_t> stored;
  // Absent here means setCurrentNPA deletes the database row rather than writing a value.
  std::optional<int64_t> now;
};

// Reads the first "_npa" attribute from the bundle that libprotobuf decoded, or nothing; this is
// compared with the expected refusal value.
std::optional<int64_t> npaValue(const apmpb::MeasurementBundle& bundle) {
  for (const auto& attribute : bundle.user_attributes()) {
    if (attribute.name() == "_npa") return attribute.int_value();
  }
  return std::nullopt;
}

// A set, so order and duplicates are ignored; the test compares it before and after the upload to
// prove no attribute but "_npa" joins.
std::set<std::string> attributeNames(const apmpb::MeasurementBundle& bundle) {
  std::set<std::string> names;
  for (const auto& attribute : bundle.user_attributes()) names.insert(attribute.name());
  return names;
}

// Builds one integer user attribute; the name and value are the only fields set.
std::shared_ptr<APMPBUserAttribute> attribute(const std::string& name, int64_t value) {
  auto a = std::make_shared<APMPBUserAttribute>();
  NANOSetString(a, APMPBUserAttribute::kName, name);
  NANOSetInt64(a, APMPBUserAttribute::kIntValue, value);
  return a;
}

class UploadRegatingTest : public UploadTest {
 protected:
  // With tracking authorised, uploads go to the analytics service's twin host.
  vlx::test::ScopedHostMap trackingHostMap_{server(), {platform::deployment::kAnalyticsTrackingAuthorizedHost}};

  // The fakes are set before the engine starts so the identity reads them, and the wait makes the
  // identifiers current before the first upload pass.
  void startUploadEngine() override {
    platform::UIDevice::currentDevice()->setIdentifierForVendor(kVendorID);
    platform::ASIdentifierManager::sharedManager()->setAdvertisingIdentifier(kAdvertisingID);
    platform::ASIdentifierManager::sharedManager()->setAdvertisingTrackingEnabled(true);
    platform::ATTrackingManager::setTrackingAuthorizationStatus(3);
    UploadTest::startUploadEngine();
    engine_->identity()->updateIdentifiersAndWait();
  }

  // With firstOpen the event is "_f", which the matrix treats as turning the pass's overwrite on
  // even when no consent is denied now.
  std::shared_ptr<Bundle> storedBundle(const StoredState& s, bool firstOpen, std::optional<int64_t> npa) {
    auto bundle = makeBundle({firstOpen ? "_f" : "level_up"});
    if (s.signals) NANOSetString(bundle, Bundle::kConsentSignals, *s.signals);
    NANOSetString(bundle, Bundle::kConsentDiagnostics, "19999");
    if (s.advertisingID) NANOSetString(bundle, Bundle::kResettableDeviceId, kAdvertisingID);
    if (s.vendorID) NANOSetString(bundle, Bundle::kVendorDeviceId, kVendorID);
    // These three fields stand or fall with the app instance, so the analytics checks cover the
    // instance ID, the enhanced user ID and the audience results together.
    if (s.appInstance) {
      NANOSetString(bundle, Bundle::kAppInstanceId, kStoredInstance);
      NANOSetString(bundle, Bundle::kEnhancedUserId, "token");
      auto result = std::make_shared<APMPBAudienceLeafFilterResult>();
      NANOSetInt32(result, APMPBAudienceLeafFilterResult::kAudienceId, 4);
      NANOSetArray(bundle, Bundle::kAudienceEvaluationResults,
                   std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>>{result});
    }
    // "_fot" is always present, so the attribute list is never empty and the test can see whether
    // a retained attribute survives.
    std::vector<std::shared_ptr<APMPBUserAttribute>> attributes{attribute("_fot", 1)};
    if (npa) attributes.push_back(attribute("_npa", *npa));
    NANOSetArray(bundle, Bundle::kUserAttributes, attributes);
    return bundle;
  }

  // Writes on the engine's worker thread, as the engine reads the database there; nothing deletes
  // "_npa" so the pass finds no current value.
  void setCurrentNPA(std::optional<int64_t> value) {
    onWorker([&] {
      platform::Error error;
      if (value) {
        ASSERT_TRUE(engine_->database()->updateUserAttribute(
            APMUserAttribute::initWithOrigin("auto", "_npa", APMValue::initWithInt64(*value), platform::now()), &error))
            << error.description();
      } else {
        ASSERT_TRUE(engine_->database()->deleteUserAttributeWithName("_npa", &error)) << error.description();
      }
    });
  }

  // Uploads the queue (one bundle) and answers the posted bundle as libprotobuf reads it.
  std::optional<apmpb::MeasurementBundle> uploadOne() {
    // Both counts are taken before the upload, so the await waits for this pass's answer and not
    // for an earlier one.
    const size_t before = uploads().size();
    const size_t answered = answers_.count();
    uploadNow();
    await(answered + 1);
    const auto batches = uploads();
    EXPECT_EQ(batches.size(), before + 1);
    // Gives nothing unless exactly one new batch with exactly one bundle arrived; the empty queue
    // then shows the success deleted it, so the next combination queues alone.
    if (batches.size() != before + 1 || batches.back().bundles_size() != 1) return std::nullopt;
    EXPECT_TRUE(queued().empty());
    return batches.back().bundles(0);
  }
};

TEST_F(UploadRegatingTest, APostedBundleNeverGainsAFieldAndTakesOnlyTheDenialsOfTheMoment) {
  // 5 stored × 4 current × 2 first-open × 5 npa states = 200 combinations, each queued and
  // uploaded on its own.
  const StoredState storedStates[] = {
      {"granted, advertising ID and app instance ID", "G111", true, false, true},
      {"granted, no identifier", "G111", false, false, false},
      {"both denied, no identifier", "G100", false, false, false},
      {"ad storage denied, vendor ID and app instance ID", "G101", false, true, true},
      {"no signals, no identifier", std::nullopt, false, false, false},
  };
  const CurrentState currentStates[] = {
      {"granted", "granted", "granted"},
      {"analytics denied", "granted", "denied"},
      {"ad storage denied", "denied", "granted"},
      {"both denied", "denied", "denied"},
  };
  const NPAState npaStates[] = {
      {std::nullopt, std::nullopt}, {std::nullopt, 0}, {std::nullopt, 1}, {0, 1}, {1, 0},
  };
  int overwrites[2] = {0, 0};
  for (const StoredState& stored : storedStates) {
    for (const CurrentState& current : currentStates) {
      for (const bool firstOpen : {false, true}) {
        for (const NPAState& npa : npaStates) {
          SCOPED_TRACE(std::string(stored.label) + " / now " + current.label + (firstOpen ? " / first open" : "") +
                       " / npa stored " + (npa.stored ? std::to_string(*npa.stored) : "none") + " now " +
                       (npa.now ? std::to_string(*npa.now) : "none"));
          // The stored bundle is decoded by libprotobuf before it is queued, so the original is
          // read the same way the posted bundle is.
          const auto bundle = storedBundle(stored, firstOpen, npa.stored);
          apmpb::MeasurementBundle before;
          const auto bytes = bundle->protoBuffer();
          ASSERT_TRUE(bytes);
          ASSERT_TRUE(before.ParseFromArray(bytes->data(), static_cast<int>(bytes->size())));
          queue(bundle);
          // Consent changes only after queueing: the bundle keeps its stored state and the pass
          // re-gates it with the current one.
          APMConsentSettingsUtil::setConsentSettings(
              platform::Dictionary{{"ad_storage", platform::Object(current.adStorage)},
                                   {"analytics_storage", platform::Object(current.analyticsStorage)}});
          setCurrentNPA(npa.now);
          const std::string signalsNow = APMConsentSettingsUtil::consentSignals();
          const bool adDeniedNow = APMIsAdStorageDeniedInSignals(signalsNow);
          const bool analyticsDeniedNow = APMIsAnalyticsStorageDeniedInSignals(signalsNow);
          // Mirrors the pass: overwrite is on when the signals of the moment contain a '0' or the
          // bundle holds a first open.
          const bool overwrite = signalsNow.find('0') != std::string::npos || firstOpen;
          ++overwrites[overwrite ? 1 : 0];

          const auto posted = uploadOne();
          ASSERT_TRUE(posted);

          // No identifier is added, none is replaced.
          EXPECT_TRUE(before.has_resettable_device_id() || !posted->has_resettable_device_id());
          EXPECT_TRUE(before.has_vendor_device_id() || !posted->has_vendor_device_id());
          EXPECT_TRUE(before.has_app_instance_id() || !posted->has_app_instance_id());
          EXPECT_TRUE(before.has_enhanced_user_id() || !posted->has_enhanced_user_id());
          if (posted->has_resettable_device_id()) {
            EXPECT_EQ(posted->resettable_device_id(), kAdvertisingID);
          }
          if (posted->has_vendor_device_id()) {
            EXPECT_EQ(posted->vendor_device_id(), kVendorID);
          }
          if (posted->has_app_instance_id()) {
            EXPECT_EQ(posted->app_instance_id(), kStoredInstance);
          }
          // Audience results may be dropped but never added.
          EXPECT_LE(posted->audience_evaluation_results_size(), before.audience_evaluation_results_size());

          // What the consent of the moment forbids is gone; what it allows stays.
          const bool adDenied = adDeniedNow || APMIsAdStorageDeniedInSignals(before.consent_signals());
          const bool analyticsDenied =
              analyticsDeniedNow || APMIsAnalyticsStorageDeniedInSignals(before.consent_signals());
          EXPECT_EQ(posted->has_resettable_device_id(), before.has_resettable_device_id() && !adDenied);
          EXPECT_EQ(posted->has_vendor_device_id(), before.has_vendor_device_id() && !analyticsDenied);
          EXPECT_EQ(posted->has_app_instance_id(), before.has_app_instance_id() && !analyticsDenied);
          EXPECT_EQ(posted->has_enhanced_user_id(), before.has_enhanced_user_id() && !analyticsDenied);

          // Denials are never lifted; with overwrite those of the moment join them.
          const std::string& postedSignals = posted->consent_signals();
          // A stored denial implies a posted denial, in every combination.
          EXPECT_TRUE(!APMIsAdStorageDeniedInSignals(before.consent_signals()) ||
                      APMIsAdStorageDeniedInSignals(postedSignals));
          EXPECT_TRUE(!APMIsAnalyticsStorageDeniedInSignals(before.consent_signals()) ||
                      APMIsAnalyticsStorageDeniedInSignals(postedSignals));
          // With overwrite the posted denials are exactly the union; without it the signals field
          // is unchanged, presence included.
          if (overwrite) {
            EXPECT_EQ(APMIsAdStorageDeniedInSignals(postedSignals),
                      adDeniedNow || APMIsAdStorageDeniedInSignals(before.consent_signals()));
            EXPECT_EQ(APMIsAnalyticsStorageDeniedInSignals(postedSignals),
                      analyticsDeniedNow || APMIsAnalyticsStorageDeniedInSignals(before.consent_signals()));
          } else {
            EXPECT_EQ(posted->has_consent_signals(), before.has_consent_signals());
            EXPECT_EQ(postedSignals, before.consent_signals());
          }

          // User properties: only a refusal of personalised ads may join them.
          std::optional<int64_t> expectedNPA = npa.stored;
          // Example: stored 0, now 1 stays 0 without overwrite and becomes 1 with it; stored 1,
          // now 0 stays 1; stored none, now 0 stays none, so a consent to personalised ads is
          // never appended.
          if (npa.now == 1 && (!npa.stored || overwrite)) expectedNPA = 1;
          EXPECT_EQ(npaValue(*posted), expectedNPA);
          std::set<std::string> allowed = attributeNames(before);
          // The only name the posted set may add is "_npa", and only when a refusal is expected.
          if (expectedNPA == 1) allowed.insert("_npa");
          EXPECT_EQ(attributeNames(*posted), allowed);
        }
      }
    }
  }
  // The matrix ran the pass both ways.
  EXPECT_GT(overwrites[0], 0);
  // This checks the matrix itself: if the states are edited so that one side of the switch is no
  // longer reached, the test fails.
  EXPECT_GT(overwrites[1], 0);
}

}  // namespace
}  // namespace apm_upload_test
