/*
 * Keeps experiment snapshots for each SDK in a SQLite file with three tables (pending, activated
 * and launched), all sharing one four-column schema keyed by SDK name. Opening creates or
 * validates the tables and, if that fails, closes the store and deletes the file; reset deletes
 * the file and reopens it at the same path. Reads decode each row's snapshot blob and delete rows
 * that fail to decode. Activation splits a pending snapshot: the experiment with ID 0 goes to the
 * launched table, the rest to the activated table, and the SDK's pending rows up to the activation
 * time are removed.
 */
#include "measurement/experiments/APMEDatabase.h"

#include <cstdio>

#include "measurement/base/NSError+APMAdditions.h"
#include "measurement/experiments/APMEMonitor.h"
#include "nano/NANOAccessors.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/format.h"

using platform::Error;
using Record = APMSqliteStore::Record;

namespace {

// Error code for a caller's bad argument (a nil snapshot or an empty SDK name), kept apart from
// code 2, which is used for a closed database or an encoding failure.
constexpr int64_t kInvalidArgument = 1;

// One schema for all three tables: the SDK name is the primary key, so each table holds at most
// one row per SDK and an upsert replaces that SDK's earlier row. The manually-activated column
// alone may be NULL.
const APMSqliteStore::ColumnInfo& snapshotColumns() {
  static const APMSqliteStore::ColumnInfo columns = {
      {kAPMESDKNameColumn, "TEXT NOT NULL PRIMARY KEY"},
      {kAPMESnapshotProtoColumn, "BLOB NOT NULL"},
      {kAPMETimestampColumn, "REAL NOT NULL"},
      {kAPMEManuallyActivatedColumn, "INTEGER"},
  };
  return columns;
}

// Yields no value when the column is absent or holds another type, so callers fall back instead of
// failing.
std::optional<std::string> stringColumn(const Record& row, const char* column) {
  const auto found = row.find(column);
  if (found == row.end() || !found->second.isString()) return std::nullopt;
  return *found->second.asString();
}

std::optional<double> numberColumn(const Record& row, const char* column) {
  const auto found = row.find(column);
  if (found == row.end() || !found->second.isNumber()) return std::nullopt;
  return found->second.asNumber()->doubleValue();
}

}  // namespace

// An empty path is refused before anything is created; any failure while opening also returns
// null.
std::shared_ptr<APMEDatabase> APMEDatabase::initWithPath(const std::string& path) {
  if (path.empty()) {
    APMELog(1, kAPMEDatabaseCodeInvalidPath, "Cannot initialize the database with invalid path");
    return nullptr;
  }
  auto database = std::make_shared<APMEDatabase>();
  if (!database->initializeDatabaseResources("Init", path)) return nullptr;
  return database;
}

bool APMEDatabase::initializeDatabaseResources(const std::string& context, const std::string& databasePath) {
  // The path is kept before opening so that closeAndDelete and reset can reach the files even when
  // the open fails.
  databasePath_ = databasePath;
  Error error;
  sqliteStore_ = APMSqliteStore::initWithDatabasePath(databasePath, &error);
  if (!sqliteStore_) {
    APMELog(1, kAPMEDatabaseCodeOpenFailed, platform::format("Failed to open database (%@)", context),
            error.toObject());
    return false;
  }
  if (!ensureAllTables()) {
    APMELog(1, kAPMEDatabaseCodeTablesFailed,
            platform::format("Failed to create or validate required database tables (%@)", context));
    // The store is closed and released before its files are deleted, which leaves sqliteStore_
    // null so later calls report "Database is not open".
    sqliteStore_->closeDatabase();
    sqliteStore_.reset();
    // The next start creates the file again, empty.
    APMSqliteStore::deleteDatabaseFiles(databasePath, [&](const Error& deleteError) {
      APMELog(4, kAPMEDatabaseCodeDeleteAfterValidationFailed,
              platform::format("Failed to delete old database file after failed validation. Error (%@)", context),
              deleteError.toObject());
    });
    return false;
  }
  return true;
}

bool APMEDatabase::ensureAllTables() {
  // Stops at the first table that cannot be ensured; tables created before it stay in the file.
  for (const char* table : {kAPMEPendingSnapshotTable, kAPMEActivatedSnapshotTable, kAPMELaunchedSnapshotTable}) {
    Error error;
    if (!sqliteStore_->ensureTableWithName(table, snapshotColumns(), {}, &error)) {
      APMELog(1, kAPMEDatabaseCodeEnsureTableFailed, "Failed to ensure table. Table, error", table, error.toObject());
      return false;
    }
  }
  return true;
}

void APMEDatabase::closeAndDelete() {
  // Without an open store, for example after a failed open, the files are deleted by path instead.
  const bool deleted = sqliteStore_ ? sqliteStore_->closeAndDeleteDatabase()
                                    : APMSqliteStore::deleteDatabaseFiles(databasePath_, {});
  sqliteStore_.reset();
  if (!deleted) APMELog(4, kAPMEDatabaseCodeDeleteDataFailed, "Failed to delete database data");
}

void APMEDatabase::reset() {
  closeAndDelete();
  // If reopening fails, sqliteStore_ stays null and every later call fails with "Database is not
  // open".
  if (!initializeDatabaseResources("Reset", databasePath_)) {
    APMELog(1, kAPMEDatabaseCodeReinitializeFailed, "Cannot re-initialize the database");
  }
}

// Returns true only when the store is open and the transaction succeeds; both failures are logged
// with the error's description.
bool APMEDatabase::performTransaction(const std::function<bool()>& block) {
  Error error;
  if (!sqliteStore_) {
    error = apm_errorWithCode(2, "Database is not open");
  } else if (sqliteStore_->performTransactionWithError(&error, block)) {
    return true;
  }
  APMELog(1, kAPMEDatabaseCodeTransactionFailed, platform::format("Transaction failed. %@", error.description()));
  return false;
}

std::optional<std::vector<Record>> APMEDatabase::allDataTypesFromTableWithName(const std::string& table,
                                                                                int64_t tableLimit, Error* error) {
  // Turns the null test into APMCheckNonZero's form, which fills `error` with code 2 when the
  // store is missing.
  if (!APMCheckNonZero(sqliteStore_ ? 1 : 0, error, 2, "Database is not open")) return std::nullopt;
  return sqliteStore_->recordsForQuery(
      platform::format("SELECT rowid, * FROM %@ ORDER BY rowid LIMIT %lld", table, static_cast<long long>(tableLimit)),
      {}, error);
}

std::optional<APMESnapshot> APMEDatabase::snapshotFromRow(const Record& row, const std::string& table) {
  std::optional<APMESnapshot> snapshot;
  const auto blob = row.find(kAPMESnapshotProtoColumn);
  if (blob != row.end() && blob->second.isData()) {
    snapshot = APMESnapshot::initWithProtobuf(APMPBSnapshot::initWithBuffer(*blob->second.asData()));
  }
  if (snapshot) {
    if (std::optional<double> timestamp = numberColumn(row, kAPMETimestampColumn)) snapshot->setTimestamp(*timestamp);
    // Any nonzero number counts as manually activated; a missing or NULL column leaves the
    // snapshot's flag unset.
    if (std::optional<double> manual = numberColumn(row, kAPMEManuallyActivatedColumn)) {
      snapshot->setManuallyActivated(*manual != 0);
    }
    return snapshot;
  }
  // A row that cannot be read is of no use to anybody and would fail every later read: it goes.
  const std::string name = stringColumn(row, kAPMESDKNameColumn).value_or("");
  Error error;
  bool deleted = false;
  // Deletes by SDK name when the row has one, otherwise by rowid; with neither nothing is deleted
  // and the log carries the unfilled error.
  if (!name.empty()) {
    deleted = sqliteStore_->deleteRecordFromTableWithName(table, kAPMESDKNameColumn, platform::Object(name), &error);
  } else if (const auto rowid = row.find("rowid"); rowid != row.end()) {
    deleted = sqliteStore_->deleteRecordFromTableWithName(table, "rowid", rowid->second, &error);
  }
  APMELog(2, kAPMEDatabaseCodeUndecodableRowDeleted, "Deleted a snapshot row that cannot be decoded. Table, SDK name, error",
          table, name, deleted ? platform::Object::null() : error.toObject());
  return std::nullopt;
}

std::optional<std::vector<APMESnapshot>> APMEDatabase::fetchAllSnapshots(const std::string& table, Error* error) {
  // Reads at most kAPMETableReadLimit rows in rowid order; undecodable rows are deleted and
  // skipped, so the list can be shorter than the rows read.
  std::optional<std::vector<Record>> rows = allDataTypesFromTableWithName(table, kAPMETableReadLimit, error);
  if (!rows) return std::nullopt;
  std::vector<APMESnapshot> snapshots;
  for (const Record& row : *rows) {
    if (std::optional<APMESnapshot> snapshot = snapshotFromRow(row, table)) snapshots.push_back(std::move(*snapshot));
  }
  return snapshots;
}

std::optional<std::vector<APMESnapshot>> APMEDatabase::fetchAllActivatedSnapshots(Error* error) {
  return fetchAllSnapshots(kAPMEActivatedSnapshotTable, error);
}
std::optional<std::vector<APMESnapshot>> APMEDatabase::fetchAllPendingSnapshots(Error* error) {
  return fetchAllSnapshots(kAPMEPendingSnapshotTable, error);
}
std::optional<std::vector<APMESnapshot>> APMEDatabase::fetchAllLaunchedSnapshots(Error* error) {
  return fetchAllSnapshots(kAPMELaunchedSnapshotTable, error);
}

bool APMEDatabase::upsertSnapshot(const std::shared_ptr<APMPBSnapshot>& snapshot, const std::string& intoTableName,
                                  double timestamp, std::optional<bool> manuallyActivated, Error* error) {
  if (!APMCheckNonZero(sqliteStore_ ? 1 : 0, error, 2, "Database is not open")) return false;
  if (!APMCheckNotNil(snapshot, error, kInvalidArgument, "Received nil snapshot")) return false;
  std::optional<platform::Data> bytes = snapshot->protoBuffer();
  if (!APMCheckNotNil(bytes, error, 2, "Cannot encode the snapshot")) return false;
  // A snapshot without an SDK name is keyed by the empty string.
  Record record{
      {kAPMESDKNameColumn, platform::Object(NANOGetString(snapshot, APMPBSnapshot::kSdkName).value_or(""))},
      {kAPMETimestampColumn, platform::Object::number(timestamp)},
      {kAPMESnapshotProtoColumn, platform::Object::data(std::move(*bytes))},
  };
  // When manuallyActivated is none, the column is left out of the record.
  if (manuallyActivated) record[kAPMEManuallyActivatedColumn] = platform::Object::integer(*manuallyActivated ? 1 : 0);
  return sqliteStore_->upsertRecord(record, intoTableName, error);
}

bool APMEDatabase::upsertPendingExperimentSnapshots(const std::vector<APMESnapshot>& snapshots, Error* error) {
  // Stops at the first failure, and snapshots already written stay, since no transaction wraps the
  // loop.
  for (const APMESnapshot& snapshot : snapshots) {
    if (!upsertSnapshot(snapshot.proto(), kAPMEPendingSnapshotTable, snapshot.timestamp(), snapshot.manuallyActivated(),
                        error)) {
      return false;
    }
  }
  return true;
}

bool APMEDatabase::activateSnapshot(const std::optional<APMESnapshot>& snapshot, double timestamp, Error* error) {
  if (!APMCheckNotNil(snapshot, error, kInvalidArgument, "Received nil pending snapshot")) return false;
  if (!APMCheckNonZero(sqliteStore_ ? 1 : 0, error, 2, "Database is not open")) return false;
  std::optional<APMEExperiment> launched;
  std::vector<APMEExperiment> running;
  // Only the experiment with ID 0 counts as launched. For example, IDs {0, 7, 9} give a launched
  // snapshot of experiment 0 and an activated snapshot of experiments 7 and 9.
  for (const auto& [id, experiment] : snapshot->experimentsByExperimentID()) {
    if (id == 0) {
      launched = experiment;
    } else {
      running.push_back(experiment);
    }
  }
  const std::string& name = snapshot->SDKName();
  if (launched) {
    if (!upsertSnapshot(APMESnapshot::initWithSDKName(name, {*launched})->proto(), kAPMELaunchedSnapshotTable,
                        timestamp, std::nullopt, error)) {
      return false;
    }
  }
  // With no running experiment the SDK's activated row is deleted, so an older activation cannot
  // outlive this one; its launched row is left as it was.
  if (!running.empty()) {
    if (!upsertSnapshot(APMESnapshot::initWithSDKName(name, running)->proto(), kAPMEActivatedSnapshotTable, timestamp,
                        std::nullopt, error)) {
      return false;
    }
  } else if (!deleteRowOfSDKName(kAPMEActivatedSnapshotTable, name, error)) {
    return false;
  }
  // Removes the SDK's pending rows whose timestamp is at or before the activation time, so a
  // pending row newer than `timestamp` survives. Deleting zero rows still counts as success.
  return sqliteStore_
      ->deleteRecordsFromTableWithName(
          kAPMEPendingSnapshotTable, platform::format("%@ = ? AND %@ <= ?", kAPMESDKNameColumn, kAPMETimestampColumn),
          {platform::Object(name), platform::Object::number(timestamp)}, error)
      .has_value();
}

bool APMEDatabase::activatePendingSnapshotsAutomatically(Error* error) {
  if (!APMCheckNonZero(sqliteStore_ ? 1 : 0, error, 2, "Database is not open")) return false;
  // Selects pending rows not marked manually activated, oldest rowid first.
  std::optional<std::vector<Record>> rows = sqliteStore_->recordsForQuery(
      "SELECT rowid,* FROM pending_snapshot_table WHERE NOT manually_activated = ? ORDER BY rowid",
      {platform::Object::integer(1)}, error);
  if (!rows) return false;
  for (const Record& row : *rows) {
    std::optional<APMESnapshot> snapshot = snapshotFromRow(row, kAPMEPendingSnapshotTable);
    if (!snapshot) continue;
    // Each snapshot is activated at its own stored time, and the SDK's pending row is then deleted
    // outright. The first failure returns false, and activations made before it stay.
    if (!activateSnapshot(snapshot, snapshot->timestamp(), error)) return false;
    if (!deletePendingExperimentsOfSDKName(snapshot->SDKName(), error)) return false;
  }
  return true;
}

bool APMEDatabase::deleteStaleActivatedSnapshots(Error* error) {
  if (!APMCheckNonZero(sqliteStore_ ? 1 : 0, error, 2, "Database is not open")) return false;
  // Activated rows stamped at or before now minus kAPMEStaleSnapshotInterval are deleted; the
  // launched and pending tables are not touched.
  return sqliteStore_
      ->deleteRecordsFromTableWithName(kAPMEActivatedSnapshotTable, platform::format("%@ <= ?", kAPMETimestampColumn),
                                       {platform::Object::number(platform::now() - kAPMEStaleSnapshotInterval)}, error)
      .has_value();
}

bool APMEDatabase::deleteRowOfSDKName(const std::string& table, const std::string& SDKName, Error* error) {
  // An empty name is refused with kInvalidArgument before the open-store check, so that error
  // takes precedence.
  if (!APMCheckNonZero(SDKName.size(), error, kInvalidArgument, "Received empty SDK Name")) return false;
  if (!APMCheckNonZero(sqliteStore_ ? 1 : 0, error, 2, "Database is not open")) return false;
  return sqliteStore_->deleteRecordFromTableWithName(table, kAPMESDKNameColumn, platform::Object(SDKName), error);
}

bool APMEDatabase::deleteActivatedExperimentsOfSDKName(const std::string& SDKName, Error* error) {
  return deleteRowOfSDKName(kAPMEActivatedSnapshotTable, SDKName, error);
}
bool APMEDatabase::deletePendingExperimentsOfSDKName(const std::string& SDKName, Error* error) {
  return deleteRowOfSDKName(kAPMEPendingSnapshotTable, SDKName, error);
}
bool APMEDatabase::deleteLaunchedExperimentSDKName(const std::string& SDKName, Error* error) {
  return deleteRowOfSDKName(kAPMELaunchedSnapshotTable, SDKName, error);
}
