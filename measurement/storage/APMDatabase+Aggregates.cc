// The event aggregates of APMDatabase: one events row per event name with its counts and sampling
// state, and the snapshot copy of that table that the bundle builder takes and restores.
#include <sqlite3.h>

#include <array>
#include <functional>
#include <string_view>
#include <utility>

#include "measurement/base/APMMonitor.h"
#include "measurement/storage/APMDatabase.h"

namespace {

using platform::Error;
using platform::Object;

constexpr int64_t kInvalidArgument = kAPMMeasurementErrorCodeInvalidArgument;
constexpr int64_t kOperationFailed = kAPMMeasurementErrorCodeOperationFailed;

constexpr const char* kEventsSnapshotTable = "events_snapshot";
constexpr int64_t kEventsTableLimit = 2000;
constexpr const char* kFirstOpenEventName = "_f";

constexpr const char* kName = "name";
constexpr const char* kLifetimeCount = "lifetime_count";
constexpr const char* kCurrentBundleCount = "current_bundle_count";
constexpr const char* kCurrentSessionCount = "current_session_count";
constexpr const char* kLastFireTimestamp = "last_fire_timestamp";
constexpr const char* kLastBundledTimestamp = "last_bundled_timestamp";
constexpr const char* kLastSampledComplexEventID = "last_sampled_complex_event_id";
constexpr const char* kLastSamplingRate = "last_sampling_rate";
constexpr const char* kLastExemptFromSampling = "last_exempt_from_sampling";
constexpr const char* kLastBundledDay = "last_bundled_day";
// Every column of the events table, as a row of it reads.
constexpr const char* kAggregatesColumns[] = {kName,
                                              kLifetimeCount,
                                              kCurrentBundleCount,
                                              kLastFireTimestamp,
                                              kLastBundledTimestamp,
                                              kLastSampledComplexEventID,
                                              kLastSamplingRate,
                                              kLastExemptFromSampling,
                                              kLastBundledDay,
                                              kCurrentSessionCount};
constexpr size_t kAggregatesColumnCount = sizeof(kAggregatesColumns) / sizeof(kAggregatesColumns[0]);

// A row's values in the order of kAggregatesColumns: the name when it is text, and the other
// columns when they are numbers (a column missing, NULL or of another type takes its default).
struct AggregatesValues {
  const std::string* name = nullptr;
  std::array<std::optional<platform::Number>, kAggregatesColumnCount> numbers;
};

int32_t int32Or(const AggregatesValues& values, size_t column, int32_t fallback) {
  return values.numbers[column] ? values.numbers[column]->int32Value() : fallback;
}

double doubleOr(const AggregatesValues& values, size_t column, double fallback) {
  return values.numbers[column] ? values.numbers[column]->doubleValue() : fallback;
}

std::optional<APMEventAggregates> aggregatesFromValues(const AggregatesValues& values) {
  if (!values.name) return std::nullopt;
  std::optional<APMEventAggregates> aggregates = APMEventAggregates::initWithName(
      *values.name, int32Or(values, 1, 0), int32Or(values, 2, 0), int32Or(values, 9, 0), doubleOr(values, 3, 0));
  if (!aggregates) return std::nullopt;
  aggregates->setLastBundledTimestamp(doubleOr(values, 4, 0));
  if (values.numbers[5]) aggregates->setLastSampledComplexEventID(values.numbers[5]->int64Value());
  aggregates->setLastSamplingRate(int32Or(values, 6, 1));
  aggregates->setLastExemptFromSampling(int32Or(values, 7, 0) != 0);
  aggregates->setLastBundledDay(int32Or(values, 8, 0));
  return aggregates;
}

std::optional<APMEventAggregates> aggregatesFromRow(const APMDatabase::Record& row, Error*) {
  AggregatesValues values;
  for (size_t column = 0; column < kAggregatesColumnCount; ++column) {
    const auto found = row.find(kAggregatesColumns[column]);
    if (found == row.end()) continue;
    if (column == 0) {
      values.name = found->second.asString();
    } else if (const platform::Number* number = found->second.asNumber()) {
      values.numbers[column] = *number;
    }
  }
  return aggregatesFromValues(values);
}

// Runs a SELECT of kAggregatesColumns (in that order) through the statement cache and appends
// the rows that convert: the number of rows read, nothing when the statement fails. The cells
// are read in place, as the store's column values would read: a TEXT or BLOB cell SQLite gives
// no bytes for is logged and left out.
std::optional<size_t> readAggregatesRows(APMSqliteStore& store, const std::string& query, const platform::Array& values,
                                         Error* error, std::vector<APMEventAggregates>* result) {
  size_t count = 0;
  std::string name;
  const bool read = store.stepRowsOfQuery(query, values, error, [&](sqlite3_stmt* statement) {
    ++count;
    AggregatesValues columns;
    for (size_t column = 0; column < kAggregatesColumnCount; ++column) {
      const int index = static_cast<int>(column);
      switch (sqlite3_column_type(statement, index)) {
        case SQLITE_INTEGER:
          columns.numbers[column] = platform::Number::int64(sqlite3_column_int64(statement, index));
          break;
        case SQLITE_FLOAT:
          columns.numbers[column] = platform::Number::floating(sqlite3_column_double(statement, index));
          break;
        case SQLITE_TEXT:
          if (const unsigned char* text = sqlite3_column_text(statement, index)) {
            if (column == 0) {
              name.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(statement, index)));
              columns.name = &name;
            }
          } else {
            APMLog(4, kAPMSqliteStoreCodeColumnValueMissing, "Value is nil for column", {Object(kAggregatesColumns[column])});
          }
          break;
        case SQLITE_BLOB:
          if (!sqlite3_column_blob(statement, index)) {
            APMLog(4, kAPMSqliteStoreCodeColumnValueMissing, "Value is nil for column", {Object(kAggregatesColumns[column])});
          }
          break;
        default:
          break;
      }
    }
    if (auto aggregates = aggregatesFromValues(columns)) result->push_back(std::move(*aggregates));
    return true;
  });
  if (!read) return std::nullopt;
  return count;
}

// The statement of the listed columns of the events table, with `where` appended.
std::string aggregatesQuery(const std::string& where) {
  std::string sql = "SELECT";
  for (size_t i = 0; i < kAggregatesColumnCount; ++i) sql += std::string(i ? ", " : " ") + kAggregatesColumns[i];
  return sql + " FROM " + std::string(kAPMEventsTable) + " WHERE " + where;
}

// The row of a record; last_sampled_complex_event_id only when set, so that an unset one is
// stored as NULL.
APMDatabase::Record aggregatesRow(const APMEventAggregates& aggregates) {
  APMDatabase::Record row{
      {kName, Object(aggregates.name())},
      {kLifetimeCount, Object::integer(aggregates.lifetimeCount())},
      {kCurrentBundleCount, Object::integer(aggregates.currentBundleCount())},
      {kLastFireTimestamp, Object::number(aggregates.lastFireTimestamp())},
      {kLastBundledTimestamp, Object::number(aggregates.lastBundledTimestamp())},
      {kLastSamplingRate, Object::integer(aggregates.lastSamplingRate())},
      {kLastExemptFromSampling, Object::integer(aggregates.lastExemptFromSampling() ? 1 : 0)},
      {kLastBundledDay, Object::integer(aggregates.lastBundledDay())},
      {kCurrentSessionCount, Object::integer(aggregates.currentSessionCount())},
  };
  if (aggregates.lastSampledComplexEventID()) {
    row[kLastSampledComplexEventID] = Object::integer(*aggregates.lastSampledComplexEventID());
  }
  return row;
}

// Runs `steps` inside a savepoint, so that a failure half-way leaves both tables as they were,
// inside the caller's transaction or without one.
bool inSavepoint(APMSqliteStore& store, const char* name, Error* error, const std::function<bool(Error*)>& steps) {
  const std::string savepoint(name);
  if (!store.executeSQL("SAVEPOINT " + savepoint, error)) return false;
  if (steps(error)) return store.executeSQL("RELEASE " + savepoint, error);
  store.executeSQL("ROLLBACK TO " + savepoint, nullptr);
  store.executeSQL("RELEASE " + savepoint, nullptr);
  return false;
}

}  // namespace

std::optional<std::optional<APMEventAggregates>> APMDatabase::eventAggregatesWithName(const std::string& name,
                                                                                      const std::string& inTable,
                                                                                      Error* error) {
  auto records = dataTypesFromTableWithName<APMEventAggregates>(inTable, kName, Object(name), error,
                                                                aggregatesFromRow);
  if (!records) return std::nullopt;
  if (records->empty()) return std::optional<APMEventAggregates>();
  return std::optional<APMEventAggregates>(records->front());
}

std::optional<std::optional<APMEventAggregates>> APMDatabase::eventAggregatesWithName(const std::string& name,
                                                                                      Error* error) {
  // Every event reads its row: the columns are read by position through a statement prepared
  // once, into the same record the general query gives.
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return std::nullopt;
  // Never destroyed: the worker queue may still run while the process ends.
  static const std::string& query = *new std::string(aggregatesQuery(std::string(kName) + " = ?"));
  std::vector<APMEventAggregates> rows;
  const std::optional<size_t> read = readAggregatesRows(*sqliteStore_, query, {Object(name)}, error, &rows);
  if (!read) return std::nullopt;
  if (*read > 0 && rows.empty()) {
    APMSetError(error, kOperationFailed, "Failed to initialize data types from dictionaries");
    return std::nullopt;
  }
  if (rows.empty()) return std::optional<APMEventAggregates>();
  return std::optional<APMEventAggregates>(std::move(rows.front()));
}

std::optional<std::optional<APMEventAggregates>> APMDatabase::eventAggregatesSnapshotWithName(const std::string& name,
                                                                                              Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return std::nullopt;
  std::optional<bool> exists = sqliteStore_->tableExists(kEventsSnapshotTable, error);
  if (!exists) return std::nullopt;
  if (!*exists) return std::optional<APMEventAggregates>();
  return eventAggregatesWithName(name, kEventsSnapshotTable, error);
}

std::optional<std::vector<APMEventAggregates>> APMDatabase::allEventAggregates(Error* error) {
  return allDataTypesFromTableWithName<APMEventAggregates>(kAPMEventsTable, kEventsTableLimit, error,
                                                           aggregatesFromRow);
}

std::optional<std::vector<APMEventAggregates>> APMDatabase::eventAggregatesWithNames(
    const std::vector<std::string>& names, Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return std::nullopt;
  // One statement of a fixed number of places, prepared once; a last, short group repeats its
  // first name in the places left.
  constexpr size_t kGroup = 32;
  // The columns are read by position into a record of the same values the general query gives.
  // Never destroyed: the worker queue may still run while the process ends.
  static const std::string& query = *new std::string([] {
    std::string where = std::string(kName) + " IN (?";
    for (size_t i = 1; i < kGroup; ++i) where += ", ?";
    return aggregatesQuery(where + ")");
  }());
  std::vector<APMEventAggregates> result;
  for (size_t start = 0; start < names.size(); start += kGroup) {
    platform::Array values;
    values.reserve(kGroup);
    for (size_t i = 0; i < kGroup; ++i) {
      values.push_back(Object(names[start + i < names.size() ? start + i : start]));
    }
    if (!readAggregatesRows(*sqliteStore_, query, values, error, &result)) return std::nullopt;
  }
  return result;
}

bool APMDatabase::updateEventAggregates(const std::vector<const APMEventAggregates*>& rows, Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return false;
  for (const APMEventAggregates* aggregates : rows) {
    if (!APMCheckNonZero(aggregates->name().size(), error, kInvalidArgument,
                         "Received event aggregates object with empty name for getting dictionary representation")) {
      return false;
    }
  }
  if (rows.empty()) return true;
  // Most rows already exist: each is updated in place (its row and its name-index entry stay
  // where they are), and only a name the update finds no row for is inserted, after the table
  // limit is checked. The table is counted only when a new name is written, and every new name
  // counts against the limit as it is written. Both statements take the name as ?1 and the
  // columns as ?2 to ?10 and are prepared once: the store binds the first row's name, the rows
  // are bound here, and an unset complex event ID is bound as NULL.
  // Never destroyed: the worker queue may still run while the process ends.
  static const std::string& update = *new std::string(
      "UPDATE events SET current_bundle_count = ?2, current_session_count = ?3, last_bundled_day = ?4, "
      "last_bundled_timestamp = ?5, last_exempt_from_sampling = ?6, last_fire_timestamp = ?7, "
      "last_sampled_complex_event_id = ?8, last_sampling_rate = ?9, lifetime_count = ?10 WHERE name = ?1");
  static const std::string& insert = *new std::string(
      "INSERT INTO events (name, current_bundle_count, current_session_count, last_bundled_day, "
      "last_bundled_timestamp, last_exempt_from_sampling, last_fire_timestamp, last_sampled_complex_event_id, "
      "last_sampling_rate, lifetime_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  APMSqliteStore& store = *sqliteStore_;
  sqlite3_stmt* updateStatement = store.statementForQuery(update, {Object(rows.front()->name())}, error);
  if (!updateStatement) return false;
  sqlite3_stmt* insertStatement = nullptr;
  // Hands the statements back to the store's cache, answering `ok`.
  auto finish = [&](bool ok) {
    store.cleanUpStatement(updateStatement, update);
    if (insertStatement) store.cleanUpStatement(insertStatement, insert);
    return ok;
  };
  // Binds one row and runs the statement once; false (the store's error filled) when a bind or
  // the step fails.
  auto run = [&](sqlite3_stmt* statement, const APMEventAggregates& aggregates, bool bindName) {
    sqlite3_reset(statement);
    const std::string& name = aggregates.name();
    const std::optional<int64_t> complexEventID = aggregates.lastSampledComplexEventID();
    const bool bound =
        (!bindName ||
         sqlite3_bind_text(statement, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT) == SQLITE_OK) &&
        sqlite3_bind_int64(statement, 2, aggregates.currentBundleCount()) == SQLITE_OK &&
        sqlite3_bind_int64(statement, 3, aggregates.currentSessionCount()) == SQLITE_OK &&
        sqlite3_bind_int64(statement, 4, aggregates.lastBundledDay()) == SQLITE_OK &&
        sqlite3_bind_double(statement, 5, aggregates.lastBundledTimestamp()) == SQLITE_OK &&
        sqlite3_bind_int64(statement, 6, aggregates.lastExemptFromSampling() ? 1 : 0) == SQLITE_OK &&
        sqlite3_bind_double(statement, 7, aggregates.lastFireTimestamp()) == SQLITE_OK &&
        (complexEventID ? sqlite3_bind_int64(statement, 8, *complexEventID) : sqlite3_bind_null(statement, 8)) ==
            SQLITE_OK &&
        sqlite3_bind_int64(statement, 9, aggregates.lastSamplingRate()) == SQLITE_OK &&
        sqlite3_bind_int64(statement, 10, aggregates.lifetimeCount()) == SQLITE_OK;
    if (!bound) {
      store.setDatabaseError(error, "bind values");
      return false;
    }
    if (sqlite3_step(statement) != SQLITE_DONE) {
      store.setDatabaseError(error, "execute statement");
      return false;
    }
    return true;
  };
  std::optional<int64_t> tableCount;
  for (size_t i = 0; i < rows.size(); ++i) {
    const APMEventAggregates& aggregates = *rows[i];
    // The store bound the first row's name.
    if (!run(updateStatement, aggregates, i > 0)) return finish(false);
    if (sqlite3_changes(sqlite3_db_handle(updateStatement)) > 0) continue;
    if (!tableCount) {
      tableCount = store.rowCountForTableWithName(kAPMEventsTable, error);
      if (!tableCount) return finish(false);
    }
    if (*tableCount >= kEventsTableLimit) {
      APMSetError(error, kOperationFailed, "Failed to insert data type. Table is full");
      return finish(false);
    }
    if (!insertStatement) {
      insertStatement = store.statementForQuery(insert, {Object(aggregates.name())}, error);
      if (!insertStatement) return finish(false);
    }
    if (!run(insertStatement, aggregates, true)) return finish(false);
    ++*tableCount;
  }
  return finish(true);
}

bool APMDatabase::updateEventAggregates(const APMEventAggregates& eventAggregates, Error* error) {
  if (!APMCheckNonZero(eventAggregates.name().size(), error, kInvalidArgument,
                       "Received event aggregates object with empty name for getting dictionary representation")) {
    return false;
  }
  return upsertDataType(aggregatesRow(eventAggregates), kAPMEventsTable, kName, Object(eventAggregates.name()),
                        kEventsTableLimit, error);
}

std::optional<int64_t> APMDatabase::publicEventCount(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return std::nullopt;
  std::optional<Object> count =
      sqliteStore_->numberForQuery("SELECT count(1) FROM events WHERE name NOT LIKE ? ESCAPE ?",
                                   {Object("!_%"), Object("!")}, error);
  if (!count || !count->asNumber()) return std::nullopt;
  return count->asNumber()->int64Value();
}

bool APMDatabase::clearCurrentSessionCounts(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return false;
  return sqliteStore_->updateAllRecordsInTableWithName(kAPMEventsTable, kCurrentSessionCount, Object::integer(0),
                                                       error);
}

bool APMDatabase::deleteAllEventAggregates(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return false;
  return sqliteStore_->deleteAllRecordsFromTableWithName(kAPMEventsTable, error);
}

bool APMDatabase::deleteAllEventAggregatesInSnapshot(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return false;
  // No snapshot taken yet: nothing to empty.
  std::optional<bool> exists = sqliteStore_->tableExists(kEventsSnapshotTable, error);
  if (!exists) return false;
  return !*exists || sqliteStore_->deleteAllRecordsFromTableWithName(kEventsSnapshotTable, error);
}

bool APMDatabase::createEventsSnapshotTable(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return false;
  APMSqliteStore& store = *sqliteStore_;
  return inSavepoint(store, "events_snapshot_create", error, [&](Error* stepError) {
    std::optional<bool> exists = store.tableExists(kEventsSnapshotTable, stepError);
    if (!exists) return false;
    // An old snapshot that cannot be dropped must not be mixed with the new rows.
    if (*exists && !store.dropTableWithName(kEventsSnapshotTable, stepError)) return false;
    if (!store.createEmptyTable(kEventsSnapshotTable, kAPMEventsTable, stepError)) {
      if (const auto& monitor = APMMonitor::sharedMonitor()) {
        monitor->logWithLevel(4, kAPMDatabaseCodeEventsSnapshotTableFailed, "Failed to ensure event snapshot table");
      }
      return false;
    }
    return store.copyContentsFromTable(kAPMEventsTable, kEventsSnapshotTable, stepError);
  });
}

bool APMDatabase::restoreFromEventsSnapshotTable(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return false;
  APMSqliteStore& store = *sqliteStore_;
  std::optional<bool> exists = store.tableExists(kEventsSnapshotTable, error);
  if (!exists) return false;
  if (!*exists) return true;
  std::optional<int64_t> count = store.rowCountForTableWithName(kEventsSnapshotTable, error);
  if (!count) return false;
  if (*count == 0) return true;
  return inSavepoint(store, "events_snapshot_restore", error, [&](Error* stepError) {
    std::optional<std::optional<APMEventAggregates>> current = eventAggregatesWithName(kFirstOpenEventName, stepError);
    if (!current) return false;
    if (!store.deleteAllRecordsFromTableWithName(kAPMEventsTable, stepError) ||
        !store.copyContentsFromTable(kEventsSnapshotTable, kAPMEventsTable, stepError)) {
      return false;
    }
    // The first open counted since the snapshot was taken is kept when the snapshot has none.
    if (*current) {
      std::optional<std::optional<APMEventAggregates>> restored =
          eventAggregatesWithName(kFirstOpenEventName, stepError);
      if (!restored) return false;
      if ((!*restored || (*restored)->lifetimeCount() == 0) && !updateEventAggregates(**current, stepError)) {
        return false;
      }
    }
    return store.deleteAllRecordsFromTableWithName(kEventsSnapshotTable, stepError);
  });
}
