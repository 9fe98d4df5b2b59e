// APMSqliteStore: bringing tables into the shape their column lists describe.
#include <sqlite3.h>

#include <set>
#include <utility>

#include "measurement/base/NSError+APMAdditions.h"
#include "measurement/storage/APMSqliteStore.h"

namespace {

using platform::Error;
using platform::Object;

// Codes for the errors this file raises itself; SQLite failures come back from the store's helpers
// with their own.
constexpr int64_t kInvalidArgument = kAPMMeasurementErrorCodeInvalidArgument;
constexpr int64_t kOperationFailed = kAPMMeasurementErrorCodeOperationFailed;

// The name of a table-constraint pair in a column list.
constexpr const char* kPrimaryKey = "PRIMARY KEY";

std::string firstWord(const std::string& definition) { return definition.substr(0, definition.find(' ')); }

// `outer` with `underlying` beneath it.
Error withUnderlyingError(const Error& outer, const Error& underlying) {
  // Copies outer's userInfo and puts underlying under the standard key, replacing any underlying
  // error outer already had. Domain and code stay outer's.
  platform::Dictionary userInfo = outer.userInfo();
  userInfo[platform::kUnderlyingErrorKey] = underlying.toObject();
  return Error(outer.domain(), outer.code(), std::move(userInfo));
}

}  // namespace

// Builds the CREATE statement from the elementary pairs in list order and turns each add-on pair
// into its ALTER TABLE … ADD COLUMN statement, then hands both to the overload that runs them.
// Example: {"data","BLOB NOT NULL"},{"PRIMARY KEY","(data)"} gives "CREATE TABLE IF NOT EXISTS t (
// data BLOB NOT NULL, PRIMARY KEY (data));" with only data required.
bool APMSqliteStore::ensureTableWithName(const std::string& table, const ColumnInfo& elementaryColumnInfo,
                                         const ColumnInfo& addOnColumnInfo, Error* error) {
  if (!APMCheckNonZero(table.size(), error, kInvalidArgument, "Received empty table name for ensure table") ||
      !APMCheckNonZero(elementaryColumnInfo.size(), error, kInvalidArgument,
                       "Received empty elementary column info for ensure table")) {
    return false;
  }
  std::string createSQL = "CREATE TABLE IF NOT EXISTS " + table + " ( ";
  std::vector<std::string> requiredColumnNames;
  for (const auto& [name, definition] : elementaryColumnInfo) {
    createSQL += name + " " + definition + ", ";
    // The PRIMARY KEY pair is a table constraint, not a column, so it is never required. A list
    // holding only that pair leaves no required columns, and the delegate refuses it.
    if (name != kPrimaryKey) requiredColumnNames.push_back(name);
  }
  // Drops the ", " after the last pair; the check above guarantees at least one pair was written.
  createSQL.resize(createSQL.size() - 2);
  createSQL += ");";

  ColumnInfo addOnColumns;
  for (const auto& [name, definition] : addOnColumnInfo) {
    if (name.empty()) continue;
    // The second member now holds a whole statement rather than a definition.
    // validateTableWithName runs it only when the table lacks that column.
    addOnColumns.emplace_back(name, "ALTER TABLE " + table + " ADD COLUMN " + name + " " + definition);
  }
  return ensureTableWithName(table, createSQL, requiredColumnNames, addOnColumns, error);
}

// Creates the table only when tableExists says it is missing, then validates it in either case, so
// an existing table gets its missing add-on columns too. An undecided existence check and an
// undecided validation both end as false, with error set by the step that failed.
bool APMSqliteStore::ensureTableWithName(const std::string& table, const std::string& createSQL,
                                         const std::vector<std::string>& requiredColumnNames,
                                         const ColumnInfo& addOnColumns, Error* error) {
  if (!APMCheckNonZero(table.size(), error, kInvalidArgument, "Received empty table name for ensure table") ||
      !APMCheckNonZero(requiredColumnNames.size(), error, kInvalidArgument,
                       "Received no table columns for ensure table") ||
      !APMCheckNonZero(createSQL.size(), error, kInvalidArgument, "Received empty create statement for ensure table") ||
      !APMCheckNotNull(sqliteHandle(), error, kOperationFailed, "Ensure table failed. Database not open.")) {
    return false;
  }
  std::optional<bool> exists = tableExists(table, error);
  if (!exists) return false;
  if (!*exists && !executeSQL(createSQL, error)) return false;
  return validateTableWithName(table, requiredColumnNames, addOnColumns, error).value_or(false);
}

// Returns true when every required column exists and every other column is either an add-on or
// nullable. It returns false with an error when the table cannot be used, and nullopt on bad
// arguments or when the table could not be read. The set starts with every column the table has
// and loses the required and add-on names, leaving the unlisted ones.
std::optional<bool> APMSqliteStore::validateTableWithName(const std::string& table,
                                                          const std::vector<std::string>& requiredColumnNames,
                                                          const ColumnInfo& addOnColumns, Error* error) {
  if (!APMCheckNonZero(table.size(), error, kInvalidArgument, "Received empty table name for validate table") ||
      !APMCheckNonZero(requiredColumnNames.size(), error, kInvalidArgument,
                       "Received no table columns for validate table") ||
      !APMCheckNotNull(sqliteHandle(), error, kOperationFailed, "Validate table failed. Database not open.")) {
    return std::nullopt;
  }
  std::optional<std::vector<std::string>> columns = columnsForTableWithName(table, error);
  if (!columns) return std::nullopt;
  std::set<std::string> unlisted(columns->begin(), columns->end());
  for (const std::string& required : requiredColumnNames) {
    if (!unlisted.count(required)) {
      APMSetError(error, kOperationFailed, "Table is missing required columns");
      // Nothing has been altered yet: a missing required column stops the check before any add-on
      // is added.
      return false;
    }
  }
  for (const std::string& required : requiredColumnNames) unlisted.erase(required);

  for (const auto& [name, alterStatement] : addOnColumns) {
    // An add-on the table already has just leaves the set; a missing one is added by its ALTER
    // statement. The first refused ALTER stops the loop, and add-ons added before it stay.
    if (unlisted.erase(name)) continue;
    if (!executeSQL(alterStatement, error)) return false;
  }
  if (unlisted.empty()) return true;

  // Columns nobody lists may stay only when they can be left out of an insert.
  const std::string sql = "PRAGMA table_info(" + table + ")";
  sqlite3_stmt* statement = statementForQuery(sql, error);
  if (!statement) return std::nullopt;
  std::optional<bool> valid = true;
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    const unsigned char* name = sqlite3_column_text(statement, 1);
    // Column 1 of table_info is the name and column 3 the NOT NULL flag. An unlisted NOT NULL
    // column would make every insert that leaves it out fail.
    if (name && unlisted.count(reinterpret_cast<const char*>(name)) && sqlite3_column_int(statement, 3) != 0) {
      APMSetError(error, kOperationFailed, "Table contains unknown non-optional columns");
      valid = false;
      break;
    }
  }
  // After the break, rc is still SQLITE_ROW. Testing valid keeps that stop from being taken for a
  // failed step, so the refusal's error stays.
  if (valid.value_or(false) && rc != SQLITE_DONE) {
    setDatabaseError(error, "validate table");
    valid = std::nullopt;
  }
  // Resets the statement when the store cached this text and finalizes it otherwise.
  cleanUpStatement(statement, sql);
  return valid;
}

// First brings the table into its old shape, creating it if missing, then applies the type changes
// in modifyColumnInfo through a rebuild. A brand-new table is therefore created with the old types
// and rebuilt at once.
bool APMSqliteStore::ensureTableWithName(const std::string& table, const ColumnInfo& elementaryColumnInfo,
                                         const ColumnInfo& addOnColumnInfo,
                                         const std::map<std::string, std::string>& modifyColumnInfo, Error* error) {
  if (!ensureTableWithName(table, elementaryColumnInfo, addOnColumnInfo, error)) return false;
  if (modifyColumnInfo.empty()) return true;

  // Copies a list with each definition named in modifyColumnInfo replaced and every PRIMARY KEY
  // pair left out. Example: the map entry {"timestamp","REAL NOT NULL"} turns
  // {"timestamp","INTEGER NOT NULL"} into the REAL definition.
  auto modified = [&modifyColumnInfo](const ColumnInfo& columns) {
    ColumnInfo result;
    for (const auto& [name, definition] : columns) {
      if (name == kPrimaryKey) continue;
      auto replacement = modifyColumnInfo.find(name);
      result.emplace_back(name, replacement != modifyColumnInfo.end() ? replacement->second : definition);
    }
    return result;
  };
  return ensureSchemaOfTableWithName(table, modified(elementaryColumnInfo), modified(addOnColumnInfo), error);
}

// Compares each listed column's declared type with the table's and rebuilds only when a type
// differs or a column is missing. The rebuild renames the table to <table>_old, creates the new
// table, copies the shared columns and drops the old one, all in one transaction.
bool APMSqliteStore::ensureSchemaOfTableWithName(const std::string& table, const ColumnInfo& elementaryColumnInfo,
                                                 const ColumnInfo& addOnColumnInfo, Error* error) {
  if (!APMCheckNonZero(table.size(), error, kInvalidArgument, "Received empty table name for ensure table schema") ||
      !APMCheckNonZero(elementaryColumnInfo.size(), error, kInvalidArgument,
                       "Received empty column info for ensure table schema")) {
    return false;
  }
  std::optional<std::map<std::string, std::string>> current = columnInfoForTableWithName(table, error);
  if (!current) return false;
  if (!APMCheckTrue(!current->empty(), error, kOperationFailed, "Table does not exist for ensure table schema")) {
    return false;
  }

  std::map<std::string, std::string> expected;
  for (const auto& [name, definition] : elementaryColumnInfo) {
    if (name == kPrimaryKey || name.empty() || definition.empty()) continue;
    // Elementary definitions are compared by their first word. Pairs with an empty name or
    // definition, and the PRIMARY KEY pair, are not compared.
    expected[name] = firstWord(definition);
  }
  for (const auto& [name, definition] : addOnColumnInfo) {
    if (name.empty() || definition.empty()) continue;
    // For an add-on the whole definition is the expected type; an add-on with an elementary
    // column's name overrides that entry.
    expected[name] = definition;
  }
  // Only the listed columns are compared: an unlisted nullable column the table may hold (one a
  // later version added) is no reason to rebuild.
  bool same = true;
  for (const auto& [name, type] : expected) {
    auto found = current->find(name);
    if (found == current->end() || found->second != type) {
      same = false;
      break;
    }
  }
  if (same) return true;

  // The listed columns the old table has are copied by name, so the column order of the old
  // table does not matter.
  std::vector<std::string> copiedColumns;
  for (const auto& [name, type] : expected) {
    // A listed column the old table lacks gets no value from the copy. When no column is shared,
    // the copy is skipped, because copyContentsFromTable refuses an empty list.
    if (current->count(name)) copiedColumns.push_back(name);
  }
  // The drop at the end of the block removes this table; a rollback gives the table back its own
  // name.
  const std::string oldTable = table + "_old";
  Error stepError;
  bool stepFailed = false;
  Error transactionError;
  // The steps run in order and stop at the first failure. stepError holds that step's error, and
  // stepFailed tells a failing block apart from a failure to begin or commit.
  bool ok = performTransactionWithError(&transactionError, [&] {
    stepFailed = !(renameTable(table, oldTable, &stepError) &&
                   ensureTableWithName(table, elementaryColumnInfo, addOnColumnInfo, &stepError) &&
                   (copiedColumns.empty() || copyContentsFromTable(oldTable, table, copiedColumns, &stepError)) &&
                   dropTableWithName(oldTable, &stepError));
    return !stepFailed;
  });
  // The classifiers look beneath the outer error, so the failing step's SQLite result code still
  // decides how the failure is classed.
  if (!ok) {
    // The failing step says why; the transaction's error says where.
    setError(error, stepFailed ? withUnderlyingError(transactionError, stepError) : transactionError);
  }
  return ok;
}
