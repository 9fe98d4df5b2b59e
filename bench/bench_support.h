// Shared pieces of the benchmark programs: a reporter that keeps each benchmark's time per
// iteration in nanoseconds (whatever unit the benchmark reports in), and the realistic metadata
// bundle that the message and consent benchmarks both measure.
#ifndef BENCH_BENCH_SUPPORT_H_
#define BENCH_BENCH_SUPPORT_H_

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "measurement/messages/APMPBAdCampaignInfo.h"
#include "measurement/messages/APMPBDeepLinkZubParamsEntry.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/messages/APMPBOnDeviceMeasurementInfo.h"
#include "measurement/messages/APMPBOnDeviceMeasurementValue.h"
#include "measurement/messages/APMPBUserAttribute.h"
#include "nano/NANOAccessors.h"
#include "platform/foundation/process_info.h"

namespace vlx::bench {

// Points the app container, the main bundle and HOME into a new temporary folder named after
// the program, so that a benchmark never touches the user's files; the folder is removed when
// this goes. ok() is false (with a message) when the folder cannot be made.
class PrivateAppContainer {
 public:
  explicit PrivateAppContainer(const std::string& program) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + program + ".XXXXXX";
    if (!mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      return;
    }
    root_ = pattern;
    platform::ProcessInfo& process = platform::ProcessInfo::shared();
    process.setEnvironmentValue("APP_CONTAINER", root_ + "/container");
    process.setEnvironmentValue("APP_BUNDLE", root_ + "/bundle");
    process.setEnvironmentValue("HOME", root_ + "/home");
  }
  ~PrivateAppContainer() {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  PrivateAppContainer(const PrivateAppContainer&) = delete;
  PrivateAppContainer& operator=(const PrivateAppContainer&) = delete;
  bool ok() const { return !root_.empty(); }

 private:
  std::string root_;
};

// Initialises the benchmark library with five runs of each benchmark, in a random order across
// benchmarks, unless the command line says otherwise: a measured figure and its floor then see
// the same spells of a busy machine.
inline void initializeRepeatedAndInterleaved(int argc, char** argv) {
  static std::string repetitions = "--benchmark_repetitions=5";
  static std::string interleaving = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  bool hasRepetitions = false;
  bool hasInterleaving = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--benchmark_repetitions", 0) == 0) hasRepetitions = true;
    if (arg.rfind("--benchmark_enable_random_interleaving", 0) == 0) hasInterleaving = true;
  }
  if (!hasRepetitions) args.push_back(repetitions.data());
  if (!hasInterleaving) args.push_back(interleaving.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
}

// Records the real and CPU time per iteration of each benchmark as it is reported, and the
// fastest CPU time of each benchmark over its repetitions.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.iterations > 0 && run.run_type == Run::RT_Iteration) {
        const double toNanoseconds = 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
        const double cpu = run.GetAdjustedCPUTime() * toNanoseconds;
        nanoseconds[run.benchmark_name()] = run.GetAdjustedRealTime() * toNanoseconds;
        cpuNanoseconds[run.benchmark_name()] = cpu;
        // Over repetitions, the fastest run of the benchmark (its name without the repetition).
        auto [fastest, inserted] = fastestCpuNanoseconds.try_emplace(run.run_name.function_name, cpu);
        if (!inserted && cpu < fastest->second) fastest->second = cpu;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> nanoseconds;
  std::map<std::string, double> cpuNanoseconds;
  std::map<std::string, double> fastestCpuNanoseconds;
};

// A metadata bundle as the raw-event store writes it: about 30 fields, campaign and on-device
// measurement info, and 25 user properties.
inline std::shared_ptr<APMPBMeasurementBundle> realisticMetadataBundle() {
  using Bundle = APMPBMeasurementBundle;
  auto b = std::make_shared<Bundle>();
  NANOSetInt32(b, Bundle::kProtocolVersion, 1);
  NANOSetString(b, Bundle::kPlatform, "ios");
  NANOSetString(b, Bundle::kOsVersion, "17.4.1");
  NANOSetString(b, Bundle::kDeviceModel, "iPhone15,2");
  NANOSetString(b, Bundle::kUserDefaultLanguage, "en-us");
  NANOSetInt32(b, Bundle::kTimeZoneOffsetMinutes, -300);
  NANOSetString(b, Bundle::kInstallSource, "manual_install");
  NANOSetString(b, Bundle::kAppId, "com.vorlix.sample.app");
  NANOSetString(b, Bundle::kAppVersion, "4.12.0");
  NANOSetInt64(b, Bundle::kLibraryVersion, 110200);
  NANOSetString(b, Bundle::kResettableDeviceId, "6D1A4E0C-1B2C-4D5E-8F90-A1B2C3D4E5F6");
  NANOSetBool(b, Bundle::kLimitedAdTracking, false);
  NANOSetString(b, Bundle::kAppInstanceId, "0123456789ABCDEF0123456789ABCDEF");
  NANOSetString(b, Bundle::kKvqAppId, "1:1234567890:ios:0123456789abcdef");
  NANOSetString(b, Bundle::kInstallationId, "cQ2nT0y5e0s7nK3mYb1Z9x");
  NANOSetInt32(b, Bundle::kAppVersionMajor, 4);
  NANOSetInt32(b, Bundle::kAppVersionMinor, 12);
  NANOSetInt32(b, Bundle::kAppVersionRelease, 0);
  NANOSetString(b, Bundle::kConsentSignals, "G1--");
  NANOSetInt32(b, Bundle::kAppleConsentStatus, 3);
  NANOSetString(b, Bundle::kEnhancedUserId, "AeBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789");
  NANOSetString(b, Bundle::kConsentDiagnostics, "19911");
  NANOSetBool(b, Bundle::kDmaRegion, true);
  NANOSetString(b, Bundle::kCorePlatformServices, "-");
  NANOSetInt32(b, Bundle::kOnDeviceFlags, 11);
  NANOSetInt64(b, Bundle::kConfigVersion, 1767225600000);

  auto campaign = std::make_shared<APMPBAdCampaignInfo>();
  NANOSetString(campaign, APMPBAdCampaignInfo::kVbraid, "0AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  NANOSetString(campaign, APMPBAdCampaignInfo::kZubSource, "newsletter");
  NANOSetInt64(campaign, APMPBAdCampaignInfo::kTimestamp, 1767225600000);
  auto zub = std::make_shared<APMPBDeepLinkZubParamsEntry>();
  NANOSetString(zub, APMPBDeepLinkZubParamsEntry::kKey, "zub_medium");
  NANOSetString(zub, APMPBDeepLinkZubParamsEntry::kValue, "email");
  NANOSetArray(campaign, APMPBAdCampaignInfo::kDeepLinkZubParams, std::vector{zub});
  NANOSetMessage(b, Bundle::kAdCampaignInfo, campaign);

  auto odm = std::make_shared<APMPBOnDeviceMeasurementInfo>();
  for (int32_t index : {APMPBOnDeviceMeasurementInfo::kOdm1Value, APMPBOnDeviceMeasurementInfo::kOdm1SessionValue,
                        APMPBOnDeviceMeasurementInfo::kOdm2Value}) {
    auto value = std::make_shared<APMPBOnDeviceMeasurementValue>();
    NANOSetInt64(value, APMPBOnDeviceMeasurementValue::kSetTimestamp, 1767225000000 + index);
    NANOSetString(value, APMPBOnDeviceMeasurementValue::kValue, "AbCdEfGhIjKlMnOpQrStUvWxYz012345");
    NANOSetMessage(odm, index, value);
  }
  NANOSetMessage(b, Bundle::kOnDeviceMeasurementInfo, odm);

  std::vector<std::shared_ptr<APMPBUserAttribute>> attributes;
  for (int i = 0; i < 25; ++i) {
    auto a = std::make_shared<APMPBUserAttribute>();
    NANOSetInt64(a, APMPBUserAttribute::kSetTimestamp, 1767225000000 + 1000 * i);
    NANOSetString(a, APMPBUserAttribute::kName, (i % 3 == 0 ? "_" : "user_") + std::string("property_") + std::to_string(i));
    if (i % 3 == 0) {
      NANOSetInt64(a, APMPBUserAttribute::kIntValue, 1767229200000 + i);
    } else if (i % 3 == 1) {
      NANOSetString(a, APMPBUserAttribute::kStringValue, "value of property " + std::to_string(i));
    } else {
      NANOSetDouble(a, APMPBUserAttribute::kDoubleValue, 12.5 * i);
    }
    attributes.push_back(a);
  }
  NANOSetArray(b, Bundle::kUserAttributes, attributes);
  return b;
}

}  // namespace vlx::bench

#endif  // BENCH_BENCH_SUPPORT_H_
