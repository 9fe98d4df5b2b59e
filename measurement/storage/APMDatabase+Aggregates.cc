// The event aggregates of APMDatabase: one events row per event name with its counts and sampling
// state, and the snapshot copy of that table that the bundle builder takes and restores.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string_view>
#include <utility>

#include "measurement/base/APMMonitor.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMDatabase+AggregatesGroups.h"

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

// The values of the row a statement stands on, whose columns from `first` on are
// kAggregatesColumns in that order. The cells are read in place, as the store's column values
// would read: a TEXT or BLOB cell SQLite gives no bytes for is logged and left out. `name` holds
// the name's bytes.
AggregatesValues aggregatesValuesAt(sqlite3_stmt* statement, int first, std::string* name) {
  AggregatesValues columns;
  for (size_t column = 0; column < kAggregatesColumnCount; ++column) {
    const int index = first + static_cast<int>(column);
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
            name->assign(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(statement, index)));
            columns.name = name;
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
  return columns;
}

// The statement of the listed columns of the events table (after `leading` ones), with `where`
// appended.
std::string aggregatesQuery(const std::string& where, const std::string& leading = "") {
  std::string sql = "SELECT " + leading;
  for (size_t i = 0; i < kAggregatesColumnCount; ++i) sql += std::string(i ? ", " : "") + kAggregatesColumns[i];
  return sql + " FROM " + std::string(kAPMEventsTable) + " WHERE " + where;
}

// Appends `text` as a JSON string.
void appendJSONString(std::string* out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(c);
    } else if (byte < 0x20) {
      out->append("\\u00");
      out->push_back(kHex[byte >> 4]);
      out->push_back(kHex[byte & 0xf]);
    } else {
      out->push_back(c);
    }
  }
  out->push_back('"');
}

// Reads the rows of `names`, which must be distinct, and hands each that converts (with its rowid)
// to `sink`: the number of rows read, nothing when the statement fails. One name is looked up by
// itself; several go in one statement as a JSON array whose elements each seek the name index
// once (a list of bound names would first be sorted into a table of SQLite's own, and a statement
// per name pays for running a statement each time). The statements are prepared once.
template <class Sink>
std::optional<size_t> readAggregatesWithDistinctNames(APMSqliteStore& store, const std::vector<std::string_view>& names,
                                                      Error* error, Sink&& sink) {
  if (names.empty()) return 0;
  // Never destroyed: the worker queue may still run while the process ends.
  static const std::string& byName = *new std::string(aggregatesQuery(std::string(kName) + " = ?1", "rowid, "));
  static const std::string& byNames = *new std::string([] {
    std::string sql = "SELECT e.rowid";
    for (const char* column : kAggregatesColumns) sql += std::string(", e.") + column;
    // CROSS JOIN keeps the list outside: one index seek per listed name.
    return sql + " FROM json_each(?1) AS j CROSS JOIN " + kAPMEventsTable + " AS e ON e." + kName + " = j.value";
  }());
  size_t count = 0;
  std::string name;
  auto readRow = [&](sqlite3_stmt* statement) {
    ++count;
    if (auto aggregates = aggregatesFromValues(aggregatesValuesAt(statement, 1, &name))) {
      aggregates->setRowID(sqlite3_column_int64(statement, 0));
      sink(std::move(*aggregates));
    }
    return true;
  };
  // A library built without its JSON functions reads the names one by one.
  static const bool kHasJSON = sqlite3_compileoption_used("OMIT_JSON") == 0;
  if (names.size() == 1 || !kHasJSON) {
    for (const std::string_view one : names) {
      if (!store.stepRowsOfQuery(byName, {Object(std::string(one))}, error, readRow)) return std::nullopt;
    }
    return count;
  }
  std::string list;
  {
    size_t length = 2;
    for (const std::string_view one : names) length += one.size() + 3;
    list.reserve(length);
    list.push_back('[');
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) list.push_back(',');
      appendJSONString(&list, names[i]);
    }
    list.push_back(']');
  }
  if (!store.stepRowsOfQuery(byNames, {Object(std::move(list))}, error, readRow)) return std::nullopt;
  return count;
}

// readAggregatesWithDistinctNames for a list that may repeat names, appending the rows to `result`.
std::optional<size_t> readAggregatesWithNames(APMSqliteStore& store, const std::vector<std::string_view>& names,
                                              Error* error, std::vector<APMEventAggregates>* result) {
  // Each name once, whatever the caller's list holds.
  std::vector<std::string_view> unique = names;
  if (!std::is_sorted(unique.begin(), unique.end()) ||
      std::adjacent_find(unique.begin(), unique.end()) != unique.end()) {
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  }
  return readAggregatesWithDistinctNames(store, unique, error,
                                         [result](APMEventAggregates&& row) { result->push_back(std::move(row)); });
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
  // once, into the same record the general query gives (with its rowid).
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return std::nullopt;
  // Inside this connection's transaction, the rows of the names it read while no row of the table
  // was written since: the events of one group mostly share a few names.
  const uint64_t rowWrites = rowWrites_ ? rowWrites_->events : 0;
  const auto* kept = keptAnswer(keptAggregates_, rowWrites);
  if (kept) {
    if (const auto found = kept->find(name); found != kept->end()) {
      return std::optional<std::optional<APMEventAggregates>>(std::in_place, found->second);
    }
  }
  std::vector<APMEventAggregates> rows;
  const std::optional<size_t> read = readAggregatesWithNames(*sqliteStore_, {name}, error, &rows);
  if (!read) return std::nullopt;
  if (*read > 0 && rows.empty()) {
    APMSetError(error, kOperationFailed, "Failed to initialize data types from dictionaries");
    return std::nullopt;
  }
  std::optional<APMEventAggregates> answer;
  if (!rows.empty()) answer = std::move(rows.front());
  // A name more than the few kept starts the list again.
  constexpr size_t kKeptNames = 32;
  // Either the list still holds here, or it is begun again here. Outside this connection's
  // transaction nothing is kept, and what is kept stays (its stamp says whether it holds).
  if (transactionStamp()) {
    if (!kept || kept->size() >= kKeptNames) {
      keepAnswer(&keptAggregates_, rowWrites, std::map<std::string, std::optional<APMEventAggregates>>{});
    }
    if (keptAggregates_) keptAggregates_->value.emplace(name, answer);
  }
  return std::optional<std::optional<APMEventAggregates>>(std::in_place, std::move(answer));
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
  // One statement for all of them, whatever their number.
  std::vector<APMEventAggregates> result;
  result.reserve(names.size());
  const std::vector<std::string_view> views(names.begin(), names.end());
  if (!readAggregatesWithNames(*sqliteStore_, views, error, &result)) return std::nullopt;
  return result;
}

bool APMEachEventAggregatesWithDistinctNames(APMDatabase& database, const std::vector<std::string_view>& names,
                                             Error* error, const std::function<void(APMEventAggregates&&)>& each) {
  const std::shared_ptr<APMSqliteStore>& store = database.sqliteStore();
  if (!APMCheckNotNil(store, error, kOperationFailed, "Database not open")) return false;
  return readAggregatesWithDistinctNames(*store, names, error, each).has_value();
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
  // limit is checked. A record read from the table in this transaction finds its row by its
  // rowid (the name still checked, so a row replaced since is not written over), the others by
  // name. The table is counted only when a new name is written, and every new name counts
  // against the limit as it is written. The statements take the name as ?1, the columns as ?2 to
  // ?10 (the rowid as ?11) and are prepared once; an unset complex event ID is bound as NULL.
  // Never destroyed: the worker queue may still run while the process ends.
  static const std::string& kSet = *new std::string(
      "UPDATE events SET current_bundle_count = ?2, current_session_count = ?3, last_bundled_day = ?4, "
      "last_bundled_timestamp = ?5, last_exempt_from_sampling = ?6, last_fire_timestamp = ?7, "
      "last_sampled_complex_event_id = ?8, last_sampling_rate = ?9, lifetime_count = ?10 WHERE ");
  static const std::string& update = *new std::string(kSet + "name = ?1");
  static const std::string& updateByRowID = *new std::string(kSet + "rowid = ?11 AND name = ?1");
  static const std::string& insert = *new std::string(
      "INSERT INTO events (name, current_bundle_count, current_session_count, last_bundled_day, "
      "last_bundled_timestamp, last_exempt_from_sampling, last_fire_timestamp, last_sampled_complex_event_id, "
      "last_sampling_rate, lifetime_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  APMSqliteStore& store = *sqliteStore_;
  sqlite3_stmt* updateStatement = nullptr;
  sqlite3_stmt* updateByRowIDStatement = nullptr;
  sqlite3_stmt* insertStatement = nullptr;
  // Hands the statements back to the store's cache, answering `ok`.
  auto finish = [&](bool ok) {
    if (updateStatement) store.cleanUpStatement(updateStatement, update);
    if (updateByRowIDStatement) store.cleanUpStatement(updateByRowIDStatement, updateByRowID);
    if (insertStatement) store.cleanUpStatement(insertStatement, insert);
    return ok;
  };
  // The statement of `sql` in `*statement`, prepared on first use (the store binds the name,
  // which each run binds again); false (error filled) on failure.
  auto prepared = [&](sqlite3_stmt** statement, const std::string& sql, const std::string& name) {
    if (!*statement) *statement = store.statementForQuery(sql, {Object(name)}, error);
    return *statement != nullptr;
  };
  // Binds one row and runs the statement once, leaving it reset; false (the store's error filled)
  // when a bind or the step fails. The name is bound without a copy: the rows outlive this call,
  // and handing the statements back (finish) clears their bindings.
  auto run = [&](sqlite3_stmt* statement, const APMEventAggregates& aggregates, bool byRowID) {
    const std::string& name = aggregates.name();
    const std::optional<int64_t> complexEventID = aggregates.lastSampledComplexEventID();
    const bool bound =
        sqlite3_bind_text(statement, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC) == SQLITE_OK &&
        sqlite3_bind_int64(statement, 2, aggregates.currentBundleCount()) == SQLITE_OK &&
        sqlite3_bind_int64(statement, 3, aggregates.currentSessionCount()) == SQLITE_OK &&
        sqlite3_bind_int64(statement, 4, aggregates.lastBundledDay()) == SQLITE_OK &&
        sqlite3_bind_double(statement, 5, aggregates.lastBundledTimestamp()) == SQLITE_OK &&
        sqlite3_bind_int64(statement, 6, aggregates.lastExemptFromSampling() ? 1 : 0) == SQLITE_OK &&
        sqlite3_bind_double(statement, 7, aggregates.lastFireTimestamp()) == SQLITE_OK &&
        (complexEventID ? sqlite3_bind_int64(statement, 8, *complexEventID) : sqlite3_bind_null(statement, 8)) ==
            SQLITE_OK &&
        sqlite3_bind_int64(statement, 9, aggregates.lastSamplingRate()) == SQLITE_OK &&
        sqlite3_bind_int64(statement, 10, aggregates.lifetimeCount()) == SQLITE_OK &&
        (!byRowID || sqlite3_bind_int64(statement, 11, aggregates.rowID()) == SQLITE_OK);
    if (!bound) {
      store.setDatabaseError(error, "bind values");
      return false;
    }
    const bool done = sqlite3_step(statement) == SQLITE_DONE;
    if (!done) store.setDatabaseError(error, "execute statement");
    sqlite3_reset(statement);
    return done;
  };
  std::optional<int64_t> tableCount;
  for (const APMEventAggregates* row : rows) {
    const APMEventAggregates& aggregates = *row;
    sqlite3* handle = store.sqliteHandle();
    if (aggregates.rowID() > 0) {
      if (!prepared(&updateByRowIDStatement, updateByRowID, aggregates.name()) || !run(updateByRowIDStatement, aggregates, true)) {
        return finish(false);
      }
      if (sqlite3_changes(handle) > 0) continue;
    }
    if (!prepared(&updateStatement, update, aggregates.name()) || !run(updateStatement, aggregates, false)) return finish(false);
    if (sqlite3_changes(handle) > 0) continue;
    if (!tableCount) {
      tableCount = store.rowCountForTableWithName(kAPMEventsTable, error);
      if (!tableCount) return finish(false);
    }
    if (*tableCount >= kEventsTableLimit) {
      APMSetError(error, kOperationFailed, "Failed to insert data type. Table is full");
      return finish(false);
    }
    if (!prepared(&insertStatement, insert, aggregates.name()) || !run(insertStatement, aggregates, false)) return finish(false);
    ++*tableCount;
  }
  return finish(true);
}

bool APMDatabase::updateEventAggregates(const APMEventAggregates& eventAggregates, Error* error) {
  if (!APMCheckNonZero(eventAggregates.name().size(), error, kInvalidArgument,
                       "Received event aggregates object with empty name for getting dictionary representation")) {
    return false;
  }
  // A name this transaction read from the table, with no row of the table written since, needs
  // no count of its rows: a new name goes in unless the table is full, a stored one is replaced.
  if (sqliteStore_) {
    if (const auto* kept = keptAnswer(keptAggregates_, rowWrites_ ? rowWrites_->events : 0)) {
      if (const auto found = kept->find(eventAggregates.name()); found != kept->end()) {
        const Record row = aggregatesRow(eventAggregates);
        if (!found->second) return insertNewDataType(row, kAPMEventsTable, kEventsTableLimit, error);
        return sqliteStore_->upsertRecord(row, kAPMEventsTable, error);
      }
    }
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
