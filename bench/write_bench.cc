// Committed events per second through the event pipeline and the event write transaction, with
// 0, 10k and 100k events already stored, beside the storage floor (bench/storage_floor.h): bare
// SQLite storing the same event beside the same metadata bundle, one exclusive transaction per
// event, same tables, write-ahead log, synchronous = FULL and VFS.
//
// Ours is the whole engine road of one event on the worker queue: collection switch, safelist,
// session and de-duplication checks, event editing (none configured), conditional user
// properties, block-list, identifiers, then the transaction: daily counters read and written,
// event aggregates, the 25 stored user properties read back (from memory while the table is
// unchanged), the metadata bundle built (identity, consent, device, on-device values), encoded and
// fingerprinted (or the last event's encoding reused while the bundle is unchanged), probed, the
// stored-event limit kept, the raw event stored. Beside it, the worst case of what is kept between
// events: a user property written before every event. The event has 10 parameters, the metadata
// 25 user properties; the floor stores exactly that event beside exactly that bundle. The app is
// active (the typical case: no background-session clean-up).
//
// Every iteration of ours hands 50 events to the worker queue in one block and waits for it, so
// the queue hop is shared; the figures are per event. The engine spreads its work over its queues
// (worker, identity, persisted configuration, monitor), so CPU time is the process's. Both sides
// run on a file system whose syncs do nothing (the kernel's share of a sync is no cost of ours):
// the Google Benchmark runs print CPU and real time per event, per size. The headline is the
// CPU-time ratio ours / floor per size from interleaved pairs (200 events of ours, 200 of the
// floor, ..., each side ending with a checkpoint of its own write-ahead log), the median of the
// per-pair ratios, two runs back to back on the machine as it is
// and two beside as many busy threads as cores; CPU time is the process's without the background
// load's threads. Target: at most 2x the floor, and flat: the 100k figure within 15% of the 0
// figure. The stored-event limit of these runs is above the table (a configuration's setting), so
// they measure the size of the store; the worst case beside them is the full table at the default
// limit of 100k, where every event also deletes the oldest one and logs the data-loss warning.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_event.h"
#include "bench/bench_support.h"
#include "bench/storage_bench_support.h"
#include "bench/storage_floor.h"
#include "measurement/api/APMStartupRegistrations.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/process_info.h"

namespace {

constexpr int kEventsPerIteration = 50;
constexpr const char* kAppID = "1:1234567890:ios:0123456789abcdef";

struct Engine {
  std::shared_ptr<APMMeasurement> engine;
  std::shared_ptr<APMEvent> event;
  std::shared_ptr<APMPBMeasurementBundle> metadata;
};

// The one engine of the process, on the sync-free file system, with 25 user properties stored.
Engine& engine() {
  static Engine* made = [] {
    auto* e = new Engine();
    vlx::bench::installFileSystem(false);
    APMRunStartupRegistrations();
    APMMeasurement::setAppActiveQuery([] { return true; });
    APMMeasurement::initializeSharedInstanceWithAppID(kAppID, true, false, std::nullopt);
    e->engine = APMMeasurement::sharedInstance();
    e->event = benchEvent();
    if (!e->engine) return e;
    e->engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("write_bench:setUp", [e] {
      const auto& database = e->engine->database();
      if (!database) return;
      std::vector<std::shared_ptr<const APMUserAttribute>> attributes;
      for (int i = 0; i < 25; ++i) {
        const std::string index = platform::Object::integer(i).description();
        auto attribute = APMUserAttribute::initWithOrigin(
            i % 3 == 0 ? "auto" : "app", (i % 3 == 0 ? "_up" : "user_property_") + index,
            i % 2 ? APMValue::initWithString("value " + index) : APMValue::initWithInt64(i), platform::now());
        database->updateUserAttribute(attribute, nullptr);
      }
      const auto stored = database->userAttributesIncludingInternal(true, nullptr);
      if (stored) e->metadata = e->engine->createRawEventMetadataWithUserAttributes(*stored, false);
    });
    return e;
  }();
  return *made;
}

// The stored-event limit of the run: the headline runs take a configuration whose limit (a setting
// the server sends, here at its allowed maximum) leaves room above the 100k table, so that they
// measure the size of the store; the full-table run keeps the default limit of 100k, where every
// event deletes the oldest one and logs the data-loss warning.
bool setStoredEventLimit(Engine& e, bool roomAboveTable) {
  platform::Dictionary settings;
  if (roomAboveTable) settings["measurement.store.max_stored_events_per_app"] = platform::Object("1000000");
  return e.engine->engineRemoteConfig()->replaceCachedSettings(settings);
}

// Brings the engine's raw events to exactly `count` rows and the day's event counters to zero, on
// its worker queue: every run measures events the daily limits let through (the runs together log
// more events than the daily public-event limit allows, which no app does).
bool setEngineStoredEvents(Engine& e, int64_t count) {
  bool ok = false;
  e.engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("write_bench:prefill", [&] {
    const auto& database = e.engine->database();
    const int64_t fingerprint = 1;
    ok = vlx::bench::setStoredEvents(database->sqliteStore()->sqliteHandle(), count, fingerprint,
                                     vlx::bench::storedEventBytes(*e.event));
    const auto counts = database->dailyCounts(nullptr);
    if (ok && counts && *counts) {
      APMDailyCounts fresh = **counts;
      fresh.resetWithNewDay(fresh.day());
      ok = database->updateDailyCounts(fresh, nullptr);
    }
  });
  return ok;
}

// Waits until the monitor's queue has handled every message logged before (the warnings of a full
// table, with their health record saved), so that the time of an iteration includes that work
// instead of leaving it to run after the benchmark. A sample period no record can be older than
// makes it a pure wait: it answers nothing and clears nothing.
void waitForMonitor() {
  APMMeasurement::monitor()->monitoringDataForDispatchWithSamplePeriod(std::numeric_limits<double>::max(), 0);
}

// The day's count of committed events.
int64_t committedEventsToday(Engine& e) {
  int64_t count = 0;
  e.engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("write_bench:count", [&] {
    const auto counts = e.engine->database()->dailyCounts(nullptr);
    count = counts && *counts ? (*counts)->allEventsCount() : 0;
  });
  return count;
}

// Times events through the pipeline and the write transaction at the stored-event count of the
// run, `beforeEach()` running before every event, and checks that every event was committed.
template <class BeforeEach>
void timeEvents(benchmark::State& state, bool roomAboveTable, BeforeEach beforeEach) {
  Engine& e = engine();
  if (!e.engine || !e.engine->database() || !e.metadata) {
    state.SkipWithError("the engine did not start");
    return;
  }
  if (!setStoredEventLimit(e, roomAboveTable)) {
    state.SkipWithError("the stored-event limit was not taken");
    return;
  }
  if (!setEngineStoredEvents(e, state.range(0))) {
    state.SkipWithError("prefill failed");
    return;
  }
  const auto event = e.event;
  e.engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("write_bench:catch_up", [&] {
    // The prefill added and removed rows behind the engine's back, which no app does: one event
    // handled before timing lets the engine's view of the stored events (the upload schedule's
    // raw-event times) catch up with them, so the timed events cost what they cost in an app
    // that stored that many events itself.
    e.engine->handleEventOnWorkerQueue(event);
  });
  const int64_t before = committedEventsToday(e);
  for (auto _ : state) {
    e.engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("write_bench:events", [&] {
      for (int i = 0; i < kEventsPerIteration; ++i) {
        beforeEach();
        e.engine->handleEventOnWorkerQueue(event);
      }
    });
    waitForMonitor();
  }
  // Every event was committed (the daily counters count committed writes).
  if (committedEventsToday(e) - before != static_cast<int64_t>(state.iterations()) * kEventsPerIteration) {
    state.SkipWithError("not every event was committed");
  }
  state.counters["events_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kEventsPerIteration), benchmark::Counter::kIsRate);
}

void BM_PipelineAndWriteTransaction(benchmark::State& state) {
  timeEvents(state, true, [] {});
}

// The worst case of the table's size: the table is full (100k events at the default limit), so
// every event also deletes the oldest stored event and logs the data-loss warning, which the
// monitor prints and records in its health record.
void BM_PipelineAtFullTable(benchmark::State& state) {
  timeEvents(state, false, [] {});
}

// The worst case of what the write path keeps between events (the stored user properties and the
// encoded metadata, reused while unchanged): one user property gets a new value before every
// event, so every event reads the properties back and encodes its metadata anew. The property
// alternates between two states, so that the metadata table holds two rows and does not grow
// (uploads, which delete unused metadata rows, do not run here). The timed work is that property
// write and the event.
void BM_PipelineWithChangingUserProperty(benchmark::State& state) {
  int64_t value = 0;
  timeEvents(state, true, [&value] {
    const int64_t flip = ++value % 2;
    engine().engine->database()->updateUserAttribute(
        APMUserAttribute::initWithOrigin("app", "user_property_1", APMValue::initWithInt64(flip),
                                         1700000000.0 + static_cast<double>(flip)),
        nullptr);
  });
}

void BM_StorageFloor(benchmark::State& state) {
  Engine& e = engine();
  if (!e.metadata) {
    state.SkipWithError("no metadata bundle");
    return;
  }
  vlx::bench::runStorageFloor(state, false, true, e.event, e.metadata, "write_floor");
  state.counters["events_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// ---- The headline: interleaved pairs ----

// Events per side of a pair, and pairs per run.
constexpr int kPairEvents = 200;
constexpr int kPairs = 21;

// Every side of a pair ends by checkpointing its write-ahead log, timed: SQLite's automatic
// checkpoint (every 1000 logged pages) would otherwise land in one side's run every few runs, at
// a point that drifts from run to run, and cost that run a few milliseconds, which made the
// medians move between runs. This way each run pays for copying back exactly the pages it wrote,
// the log never reaches the automatic limit (200 events write far fewer than 1000 pages), and
// every run starts with the log empty.

// Checkpoints the engine's connection on its worker queue.
bool checkpointEngine(Engine& e) {
  sqlite3* db = e.engine->database()->sqliteStore()->sqliteHandle();
  return sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_OK;
}

// The process's CPU time (without the background load) per event of `kPairEvents` events through
// the engine, on its worker queue, their monitor work and the checkpoint included.
double oursPerEvent(Engine& e, bool* ok) {
  const int64_t before = committedEventsToday(e);
  bool checkpointed = false;
  const double nanoseconds = vlx::bench::ownProcessCpuTimeOf([&] {
    e.engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("write_bench:pair", [&] {
      for (int i = 0; i < kPairEvents; ++i) e.engine->handleEventOnWorkerQueue(e.event);
      checkpointed = checkpointEngine(e);
    });
    waitForMonitor();
  });
  *ok = *ok && checkpointed && committedEventsToday(e) - before == kPairEvents;
  return nanoseconds / kPairEvents;
}

// The floor's events run on the engine's worker queue too, handed over and waited for the same way:
// both sides then run on one thread, which the scheduler keeps on one core. Run on the calling
// thread, the floor shared no core with ours, and on a busy machine the two threads met different
// neighbours (another thread on the same physical core, cold caches after a move), which moved the
// ratio between runs by up to half.
double floorPerEvent(Engine& e, vlx::bench::StorageFloor& floor, bool* ok) {
  const double nanoseconds = vlx::bench::ownProcessCpuTimeOf([&] {
    e.engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("write_bench:floor_pair", [&] {
      for (int i = 0; i < kPairEvents; ++i) *ok = floor.storeOne() && *ok;
      *ok = floor.checkpoint() && *ok;
    });
    waitForMonitor();
  });
  return nanoseconds / kPairEvents;
}

// Prints the paired figures of each size; false when a side failed.
bool printPairedFigures() {
  Engine& e = engine();
  if (!e.engine || !e.engine->database() || !e.metadata) return false;
  std::printf("\nPipeline and write transaction / storage floor, per committed event, no syncs, process CPU time "
              "without the load, %d interleaved pairs of %d events, each side checkpointing its log:\n",
              kPairs, kPairEvents);
  bool ok = true;
  for (int64_t stored : {0, 10000, 100000}) {
    vlx::bench::StorageFloor floor(true, e.event, e.metadata);
    if (!setStoredEventLimit(e, true) || !setEngineStoredEvents(e, stored) ||
        !floor.open(stored, "write_pairs_floor")) {
      std::printf("  %lld stored: set-up failed %s\n", static_cast<long long>(stored), floor.error().c_str());
      ok = false;
      continue;
    }
    // One event lets the engine's view of the prefilled table catch up (as in the runs above).
    e.engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("write_bench:catch_up",
                                                            [&] { e.engine->handleEventOnWorkerQueue(e.event); });
    const auto figures = vlx::bench::measureRatioAsIsAndLoaded(
        kPairs, [&] { return oursPerEvent(e, &ok); }, [&] { return floorPerEvent(e, floor, &ok); });
    vlx::bench::printRatioFigures(std::to_string(stored) + " stored:", figures, 2.0, "us");
  }
  if (!ok) std::printf("a side failed: the figures above are not valid\n");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  vlx::bench::PrivateAppContainer container("write_bench");
  if (!container.ok()) return 1;
  // A device has a preferred language (the bundle metadata carries it).
  platform::ProcessInfo::shared().setEnvironmentValue("LANGUAGE", "en_US");
  constexpr int kRepetitions = 3;
  for (int repetition = 0; repetition < kRepetitions; ++repetition) {
    for (int64_t stored : {0, 10000, 100000}) {
      benchmark::RegisterBenchmark("BM_PipelineAndWriteTransaction", BM_PipelineAndWriteTransaction)
          ->Arg(stored)
          ->MeasureProcessCPUTime()
          ->MinTime(0.3);
      benchmark::RegisterBenchmark("BM_StorageFloor", BM_StorageFloor)->Arg(stored)->MeasureProcessCPUTime()->MinTime(0.3);
    }
    benchmark::RegisterBenchmark("BM_PipelineAtFullTable", BM_PipelineAtFullTable)
        ->Arg(100000)
        ->MeasureProcessCPUTime()
        ->MinTime(0.3);
    benchmark::RegisterBenchmark("BM_PipelineWithChangingUserProperty", BM_PipelineWithChangingUserProperty)
        ->Arg(0)
        ->MeasureProcessCPUTime()
        ->MinTime(0.3);
  }
  benchmark::Initialize(&argc, argv);
  vlx::bench::RepetitionReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  using vlx::bench::RepetitionReporter;
  auto perEvent = [](std::vector<double> values) {
    for (double& value : values) value /= kEventsPerIteration;
    return values;
  };
  auto ratio = [](const std::vector<double>& ours, const std::vector<double>& floor) {
    std::vector<double> result;
    for (size_t i = 0; i < std::min(ours.size(), floor.size()); ++i) result.push_back(ours[i] / floor[i]);
    return RepetitionReporter::median(result);
  };
  std::printf("\nPipeline and write transaction / storage floor, per committed event, no syncs, median of %d:\n",
              kRepetitions);
  double cpuAtZero = 0;
  for (const char* stored : {"0", "10000", "100000"}) {
    const std::string ours = std::string("BM_PipelineAndWriteTransaction/") + stored;
    const std::string floor = std::string("BM_StorageFloor/") + stored;
    if (!reporter.cpu.count(ours) || !reporter.cpu.count(floor)) continue;
    const std::vector<double> oursCpu = perEvent(reporter.cpu[ours]);
    const std::vector<double> oursReal = perEvent(reporter.real[ours]);
    const double cpu = RepetitionReporter::median(oursCpu);
    if (std::string(stored) == "0") cpuAtZero = cpu;
    std::printf("%6s stored: CPU %.1f us / %.1f us = %.2fx (target <= 2x); real %.1f us / %.1f us = %.2fx; "
                "%.0f events/s\n",
                stored, cpu / 1000, RepetitionReporter::median(reporter.cpu[floor]) / 1000,
                ratio(oursCpu, reporter.cpu[floor]), RepetitionReporter::median(oursReal) / 1000,
                RepetitionReporter::median(reporter.real[floor]) / 1000, ratio(oursReal, reporter.real[floor]),
                1e9 / RepetitionReporter::median(oursReal));
    if (std::string(stored) == "100000" && cpuAtZero > 0) {
      std::printf("Flatness: CPU at 100k / at 0 = %.2f (target within 1.15)\n", cpu / cpuAtZero);
    }
  }
  // A worst case beside the headline: its CPU per event, its ratio to the floor of the same size,
  // real time, and its ratio to the typical figure at 0 stored.
  auto printWorstCase = [&](const char* what, const std::string& name, const std::string& floor) {
    if (!reporter.cpu.count(name) || !reporter.cpu.count(floor)) return;
    const std::vector<double> cpu = perEvent(reporter.cpu[name]);
    const double median = RepetitionReporter::median(cpu);
    std::printf("Worst case, %s: CPU %.1f us = %.2fx the floor; real %.1f us; CPU / typical at 0 = %.2f\n", what,
                median / 1000, ratio(cpu, reporter.cpu[floor]),
                RepetitionReporter::median(perEvent(reporter.real[name])) / 1000,
                cpuAtZero > 0 ? median / cpuAtZero : 0.0);
  };
  printWorstCase("a full table (100k at the default limit: every event deletes the oldest and logs the data-loss "
                 "warning)",
                 "BM_PipelineAtFullTable/100000", "BM_StorageFloor/100000");
  printWorstCase("a user property written before every event, 0 stored (property write and event)",
                 "BM_PipelineWithChangingUserProperty/0", "BM_StorageFloor/0");
  return printPairedFigures() ? 0 : 1;
}
