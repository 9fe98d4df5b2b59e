// APMEDatabase: the experiments' own SQLite database ("vorlix_experimentation_database.sql" in
// the engine's folder), apart from the engine's. Three tables of the same four columns keep one
// snapshot per SDK each:
//   pending_snapshot_table     fetched, not yet activated
//   activated_snapshot_table   the running experiments (IDs other than 0)
//   launched_snapshot_table    the launched experiment (ID 0)
// with the columns sdk_name (TEXT NOT NULL PRIMARY KEY), snapshotProto (BLOB NOT NULL, an encoded
// APMPBSnapshot), timestamp (REAL NOT NULL, seconds since 1970) and manually_activated (INTEGER:
// whether the SDK's client activates the snapshot itself). Writing a row replaces the SDK's row.
//
// A row whose blob does not decode into a snapshot with an SDK name is never handed out: every
// reader deletes it (log 810008) and goes on with the other rows, so one damaged row can neither
// hide the others nor stop activation at every start.
//
// Activation always writes or deletes the SDK's activated row: a snapshot without running
// experiments deletes it, so experiments the server stopped do not come back after a restart.
//
// Used from one serial queue (the task manager's). Errors come back through the out-parameters
// (the engine's error domain); failures are logged through the experiments monitor.
#ifndef MEASUREMENT_EXPERIMENTS_APMEDATABASE_H_
#define MEASUREMENT_EXPERIMENTS_APMEDATABASE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/experiments/APMESnapshot.h"
#include "measurement/storage/APMSqliteStore.h"
#include "platform/foundation/error.h"

inline constexpr const char* kAPMEDatabaseFileName = "vorlix_experimentation_database.sql";
inline constexpr const char* kAPMEPendingSnapshotTable = "pending_snapshot_table";
inline constexpr const char* kAPMEActivatedSnapshotTable = "activated_snapshot_table";
inline constexpr const char* kAPMELaunchedSnapshotTable = "launched_snapshot_table";
inline constexpr const char* kAPMESDKNameColumn = "sdk_name";
inline constexpr const char* kAPMESnapshotProtoColumn = "snapshotProto";
inline constexpr const char* kAPMETimestampColumn = "timestamp";
inline constexpr const char* kAPMEManuallyActivatedColumn = "manually_activated";
// An activated snapshot this old (seconds) is stale.
inline constexpr double kAPMEStaleSnapshotInterval = 259200;
// The most rows a table read returns.
inline constexpr int64_t kAPMETableReadLimit = 100000;

enum APMEDatabaseMessageCode : int64_t {
  kAPMEDatabaseCodeInvalidPath = 810000,
  kAPMEDatabaseCodeOpenFailed = 810001,
  kAPMEDatabaseCodeTablesFailed = 810002,
  kAPMEDatabaseCodeDeleteAfterValidationFailed = 810003,
  kAPMEDatabaseCodeEnsureTableFailed = 810004,
  kAPMEDatabaseCodeDeleteDataFailed = 810005,
  kAPMEDatabaseCodeReinitializeFailed = 810006,
  kAPMEDatabaseCodeTransactionFailed = 810007,
  kAPMEDatabaseCodeUndecodableRowDeleted = 810008,
};

class APMEDatabase {
 public:
  // Opens (creating when missing) the database at `path` and ensures its tables; null on failure
  // (an empty path logs 810000). A file whose tables cannot be ensured is deleted.
  static std::shared_ptr<APMEDatabase> initWithPath(const std::string& path);

  bool initializeDatabaseResources(const std::string& context, const std::string& databasePath);
  bool ensureAllTables();
  // Closes the store and deletes the file (810005 on failure).
  void closeAndDelete();
  // Closes and deletes, then opens an empty database at the same path (810006 on failure).
  void reset();
  // Runs `block` in one exclusive transaction: committed when it answers true, rolled back
  // otherwise (810007).
  bool performTransaction(const std::function<bool()>& block);

  std::optional<std::vector<APMESnapshot>> fetchAllActivatedSnapshots(platform::Error* error);
  std::optional<std::vector<APMESnapshot>> fetchAllPendingSnapshots(platform::Error* error);
  std::optional<std::vector<APMESnapshot>> fetchAllLaunchedSnapshots(platform::Error* error);

  // Splits the snapshot: its experiment 0 (the last one met) goes to the launched table, the
  // others to the activated table (or, when there are none, the SDK's activated row is deleted),
  // both stamped `timestamp`; then the SDK's pending rows stamped at or before `timestamp` are
  // deleted. A missing snapshot fails with error 1.
  bool activateSnapshot(const std::optional<APMESnapshot>& snapshot, double timestamp, platform::Error* error);
  // Activates, in row order and with each row's own timestamp, the pending rows not kept for
  // manual activation, deleting each.
  bool activatePendingSnapshotsAutomatically(platform::Error* error);
  // Deletes the activated rows stamped at or before now - 259200 s.
  bool deleteStaleActivatedSnapshots(platform::Error* error);
  // Writes each snapshot into the pending table with its own timestamp and mark; stops at the
  // first failure.
  bool upsertPendingExperimentSnapshots(const std::vector<APMESnapshot>& snapshots, platform::Error* error);
  bool upsertSnapshot(const std::shared_ptr<APMPBSnapshot>& snapshot, const std::string& intoTableName,
                      double timestamp, std::optional<bool> manuallyActivated, platform::Error* error);
  // Delete the SDK's row of one table; an empty name fails with error 1.
  bool deleteActivatedExperimentsOfSDKName(const std::string& SDKName, platform::Error* error);
  bool deletePendingExperimentsOfSDKName(const std::string& SDKName, platform::Error* error);
  bool deleteLaunchedExperimentSDKName(const std::string& SDKName, platform::Error* error);
  // "SELECT rowid, * FROM <table> ORDER BY rowid LIMIT <limit>".
  std::optional<std::vector<APMSqliteStore::Record>> allDataTypesFromTableWithName(const std::string& table,
                                                                                   int64_t tableLimit,
                                                                                   platform::Error* error);

  const std::shared_ptr<APMSqliteStore>& sqliteStore() const { return sqliteStore_; }
  const std::string& databasePath() const { return databasePath_; }

 private:
  std::optional<std::vector<APMESnapshot>> fetchAllSnapshots(const std::string& table, platform::Error* error);
  // The row's snapshot, stamped and marked from the row; none (the row deleted, with a log) when
  // its blob does not make one.
  std::optional<APMESnapshot> snapshotFromRow(const APMSqliteStore::Record& row, const std::string& table);
  bool deleteRowOfSDKName(const std::string& table, const std::string& SDKName, platform::Error* error);

  std::shared_ptr<APMSqliteStore> sqliteStore_;
  std::string databasePath_;
};

#endif  // MEASUREMENT_EXPERIMENTS_APMEDATABASE_H_
