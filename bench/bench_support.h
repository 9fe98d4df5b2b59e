// Shared pieces of the benchmark programs: a reporter that keeps each benchmark's time per
// iteration in nanoseconds (whatever unit the benchmark reports in), the realistic metadata
// bundle that the message and consent benchmarks both measure, and the way every ratio of ours
// to a floor is measured and printed:
//  - interleaved pairs: one run of ours and one of the floor per pair, the side that goes first
//    alternating from pair to pair; the ratio is the median of the per-pair ratios, so a spell of
//    a busy machine weighs on both sides of the pairs it falls in and on no other;
//  - twice on the machine as it is and twice under the benchmark's own background load (as many
//    busy threads as cores), the two runs of each back to back, printed with whether they agree
//    within 15%.
#ifndef BENCH_BENCH_SUPPORT_H_
#define BENCH_BENCH_SUPPORT_H_

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>
#include <stdlib.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
// the program, so that a benchmark never touches the user's files; the folder is removed at the
// end of the process. ok() is false (with a message) when the folder cannot be made.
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
    // The folder goes at the end of the process, not when main returns: the preferences write
    // what they still hold at exit, from an exit handler registered after this one (at their
    // first use), which therefore runs first and still finds the folder.
    roots().push_back(root_);
    static const bool registered = std::atexit(&removeRoots) == 0;
    (void)registered;
  }
  PrivateAppContainer(const PrivateAppContainer&) = delete;
  PrivateAppContainer& operator=(const PrivateAppContainer&) = delete;
  bool ok() const { return !root_.empty(); }

 private:
  static std::vector<std::string>& roots() {
    static auto* value = new std::vector<std::string>();
    return *value;
  }
  static void removeRoots() {
    std::error_code ignored;
    for (const std::string& root : roots()) std::filesystem::remove_all(root, ignored);
  }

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

// ---- Ratios of ours to a floor ----

// CPU time used by the calling thread, in nanoseconds. Work that runs on another thread (the
// engine's worker queue) is timed on that thread, so a background load's threads never count.
inline double threadCpuNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

inline double realNanoseconds() {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The thread CPU time, or the real time, that `work` takes on the calling thread.
template <typename Work>
double threadCpuTimeOf(Work&& work) {
  const double start = threadCpuNanoseconds();
  work();
  return threadCpuNanoseconds() - start;
}
template <typename Work>
double realTimeOf(Work&& work) {
  const double start = realNanoseconds();
  work();
  return realNanoseconds() - start;
}

inline double medianOf(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The background load running now, if any (one at a time).
class BackgroundLoad;
inline std::atomic<BackgroundLoad*>& activeBackgroundLoad() {
  static std::atomic<BackgroundLoad*> active{nullptr};
  return active;
}

// As many threads as the machine has cores, each spinning on arithmetic of its own until this
// goes: the load a busy phone puts beside the work measured.
class BackgroundLoad {
 public:
  BackgroundLoad() {
    const unsigned cores = threads();
    for (unsigned i = 0; i < cores; ++i) {
      threads_.emplace_back([this, i] {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          tids_.push_back(gettid());
        }
        started_.fetch_add(1);
        uint64_t x = 0x9E3779B97F4A7C15ull + i;
        while (!stop_.load(std::memory_order_relaxed)) {
          for (int k = 0; k < 4096; ++k) x = x * 6364136223846793005ull + 1442695040888963407ull;
          sink_.fetch_add(x & 1, std::memory_order_relaxed);
        }
      });
    }
    while (started_.load() < cores) std::this_thread::yield();
    activeBackgroundLoad() = this;
  }
  ~BackgroundLoad() {
    activeBackgroundLoad() = nullptr;
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  BackgroundLoad(const BackgroundLoad&) = delete;
  BackgroundLoad& operator=(const BackgroundLoad&) = delete;
  // The cores this process may run on (its CPU affinity, which `taskset` narrows), not every core
  // the machine has: a thread more than there are cores to run on is a heavier load than the one
  // meant, and a different one on each machine that narrows it differently.
  static unsigned threads() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
      return static_cast<unsigned>(CPU_COUNT(&allowed));
    }
    return std::max(1u, std::thread::hardware_concurrency());
  }
  bool isLoadThread(pid_t tid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(tids_.begin(), tids_.end(), tid) != tids_.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<pid_t> tids_;
  std::atomic<unsigned> started_{0};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sink_{0};
  std::vector<std::thread> threads_;
};

// CPU time used by the whole process but the background load's threads, in nanoseconds: for work
// the engine spreads over several of its queues. Without a load, the process's CPU clock; with
// one, the sum of the CPU clocks of every other thread of the process, so that no load thread's
// time is read at a different moment and subtracted.
inline double ownProcessCpuNanoseconds() {
  const BackgroundLoad* load = activeBackgroundLoad().load();
  if (!load) {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
  }
  double total = 0;
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    const std::string name = task.path().filename().string();
    const pid_t tid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    if (tid <= 0 || load->isLoadThread(tid)) continue;
    // The thread's own CPU clock (Linux: the clock ID of a thread of this process is made from its
    // ID), exact to the nanosecond where the scheduler's statistics advance by ticks.
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
    timespec used{};
    if (clock_gettime(clock, &used) == 0) {
      total += static_cast<double>(used.tv_sec) * 1e9 + static_cast<double>(used.tv_nsec);
    }
  }
  return total;
}

template <typename Work>
double ownProcessCpuTimeOf(Work&& work) {
  const double start = ownProcessCpuNanoseconds();
  work();
  return ownProcessCpuNanoseconds() - start;
}

// One measured side: does the work once and returns the nanoseconds it took (by whichever clock
// the benchmark's headline uses).
using TimedSide = std::function<double()>;

struct PairedRatio {
  double ratio = 0;    // median of the per-pair ratios ours / floor
  double oursNs = 0;   // median of ours
  double floorNs = 0;  // median of the floor
};

// `pairs` interleaved pairs of ours and the floor, the side that goes first alternating.
inline PairedRatio measureInterleavedPairs(int pairs, const TimedSide& ours, const TimedSide& floor) {
  std::vector<double> ratios, oursNs, floorNs;
  for (int i = 0; i < pairs; ++i) {
    double o = 0, f = 0;
    if (i % 2 == 0) {
      o = ours();
      f = floor();
    } else {
      f = floor();
      o = ours();
    }
    oursNs.push_back(o);
    floorNs.push_back(f);
    if (f > 0) ratios.push_back(o / f);
  }
  return {medianOf(ratios), medianOf(oursNs), medianOf(floorNs)};
}

// Two runs back to back on the machine as it is, and two under the background load.
struct RatioFigures {
  PairedRatio asIs[2];
  PairedRatio loaded[2];
};

inline RatioFigures measureRatioAsIsAndLoaded(int pairs, const TimedSide& ours, const TimedSide& floor) {
  RatioFigures figures;
  // One pair unmeasured first, so neither run pays for first-touch costs.
  ours();
  floor();
  for (auto& run : figures.asIs) run = measureInterleavedPairs(pairs, ours, floor);
  BackgroundLoad load;
  // And one more once the load runs: the first pair under it would otherwise pay for the load's
  // threads settling on their cores and the caches they evict.
  ours();
  floor();
  for (auto& run : figures.loaded) run = measureInterleavedPairs(pairs, ours, floor);
  return figures;
}

// Whether two runs' ratios agree within `tolerance` of the smaller.
inline bool agreeWithin(double a, double b, double tolerance = 0.15) {
  return std::fabs(a - b) <= tolerance * std::min(a, b);
}

// One line per condition: both runs' ratios, whether they agree, the sides' medians and the
// target.
inline void printRatioFigures(const std::string& label, const RatioFigures& f, double target,
                              const char* unit = "us") {
  const double scale = std::string(unit) == "ms" ? 1e6 : std::string(unit) == "ns" ? 1 : 1e3;
  auto line = [&](const char* condition, const PairedRatio (&runs)[2]) {
    const bool agree = agreeWithin(runs[0].ratio, runs[1].ratio);
    const bool met = runs[0].ratio <= target && runs[1].ratio <= target;
    std::printf("  %-34s %-22s %.2fx, %.2fx (runs %s within 15%%); ours %.1f %s, floor %.1f %s; target <= %.1fx %s\n",
                label.c_str(), condition, runs[0].ratio, runs[1].ratio, agree ? "agree" : "DISAGREE",
                runs[0].oursNs / scale, unit, runs[0].floorNs / scale, unit, target, met ? "met" : "NOT MET");
  };
  line("as is:", f.asIs);
  char loaded[64];
  std::snprintf(loaded, sizeof loaded, "with %u busy threads:", BackgroundLoad::threads());
  line(loaded, f.loaded);
  std::fflush(stdout);
}

}  // namespace vlx::bench

#endif  // BENCH_BENCH_SUPPORT_H_
