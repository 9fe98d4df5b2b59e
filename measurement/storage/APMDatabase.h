// APMDatabase: the measurement engine's database, one SQLite file ("vorlix-app-measurement.sql"
// in the engine directory) reached through one APMSqliteStore. The engine creates it once on its
// worker queue and keeps it for the life of the process; every operation, and every use of the
// records it answers, runs on that queue.
//
// It holds the lifecycle (creation with the schema of every table, reset, transactions),
// the one app-metadata row with its records APMAppMetadata and APMDailyCounts, and the generic
// row operations the rest of the database is built from.
//
// Creation. The store opens and checks the file (a damaged file is replaced by an empty one, see
// APMSqliteStore), then every table of the schema is ensured and the app-metadata row made. When
// the tables cannot be brought into shape for a lasting reason (a SQLite error that is not a
// passing one, a table with missing or unknown required columns) the file is closed and deleted
// with its companions, so the engine's second attempt starts from an empty file. A passing
// failure (busy, an I/O error, a full disk, no permission) keeps the file and its data.
//
// Failures answer false / nothing whether or not an error slot is passed; errors are of the
// engine's domain (NSError+APMAdditions.h).
#ifndef MEASUREMENT_STORAGE_APMDATABASE_H_
#define MEASUREMENT_STORAGE_APMDATABASE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/storage/APMAppMetadata.h"
#include "measurement/storage/APMDailyCounts.h"
#include "measurement/storage/APMSqliteStore.h"
#include "measurement/core/NSError+APMAdditions.h"
#include "platform/foundation/error.h"
#include "platform/foundation/object.h"

class APMPBEventParam;
class APMPersistedConfig;
class APMValue;

// The file name of the measurement database.
inline constexpr const char* kAPMDatabaseName = "vorlix-app-measurement.sql";

// Table names.
inline constexpr const char* kAPMAppMetadataTable = "app_metadata";
inline constexpr const char* kAPMRawEventsMetadataTable = "raw_events_metadata";
inline constexpr const char* kAPMRawEventsTable = "raw_events";
inline constexpr const char* kAPMEventsTable = "events";
inline constexpr const char* kAPMUserAttributesTable = "user_attributes";
inline constexpr const char* kAPMQueueTable = "queue";
inline constexpr const char* kAPMEventFiltersTable = "event_filters";
inline constexpr const char* kAPMPropertyFiltersTable = "property_filters";
inline constexpr const char* kAPMAudienceFilterValuesTable = "audience_filter_values";
inline constexpr const char* kAPMPurchaseTransactionsTable = "purchase_transactions";
inline constexpr const char* kAPMSubscriptionsTable = "subscriptions";
inline constexpr const char* kAPMConditionalPropertiesTable = "conditional_properties";
inline constexpr const char* kAPMMainEventParamsTable = "main_event_params";
inline constexpr const char* kAPMODMValuesTable = "odm_values";

enum APMDatabaseMessageCode : int64_t {
  kAPMDatabaseCodeEnsureTablesFailed = 12002,
  kAPMDatabaseCodeDeleteAfterValidationFailed = 12003,
  kAPMDatabaseCodeAppMetadataInitFailed = 12004,
  kAPMDatabaseCodeAppMetadataQueryFailed = 12005,
  kAPMDatabaseCodeAppMetadataUpdateFailed = 12006,
  kAPMDatabaseCodeEnsureTableFailed = 12047,
  kAPMDatabaseCodeTransactionFailed = 12056,
};

class APMDatabase {
 public:
  using Record = APMSqliteStore::Record;
  // Turns one row into a record; nothing drops the row.
  template <typename T>
  using CreateDataTypeBlock = std::function<std::optional<T>(const Record& row, platform::Error* error)>;

  // One table of the schema: its elementary columns (the CREATE statement), the columns later
  // versions added, and the columns whose declared type changed.
  struct TableSchema {
    std::string name;
    APMSqliteStore::ColumnInfo elementaryColumns;
    APMSqliteStore::ColumnInfo addOnColumns;
    std::map<std::string, std::string> modifyColumns;
  };
  // Every table, in the order they are ensured.
  static const std::vector<TableSchema>& schema();

  // Opens the database `name` in the engine directory. Nothing on failure.
  static std::shared_ptr<APMDatabase> initWithDatabaseName(const std::string& name,
                                                           std::shared_ptr<APMPersistedConfig> persistedConfig,
                                                           platform::Error* error);

  // Opens a new store on `databasePath`, ensures every table and the app-metadata row.
  // `context` ("Init" or "Reset") goes into the log lines.
  bool initializeDatabaseResourcesWithContext(const std::string& context, const std::string& databasePath,
                                              platform::Error* error);
  // Ensures every table of the schema; the first table that fails ends it.
  bool ensureAllTables(platform::Error* error = nullptr);
  // Makes the app-metadata row (all zero) when it is missing.
  bool initializeAppMetadata(platform::Error* error = nullptr);
  // Deletes the file and starts a new, empty database at the same path.
  bool reset(platform::Error* error);
  // Runs `block` in one exclusive transaction: committed when it answers true, rolled back when it
  // answers false or throws (the exception goes on). Transactions do not nest.
  bool performTransaction(const std::function<bool()>& block);

  // ---- the app-metadata row ----
  // Outer nothing: the read failed. Inner nothing: there is no row.
  std::optional<std::optional<APMAppMetadata>> queryAppMetadata(platform::Error* error);
  // The row must exist.
  bool updateAppMetadata(const APMAppMetadata& appMetadata, platform::Error* error);
  // The counters of the row; a row that never held them reads as today with all counters 0.
  std::optional<std::optional<APMDailyCounts>> dailyCounts(platform::Error* error);
  bool updateDailyCounts(const APMDailyCounts& dailyCounts, platform::Error* error);
  // Today's day index: floor((now - midnight offset) / 86400).
  int32_t currentDayIndex() const;

  // ---- row operations ----
  // The first `tableLimit` rows (-1: all) in rowid order, each with its "rowid", converted.
  template <typename T>
  std::optional<std::vector<T>> allDataTypesFromTableWithName(const std::string& table, int64_t tableLimit,
                                                              platform::Error* error,
                                                              const CreateDataTypeBlock<T>& createDataTypeBlock);
  // The rows whose `columnName` equals `columnValue`, converted. Rows that came back and none
  // converted is a failure (code 2).
  template <typename T>
  std::optional<std::vector<T>> dataTypesFromTableWithName(const std::string& table, const std::string& columnName,
                                                           const std::optional<platform::Object>& columnValue,
                                                           platform::Error* error,
                                                           const CreateDataTypeBlock<T>& createDataTypeBlock);
  bool insertDataType(const Record& dataType, const std::string& inTableWithName, platform::Error* error);
  // Writes the row when its key exists or the table holds fewer than `tableLimit` rows; a full
  // table refuses a new key (code 2 "Failed to insert data type. Table is full").
  bool upsertDataType(const Record& dataType, const std::string& inTableWithName, const std::string& columnName,
                      const std::optional<platform::Object>& columnValue, int64_t tableLimit, platform::Error* error);
  // Updates the row with that key, which must exist.
  bool updateDataType(const Record& dataType, const std::string& inTableWithName, const std::string& columnName,
                      const std::optional<platform::Object>& columnValue, platform::Error* error);

  const std::shared_ptr<APMSqliteStore>& sqliteStore() const { return sqliteStore_; }
  const std::shared_ptr<APMPersistedConfig>& persistedConfig() const { return persistedConfig_; }

 private:
  struct PassKey {};

 public:
  APMDatabase(PassKey, std::shared_ptr<APMPersistedConfig> persistedConfig);

 private:
  // The rows of `query` for the conversion templates.
  std::optional<std::vector<Record>> rowsForAllDataTypes(const std::string& table, int64_t tableLimit,
                                                         bool blockGiven, platform::Error* error);
  std::optional<std::vector<Record>> rowsForDataTypes(const std::string& table, const std::string& columnName,
                                                      const std::optional<platform::Object>& columnValue,
                                                      bool blockGiven, platform::Error* error);

  std::shared_ptr<APMSqliteStore> sqliteStore_;
  std::shared_ptr<APMPersistedConfig> persistedConfig_;
};

// The plain value stored in a value column: a string value's text, a double value's double, and
// for every other value a 64-bit integer of its integer value.
platform::Object APMColumnValueFromValue(const APMValue& value);

// One stored event parameter message back as name -> APMValue (platform objects of class
// APMValue). The first value field present decides: string_value, int_value, double_value, then
// param_value, an array parameter whose nameless items each list their named parameters (an
// array value of item dictionaries). float_value is never read. Top-level parameters (`nested`
// false) must have a name; inside an item, a parameter without a name is skipped and an item that
// cannot be read is left out.
std::optional<platform::Dictionary> APMEventParametersFromProtoParams(const APMPBEventParam* params, bool nested,
                                                                      platform::Error* error);

template <typename T>
std::optional<std::vector<T>> APMDatabase::allDataTypesFromTableWithName(
    const std::string& table, int64_t tableLimit, platform::Error* error,
    const CreateDataTypeBlock<T>& createDataTypeBlock) {
  std::optional<std::vector<Record>> rows =
      rowsForAllDataTypes(table, tableLimit, static_cast<bool>(createDataTypeBlock), error);
  if (!rows) return std::nullopt;
  std::vector<T> result;
  for (const Record& row : *rows) {
    if (std::optional<T> dataType = createDataTypeBlock(row, error)) result.push_back(std::move(*dataType));
  }
  return result;
}

template <typename T>
std::optional<std::vector<T>> APMDatabase::dataTypesFromTableWithName(
    const std::string& table, const std::string& columnName, const std::optional<platform::Object>& columnValue,
    platform::Error* error, const CreateDataTypeBlock<T>& createDataTypeBlock) {
  std::optional<std::vector<Record>> rows =
      rowsForDataTypes(table, columnName, columnValue, static_cast<bool>(createDataTypeBlock), error);
  if (!rows) return std::nullopt;
  std::vector<T> result;
  for (const Record& row : *rows) {
    if (std::optional<T> dataType = createDataTypeBlock(row, error)) result.push_back(std::move(*dataType));
  }
  if (!rows->empty() && result.empty()) {
    APMSetError(error, kAPMMeasurementErrorCodeOperationFailed, "Failed to initialize data types from dictionaries");
    return std::nullopt;
  }
  return result;
}

#endif  // MEASUREMENT_STORAGE_APMDATABASE_H_
