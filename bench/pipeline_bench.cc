// The engine end to end, in two legs, each at 10k and then 100k events:
//   intake  events per second from logEvent (the front end) on 4 caller threads to committed raw
//           events: from the first call until the database holds every event;
//   upload  events per second from stored raw events to acknowledged uploads: from the upload
//           pass that starts bundling until the local server (127.0.0.1, answering 204) has
//           acknowledged every batch and nothing is left, raw or queued.
//
// The callers log with back-pressure: no more than kOutstandingEvents events handed over and not
// yet committed at any time (each caller checks the committed count every kPacingStride events
// and waits while it is that far behind). An app logs far more slowly than the worker stores, so
// nothing waits in memory for long; without back-pressure, 4 threads calling logEvent in a loop
// hand over events about ten times faster than one worker can commit them, and the backlog of
// calls waiting on the queues grows with the number of events, which measures the test driver,
// not the engine's stores. Peak resident memory (VmHWM) is printed after each size; memory stays
// flat when the peak after 100k events logged and uploaded is at most 10 MiB above the peak after
// 10k. The resident memory of the upload leg alone is printed beside it: sampled at every probe of
// the leg, after the allocator returned what the intake freed. Last, for comparison, 100k events
// are logged once more without back-pressure, and that run's peak (the backlog) is printed apart.
//
// Events are public events with 5 parameters; the daily and stored-event limits are raised for the
// run so that every event is kept. Both legs run on a file system whose syncs do nothing (the
// kernel's share of a sync is no cost of ours), and on the real clock. During the intake leg the
// network reports no connectivity, so no upload runs into it; the upload leg is one upload pass,
// which goes on by itself while data is waiting.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/storage_floor.h"
#include "measurement/api/APMAnalytics.h"
#include "measurement/api/APMStartupRegistrations.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/messages/APMPBEvent.h"
#include "measurement/messages/APMPBMeasurementBatch.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/storage/APMDailyCounts.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMSqliteStore.h"
#include "nano/NANOAccessors.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/process_info.h"

namespace {

constexpr const char* kAppID = "1:1234567890:ios:0123456789abcdef";
constexpr int kCallerThreads = 4;
constexpr double kLegTimeoutSeconds = 600;
// Back-pressure of the callers: at most this many events handed over and not yet committed.
constexpr int64_t kOutstandingEvents = 2000;
constexpr int64_t kPacingStride = 250;

// The local server: acknowledges every upload with 204 and counts the events it received.
struct UploadServer {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::atomic<int64_t> events{0};
  std::atomic<int64_t> batches{0};

  bool start() {
    server.Post("/a", [this](const httplib::Request& request, httplib::Response& response) {
      if (const auto batch = APMPBMeasurementBatch::initWithBuffer(request.body)) {
        for (const auto& bundle :
             NANOGetArray<std::shared_ptr<APMPBMeasurementBundle>>(batch, APMPBMeasurementBatch::kBundles)) {
          events += static_cast<int64_t>(
              NANOGetArray<std::shared_ptr<APMPBEvent>>(bundle, APMPBMeasurementBundle::kEvents).size());
        }
      }
      ++batches;
      response.status = 204;
    });
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return false;
    thread = std::thread([this] { server.listen_after_bind(); });
    return true;
  }
  ~UploadServer() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
};

struct Pipeline {
  std::shared_ptr<APMMeasurement> engine;
  UploadServer server;
  std::string problem;
  double intakeSeconds[2] = {0, 0};
  double uploadSeconds[2] = {0, 0};
  bool uploadMeasured[2] = {false, false};
  long peakKiB[2] = {0, 0};
  // The run without back-pressure (100k events), measured last.
  double burstIntakeSeconds = 0;
  long burstPeakKiB = 0;
  // Resident memory when the upload leg starts, and the largest seen while it ran (sampled at every
  // probe).
  long uploadLegStartKiB[2] = {0, 0};
  long uploadLegKiB[2] = {0, 0};
};

// The process's peak resident memory so far (KiB): VmHWM of /proc/self/status, which (unlike
// getrusage's) can be reset (resetPeakResident).
long peakResidentKiB() {
  long peak = 0;
  if (FILE* file = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, file)) {
      if (std::sscanf(line, "VmHWM: %ld kB", &peak) == 1) break;
    }
    std::fclose(file);
  }
  if (peak > 0) return peak;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Lets the peak start again from the resident memory of now.
void resetPeakResident() {
  if (FILE* file = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", file);
    std::fclose(file);
  }
}

// The resident memory now (KiB), from /proc/self/statm.
long residentKiB() {
  long pages = 0, resident = 0;
  if (FILE* file = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(file, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(file);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Runs `block` on the worker queue and waits for it.
void onWorker(Pipeline& p, const std::function<void()>& block) {
  p.engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("pipeline_bench", block);
}

struct Counts {
  int64_t written = 0;  // events the write transaction committed (the daily counter)
  bool rawLeft = false;
  bool queuedLeft = false;
  bool pending = false;
};

// Cheap probes only: the daily counter and two EXISTS queries, never a count of a table.
Counts counts(Pipeline& p) {
  Counts c;
  onWorker(p, [&] {
    const auto& database = p.engine->database();
    const auto daily = database->dailyCounts(nullptr);
    c.written = daily && *daily ? (*daily)->allEventsCount() : -1;
    c.rawLeft = !database->isRawEventsTableEmpty(nullptr).value_or(true);
    c.queuedLeft = !database->isQueuedBundleTableEmpty(nullptr).value_or(true);
  });
  c.pending = p.engine->isNetworkRequestPending();
  return c;
}

// Waits (polling every millisecond) until `done` holds; false after the leg's time-out.
bool waitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kLegTimeoutSeconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

Pipeline& pipeline() {
  static Pipeline* made = [] {
    auto* p = new Pipeline();
    vlx::bench::installFileSystem(false);
    if (!p->server.start()) {
      p->problem = "the local server could not bind";
      return p;
    }
    platform::ProcessInfo::shared().setEnvironmentValue(
        kQPLNetworkHostMapVariable, std::string("https://") + kAPMReachabilityHost +
                                        "=http://127.0.0.1:" + std::to_string(p->server.port));
    QPLNetwork::setReachabilityForTesting(false);
    APMRunStartupRegistrations();
    APMMeasurement::setAppActiveQuery([] { return true; });
    APMAnalytics::startWithAppID(kAppID, "vq", {});
    waitUntil([] { return APMMeasurement::sharedInstance() != nullptr; });
    p->engine = APMMeasurement::sharedInstance();
    if (!p->engine) {
      p->problem = "the engine did not start";
      return p;
    }
    onWorker(*p, [p] {
      if (!p->engine->database()) return;
      // Every event is kept, and the configuration is current (no fetch, bundling allowed).
      p->engine->engineRemoteConfig()->replaceCachedSettings(
          {{"measurement.upload.max_events_per_day", platform::Object("1000000")},
           {"measurement.upload.max_public_events_per_day", platform::Object("1000000")},
           {"measurement.store.max_stored_events_per_app", platform::Object("1000000")},
           {"measurement.config.cache_time", platform::Object("86400000")}});
      p->engine->database()->updateRemoteConfigSuccessfulTimestamp(platform::now(), nullptr);
    });
    if (!p->engine->database()) p->problem = "the engine has no database";
    return p;
  }();
  return *made;
}

// Logs `events` events from the caller threads; with `paced`, a caller waits while more than
// kOutstandingEvents events are handed over and not yet committed (`committedBefore`: the
// committed count before the first call).
void logFromCallers(Pipeline& p, int64_t events, bool paced, int64_t committedBefore) {
  std::atomic<int64_t> handedOver{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallerThreads; ++t) {
    callers.emplace_back([&, t] {
      int64_t sinceCheck = 0;
      for (int64_t i = t; i < events; i += kCallerThreads) {
        if (paced && ++sinceCheck >= kPacingStride) {
          sinceCheck = 0;
          waitUntil([&] { return handedOver.load() - (counts(p).written - committedBefore) <= kOutstandingEvents; });
        }
        handedOver.fetch_add(1);
        APMAnalytics::logEventWithName(i % 2 ? "level_up" : "post_score",
                                       {{"level", platform::Object::integer(i)},
                                        {"character", platform::Object("mage")},
                                        {"score", platform::Object::number(0.5 * static_cast<double>(i))},
                                        {"stage", platform::Object("stage " + std::to_string(i % 17))},
                                        {"success", platform::Object::integer(i % 2)}});
      }
    });
  }
  for (auto& caller : callers) caller.join();
}

void BM_LogEventToCommittedRawEvents(benchmark::State& state) {
  Pipeline& p = pipeline();
  if (!p.problem.empty()) {
    state.SkipWithError(p.problem.c_str());
    return;
  }
  const int64_t events = state.range(0);
  const bool paced = state.range(1) != 0;
  for (auto _ : state) {
    const int64_t before = counts(p).written;
    const auto start = std::chrono::steady_clock::now();
    logFromCallers(p, events, paced, before);
    if (!waitUntil([&] { return counts(p).written >= before + events; })) {
      state.SkipWithError("not every event was committed");
      return;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    if (paced) {
      p.intakeSeconds[events == 10000 ? 0 : 1] = seconds;
    } else {
      p.burstIntakeSeconds = seconds;
      p.burstPeakKiB = peakResidentKiB();
      // The burst's events are not uploaded: they go, so that nothing of them stays.
      onWorker(p, [&] {
        p.engine->database()->sqliteStore()->deleteAllRecordsFromTableWithName(kAPMRawEventsTable, nullptr);
      });
    }
  }
  state.counters["events_per_second"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_RawEventsToAcknowledgedUpload(benchmark::State& state) {
  Pipeline& p = pipeline();
  const int64_t events = state.range(0);
  const int slot = events == 10000 ? 0 : 1;
  if (!p.problem.empty()) {
    state.SkipWithError(p.problem.c_str());
    p.peakKiB[slot] = peakResidentKiB();
    return;
  }
  for (auto _ : state) {
    const int64_t uploadedBefore = p.server.events.load();
    malloc_trim(0);
    p.uploadLegStartKiB[slot] = residentKiB();
    QPLNetwork::setReachabilityForTesting(true);
    const auto start = std::chrono::steady_clock::now();
    onWorker(p, [&] { p.engine->uploadData(); });
    bool stalled = false;
    const bool done = waitUntil([&] {
      p.uploadLegKiB[slot] = std::max(p.uploadLegKiB[slot], residentKiB());
      const Counts c = counts(p);
      if (!c.rawLeft && !c.queuedLeft && !c.pending) return true;
      // Between two worker blocks, nothing in flight and nothing queued while raw events wait:
      // the pass ended without bundling them.
      if (!c.pending && !c.queuedLeft && c.rawLeft) stalled = true;
      return stalled;
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    QPLNetwork::setReachabilityForTesting(false);
    if (!done || stalled || p.server.events.load() - uploadedBefore < events) {
      // Clear the leg's raw events so that the next size starts from the same state.
      onWorker(p, [&] { p.engine->database()->sqliteStore()->deleteAllRecordsFromTableWithName(kAPMRawEventsTable, nullptr); });
      p.peakKiB[slot] = peakResidentKiB();
      state.SkipWithError("raw events were not bundled and uploaded (the bundle builder is not built yet?)");
      return;
    }
    state.SetIterationTime(seconds);
    p.uploadSeconds[slot] = seconds;
    p.uploadMeasured[slot] = true;
  }
  p.peakKiB[slot] = peakResidentKiB();
  state.counters["events_per_second"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_rss_MiB"] = static_cast<double>(p.peakKiB[slot]) / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  vlx::bench::PrivateAppContainer container("pipeline_bench");
  if (!container.ok()) return 1;
  platform::ProcessInfo::shared().setEnvironmentValue("LANGUAGE", "en_US");
  // In this order: the peak after 10k is read before the 100k run; the run without back-pressure
  // comes last, after the peak was reset.
  for (int64_t events : {10000, 100000}) {
    benchmark::RegisterBenchmark("BM_LogEventToCommittedRawEvents", BM_LogEventToCommittedRawEvents)
        ->Args({events, 1})
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_RawEventsToAcknowledgedUpload", BM_RawEventsToAcknowledgedUpload)
        ->Arg(events)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_ResetPeak", [](benchmark::State& state) {
    for (auto _ : state) {
      malloc_trim(0);
      resetPeakResident();
    }
  })->Iterations(1);
  benchmark::RegisterBenchmark("BM_LogEventToCommittedRawEvents", BM_LogEventToCommittedRawEvents)
      ->Args({100000, 0})
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  Pipeline& p = pipeline();
  std::printf("\nPipeline end to end (%d caller threads, syncs off, real clock):\n", kCallerThreads);
  const int64_t sizes[2] = {10000, 100000};
  for (int i = 0; i < 2; ++i) {
    const double intake = p.intakeSeconds[i] > 0 ? static_cast<double>(sizes[i]) / p.intakeSeconds[i] : 0;
    std::printf("%6lld events: logEvent -> committed %.0f events/s; ", static_cast<long long>(sizes[i]), intake);
    if (p.uploadMeasured[i]) {
      std::printf("raw -> acknowledged upload %.0f events/s; ", static_cast<double>(sizes[i]) / p.uploadSeconds[i]);
    } else {
      std::printf("raw -> acknowledged upload not measured (no bundles were built); ");
    }
    std::printf("peak RSS %.1f MiB\n", static_cast<double>(p.peakKiB[i]) / 1024);
  }
  if (p.burstIntakeSeconds > 0) {
    std::printf("Without back-pressure, 100k events: logEvent -> committed %.0f events/s; peak RSS of that run "
                "%.1f MiB (the calls waiting on the queues)\n",
                100000 / p.burstIntakeSeconds, static_cast<double>(p.burstPeakKiB) / 1024);
  }
  if (p.uploadMeasured[0] && p.uploadMeasured[1]) {
    std::printf("Memory: process peak after 100k - peak after 10k = %.1f MiB (target <= 10 MiB)\n",
                static_cast<double>(p.peakKiB[1] - p.peakKiB[0]) / 1024);
    for (int i = 0; i < 2; ++i) {
      std::printf("        upload leg at %lld: resident %.1f MiB at its start, at most %.1f MiB while it ran\n",
                  static_cast<long long>(sizes[i]), static_cast<double>(p.uploadLegStartKiB[i]) / 1024,
                  static_cast<double>(p.uploadLegKiB[i]) / 1024);
    }
  }
  return 0;
}
