// Committed events per second at full durability: the measurement database's raw-event write
// transaction (store the metadata once per fingerprint, keep the stored events within their
// limit, store the event), one event per transaction, on the real file system with real syncs
// (synchronous = FULL), with the rollback journal and with write-ahead logging on our VFS.
//
// Both journals run in this process, one after the other in every repetition, so that a slow
// phase of the disk falls on both alike. The figure is real time (the syncs are the cost); the
// median rate of each journal and the median of the per-repetition ratios are printed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/storage_bench_support.h"
#include "measurement/base/NSData+MD5.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMSqliteStore.h"
#include "measurement/storage/APMValue.h"
#include "nano/NANOAccessors.h"

namespace {

// The argument picks the journal: 0 the rollback journal, 1 write-ahead logging.
void BM_CommittedEvents(benchmark::State& state) {
  const bool wal = state.range(0) == 1;
  platform::Error error;
  auto database = APMDatabase::initWithDatabaseName(wal ? "commit_wal.sql" : "commit_journal.sql", nullptr, &error);
  if (!database) {
    state.SkipWithError(error.description().c_str());
    return;
  }
  sqlite3* db = database->sqliteStore()->sqliteHandle();
  const std::string mode = std::string("PRAGMA synchronous = FULL; PRAGMA journal_mode = ") + (wal ? "WAL" : "DELETE");
  sqlite3_stmt* check = nullptr;
  if (sqlite3_exec(db, mode.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &check, nullptr) != SQLITE_OK ||
      sqlite3_step(check) != SQLITE_ROW ||
      std::string(reinterpret_cast<const char*>(sqlite3_column_text(check, 0))) != (wal ? "wal" : "delete")) {
    sqlite3_finalize(check);
    state.SkipWithError((std::string("journal mode: ") + sqlite3_errmsg(db)).c_str());
    return;
  }
  sqlite3_finalize(check);
  auto event = vlx::bench::storageBenchEvent();
  auto metadata = vlx::bench::storageBenchMetadata();
  const int64_t fingerprint = apm_64LSBMD5(*metadata->protoBuffer());
  for (auto _ : state) {
    if (!vlx::bench::writeRawEvent(*database, *event, *metadata, fingerprint)) {
      state.SkipWithError("the write transaction failed");
      break;
    }
  }
  state.counters["events_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate);
}


}  // namespace

int main(int argc, char** argv) {
  // A private app container on disk, so that syncs cost what they cost.
  vlx::bench::PrivateAppContainer container("storage_commit_bench");
  if (!container.ok()) return 1;
  constexpr int kRepetitions = 5;
  for (int repetition = 0; repetition < kRepetitions; ++repetition) {
    for (int64_t journal : {0, 1}) {
      benchmark::RegisterBenchmark("BM_CommittedEvents", BM_CommittedEvents)->Arg(journal)->UseRealTime()->MinTime(1.0);
    }
  }
  benchmark::Initialize(&argc, argv);
  vlx::bench::RepetitionReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const std::vector<double>& journal = reporter.real["BM_CommittedEvents/0"];
  const std::vector<double>& wal = reporter.real["BM_CommittedEvents/1"];
  if (journal.empty() || wal.empty()) return 0;
  std::vector<double> ratios;
  for (size_t i = 0; i < std::min(journal.size(), wal.size()); ++i) ratios.push_back(journal[i] / wal[i]);
  std::printf("\nCommitted events per second at full durability (one event per transaction), median of %zu:\n"
              "  rollback journal   %.0f/s\n  write-ahead log    %.0f/s\n  write-ahead log / rollback journal: "
              "%.2fx (median of the per-repetition ratios)\n",
              ratios.size(), 1e9 / vlx::bench::RepetitionReporter::median(journal), 1e9 / vlx::bench::RepetitionReporter::median(wal),
              vlx::bench::RepetitionReporter::median(ratios));
  return 0;
}
