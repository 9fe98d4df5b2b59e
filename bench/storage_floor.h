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
class NoSyncFile : public platform::ForwardingFile {
 public:
  using ForwardingFile::ForwardingFile;
  bool sync(platform::Error*) override { return true; }
};

class NoSyncFileSystem : public platform::ForwardingFileSystem {
 public:
  std::unique_ptr<platform::File> open(const std::string& path, const platform::OpenOptions& options,
                                       platform::Error* error) override {
    std::unique_ptr<platform::File> file = base().open(path, options, error);
    return file ? std::make_unique<NoSyncFile>(std::move(file)) : nullptr;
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
  bool syncDirectory(const std::string&, platform::Error*) override { return true; }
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

// The floor for `event` beside `metadata` on its own file, one event per storeOne(). open() makes
// the file (named after `fileStem` and the number of events stored before) and fills it; error()
// says why it failed.
class StorageFloor {
 public:
  StorageFloor(bool encodes, std::shared_ptr<APMEvent> event, std::shared_ptr<APMPBMeasurementBundle> metadata)
      : encodes_(encodes), event_(std::move(event)), metadata_(std::move(metadata)) {}
  ~StorageFloor() { close(); }
  StorageFloor(const StorageFloor&) = delete;
  StorageFloor& operator=(const StorageFloor&) = delete;

  bool open(int64_t stored, const std::string& fileStem) {
    close();
    const std::string name = fileStem + "_" + std::to_string(stored) + ".sql";
    const platform::Data metadataBytes = *metadata_->protoBuffer();
    fingerprint_ = apm_64LSBMD5(metadataBytes);
    data_ = storedEventBytes(*event_);
    std::string path;
    {
      // The database makes the file: its tables, its journal mode; then it lets go of it.
      platform::Error error;
      auto database = APMDatabase::initWithDatabaseName(name, nullptr, &error);
      if (!database || !database->insertIfNotExistsRawEventMetadata(*metadata_, &error)) {
        error_ = error.description();
        return false;
      }
      path = database->sqliteStore()->databasePath();
    }
    // Opened as the engine opens its own connection: without SQLite's connection mutex.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        APMSqliteVFS::name()) != SQLITE_OK ||
        sqlite3_exec(db_, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr) != SQLITE_OK ||
        !setStoredEvents(db_, stored, fingerprint_, data_) ||
        sqlite3_prepare_v3(db_, "SELECT EXISTS (SELECT 1 FROM raw_events_metadata WHERE metadata_fingerprint = ?)", -1,
                           SQLITE_PREPARE_PERSISTENT, &statements_.probe, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v3(db_, "DELETE FROM raw_events WHERE rowid = (SELECT min(rowid) FROM raw_events)", -1,
                           SQLITE_PREPARE_PERSISTENT, &statements_.trim, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v3(db_,
                           "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) VALUES "
                           "(?, ?, ?, ?, ?)",
                           -1, SQLITE_PREPARE_PERSISTENT, &statements_.insert, nullptr) != SQLITE_OK) {
      error_ = db_ ? sqlite3_errmsg(db_) : "cannot open the floor's file";
      close();
      return false;
    }
    limit_ = APMRemoteConfig::measurementRemoteConfig()->maxEventsStored();
    count_ = stored;
    return true;
  }

  // One event in one exclusive transaction.
  bool storeOne() {
    // The same inputs as ours: a metadata message and an event, turned into the fingerprint and
    // the stored bytes by the same encoder and digest (or, for the SQLite-only figure, bytes made
    // once).
    std::optional<platform::Data> encodedMetadata;
    std::optional<platform::Data> encodedEvent;
    if (encodes_) {
      encodedMetadata = metadata_->protoBuffer();
      encodedEvent = storedEventBytes(*event_);
    }
    const int64_t eventFingerprint = encodes_ ? apm_64LSBMD5(*encodedMetadata) : fingerprint_;
    const platform::Data& eventData = encodes_ ? *encodedEvent : data_;
    bool ok = sqlite3_exec(db_, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_bind_int64(statements_.probe, 1, eventFingerprint);
    ok = ok && sqlite3_step(statements_.probe) == SQLITE_ROW && sqlite3_column_int(statements_.probe, 0) == 1;
    sqlite3_reset(statements_.probe);
    if (ok && count_ >= limit_) {
      ok = sqlite3_step(statements_.trim) == SQLITE_DONE;
      sqlite3_reset(statements_.trim);
      count_ -= sqlite3_changes(db_);
    }
    sqlite3_bind_text(statements_.insert, 1, event_->name().c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_double(statements_.insert, 2, event_->timestamp());
    sqlite3_bind_int64(statements_.insert, 3, eventFingerprint);
    sqlite3_bind_blob(statements_.insert, 4, eventData.data(), static_cast<int>(eventData.size()), SQLITE_STATIC);
    sqlite3_bind_int64(statements_.insert, 5, 0);
    ok = ok && sqlite3_step(statements_.insert) == SQLITE_DONE;
    sqlite3_reset(statements_.insert);
    ++count_;
    ok = ok && sqlite3_exec(db_, "END TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) error_ = sqlite3_errmsg(db_);
    return ok;
  }

  // Copies the frames the write-ahead log holds back into the database file (the work SQLite's
  // automatic checkpoint does once the log has grown to its limit), so that the next write starts
  // the log over.
  bool checkpoint() {
    const bool ok = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_OK;
    if (!ok) error_ = sqlite3_errmsg(db_);
    return ok;
  }

  const std::string& error() const { return error_; }

 private:
  void close() {
    sqlite3_finalize(statements_.probe);
    sqlite3_finalize(statements_.trim);
    sqlite3_finalize(statements_.insert);
    statements_ = {};
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
  }
  struct Statements {
    sqlite3_stmt* probe = nullptr;
    sqlite3_stmt* trim = nullptr;
    sqlite3_stmt* insert = nullptr;
  };

  const bool encodes_;
  const std::shared_ptr<APMEvent> event_;
  const std::shared_ptr<APMPBMeasurementBundle> metadata_;
  sqlite3* db_ = nullptr;
  Statements statements_;
  int64_t fingerprint_ = 0;
  platform::Data data_;
  int64_t limit_ = 0;
  int64_t count_ = 0;
  std::string error_;
};

// The floor for `event` beside `metadata`, on a file named after `fileStem` and the argument
// (the number of events stored before), one event per iteration.
inline void runStorageFloor(benchmark::State& state, bool syncs, bool encodes, const std::shared_ptr<APMEvent>& event,
                            const std::shared_ptr<APMPBMeasurementBundle>& metadata, const std::string& fileStem) {
  installFileSystem(syncs);
  StorageFloor floor(encodes, event, metadata);
  if (!floor.open(state.range(0), fileStem)) {
    state.SkipWithError(floor.error().c_str());
    return;
  }
  for (auto _ : state) {
    if (!floor.storeOne()) {
      state.SkipWithError(floor.error().c_str());
      break;
    }
  }
}

}  // namespace vlx::bench

#endif  // BENCH_STORAGE_FLOOR_H_
