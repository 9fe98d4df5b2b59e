// On-device measurement values of the measurement database (odm_values): at most ten named text
// values with the time each was set.
#include <sqlite3.h>

#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "measurement/storage/APMDatabase.h"

namespace {

using platform::Error;
using platform::Object;

constexpr int64_t kInvalidArgument = kAPMMeasurementErrorCodeInvalidArgument;
constexpr int64_t kOperationFailed = kAPMMeasurementErrorCodeOperationFailed;

constexpr int64_t kODMValueLimit = 10;
constexpr const char* kNameColumn = "name";

// One point lookup per name, joined with UNION ALL, each row tagged with the place of its name:
// an IN list of bound values would have SQLite build a temporary index at every step. The text
// depends on the number of names alone; the metadata of every stored event asks for the same few names,
// so the texts are made once.
const std::string& storedODMValuesQuery(size_t count) {
  static std::mutex mutex;
  // Never destroyed: the worker queue may still run while the process ends.
  static auto* texts = new std::map<size_t, std::string>();
  std::lock_guard<std::mutex> lock(mutex);
  std::string& sql = (*texts)[count];
  if (sql.empty()) {
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) sql += " UNION ALL ";
      sql += "SELECT " + std::to_string(i) + " AS place, value, set_timestamp FROM " + std::string(kAPMODMValuesTable) +
             " WHERE name = ?";
    }
  }
  return sql;
}

// Reads every row of odm_values (the table holds at most its limit) by name, with the record a
// point lookup gives (its value and time). False when the read failed; `rows` is left empty when a
// row reads otherwise than a lookup by name would (a name that is no text, a cell without bytes):
// such a table is asked as before, and the lookups log what they miss.
bool readODMTable(APMSqliteStore& store, Error* error, std::optional<std::map<std::string, APMDatabase::Record>>* rows) {
  static const std::string& sql =
      *new std::string(std::string("SELECT name, value, set_timestamp FROM ") + kAPMODMValuesTable);
  std::map<std::string, APMDatabase::Record> read;
  bool whole = true;
  const bool ok = store.stepRowsOfQuery(sql, {}, error, [&](sqlite3_stmt* statement) {
    if (sqlite3_column_type(statement, 0) != SQLITE_TEXT) {
      whole = false;
      return true;
    }
    const unsigned char* name = sqlite3_column_text(statement, 0);
    std::optional<Object> value = store.valueAtColumn(1, statement);
    std::optional<Object> time = store.valueAtColumn(2, statement);
    if (!name || !value || !time) {
      whole = false;
      return true;
    }
    APMDatabase::Record& row =
        read[std::string(reinterpret_cast<const char*>(name), static_cast<size_t>(sqlite3_column_bytes(statement, 0)))];
    row.emplace("value", std::move(*value));
    row.emplace("set_timestamp", std::move(*time));
    return true;
  });
  if (!ok) return false;
  if (whole) *rows = std::move(read);
  return true;
}

}  // namespace

std::optional<std::vector<std::optional<APMDatabase::Record>>> APMDatabase::ODMValuesWithNames(
    const std::vector<std::string>& names, Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return std::nullopt;
  std::vector<std::optional<Record>> values(names.size());
  if (names.empty()) return values;
  // Inside this connection's transaction, the values it read last for the same names while no
  // row of the table was written since.
  const uint64_t rowWrites = rowWrites_ ? rowWrites_->odmValues : 0;
  if (const ODMValuesAnswer* kept = keptAnswer(keptODMValues_, rowWrites); kept && kept->names == names) {
    return kept->values;
  }
  // Or from the whole table as this transaction's own write of it left it.
  if (const auto* table = keptAnswer(keptODMTable_, rowWrites)) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (const auto found = table->find(names[i]); found != table->end()) values[i] = found->second;
    }
    keepAnswer(&keptODMValues_, rowWrites, ODMValuesAnswer{names, values});
    return values;
  }
  platform::Array parameters(names.begin(), names.end());
  // Read by column position into the record a read of the row by name gives (its value and time),
  // without the place; a cell SQLite gives no bytes for is logged and left out, as a read of
  // records does.
  static constexpr const char* kColumns[] = {"place", "value", "set_timestamp"};
  const bool read = sqliteStore_->stepRowsOfQuery(
      storedODMValuesQuery(names.size()), parameters, error, [&](sqlite3_stmt* statement) {
        std::optional<size_t> place;
        Record row;
        for (int column = 0; column < 3; ++column) {
          std::optional<Object> value = sqliteStore_->valueAtColumn(column, statement);
          if (!value) {
            APMLog(4, kAPMSqliteStoreCodeColumnValueMissing, "Value is nil for column", {Object(kColumns[column])});
            continue;
          }
          if (column == 0) {
            const platform::Number* number = value->asNumber();
            if (number && number->int64Value() >= 0 && static_cast<size_t>(number->int64Value()) < names.size()) {
              place = static_cast<size_t>(number->int64Value());
            }
            continue;
          }
          row.emplace(kColumns[column], std::move(*value));
        }
        // The name is the table's key: one row at most for each place.
        if (place && !values[*place]) values[*place] = std::move(row);
        return true;
      });
  if (!read) return std::nullopt;
  keepAnswer(&keptODMValues_, rowWrites, ODMValuesAnswer{names, values});
  return values;
}

std::optional<std::optional<APMDatabase::Record>> APMDatabase::ODMValueWithName(const std::string& name,
                                                                                Error* error) {
  if (!APMCheckNonZero(name.size(), error, kInvalidArgument, "Received ODM value with empty name for query")) {
    return std::nullopt;
  }
  CreateDataTypeBlock<Record> asIs = [](const Record& row, Error*) { return std::optional<Record>(row); };
  std::optional<std::vector<Record>> rows =
      dataTypesFromTableWithName(kAPMODMValuesTable, kNameColumn, Object(name), error, asIs);
  if (!rows) return std::nullopt;
  if (rows->empty()) return std::optional<Record>();
  return std::optional<Record>(rows->front());
}

bool APMDatabase::updateODMValue(const std::string& value, const std::string& name, double setTimestamp,
                                 Error* error) {
  if (!APMCheckNonZero(value.size(), error, kInvalidArgument, "Received empty ODM value for update") ||
      !APMCheckNonZero(name.size(), error, kInvalidArgument, "Received ODM value with empty name for update")) {
    return false;
  }
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return false;
  sqlite3* const handle = sqliteStore_->sqliteHandle();
  const Object nameObject(name);
  bool room = true;
  if (handle && !sqlite3_get_autocommit(handle)) {
    // Inside a transaction of this connection the check and the write see the same table: no other
    // connection can commit between them, and a write from a snapshot that another commit made
    // stale fails. The check comes first and the row goes in with a plain insert: a statement that
    // inserts rows it selects from the same table collects them in a temporary table first, which
    // costs more than the two statements together.
    static const std::string& check =
        *new std::string(std::string("SELECT EXISTS (SELECT 1 FROM ") + kAPMODMValuesTable +
                         " WHERE name = ?1) OR (SELECT count(*) FROM " + kAPMODMValuesTable + ") < ?2");
    static const std::string& insert = *new std::string(std::string("INSERT OR REPLACE INTO ") + kAPMODMValuesTable +
                                                        " (name, value, set_timestamp) VALUES (?1, ?2, ?3)");
    // The check reads the whole table (a few rows at most) and keeps it with the row this write
    // leaves, so that the event stored next in the transaction reads its values from memory.
    const uint64_t writesBefore = rowWrites_ ? rowWrites_->odmValues : 0;
    std::optional<std::map<std::string, Record>> table;
    if (const auto* kept = keptAnswer(keptODMTable_, writesBefore)) {
      table = *kept;
    } else if (!readODMTable(*sqliteStore_, error, &table)) {
      // Reported as the failed check it stands for.
      sqliteStore_->setDatabaseError(error, "execute statement");
      return false;
    }
    if (table) {
      room = table->count(name) != 0 || static_cast<int64_t>(table->size()) < kODMValueLimit;
    } else {
      const std::optional<int64_t> answer =
          integerBeforeWrite(check, {nameObject, Object::integer(kODMValueLimit)}, error);
      if (!answer) return false;
      room = *answer != 0;
    }
    keptODMTable_.reset();
    const Object timeObject = Object::number(setTimestamp);
    if (room && !sqliteStore_->executeSQL(insert, {nameObject, Object(value), timeObject}, error)) {
      return false;
    }
    // Kept when this insert was the one row written since the read: a finite time reads back as
    // the same floating number from the REAL column, the text as the same bytes.
    if (room && table && std::isfinite(setTimestamp) && rowWrites_ && rowWrites_->odmValues == writesBefore + 1) {
      Record& row = (*table)[name];
      row.clear();
      row.emplace("value", Object(value));
      row.emplace("set_timestamp", timeObject);
      keepAnswer(&keptODMTable_, writesBefore + 1, std::move(*table));
    } else if (table && !room && rowWrites_) {
      keepAnswer(&keptODMTable_, writesBefore, std::move(*table));
    }
  } else {
    // On its own, one statement replaces the row of that name, or adds one while the table holds
    // fewer than its limit, so that no other connection can fill the table between the check and
    // the write: the insert itself tells whether the name was there or the table had room.
    static const std::string& sql = *new std::string(
        std::string("INSERT OR REPLACE INTO ") + kAPMODMValuesTable +
        " (name, value, set_timestamp) SELECT ?1, ?2, ?3 WHERE EXISTS (SELECT 1 FROM " + kAPMODMValuesTable +
        " WHERE name = ?1) OR (SELECT count(*) FROM " + kAPMODMValuesTable + ") < ?4");
    if (!sqliteStore_->executeSQL(sql, {nameObject, Object(value), Object::number(setTimestamp),
                                        Object::integer(kODMValueLimit)},
                                  error)) {
      return false;
    }
    room = sqlite3_changes(handle) != 0;
  }
  if (!room) {
    APMSetError(error, kOperationFailed, "Failed to insert data type. Table is full");
    return false;
  }
  return true;
}

bool APMDatabase::deleteODMValueWithName(const std::string& name, Error* error) {
  if (!APMCheckNonZero(name.size(), error, kInvalidArgument, "Received ODM value with empty name for delete") ||
      !APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) {
    return false;
  }
  return sqliteStore_->deleteRecordFromTableWithName(kAPMODMValuesTable, kNameColumn, Object(name), error);
}
