// Consent work done per queued bundle and per upload pass, beside encoding the same bundle:
//   - re-gating one realistic metadata bundle at upload (APMRegateQueuedBundle with overwrite off),
//     against an identity snapshot held in memory, as the upload reads the identity once per pass;
//   - the consent-string client's pass when the IAB TCF keys have not changed (one read of the
//     keys and one comparison with the snapshot);
//   - encoding the bundle (the metadata bundle of the messages benchmark).
// Prints each figure and its ratio to the encode (target for re-gating: at most 0.1x).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "measurement/config/APMIdentity.h"
#include "measurement/config/APMTCFClient.h"
#include "measurement/engine/APMBundleConsent.h"
#include "measurement/engine/APMBundleRegating.h"
#include "measurement/messages/APMPBAudienceLeafFilterResult.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/messages/APMPBUserAttribute.h"
#include "nano/NANOAccessors.h"
#include "measurement/base/APMUserDefaults.h"
#include "platform/foundation/object.h"
#include "platform/foundation/process_info.h"

namespace {

using Bundle = APMPBMeasurementBundle;

// The messages benchmark's bundle, with what re-gating looks at: granted signals, audience results
// and the "_npa" property.
std::shared_ptr<Bundle> metadataBundle() {
  auto b = vlx::bench::realisticMetadataBundle();
  NANOSetString(b, Bundle::kConsentSignals, "G111");
  NANOSetString(b, Bundle::kConsentDiagnostics, "15511");
  std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>> results;
  for (int i = 0; i < 3; ++i) {
    auto r = std::make_shared<APMPBAudienceLeafFilterResult>();
    NANOSetInt32(r, APMPBAudienceLeafFilterResult::kAudienceId, i + 1);
    results.push_back(r);
  }
  NANOSetArray(b, Bundle::kAudienceEvaluationResults, results);
  auto attributes = NANOGetArray<std::shared_ptr<APMPBUserAttribute>>(b, Bundle::kUserAttributes);
  auto npa = std::make_shared<APMPBUserAttribute>();
  NANOSetString(npa, APMPBUserAttribute::kName, "_npa");
  NANOSetInt64(npa, APMPBUserAttribute::kIntValue, 0);
  attributes.push_back(npa);
  NANOSetArray(b, Bundle::kUserAttributes, attributes);
  return b;
}

// The identity's values as the upload pass reads them once.
class IdentitySnapshot : public APMIdentity {
 public:
  bool iOS14OrAbove() override { return true; }
  int64_t appleConsentStatus() override { return kAPMAppleConsentStatusAuthorized; }
  bool hasLimitedAdTracking() override { return true; }
  bool limitedAdTracking() override { return false; }
  std::optional<std::string> resettableDeviceID() override { return idfa_; }
  std::optional<std::string> identifierForVendor() override { return idfv_; }
  std::optional<std::string> appInstanceID() override { return appInstanceID_; }
  std::string ephemeralAppInstanceID() override { return appInstanceID_; }

 private:
  std::string idfa_ = "6D1A4E0C-1B2C-4D5E-8F90-A1B2C3D4E5F6";
  std::string idfv_ = "11111111-2222-4333-8444-555555555555";
  std::string appInstanceID_ = "0123456789ABCDEF0123456789ABCDEF";
};

class Config : public APMBundleConsentConfig {
 public:
  bool isDMARegion() const override { return true; }
  std::set<std::string> corePlatformServices() const override { return {}; }
};

void BM_EncodeBundle(benchmark::State& state) {
  auto bundle = metadataBundle();
  for (auto _ : state) {
    std::optional<platform::Data> bytes = bundle->protoBuffer();
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_RegateBundle(benchmark::State& state) {
  auto bundle = metadataBundle();
  IdentitySnapshot identity;
  Config config;
  const APMUploadConsent consent{"G111", true, "15511", false, nullptr};
  for (auto _ : state) {
    APMRegateQueuedBundle(*bundle, consent, identity, config, false);
    benchmark::DoNotOptimize(bundle.get());
  }
  if (!NANOHasField(bundle, Bundle::kResettableDeviceId)) state.SkipWithError("re-gating removed an allowed field");
}

void BM_TCFUnchanged(benchmark::State& state) {
  auto defaults = APMUserDefaults::sharedUserDefaults();
  defaults->setObject(platform::Object::integer(1), kIABTCFEnableAdvertiserConsentModeKey);
  defaults->setObject(platform::Object::integer(1), kIABTCFGdprAppliesKey);
  defaults->setObject(platform::Object::integer(300), kIABTCFCmpSdkIDKey);
  defaults->setObject(platform::Object::integer(4), kIABTCFPolicyVersionKey);
  defaults->setObject(platform::Object(std::string(kAPMTCFVendorID, '1')), kIABTCFVendorConsentsKey);
  defaults->setObject(platform::Object(std::string(kAPMTCFVendorID, '1')), kIABTCFVendorLegitimateInterestsKey);
  defaults->setObject(platform::Object("1111111111"), kIABTCFPurposeConsentsKey);
  defaults->setObject(platform::Object("1111111111"), kIABTCFPurposeLegitimateInterestsKey);
  APMTCFClient client(nullptr);
  client.setConsentFromTCFData();  // the first pass stores the snapshot
  for (auto _ : state) {
    client.setConsentFromTCFData();
  }
  if (!client.persistedValuesEqualCurrentData()) state.SkipWithError("snapshot not stored");
}

BENCHMARK(BM_EncodeBundle);
BENCHMARK(BM_RegateBundle);
BENCHMARK(BM_TCFUnchanged);

}  // namespace

int main(int argc, char** argv) {
  // The preferences live in a container of their own, never the user's.
  vlx::bench::PrivateAppContainer container("consent_bench");
  if (!container.ok()) return 1;
  benchmark::Initialize(&argc, argv);
  vlx::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* what, const std::string& name, const char* target) {
    auto n = reporter.nanoseconds.find(name);
    auto e = reporter.nanoseconds.find("BM_EncodeBundle");
    if (n == reporter.nanoseconds.end() || e == reporter.nanoseconds.end() || e->second <= 0) return;
    std::printf("%s: %.2f us, bundle encode %.2f us, ratio %.3fx%s\n", what, n->second / 1000, e->second / 1000,
                n->second / e->second, target);
  };
  ratio("re-gating one bundle", "BM_RegateBundle", " (target <= 0.100x)");
  ratio("unchanged TCF keys", "BM_TCFUnchanged", "");
  benchmark::Shutdown();
  return 0;
}
