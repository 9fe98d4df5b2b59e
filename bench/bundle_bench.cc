// Raw events to queued gzip bundles, per 1000 events, beside the floor: reading the same rows from
// SQLite, encoding them into bundles and gzipping them directly.
//
// Ours is the whole bundling road on the worker queue, bundleRawEvents called until nothing is
// left: per bundle one exclusive transaction that selects the run of raw events (hour, row-ID,
// count and size rules), reads its metadata (25 user properties), re-checks the block-list and the
// daily limits, counts the events into the per-name aggregates, updates the engagement and app
// metadata, builds the bundle, gzips and stores it, and deletes the run's raw events. The floor
// reads the same 1000 rows with one prepared statement, decodes each stored event message, puts
// its name back, cuts the run into bundles by the same size limit, encodes each bundle (the same
// metadata) with the same encoder and gzips it with the same gzip: no checks, no counters, no
// writes. The events have 10 parameters.
//
// Two shapes: the typical one (the events cycle over 5 names) and the worst one for the
// per-name aggregates (1000 names, each once). Both sides run on a file system whose syncs do
// nothing; the headline is the CPU-time ratio ours / floor, the median of the per-repetition
// ratios, the two running one after the other in each repetition. Target: at most 2x.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_event.h"
#include "bench/bench_support.h"
#include "bench/bundling_engine.h"
#include "bench/storage_bench_support.h"
#include "bench/storage_floor.h"
#include "measurement/api/APMStartupRegistrations.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/base/NSData+MD5.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/messages/APMPBEvent.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "nano/NANOAccessors.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/process_info.h"
#include "platform/utilities/QPLGzip.h"

namespace {

constexpr int kEvents = 1000;

using Engine = vlx::bench::BundlingEngine;
Engine& engine() { return vlx::bench::bundlingEngine(); }

// Stores 1000 raw events of the metadata, in one clock hour, named over `names` names, after any
// already stored (on the worker queue).
bool prefill(Engine& e, int names) {
  bool ok = false;
  e.engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("bundle_bench:prefill", [&] {
    const auto& database = e.engine->database();
    if (!database->insertIfNotExistsRawEventMetadata(*e.metadata, nullptr)) return;
    const std::string sql =
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kEvents - 1) +
        ") INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) SELECT 'name_' || (i % " +
        std::to_string(names) + "), " + std::to_string(e.hourStart) + " + i * 0.001, " +
        std::to_string(e.fingerprint) + ", x'" + vlx::bench::hex(e.eventBytes) + "', 0 FROM n";
    ok = sqlite3_exec(database->sqliteStore()->sqliteHandle(), sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  });
  return ok;
}

void BM_BundleRawEvents(benchmark::State& state) {
  Engine& e = engine();
  if (!e.engine || !e.engine->database() || !e.metadata) {
    state.SkipWithError("the engine did not start");
    return;
  }
  const int names = static_cast<int>(state.range(0));
  int64_t bundles = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!prefill(e, names)) {
      state.SkipWithError("prefill failed");
      break;
    }
    state.ResumeTiming();
    bool drained = false;
    e.engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("bundle_bench:bundle", [&] {
      for (;;) {
        const APMBundlingResult result = e.engine->bundleRawEvents();
        if (result.outcome == APMBundlingOutcome::kBundleStored) ++bundles;
        if (!result.madeProgress()) {
          drained = result.outcome == APMBundlingOutcome::kNothingToBundle;
          break;
        }
      }
    });
    if (!drained) {
      state.SkipWithError("bundling stopped with raw events left");
      break;
    }
  }
  // The queue is emptied between runs (the uploader's work, not measured).
  e.engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("bundle_bench:clear", [&] {
    sqlite3_exec(e.engine->database()->sqliteStore()->sqliteHandle(), "DELETE FROM queue", nullptr, nullptr, nullptr);
  });
  state.counters["bundles_per_1000_events"] =
      state.iterations() ? static_cast<double>(bundles) / static_cast<double>(state.iterations()) : 0;
}

// The encoded size of the name field that the stored form of an event leaves out.
size_t nameFieldSize(size_t length) {
  size_t varint = 1;
  for (size_t rest = length >> 7; rest != 0; rest >>= 7) ++varint;
  return 1 + varint + length;
}

void BM_BundleFloor(benchmark::State& state) {
  Engine& e = engine();
  if (!e.engine || !e.engine->database() || !e.metadata) {
    state.SkipWithError("the engine did not start");
    return;
  }
  const int names = static_cast<int>(state.range(0));
  bool ok = true;
  int64_t bundles = 0;
  e.engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("bundle_bench:floor", [&] {
    sqlite3* db = e.engine->database()->sqliteStore()->sqliteHandle();
    sqlite3_exec(db, "DELETE FROM raw_events", nullptr, nullptr, nullptr);
  });
  if (!prefill(e, names)) {
    state.SkipWithError("prefill failed");
    return;
  }
  const int64_t sizeLimit = APMMeasurement::remoteConfig()->uploadMaxSizeLimitBytes();
  e.engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("bundle_bench:floor", [&] {
    sqlite3* db = e.engine->database()->sqliteStore()->sqliteHandle();
    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v3(db,
                           "SELECT rowid, name, timestamp, data FROM raw_events WHERE metadata_fingerprint = ? "
                           "ORDER BY rowid LIMIT 1000",
                           -1, SQLITE_PREPARE_PERSISTENT, &select, nullptr) != SQLITE_OK) {
      ok = false;
      return;
    }
    auto flush = [&](std::vector<std::shared_ptr<APMPBEvent>>& events) {
      auto bundle = APMPBMeasurementBundle::initWithBuffer(e.metadataBytes);
      NANOSetArray(bundle, APMPBMeasurementBundle::kEvents, events);
      const auto bytes = bundle->protoBuffer();
      const auto compressed = bytes ? qpl_dataByGzippingData(*bytes, nullptr) : std::nullopt;
      ok = ok && compressed && !compressed->empty();
      benchmark::DoNotOptimize(compressed);
      events.clear();
      ++bundles;
    };
    for (auto _ : state) {
      ok = ok && sqlite3_exec(db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK;
      sqlite3_bind_int64(select, 1, e.fingerprint);
      std::vector<std::shared_ptr<APMPBEvent>> events;
      int64_t size = 0;
      while (sqlite3_step(select) == SQLITE_ROW) {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(select, 1));
        const auto* data = static_cast<const char*>(sqlite3_column_blob(select, 3));
        const int length = sqlite3_column_bytes(select, 3);
        auto event = APMPBEvent::initWithBuffer(std::string_view(data, static_cast<size_t>(length)));
        if (!event) {
          ok = false;
          break;
        }
        NANOSetString(event, APMPBEvent::kName, name);
        const int64_t eventSize = length + static_cast<int64_t>(nameFieldSize(std::strlen(name)));
        if (!events.empty() && size + eventSize >= sizeLimit) {
          flush(events);
          size = 0;
        }
        size += eventSize;
        events.push_back(std::move(event));
      }
      sqlite3_reset(select);
      if (!events.empty()) flush(events);
      ok = ok && sqlite3_exec(db, "END TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK;
      if (!ok) break;
    }
    sqlite3_finalize(select);
    sqlite3_exec(db, "DELETE FROM raw_events", nullptr, nullptr, nullptr);
  });
  if (!ok) state.SkipWithError("the floor failed");
  state.counters["bundles_per_1000_events"] =
      state.iterations() ? static_cast<double>(bundles) / static_cast<double>(state.iterations()) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  vlx::bench::PrivateAppContainer container("bundle_bench");
  if (!container.ok()) return 1;
  platform::ProcessInfo::shared().setEnvironmentValue("LANGUAGE", "en_US");
  constexpr int kRepetitions = 5;
  for (int repetition = 0; repetition < kRepetitions; ++repetition) {
    for (int64_t names : {5, 1000}) {
      benchmark::RegisterBenchmark("BM_BundleRawEvents", BM_BundleRawEvents)
          ->Arg(names)
          ->MeasureProcessCPUTime()
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.3);
      benchmark::RegisterBenchmark("BM_BundleFloor", BM_BundleFloor)
          ->Arg(names)
          ->MeasureProcessCPUTime()
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.3);
    }
  }
  benchmark::Initialize(&argc, argv);
  vlx::bench::RepetitionReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  using vlx::bench::RepetitionReporter;
  auto ratio = [](const std::vector<double>& ours, const std::vector<double>& floor) {
    std::vector<double> result;
    for (size_t i = 0; i < std::min(ours.size(), floor.size()); ++i) result.push_back(ours[i] / floor[i]);
    return RepetitionReporter::median(result);
  };
  std::printf("\nRaw events to queued gzip bundles / floor (read, encode, gzip), per 1000 events, no syncs, "
              "median of %d:\n",
              kRepetitions);
  for (const char* names : {"5", "1000"}) {
    const std::string ours = std::string("BM_BundleRawEvents/") + names;
    const std::string floor = std::string("BM_BundleFloor/") + names;
    if (!reporter.cpu.count(ours) || !reporter.cpu.count(floor)) continue;
    std::printf("%5s names%s: CPU %.2f ms / %.2f ms = %.2fx (target <= 2x); real %.2f ms / %.2f ms = %.2fx\n", names,
                std::string(names) == "5" ? " (typical)" : " (worst)",
                RepetitionReporter::median(reporter.cpu[ours]) / 1e6,
                RepetitionReporter::median(reporter.cpu[floor]) / 1e6, ratio(reporter.cpu[ours], reporter.cpu[floor]),
                RepetitionReporter::median(reporter.real[ours]) / 1e6,
                RepetitionReporter::median(reporter.real[floor]) / 1e6,
                ratio(reporter.real[ours], reporter.real[floor]));
  }
  return 0;
}
