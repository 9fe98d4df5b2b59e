// APMSqliteStore: the engine's one way into SQLite. A store owns one connection to one database
// file (opened through APMSqliteVFS, so every byte goes through platform::FileSystem): it opens
// and checks the file, replaces a damaged file with an empty database, turns dictionaries into
// bound INSERT / UPDATE / DELETE statements, runs SELECT statements into arrays of row
// dictionaries, keeps prepared statements for reuse, runs blocks inside exclusive transactions,
// and brings tables into the shape their column lists describe (creating them, adding columns,
// rebuilding a table whose declared column types changed). It knows nothing of any table's meaning.
//
// Values. A record to write is a dictionary column name -> value; a string binds as UTF-8 text, a
// floating number as a double, any other number (booleans too) as a 64-bit integer, data as a
// blob, the null object as SQL NULL; any other kind is refused. A result row is a dictionary
// column name (as SQLite names the result column) -> value: INTEGER an int64 number, REAL a double
// number, TEXT a string, BLOB data, NULL the null object. A zero-length blob has no value: its key
// is left out of the row (with a warning). Table and column names and SQL fragments are placed
// into statements verbatim: callers pass fixed names only and put values into parameters.
//
// Errors, all of the engine's domain: code 1 an argument is empty or malformed; code 2 the
// connection is closed, a table or required column is missing, or a table holds unlisted NOT NULL
// columns; code 3 SQLite failed. A SQLite failure's description reads
//   Database operation "<operation>" failed with sqlite code <code> and error message "<message>"
// and its monitor context "<operation>,<code>,A" ("NA" when the connection does not have the file
// open for writing; the file is never opened again to find out). It also
// carries SQLite's extended result code under kAPMSqliteResultCodeKey, which
// isDatabaseDamagedError and isTransientError read. Every operation answers false / nothing on
// failure whether or not an error slot was passed; the slot (may be null) only receives the error.
//
// Journal. The database uses write-ahead logging (kept in the file, so other connections and the
// sqlite3 shell use it too) with synchronous = FULL: a transaction is durable once it has
// committed, and a writer killed at any moment leaves every committed transaction behind.
//
// Damaged files. Creation opens the file and runs SQLite's integrity check. Only a file that is
// not a database, is corrupt or fails the check is deleted (with its journal and write-ahead-log
// companions, after the connection is closed) and created again empty; the error of the first
// attempt is still reported, and the replacement is logged (34023, level 1) with the path, the
// bytes that were lost and the error. A write-ahead log whose header is not valid, which SQLite
// would drop without a word together with every transaction in it, is logged (34024, level 1)
// with its path and size before the file is opened. A file that cannot be read for a passing
// reason (busy, an I/O error, a full disk, no permission) is kept, and creation fails with that
// error.
//
// Busy database. Every connection waits for a lock another connection (another process, the
// sqlite3 shell) holds, at most busyTimeout seconds of real time per statement, and then fails
// with SQLITE_BUSY (a passing failure). The wait runs on the caller's thread: stores are used
// from their own serial queues, never from the main thread.
//
// Statement cache: statements with "?" placeholders and statements without WHERE are prepared
// once (persistent) and kept, keyed by their text, until the connection closes.
//
// Threads: not safe for concurrent use; each store is used from one serial queue. Since no two
// threads ever use one connection at once, it is opened without SQLite's connection mutex
// (SQLITE_OPEN_NOMUTEX): every SQLite call on it would otherwise take and release that mutex.
#ifndef MEASUREMENT_STORAGE_APMSQLITESTORE_H_
#define MEASUREMENT_STORAGE_APMSQLITESTORE_H_

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/object.h"

struct sqlite3;
struct sqlite3_stmt;

// User-info key of a SQLite failure: SQLite's extended result code (an int64 number).
inline constexpr const char* kAPMSqliteResultCodeKey = "APMSqliteResultCode";

// Message codes of the store.
enum APMSqliteStoreMessageCode : int64_t {
  kAPMSqliteStoreCodeColumnNameMissing = 34003,
  kAPMSqliteStoreCodeColumnValueMissing = 34004,
  kAPMSqliteStoreCodeAllRecordsFiltered = 34005,
  kAPMSqliteStoreCodeRollbackAfterExceptionFailed = 34009,
  kAPMSqliteStoreCodeRollbackFailed = 34011,
  kAPMSqliteStoreCodeStatementNotCached = 34016,
  kAPMSqliteStoreCodeExcludeFromBackupFailed = 34017,
  kAPMSqliteStoreCodeCloseFailed = 34018,
  kAPMSqliteStoreCodeDeleteFailed = 34019,
  kAPMSqliteStoreCodeUpsertValueType = 34020,
  kAPMSqliteStoreCodeUpdateValueType = 34021,
  kAPMSqliteStoreCodeLastErrorMessageClosed = 34022,
  kAPMSqliteStoreCodeDamagedDatabaseReplaced = 34023,
  kAPMSqliteStoreCodeDamagedWriteAheadLog = 34024,
};

class APMSqliteStore {
 public:
  // A row read or a record to write: column name -> value.
  using Record = platform::Dictionary;
  // Ordered [column name, definition] pairs. A pair named "PRIMARY KEY" is a table constraint
  // whose definition is the parenthesised column list.
  using ColumnInfo = std::vector<std::pair<std::string, std::string>>;
  // Called per fetched row with the number of rows accepted so far; false ends the scan and the
  // row is not returned.
  using RowFilter = std::function<bool(int32_t acceptedCount, const Record& row)>;

  // Longest wait for a lock held by another connection, per statement, in seconds.
  static constexpr double kBusyTimeout = 1.0;

  // Opens (creating the file and its folder when missing) and checks the database at `path`.
  // A damaged file is deleted (logged, 34023) and the open tried once more; *error then still
  // holds the first attempt's error although a store is returned. Nothing on failure.
  // `busyTimeout`: how long each statement waits for a lock held elsewhere (0: not at all).
  static std::shared_ptr<APMSqliteStore> initWithDatabasePath(const std::string& path, platform::Error* error,
                                                              double busyTimeout = kBusyTimeout);
  // Closes the connection.
  ~APMSqliteStore();
  APMSqliteStore(const APMSqliteStore&) = delete;
  APMSqliteStore& operator=(const APMSqliteStore&) = delete;

  // Null once closed.
  sqlite3* sqliteHandle() const {
    markUse();
    return sqliteHandle_;
  }
  const std::string& databasePath() const { return databasePath_; }

  // Whether `error` (or an error beneath it) says that the file is not a database, is corrupt or
  // failed the integrity check.
  static bool isDatabaseDamagedError(const platform::Error& error);
  // Whether `error` (or an error beneath it) is a SQLite failure that may pass: busy or locked,
  // an I/O error, a full disk, no permission, a file that cannot be opened, no memory.
  static bool isTransientError(const platform::Error& error);
  // Whether `error` (or an error beneath it) is SQLite's busy or locked: another connection held
  // a lock past the busy wait.
  static bool isBusyError(const platform::Error& error);

  // ---- lifecycle ----
  bool openAndValidateDatabase(platform::Error* error);
  // Runs "PRAGMA integrity_check"; true only when it answers exactly "ok".
  bool validateDatabaseWithError(platform::Error* error);
  // Finalises every cached statement and closes the connection (once).
  void closeDatabase();
  // Closes, then removes the file and its companions (deleteDatabaseFiles, failures logged as
  // 34019). True when none of them is left.
  bool closeAndDeleteDatabase();
  // Removes the database file at `path` and the "-journal", "-wal" and "-shm" companions SQLite
  // may keep beside it, the companions first: a journal left beside a new, empty database would
  // be taken as its own and rolled back into it. Paths that do not exist are passed over; each
  // removal that fails is handed to `onFailure` (may be empty) and the others still run. True
  // when none of them is left. No connection may have the file open.
  static bool deleteDatabaseFiles(const std::string& path,
                                  const std::function<void(const platform::Error&)>& onFailure);
  void finalizeAndClearStatements();

  // ---- table inspection and maintenance ----
  std::optional<bool> tableExists(const std::string& table, platform::Error* error);
  // Column names in table order; empty for a table that does not exist.
  std::optional<std::vector<std::string>> columnsForTableWithName(const std::string& table, platform::Error* error);
  // Column name -> declared type; columns without a declared type are left out.
  std::optional<std::map<std::string, std::string>> columnInfoForTableWithName(const std::string& table,
                                                                               platform::Error* error);
  bool dropTableWithName(const std::string& table, platform::Error* error);
  bool renameTable(const std::string& oldName, const std::string& toName, platform::Error* error);
  // Copies every row of `source` into `destination`, matching columns by position.
  bool copyContentsFromTable(const std::string& source, const std::string& toTable, platform::Error* error);
  // Copies only the listed columns, by name.
  bool copyContentsFromTable(const std::string& source, const std::string& toTable,
                             const std::vector<std::string>& columnNames, platform::Error* error);
  bool createEmptyTable(const std::string& newTable, const std::string& fromTable, platform::Error* error);

  // ---- records ----
  // INSERT OR REPLACE of the record's columns. A value of a refused kind logs 34020 and fails
  // without an error object.
  bool upsertRecord(const Record& record, const std::string& inTableWithName, platform::Error* error);
  // The same INSERT OR REPLACE, made only while the table holds fewer than `tableLimit` rows, in
  // one statement: whether the row went in (none on a failure).
  std::optional<bool> upsertRecordBelowLimit(const Record& record, const std::string& inTableWithName,
                                             int64_t tableLimit, platform::Error* error);
  // UPDATE of the record's columns in the rows whose `columnName` equals `columnValue`.
  bool updateRecord(const Record& record, const std::string& inTableWithName, const std::string& columnName,
                    const std::optional<platform::Object>& columnValue, platform::Error* error);
  bool updateAllRecordsInTableWithName(const std::string& table, const std::string& columnName,
                                       const std::optional<platform::Object>& columnValue, platform::Error* error);
  // Adds `byValue` to an INTEGER column in the rows that match `condition`.
  bool increaseColumn(const std::string& column, int64_t byValue, const std::string& inTable,
                      const std::string& condition, const platform::Array& parameterValues, platform::Error* error);
  bool deleteRecordFromTableWithName(const std::string& table, const std::string& columnName,
                                     const std::optional<platform::Object>& columnValue, platform::Error* error);
  // The number of deleted rows.
  std::optional<int32_t> deleteRecordsFromTableWithName(const std::string& table, const std::string& condition,
                                                        const platform::Array& parameterValues,
                                                        platform::Error* error);
  bool deleteAllRecordsFromTableWithName(const std::string& table, platform::Error* error);
  std::optional<int64_t> rowCountForTableWithName(const std::string& table, platform::Error* error);
  // Rows whose `columnName` equals `columnValue`; every row when the name is empty or the value
  // missing.
  std::optional<int64_t> rowCountForTableWithName(const std::string& table, const std::string& columnName,
                                                  const std::optional<platform::Object>& columnValue,
                                                  platform::Error* error);

  // ---- queries ----
  // Rows of a SELECT statement, in SQLite's order. A step that fails is an error, never the end
  // of the rows.
  std::optional<std::vector<Record>> recordsForQuery(std::string_view query, const platform::Array& parameterValues,
                                                     platform::Error* error);
  std::optional<std::vector<Record>> recordsForQuery(std::string_view query, const platform::Array& parameterValues,
                                                     platform::Error* error, const RowFilter& withFilter);
  // Steps a statement through the statement cache and hands each row to `readRow`, which reads
  // its columns by position and answers whether to go on (false ends the rows, as their end
  // does). False when the statement could not be prepared or bound, or a step failed ("query
  // records"): a failed step is an error, never the end of the rows.
  bool stepRowsOfQuery(std::string_view query, const platform::Array& parameterValues, platform::Error* error,
                       const std::function<bool(sqlite3_stmt*)>& readRow);
  // The first column of the first row: a number, or the null object for SQL NULL (MAX over an
  // empty table). Nothing on failure (no row, a value that is not a number).
  std::optional<platform::Object> numberForQuery(std::string_view query, const platform::Array& parameterValues,
                                                 platform::Error* error);

  // ---- transactions ----
  // Runs `block` in one exclusive transaction: committed when it answers true; rolled back when
  // it answers false (code 3 "Transaction failed") or throws (the exception is thrown on). A
  // failed commit is rolled back, so the connection is usable again. Transactions do not nest.
  bool performTransactionWithError(platform::Error* error, const std::function<bool()>& block);
  bool beginTransaction();
  bool endTransaction();
  bool rollbackTransaction();
  // A number that moves whenever what this connection wrote may have gone back, or the tables
  // changed shape, or a transaction ended, without a row write to show it: a rollback of a
  // transaction (whoever runs it, SQLite itself after an I/O error too), a ROLLBACK TO a savepoint
  // run through the store, and a CREATE, DROP, ALTER, BEGIN, COMMIT or END run through it. Readers
  // that keep rows read inside a transaction keep them only while it stays the same.
  uint64_t undoGeneration() const { return undoGeneration_; }
  // A number that moves only when what this connection wrote may have gone back or the tables
  // changed shape: every move of undoGeneration except those of a transaction that begins or
  // commits. Readers that keep an answer across their own commits keep it while this stays.
  uint64_t rollbackGeneration() const { return rollbackGeneration_; }
  // Moves both numbers as a return to a savepoint would: for an owner that undid writes of its
  // own with other statements (deleting rows it had just inserted).
  void noteWritesUndone() {
    ++undoGeneration_;
    ++rollbackGeneration_;
  }

  // ---- table ensuring and migration ----
  // Creates the table from its elementary columns when missing, adds missing add-on columns,
  // refuses a table that lacks an elementary column or holds an unlisted NOT NULL column, and
  // then, when `modifyColumnInfo` names new definitions, rebuilds the table in one transaction
  // whenever its declared types differ from the lists, keeping its rows.
  bool ensureTableWithName(const std::string& table, const ColumnInfo& elementaryColumnInfo,
                           const ColumnInfo& addOnColumnInfo,
                           const std::map<std::string, std::string>& modifyColumnInfo, platform::Error* error);
  bool ensureTableWithName(const std::string& table, const ColumnInfo& elementaryColumnInfo,
                           const ColumnInfo& addOnColumnInfo, platform::Error* error);
  // Rebuilds the table when its declared types differ from the lists (the first word of each
  // elementary definition, the whole add-on definition). The rebuild copies the listed columns
  // that the old table has, by name.
  bool ensureSchemaOfTableWithName(const std::string& table, const ColumnInfo& elementaryColumnInfo,
                                   const ColumnInfo& addOnColumnInfo, platform::Error* error);
  // `addOnColumns`: [column name, the ALTER statement that adds it] pairs, run in order for the
  // columns that are missing (the order decides the column order of the table).
  bool ensureTableWithName(const std::string& table, const std::string& createSQL,
                           const std::vector<std::string>& requiredColumnNames, const ColumnInfo& addOnColumns,
                           platform::Error* error);
  std::optional<bool> validateTableWithName(const std::string& table, const std::vector<std::string>& requiredColumnNames,
                                            const ColumnInfo& addOnColumns, platform::Error* error);

  // ---- statement level ----
  // A prepared statement (from the cache or new), parameters bound; null on failure. Hand it
  // back with cleanUpStatement.
  sqlite3_stmt* statementForQuery(std::string_view sql, platform::Error* error);
  sqlite3_stmt* statementForQuery(std::string_view sql, const platform::Array& parameterValues,
                                  platform::Error* error);
  // Resets a cached statement; finalises one that is not cached.
  void cleanUpStatement(sqlite3_stmt* statement, std::string_view forQuery);
  // Exactly one statement (a trailing ";" is allowed).
  sqlite3_stmt* prepareSQL(std::string_view sql, platform::Error* error);
  bool executeSQL(std::string_view sql, platform::Error* error);
  // Runs one statement with parameters through the statement cache (a hot write prepared once),
  // expecting SQLITE_DONE.
  bool executeSQL(std::string_view sql, const platform::Array& parameterValues, platform::Error* error);
  // The same with 64-bit integer parameters bound in order: no value object per parameter, for a
  // write made for every event.
  bool executeSQLWithIntegers(std::string_view sql, std::span<const int64_t> parameterValues, platform::Error* error);
  // A parameter value bound as it is, with no value object made for it: a 64-bit integer, a double,
  // UTF-8 text or bytes (never SQL NULL: an empty `bytes` is a zero-length blob). Text and bytes are
  // bound without a copy: they must stay until the call that binds them returns.
  struct PlainValue {
    enum class Kind { kInteger, kDouble, kText, kBlob };
    Kind kind = Kind::kInteger;
    int64_t integer = 0;
    double real = 0;
    std::string_view bytes;
    static PlainValue ofInteger(int64_t value) { return {Kind::kInteger, value, 0, {}}; }
    static PlainValue ofDouble(double value) { return {Kind::kDouble, 0, value, {}}; }
    static PlainValue ofText(std::string_view value) { return {Kind::kText, 0, 0, value}; }
    static PlainValue ofBlob(std::string_view value) { return {Kind::kBlob, 0, 0, value}; }
  };
  // executeSQL with such values bound in order, for a write made for every event.
  bool executeSQLWithPlainValues(std::string_view sql, std::span<const PlainValue> parameterValues,
                                 platform::Error* error);
  // Steps once, expecting SQLITE_DONE, and always finalises.
  bool executeSQLStatement(sqlite3_stmt* statement, platform::Error* error);
  bool bindValues(const platform::Array& values, sqlite3_stmt* toStatement, platform::Error* error);
  // The value of a result column; nothing for a TEXT or BLOB cell SQLite gives no bytes for.
  std::optional<platform::Object> valueAtColumn(int column, sqlite3_stmt* forStatement);

  // ---- statement gate ----
  // Called with a statement's text before the store prepares, hands out or runs it (not for the
  // whole-transaction ROLLBACK, which runs no table's statement): false refuses the statement, the
  // gate's error in *error (when not null). The owner of the connection uses it to write what it
  // keeps back in memory before a statement that may read or change it. One gate; null removes it.
  using StatementGate = bool (*)(void* context, std::string_view sql, platform::Error* error);
  void setStatementGate(StatementGate gate, void* context) {
    statementGate_ = gate;
    statementGateContext_ = context;
  }

  // ---- error reporting ----
  // Fills *error (when not null) with SQLite's current failure for `operation`.
  void setDatabaseError(platform::Error* error, const std::string& operation);
  std::optional<std::string> errorDescriptionForDatabaseOperation(const std::string& operation);
  std::string monitorContextForDatabaseOperation(const std::string& operation);
  std::optional<std::string> lastErrorMessage();

 private:
  struct PassKey {};

 public:
  APMSqliteStore(PassKey, std::string databasePath, double busyTimeout);

 private:
  // Logs 34024 when the write-ahead log beside the file is there, is not empty and its header is
  // not one SQLite accepts: SQLite drops such a log, and the transactions in it, when it opens.
  void reportDamagedWriteAheadLog();
  // openAndValidateDatabase, telling whether a failure means the file is damaged.
  bool openAndValidate(platform::Error* error, bool* damaged);
  // Puts the open connection in write-ahead-log mode with full syncs.
  bool useWriteAheadLog(platform::Error* error);
  bool rollbackAfterFailure(int64_t failureLogCode);
  // statementForQuery; `copyValues` false binds text and blobs without a copy, for a caller whose
  // values outlive every step of the statement until it is cleaned up (executeSQL). The caller has
  // passed the statement gate (a statement prepared anew passes it again).
  sqlite3_stmt* statementForQuery(std::string_view sql, const platform::Array& parameterValues, bool copyValues,
                                  platform::Error* error);
  bool bindValues(const platform::Array& values, sqlite3_stmt* toStatement, bool copyValues, platform::Error* error);
  // Runs one statement through the statement cache with `count` parameters, `bind(statement,
  // index)` binding the one at that index (from 1) and answering SQLite's result code.
  template <typename Bind>
  bool executeBoundSQL(std::string_view sql, size_t count, const Bind& bind, platform::Error* error);
  // The SQLite failure as an error object (description, monitor context, result code).
  platform::Error databaseError(const std::string& operation);
  void setErrorForResultCode(platform::Error* error, int64_t code, const std::string& description, int resultCode);

  // Adds a prepared statement to the cache under its text.
  void cacheStatement(std::string_view sql, sqlite3_stmt* statement);
  // Moves undoGeneration when `sql` is a ROLLBACK (also TO a savepoint), a schema statement or
  // begins or ends a transaction.
  void noteStatementText(std::string_view sql);
  static void noteRollback(void* store);
  uint64_t undoGeneration_ = 0;
  uint64_t rollbackGeneration_ = 0;

  sqlite3* sqliteHandle_ = nullptr;
#if defined(__SANITIZE_THREAD__)
  // The connection has no mutex of its own: under ThreadSanitizer every use of it writes this,
  // so that two threads using one store at once show up as a race.
  mutable int64_t uses_ = 0;
  void markUse() const { ++uses_; }
#else
  void markUse() const {}
#endif
  // Hashed: every statement of a write looks its text up here, and the texts share long
  // prefixes, which an ordered map compares again at every level.
  // Looked up by the caller's text as it is (no string made for the lookup).
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> statementCache_;
  // Each cached statement -> its text (the key in statementCache_), so that handing a statement
  // back finds its entry without comparing the text against others.
  std::unordered_map<const sqlite3_stmt*, const std::string*> cachedStatementTexts_;
  // The statements last found in the cache, by where the caller's text lies and its length:
  // callers pass the same fixed texts again and again, and a slot is confirmed by comparing the
  // caller's bytes with the cached text (a buffer freed and used again may hold another text of
  // the same length), which costs far less than hashing the whole text. A slot only points into
  // the cache, so it is emptied whenever the cache is.
  struct RecentStatement {
    const char* text = nullptr;
    size_t size = 0;
    const std::string* key = nullptr;
    sqlite3_stmt* statement = nullptr;
  };
  static constexpr size_t kRecentStatementSlots = 64;
  std::array<RecentStatement, kRecentStatementSlots> recentStatements_{};
  RecentStatement& recentStatementSlot(std::string_view sql) {
    const auto where = reinterpret_cast<uintptr_t>(sql.data()) ^ (static_cast<uintptr_t>(sql.size()) << 48);
    return recentStatements_[(where * 0x9E3779B97F4A7C15ull) >> 58];
  }
  static bool holdsText(const RecentStatement& slot, std::string_view sql) {
    return slot.key && slot.key->size() == sql.size() &&
           std::char_traits<char>::compare(slot.key->data(), sql.data(), sql.size()) == 0;
  }
  // The cached statement of this text, or null.
  sqlite3_stmt* cachedStatement(std::string_view sql);
  const std::string databasePath_;
  const double busyTimeout_;
  StatementGate statementGate_ = nullptr;
  void* statementGateContext_ = nullptr;
  bool passesGate(std::string_view sql, platform::Error* error) {
    return !statementGate_ || statementGate_(statementGateContext_, sql, error);
  }
};

#endif  // MEASUREMENT_STORAGE_APMSQLITESTORE_H_
