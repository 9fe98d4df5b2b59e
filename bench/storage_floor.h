// The storage floor of the write benchmarks: bare SQLite calls with statements prepared once, on a
// file the measurement database made (same tables, same write-ahead log and sync settings, same
// VFS), doing the raw-event store's work from the same inputs in one exclusive transaction per
// event: it encodes the metadata message and takes its fingerprint, encodes the event, probes the
// metadata row, deletes the oldest event when the table is at its limit, inserts the event. With
// `encodes` off it stores bytes encoded once (SQLite alone). It knows its row count from the start
// and keeps it in a variable, which only a sole writer can do: a floor, not a store.
//
// Also the file systems the benchmarks run on: the real one, or one whose syncs do nothing (the
// CPU-time figures: the kernel's share of a sync is no cost of ours).
#ifndef BENCH_STORAGE_FLOOR_H_
#define BENCH_STORAGE_FLOOR_H_

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/storage_bench_support.h"
#include "measurement/base/NSData+MD5.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/messages/APMPBEvent.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMSqliteStore.h"
#include "measurement/storage/APMSqliteVFS.h"
#include "nano/NANOAccessors.h"
#include "platform/foundation/file_system.h"

namespace vlx::bench {

inline constexpr double kFloorTimestamp = kStorageBenchTimestamp;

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
  // Whole-file writes (the property lists) go through this file system's own open, so their syncs
  // do nothing either; an atomic write still writes a temporary file and renames it.
  bool writeFile(const std::string& path, std::string_view contents, bool atomic, platform::Error* error) override {
    if (atomic) return writeFileAtomically(path, contents, error);
    platform::OpenOptions options;
    options.write = true;
    options.create = true;
    options.truncate = true;
    std::unique_ptr<platform::File> file = open(path, options, error);
    return file && file->write(0, contents.data(), contents.size(), error);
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
inline void installFileSystem(bool syncs) {
  static auto* noSync = new std::shared_ptr<platform::FileSystem>(std::make_shared<NoSyncFileSystem>());
  platform::FileSystem::install(syncs ? nullptr : *noSync);
}



// The row as the database stores it: the event message without its name.
inline platform::Data storedEventBytes(const APMEvent& event) {
  auto message = event.protoEvent();
  NANOSetString(message, APMPBEvent::kName, std::nullopt);
  return *message->protoBuffer();
}

inline std::string hex(const platform::Data& bytes) {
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
inline std::string prefillSQL(int64_t count, int64_t fingerprint, const platform::Data& data) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
         ") INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) SELECT 'level_up', " +
         std::to_string(kFloorTimestamp) + " + i, " + std::to_string(fingerprint) + ", x'" + hex(data) +
         "', 0 FROM n WHERE i > (SELECT count(*) FROM raw_events)";
}

// Brings raw_events of an open connection to exactly `count` rows (each repetition of a benchmark
// runs on the same file).
inline bool setStoredEvents(sqlite3* db, int64_t count, int64_t fingerprint, const platform::Data& data) {
  const std::string trim = "DELETE FROM raw_events WHERE rowid NOT IN (SELECT rowid FROM raw_events ORDER BY rowid LIMIT " +
                           std::to_string(count) + ")";
  return sqlite3_exec(db, prefillSQL(count, fingerprint, data).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
         sqlite3_exec(db, trim.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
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

// The floor for `event` beside `metadata`, on a file named after `fileStem` and the argument
// (the number of events stored before).
inline void runStorageFloor(benchmark::State& state, bool syncs, bool encodes, const std::shared_ptr<APMEvent>& event,
                            const std::shared_ptr<APMPBMeasurementBundle>& metadata, const std::string& fileStem) {
  installFileSystem(syncs);
  const int64_t stored = state.range(0);
  const std::string name = fileStem + "_" + std::to_string(stored) + ".sql";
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



}  // namespace vlx::bench

#endif  // BENCH_STORAGE_FLOOR_H_
