// The change stamp of the audience definitions (event_filters and property_filters share one)
// (APMDatabase.h), and the row writes this connection's update hook counts, which the kept answers
// of the other tables (the user attributes among them) are stamped with.
//
// The audience stamp lives in a one-row temporary table of this connection, set by temporary
// triggers on the two tables. Being a row of the connection's own transaction, a rolled-back write
// takes its stamp back with it; the new number it wrote is never handed out again, so a memory
// filled inside that transaction cannot match a later stamp. Triggers fire for every row, also for
// a DELETE without WHERE (a table with triggers is never truncated wholesale) and for the row an
// INSERT OR REPLACE removes. Dropping or renaming a table takes its triggers along: the triggers
// are counted again whenever a schema may have changed since they were last found whole, and put
// back when some are missing. The filter tables are written only when the configuration changes,
// so their triggers cost nothing per event.
#include <sqlite3.h>

#include <atomic>
#include <string>

#include "measurement/storage/APMDatabase.h"

namespace {

using platform::Error;
using platform::Object;

constexpr int64_t kOperationFailed = kAPMMeasurementErrorCodeOperationFailed;

constexpr const char* kChangeNumberFunction = "apm_change_number";

// Numbers for the stamps, unique in the process.
std::atomic<int64_t> gLastChangeNumber{0};

// The connection's record of what it handed out is the function's user data; SQLite drops it with
// the function (a new registration or the connection's close).
using HandedOut = std::shared_ptr<APMDatabase::HandedOutChangeNumbers>;

void changeNumber(sqlite3_context* context, int, sqlite3_value**) {
  const int64_t number = gLastChangeNumber.fetch_add(1, std::memory_order_relaxed) + 1;
  if (auto* handedOut = static_cast<HandedOut*>(sqlite3_user_data(context))) {
    (*handedOut)->last = number;
    ++(*handedOut)->count;
  }
  sqlite3_result_int64(context, number);
}

void dropHandedOut(void* handedOut) { delete static_cast<HandedOut*>(handedOut); }

constexpr const char* kTriggerPrefix = "apm_change_";
// Each watched table and the column of apm_table_changes its writes renumber.
struct WatchedTable {
  const char* table;
  const char* column;
};
constexpr WatchedTable kWatchedTables[] = {
    {kAPMEventFiltersTable, "audience_definitions"},
    {kAPMPropertyFiltersTable, "audience_definitions"},
};
constexpr const char* kTriggerEvents[] = {"INSERT", "UPDATE", "DELETE"};
constexpr int64_t kTriggerCount = 6;

std::string triggerName(const std::string& table, const std::string& event) {
  std::string name = kTriggerPrefix + table + "_" + event;
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return name;
}

// The stamps. The subquery never runs (LIMIT 0 skips it before it opens a cursor); it names
// main's schema table so that the statement depends on main's schema as well as temp's: SQLite
// compiles it again when either changed (a table renamed changes main's alone), and that count
// tells whether the triggers must be counted again (CountedTriggers). No WHERE and no
// placeholder: the store keeps it prepared.
constexpr const char* kStampsQuery =
    "SELECT audience_definitions, (SELECT 1 FROM main.sqlite_master LIMIT 0) FROM temp.apm_table_changes";
// The number of temporary objects on the watched tables (their triggers, nothing else makes any).
// It holds placeholders, so the store prepares it once; they are no LIKE or GLOB patterns, whose
// bound values would have SQLite compile the statement again at every step. Equality tests rather
// than an IN list: SQLite answers an IN list of bound values through a temporary index that it
// builds at every step.
constexpr const char* kTriggerCountQuery =
    "SELECT count(*) FROM temp.sqlite_master WHERE tbl_name = ?1 OR tbl_name = ?2";
// Changes when another connection commits. A statement of its own: read through the pragma's
// table function (pragma_data_version), it would be compiled anew at every step.
constexpr const char* kDataVersionQuery = "PRAGMA data_version";

}  // namespace

bool APMDatabase::installChangeStamps(Error* error) {
  forgetUserAttributes();
  countedTriggers_.reset();
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return false;
  if (!handedOutChangeNumbers_) handedOutChangeNumbers_ = std::make_shared<HandedOutChangeNumbers>();
  // SQLite calls the destructor itself when the registration fails.
  if (sqlite3_create_function_v2(sqliteStore_->sqliteHandle(), kChangeNumberFunction, 0, SQLITE_UTF8,
                                 new HandedOut(handedOutChangeNumbers_), &changeNumber, nullptr, nullptr,
                                 &dropHandedOut) != SQLITE_OK) {
    sqliteStore_->setDatabaseError(error, "create function");
    return false;
  }
  for (const char* sql : {
           "CREATE TEMP TABLE IF NOT EXISTS apm_table_changes (audience_definitions INTEGER NOT NULL)",
           "DELETE FROM temp.apm_table_changes",
           "INSERT INTO temp.apm_table_changes (rowid, audience_definitions) VALUES (1, apm_change_number())",
       }) {
    if (!sqliteStore_->executeSQL(sql, error)) return false;
  }
  return installChangeTriggers(error);
}

// The trigger names the one row by its rowid: a statement of a trigger that changes a table
// without a WHERE clause collects the rows to change in a temporary table first, which costs the
// write of every watched row more than the rest of the trigger.
bool APMDatabase::installChangeTriggers(Error* error) {
  countedTriggers_.reset();
  for (const WatchedTable& watched : kWatchedTables) {
    const std::string table = watched.table;
    for (const char* event : kTriggerEvents) {
      const std::string name = triggerName(table, event);
      // A trigger of that name may sit on a renamed table: it goes first.
      if (!sqliteStore_->executeSQL("DROP TRIGGER IF EXISTS temp." + name, error) ||
          !sqliteStore_->executeSQL("CREATE TEMP TRIGGER " + name + " AFTER " + event + " ON main." + table +
                                        " BEGIN UPDATE apm_table_changes SET " + watched.column + " = " +
                                        kChangeNumberFunction + "() WHERE rowid = 1; END",
                                    error)) {
        return false;
      }
    }
  }
  return true;
}

std::optional<APMDatabase::ChangeStamps> APMDatabase::changeStamps(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return std::nullopt;
  // Read once in this connection's own transaction: the stamps move only with a change number
  // handed out (the triggers' writes), a rollback or a schema change, and no other connection
  // commits meanwhile (the data version holds for the whole transaction).
  if (const ChangeStamps* kept = keptAnswerOfTransaction(keptStamps_, changeNumbersHandedOut())) return *kept;
  for (int attempt = 0; attempt < 2; ++attempt) {
    ChangeStamps stamps;
    sqlite3_stmt* statement = sqliteStore_->statementForQuery(kStampsQuery, error);
    if (!statement) return std::nullopt;
    const int rc = sqlite3_step(statement);
    if (rc != SQLITE_ROW) {
      if (rc == SQLITE_DONE) {
        APMSetError(error, kOperationFailed, "Failed to read change stamps");
      } else {
        sqliteStore_->setDatabaseError(error, "query change stamps");
      }
      sqliteStore_->cleanUpStatement(statement, kStampsQuery);
      return std::nullopt;
    }
    stamps.audienceDefinitions = sqlite3_column_int64(statement, 0);
    const CountedTriggers seen{sqliteStore_.get(), sqliteStore_->sqliteHandle(), statement,
                               sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_REPREPARE, 0)};
    sqliteStore_->cleanUpStatement(statement, kStampsQuery);
    const std::optional<int64_t> version = dataVersion(error);
    if (!version) return std::nullopt;
    stamps.dataVersion = *version;
    if (countedTriggers_ != seen) {
      countedTriggers_.reset();
      const std::optional<int64_t> triggers = triggerCount(error);
      if (!triggers) return std::nullopt;
      if (*triggers == kTriggerCount) countedTriggers_ = seen;
    }
    if (countedTriggers_) {
      keepAnswer(&keptStamps_, changeNumbersHandedOut(), stamps);
      return stamps;
    }
    // A table was dropped, renamed or rebuilt and its triggers went with it: writes since then
    // went unseen, so the triggers come back and the stamps change.
    if (!installChangeTriggers(error) ||
        !sqliteStore_->executeSQL("UPDATE temp.apm_table_changes SET audience_definitions = apm_change_number()",
                                  error)) {
      return std::nullopt;
    }
  }
  APMSetError(error, kOperationFailed, "Failed to read change stamps");
  return std::nullopt;
}

std::optional<int64_t> APMDatabase::triggerCount(Error* error) {
  return integerAnswer(
      kTriggerCountQuery,
      {Object(kWatchedTables[0].table), Object(kWatchedTables[1].table)},
      "Failed to read change stamps", "query change stamps", error);
}

bool APMDatabase::inOwnTransaction() const {
  sqlite3* const handle = sqliteStore_ ? sqliteStore_->sqliteHandle() : nullptr;
  return (inPerformTransaction_ || groupOpen_) && handle && !sqlite3_get_autocommit(handle);
}

void APMDatabase::countRowWrites(void* context, int operation, const char* database, const char* table,
                                 long long) {
  RowWrites& rows = *static_cast<RowWrites*>(context);
  ++rows.all;
  const std::string_view name(table);
  // The temporary schema holds only this connection's own bookkeeping.
  if (std::string_view(database) == "temp") return;
  if (name == kAPMRawEventsTable) {
    ++rows.rawEvents;
    if (operation == SQLITE_INSERT) ++rows.rawEventInserts;
  } else if (name == kAPMAppMetadataTable) {
    ++rows.appMetadata;
  } else if (name == kAPMODMValuesTable) {
    ++rows.odmValues;
  } else if (name == kAPMQueueTable) {
    ++rows.queue;
  } else if (name == kAPMEventsTable) {
    ++rows.events;
  } else if (name == kAPMRawEventsMetadataTable) {
    ++rows.rawEventsMetadata;
    if (operation == SQLITE_INSERT) ++rows.rawEventsMetadataInserts;
  } else if (name == kAPMUserAttributesTable) {
    ++rows.userAttributes;
  } else if (name == kAPMConditionalPropertiesTable && operation != SQLITE_DELETE) {
    rows.conditionalProperties.fetch_add(1, std::memory_order_relaxed);
  }
}

bool APMDatabase::installRowWrites(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return false;
  // The counts go on across a reopening of the file: only their changes are ever compared.
  if (!rowWrites_) rowWrites_ = std::make_shared<RowWrites>();
  static std::atomic<uint64_t> connections{0};
  rowWritesConnection_ = connections.fetch_add(1, std::memory_order_relaxed) + 1;
  sqlite3_update_hook(sqliteStore_->sqliteHandle(), &countRowWrites, rowWrites_.get());
  return true;
}

uint64_t APMDatabase::conditionalPropertiesRowWrites() const {
  return rowWrites_ ? rowWrites_->conditionalProperties.load(std::memory_order_relaxed) : 0;
}

std::optional<APMDatabase::ConnectionStamp> APMDatabase::connectionStamp(uint64_t tableWrites,
                                                                          std::optional<int64_t> dataVersion) const {
  sqlite3* const handle = sqliteStore_ ? sqliteStore_->sqliteHandle() : nullptr;
  if (!handle || !rowWrites_) return std::nullopt;
  ConnectionStamp stamp;
  stamp.store = sqliteStore_.get();
  stamp.connection = rowWritesConnection_;
  stamp.inOwnTransaction = inOwnTransaction();
  stamp.serial = transactionSerial_;
  stamp.boundaries = transactionBoundaries();
  stamp.rollbacks = sqliteStore_->rollbackGeneration();
  // A DELETE without WHERE empties a table without calling the update hook; SQLite still counts
  // the rows.
  stamp.unheardChanges = sqlite3_total_changes64(handle) - static_cast<int64_t>(rowWrites_->all);
  stamp.tableWrites = tableWrites;
  stamp.dataVersion = dataVersion;
  return stamp;
}

std::optional<APMDatabase::ConnectionStamp> APMDatabase::transactionStamp(uint64_t tableWrites) const {
  if (!rowWrites_ || !inOwnTransaction()) return std::nullopt;
  return connectionStamp(tableWrites);
}

bool APMDatabase::stampHolds(const ConnectionStamp& then, const ConnectionStamp& now, StampRule rule) {
  if (then.store != now.store || then.connection != now.connection || then.rollbacks != now.rollbacks) return false;
  if (rule.allChangesHeard && then.unheardChanges != now.unheardChanges) return false;
  if (rule.tableUnwritten && then.tableWrites != now.tableWrites) return false;
  if (rule.span == StampRule::kSameTransaction) {
    // Ended or begun by hand, another connection may have committed in between.
    return then.inOwnTransaction && now.inOwnTransaction && then.serial == now.serial &&
           then.boundaries == now.boundaries;
  }
  return then.dataVersion && now.dataVersion && *then.dataVersion == *now.dataVersion;
}

bool APMDatabase::inSameTransaction(const ConnectionStamp& then) const {
  return then.inOwnTransaction && then.serial == transactionSerial_ && then.boundaries == transactionBoundaries();
}

bool APMDatabase::holdsButForSpan(const ConnectionStamp& then, uint64_t tableWrites, StampRule rule) const {
  // The connectionStamp the comparison would take, field by field as stampHolds compares them,
  // without making it: every kept answer is checked this way several times per event. Only inside
  // this connection's own transaction, where transactionStamp makes one.
  const APMSqliteStore* store = sqliteStore_.get();
  if (then.store != store || !store || !rowWrites_ || then.connection != rowWritesConnection_ ||
      then.rollbacks != store->rollbackGeneration() || (rule.tableUnwritten && then.tableWrites != tableWrites) ||
      !inOwnTransaction()) {
    return false;
  }
  return !rule.allChangesHeard ||
         then.unheardChanges == sqlite3_total_changes64(store->sqliteHandle()) - static_cast<int64_t>(rowWrites_->all);
}

bool APMDatabase::stillInTransaction(const std::optional<ConnectionStamp>& then, uint64_t tableWrites,
                                     StampRule rule) const {
  // stampHolds over transactionStamp(tableWrites), kSameTransaction.
  return then && inSameTransaction(*then) && holdsButForSpan(*then, tableWrites, rule);
}

uint64_t APMDatabase::changeNumbersHandedOut() const {
  return handedOutChangeNumbers_ ? handedOutChangeNumbers_->count : 0;
}

std::optional<int64_t> APMDatabase::readDataVersion(Error* error) {
  return integerAnswer(kDataVersionQuery, {}, "Failed to read the data version", "query data version", error);
}

std::optional<int64_t> APMDatabase::dataVersion(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return std::nullopt;
  if (const std::optional<int64_t> kept = keptDataVersion()) return kept;
  const std::optional<int64_t> version = readDataVersion(error);
  if (version && inOwnTransaction()) transactionDataVersion_ = TransactionDataVersion{transactionSerial_, *version};
  return version;
}

std::optional<int64_t> APMDatabase::keptDataVersion() const {
  // Inside the exclusive transaction of performTransaction or of a group no other connection can
  // commit, and this connection's own writes leave the version as it is: read once, it holds until
  // the transaction ends. The connection must still be inside a transaction, so that a COMMIT run by
  // hand in the block ends the kept value with it, and no transaction may have been begun or ended
  // by hand since it began: another connection may have committed in between.
  if (!inOwnTransaction() || transactionBoundaries() != serialBoundaries_ || !transactionDataVersion_ ||
      transactionDataVersion_->serial != transactionSerial_) {
    return std::nullopt;
  }
  return transactionDataVersion_->version;
}

bool APMDatabase::stillInTransaction(const std::optional<ConnectionStamp>& then, uint64_t tableWrites) const {
  return stillInTransaction(then, tableWrites, StampRule{});
}

bool APMDatabase::keptStampHolds(const ConnectionStamp& then, uint64_t tableWrites) {
  return keptStampHolds(then, tableWrites, StampRule{});
}

bool APMDatabase::keptStampHolds(const ConnectionStamp& then, uint64_t tableWrites, StampRule rule) {
  // stampHolds over transactionStamp(tableWrites): the same transaction, or else a later one with
  // the same data version.
  if (!holdsButForSpan(then, tableWrites, rule)) return false;
  if (inSameTransaction(then)) {
    return true;
  }
  // A later transaction: the data version, which may take a statement.
  if (!then.dataVersion) return false;
  const std::optional<int64_t> version = dataVersion(nullptr);
  return version && *version == *then.dataVersion;
}

void APMDatabase::keepRowCountBound(std::optional<StampedCount>* bound, uint64_t inserts, int64_t count) {
  std::optional<ConnectionStamp> stamp = transactionStamp(inserts);
  if (!stamp) {
    bound->reset();
    return;
  }
  // The table was just counted: the version, read once in the transaction, lets later ones go by
  // the count.
  stamp->dataVersion = dataVersion(nullptr);
  *bound = StampedCount{*stamp, count};
}

std::optional<int64_t> APMDatabase::rowCountAtMost(const std::optional<StampedCount>& bound, uint64_t inserts) {
  if (!bound || inserts < bound->stamp.tableWrites) return std::nullopt;
  if (!keptStampHolds(bound->stamp, inserts, StampRule{StampRule::kSameTransaction, true, /*tableUnwritten=*/false})) {
    return std::nullopt;
  }
  return bound->count + static_cast<int64_t>(inserts - bound->stamp.tableWrites);
}
