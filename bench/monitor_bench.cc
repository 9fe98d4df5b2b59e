// What a log call costs when its level is filtered out, against one that is printed (into a sink
// that drops the line). A filtered-out call must build no text: its cost is the level look-ups
// alone, so the printed call should cost many times more, and a large context should cost the
// filtered-out call nothing. Prints the figures and the ratio of printed to filtered-out.
//
// Callers log through APMLog, which reaches the process's monitor through
// APMMonitor::sharedMonitor() on every call. That path, filtered out, is measured on one thread
// and on four at once (where a per-call reference-count change would make the threads fight
// over one cache line) against a floor: one relaxed atomic load of a level and a comparison,
// the least any level filter can cost.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "measurement/base/APMASLLogger.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/NSError+APMAdditions.h"
#include "platform/foundation/object.h"
#include "platform/foundation/process_info.h"
#include "platform/utilities/QPLLogger.h"

namespace {

class NullLogging : public APMLogging {
 public:
  void logMessage(const std::string&, const std::string&, int64_t, int64_t) override {}
};

std::shared_ptr<APMMonitor>& benchMonitor() {
  static std::shared_ptr<APMMonitor> monitor;
  return monitor;
}

struct Contexts {
  platform::Object name{"purchase_completed"};
  platform::Object count = platform::Object::integer(12345);
  platform::Object error = apm_errorWithCode(3, "Failed to step statement", "sqlite_13").toObject();
};

// Level 7 while the utilities logger is at notice: neither printed nor monitorable.
void BM_LogFilteredOut(benchmark::State& state) {
  const Contexts contexts;
  APMMonitor& monitor = *benchMonitor();
  for (auto _ : state) {
    monitor.logWithLevel(7, 23050, "Logging event: origin, name, params", contexts.name, contexts.count,
                         contexts.error);
  }
}
BENCHMARK(BM_LogFilteredOut);

// The same filtered-out call with a parameter dictionary of 100 entries as its context: describing
// it would take microseconds, so a cost equal to the call above shows that nothing is described.
void BM_LogFilteredOutLargeContext(benchmark::State& state) {
  platform::Dictionary parameters;
  for (int i = 0; i < 100; ++i) {
    parameters.emplace("parameter_" + std::to_string(i), platform::Object("value of parameter " + std::to_string(i)));
  }
  const platform::Object context(std::move(parameters));
  APMMonitor& monitor = *benchMonitor();
  for (auto _ : state) {
    monitor.logWithLevel(7, 23052, "Logging event: origin, name, params", context);
  }
}
BENCHMARK(BM_LogFilteredOutLargeContext);

// Level 0: printed (console text built and posted to the monitor queue), not monitorable.
void BM_LogPrinted(benchmark::State& state) {
  const Contexts contexts;
  APMMonitor& monitor = *benchMonitor();
  for (auto _ : state) {
    monitor.logWithLevel(0, 23051, "Logging event: origin, name, params", contexts.name, contexts.count,
                         contexts.error);
  }
  monitor.monitorQueue()->drain(600);
}
BENCHMARK(BM_LogPrinted);

// Level 7 through the accessor every caller uses.
void BM_APMLogFilteredOut(benchmark::State& state) {
  const Contexts contexts;
  for (auto _ : state) {
    APMLog(7, 23050, "Logging event: origin, name, params", contexts.name, contexts.count, contexts.error);
  }
}
BENCHMARK(BM_APMLogFilteredOut)->Threads(1)->Threads(4);

// The floor: a filter that reads one atomic level and compares it.
std::atomic<int64_t> gFloorLevel{6};

void BM_AtomicLoadFloor(benchmark::State& state) {
  for (auto _ : state) {
    bool logs = gFloorLevel.load(std::memory_order_relaxed) >= 7;
    benchmark::DoNotOptimize(logs);
  }
}
BENCHMARK(BM_AtomicLoadFloor)->Threads(1)->Threads(4);

}  // namespace

int main(int argc, char** argv) {
  // The monitor keeps its health record in the app container's preferences: give it a private one.
  vlx::bench::PrivateAppContainer container("monitor_bench");
  if (!container.ok()) return 1;
  QPLSetLoggerLevel(kQPLLoggerLevelNotice);
  benchMonitor() = APMMonitor::initWithLogLevel(6, std::make_shared<NullLogging>(), 111500);
  benchMonitor()->monitorQueue()->drain();
  APMMonitor::sharedMonitor()->monitorQueue()->drain();

  benchmark::Initialize(&argc, argv);
  vlx::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto filtered = reporter.nanoseconds.find("BM_LogFilteredOut");
  const auto filteredLarge = reporter.nanoseconds.find("BM_LogFilteredOutLargeContext");
  const auto printed = reporter.nanoseconds.find("BM_LogPrinted");
  if (filtered != reporter.nanoseconds.end() && printed != reporter.nanoseconds.end() && filtered->second > 0) {
    std::printf("filtered-out log call: %.1f ns; printed log call: %.1f ns; printed / filtered-out: %.1fx\n",
                filtered->second, printed->second, printed->second / filtered->second);
  }
  if (filtered != reporter.nanoseconds.end() && filteredLarge != reporter.nanoseconds.end()) {
    std::printf("filtered-out log call with a 100-entry dictionary context: %.1f ns\n", filteredLarge->second);
  }
  // Per call, in CPU time of the calling thread, so that four threads compare with one.
  for (const char* threads : {"1", "4"}) {
    const auto log = reporter.cpuNanoseconds.find(std::string("BM_APMLogFilteredOut/threads:") + threads);
    const auto floor = reporter.cpuNanoseconds.find(std::string("BM_AtomicLoadFloor/threads:") + threads);
    if (log != reporter.cpuNanoseconds.end() && floor != reporter.cpuNanoseconds.end() && floor->second > 0) {
      std::printf("%s thread(s): filtered-out APMLog through sharedMonitor(): %.2f ns; atomic-load floor: %.2f ns; "
                  "APMLog / floor: %.1fx\n",
                  threads, log->second, floor->second, log->second / floor->second);
    }
  }
  benchMonitor().reset();
  return 0;
}
