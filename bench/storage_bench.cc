// The raw-event write transaction of the measurement database (store the metadata once per
// fingerprint, keep the stored events within their limit, store the event) with 0, 10k and 100k
// events already stored, beside the storage floor: bare SQLite calls with statements prepared
// once, on a file the database made (same tables, same write-ahead log and sync settings, same
// VFS), doing the same work from the same inputs in one exclusive transaction per event: it
// encodes the metadata message and takes its fingerprint, encodes the event, probes the metadata
// row, deletes the oldest event when the table is at its limit, inserts the event. The encoder
// and the digest are shared by both sides (their own speed is the messages benchmark's business),
// so the ratio is what our storage path adds to SQLite. A second figure compares with bare SQLite
// alone, storing bytes encoded once.
//
// Like for like at 100k: the stored-event limit is 100,000, so at 100k every write of ours trims
// one row; the floor then trims one too (it knows its count from the start and keeps it in a
// variable, which only a sole writer can do: a floor, not a store). Each repetition starts both
// sides from exactly the stated number of rows.
//
// Real time is dominated by the syncs of each commit, which vary with the disk and its load far
// more than the code does. The headline is therefore CPU time with both sides on a file system
// whose syncs do nothing (the kernel's share of a sync is no cost of ours either): ours / floor
// per size, the median of the per-repetition ratios, ours and the floor running one after the
// other in each repetition; target at most 1.3x and flat from 0 to 100k. The sync-inclusive
// real-time ratio, on the real file system, is printed on its own lines. Committed events per
// second with each journal are measured by storage_commit_bench.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "bench/storage_bench_support.h"
#include "bench/storage_floor.h"
#include "measurement/messages/APMPBEvent.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/messages/APMPBUserAttribute.h"
#include "nano/NANOAccessors.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMSqliteStore.h"
#include "measurement/storage/APMSqliteVFS.h"
#include "measurement/storage/APMValue.h"
#include "measurement/base/NSData+MD5.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/process_info.h"

namespace {

using vlx::bench::installFileSystem;
using vlx::bench::setStoredEvents;
using vlx::bench::storedEventBytes;

void BM_RawEventWriteTransaction(benchmark::State& state, bool syncs) {
  installFileSystem(syncs);
  const int64_t stored = state.range(0);
  const std::string name = "storage_bench_" + std::to_string(stored) + ".sql";
  platform::Error error;
  auto database = APMDatabase::initWithDatabaseName(name, nullptr, &error);
  if (!database) {
    state.SkipWithError(error.description().c_str());
    return;
  }
  auto event = vlx::bench::storageBenchEvent();
  auto metadata = vlx::bench::storageBenchMetadata();
  const int64_t fingerprint = apm_64LSBMD5(*metadata->protoBuffer());
  if (!setStoredEvents(database->sqliteStore()->sqliteHandle(), stored, fingerprint, storedEventBytes(*event))) {
    state.SkipWithError(sqlite3_errmsg(database->sqliteStore()->sqliteHandle()));
    return;
  }
  for (auto _ : state) {
    if (!vlx::bench::writeRawEvent(*database, *event, *metadata, fingerprint)) {
      state.SkipWithError("the write transaction failed");
      break;
    }
  }
}

void BM_StorageFloor(benchmark::State& state, bool syncs, bool encodes) {
  vlx::bench::runStorageFloor(state, syncs, encodes, vlx::bench::storageBenchEvent(), vlx::bench::storageBenchMetadata(),
                              "floor");
}

}  // namespace

int main(int argc, char** argv) {
  // A private app container on disk (not a memory file system), so that syncs cost what they cost.
  vlx::bench::PrivateAppContainer container("storage_bench");
  if (!container.ok()) return 1;

  // Each repetition runs ours and the floor one after the other for every size, so that a slow
  // phase of the disk or the machine falls on both sides alike; then the sync-inclusive pair.
  constexpr int kRepetitions = 7;
  constexpr int kSyncRepetitions = 3;
  for (int repetition = 0; repetition < kRepetitions; ++repetition) {
    for (int64_t stored : {0, 10000, 100000}) {
      benchmark::RegisterBenchmark("BM_RawEventWriteTransaction", BM_RawEventWriteTransaction, false)
          ->Arg(stored)
          ->MinTime(0.3);
      benchmark::RegisterBenchmark("BM_StorageFloor", BM_StorageFloor, false, true)->Arg(stored)->MinTime(0.3);
      benchmark::RegisterBenchmark("BM_StorageFloorSQLiteOnly", BM_StorageFloor, false, false)
          ->Arg(stored)
          ->MinTime(0.3);
    }
  }
  for (int repetition = 0; repetition < kSyncRepetitions; ++repetition) {
    for (int64_t stored : {0, 10000, 100000}) {
      benchmark::RegisterBenchmark("BM_RawEventWriteTransactionSynced", BM_RawEventWriteTransaction, true)
          ->Arg(stored)
          ->UseRealTime()
          ->MinTime(0.5);
      benchmark::RegisterBenchmark("BM_StorageFloorSynced", BM_StorageFloor, true, true)
          ->Arg(stored)
          ->UseRealTime()
          ->MinTime(0.5);
    }
  }
  benchmark::Initialize(&argc, argv);
  vlx::bench::RepetitionReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Ours and the floor ran one after the other in each repetition: the ratio is taken per
  // repetition, and its median reported.
  auto ratios = [](const std::vector<double>& ours, const std::vector<double>& floor) {
    std::vector<double> result;
    for (size_t i = 0; i < std::min(ours.size(), floor.size()); ++i) result.push_back(ours[i] / floor[i]);
    return vlx::bench::RepetitionReporter::median(result);
  };
  std::printf("\nWrite transaction / storage floor, CPU time without syncs, median of %d repetitions:\n",
              kRepetitions);
  for (const char* stored : {"0", "10000", "100000"}) {
    const std::string ours = std::string("BM_RawEventWriteTransaction/") + stored;
    const std::string floor = std::string("BM_StorageFloor/") + stored;
    if (!reporter.cpu.count(ours) || !reporter.cpu.count(floor)) continue;
    std::printf("%6s stored events: CPU %.1f us / %.1f us = %.2fx\n", stored,
                vlx::bench::RepetitionReporter::median(reporter.cpu[ours]) / 1000,
                vlx::bench::RepetitionReporter::median(reporter.cpu[floor]) / 1000, ratios(reporter.cpu[ours], reporter.cpu[floor]));
  }
  std::printf("Against bare SQLite alone (the floor stores bytes encoded once: no event encoding, no metadata "
              "fingerprint), CPU time without syncs:\n");
  for (const char* stored : {"0", "10000", "100000"}) {
    const std::string ours = std::string("BM_RawEventWriteTransaction/") + stored;
    const std::string floor = std::string("BM_StorageFloorSQLiteOnly/") + stored;
    if (!reporter.cpu.count(ours) || !reporter.cpu.count(floor)) continue;
    std::printf("%6s stored events: CPU %.1f us / %.1f us = %.2fx\n", stored,
                vlx::bench::RepetitionReporter::median(reporter.cpu[ours]) / 1000,
                vlx::bench::RepetitionReporter::median(reporter.cpu[floor]) / 1000, ratios(reporter.cpu[ours], reporter.cpu[floor]));
  }
  std::printf("Sync-inclusive real time on the real file system (disk noise included), median of %d:\n",
              kSyncRepetitions);
  for (const char* stored : {"0", "10000", "100000"}) {
    const std::string ours = std::string("BM_RawEventWriteTransactionSynced/") + stored;
    const std::string floor = std::string("BM_StorageFloorSynced/") + stored;
    if (!reporter.real.count(ours) || !reporter.real.count(floor)) continue;
    std::printf("%6s stored events: real %.0f us / %.0f us = %.2fx\n", stored,
                vlx::bench::RepetitionReporter::median(reporter.real[ours]) / 1000,
                vlx::bench::RepetitionReporter::median(reporter.real[floor]) / 1000,
                ratios(reporter.real[ours], reporter.real[floor]));
  }
  return 0;
}
