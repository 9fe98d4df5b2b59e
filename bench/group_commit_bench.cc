// Group commit: committed events per second with five threads handing events to the engine as
// fast as they can, on the real file system with real syncs (write-ahead log, synchronous = FULL),
// and the time of a lone event from its hand-over to its commit.
//
// Ours is the engine's hand-over (APMMeasurement::logEventWithOrigin, what the front end calls for
// every event): events that wait on the worker queue together commit as one group. Beside it, the
// same events handed over the way every event went before group commit: one worker-queue block per
// event that runs logEventOnWorkerQueueWithOrigin, so one write transaction and one sync per event.
// Both run the whole engine road of the event (pipeline, write transaction, upload schedule), in
// this process, on the same database, the one after the other in interleaved pairs whose first side
// alternates, each condition warmed up by a pair that does not count. An event counts
// once the engine's event listeners hear of it, which follows its commit; every event of a burst
// is checked to have been committed (the day's counters count committed events).
//
// Figures, each the median of the per-pair ratios, printed for two rounds back to back (they must
// agree within 15%), on the machine as it is and under the benchmark's own background load (as
// many busy threads as cores the process may run on):
//   burst     committed events/s, ours / one transaction per event (target >= 10x), and the syncs
//             per committed event that the file system under our VFS was asked for (target <= 0.1);
//   lone      the time from hand-over to commit of one event handed over alone, ours / before,
//             the two alternating event by event (target <= 1.1x).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "measurement/api/APMStartupRegistrations.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMSqliteStore.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/process_info.h"

namespace {

constexpr const char* kAppID = "1:1234567890:ios:0123456789abcdef";
constexpr int kThreads = 5;
constexpr int kEventsPerThread = 200;
constexpr int kLoneEvents = 40;
constexpr int kPairs = 11;
constexpr int kRounds = 2;

// ---- syncs, counted under the VFS ----

std::atomic<int64_t> gSyncs{0};

class CountingFile : public platform::ForwardingFile {
 public:
  using ForwardingFile::ForwardingFile;
  bool sync(platform::Error* error) override {
    gSyncs.fetch_add(1, std::memory_order_relaxed);
    return base().sync(error);
  }
};

// The POSIX file system, counting every file and directory sync.
class CountingFileSystem : public platform::ForwardingFileSystem {
 public:
  std::unique_ptr<platform::File> open(const std::string& path, const platform::OpenOptions& options,
                                       platform::Error* error) override {
    auto file = base().open(path, options, error);
    return file ? std::make_unique<CountingFile>(std::move(file)) : nullptr;
  }
  bool syncDirectory(const std::string& path, platform::Error* error) override {
    gSyncs.fetch_add(1, std::memory_order_relaxed);
    return base().syncDirectory(path, error);
  }
};

// ---- the engine ----

// The listener counts the events heard of and wakes the waiting thread only once the count it
// waits for is reached: a wake-up per event would hand the worker's core to the waiter for every
// event, a cost of the measurement that neither side of the product has.
struct Engine {
  std::shared_ptr<APMMeasurement> engine;
  std::mutex mutex;
  std::condition_variable heard;
  std::atomic<int64_t> heardCount{0};
  std::atomic<int64_t> awaitedCount{INT64_MAX};
};

Engine& engine() {
  static Engine* made = [] {
    auto* e = new Engine();
    platform::FileSystem::install(std::make_shared<CountingFileSystem>());
    APMRunStartupRegistrations();
    APMMeasurement::setAppActiveQuery([] { return true; });
    APMMeasurement::initializeSharedInstanceWithAppID(kAppID, true, false, std::nullopt);
    e->engine = APMMeasurement::sharedInstance();
    // The components start on the worker queue: waiting for it there leaves them started.
    if (e->engine) e->engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("group_commit_bench:start", [] {});
    // The listeners hear of an event after its commit: that is when it counts.
    APMMeasurement::setEventListenerNotifier([e](const std::shared_ptr<APMEvent>&) {
      // Sequentially consistent with the waiter's store of the awaited count and its read of this
      // one: either this sees the count it waits for, or the waiter sees this event.
      if (e->heardCount.fetch_add(1) + 1 < e->awaitedCount.load()) return;
      std::lock_guard<std::mutex> lock(e->mutex);
      e->heard.notify_all();
    });
    return e;
  }();
  return *made;
}

platform::Dictionary eventParameters() {
  platform::Dictionary parameters;
  for (int i = 0; i < 10; ++i) {
    const std::string name = "param_" + platform::Object::integer(i).description();
    if (i % 3 == 0) {
      parameters[name] = platform::Object::integer(1000 + i);
    } else if (i % 3 == 1) {
      parameters[name] = platform::Object("value of parameter " + name);
    } else {
      parameters[name] = platform::Object::number(2.5 * i);
    }
  }
  return parameters;
}

// Hands one event over: ours through the engine's hand-over, or as every event went before group
// commit, one worker-queue block per event.
void handOver(Engine& e, bool ours, const platform::Dictionary& parameters) {
  const double timestamp = platform::now();
  if (ours) {
    e.engine->logEventWithOrigin("app", true, "level_up", parameters, timestamp, true, false, false, nullptr,
                                 std::nullopt);
    return;
  }
  const auto engine = e.engine;
  engine->scheduler()->scheduleOnWorkerQueueBlockID("APMMeasurement:2476", [engine, parameters, timestamp] {
    engine->logEventOnWorkerQueueWithOrigin("app", true, "level_up", parameters, timestamp, true, false, false,
                                            nullptr, std::nullopt);
  });
}

bool waitUntilHeard(Engine& e, int64_t count) {
  std::unique_lock<std::mutex> lock(e.mutex);
  e.awaitedCount.store(count);
  const bool heard = e.heard.wait_for(lock, std::chrono::seconds(120), [&] { return e.heardCount.load() >= count; });
  e.awaitedCount.store(INT64_MAX);
  return heard;
}

int64_t heardSoFar(Engine& e) { return e.heardCount.load(); }

// An empty store and fresh day counters, so that every burst stores events the limits let through.
int64_t resetStore(Engine& e) {
  int64_t counted = -1;
  e.engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("group_commit_bench:reset", [&] {
    const auto& database = e.engine->database();
    database->sqliteStore()->executeSQL("DELETE FROM raw_events", nullptr);
    const auto counts = database->dailyCounts(nullptr);
    if (counts && *counts) {
      APMDailyCounts fresh = **counts;
      fresh.resetWithNewDay(fresh.day());
      if (database->updateDailyCounts(fresh, nullptr)) counted = 0;
    }
  });
  return counted;
}

int64_t committedToday(Engine& e) {
  int64_t count = -1;
  e.engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("group_commit_bench:count", [&] {
    const auto counts = e.engine->database()->dailyCounts(nullptr);
    if (counts && *counts) count = (*counts)->allEventsCount();
  });
  return count;
}

// One burst: five threads hand over their events as fast as they can; the time runs until the
// last one is committed.
void BM_Burst(benchmark::State& state, bool ours) {
  Engine& e = engine();
  if (!e.engine || !e.engine->database()) {
    state.SkipWithError("the engine did not start");
    return;
  }
  const platform::Dictionary parameters = eventParameters();
  constexpr int64_t kEvents = int64_t{kThreads} * kEventsPerThread;
  for (auto _ : state) {
    if (resetStore(e) != 0) {
      state.SkipWithError("the store was not reset");
      return;
    }
    const int64_t target = heardSoFar(e) + kEvents;
    const int64_t syncsBefore = gSyncs.load();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEventsPerThread; ++i) handOver(e, ours, parameters);
      });
    }
    for (auto& thread : threads) thread.join();
    if (!waitUntilHeard(e, target)) {
      state.SkipWithError("the events were not all heard of");
      return;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    const int64_t syncs = gSyncs.load() - syncsBefore;
    if (committedToday(e) != kEvents) {
      state.SkipWithError("not every event was committed");
      return;
    }
    state.counters["events_per_second"] = static_cast<double>(kEvents) / seconds;
    state.counters["syncs_per_event"] = static_cast<double>(syncs) / static_cast<double>(kEvents);
  }
}

// Lone events, each handed over once the one before it is committed, ours and before alternating
// event by event so that both see the same spells of the disk: the median time from the hand-over
// to the commit of each (counters, in seconds).
void BM_Lone(benchmark::State& state) {
  Engine& e = engine();
  if (!e.engine || !e.engine->database()) {
    state.SkipWithError("the engine did not start");
    return;
  }
  const platform::Dictionary parameters = eventParameters();
  for (auto _ : state) {
    if (resetStore(e) != 0) {
      state.SkipWithError("the store was not reset");
      return;
    }
    std::vector<double> times[2];
    for (int i = 0; i < 2 * kLoneEvents; ++i) {
      const bool ours = i % 2 == 0;
      const int64_t target = heardSoFar(e) + 1;
      const auto start = std::chrono::steady_clock::now();
      handOver(e, ours, parameters);
      if (!waitUntilHeard(e, target)) {
        state.SkipWithError("the event was not heard of");
        return;
      }
      times[ours ? 0 : 1].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    for (auto& list : times) std::sort(list.begin(), list.end());
    const double oursMedian = times[0][times[0].size() / 2];
    const double beforeMedian = times[1][times[1].size() / 2];
    state.SetIterationTime(oursMedian + beforeMedian);
    state.counters["ours_seconds"] = oursMedian;
    state.counters["before_seconds"] = beforeMedian;
  }
}

// Keeps, per benchmark name, its manual time and counters in the order they ran.
class PairReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      Figure figure;
      figure.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      for (const auto& [name, counter] : run.counters) figure.counters[name] = counter.value;
      figures[run.run_name.function_name] = figure;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  struct Figure {
    double seconds = 0;
    std::map<std::string, double> counters;
  };
  std::map<std::string, Figure> figures;
};

std::string runName(const char* kind, bool ours, bool loaded, int round, int pair) {
  return std::string(kind) + (std::string(kind) == "lone" ? "/alternating" : ours ? "/ours" : "/before") +
         (loaded ? "/loaded" : "/quiet") + "/round" + std::to_string(round) + "/pair" + std::to_string(pair);
}

// The round that warms a condition up (its figures are not used).
constexpr int kWarmUp = -1;

void registerPair(bool loaded, int round, int pair) {
  // The side that goes first alternates from pair to pair, so that neither side always follows the
  // other's syncs and neither always meets a disk that the other left busy.
  const bool oursFirst = pair % 2 == 0;
  for (bool ours : {oursFirst, !oursFirst}) {
    benchmark::RegisterBenchmark(runName("burst", ours, loaded, round, pair).c_str(),
                                 [ours](benchmark::State& state) { BM_Burst(state, ours); })
        ->Iterations(1)
        ->UseManualTime();
  }
  benchmark::RegisterBenchmark(runName("lone", true, loaded, round, pair).c_str(), BM_Lone)
      ->Iterations(1)
      ->UseManualTime();
}

struct RoundFigures {
  double rateRatio = 0;
  double loneRatio = 0;
};

RoundFigures printRound(PairReporter& reporter, bool loaded, int round) {
  std::vector<double> rateRatios, oursRates, beforeRates, syncsPerEvent, loneRatios, oursLone, beforeLone;
  for (int pair = 0; pair < kPairs; ++pair) {
    const auto ours = reporter.figures.find(runName("burst", true, loaded, round, pair));
    const auto before = reporter.figures.find(runName("burst", false, loaded, round, pair));
    if (ours != reporter.figures.end() && before != reporter.figures.end()) {
      const double oursRate = ours->second.counters["events_per_second"];
      const double beforeRate = before->second.counters["events_per_second"];
      if (beforeRate > 0) rateRatios.push_back(oursRate / beforeRate);
      oursRates.push_back(oursRate);
      beforeRates.push_back(beforeRate);
      syncsPerEvent.push_back(ours->second.counters["syncs_per_event"]);
    }
    const auto lone = reporter.figures.find(runName("lone", true, loaded, round, pair));
    if (lone != reporter.figures.end() && lone->second.counters["before_seconds"] > 0) {
      const double oursSeconds = lone->second.counters["ours_seconds"];
      const double beforeSeconds = lone->second.counters["before_seconds"];
      loneRatios.push_back(oursSeconds / beforeSeconds);
      oursLone.push_back(oursSeconds);
      beforeLone.push_back(beforeSeconds);
    }
  }
  using vlx::bench::medianOf;
  RoundFigures figures{medianOf(rateRatios), medianOf(loneRatios)};
  std::printf("  round %d: committed events/s %.0f / %.0f one transaction per event = %.1fx (target >= 10x %s); "
              "syncs per committed event %.3f (target <= 0.1 %s); lone event to commit %.2f ms / %.2f ms = %.2fx "
              "(target <= 1.1x %s)\n",
              round + 1, medianOf(oursRates), medianOf(beforeRates), figures.rateRatio,
              figures.rateRatio >= 10 ? "met" : "NOT MET", medianOf(syncsPerEvent),
              !syncsPerEvent.empty() && medianOf(syncsPerEvent) <= 0.1 ? "met" : "NOT MET", medianOf(oursLone) * 1e3,
              medianOf(beforeLone) * 1e3, figures.loneRatio,
              figures.loneRatio > 0 && figures.loneRatio <= 1.1 ? "met" : "NOT MET");
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  // A private app container on disk, so that syncs cost what they cost.
  vlx::bench::PrivateAppContainer container("group_commit_bench");
  if (!container.ok()) return 1;
  platform::ProcessInfo::shared().setEnvironmentValue("LANGUAGE", "en_US");
  benchmark::Initialize(&argc, argv);
  PairReporter reporter;
  std::printf("Group commit, %d threads x %d events per burst; median of %d interleaved pairs per round\n", kThreads,
              kEventsPerThread, kPairs);
  for (bool loaded : {false, true}) {
    std::unique_ptr<vlx::bench::BackgroundLoad> load;
    if (loaded) load = std::make_unique<vlx::bench::BackgroundLoad>();
    // One pair unmeasured first in each condition: the engine's first bursts, and the load's
    // threads settling on their cores, weigh on no measured pair.
    benchmark::ClearRegisteredBenchmarks();
    registerPair(loaded, kWarmUp, 0);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (int round = 0; round < kRounds; ++round) {
      benchmark::ClearRegisteredBenchmarks();
      for (int pair = 0; pair < kPairs; ++pair) registerPair(loaded, round, pair);
      benchmark::RunSpecifiedBenchmarks(&reporter);
    }
  }
  benchmark::Shutdown();

  std::printf("\nGroup commit (median of per-pair ratios; %d pairs per round, the side that goes first alternating):\n",
              kPairs);
  for (bool loaded : {false, true}) {
    if (loaded) {
      std::printf("With %u busy threads (as many as the cores this process may run on):\n",
                  vlx::bench::BackgroundLoad::threads());
    } else {
      std::printf("On the machine as it is:\n");
    }
    std::vector<RoundFigures> rounds;
    for (int round = 0; round < kRounds; ++round) rounds.push_back(printRound(reporter, loaded, round));
    if (rounds.size() == 2 && rounds[0].rateRatio > 0 && rounds[0].loneRatio > 0) {
      const bool agree = vlx::bench::agreeWithin(rounds[0].rateRatio, rounds[1].rateRatio) &&
                         vlx::bench::agreeWithin(rounds[0].loneRatio, rounds[1].loneRatio);
      std::printf("  rounds %s within 15%%: events/s ratio round 2 / round 1 = %.2f, lone ratio round 2 / round 1 = "
                  "%.2f\n",
                  agree ? "agree" : "DISAGREE", rounds[1].rateRatio / rounds[0].rateRatio,
                  rounds[1].loneRatio / rounds[0].loneRatio);
    }
  }
  return 0;
}
