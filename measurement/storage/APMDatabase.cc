#include "measurement/storage/APMDatabase.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "measurement/base/APMMonitor.h"
#include "measurement/messages/APMPBEventParam.h"
#include "nano/NANOAccessors.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMStorePaths.h"
#include "measurement/storage/APMValue.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/file_system.h"

namespace {

using platform::Array;
using platform::Error;
using platform::Object;

constexpr int64_t kInvalidArgument = kAPMMeasurementErrorCodeInvalidArgument;
constexpr int64_t kOperationFailed = kAPMMeasurementErrorCodeOperationFailed;

// The app-metadata row is the table's only row.
constexpr const char* kRowIDColumn = "rowid";
constexpr const char* kAppMetadataRowID = "1";

// Columns of the app-metadata row.
constexpr const char* kLastBundleIndex = "last_bundle_index";
constexpr const char* kLastDeliveryIndex = "last_delivery_index";
constexpr const char* kLastBundleStartTimestamp = "last_bundle_start_timestamp";
constexpr const char* kLastBundleEndTimestamp = "last_bundle_end_timestamp";
constexpr const char* kDay = "day";
constexpr const char* kDailyConversionsCount = "daily_conversions_count";
constexpr const char* kDailyEventsCount = "daily_events_count";
constexpr const char* kDailyPublicEventsCount = "daily_public_events_count";
constexpr const char* kDailyErrorEventsCount = "daily_error_events_count";
constexpr const char* kDailyRealtimeCount = "daily_real_time_conversion_events_count";
constexpr const char* kDailyDCURealtimeCount = "daily_real_time_dcu_events_count";

int32_t int32OrZero(const APMDatabase::Record& row, const char* column) {
  auto it = row.find(column);
  return it != row.end() && it->second.asNumber() ? it->second.asNumber()->int32Value() : 0;
}

double doubleOrZero(const APMDatabase::Record& row, const char* column) {
  auto it = row.find(column);
  return it != row.end() && it->second.asNumber() ? it->second.asNumber()->doubleValue() : 0.0;
}

APMDatabase::Record appMetadataRecord(const APMAppMetadata& appMetadata) {
  return {
      {kRowIDColumn, Object(kAppMetadataRowID)},
      {kLastBundleIndex, Object::integer(appMetadata.lastBundleIndex())},
      {kLastDeliveryIndex, Object::integer(appMetadata.lastDeliveryIndex())},
      {kLastBundleStartTimestamp, Object::number(appMetadata.lastBundleStartTimestamp())},
      {kLastBundleEndTimestamp, Object::number(appMetadata.lastBundleEndTimestamp())},
  };
}

std::string compositeKey(const char* first, const char* second) {
  return std::string("(") + first + ", " + second + ")";
}

}  // namespace

const std::vector<APMDatabase::TableSchema>& APMDatabase::schema() {
  // Never destroyed: the worker queue may still open a database while the process ends.
  static const std::vector<TableSchema>& tables = *new std::vector<TableSchema>{
      {kAPMAppMetadataTable,
       {{"last_bundle_index", "INTEGER NOT NULL"}, {"last_bundle_end_timestamp", "REAL NOT NULL"}},
       {{"last_bundle_start_timestamp", "REAL"},
        {"day", "INTEGER"},
        {"daily_conversions_count", "INTEGER"},
        {"daily_events_count", "INTEGER"},
        {"daily_public_events_count", "INTEGER"},
        {"daily_error_events_count", "INTEGER"},
        {"remote_config_data", "BLOB"},
        {"remote_config_timestamp", "REAL"},
        {"daily_real_time_conversion_events_count", "INTEGER"},
        {"last_delivery_index", "INTEGER"},
        {"daily_real_time_dcu_events_count", "INTEGER"}},
       {}},
      {kAPMRawEventsMetadataTable,
       {{"metadata_fingerprint", "INTEGER NOT NULL PRIMARY KEY"}, {"metadata", "BLOB NOT NULL"}},
       {},
       {}},
      {kAPMRawEventsTable,
       {{"name", "TEXT NOT NULL"},
        {"timestamp", "INTEGER NOT NULL"},
        {"metadata_fingerprint", "INTEGER NOT NULL"},
        {"data", "BLOB NOT NULL"}},
       {{"is_realtime", "INTEGER"}},
       {{"timestamp", "REAL NOT NULL"}}},
      {kAPMEventsTable,
       {{"name", "TEXT NOT NULL PRIMARY KEY"},
        {"lifetime_count", "INTEGER NOT NULL"},
        {"current_bundle_count", "INTEGER NOT NULL"},
        {"last_fire_timestamp", "REAL NOT NULL"}},
       {{"last_bundled_timestamp", "REAL"},
        {"last_sampled_complex_event_id", "INTEGER"},
        {"last_sampling_rate", "INTEGER"},
        {"last_exempt_from_sampling", "INTEGER"},
        {"last_bundled_day", "INTEGER"},
        {"current_session_count", "INTEGER"}},
       {}},
      {kAPMUserAttributesTable,
       {{"name", "TEXT NOT NULL PRIMARY KEY"}, {"set_timestamp", "REAL NOT NULL"}, {"value", "BLOB NOT NULL"}},
       {{"origin", "TEXT"}},
       {}},
      {kAPMQueueTable,
       {{"data", "BLOB NOT NULL"}, {"bundle_end_timestamp", "REAL NOT NULL"}},
       {{"is_realtime", "INTEGER"}, {"retry_count", "INTEGER"}},
       {}},
      {kAPMEventFiltersTable,
       {{"audience_id", "INTEGER NOT NULL"},
        {"filter_id", "INTEGER NOT NULL"},
        {"event_name", "TEXT NOT NULL"},
        {"data", "BLOB NOT NULL"},
        {"PRIMARY KEY", compositeKey("audience_id", "filter_id")}},
       {{"session_scoped", "INTEGER"}},
       {}},
      {kAPMPropertyFiltersTable,
       {{"audience_id", "INTEGER NOT NULL"},
        {"filter_id", "INTEGER NOT NULL"},
        {"property_name", "TEXT NOT NULL"},
        {"data", "BLOB NOT NULL"},
        {"PRIMARY KEY", compositeKey("audience_id", "filter_id")}},
       {{"session_scoped", "INTEGER"}},
       {}},
      {kAPMAudienceFilterValuesTable,
       {{"audience_id", "INTEGER NOT NULL PRIMARY KEY"}, {"current_results", "BLOB"}, {"previous_results", "BLOB"}},
       {},
       {}},
      {kAPMPurchaseTransactionsTable, {{"fingerprint", "TEXT NOT NULL PRIMARY KEY"}}, {}, {}},
      {kAPMSubscriptionsTable, {{"subscription_id", "TEXT NOT NULL PRIMARY KEY"}}, {}, {}},
      {kAPMConditionalPropertiesTable,
       {{"name", "TEXT NOT NULL PRIMARY KEY"},
        {"origin", "TEXT NOT NULL"},
        {"value", "BLOB NOT NULL"},
        {"creation_timestamp", "REAL NOT NULL"},
        {"active", "INTEGER NOT NULL"},
        {"trigger_timeout", "REAL NOT NULL"},
        {"triggered_timestamp", "REAL NOT NULL"},
        {"time_to_live", "REAL NOT NULL"},
        {"trigger_event_name", "TEXT"},
        {"timed_out_event", "BLOB"},
        {"triggered_event", "BLOB"},
        {"expired_event", "BLOB"}},
       {},
       {}},
      {kAPMMainEventParamsTable,
       {{"event_id", "INTEGER NOT NULL PRIMARY KEY"},
        {"children_to_process", "INTEGER NOT NULL"},
        {"main_event", "BLOB NOT NULL"}},
       {},
       {}},
      {kAPMODMValuesTable,
       {{"name", "TEXT NOT NULL PRIMARY KEY"}, {"set_timestamp", "REAL NOT NULL"}, {"value", "TEXT NOT NULL"}},
       {},
       {}},
  };
  return tables;
}

APMDatabase::APMDatabase(PassKey, std::shared_ptr<APMPersistedConfig> persistedConfig)
    : persistedConfig_(std::move(persistedConfig)) {}

APMDatabase::~APMDatabase() {
  // A caller may hold the store, and with it the connection, longer than this object: the update
  // hook that counts into this object's memory goes first.
  if (sqliteStore_ && sqliteStore_->sqliteHandle()) sqlite3_update_hook(sqliteStore_->sqliteHandle(), nullptr, nullptr);
}

std::shared_ptr<APMDatabase> APMDatabase::initWithDatabaseName(const std::string& name,
                                                               std::shared_ptr<APMPersistedConfig> persistedConfig,
                                                               Error* error, double busyTimeout) {
  if (!APMCheckNonZero(name.size(), error, kInvalidArgument, "Received empty database name in init")) return nullptr;
  std::string path = APMMeasurementFilePath(name);
  if (!APMCheckNonZero(path.size(), error, kOperationFailed, "Failed to get database path")) return nullptr;
  auto database = std::make_shared<APMDatabase>(PassKey{}, std::move(persistedConfig));
  database->busyTimeout_ = busyTimeout;
  if (!database->initializeDatabaseResourcesWithContext("Init", path, error)) return nullptr;
  return database;
}

bool APMDatabase::initializeDatabaseResourcesWithContext(const std::string& context, const std::string& databasePath,
                                                         Error* error) {
  sqliteStore_ = APMSqliteStore::initWithDatabasePath(databasePath, error, busyTimeout_);
  if (!sqliteStore_) return false;

  Error ensureError;
  if (!ensureAllTables(&ensureError)) {
    APMLog(1, kAPMDatabaseCodeEnsureTablesFailed, "Failed to create or validate required database tables (" + context + ")");
    setError(error, ensureError);
    // A file that failed for a passing reason keeps its data for the next attempt.
    if (APMSqliteStore::isTransientError(ensureError)) return false;
    // Otherwise the next attempt starts from an empty file. The connection goes first, and the
    // journal with the file: a journal left behind would be rolled back into the new file.
    sqliteStore_->closeDatabase();
    APMSqliteStore::deleteDatabaseFiles(databasePath, [&context](const Error& deleteError) {
      APMLog(4, kAPMDatabaseCodeDeleteAfterValidationFailed,
             "Failed to delete old database file after failed validation. Error (" + context + ")",
             {deleteError.toObject()});
    });
    return false;
  }
  if (!installRawEventCount(error)) return false;
  if (!installChangeStamps(error)) return false;
  if (!installRowWrites(error)) return false;
  if (!installConditionalPropertiesWrites(error)) return false;
  if (!initializeAppMetadata(error)) {
    APMLog(1, kAPMDatabaseCodeAppMetadataInitFailed, "Failed to initialize App Metadata table (" + context + ")");
    return false;
  }
  return true;
}

bool APMDatabase::ensureAllTables(Error* error) {
  bool allEnsured = true;
  for (const TableSchema& table : schema()) {
    Error tableError;
    if (sqliteStore_ && sqliteStore_->ensureTableWithName(table.name, table.elementaryColumns, table.addOnColumns,
                                                          table.modifyColumns, &tableError)) {
      continue;
    }
    if (!sqliteStore_) APMSetError(&tableError, kOperationFailed, "Database not open");
    allEnsured = false;
    setError(error, tableError);
    if (tableError.domain().empty()) continue;  // no error object: the other tables still go
    APMLog(1, kAPMDatabaseCodeEnsureTableFailed, "Failed to ensure table. Table, error",
        {Object(table.name), tableError.toObject()});
    return false;
  }
  return allEnsured;
}

bool APMDatabase::initializeAppMetadata(Error* error) {
  Error blockError;
  // The transaction's own error is kept, so that a busy file reads as a passing failure.
  Error transactionError;
  bool ok = performTransaction([&] {
    std::optional<std::optional<APMAppMetadata>> existing = queryAppMetadata(&blockError);
    if (!existing) {
      APMLog(1, kAPMDatabaseCodeAppMetadataQueryFailed, "Failed to query app metadata");
      return false;
    }
    if (existing->has_value()) return true;
    APMAppMetadata empty = *APMAppMetadata::initWithLastBundleIndex(0, 0, 0, 0);
    if (!upsertDataType(appMetadataRecord(empty), kAPMAppMetadataTable, kRowIDColumn, Object(kAppMetadataRowID), 1,
                        &blockError)) {
      APMLog(1, kAPMDatabaseCodeAppMetadataUpdateFailed, "Unable to update the app metadata. Error",
          {blockError.toObject()});
      return false;
    }
    return true;
  }, &transactionError);
  if (!ok) {
    if (blockError.domain().empty() && !transactionError.domain().empty()) {
      setError(error, transactionError);
    } else if (blockError.domain().empty()) {
      APMSetError(error, kOperationFailed, "Failed to initialize app metadata");
    } else {
      setError(error, blockError);
    }
  }
  return ok;
}

bool APMDatabase::reset(Error* error) {
  const std::string path = sqliteStore_ ? sqliteStore_->databasePath() : APMMeasurementFilePath(kAPMDatabaseName);
  if (sqliteStore_ && !sqliteStore_->closeAndDeleteDatabase()) {
    APMSetError(error, kOperationFailed, "Failed to delete database data");
    return false;
  }
  return initializeDatabaseResourcesWithContext("Reset", path, error);
}

bool APMDatabase::performTransaction(const std::function<bool()>& block) { return performTransaction(block, nullptr); }

bool APMDatabase::performTransaction(const std::function<bool()>& block, Error* failure) {
  Error error;
  bool ok = false;
  if (!sqliteStore_) {
    APMSetError(&error, kOperationFailed, "Database not open");
  } else {
    ok = runTransaction(block, &error);  // runs the after-commit actions
  }
  if (!ok) {
    APMLog(1, kAPMDatabaseCodeTransactionFailed, "Transaction failed. " + error.description());
    setError(failure, std::move(error));
  }
  return ok;
}

// ---- the app-metadata row ----

std::optional<std::optional<APMAppMetadata>> APMDatabase::queryAppMetadata(Error* error) {
  CreateDataTypeBlock<APMAppMetadata> fromRow = [](const Record& row, Error*) {
    return APMAppMetadata::initWithLastBundleIndex(int32OrZero(row, kLastBundleIndex),
                                                   int32OrZero(row, kLastDeliveryIndex),
                                                   doubleOrZero(row, kLastBundleStartTimestamp),
                                                   doubleOrZero(row, kLastBundleEndTimestamp));
  };
  std::optional<std::vector<APMAppMetadata>> records =
      dataTypesFromTableWithName(kAPMAppMetadataTable, kRowIDColumn, Object(kAppMetadataRowID), error, fromRow);
  if (!records) return std::nullopt;
  if (records->empty()) return std::optional<APMAppMetadata>();
  return std::optional<APMAppMetadata>(records->front());
}

bool APMDatabase::updateAppMetadata(const APMAppMetadata& appMetadata, Error* error) {
  return updateDataType(appMetadataRecord(appMetadata), kAPMAppMetadataTable, kRowIDColumn,
                        Object(kAppMetadataRowID), error);
}

int32_t APMDatabase::currentDayIndex() const {
  // The persisted configuration hands out offsets within one day only (a damaged stored value is
  // drawn again); the clamp keeps the conversion defined whatever the clock says.
  const double offset = persistedConfig_ ? persistedConfig_->midnightOffset() : 0.0;
  const double day = std::floor((platform::now() - offset) / 86400.0);
  if (std::isnan(day)) return 0;
  return static_cast<int32_t>(std::clamp(day, static_cast<double>(std::numeric_limits<int32_t>::min()),
                                         static_cast<double>(std::numeric_limits<int32_t>::max())));
}

std::optional<std::optional<APMDailyCounts>> APMDatabase::dailyCounts(Error* error) {
  // Read for every event: only the counters' columns (the row also holds the stored
  // configuration), by a statement the store prepares once, read by column position.
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return std::nullopt;
  // In a group, the counters its members left and the row has not taken yet.
  if (const APMDailyCounts* unwritten = unwrittenDailyCounts()) return std::optional<APMDailyCounts>(*unwritten);
  // Inside this connection's transaction, the counters it read or wrote last, while no other
  // write of the row came between.
  const uint64_t rowWrites = rowWrites_ ? rowWrites_->appMetadata : 0;
  if (const APMDailyCounts* kept = keptAnswer(keptDailyCounts_, rowWrites)) {
    return std::optional<APMDailyCounts>(*kept);
  }
  // Never destroyed: the worker queue may still run while the process ends.
  static const std::string& kQuery = *new std::string(
      std::string("SELECT ") + kDay + ", " + kDailyConversionsCount + ", " + kDailyEventsCount + ", " +
      kDailyPublicEventsCount + ", " + kDailyErrorEventsCount + ", " + kDailyRealtimeCount + ", " +
      kDailyDCURealtimeCount + " FROM " + kAPMAppMetadataTable + " WHERE " + kRowIDColumn + " = ?");
  sqlite3_stmt* statement = sqliteStore_->statementForQuery(kQuery, {Object(kAppMetadataRowID)}, error);
  if (!statement) return std::nullopt;
  const int rc = sqlite3_step(statement);
  if (rc == SQLITE_DONE) {
    sqliteStore_->cleanUpStatement(statement, kQuery);
    return std::optional<APMDailyCounts>();
  }
  if (rc != SQLITE_ROW) {
    sqliteStore_->setDatabaseError(error, "query records");
    sqliteStore_->cleanUpStatement(statement, kQuery);
    return std::nullopt;
  }
  // A column that is NULL or not a number reads as today (the day) or 0 (a counter).
  int32_t columns[7];
  bool dayStored = false;
  for (int column = 0; column < 7; ++column) {
    const std::optional<Object> value = sqliteStore_->valueAtColumn(column, statement);
    const auto* number = value ? value->asNumber() : nullptr;
    columns[column] = number ? number->int32Value() : (column == 0 ? currentDayIndex() : 0);
    if (column == 0) dayStored = number != nullptr;
  }
  sqliteStore_->cleanUpStatement(statement, kQuery);
  const APMDailyCounts counts(columns[0], columns[1], columns[2], columns[3], columns[4], columns[5], columns[6]);
  // A day that is not stored reads as today, which the next read may not be. Outside this
  // connection's transaction nothing is kept, and what is kept stays (its stamp says whether it
  // holds).
  if (!dayStored) {
    keptDailyCounts_.reset();
  } else if (transactionStamp()) {
    keepAnswer(&keptDailyCounts_, rowWrites, counts);
  }
  return std::optional<APMDailyCounts>(counts);
}

bool APMDatabase::updateDailyCounts(const APMDailyCounts& dailyCounts, Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return false;
  // A member of a group, on a row known to exist (its counters unwritten or read here and now):
  // the row takes the counters once for the group.
  if (groupOpen_ && inPerformTransaction_ && !writingDailyCounts_ && isGroupTransactionOpen() &&
      (unwrittenDailyCounts() ||
       keptAnswer(keptDailyCounts_, rowWrites_ ? rowWrites_->appMetadata : 0) != nullptr) &&
      keepDailyCountsUnwritten(dailyCounts)) {
    return true;
  }
  return writeDailyCounts(dailyCounts, error);
}

bool APMDatabase::writeDailyCounts(const APMDailyCounts& dailyCounts, Error* error) {
  // One UPDATE, whose count of changed rows tells whether the row exists, its integers bound as
  // they are (the row found by its integer rowid).
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return false;
  const int64_t values[] = {dailyCounts.day(),
                            dailyCounts.conversionsCount(),
                            dailyCounts.allEventsCount(),
                            dailyCounts.publicEventsCount(),
                            dailyCounts.errorEventsCount(),
                            dailyCounts.realtimeCount(),
                            dailyCounts.dcuRealtimeCount(),
                            1};
  // Never destroyed: the worker queue may still run while the process ends.
  static const std::string& kUpdate = *new std::string(
      std::string("UPDATE ") + kAPMAppMetadataTable + " SET " + kDay + "=?, " + kDailyConversionsCount + "=?, " +
      kDailyEventsCount + "=?, " + kDailyPublicEventsCount + "=?, " + kDailyErrorEventsCount + "=?, " +
      kDailyRealtimeCount + "=?, " + kDailyDCURealtimeCount + "=? WHERE " + kRowIDColumn + "=?");
  const uint64_t rowWritesBefore = rowWrites_ ? rowWrites_->appMetadata : 0;
  keptDailyCounts_.reset();
  if (!sqliteStore_->executeSQLWithIntegers(kUpdate, values, error)) {
    return false;
  }
  const int changed = sqlite3_changes(sqliteStore_->sqliteHandle());
  // The one row now holds exactly these counters: what the next read inside this transaction
  // answers, unless something else writes the row first.
  if (changed == 1 && rowWrites_ && rowWrites_->appMetadata == rowWritesBefore + 1) {
    keepAnswer(&keptDailyCounts_, rowWrites_->appMetadata, dailyCounts);
  }
  return APMCheckTrue(changed >= 1, error, kOperationFailed, "Failed to update record. Item doesn't exist");
}

// ---- row operations ----

std::optional<std::vector<APMDatabase::Record>> APMDatabase::rowsForAllDataTypes(const std::string& table,
                                                                                 int64_t tableLimit, bool blockGiven,
                                                                                 Error* error) {
  if (!APMCheckTrue(blockGiven, error, kInvalidArgument, "Received nil block to get all data types") ||
      !APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) {
    return std::nullopt;
  }
  return sqliteStore_->recordsForQuery(
      "SELECT rowid, * FROM " + table + " ORDER BY rowid LIMIT " + std::to_string(tableLimit), {}, error);
}

std::optional<std::vector<APMDatabase::Record>> APMDatabase::rowsForDataTypes(
    const std::string& table, const std::string& columnName, const std::optional<Object>& columnValue,
    bool blockGiven, Error* error) {
  if (!APMCheckNonZero(table.size(), error, kInvalidArgument,
                       "Received empty table name to create data type from table") ||
      !APMCheckNonZero(columnName.size(), error, kInvalidArgument,
                       "Received empty column name to create data type from table") ||
      !APMCheckNotNil(columnValue, error, kInvalidArgument, "Received nil column value to create data type from table") ||
      !APMCheckTrue(blockGiven, error, kOperationFailed, "Received nil block to create data type from table") ||
      !APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) {
    return std::nullopt;
  }
  return sqliteStore_->recordsForQuery("SELECT rowid, * FROM " + table + " WHERE " + columnName + " = ?",
                                       {*columnValue}, error);
}

bool APMDatabase::insertDataType(const Record& dataType, const std::string& inTableWithName, Error* error) {
  if (!APMCheckNonZero(inTableWithName.size(), error, kInvalidArgument, "Received empty table name for inserting") ||
      !APMCheckNonZero(dataType.size(), error, kOperationFailed, "Failed to insert empty record") ||
      !APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) {
    return false;
  }
  return sqliteStore_->upsertRecord(dataType, inTableWithName, error);
}

bool APMDatabase::upsertDataType(const Record& dataType, const std::string& inTableWithName,
                                 const std::string& columnName, const std::optional<Object>& columnValue,
                                 int64_t tableLimit, Error* error) {
  if (!APMCheckNonZero(dataType.size(), error, kInvalidArgument, "Received empty data type to upsert") ||
      !APMCheckNonZero(inTableWithName.size(), error, kInvalidArgument,
                       "Received empty table name for checking upsert") ||
      !APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) {
    return false;
  }
  std::optional<int64_t> keyCount = sqliteStore_->rowCountForTableWithName(inTableWithName, columnName, columnValue, error);
  if (!keyCount) return false;
  // Only a new key can fill the table.
  if (*keyCount == 0) return insertNewDataType(dataType, inTableWithName, tableLimit, error);
  return sqliteStore_->upsertRecord(dataType, inTableWithName, error);
}

bool APMDatabase::insertNewDataType(const Record& dataType, const std::string& inTableWithName, int64_t tableLimit,
                                    Error* error, std::optional<int64_t>* countBefore) {
  if (!APMCheckNonZero(dataType.size(), error, kInvalidArgument, "Received empty data type to upsert") ||
      !APMCheckNonZero(inTableWithName.size(), error, kInvalidArgument,
                       "Received empty table name for checking upsert") ||
      !APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) {
    return false;
  }
  sqlite3* const handle = sqliteStore_->sqliteHandle();
  if (handle && !sqlite3_get_autocommit(handle)) {
    // Inside a transaction of this connection the count and the insert see the same table (no
    // other connection can commit between them; a write from a snapshot another commit made stale
    // fails): the table is counted first and the row goes in with a plain insert. One statement
    // that inserts only below the count would select its row from the table it writes, which
    // SQLite does through a temporary table that costs more than the count.
    const std::optional<int64_t> count = integerBeforeWrite("SELECT count(*) FROM " + inTableWithName, {}, error);
    if (!count) return false;
    if (countBefore) *countBefore = count;
    if (!APMCheckTrue(*count < tableLimit, error, kOperationFailed, "Failed to insert data type. Table is full")) {
      return false;
    }
    return sqliteStore_->upsertRecord(dataType, inTableWithName, error);
  }
  // On its own, the table's count and the insert in one statement, so that no other connection can
  // fill the table between them: no row went in only when the table is full.
  const std::optional<bool> inserted = sqliteStore_->upsertRecordBelowLimit(dataType, inTableWithName, tableLimit, error);
  if (!inserted) return false;
  return APMCheckTrue(*inserted, error, kOperationFailed, "Failed to insert data type. Table is full");
}

std::optional<int64_t> APMDatabase::integerBeforeWrite(std::string_view query, const platform::Array& parameterValues,
                                                       Error* error) {
  return integerAnswer(query, parameterValues, nullptr, "execute statement", error);
}

std::optional<int64_t> APMDatabase::integerAnswer(std::string_view query, const platform::Array& parameterValues,
                                                  const char* noRowText, const char* failedAction, Error* error) {
  sqlite3_stmt* statement = sqliteStore_->statementForQuery(query, parameterValues, error);
  if (!statement) return std::nullopt;
  std::optional<int64_t> value;
  const int rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) {
    value = sqlite3_column_int64(statement, 0);
  } else if (rc == SQLITE_DONE && noRowText) {
    APMSetError(error, kOperationFailed, noRowText);
  } else {
    sqliteStore_->setDatabaseError(error, failedAction);
  }
  sqliteStore_->cleanUpStatement(statement, query);
  return value;
}

bool APMDatabase::updateDataType(const Record& dataType, const std::string& inTableWithName,
                                 const std::string& columnName, const std::optional<Object>& columnValue,
                                 Error* error) {
  if (!APMCheckNonZero(dataType.size(), error, kInvalidArgument, "Received empty data type to update") ||
      !APMCheckNonZero(inTableWithName.size(), error, kInvalidArgument, "Received empty table name for updating") ||
      !APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) {
    return false;
  }
  std::optional<int64_t> keyCount = sqliteStore_->rowCountForTableWithName(inTableWithName, columnName, columnValue, error);
  if (!keyCount) return false;
  if (!APMCheckTrue(*keyCount >= 1, error, kOperationFailed, "Failed to update record. Item doesn't exist")) {
    return false;
  }
  return sqliteStore_->updateRecord(dataType, inTableWithName, columnName, columnValue, error);
}

const Object* APMRowColumn(const APMDatabase::Record& row, const char* name) {
  auto it = row.find(name);
  return it == row.end() || it->second.isNull() ? nullptr : &it->second;
}

Object APMColumnValueFromValue(const APMValue& value) {
  if (const std::string* text = value.stringPointer()) return Object(*text);
  if (value.isDouble()) return Object::number(value.doubleValue());
  return Object::integer(value.int64Value());
}

std::optional<platform::Dictionary> APMEventParametersFromProtoParams(const APMPBEventParam* params, bool nested,
                                                                      Error* error) {
  if (!APMCheckNotNull(params, error, kInvalidArgument, "Failed to parse empty event params data")) return std::nullopt;
  std::optional<std::string> name = NANOGetString(params, APMPBEventParam::kName);
  if (!nested && !APMCheckTrue(name.has_value(), error, kInvalidArgument, "Event parameter name is empty")) {
    return std::nullopt;
  }

  std::shared_ptr<const APMValue> value;
  if (NANOHasField(params, APMPBEventParam::kStringValue)) {
    value = APMValue::initWithString(NANOGetString(params, APMPBEventParam::kStringValue).value_or(""));
  } else if (NANOHasField(params, APMPBEventParam::kIntValue)) {
    value = APMValue::initWithInt64(NANOGetInt64(params, APMPBEventParam::kIntValue));
  } else if (NANOHasField(params, APMPBEventParam::kDoubleValue)) {
    value = APMValue::initWithDouble(NANOGetDouble(params, APMPBEventParam::kDoubleValue));
  } else {
    auto children = NANOGetArray<std::shared_ptr<APMPBEventParam>>(params, APMPBEventParam::kParamValue);
    if (children.empty()) {
      APMSetError(error, kOperationFailed, "Failed to parse invalid event params data");
      return std::nullopt;
    }
    if (nested) {
      // An item of an array value: its parameters merged into one dictionary.
      platform::Dictionary item;
      for (const auto& child : children) {
        std::optional<platform::Dictionary> converted = APMEventParametersFromProtoParams(child.get(), true, nullptr);
        std::optional<std::string> childName = NANOGetString(child, APMPBEventParam::kName);
        if (!converted || !childName) continue;
        auto entry = converted->find(*childName);
        if (entry != converted->end()) item[*childName] = entry->second;
      }
      return item;
    }
    platform::Array items;
    for (const auto& child : children) {
      if (std::optional<platform::Dictionary> item = APMEventParametersFromProtoParams(child.get(), true, nullptr)) {
        items.push_back(Object(std::move(*item)));
      }
    }
    value = APMValue::initWithArray(std::move(items));
  }
  // A parameter inside an item needs its name to be kept.
  if (!name) return platform::Dictionary{};
  if (!value) {
    APMSetError(error, kOperationFailed, "Failed to parse invalid event params data");
    return std::nullopt;
  }
  return platform::Dictionary{{*name, value->object()}};
}

// ---- raw-event writes across this connection's own commits ----

std::optional<APMDatabase::RawEventWritesMark> APMDatabase::rawEventWritesMark() {
  sqlite3* const handle = sqliteStore_ ? sqliteStore_->sqliteHandle() : nullptr;
  if (!handle || !rowWrites_) return std::nullopt;
  std::optional<int64_t> version;
  if (!sqlite3_get_autocommit(handle)) {
    // Only this connection's own transaction, whose version holds until it ends.
    if (!inOwnTransaction()) return std::nullopt;
    version = keptDataVersion();
  } else {
    // Read on its own before the reader's rows: a commit of another connection after it moves the
    // version away from the mark.
    version = readDataVersion(nullptr);
  }
  if (!version) return std::nullopt;
  return connectionStamp(rowWrites_->rawEvents, *version);
}

const APMDatabase::InsertedRawEvent* APMDatabase::rawEventsInsertedSinceEarlierMark(const RawEventWritesMark& mark,
                                                                                    size_t* count) {
  if (!transactionStamp() || mark.store != sqliteStore_.get() ||
      mark.connection != rowWritesConnection_) {
    return nullptr;
  }
  const std::optional<int64_t> version = dataVersion(nullptr);
  if (!version) return nullptr;
  const uint64_t writes = rowWrites_->rawEvents;
  const std::optional<ConnectionStamp> now = connectionStamp(writes, *version);
  // Across this connection's own commits, its writes of raw_events followed below.
  if (!now || !stampHolds(mark, *now, {StampRule::kAcrossOwnCommits, true, /*tableUnwritten=*/false})) {
    return nullptr;
  }
  // Taken before this transaction began: a mark of this transaction is the inserts mark's to answer.
  if (mark.inOwnTransaction && mark.serial == now->serial) return nullptr;
  // Every write of raw_events since the mark is an insert this transaction listed, and the list
  // holds all of them (none rolled back inside it: that starts the list again at another place).
  const InsertedRawEvents& inserted = insertedRawEvents_;
  const uint64_t writesSince = writes - mark.tableWrites;
  if (writesSince == 0) {
    *count = 0;
    return inserted.rows.data();
  }
  if (!stillInTransaction(inserted.stamp, writes) || writesSince != inserted.rows.size()) return nullptr;
  *count = inserted.rows.size();
  return inserted.rows.data();
}
