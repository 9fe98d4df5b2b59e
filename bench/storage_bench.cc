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

constexpr double kTimestamp = vlx::bench::kStorageBenchTimestamp;

// The real file system with every sync made a no-op.
class NoSyncFile : public platform::File {
 public:
  explicit NoSyncFile(std::unique_ptr<platform::File> base) : base_(std::move(base)) {}
  bool read(int64_t offset, void* buffer, size_t n, size_t* bytesRead, platform::Error* error) override {
    return base_->read(offset, buffer, n, bytesRead, error);
  }
  bool write(int64_t offset, const void* buffer, size_t n, platform::Error* error) override {
    return base_->write(offset, buffer, n, error);
  }
  bool truncate(int64_t size, platform::Error* error) override { return base_->truncate(size, error); }
  bool sync(platform::Error*) override { return true; }
  std::optional<int64_t> size(platform::Error* error) override { return base_->size(error); }
  bool setLock(int64_t offset, int64_t length, LockType type, platform::Error* error) override {
    return base_->setLock(offset, length, type, error);
  }
  void* map(int64_t offset, size_t length, platform::Error* error) override {
    return base_->map(offset, length, error);
  }
  bool unmap(void* address, size_t length, platform::Error* error) override {
    return base_->unmap(address, length, error);
  }
  const std::string& path() const override { return base_->path(); }

 private:
  std::unique_ptr<platform::File> base_;
};

class NoSyncFileSystem : public platform::FileSystem {
 public:
  std::unique_ptr<platform::File> open(const std::string& path, const platform::OpenOptions& options,
                                       platform::Error* error) override {
    std::unique_ptr<platform::File> file = base_->open(path, options, error);
    return file ? std::make_unique<NoSyncFile>(std::move(file)) : nullptr;
  }
  std::optional<std::string> readFile(const std::string& path, platform::Error* error,
                                      size_t maxBytes = kUnlimitedRead) override {
    return base_->readFile(path, error, maxBytes);
  }
  bool writeFile(const std::string& path, std::string_view contents, bool atomic, platform::Error* error) override {
    return base_->writeFile(path, contents, atomic, error);
  }
  bool exists(const std::string& path) override { return base_->exists(path); }
  bool isDirectory(const std::string& path) override { return base_->isDirectory(path); }
  bool createDirectories(const std::string& path, platform::Error* error) override {
    return base_->createDirectories(path, error);
  }
  bool removeItem(const std::string& path, platform::Error* error) override { return base_->removeItem(path, error); }
  bool moveItem(const std::string& from, const std::string& to, platform::Error* error) override {
    return base_->moveItem(from, to, error);
  }
  std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path,
                                                              platform::Error* error) override {
    return base_->contentsOfDirectory(path, error);
  }
  std::optional<int64_t> fileSize(const std::string& path, platform::Error* error) override {
    return base_->fileSize(path, error);
  }
  bool setAttribute(const std::string& path, const std::string& name, std::string_view value,
                    platform::Error* error) override {
    return base_->setAttribute(path, name, value, error);
  }
  std::optional<std::string> attribute(const std::string& path, const std::string& name) override {
    return base_->attribute(path, name);
  }
  bool syncDirectory(const std::string&, platform::Error*) override { return true; }

 private:
  std::shared_ptr<platform::FileSystem> base_ = platform::FileSystem::posix();
};

// Installs the file system a benchmark runs on: syncs that do nothing, or the real ones.
void installFileSystem(bool syncs) {
  static auto* noSync = new std::shared_ptr<platform::FileSystem>(std::make_shared<NoSyncFileSystem>());
  platform::FileSystem::install(syncs ? nullptr : *noSync);
}



// The row as the database stores it: the event message without its name.
platform::Data storedEventBytes(const APMEvent& event) {
  auto message = event.protoEvent();
  NANOSetString(message, APMPBEvent::kName, std::nullopt);
  return *message->protoBuffer();
}

std::string hex(const platform::Data& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 15]);
  }
  return text;
}

// Tops raw_events up to `count` copies of the row (the benchmark function runs more than once on
// the same file).
std::string prefillSQL(int64_t count, int64_t fingerprint, const platform::Data& data) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
         ") INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) SELECT 'level_up', " +
         std::to_string(kTimestamp) + " + i, " + std::to_string(fingerprint) + ", x'" + hex(data) +
         "', 0 FROM n WHERE i > (SELECT count(*) FROM raw_events)";
}

// Brings raw_events of an open connection to exactly `count` rows (each repetition of a benchmark
// runs on the same file).
bool setStoredEvents(sqlite3* db, int64_t count, int64_t fingerprint, const platform::Data& data) {
  const std::string trim = "DELETE FROM raw_events WHERE rowid NOT IN (SELECT rowid FROM raw_events ORDER BY rowid LIMIT " +
                           std::to_string(count) + ")";
  return sqlite3_exec(db, prefillSQL(count, fingerprint, data).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
         sqlite3_exec(db, trim.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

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

// The floor's statements, prepared once.
struct FloorStatements {
  sqlite3_stmt* probe = nullptr;
  sqlite3_stmt* trim = nullptr;
  sqlite3_stmt* insert = nullptr;
  ~FloorStatements() {
    sqlite3_finalize(probe);
    sqlite3_finalize(trim);
    sqlite3_finalize(insert);
  }
};

void BM_StorageFloor(benchmark::State& state, bool syncs, bool encodes) {
  installFileSystem(syncs);
  const int64_t stored = state.range(0);
  const std::string name = "floor_" + std::to_string(stored) + ".sql";
  auto event = vlx::bench::storageBenchEvent();
  auto metadata = vlx::bench::storageBenchMetadata();
  const platform::Data metadataBytes = *metadata->protoBuffer();
  const int64_t fingerprint = apm_64LSBMD5(metadataBytes);
  const platform::Data data = storedEventBytes(*event);
  std::string path;
  {
    // The database makes the file: its tables, its journal mode; then it lets go of it.
    platform::Error error;
    auto database = APMDatabase::initWithDatabaseName(name, nullptr, &error);
    if (!database || !database->insertIfNotExistsRawEventMetadata(*metadata, &error)) {
      state.SkipWithError(error.description().c_str());
      return;
    }
    path = database->sqliteStore()->databasePath();
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      APMSqliteVFS::name()) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr) != SQLITE_OK ||
      !setStoredEvents(db, stored, fingerprint, data)) {
    state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_close(db);
    return;
  }
  const int64_t limit = APMRemoteConfig::measurementRemoteConfig()->maxEventsStored();
  int64_t count = stored;
  {
    FloorStatements statements;
    const bool prepared =
        sqlite3_prepare_v3(db, "SELECT EXISTS (SELECT 1 FROM raw_events_metadata WHERE metadata_fingerprint = ?)", -1,
                           SQLITE_PREPARE_PERSISTENT, &statements.probe, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v3(db, "DELETE FROM raw_events WHERE rowid = (SELECT min(rowid) FROM raw_events)", -1,
                           SQLITE_PREPARE_PERSISTENT, &statements.trim, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v3(db,
                           "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) VALUES "
                           "(?, ?, ?, ?, ?)",
                           -1, SQLITE_PREPARE_PERSISTENT, &statements.insert, nullptr) == SQLITE_OK;
    if (!prepared) {
      state.SkipWithError(sqlite3_errmsg(db));
      sqlite3_close(db);
      return;
    }
    for (auto _ : state) {
      // The same inputs as ours: a metadata message and an event, turned into the fingerprint and
      // the stored bytes by the same encoder and digest (or, for the SQLite-only figure, bytes
      // made once).
      std::optional<platform::Data> encodedMetadata;
      std::optional<platform::Data> encodedEvent;
      if (encodes) {
        encodedMetadata = metadata->protoBuffer();
        encodedEvent = storedEventBytes(*event);
      }
      const int64_t eventFingerprint = encodes ? apm_64LSBMD5(*encodedMetadata) : fingerprint;
      const platform::Data& eventData = encodes ? *encodedEvent : data;
      bool ok = sqlite3_exec(db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK;
      sqlite3_bind_int64(statements.probe, 1, eventFingerprint);
      ok = ok && sqlite3_step(statements.probe) == SQLITE_ROW && sqlite3_column_int(statements.probe, 0) == 1;
      sqlite3_reset(statements.probe);
      if (ok && count >= limit) {
        ok = sqlite3_step(statements.trim) == SQLITE_DONE;
        sqlite3_reset(statements.trim);
        count -= sqlite3_changes(db);
      }
      sqlite3_bind_text(statements.insert, 1, event->name().c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_double(statements.insert, 2, event->timestamp());
      sqlite3_bind_int64(statements.insert, 3, eventFingerprint);
      sqlite3_bind_blob(statements.insert, 4, eventData.data(), static_cast<int>(eventData.size()), SQLITE_STATIC);
      sqlite3_bind_int64(statements.insert, 5, 0);
      ok = ok && sqlite3_step(statements.insert) == SQLITE_DONE;
      sqlite3_reset(statements.insert);
      ++count;
      ok = ok && sqlite3_exec(db, "END TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK;
      if (!ok) {
        state.SkipWithError(sqlite3_errmsg(db));
        break;
      }
    }
  }
  sqlite3_close(db);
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
