/*
 * Wraps one SQLite connection on the file at databasePath_. initWithDatabasePath opens the file,
 * checks its integrity, switches it to the write-ahead log and replaces a file it finds damaged;
 * methods that reach the database fail while sqliteHandle_ is null. A statement goes from
 * prepareSQL through a cache keyed by its text, then bindValues, one or more steps, and
 * cleanUpStatement, which resets cached statements and finalizes the rest. Failures become Errors
 * carrying SQLite's extended result code, which the classifiers read even beneath a wrapping
 * error. undoGeneration_ and rollbackGeneration_ move on rollbacks, transaction boundaries and
 * schema changes.
 */
#include "measurement/storage/APMSqliteStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <string_view>
#include <utility>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/NSError+APMAdditions.h"
#include "measurement/storage/APMSqliteVFS.h"
#include "measurement/base/APMStorePaths.h"
#include "platform/foundation/file_system.h"

namespace {

using platform::Array;
using platform::Error;
using platform::Object;

// Codes of the errors built here: bad arguments, a refused operation, and failures SQLite reports,
// which also carry SQLite's own code under kAPMSqliteResultCodeKey.
constexpr int64_t kInvalidArgument = kAPMMeasurementErrorCodeInvalidArgument;
constexpr int64_t kOperationFailed = kAPMMeasurementErrorCodeOperationFailed;
constexpr int64_t kSqliteFailed = kAPMMeasurementErrorCodeConversionFailed;

// The companions SQLite may keep beside a database file.
constexpr const char* kCompanionSuffixes[] = {"-journal", "-wal", "-shm"};

// ASCII case-insensitive substring search that tries each start position in turn. The unsigned
// char casts keep std::tolower defined for bytes above 127, and an empty word is found in any
// text. Example: ("select * from t where id = ?", "WHERE") matches at position 16.
bool containsIgnoringCase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < word.size() &&
           std::tolower(static_cast<unsigned char>(text[i + j])) == std::tolower(static_cast<unsigned char>(word[j]))) {
      ++j;
    }
    if (j == word.size()) return true;
  }
  return false;
}

// A slice exactly as long as the prefix can only match at its start, so this compares the text's
// first bytes with the prefix, ignoring case.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && containsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// The kinds bindValues can bind; the record methods refuse any other kind before building SQL.
bool isBindable(const Object& value) {
  return value.isString() || value.isNumber() || value.isData() || value.isNull();
}

// The SQLite result code an error carries, looking beneath it too.
std::optional<int> resultCodeOf(const Error& error) {
  const Error* current = &error;
  for (int depth = 0; current && depth < 8; ++depth) {
    auto it = current->userInfo().find(kAPMSqliteResultCodeKey);
    if (it != current->userInfo().end() && it->second.asNumber()) {
      return static_cast<int>(it->second.asNumber()->int64Value());
    }
    auto underlying = current->userInfo().find(platform::kUnderlyingErrorKey);
    if (underlying == current->userInfo().end()) break;
    current = underlying->second.instanceAs<Error>().get();
  }
  return std::nullopt;
}

}  // namespace

// Takes the path and the busy timeout in seconds; no connection exists until openAndValidate runs.
APMSqliteStore::APMSqliteStore(PassKey, std::string databasePath, double busyTimeout)
    : databasePath_(std::move(databasePath)), busyTimeout_(busyTimeout) {}

// Closing finalizes the cached statements and ends the rollback hook's use of this object before
// it goes.
APMSqliteStore::~APMSqliteStore() { closeDatabase(); }

// An empty path is refused. Otherwise it reports a damaged write-ahead log, then opens. A failure
// caused by a damaged file is answered by deleting the file and its companions and opening once
// more on an empty database. Any other failure returns nullptr and leaves the data in place.
std::shared_ptr<APMSqliteStore> APMSqliteStore::initWithDatabasePath(const std::string& path, Error* error,
                                                                     double busyTimeout) {
  if (!APMCheckNonZero(path.size(), error, kInvalidArgument, "Received empty database path on init")) return nullptr;
  auto store = std::make_shared<APMSqliteStore>(PassKey{}, path, busyTimeout);
  // Runs before the open, while the log is still as the last run left it.
  store->reportDamagedWriteAheadLog();
  bool damaged = false;
  Error firstError;
  if (store->openAndValidate(&firstError, &damaged)) return store;
  // The first attempt's error stays reported, also when the second attempt succeeds.
  setError(error, firstError);
  // Only a damaged file is given up; a file that failed for a passing reason keeps its data.
  if (!damaged) return nullptr;
  platform::FileSystem& fs = platform::FileSystem::current();
  int64_t lostBytes = 0;
  // Counts the database and its log as lost bytes. A size that cannot be read counts as zero, and
  // the journal and shared-memory files are not counted.
  for (const std::string& file : {path, path + "-wal"}) {
    if (fs.exists(file)) lostBytes += fs.fileSize(file, nullptr).value_or(0);
  }
  // closeAndDeleteDatabase closes first and fails when any file stays; in that case no second open
  // is tried.
  if (!store->closeAndDeleteDatabase()) return nullptr;
  APMLog(1, kAPMSqliteStoreCodeDamagedDatabaseReplaced,
         "Database file is damaged and was deleted to start an empty one. Everything stored in it is lost. "
         "Path, bytes lost, error",
         {Object(path), Object::integer(lostBytes), firstError.toObject()});
  // The second attempt reports nothing through error, which keeps the first attempt's failure; its
  // damaged flag is not read.
  if (store->openAndValidate(nullptr, &damaged)) return store;
  return nullptr;
}

// Only logs; the log file is not touched. It reads the first 32 bytes and checks their length, the
// magic, the version and the header checksum, and any mismatch is logged with the log's whole size
// as bytes lost. An absent, empty or unreadable log is passed over.
void APMSqliteStore::reportDamagedWriteAheadLog() {
  const std::string walPath = databasePath_ + "-wal";
  platform::FileSystem& fs = platform::FileSystem::current();
  if (!fs.exists(walPath)) return;
  const std::optional<int64_t> size = fs.fileSize(walPath, nullptr);
  if (!size || *size <= 0) return;  // an empty log holds nothing
  std::unique_ptr<platform::File> file = fs.open(walPath, platform::OpenOptions{}, nullptr);
  if (!file) return;  // unreadable now: the open reports it
  unsigned char header[32] = {};
  size_t bytesRead = 0;
  if (!file->read(0, header, sizeof header, &bytesRead, nullptr)) return;
  // The header SQLite writes first: magic (its low bit picks the byte order of the checksums),
  // format version 3007000, page size, checkpoint sequence, two salts, and a checksum of the
  // first 24 bytes. SQLite ignores a log whose header does not hold up, with all its frames.
  auto word = [&header](size_t offset) {
    // Reads a big-endian 32-bit word at offset, the order in which every header field is stored.
    return static_cast<uint32_t>(header[offset]) << 24 | static_cast<uint32_t>(header[offset + 1]) << 16 |
           static_cast<uint32_t>(header[offset + 2]) << 8 | static_cast<uint32_t>(header[offset + 3]);
  };
  bool valid = bytesRead == sizeof header && (word(0) & 0xFFFFFFFEu) == 0x377f0682u && word(4) == 3007000u;
  if (valid) {
    const bool bigEndianChecksum = (word(0) & 1u) != 0;
    auto checksumWord = [&](size_t offset) {
      uint32_t value = word(offset);
      // With the low bit clear the checksum words are taken little-endian, so the big-endian value
      // just read is byte-swapped.
      return bigEndianChecksum ? value : __builtin_bswap32(value);
    };
    uint32_t s0 = 0;
    uint32_t s1 = 0;
    // Three rounds over the first 24 bytes, two words at a time, each sum feeding the other.
    // Unsigned addition wraps modulo 2^32, and the resulting pair must equal the words at offsets
    // 24 and 28.
    for (size_t offset = 0; offset < 24; offset += 8) {
      s0 += checksumWord(offset) + s1;
      s1 += checksumWord(offset + 4) + s0;
    }
    valid = s0 == word(24) && s1 == word(28);
  }
  if (valid) return;
  APMLog(1, kAPMSqliteStoreCodeDamagedWriteAheadLog,
         "Write-ahead log of the database is damaged and is dropped. The transactions in it are lost. Path, bytes "
         "lost",
         {Object(walPath), Object::integer(*size)});
}

// Extended codes keep the primary code in their low byte, so the mask makes every extended
// corruption code count as SQLITE_CORRUPT. An error without any result code is not damage.
bool APMSqliteStore::isDatabaseDamagedError(const Error& error) {
  std::optional<int> code = resultCodeOf(error);
  if (!code) return false;
  int primary = *code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// True when the database or a table was held by a lock as the call failed, including when the code
// sits beneath a wrapping error.
bool APMSqliteStore::isBusyError(const Error& error) {
  std::optional<int> code = resultCodeOf(error);
  return code && ((*code & 0xff) == SQLITE_BUSY || (*code & 0xff) == SQLITE_LOCKED);
}

// Primary codes where trying again later may succeed: locks, I/O errors and full disks,
// permissions, memory, interrupts and protocol races. Every other code, the damage codes included,
// and an error without a code are not transient.
bool APMSqliteStore::isTransientError(const Error& error) {
  std::optional<int> code = resultCodeOf(error);
  if (!code) return false;
  switch (*code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_NOMEM:
    case SQLITE_INTERRUPT:
    case SQLITE_PROTOCOL:
      return true;
    default:
      return false;
  }
}

// ---- lifecycle ----

bool APMSqliteStore::openAndValidateDatabase(Error* error) {
  // Same as openAndValidate, for callers that do not need to know whether the file was damaged.
  bool damaged = false;
  return openAndValidate(error, &damaged);
}

// Every failure closes the connection again, so after this returns sqliteHandle_ is non-null only
// for a connection that is open, passed the integrity check and is in write-ahead log mode.
// damaged tells initWithDatabasePath whether deleting the file can help.
bool APMSqliteStore::openAndValidate(Error* error, bool* damaged) {
  *damaged = false;
  platform::FileSystem& fs = platform::FileSystem::current();
  // Files carry no immutable flag on this platform, so there is none to clear.
  if (!fs.exists(databasePath_)) {
    std::string parent = platform::parentPath(databasePath_);
    // A path with no parent part needs no directory. Failing to create the parent fails the open
    // with that error.
    if (!parent.empty() && !fs.createDirectories(parent, error)) return false;
  }
  // Reopening first closes the connection being replaced and finalizes its cached statements.
  if (sqliteHandle_) closeDatabase();

  // SQLITE_OPEN_NOMUTEX leaves the connection without its own locking, so the store must be used
  // from one thread at a time. File access goes through the VFS that APMSqliteVFS names.
  int rc = sqlite3_open_v2(databasePath_.c_str(), &sqliteHandle_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, APMSqliteVFS::name());
  if (rc == SQLITE_OK) {
    // A lock another connection holds is waited for (bounded) rather than failing at once.
    sqlite3_busy_timeout(sqliteHandle_, static_cast<int>(std::max(0.0, busyTimeout_) * 1000));
    // Every rollback of a whole transaction, also one SQLite makes by itself, moves the undo
    // generation. The connection closes before this object goes.
    sqlite3_rollback_hook(sqliteHandle_, &APMSqliteStore::noteRollback, this);
  } else {
    // SQLite usually hands back a handle even when opening fails, and its message says why. Only
    // when no handle could be allocated is rc all there is.
    if (sqliteHandle_) {
      setDatabaseError(error, "initialize sqlite handle");
    } else {
      setErrorForResultCode(error, kSqliteFailed, "Failed to allocate sqlite handle", rc);
    }
    *damaged = (rc & 0xff) == SQLITE_NOTADB || (rc & 0xff) == SQLITE_CORRUPT;
    // Only a file that is not a database or is corrupt counts as damaged; other failures, such as
    // a busy or unreadable file, keep it. The handle from a failed open must still be closed to
    // free it.
    closeDatabase();
    return false;
  }

  Error backupError;
  // A failure to exclude the file from backup is logged and does not stop the open.
  if (!APMExcludeFromBackup(databasePath_, &backupError)) {
    APMLog(4, kAPMSqliteStoreCodeExcludeFromBackupFailed, "Failed to exclude database file from backup",
        {backupError.toObject()});
  }

  Error validationError;
  // The log mode is set only after the integrity check passed. Either failure ends up in
  // validationError, whose result code decides damaged.
  if (!validateDatabaseWithError(&validationError) || !useWriteAheadLog(&validationError)) {
    *damaged = isDatabaseDamagedError(validationError);
    setError(error, std::move(validationError));
    closeDatabase();
    return false;
  }
  return true;
}

bool APMSqliteStore::useWriteAheadLog(Error* error) {
  // A commit appends to the log and syncs it once, where the rollback journal is created, synced,
  // the database written and synced, and the journal removed: several times the commits per
  // second. synchronous = FULL keeps every commit durable when it returns. The mode is kept in
  // the file, so later opens (and the sqlite3 shell) use the log too.
  sqlite3_stmt* statement = nullptr;
  // The first failing call stops the chain. sqlite3_finalize below accepts the null statement left
  // when preparing fails.
  bool ok = sqlite3_exec(sqliteHandle_, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(sqliteHandle_, "PRAGMA journal_mode = WAL", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW;
  // SQLite answers the mode it ended up in; anything but "wal" (a connection elsewhere still in a
  // transaction, say) is a failure too.
  const unsigned char* mode = ok ? sqlite3_column_text(statement, 0) : nullptr;
  // The mode text is read before the statement is finalized, since finalizing frees it.
  ok = mode && std::string_view(reinterpret_cast<const char*>(mode)) == "wal";
  if (!ok) setDatabaseError(error, "use write-ahead log");
  sqlite3_finalize(statement);
  return ok;
}

bool APMSqliteStore::validateDatabaseWithError(Error* error) {
  if (!APMCheckNotNull(sqliteHandle_, error, kOperationFailed, "Validate database failed. Database not open.")) {
    return false;
  }
  sqlite3_stmt* statement = nullptr;
  bool ok = false;
  bool checkFailed = false;  // the check ran and found damage
  // If preparing or stepping fails, the error carries the connection's own code, such as
  // SQLITE_NOTADB for a file that is no database, which isDatabaseDamagedError still sees as
  // damage.
  if (sqlite3_prepare_v2(sqliteHandle_, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK) {
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      ok = sqlite3_column_count(statement) == 1 && text && std::string_view(reinterpret_cast<const char*>(text)) == "ok";
      checkFailed = !ok;
    }
  }
  if (!ok) {
    Error failure = databaseError("validate database");
    // A check that answered with findings is corruption, whatever SQLite's last call reported.
    if (checkFailed) {
      // The added SQLITE_CORRUPT code is what lets isDatabaseDamagedError, and through it
      // initWithDatabasePath, act on the findings.
      platform::Dictionary userInfo = failure.userInfo();
      userInfo[kAPMSqliteResultCodeKey] = Object::integer(SQLITE_CORRUPT);
      failure = Error(failure.domain(), failure.code(), std::move(userInfo));
    }
    setError(error, std::move(failure));
  }
  sqlite3_finalize(statement);
  return ok;
}

// Finalizes the cached statements first, because sqlite3_close refuses while any statement remains
// unfinalized. The handle is cleared in either case, so no later call uses it.
void APMSqliteStore::closeDatabase() {
  if (!sqliteHandle_) return;
  finalizeAndClearStatements();
  int rc = sqlite3_close(sqliteHandle_);
  if (rc != SQLITE_OK) {
    APMLog(1, kAPMSqliteStoreCodeCloseFailed, "Failed to close database. Got error code", {Object::integer(rc)});
    // Statements someone else still holds keep the connection alive; it goes with the last one.
    sqlite3_close_v2(sqliteHandle_);
  }
  sqliteHandle_ = nullptr;
}

// Returns true when every file that existed was removed; each removal failure is logged.
bool APMSqliteStore::closeAndDeleteDatabase() {
  closeDatabase();
  return deleteDatabaseFiles(databasePath_, [](const Error& error) {
    APMLog(1, kAPMSqliteStoreCodeDeleteFailed, "Failed to delete database. Error", {error.toObject()});
  });
}

// Removes the journal, log and shared-memory companions before the database file and skips any
// that do not exist. It keeps going after a failure so that each file is tried, reports each
// failure to onFailure when one is given, and returns false if any removal failed.
bool APMSqliteStore::deleteDatabaseFiles(const std::string& path, const std::function<void(const Error&)>& onFailure) {
  platform::FileSystem& fs = platform::FileSystem::current();
  std::vector<std::string> paths;
  for (const char* suffix : kCompanionSuffixes) paths.push_back(path + suffix);
  paths.push_back(path);
  bool ok = true;
  for (const std::string& file : paths) {
    if (!fs.exists(file)) continue;
    Error error;
    if (!fs.removeItem(file, &error)) {
      if (onFailure) onFailure(error);
      ok = false;
    }
  }
  return ok;
}

// Finalizes every cached statement, then empties the recent slots and the reverse map along with
// the cache, since they point at cache keys and statements that stop existing here.
void APMSqliteStore::finalizeAndClearStatements() {
  for (auto& [sql, statement] : statementCache_) sqlite3_finalize(statement);
  recentStatements_.fill(RecentStatement{});
  cachedStatementTexts_.clear();
  statementCache_.clear();
}

// Only the first statement cached under a text is kept. The reverse map points at the cache's own
// key string, so cleanUpStatement can compare a returned statement's text without a second copy.
void APMSqliteStore::cacheStatement(std::string_view sql, sqlite3_stmt* statement) {
  auto [entry, inserted] = statementCache_.emplace(std::string(sql), statement);
  if (inserted) cachedStatementTexts_.emplace(statement, &entry->first);
}

// First tries the slot that recentStatementSlot picks for this text. When the caller passes the
// same buffer and length as last time and holdsText agrees, the slot's statement comes back
// without a lookup. Otherwise the cache is searched by text and a hit refreshes the slot; a miss
// returns nullptr.
sqlite3_stmt* APMSqliteStore::cachedStatement(std::string_view sql) {
  RecentStatement& slot = recentStatementSlot(sql);
  if (slot.text == sql.data() && slot.size == sql.size() && holdsText(slot, sql)) return slot.statement;
  auto cached = statementCache_.find(sql);
  if (cached == statementCache_.end()) return nullptr;
  slot = RecentStatement{sql.data(), sql.size(), &cached->first, cached->second};
  return cached->second;
}

// ---- statements ----

sqlite3_stmt* APMSqliteStore::prepareSQL(std::string_view sql, Error* error) {
  // Compiles exactly one statement from sql, after the argument checks and passesGate, which can
  // refuse the text with its own error. The caller owns the result and must finalize it or hand it
  // to the cache.
  markUse();
  if (!APMCheckNonZero(sql.size(), error, kInvalidArgument, "Received empty SQL string to prepare")) return nullptr;
  if (!APMCheckNotNull(sqliteHandle_, error, kOperationFailed, "Prepare SQL failed. Database not open.")) {
    return nullptr;
  }
  if (!passesGate(sql, error)) return nullptr;
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  int rc = SQLITE_ERROR;
  // sqlite3_libversion_number gives 3.20.0 as 3020000. From that release on, prepare_v3 is tried
  // first with SQLITE_PREPARE_PERSISTENT, which suits statements the cache keeps for long. Any
  // failure retries with prepare_v2, whose error then stands.
  if (sqlite3_libversion_number() >= 3020000) {
    // The length is passed, so sql need not end in a NUL.
    rc = sqlite3_prepare_v3(sqliteHandle_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                            &statement, &tail);
  }
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    statement = nullptr;
    rc = sqlite3_prepare_v2(sqliteHandle_, sql.data(), static_cast<int>(sql.size()), &statement, &tail);
  }
  if (rc != SQLITE_OK || !statement) {
    // A text of only comments or blanks compiles to no statement at all.
    if (rc == SQLITE_OK) {
      APMSetError(error, kInvalidArgument, "Received empty SQL string to prepare");
    } else {
      setDatabaseError(error, "prepare statement");
    }
    sqlite3_finalize(statement);
    return nullptr;
  }
  // tail points just past the first statement. Any text left before the end of sql or a NUL byte
  // is a second statement, so "SELECT 1; SELECT 2" is finalized and refused.
  if (tail && tail != sql.data() + sql.size() && *tail != '\0') {
    sqlite3_finalize(statement);
    APMSetError(error, kInvalidArgument, "Query contained more than one SQL statement.");
    return nullptr;
  }
  return statement;
}

// Passes no values, so nothing is bound.
sqlite3_stmt* APMSqliteStore::statementForQuery(std::string_view sql, Error* error) {
  return statementForQuery(sql, Array{}, error);
}

// Runs passesGate once here and binds copies of the values, so the caller's values need not
// outlive the call.
sqlite3_stmt* APMSqliteStore::statementForQuery(std::string_view sql, const Array& parameterValues, Error* error) {
  if (!passesGate(sql, error)) return nullptr;
  return statementForQuery(sql, parameterValues, /*copyValues=*/true, error);
}

// Returns the cached statement for sql or prepares one, then binds parameterValues in order to ?1,
// ?2 and so on. The caller steps it and must hand it back to cleanUpStatement with the same text.
sqlite3_stmt* APMSqliteStore::statementForQuery(std::string_view sql, const Array& parameterValues, bool copyValues,
                                                Error* error) {
  markUse();
  sqlite3_stmt* statement = cachedStatement(sql);
  if (!statement) {
    if (!APMCheckNotNull(sqliteHandle_, error, kOperationFailed, "Statement for query failed. Database not open.")) {
      return nullptr;
    }
    // Text with placeholders must come with values. Its statement is always cached, because the
    // text stays the same from call to call.
    if (sql.find('?') != std::string::npos) {
      if (!APMCheckNonZero(parameterValues.size(), error, kInvalidArgument, "Received empty parameters")) {
        return nullptr;
      }
      statement = prepareSQL(sql, error);
      if (!statement) return nullptr;
      cacheStatement(sql, statement);
    } else {
      statement = prepareSQL(sql, error);
      if (!statement) return nullptr;
      // Text without placeholders is cached only when it has no WHERE; an uncached statement is
      // finalized by cleanUpStatement after use. Example: "DELETE FROM t" is kept, while "DELETE
      // FROM t WHERE id = 3" is prepared anew each time.
      if (!containsIgnoringCase(sql, "WHERE")) cacheStatement(sql, statement);
    }
  }
  // A failed bind hands the statement to cleanUpStatement to be reset or finalized before nullptr
  // is returned.
  if (!parameterValues.empty() && !bindValues(parameterValues, statement, copyValues, error)) {
    cleanUpStatement(statement, sql);
    return nullptr;
  }
  return statement;
}

// A cached statement is reset and its bindings cleared, so its next use starts from the first row
// and holds no pointer to values bound without copying. A statement the cache does not hold under
// this text is finalized, and a null statement is ignored.
void APMSqliteStore::cleanUpStatement(sqlite3_stmt* statement, std::string_view forQuery) {
  markUse();
  if (!statement) return;
  // The usual case: the statement handed back is the one cached under this text, most often the
  // one just looked up.
  if (const RecentStatement& recent = recentStatementSlot(forQuery);
      recent.statement == statement && holdsText(recent, forQuery)) {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return;
  }
  // The reverse map answers for a cached statement the recent slot does not hold, by comparing the
  // cache key with forQuery.
  auto known = cachedStatementTexts_.find(statement);
  if (known != cachedStatementTexts_.end() && *known->second == forQuery) {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return;
  }
  auto cached = statementCache_.find(forQuery);
  // Not cached under this text: the statement belongs to the caller alone and is finalized.
  if (cached == statementCache_.end()) {
    sqlite3_finalize(statement);
    return;
  }
  if (cached->second != statement) {
    APMLog(5, kAPMSqliteStoreCodeStatementNotCached, "Statement is not the same one in the cache");
  }
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
}

// SQLite calls this on each rollback of a transaction, with the store pointer registered in
// openAndValidate as its argument.
void APMSqliteStore::noteRollback(void* store) {
  auto* self = static_cast<APMSqliteStore*>(store);
  ++self->undoGeneration_;
  ++self->rollbackGeneration_;
}

// Keeps the generation counters in step with statements run by text. It skips leading spaces, tabs
// and newlines, then uses the first letter to choose one or two keywords to compare. Examples: "
// Drop table t" moves both counters, "COMMIT" and "BEGIN" move only undoGeneration_, and "DELETE
// FROM t" moves neither.
void APMSqliteStore::noteStatementText(std::string_view sql) {
  size_t start = 0;
  while (start < sql.size() && (sql[start] == ' ' || sql[start] == '\n' || sql[start] == '\t')) ++start;
  if (start == sql.size()) return;
  // A transaction that ends or begins by hand also ends what was known inside the one before:
  // another connection may commit in between. Most statements begin with none of these words'
  // letters, and each letter has one or two words to compare.
  const std::string_view text = sql.substr(start);
  const auto beginsWith = [&text](std::string_view word) { return startsWithIgnoringCase(text, word); };
  bool ends = false;
  // A rollback or a change of the tables' shape, as opposed to a transaction that begins or ends.
  bool undoes = false;
  // OR with 0x20 lowercases an ASCII letter, so 'D' and 'd' reach the same case.
  switch (text[0] | 0x20) {
    case 'r':
      undoes = beginsWith("ROLLBACK");
      break;
    case 'd':
      undoes = beginsWith("DROP");
      break;
    case 'a':
      undoes = beginsWith("ALTER");
      break;
    case 'c':
      undoes = beginsWith("CREATE");
      // CREATE is tested first because both words begin with 'c'.
      ends = !undoes && beginsWith("COMMIT");
      break;
    case 'e':
      ends = beginsWith("END");
      break;
    case 'b':
      ends = beginsWith("BEGIN");
      break;
    default:
      break;
  }
  if (ends || undoes) ++undoGeneration_;
  if (undoes) ++rollbackGeneration_;
}

// Prepares a fresh statement and hands it to executeSQLStatement, which notes its text and
// finalizes it; nothing here is cached or bound.
bool APMSqliteStore::executeSQL(std::string_view sql, Error* error) {
  if (!APMCheckNonZero(sql.size(), error, kInvalidArgument, "Received empty SQL string to execute")) return false;
  if (!APMCheckNotNull(sqliteHandle_, error, kOperationFailed, "Execute SQL failed. Database not open.")) {
    return false;
  }
  sqlite3_stmt* statement = prepareSQL(sql, error);
  if (!statement) return false;
  return executeSQLStatement(statement, error);
}

// Runs a statement with values through the cache and expects it to finish without rows.
bool APMSqliteStore::executeSQL(std::string_view sql, const Array& parameterValues, Error* error) {
  if (!APMCheckNonZero(sql.size(), error, kInvalidArgument, "Received empty SQL string to execute")) return false;
  if (!APMCheckNotNull(sqliteHandle_, error, kOperationFailed, "Execute SQL failed. Database not open.")) {
    return false;
  }
  // The gate goes before the text is noted: what it writes belongs before this statement.
  if (!passesGate(sql, error)) return false;
  noteStatementText(sql);
  // The values stay until the statement is cleaned up below, which drops its bindings.
  sqlite3_stmt* statement = statementForQuery(sql, parameterValues, /*copyValues=*/false, error);
  if (!statement) return false;
  // SQLITE_DONE is the only success: SQLITE_ROW from a query fails here like any error code, with
  // the connection's message.
  bool ok = sqlite3_step(statement) == SQLITE_DONE;
  if (!ok) setDatabaseError(error, "execute statement");
  cleanUpStatement(statement, sql);
  return ok;
}

// Shared body of the typed execute methods: checks, gate, noting the text, the cached or new
// statement, then bind(statement, i) for i from 1 to count, one step, and clean-up. count must be
// at least one. A count above the statement's parameters fails when SQLite refuses the extra
// index.
template <typename Bind>
bool APMSqliteStore::executeBoundSQL(std::string_view sql, size_t count, const Bind& bind, Error* error) {
  if (!APMCheckNonZero(sql.size(), error, kInvalidArgument, "Received empty SQL string to execute")) return false;
  if (!APMCheckNotNull(sqliteHandle_, error, kOperationFailed, "Execute SQL failed. Database not open.")) {
    return false;
  }
  if (!APMCheckNonZero(count, error, kInvalidArgument, "Received empty parameters")) return false;
  if (!passesGate(sql, error)) return false;
  noteStatementText(sql);
  markUse();
  sqlite3_stmt* statement = cachedStatement(sql);
  if (!statement) {
    statement = prepareSQL(sql, error);
    if (!statement) return false;
    // Kept as statementForQuery keeps it.
    if (sql.find('?') != std::string::npos || !containsIgnoringCase(sql, "WHERE")) cacheStatement(sql, statement);
  }
  // Parameters given no value read as NULL, as with bindValues.
  if (static_cast<int64_t>(count) < sqlite3_bind_parameter_count(statement)) sqlite3_clear_bindings(statement);
  bool ok = true;
  for (size_t i = 0; i < count && ok; ++i) {
    // The first failing bind stops binding and skips the step.
    if (bind(statement, static_cast<int>(i) + 1) != SQLITE_OK) {
      setDatabaseError(error, "bind values");
      ok = false;
    }
  }
  if (ok) {
    ok = sqlite3_step(statement) == SQLITE_DONE;
    if (!ok) setDatabaseError(error, "execute statement");
  }
  cleanUpStatement(statement, sql);
  return ok;
}

bool APMSqliteStore::executeSQLWithIntegers(std::string_view sql, std::span<const int64_t> parameterValues,
                                           Error* error) {
  return executeBoundSQL(
      sql, parameterValues.size(),
      [&](sqlite3_stmt* statement, int index) {
        // SQLite numbers parameters from 1, while the span counts from 0.
        return sqlite3_bind_int64(statement, index, parameterValues[index - 1]);
      },
      error);
}

// Binds each value by its kind without copying. SQLITE_STATIC is enough because the span stays
// alive through the step, and cleanUpStatement clears the bindings before this returns.
bool APMSqliteStore::executeSQLWithPlainValues(std::string_view sql, std::span<const PlainValue> parameterValues,
                                              Error* error) {
  return executeBoundSQL(
      sql, parameterValues.size(),
      [&](sqlite3_stmt* statement, int index) {
        const PlainValue& value = parameterValues[index - 1];
        switch (value.kind) {
          case PlainValue::Kind::kInteger:
            return sqlite3_bind_int64(statement, index, value.integer);
          case PlainValue::Kind::kDouble:
            return sqlite3_bind_double(statement, index, value.real);
          case PlainValue::Kind::kText:
            return sqlite3_bind_text(statement, index, value.bytes.data(), static_cast<int>(value.bytes.size()),
                                     SQLITE_STATIC);
          case PlainValue::Kind::kBlob: {
            // A non-null pointer keeps an empty value a zero-length blob rather than NULL.
            static const char kEmpty = 0;
            return sqlite3_bind_blob(statement, index, value.bytes.empty() ? &kEmpty : value.bytes.data(),
                                     static_cast<int>(value.bytes.size()), SQLITE_STATIC);
          }
        }
        // Reached only by a kind the switch does not name. SQLITE_MISUSE makes the bind fail with
        // the "bind values" error.
        return SQLITE_MISUSE;
      },
      error);
}

// Takes ownership: after the null check, the statement is finalized on every path, so it must not
// be one the cache holds. Its text is noted for the generation counters before the step.
bool APMSqliteStore::executeSQLStatement(sqlite3_stmt* statement, Error* error) {
  if (!APMCheckNotNull(statement, error, kInvalidArgument, "Execute SQL statement failed. Statement is NULL.")) {
    return false;
  }
  if (!APMCheckNotNull(sqliteHandle_, error, kOperationFailed, "Execute SQL statement failed. Database not open.")) {
    sqlite3_finalize(statement);
    return false;
  }
  // sqlite3_sql gives back the text the statement was prepared from.
  if (const char* text = sqlite3_sql(statement)) noteStatementText(text);
  bool ok = sqlite3_step(statement) == SQLITE_DONE;
  if (!ok) setDatabaseError(error, "execute statement");
  sqlite3_finalize(statement);
  return ok;
}

bool APMSqliteStore::bindValues(const Array& values, sqlite3_stmt* toStatement, Error* error) {
  // Copies each value into SQLite, so the caller may drop its values right after.
  return bindValues(values, toStatement, /*copyValues=*/true, error);
}

// Binds values[i] to parameter i + 1: data as a blob, a floating number as a double, any other
// number as a 64-bit integer, a string as text and null as NULL. Binding goes on after a failure,
// so one bad value fails the call yet leaves the others bound. Example: ["ab", 3, 1.5] binds text,
// the integer 3 and the double 1.5.
bool APMSqliteStore::bindValues(const Array& values, sqlite3_stmt* toStatement, bool copyValues, Error* error) {
  // With copyValues false the values must outlive the step, which is why cleanUpStatement clears
  // the bindings afterwards.
  const sqlite3_destructor_type keep = copyValues ? SQLITE_TRANSIENT : SQLITE_STATIC;
  if (!APMCheckNotNull(toStatement, error, kInvalidArgument, "Failed to bind to NULL statement")) return false;
  // Every earlier binding goes. When a value is given for every parameter, each is replaced below
  // (a value of a refused kind binds NULL), so clearing them all first is needed only when some
  // parameters get no value.
  if (static_cast<int64_t>(values.size()) < sqlite3_bind_parameter_count(toStatement)) {
    sqlite3_clear_bindings(toStatement);
  }
  bool ok = true;
  for (size_t i = 0; i < values.size(); ++i) {
    const Object& value = values[i];
    int index = static_cast<int>(i) + 1;
    int rc = SQLITE_MISUSE;
    if (const platform::Data* data = value.asData()) {
      // A non-null pointer keeps an empty value a zero-length blob rather than NULL.
      static const unsigned char kEmpty = 0;
      rc = sqlite3_bind_blob(toStatement, index, data->empty() ? &kEmpty : data->data(),
                             static_cast<int>(data->size()), keep);
    } else if (const platform::Number* number = value.asNumber()) {
      rc = number->isFloating() ? sqlite3_bind_double(toStatement, index, number->doubleValue())
                                : sqlite3_bind_int64(toStatement, index, number->int64Value());
    } else if (const std::string* text = value.asString()) {
      rc = sqlite3_bind_text(toStatement, index, text->data(), static_cast<int>(text->size()), keep);
    } else if (value.isNull()) {
      rc = sqlite3_bind_null(toStatement, index);
    }
    if (rc != SQLITE_OK) {
      setDatabaseError(error, "bind values");
      ok = false;
      // SQLite leaves NULL behind a bind it refuses; a refused kind leaves NULL too.
      if (rc == SQLITE_MISUSE) sqlite3_bind_null(toStatement, index);
    }
  }
  return ok;
}

// Converts the column in the current row by its storage class: integer, double, text, blob, and
// NULL for anything else. A null pointer from SQLite for text or a blob reads as nullopt.
std::optional<Object> APMSqliteStore::valueAtColumn(int column, sqlite3_stmt* forStatement) {
  switch (sqlite3_column_type(forStatement, column)) {
    case SQLITE_INTEGER:
      return Object::integer(sqlite3_column_int64(forStatement, column));
    case SQLITE_FLOAT:
      return Object::number(sqlite3_column_double(forStatement, column));
    case SQLITE_TEXT: {
      const unsigned char* text = sqlite3_column_text(forStatement, column);
      if (!text) return std::nullopt;
      // The length is asked after the pointer, since SQLite measures the form last fetched; text
      // with embedded NULs keeps them.
      return Object(std::string(reinterpret_cast<const char*>(text),
                                static_cast<size_t>(sqlite3_column_bytes(forStatement, column))));
    }
    case SQLITE_BLOB: {
      const void* bytes = sqlite3_column_blob(forStatement, column);
      if (!bytes) return std::nullopt;
      return Object::data(std::string_view(static_cast<const char*>(bytes),
                                           static_cast<size_t>(sqlite3_column_bytes(forStatement, column))));
    }
    default:
      return Object::null();
  }
}

// ---- records ----

bool APMSqliteStore::upsertRecord(const Record& record, const std::string& inTableWithName, Error* error) {
  // Builds "INSERT OR REPLACE INTO t (a, b) VALUES (?, ?);" from the record's pairs in their order
  // and binds the values without copying, so a row that conflicts on a unique key is replaced. A
  // value of a kind isBindable refuses is logged, and the call returns false.
  if (!APMCheckNonZero(record.size(), error, kInvalidArgument, "Received empty record for upsert")) return false;
  if (!APMCheckNonZero(inTableWithName.size(), error, kInvalidArgument, "Received empty table name for upsert")) {
    return false;
  }
  if (!APMCheckNotNull(sqliteHandle_, error, kOperationFailed, "Upsert record failed. Database not open.")) {
    return false;
  }
  // The statement of a record's shape is prepared once and kept (the shapes are few).
  std::string names;
  std::string placeholders;
  Array values;
  for (const auto& [name, value] : record) {
    if (!isBindable(value)) {
      APMLog(4, kAPMSqliteStoreCodeUpsertValueType, "Record has value of unexpected type");
      return false;
    }
    names += name + ", ";
    placeholders += "?, ";
    values.push_back(value);
  }
  // Removes the trailing ", " from both lists; the check above guarantees the record is not empty.
  names.resize(names.size() - 2);
  placeholders.resize(placeholders.size() - 2);
  return executeSQL("INSERT OR REPLACE INTO " + inTableWithName + " (" + names + ") VALUES (" + placeholders + ");",
                    values, error);
}

// Inserts the record only while the table holds fewer rows than tableLimit. It returns true when a
// row was written, false when the table was full, and nullopt on an error or refused value.
// Example: with a limit of 100 and 100 rows, the SELECT yields no row, nothing changes, and the
// answer is false; a record that would replace an existing row is refused the same way.
std::optional<bool> APMSqliteStore::upsertRecordBelowLimit(const Record& record, const std::string& inTableWithName,
                                                           int64_t tableLimit, Error* error) {
  if (!APMCheckNonZero(record.size(), error, kInvalidArgument, "Received empty record for upsert")) return std::nullopt;
  if (!APMCheckNonZero(inTableWithName.size(), error, kInvalidArgument, "Received empty table name for upsert")) {
    return std::nullopt;
  }
  if (!APMCheckNotNull(sqliteHandle_, error, kOperationFailed, "Upsert record failed. Database not open.")) {
    return std::nullopt;
  }
  std::string names;
  std::string placeholders;
  Array values;
  values.reserve(record.size() + 1);
  for (const auto& [name, value] : record) {
    if (!isBindable(value)) {
      APMLog(4, kAPMSqliteStoreCodeUpsertValueType, "Record has value of unexpected type");
      return std::nullopt;
    }
    names += name + ", ";
    placeholders += "?, ";
    values.push_back(value);
  }
  names.resize(names.size() - 2);
  placeholders.resize(placeholders.size() - 2);
  // The limit is bound last, to the final ? of the count test.
  values.push_back(Object::integer(tableLimit));
  // The count is taken by the statement that inserts: nothing can come between the two.
  if (!executeSQL("INSERT OR REPLACE INTO " + inTableWithName + " (" + names + ") SELECT " + placeholders +
                      " WHERE (SELECT count(*) FROM " + inTableWithName + ") < ?",
                  values, error)) {
    return std::nullopt;
  }
  // sqlite3_changes still reports the insert after cleanUpStatement's reset.
  return sqlite3_changes(sqliteHandle_) > 0;
}

// Builds "UPDATE t SET a=?,b=? WHERE col=?" and binds the record's values followed by columnValue.
// Example: {a:1, b:2} with id 5 binds [1, 2, 5]. A null object passes the nil check but matches no
// row, because = is never true against NULL.
bool APMSqliteStore::updateRecord(const Record& record, const std::string& inTableWithName,
                                  const std::string& columnName, const std::optional<Object>& columnValue,
                                  Error* error) {
  if (!APMCheckNonZero(record.size(), error, kInvalidArgument, "Empty record for update") ||
      !APMCheckNonZero(inTableWithName.size(), error, kInvalidArgument, "Empty table name for update") ||
      !APMCheckNonZero(columnName.size(), error, kInvalidArgument, "Empty column name for update") ||
      !APMCheckNotNil(columnValue, error, kInvalidArgument, "Nil column value for update") ||
      !APMCheckNotNull(sqliteHandle_, error, kOperationFailed, "Update record failed. Database not open.")) {
    return false;
  }
  // The statement of a record's shape is prepared once and kept (the shapes are few).
  std::string assignments;
  Array values;
  for (const auto& [name, value] : record) {
    if (!isBindable(value)) {
      APMLog(4, kAPMSqliteStoreCodeUpdateValueType, "Record has value of unexpected type (update)");
      APMSetError(error, kInvalidArgument, "Failed to bind parameter of unexpected type to update statement");
      return false;
    }
    assignments += name + "=?,";
    values.push_back(value);
  }
  // Drops the comma after the last assignment.
  assignments.pop_back();
  values.push_back(*columnValue);
  return executeSQL("UPDATE " + inTableWithName + " SET " + assignments + " WHERE " + columnName + "=?", values, error);
}

// Sets one column to one value in every row. The text has a placeholder and no varying part, so
// its statement is cached.
bool APMSqliteStore::updateAllRecordsInTableWithName(const std::string& table, const std::string& columnName,
                                                     const std::optional<Object>& columnValue, Error* error) {
  if (!APMCheckNonZero(table.size(), error, kInvalidArgument, "Empty table name for update") ||
      !APMCheckNonZero(columnName.size(), error, kInvalidArgument, "Empty column name for update") ||
      !APMCheckNotNil(columnValue, error, kInvalidArgument, "Nil column value for update") ||
      !APMCheckNotNull(sqliteHandle_, error, kOperationFailed, "Update record failed. Database not open.")) {
    return false;
  }
  const std::string sql = "UPDATE " + table + " SET " + columnName + "=?";
  sqlite3_stmt* statement = statementForQuery(sql, Array{*columnValue}, error);
  if (!statement) return false;
  bool ok = sqlite3_step(statement) == SQLITE_DONE;
  if (!ok) setDatabaseError(error, "update all records value");
  cleanUpStatement(statement, sql);
  return ok;
}

bool APMSqliteStore::increaseColumn(const std::string& column, int64_t byValue, const std::string& inTable,
                                    const std::string& condition, const Array& parameterValues, Error* error) {
  if (!APMCheckNonZero(inTable.size(), error, kInvalidArgument, "Empty table name for increase column") ||
      !APMCheckNonZero(column.size(), error, kInvalidArgument, "Empty column name for increase column") ||
      !APMCheckNonZero(condition.size(), error, kInvalidArgument, "Empty condition for increase column") ||
      !APMCheckNotNull(sqliteHandle_, error, kOperationFailed, "Increase column failed. Database not open.")) {
    return false;
  }
  std::optional<std::map<std::string, std::string>> info = columnInfoForTableWithName(inTable, error);
  if (!info) return false;
  auto type = info->find(column);
  if (!APMCheckTrue(type != info->end(), error, kInvalidArgument, "Invalid column or table name")) return false;
  std::string upper = type->second;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!APMCheckTrue(upper == "INTEGER", error, kInvalidArgument, "Column type is not integer.")) return false;

  const std::string sql = "UPDATE " + inTable + " SET " + column + " = " + column + " + " + std::to_string(byValue) +
                          " WHERE " + condition;
  sqlite3_stmt* statement = statementForQuery(sql, parameterValues, error);
  if (!statement) return false;
  bool ok = sqlite3_step(statement) == SQLITE_DONE;
  if (!ok) setDatabaseError(error, "increase records value");
  cleanUpStatement(statement, sql);
  return ok;
}

// Deletes rows where columnName equals the value; a null object deletes nothing, because = against
// NULL is never true.
bool APMSqliteStore::deleteRecordFromTableWithName(const std::string& table, const std::string& columnName,
                                                   const std::optional<Object>& columnValue, Error* error) {
  if (!APMCheckNonZero(table.size(), error, kInvalidArgument, "Received empty table name for delete record") ||
      !APMCheckNonZero(columnName.size(), error, kInvalidArgument, "Received empty column for delete record") ||
      !APMCheckNotNil(columnValue, error, kInvalidArgument, "Received nil value for delete record") ||
      !APMCheckNotNull(sqliteHandle_, error, kOperationFailed, "Delete record failed. Database not open.")) {
    return false;
  }
  const std::string sql = "DELETE FROM " + table + " WHERE " + columnName + "=?";
  sqlite3_stmt* statement = statementForQuery(sql, Array{*columnValue}, error);
  if (!statement) return false;
  bool ok = sqlite3_step(statement) == SQLITE_DONE;
  if (!ok) setDatabaseError(error, "delete record");
  cleanUpStatement(statement, sql);
  return ok;
}

// Returns the number of rows deleted, from sqlite3_changes, or nullopt on failure. condition goes
// into the text as given, and its placeholders take parameterValues.
std::optional<int32_t> APMSqliteStore::deleteRecordsFromTableWithName(const std::string& table,
                                                                      const std::string& condition,
                                                                      const Array& parameterValues, Error* error) {
  if (!APMCheckNonZero(table.size(), error, kInvalidArgument, "Received empty table name for delete record") ||
      !APMCheckNonZero(condition.size(), error, kInvalidArgument, "Received empty condition for delete record") ||
      !APMCheckNotNull(sqliteHandle_, error, kOperationFailed,
                       "Delete records with condition failed. Database not open.")) {
    return std::nullopt;
  }
  const std::string sql = "DELETE FROM " + table + " WHERE " + condition;
  sqlite3_stmt* statement = statementForQuery(sql, parameterValues, error);
  if (!statement) return std::nullopt;
  std::optional<int32_t> deleted;
  if (sqlite3_step(statement) == SQLITE_DONE) {
    deleted = static_cast<int32_t>(sqlite3_changes(sqliteHandle_));
  } else {
    setDatabaseError(error, "delete records with condition");
  }
  cleanUpStatement(statement, sql);
  return deleted;
}

// The text has no WHERE, so its statement is cached.
bool APMSqliteStore::deleteAllRecordsFromTableWithName(const std::string& table, Error* error) {
  if (!APMCheckNonZero(table.size(), error, kInvalidArgument, "Received empty table name for delete all records") ||
      !APMCheckNotNull(sqliteHandle_, error, kOperationFailed, "Delete all records failed. Database not open.")) {
    return false;
  }
  const std::string sql = "DELETE FROM " + table;
  sqlite3_stmt* statement = statementForQuery(sql, error);
  if (!statement) return false;
  bool ok = sqlite3_step(statement) == SQLITE_DONE;
  if (!ok) setDatabaseError(error, "delete all records");
  cleanUpStatement(statement, sql);
  return ok;
}

// Counts every row.
std::optional<int64_t> APMSqliteStore::rowCountForTableWithName(const std::string& table, Error* error) {
  return rowCountForTableWithName(table, "", std::nullopt, error);
}

// Adds the equality condition only when both a column name and a value are given; otherwise the
// whole table is counted.
std::optional<int64_t> APMSqliteStore::rowCountForTableWithName(const std::string& table,
                                                                const std::string& columnName,
                                                                const std::optional<Object>& columnValue,
                                                                Error* error) {
  if (!APMCheckNonZero(table.size(), error, kInvalidArgument, "Received empty table name for row count") ||
      !APMCheckNotNull(sqliteHandle_, error, kOperationFailed, "Row count failed. Database not open.")) {
    return std::nullopt;
  }
  std::string sql = "SELECT count(1) FROM " + table;
  Array parameters;
  if (!columnName.empty() && columnValue) {
    sql += " WHERE " + columnName + "=?";
    parameters.push_back(*columnValue);
  }
  std::optional<Object> count = numberForQuery(sql, parameters, error);
  if (!count) return std::nullopt;
  if (!count->asNumber()) {
    APMSetError(error, kInvalidArgument, "Found result that was not numeric");
    return std::nullopt;
  }
  return count->asNumber()->int64Value();
}

// ---- queries ----

std::optional<std::vector<APMSqliteStore::Record>> APMSqliteStore::recordsForQuery(std::string_view query,
                                                                                   const Array& parameterValues,
                                                                                   Error* error) {
  // A filter that keeps every row.
  return recordsForQuery(query, parameterValues, error, [](int32_t, const Record&) { return true; });
}

// Accepts only text starting with "select" in any case, with no leading blank. Each row becomes a
// Record keyed by column name, where a later column replaces an earlier one of the same name;
// unnamed columns and unreadable values are logged and left out. The filter receives the number of
// rows kept so far, and its first false ends the reading: index < 2 keeps two rows and stops at
// the third.
std::optional<std::vector<APMSqliteStore::Record>> APMSqliteStore::recordsForQuery(std::string_view query,
                                                                                   const Array& parameterValues,
                                                                                   Error* error,
                                                                                   const RowFilter& withFilter) {
  if (!APMCheckNonZero(query.size(), error, kInvalidArgument, "Received empty query for records for query") ||
      !APMCheckTrue(static_cast<bool>(withFilter), error, kInvalidArgument,
                    "Received empty filter for selecting records") ||
      !APMCheckNotNull(sqliteHandle_, error, kOperationFailed, "Query records failed. Database not open.") ||
      !APMCheckTrue(startsWithIgnoringCase(query, "select"), error, kInvalidArgument,
                    "Received invalid select query")) {
    return std::nullopt;
  }
  std::vector<Record> rows;
  bool filteredOut = false;
  const bool read = stepRowsOfQuery(query, parameterValues, error, [&](sqlite3_stmt* statement) {
    Record row;
    const int columns = sqlite3_column_count(statement);
    for (int column = 0; column < columns; ++column) {
      const char* name = sqlite3_column_name(statement, column);
      if (!name) {
        APMLog(4, kAPMSqliteStoreCodeColumnNameMissing, "Failed to get column name");
        continue;
      }
      std::optional<Object> value = valueAtColumn(column, statement);
      if (!value) {
        APMLog(4, kAPMSqliteStoreCodeColumnValueMissing, "Value is nil for column", {Object(name)});
        continue;
      }
      row[name] = std::move(*value);
    }
    if (!withFilter(static_cast<int32_t>(rows.size()), row)) {
      filteredOut = true;
      return false;
    }
    rows.push_back(std::move(row));
    return true;
  });
  if (!read) return std::nullopt;
  // Logs only when the filter refused the very first row, so nothing came back although the query
  // had rows.
  if (filteredOut && rows.empty()) {
    APMLog(4, kAPMSqliteStoreCodeAllRecordsFiltered, "Database contains records that were all filtered out");
  }
  return rows;
}

// Hands each row to readRow until a step returns something other than SQLITE_ROW or readRow
// answers false. A stop that readRow asks for counts as a normal end, and the statement is cleaned
// up on both paths.
bool APMSqliteStore::stepRowsOfQuery(std::string_view query, const Array& parameterValues, Error* error,
                                     const std::function<bool(sqlite3_stmt*)>& readRow) {
  sqlite3_stmt* statement = statementForQuery(query, parameterValues, error);
  if (!statement) return false;
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    if (!readRow(statement)) {
      rc = SQLITE_DONE;
      break;
    }
  }
  if (rc != SQLITE_DONE) {
    // A step that fails ends nothing quietly: the rows read so far are not the answer.
    setDatabaseError(error, "query records");
    cleanUpStatement(statement, query);
    return false;
  }
  cleanUpStatement(statement, query);
  return true;
}

// Reads column 0 of the first row and accepts an integer, a double or NULL. Text or a blob is
// refused, and a query that yields no row is reported as a database error.
std::optional<Object> APMSqliteStore::numberForQuery(std::string_view query, const Array& parameterValues,
                                                     Error* error) {
  if (!APMCheckNonZero(query.size(), error, kInvalidArgument, "Received empty query to get numeric result") ||
      !APMCheckNotNull(sqliteHandle_, error, kOperationFailed, "Query numeric result failed. Database not open.")) {
    return std::nullopt;
  }
  sqlite3_stmt* statement = statementForQuery(query, parameterValues, error);
  if (!statement) return std::nullopt;
  std::optional<Object> result;
  if (sqlite3_step(statement) != SQLITE_ROW) {
    setDatabaseError(error, "query numeric result");
  } else {
    std::optional<Object> value = valueAtColumn(0, statement);
    if (value && (value->isNull() || value->isNumber())) {
      result = std::move(value);
    } else {
      APMSetError(error, kInvalidArgument, "Found result that was not numeric");
    }
  }
  cleanUpStatement(statement, query);
  return result;
}

// ---- table inspection and maintenance ----

std::optional<bool> APMSqliteStore::tableExists(const std::string& table, Error* error) {
  // Looks the name up in sqlite_master among tables only, so a view or index of that name reads as
  // absent. The statement is prepared and finalized on each call, outside the cache.
  if (!APMCheckNonZero(table.size(), error, kInvalidArgument, "Received empty table name for table exists") ||
      !APMCheckNotNull(sqliteHandle_, error, kOperationFailed, "Table exists failed. Database not open.")) {
    return std::nullopt;
  }
  sqlite3_stmt* statement = prepareSQL("SELECT name FROM sqlite_master WHERE type='table' AND name=?", error);
  if (!statement) return std::nullopt;
  std::optional<bool> exists;
  if (bindValues(Array{Object(table)}, statement, error)) {
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
      // A row means the table exists and SQLITE_DONE that it does not; any other step result
      // leaves nullopt.
      exists = rc == SQLITE_ROW;
    } else {
      setDatabaseError(error, "table exists");
    }
  }
  sqlite3_finalize(statement);
  return exists;
}

std::optional<std::vector<std::string>> APMSqliteStore::columnsForTableWithName(const std::string& table,
                                                                                Error* error) {
  if (!APMCheckNonZero(table.size(), error, kInvalidArgument, "Received empty table name for get columns") ||
      !APMCheckNotNull(sqliteHandle_, error, kOperationFailed, "Get table columns failed. Database not open.")) {
    return std::nullopt;
  }
  const std::string sql = "PRAGMA table_info(" + table + ")";
  sqlite3_stmt* statement = statementForQuery(sql, error);
  if (!statement) return std::nullopt;
  std::vector<std::string> columns;
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    const unsigned char* name = sqlite3_column_text(statement, 1);
    if (name && *name) columns.emplace_back(reinterpret_cast<const char*>(name));
  }
  if (rc != SQLITE_DONE) {
    setDatabaseError(error, "get table columns");
    cleanUpStatement(statement, sql);
    return std::nullopt;
  }
  cleanUpStatement(statement, sql);
  return columns;
}

std::optional<std::map<std::string, std::string>> APMSqliteStore::columnInfoForTableWithName(const std::string& table,
                                                                                             Error* error) {
  if (!APMCheckNonZero(table.size(), error, kInvalidArgument, "Received empty table name for column info") ||
      !APMCheckNotNull(sqliteHandle_, error, kOperationFailed, "Get table column info failed. Database not open.")) {
    return std::nullopt;
  }
  const std::string sql = "PRAGMA table_info(" + table + ")";
  sqlite3_stmt* statement = statementForQuery(sql, error);
  if (!statement) return std::nullopt;
  std::map<std::string, std::string> info;
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    const unsigned char* name = sqlite3_column_text(statement, 1);
    const unsigned char* type = sqlite3_column_text(statement, 2);
    if (name && *name && type && *type) {
      info[reinterpret_cast<const char*>(name)] = reinterpret_cast<const char*>(type);
    }
  }
  if (rc != SQLITE_DONE) {
    setDatabaseError(error, "get table column info");
    cleanUpStatement(statement, sql);
    return std::nullopt;
  }
  cleanUpStatement(statement, sql);
  return info;
}

bool APMSqliteStore::dropTableWithName(const std::string& table, Error* error) {
  if (!APMCheckNonZero(table.size(), error, kInvalidArgument, "Received empty table name for drop table")) {
    return false;
  }
  // Without IF EXISTS a missing table is an error. When executeSQLStatement notes the DROP, both
  // generation counters move.
  return executeSQL("DROP TABLE " + table, error);
}

bool APMSqliteStore::renameTable(const std::string& oldName, const std::string& toName, Error* error) {
  if (!APMCheckNonZero(oldName.size(), error, kInvalidArgument, "Received empty old name for rename table") ||
      !APMCheckNonZero(toName.size(), error, kInvalidArgument, "Received empty new name for rename table") ||
      !APMCheckTrue(oldName != toName, error, kInvalidArgument, "Received duplicate name for rename table")) {
    return false;
  }
  // Noted as an ALTER, so both generation counters move.
  return executeSQL("ALTER TABLE " + oldName + " RENAME TO " + toName, error);
}

// SELECT * matches columns by position, so both tables need the same column count, and values land
// by order, not by name.
bool APMSqliteStore::copyContentsFromTable(const std::string& source, const std::string& toTable, Error* error) {
  if (!APMCheckNonZero(source.size(), error, kInvalidArgument, "Received empty source name for copy table") ||
      !APMCheckNonZero(toTable.size(), error, kInvalidArgument, "Received empty destination name for copy table") ||
      !APMCheckTrue(source != toTable, error, kInvalidArgument, "Received duplicate name for copy table")) {
    return false;
  }
  return executeSQL("INSERT INTO " + toTable + " SELECT * FROM " + source, error);
}

// Names each column on both sides, so the column order of either table does not matter: {"a","b"}
// gives "INSERT INTO to (a, b) SELECT a, b FROM src".
bool APMSqliteStore::copyContentsFromTable(const std::string& source, const std::string& toTable,
                                           const std::vector<std::string>& columnNames, Error* error) {
  if (!APMCheckNonZero(source.size(), error, kInvalidArgument, "Received empty source name for copy table") ||
      !APMCheckNonZero(toTable.size(), error, kInvalidArgument, "Received empty destination name for copy table") ||
      !APMCheckTrue(source != toTable, error, kInvalidArgument, "Received duplicate name for copy table") ||
      !APMCheckNonZero(columnNames.size(), error, kInvalidArgument, "Received no columns for copy table")) {
    return false;
  }
  std::string columns;
  for (const std::string& name : columnNames) columns += (columns.empty() ? "" : ", ") + name;
  return executeSQL("INSERT INTO " + toTable + " (" + columns + ") SELECT " + columns + " FROM " + source, error);
}

// CREATE TABLE … AS SELECT with a false WHERE copies the column names but no rows, and the
// source's constraints are not carried over. An existing newTable is left as it is.
bool APMSqliteStore::createEmptyTable(const std::string& newTable, const std::string& fromTable, Error* error) {
  if (!APMCheckNonZero(fromTable.size(), error, kInvalidArgument, "Received empty source name for create empty copy") ||
      !APMCheckNonZero(newTable.size(), error, kInvalidArgument,
                       "Received empty destination name for create empty copy") ||
      !APMCheckTrue(newTable != fromTable, error, kInvalidArgument,
                    "Received duplicate name for create empty copy")) {
    return false;
  }
  return executeSQL("CREATE TABLE IF NOT EXISTS " + newTable + " AS SELECT * FROM " + fromTable + " WHERE false",
                    error);
}

// ---- transactions ----

// Every write begins and ends a transaction: both statements are prepared once and kept.
bool APMSqliteStore::beginTransaction() {
  // EXCLUSIVE takes the write lock at once. BEGIN fails while a transaction is open, so
  // transactions do not nest; the failure goes unreported here.
  return sqliteHandle_ && executeSQL("BEGIN EXCLUSIVE TRANSACTION", Array{}, nullptr);
}

// Commits the transaction BEGIN opened; no error is filled in, so callers read the connection's
// code.
bool APMSqliteStore::endTransaction() { return sqliteHandle_ && executeSQL("END TRANSACTION", Array{}, nullptr); }

// Runs ROLLBACK directly, outside the cache and the text noting, so the counters are moved by
// hand. With a transaction open, the rollback hook moves them once more.
bool APMSqliteStore::rollbackTransaction() {
  if (!sqliteHandle_) return false;
  // Counted whether or not a transaction was open (the hook hears only of one that was).
  ++undoGeneration_;
  ++rollbackGeneration_;
  return sqlite3_exec(sqliteHandle_, "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK;
}

// sqlite3_get_autocommit is nonzero when no transaction is open, so there is nothing to undo and
// the answer is true. Otherwise a failed rollback is logged with a message picked by
// failureLogCode.
bool APMSqliteStore::rollbackAfterFailure(int64_t failureLogCode) {
  // SQLite may have rolled back by itself (after an I/O error or a full disk).
  if (!sqliteHandle_ || sqlite3_get_autocommit(sqliteHandle_)) return true;
  if (rollbackTransaction()) return true;
  APMLog(1, failureLogCode,
      failureLogCode == kAPMSqliteStoreCodeRollbackAfterExceptionFailed ? "Failed to rollback transaction after exception"
                                                                        : "Failed to rollback transaction");
  return false;
}

// Runs block between BEGIN and END. A true result commits, while false rolls back and sets
// "Transaction failed". A throw rolls back and rethrows without setting error, and a failed BEGIN
// or END reports the connection's extended code. The result is true only after the commit, and
// errors the block records stay with the block.
bool APMSqliteStore::performTransactionWithError(Error* error, const std::function<bool()>& block) {
  if (!APMCheckTrue(static_cast<bool>(block), error, kInvalidArgument, "Received nil transaction block") ||
      !APMCheckNotNull(sqliteHandle_, error, kOperationFailed, "Database not open")) {
    return false;
  }
  if (!beginTransaction()) {
    // beginTransaction reports into no error, so the code is read back from the connection.
    setErrorForResultCode(error, kSqliteFailed, "Failed to begin transaction", sqlite3_extended_errcode(sqliteHandle_));
    return false;
  }
  bool committed = false;
  try {
    committed = block();
  } catch (...) {
    rollbackAfterFailure(kAPMSqliteStoreCodeRollbackAfterExceptionFailed);
    throw;
  }
  if (!committed) {
    APMSetError(error, kSqliteFailed, "Transaction failed");
    rollbackAfterFailure(kAPMSqliteStoreCodeRollbackFailed);
    return false;
  }
  if (!endTransaction()) {
    setErrorForResultCode(error, kSqliteFailed, "Failed to end transaction", sqlite3_extended_errcode(sqliteHandle_));
    // A commit that failed leaves the transaction open (a busy or full journal); close it so that
    // the connection can be used again and the block's changes are not committed by a later one.
    rollbackAfterFailure(kAPMSqliteStoreCodeRollbackFailed);
    return false;
  }
  return true;
}

// ---- error reporting ----

Error APMSqliteStore::databaseError(const std::string& operation) {
  // Builds an error describing the connection's last failure in operation, with the monitor
  // context, and attaches the extended result code that the classifiers read. Without a connection
  // the description is empty and no code is attached.
  std::optional<std::string> description = errorDescriptionForDatabaseOperation(operation);
  Error error = apm_errorWithCode(kSqliteFailed, description.value_or(""), monitorContextForDatabaseOperation(operation));
  if (sqliteHandle_) {
    platform::Dictionary userInfo = error.userInfo();
    userInfo[kAPMSqliteResultCodeKey] = Object::integer(sqlite3_extended_errcode(sqliteHandle_));
    error = Error(error.domain(), error.code(), std::move(userInfo));
  }
  return error;
}

// A null error pointer is accepted, and then nothing is built.
void APMSqliteStore::setDatabaseError(Error* error, const std::string& operation) {
  if (error) *error = databaseError(operation);
}

// Builds the error from a given result code rather than from the connection's state.
void APMSqliteStore::setErrorForResultCode(Error* error, int64_t code, const std::string& description, int resultCode) {
  if (!error) return;
  Error made = apm_errorWithCode(code, description);
  platform::Dictionary userInfo = made.userInfo();
  userInfo[kAPMSqliteResultCodeKey] = Object::integer(resultCode);
  *error = Error(made.domain(), made.code(), std::move(userInfo));
}

// For example: Database operation "delete record" failed with sqlite code <n> and error message
// "<SQLite's message>". It returns nullopt without a connection.
std::optional<std::string> APMSqliteStore::errorDescriptionForDatabaseOperation(const std::string& operation) {
  if (!sqliteHandle_) return std::nullopt;
  return "Database operation \"" + operation + "\" failed with sqlite code " +
         std::to_string(sqlite3_errcode(sqliteHandle_)) + " and error message \"" + sqlite3_errmsg(sqliteHandle_) +
         "\"";
}

// Yields "operation,code,A" or "operation,code,NA", e.g. "delete record,<n>,A" on an open writable
// connection. Without a connection the code is SQLITE_MISUSE's and the last part is NA.
std::string APMSqliteStore::monitorContextForDatabaseOperation(const std::string& operation) {
  int code = sqliteHandle_ ? sqlite3_errcode(sqliteHandle_) : SQLITE_MISUSE;
  // Writable: the connection holds the file open for reading and writing. SQLite knows that
  // without a second descriptor on the file (closing one would drop locks taken through the
  // other, where locks belong to the process).
  const bool writable = sqliteHandle_ && sqlite3_db_readonly(sqliteHandle_, "main") == 0;
  return (operation.empty() ? std::string("Unknown operation") : operation) + "," + std::to_string(code) + "," +
         (writable ? "A" : "NA");
}

// SQLite's message for the connection's most recent failure; a closed store logs and returns
// nullopt.
std::optional<std::string> APMSqliteStore::lastErrorMessage() {
  if (!sqliteHandle_) {
    APMLog(1, kAPMSqliteStoreCodeLastErrorMessageClosed, "Failed to get last error message. Database not open");
    return std::nullopt;
  }
  return std::string(sqlite3_errmsg(sqliteHandle_));
}
