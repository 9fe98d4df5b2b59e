// Raw events to queued gzip bundles, per 1000 events, beside the floor: the least any bundler must
// do for the same bundles, by the plainest correct means.
//
// Ours is the whole bundling road of an upload pass on the worker queue (its bundles commit
// together, each one a savepoint of the pass's exclusive transaction): per bundle it selects the
// run of raw events (hour, row-ID, count and size rules), reads its metadata (25 user properties), re-checks the block-list and the
// daily limits, counts the events into the per-name aggregates, updates the engagement and app
// metadata, builds the bundle, gzips and stores it, and deletes the run's raw events. The floor,
// in one transaction, reads the same 1000 rows with one prepared statement, copies each stored
// event's bytes with its name into the bundle (the stored bytes are the event's message without
// its name), cuts the run into bundles by the same size limit, puts the same metadata bytes in
// front and gzips each bundle with the same gzip: no decoding, no checks, no counters, no writes.
// The events have 10 parameters; each row's stored bytes carry its own timestamp, as the product
// stores them.
//
// That floor leaves out what the product cannot: storing the bundles and deleting their raw
// events, and each event's previous time of its name, which the bundle must carry and which lives
// in that name's aggregates row. So the ratio is printed beside three floors: the complete floor
// (each name's row read once per pass and written back once, each event given its previous time,
// the bundles stored and the runs deleted, each done barely), the floor with the bundles' writes
// only, and the floor without writes.
//
// Two shapes: the typical one (the events cycle over 5 names) and the worst one for the
// per-name aggregates (1000 names, each once). Both sides run on the worker queue on a file
// system whose syncs do nothing, and each is timed by the worker thread's CPU time. The headline
// comes from interleaved pairs (ours, floor, ours, floor...), the median of the per-pair ratios,
// two runs back to back on the machine as it is and two beside as many busy threads as cores.
// Target: at most 1.5x typical and 2x worst.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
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

// The stored bytes of the benchmark's event at each row's time (as the product stores an event:
// its message without the name, carrying its own timestamp), made once.
const std::vector<platform::Data>& storedEventsByRow(Engine& e) {
  static const auto* rows = [&e] {
    auto* made = new std::vector<platform::Data>();
    const auto message = APMPBEvent::initWithBuffer(e.eventBytes);
    if (!message) return made;
    for (int i = 0; i < kEvents; ++i) {
      NANOSetInt64(message, APMPBEvent::kTimestamp, platform::millisecondsFromSeconds(e.hourStart + i * 0.001));
      const auto bytes = message->protoBuffer();
      if (!bytes) break;
      made->push_back(*bytes);
    }
    return made;
  }();
  return *rows;
}

// Stores 1000 raw events of the metadata, in one clock hour, named over `names` names, after any
// already stored (on the worker queue).
bool prefill(Engine& e, int names) {
  const auto& rows = storedEventsByRow(e);
  if (rows.size() != static_cast<size_t>(kEvents)) return false;
  bool ok = false;
  e.engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("bundle_bench:prefill", [&] {
    const auto& database = e.engine->database();
    if (!database->insertIfNotExistsRawEventMetadata(*e.metadata, nullptr)) return;
    sqlite3* db = database->sqliteStore()->sqliteHandle();
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(db,
                           "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) "
                           "VALUES (?, ?, ?, ?, 0)",
                           -1, &insert, nullptr) != SQLITE_OK) {
      return;
    }
    ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (int i = 0; ok && i < kEvents; ++i) {
      const std::string name = "name_" + std::to_string(i % names);
      sqlite3_bind_text(insert, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 2, e.hourStart + i * 0.001);
      sqlite3_bind_int64(insert, 3, e.fingerprint);
      sqlite3_bind_blob(insert, 4, rows[i].data(), static_cast<int>(rows[i].size()), SQLITE_STATIC);
      ok = sqlite3_step(insert) == SQLITE_DONE;
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    ok = sqlite3_exec(db, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
  });
  return ok;
}

// An upload pass's bundling (worker queue): true when it left no raw events behind.
bool uploadPassBundling(Engine& e) {
  const int32_t maxBundles = APMMeasurement::remoteConfig()->maxBundlesCreatedPerIteration();
  if (e.engine->bundleRawEventsForUploadPass(maxBundles)) return false;
  const auto empty = e.engine->database()->isRawEventsTableEmpty(nullptr);
  return empty && *empty;
}

// The number of bundles in the upload queue (worker queue).
int64_t queuedBundles(Engine& e) {
  int64_t count = 0;
  e.engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("bundle_bench:count", [&] {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(e.engine->database()->sqliteStore()->sqliteHandle(), "SELECT count(*) FROM queue", -1,
                           &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      count = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
  });
  return count;
}

void clearQueue(Engine& e) {
  e.engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("bundle_bench:clear", [&] {
    sqlite3_exec(e.engine->database()->sqliteStore()->sqliteHandle(), "DELETE FROM queue", nullptr, nullptr, nullptr);
  });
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
      drained = uploadPassBundling(e);
    });
    // The queue is emptied between runs (the uploader's work, not measured).
    state.PauseTiming();
    bundles += queuedBundles(e);
    clearQueue(e);
    state.ResumeTiming();
    if (!drained) {
      state.SkipWithError("bundling stopped with raw events left");
      break;
    }
  }
  state.counters["bundles_per_1000_events"] =
      state.iterations() ? static_cast<double>(bundles) / static_cast<double>(state.iterations()) : 0;
}

size_t varintSize(uint64_t value) {
  size_t size = 1;
  for (uint64_t rest = value >> 7; rest != 0; rest >>= 7) ++size;
  return size;
}

// The encoded size of the name field that the stored form of an event leaves out.
size_t nameFieldSize(size_t length) { return 1 + varintSize(length) + length; }

void appendVarint(platform::Data* out, uint64_t value) {
  while (value >= 0x80) {
    out->push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<uint8_t>(value));
}

// How much of the product's work a floor pass does besides reading, copying and gzipping:
//  - kBare: nothing else;
//  - kWrites: each bundle stored with one INSERT and each run of raw events deleted with one
//    DELETE;
//  - kComplete: kWrites, and what every bundle of these events must carry and keep: each event
//    carries the time its name last fired (field 4 of the event, left out for a name never seen),
//    which the bundler learns by reading that name's aggregates row once per pass, and which it
//    keeps by writing the row back (counts and last fire time) once per pass, or inserting it for
//    a new name. The bundles are cut where the other floors cut them.
enum class FloorLevel { kBare, kWrites, kComplete };

// The floor's statements, prepared once (as the product's statement cache does).
struct Floor {
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* remove = nullptr;
  sqlite3_stmt* readAggregates = nullptr;
  sqlite3_stmt* updateAggregates = nullptr;
  sqlite3_stmt* insertAggregates = nullptr;
  int64_t sizeLimit = 0;

  bool ready() const {
    return select && insert && remove && readAggregates && updateAggregates && insertAggregates;
  }
};

// A name's aggregates row as the floor keeps it during a pass.
struct FloorAggregates {
  int64_t rowID = 0;  // 0: no row yet
  int64_t lifetimeCount = 0;
  int64_t bundleCount = 0;
  double lastFire = 0;
};

// Runs a prepared statement once with its bound values; false unless it completes.
bool stepOnce(sqlite3_stmt* statement) {
  const bool done = sqlite3_step(statement) == SQLITE_DONE;
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  return done;
}

// One floor pass over the stored raw events (worker queue) at `level`: returns false on a failure.
// The writes come after the read, in the same transaction, as the product makes them once it has
// read a run, done barely.
bool runFloor(Engine& e, const Floor& floor, FloorLevel level, int64_t* bundles) {
  const bool writes = level != FloorLevel::kBare;
  const bool complete = level == FloorLevel::kComplete;
  sqlite3* db = e.engine->database()->sqliteStore()->sqliteHandle();
  // The pass's names, each read from its aggregates row on first sight.
  std::unordered_map<std::string, FloorAggregates> aggregates;
  // The aggregates of `name`, read on first sight; null on a failed read.
  auto aggregatesOf = [&](std::string_view name) -> FloorAggregates* {
    auto [it, added] = aggregates.try_emplace(std::string(name));
    if (!added) return &it->second;
    sqlite3_bind_text(floor.readAggregates, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    const int step = sqlite3_step(floor.readAggregates);
    if (step == SQLITE_ROW) {
      it->second.rowID = sqlite3_column_int64(floor.readAggregates, 0);
      it->second.lifetimeCount = sqlite3_column_int64(floor.readAggregates, 1);
      it->second.bundleCount = sqlite3_column_int64(floor.readAggregates, 2);
      it->second.lastFire = sqlite3_column_double(floor.readAggregates, 3);
    }
    sqlite3_reset(floor.readAggregates);
    sqlite3_clear_bindings(floor.readAggregates);
    return step == SQLITE_ROW || step == SQLITE_DONE ? &it->second : nullptr;
  };
  // Writes every name's row back: its counts and last fire time.
  auto writeAggregates = [&] {
    for (const auto& [name, row] : aggregates) {
      sqlite3_stmt* statement = row.rowID ? floor.updateAggregates : floor.insertAggregates;
      sqlite3_bind_int64(statement, 1, row.lifetimeCount);
      sqlite3_bind_int64(statement, 2, row.bundleCount);
      sqlite3_bind_double(statement, 3, row.lastFire);
      if (row.rowID) {
        sqlite3_bind_int64(statement, 4, row.rowID);
      } else {
        sqlite3_bind_text(statement, 4, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
      }
      if (!stepOnce(statement)) return false;
    }
    return true;
  };
  bool ok = sqlite3_exec(db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK;
  // Field 2 of the bundle holds the events; the metadata bytes go in front as they are.
  platform::Data bundle = e.metadataBytes;
  int64_t size = 0;
  int64_t lastRowID = 0;
  double lastTimestamp = 0;
  std::vector<int64_t> runEnds;
  auto flush = [&] {
    const auto compressed = qpl_dataByGzippingData(bundle, nullptr);
    ok = ok && compressed && !compressed->empty();
    benchmark::DoNotOptimize(compressed);
    if (ok && writes) {
      sqlite3_bind_blob(floor.insert, 1, compressed->data(), static_cast<int>(compressed->size()), SQLITE_STATIC);
      sqlite3_bind_double(floor.insert, 2, lastTimestamp);
      ok = stepOnce(floor.insert);
      runEnds.push_back(lastRowID);
    }
    bundle.resize(e.metadataBytes.size());
    size = 0;
    ++*bundles;
  };
  sqlite3_bind_int64(floor.select, 1, e.fingerprint);
  while (ok && sqlite3_step(floor.select) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(floor.select, 1));
    const int nameLength = sqlite3_column_bytes(floor.select, 1);
    const auto* data = static_cast<const char*>(sqlite3_column_blob(floor.select, 3));
    const int length = sqlite3_column_bytes(floor.select, 3);
    const double timestamp = sqlite3_column_double(floor.select, 2);
    // The time the name last fired, in milliseconds; 0 when the event carries none.
    uint64_t previous = 0;
    if (complete) {
      FloorAggregates* row = aggregatesOf(std::string_view(name, static_cast<size_t>(nameLength)));
      if (!row) {
        ok = false;
        break;
      }
      if (row->rowID || row->lifetimeCount) previous = static_cast<uint64_t>(std::llround(row->lastFire * 1000));
      ++row->lifetimeCount;
      ++row->bundleCount;
      row->lastFire = timestamp;
    }
    // The run is cut by the size of the name and stored bytes, as the product cuts it.
    const int64_t cutSize = length + static_cast<int64_t>(nameFieldSize(static_cast<size_t>(nameLength)));
    const int64_t eventSize = cutSize + (previous ? 1 + static_cast<int64_t>(varintSize(previous)) : 0);
    if (size > 0 && size + cutSize >= floor.sizeLimit) flush();
    size += cutSize;
    lastRowID = sqlite3_column_int64(floor.select, 0);
    lastTimestamp = timestamp;
    // The event field: its name field, then the stored bytes, then the name's previous time.
    bundle.push_back(0x12);
    appendVarint(&bundle, static_cast<uint64_t>(eventSize));
    bundle.push_back(0x12);
    appendVarint(&bundle, static_cast<uint64_t>(nameLength));
    bundle.insert(bundle.end(), name, name + nameLength);
    bundle.insert(bundle.end(), data, data + length);
    if (previous) {
      bundle.push_back(0x20);
      appendVarint(&bundle, previous);
    }
  }
  sqlite3_reset(floor.select);
  if (ok && size > 0) flush();
  if (ok && complete) ok = writeAggregates();
  for (const int64_t end : runEnds) {
    sqlite3_bind_int64(floor.remove, 1, end);
    ok = ok && stepOnce(floor.remove);
  }
  return sqlite3_exec(db, "END TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
}

// Empties the raw events and the upload queue (not measured).
void clearStores(Engine& e) {
  e.engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("bundle_bench:clear", [&] {
    sqlite3* db = e.engine->database()->sqliteStore()->sqliteHandle();
    sqlite3_exec(db, "DELETE FROM raw_events", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "DELETE FROM queue", nullptr, nullptr, nullptr);
  });
}

Floor& floorStatement(Engine& e) {
  static Floor floor;
  if (!floor.select) {
    floor.sizeLimit = APMMeasurement::remoteConfig()->uploadMaxSizeLimitBytes();
    e.engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("bundle_bench:prepare", [&] {
      sqlite3* db = e.engine->database()->sqliteStore()->sqliteHandle();
      sqlite3_prepare_v3(db,
                         "SELECT rowid, name, timestamp, data FROM raw_events WHERE metadata_fingerprint = ? "
                         "ORDER BY rowid LIMIT 1000",
                         -1, SQLITE_PREPARE_PERSISTENT, &floor.select, nullptr);
      sqlite3_prepare_v3(db, "INSERT INTO queue (data, bundle_end_timestamp) VALUES (?, ?)", -1,
                         SQLITE_PREPARE_PERSISTENT, &floor.insert, nullptr);
      sqlite3_prepare_v3(db, "DELETE FROM raw_events WHERE rowid <= ?", -1, SQLITE_PREPARE_PERSISTENT, &floor.remove,
                         nullptr);
      sqlite3_prepare_v3(db,
                         "SELECT rowid, lifetime_count, current_bundle_count, last_fire_timestamp FROM events "
                         "WHERE name = ?",
                         -1, SQLITE_PREPARE_PERSISTENT, &floor.readAggregates, nullptr);
      sqlite3_prepare_v3(db,
                         "UPDATE events SET lifetime_count = ?1, current_bundle_count = ?2, "
                         "last_fire_timestamp = ?3 WHERE rowid = ?4",
                         -1, SQLITE_PREPARE_PERSISTENT, &floor.updateAggregates, nullptr);
      sqlite3_prepare_v3(db,
                         "INSERT INTO events (lifetime_count, current_bundle_count, last_fire_timestamp, name) "
                         "VALUES (?1, ?2, ?3, ?4)",
                         -1, SQLITE_PREPARE_PERSISTENT, &floor.insertAggregates, nullptr);
    });
  }
  return floor;
}

// Arguments: the number of names, and the floor's level (FloorLevel).
void BM_BundleFloor(benchmark::State& state) {
  Engine& e = engine();
  if (!e.engine || !e.engine->database() || !e.metadata) {
    state.SkipWithError("the engine did not start");
    return;
  }
  const Floor& floor = floorStatement(e);
  const auto level = static_cast<FloorLevel>(state.range(1));
  bool ok = floor.ready();
  int64_t bundles = 0;
  for (auto _ : state) {
    state.PauseTiming();
    clearStores(e);
    ok = ok && prefill(e, static_cast<int>(state.range(0)));
    state.ResumeTiming();
    if (!ok) break;
    e.engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("bundle_bench:floor",
                                                            [&] { ok = runFloor(e, floor, level, &bundles); });
    if (!ok) break;
  }
  clearStores(e);
  if (!ok) state.SkipWithError("the floor failed");
  state.counters["bundles_per_1000_events"] =
      state.iterations() ? static_cast<double>(bundles) / static_cast<double>(state.iterations()) : 0;
}

// ---- The headline: interleaved pairs ----

// The worker thread's CPU time for `work`, run there.
double workerCpuTime(Engine& e, const std::function<bool()>& work, bool* ok) {
  double nanoseconds = 0;
  e.engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("bundle_bench:timed", [&] {
    nanoseconds = vlx::bench::threadCpuTimeOf([&] { *ok = work() && *ok; });
  });
  return nanoseconds;
}

double oursOnce(Engine& e, int names, bool* ok) {
  *ok = prefill(e, names) && *ok;
  const double nanoseconds = workerCpuTime(e, [&] { return uploadPassBundling(e); }, ok);
  clearQueue(e);
  return nanoseconds;
}

double floorOnce(Engine& e, int names, FloorLevel level, bool* ok) {
  *ok = prefill(e, names) && *ok;
  const Floor& floor = floorStatement(e);
  int64_t bundles = 0;
  const double nanoseconds = workerCpuTime(
      e, [&] { return floor.ready() && runFloor(e, floor, level, &bundles); }, ok);
  clearStores(e);
  return nanoseconds;
}

}  // namespace

int main(int argc, char** argv) {
  vlx::bench::PrivateAppContainer container("bundle_bench");
  if (!container.ok()) return 1;
  platform::ProcessInfo::shared().setEnvironmentValue("LANGUAGE", "en_US");
  for (int64_t names : {5, 1000}) {
    benchmark::RegisterBenchmark("BM_BundleRawEvents", BM_BundleRawEvents)
        ->Arg(names)
        ->MeasureProcessCPUTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.3);
    for (FloorLevel level : {FloorLevel::kBare, FloorLevel::kWrites, FloorLevel::kComplete}) {
      benchmark::RegisterBenchmark("BM_BundleFloor", BM_BundleFloor)
          ->Args({names, static_cast<int64_t>(level)})
          ->MeasureProcessCPUTime()
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.3);
    }
  }
  // For profiling: BUNDLE_BENCH_PROFILE=ours-typical|ours-worst|floor-typical|floor-worst|
  // complete-typical|complete-worst runs that side alone for BUNDLE_BENCH_PROFILE_SECONDS of worker
  // CPU time (default 10) and exits, without the figures ("floor" is the floor with the product's
  // writes, "complete" the complete floor).
  if (const char* profile = std::getenv("BUNDLE_BENCH_PROFILE")) {
    const std::string side(profile);
    const int names = side.find("worst") != std::string::npos ? 1000 : 5;
    const bool ours = side.rfind("ours", 0) == 0;
    const FloorLevel level = side.rfind("complete", 0) == 0 ? FloorLevel::kComplete : FloorLevel::kWrites;
    return vlx::bench::profileBundlingSide(profile, "BUNDLE_BENCH_PROFILE_SECONDS", [&](Engine& e, bool* ok) {
      return ours ? oursOnce(e, names, ok) : floorOnce(e, names, level, ok);
    });
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  Engine& e = engine();
  if (!e.engine || !e.engine->database() || !e.metadata) return 1;
  bool ok = true;
  for (const FloorLevel level : {FloorLevel::kComplete, FloorLevel::kWrites, FloorLevel::kBare}) {
    std::printf("\nRaw events to queued gzip bundles / %s, per 1000 events, no syncs, worker CPU time, 15 "
                "interleaved pairs:\n",
                level == FloorLevel::kComplete
                    ? "complete floor (read, copy name and stored bytes, each event's previous time of its name "
                      "from one aggregates read per name, gzip, one INSERT per bundle, one DELETE per run, one "
                      "aggregates write per name)"
                : level == FloorLevel::kWrites
                    ? "floor with the bundles' writes (read, copy name and stored bytes, gzip, one INSERT per "
                      "bundle, one DELETE per run)"
                    : "floor without writes (read, copy name and stored bytes, gzip)");
    for (int names : {5, 1000}) {
      const auto figures = vlx::bench::measureRatioAsIsAndLoaded(
          15, [&] { return oursOnce(e, names, &ok); }, [&] { return floorOnce(e, names, level, &ok); });
      vlx::bench::printRatioFigures(names == 5 ? "5 names (typical):" : "1000 names (worst):", figures,
                                    names == 5 ? 1.5 : 2.0, "ms");
    }
  }
  if (!ok) {
    std::printf("a side failed: the figures above are not valid\n");
    return 1;
  }
  return 0;
}
