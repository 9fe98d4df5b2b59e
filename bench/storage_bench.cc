// The raw-event write transaction of the measurement database (store the metadata once per
// fingerprint, keep the stored events within their limit, store the event) with 0, 10k and 100k
// events already stored, beside the storage floor: a bare SQLite insert of the same row in one
// exclusive transaction, through the same VFS with the same journal and sync settings.
//
// Real time is dominated by the syncs of each commit, which vary with the disk and its load far
// more than the code does. The headline is therefore CPU time with both sides on a file system
// whose syncs do nothing (the kernel's share of a sync is no cost of ours either): ours / floor
// per size, the median over repetitions in which ours and the floor run one after the other,
// target at most 1.3x and flat from 0 to 100k. The sync-inclusive real-time ratio, on the real
// file system, is printed on its own lines.
//
// Commits per second: the floor's insert at full durability (synchronous = FULL) with the
// rollback journal and with write-ahead logging on the same VFS (exclusive locking mode, as the
// VFS offers no shared memory); events committed per second of real time for each.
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
#include "measurement/messages/APMPBEvent.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/messages/APMPBUserAttribute.h"
#include "nano/NANOAccessors.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMSqliteVFS.h"
#include "measurement/storage/APMValue.h"
#include "measurement/base/NSData+MD5.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/process_info.h"

namespace {

constexpr double kTimestamp = 1767225600.5;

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

std::shared_ptr<APMEvent> benchEvent() {
  return APMEvent::initWithOrigin("app", false, "level_up", kTimestamp, kTimestamp - 60,
                                  {{"level", APMValue::initWithInt64(12)->object()},
                                   {"character", APMValue::initWithString("wizard")->object()},
                                   {"_sc", APMValue::initWithString("GameViewController")->object()},
                                   {"_si", APMValue::initWithInt64(-4271239912383410123)->object()},
                                   {"_et", APMValue::initWithInt64(15023)->object()}});
}

std::shared_ptr<APMPBMeasurementBundle> benchMetadata() {
  auto bundle = std::make_shared<APMPBMeasurementBundle>();
  NANOSetString(bundle, APMPBMeasurementBundle::kPlatform, "ios");
  NANOSetInt32(bundle, APMPBMeasurementBundle::kProtocolVersion, 1);
  NANOSetString(bundle, APMPBMeasurementBundle::kAppId, "1:123456789012:ios:0123456789abcdef");
  NANOSetString(bundle, APMPBMeasurementBundle::kAppVersion, "4.2.0");
  NANOSetString(bundle, APMPBMeasurementBundle::kOsVersion, "17.4");
  NANOSetString(bundle, APMPBMeasurementBundle::kDeviceModel, "iPhone15,2");
  NANOSetString(bundle, APMPBMeasurementBundle::kUserDefaultLanguage, "en-us");
  NANOSetInt32(bundle, APMPBMeasurementBundle::kTimeZoneOffsetMinutes, 60);
  NANOSetString(bundle, APMPBMeasurementBundle::kAppInstanceId, "0123456789ABCDEF0123456789ABCDEF");
  std::vector<std::shared_ptr<APMPBUserAttribute>> attributes;
  for (const char* name : {"_fot", "_fi", "_lte", "_sid", "_sno"}) {
    auto attribute = std::make_shared<APMPBUserAttribute>();
    NANOSetString(attribute, APMPBUserAttribute::kName, name);
    NANOSetInt64(attribute, APMPBUserAttribute::kIntValue, 1767225600000);
    NANOSetInt64(attribute, APMPBUserAttribute::kSetTimestamp, 1767225600000);
    attributes.push_back(attribute);
  }
  NANOSetArray(bundle, APMPBMeasurementBundle::kUserAttributes, attributes);
  return bundle;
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

std::string containerPath(const std::string& name) {
  return *platform::ProcessInfo::shared().environmentValue("APP_CONTAINER") + "/" + name;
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
  auto event = benchEvent();
  auto metadata = benchMetadata();
  const int64_t fingerprint = apm_64LSBMD5(*metadata->protoBuffer());
  if (stored > 0 && !database->sqliteStore()->executeSQL(prefillSQL(stored, fingerprint, storedEventBytes(*event)),
                                                         &error)) {
    state.SkipWithError(error.description().c_str());
    return;
  }
  for (auto _ : state) {
    bool ok = database->performTransaction([&] {
      return database->insertIfNotExistsRawEventMetadata(*metadata, nullptr) &&
             database->deleteRawEventsOverAbsoluteLimit(nullptr).has_value() &&
             database->insertRawEvent(*event, fingerprint, false, nullptr);
    });
    if (!ok) {
      state.SkipWithError("the write transaction failed");
      break;
    }
  }
}

void BM_StorageFloor(benchmark::State& state, bool syncs) {
  installFileSystem(syncs);
  const int64_t stored = state.range(0);
  const std::string path = containerPath("floor_" + std::to_string(stored) + ".sql");
  platform::FileSystem::current().createDirectories(platform::parentPath(path), nullptr);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      APMSqliteVFS::name()) != SQLITE_OK) {
    state.SkipWithError("open failed");
    return;
  }
  auto event = benchEvent();
  const platform::Data data = storedEventBytes(*event);
  const std::string create =
      "CREATE TABLE IF NOT EXISTS raw_events ( name TEXT NOT NULL, timestamp REAL NOT NULL, metadata_fingerprint "
      "INTEGER NOT NULL, data BLOB NOT NULL, is_realtime INTEGER)";
  if (sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
      (stored > 0 && sqlite3_exec(db, prefillSQL(stored, 7, data).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)) {
    state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_close(db);
    return;
  }
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v3(db,
                     "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) VALUES (?, ?, "
                     "?, ?, ?)",
                     -1, SQLITE_PREPARE_PERSISTENT, &insert, nullptr);
  for (auto _ : state) {
    bool ok = sqlite3_exec(db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_bind_text(insert, 1, "level_up", -1, SQLITE_STATIC);
    sqlite3_bind_double(insert, 2, kTimestamp);
    sqlite3_bind_int64(insert, 3, 7);
    sqlite3_bind_blob(insert, 4, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 5, 0);
    ok = ok && sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
    ok = ok && sqlite3_exec(db, "END TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

// One event per committed transaction at full durability; the argument picks the journal:
// 0 the rollback journal (the store's), 1 write-ahead logging.
void BM_CommitRate(benchmark::State& state) {
  installFileSystem(true);
  const bool wal = state.range(0) == 1;
  const std::string path = containerPath(std::string("commit_rate_") + (wal ? "wal" : "journal") + ".sql");
  platform::FileSystem::current().createDirectories(platform::parentPath(path), nullptr);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      APMSqliteVFS::name()) != SQLITE_OK) {
    state.SkipWithError("open failed");
    return;
  }
  const std::string setup = std::string("PRAGMA synchronous = FULL;") +
                            (wal ? "PRAGMA locking_mode = EXCLUSIVE; PRAGMA journal_mode = WAL;" : "") +
                            "CREATE TABLE IF NOT EXISTS raw_events (name TEXT NOT NULL, timestamp REAL NOT NULL, "
                            "metadata_fingerprint INTEGER NOT NULL, data BLOB NOT NULL, is_realtime INTEGER)";
  if (sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    state.SkipWithError((std::string("setup: ") + sqlite3_errmsg(db) + " " + std::to_string(sqlite3_extended_errcode(db))).c_str());
    sqlite3_close(db);
    return;
  }
  auto event = benchEvent();
  const platform::Data data = storedEventBytes(*event);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v3(db,
                     "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) VALUES (?, ?, "
                     "?, ?, ?)",
                     -1, SQLITE_PREPARE_PERSISTENT, &insert, nullptr);
  for (auto _ : state) {
    bool ok = sqlite3_exec(db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_bind_text(insert, 1, "level_up", -1, SQLITE_STATIC);
    sqlite3_bind_double(insert, 2, kTimestamp);
    sqlite3_bind_int64(insert, 3, 7);
    sqlite3_bind_blob(insert, 4, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 5, 0);
    ok = ok && sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
    ok = ok && sqlite3_exec(db, "END TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

// Keeps every repetition's real and CPU time per iteration, by benchmark name and argument.
class RepetitionReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.iterations > 0 && run.run_type == Run::RT_Iteration && !run.error_occurred) {
        const double toNanoseconds = 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
        const std::string name = run.run_name.function_name + "/" + run.run_name.args;
        real[name].push_back(run.GetAdjustedRealTime() * toNanoseconds);
        cpu[name].push_back(run.GetAdjustedCPUTime() * toNanoseconds);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  static double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  }
  std::map<std::string, std::vector<double>> real;
  std::map<std::string, std::vector<double>> cpu;
};

}  // namespace

int main(int argc, char** argv) {
  // A private app container on disk (not a memory file system), so that syncs cost what they cost.
  vlx::bench::PrivateAppContainer container("storage_bench");
  if (!container.ok()) return 1;

  // Each repetition runs ours and the floor one after the other for every size, so that a slow
  // phase of the disk or the machine falls on both sides alike; then the sync-inclusive pair,
  // then the two journals.
  constexpr int kRepetitions = 7;
  constexpr int kSyncRepetitions = 3;
  for (int repetition = 0; repetition < kRepetitions; ++repetition) {
    for (int64_t stored : {0, 10000, 100000}) {
      benchmark::RegisterBenchmark("BM_RawEventWriteTransaction", BM_RawEventWriteTransaction, false)
          ->Arg(stored)
          ->MinTime(0.3);
      benchmark::RegisterBenchmark("BM_StorageFloor", BM_StorageFloor, false)->Arg(stored)->MinTime(0.3);
    }
  }
  for (int repetition = 0; repetition < kSyncRepetitions; ++repetition) {
    for (int64_t stored : {0, 10000, 100000}) {
      benchmark::RegisterBenchmark("BM_RawEventWriteTransactionSynced", BM_RawEventWriteTransaction, true)
          ->Arg(stored)
          ->UseRealTime()
          ->MinTime(0.5);
      benchmark::RegisterBenchmark("BM_StorageFloorSynced", BM_StorageFloor, true)
          ->Arg(stored)
          ->UseRealTime()
          ->MinTime(0.5);
    }
    for (int64_t journal : {0, 1}) {
      benchmark::RegisterBenchmark("BM_CommitRate", BM_CommitRate)->Arg(journal)->UseRealTime()->MinTime(0.5);
    }
  }
  benchmark::Initialize(&argc, argv);
  RepetitionReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nWrite transaction / storage floor, CPU time without syncs, median of %d repetitions:\n",
              kRepetitions);
  for (const char* stored : {"0", "10000", "100000"}) {
    const std::string ours = std::string("BM_RawEventWriteTransaction/") + stored;
    const std::string floor = std::string("BM_StorageFloor/") + stored;
    if (!reporter.cpu.count(ours) || !reporter.cpu.count(floor)) continue;
    const double oursCPU = RepetitionReporter::median(reporter.cpu[ours]);
    const double floorCPU = RepetitionReporter::median(reporter.cpu[floor]);
    std::printf("%6s stored events: CPU %.1f us / %.1f us = %.2fx\n", stored, oursCPU / 1000, floorCPU / 1000,
                oursCPU / floorCPU);
  }
  std::printf("Sync-inclusive real time on the real file system (disk noise included), median of %d:\n",
              kSyncRepetitions);
  for (const char* stored : {"0", "10000", "100000"}) {
    const std::string ours = std::string("BM_RawEventWriteTransactionSynced/") + stored;
    const std::string floor = std::string("BM_StorageFloorSynced/") + stored;
    if (!reporter.real.count(ours) || !reporter.real.count(floor)) continue;
    const double oursReal = RepetitionReporter::median(reporter.real[ours]);
    const double floorReal = RepetitionReporter::median(reporter.real[floor]);
    std::printf("%6s stored events: real %.0f us / %.0f us = %.2fx\n", stored, oursReal / 1000, floorReal / 1000,
                oursReal / floorReal);
  }
  const std::string journal = "BM_CommitRate/0", wal = "BM_CommitRate/1";
  if (reporter.real.count(journal) && reporter.real.count(wal)) {
    const double journalRate = 1e9 / RepetitionReporter::median(reporter.real[journal]);
    const double walRate = 1e9 / RepetitionReporter::median(reporter.real[wal]);
    std::printf("Committed events per second at full durability: rollback journal %.0f/s, write-ahead log %.0f/s "
                "(%.2fx)\n",
                journalRate, walRate, walRate / journalRate);
  }
  return 0;
}
