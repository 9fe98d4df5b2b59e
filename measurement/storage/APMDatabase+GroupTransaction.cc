// Group commit of APMDatabase: one exclusive transaction holds several units of work, each
// performTransaction inside it undone alone when it fails (a savepoint, opened at its first write
// it could not otherwise undo), and one commit (one sync of the write-ahead log) makes them all
// durable together.
#include <sqlite3.h>

#include <optional>
#include <string_view>
#include <utility>

#include "measurement/base/APMMonitor.h"
#include "measurement/storage/APMDatabase.h"

namespace {

using platform::Error;

constexpr int64_t kOperationFailed = kAPMMeasurementErrorCodeOperationFailed;
constexpr int64_t kSqliteFailed = kAPMMeasurementErrorCodeConversionFailed;

// One name serves every member: members never nest (a nested performTransaction is refused), so
// the innermost savepoint of that name is always the member's own.
constexpr const char* kBeginMember = "SAVEPOINT apm_group_member";
constexpr const char* kEndMember = "RELEASE apm_group_member";
constexpr const char* kUndoMember = "ROLLBACK TO apm_group_member";

// Whether a statement may read or write the app-metadata row: any statement but a plain SELECT,
// INSERT, UPDATE, DELETE or REPLACE that does not name the table (no trigger or view of the
// schema reaches that table from another one). Names are matched without regard to case, as
// SQLite matches them.
char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// The statement without its leading blanks.
std::string_view withoutLeadingBlanks(std::string_view sql) {
  size_t start = 0;
  while (start < sql.size() && (sql[start] == ' ' || sql[start] == '\n' || sql[start] == '\t')) ++start;
  return sql.substr(start);
}

// Whether `text` begins with the keyword `word` (lower case), in any case, followed by a blank or
// a parenthesis.
bool beginsWithKeyword(std::string_view text, std::string_view word) {
  if (text.size() <= word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (lowered(text[i]) != word[i]) return false;
  }
  const char after = text[word.size()];
  return after == ' ' || after == '\n' || after == '\t' || after == '(';
}

bool mayReachAppMetadata(std::string_view sql) {
  const std::string_view text = withoutLeadingBlanks(sql);
  const auto beginsWith = [&text](std::string_view word) { return beginsWithKeyword(text, word); };
  if (!beginsWith("select") && !beginsWith("insert") && !beginsWith("update") && !beginsWith("delete") &&
      !beginsWith("replace")) {
    return true;
  }
  // Found by its one underscore, which few places of a statement hold.
  constexpr std::string_view kTable = kAPMAppMetadataTable;
  constexpr size_t kUnderscore = kTable.find('_');
  for (size_t at = text.find('_', kUnderscore); at != std::string_view::npos; at = text.find('_', at + 1)) {
    const size_t start = at - kUnderscore;
    if (start + kTable.size() > text.size()) break;
    size_t i = 0;
    while (i < kTable.size() && lowered(text[start + i]) == kTable[i]) ++i;
    if (i == kTable.size()) return true;
  }
  return false;
}

// Whether a statement may write: any statement but a plain SELECT (which calls no function that
// writes: none of this connection's functions does).
bool mayWrite(std::string_view sql) { return !beginsWithKeyword(withoutLeadingBlanks(sql), "select"); }

// The day's counters a group's members left unwritten hold while the group's transaction stands
// and the row was written by nothing else; a change elsewhere that the update hook missed does not
// touch the row.
constexpr APMDatabase::StampRule kUnwrittenDailyCountsRule{APMDatabase::StampRule::kSameTransaction,
                                                           /*allChangesHeard=*/false};

void setSqliteError(Error* error, const char* description, sqlite3* handle) {
  if (!error) return;
  Error made = apm_errorWithCode(kSqliteFailed, description);
  platform::Dictionary userInfo = made.userInfo();
  userInfo[kAPMSqliteResultCodeKey] = platform::Object::integer(handle ? sqlite3_extended_errcode(handle) : 0);
  *error = Error(made.domain(), made.code(), std::move(userInfo));
}

}  // namespace

bool APMDatabase::beginGroupTransaction(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return false;
  if (groupOpen_ || inPerformTransaction_) {
    APMSetError(error, kOperationFailed, "A transaction is already open");
    return false;
  }
  if (!sqliteStore_->beginTransaction()) {
    setSqliteError(error, "Failed to begin transaction", sqliteStore_->sqliteHandle());
    return false;
  }
  // A trigger would make a member's raw event INSERT write more than its row, which deleting the
  // row would not undo: its members then open their savepoints up front (insertRawEvent).
  const auto triggers = sqliteStore_->recordsForQuery(
      "SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'raw_events' UNION ALL "
      "SELECT 1 FROM sqlite_temp_master WHERE type = 'trigger' AND tbl_name = 'raw_events' LIMIT 1",
      {}, nullptr);
  rawEventsHaveTriggers_ = !triggers || !triggers->empty();
  groupOpen_ = true;
  groupLost_ = false;
  groupAfterCommitActions_.clear();
  unwrittenDailyCounts_.reset();
  // Removed when the group ends (committed or lost): the store may outlive this object.
  sqliteStore_->setStatementGate(&APMDatabase::passDailyCountsGate, this);
  // The data version read inside the group holds for the whole group.
  ++transactionSerial_;
  serialBoundaries_ = transactionBoundaries();
  return true;
}

bool APMDatabase::isGroupTransactionOpen() const {
  if (!groupOpen_ || !sqliteStore_) return false;
  sqlite3* handle = sqliteStore_->sqliteHandle();
  return handle && !sqlite3_get_autocommit(handle);
}

void APMDatabase::loseGroup() {
  member_.reset(false);
  groupOpen_ = false;
  groupLost_ = true;
  groupAfterCommitActions_.clear();
  unwrittenDailyCounts_.reset();
  if (sqliteStore_) sqliteStore_->setStatementGate(nullptr, nullptr);
}

const APMDailyCounts* APMDatabase::unwrittenDailyCounts() {
  if (!unwrittenDailyCounts_) return nullptr;
  const UnwrittenDailyCounts& unwritten = *unwrittenDailyCounts_;
  if (groupOpen_ && stillInTransaction(unwritten.stamp, appMetadataRowWrites(), kUnwrittenDailyCountsRule)) {
    return &unwritten.counts;
  }
  // The transaction they belonged to went back or ended: the row holds what it holds.
  unwrittenDailyCounts_.reset();
  return nullptr;
}

bool APMDatabase::keepDailyCountsUnwritten(const APMDailyCounts& counts) {
  const std::optional<ConnectionStamp> stamp = transactionStamp(appMetadataRowWrites());
  if (!stamp) return false;
  unwrittenDailyCounts_ = UnwrittenDailyCounts{*stamp, counts};
  // The unwritten counters answer from now on; the row takes them when they are written.
  keptDailyCounts_.reset();
  return true;
}

bool APMDatabase::writeUnwrittenDailyCounts(Error* error) {
  const APMDailyCounts* unwritten = unwrittenDailyCounts();
  if (!unwritten) return true;
  const APMDailyCounts counts = *unwritten;
  writingDailyCounts_ = true;
  const bool written = writeDailyCounts(counts, error);
  writingDailyCounts_ = false;
  if (written) unwrittenDailyCounts_.reset();
  return written;
}

bool APMDatabase::passDailyCountsGate(void* database, std::string_view sql, Error* error) {
  auto* self = static_cast<APMDatabase*>(database);
  // A member's own savepoint statements touch no row; its return to the savepoint takes the
  // unwritten counters back with it (runInGroupSavepoint).
  if (sql.data() == kBeginMember || sql.data() == kEndMember || sql.data() == kUndoMember) return true;
  // A write the running member could not undo on its own goes into the member's savepoint: it opens
  // first (and the counters' write below, a write too, then goes into it as well).
  const GroupMember& member = self->member_;
  if (member.running && !member.savepointOpen && sql.data() != member.undoableInsert && mayWrite(sql) &&
      !self->openMemberSavepoint(error)) {
    return false;
  }
  if (!self->unwrittenDailyCounts_ || self->writingDailyCounts_) return true;
  if (!mayReachAppMetadata(sql)) return true;
  return self->writeUnwrittenDailyCounts(error);
}

bool APMDatabase::openMemberSavepoint(Error* error) {
  sqlite3* handle = sqliteStore_->sqliteHandle();
  // Outside the group's transaction (SQLite rolled it back) a savepoint would begin a transaction
  // of its own: the statement runs as it would have without one, and the member ends with the
  // group lost.
  if (!handle || sqlite3_get_autocommit(handle)) return true;
  if (!sqliteStore_->executeSQL(kBeginMember, {}, nullptr)) {
    setSqliteError(error, "Failed to begin transaction", handle);
    return false;
  }
  member_.savepointOpen = true;
  return true;
}

bool APMDatabase::undoMember() {
  sqlite3* handle = sqliteStore_->sqliteHandle();
  // Nothing from here on opens the member's savepoint.
  member_.running = false;
  const bool savepointOpen = std::exchange(member_.savepointOpen, false);
  if (!handle || sqlite3_get_autocommit(handle)) return true;
  bool undone = true;
  if (savepointOpen) {
    // Through the store, which notes that what the member wrote is gone.
    undone = sqliteStore_->executeSQL(kUndoMember, nullptr);
    sqliteStore_->executeSQL(kEndMember, nullptr);
    if (sqlite3_get_autocommit(handle)) return true;
  }
  undone = undone && member_.writesUndoable;
  // The raw events inserted before the savepoint, which is back to where it opened: they stand as
  // inserted, and deleting them leaves the table as it was when the member began.
  for (auto rowID = member_.insertedRowIDs.rbegin(); undone && rowID != member_.insertedRowIDs.rend(); ++rowID) {
    const int64_t value = *rowID;
    undone = sqliteStore_->executeSQLWithIntegers("DELETE FROM raw_events WHERE rowid = ?", {&value, 1}, nullptr) &&
             sqlite3_changes(handle) == 1;
  }
  member_.insertedRowIDs.clear();
  if (!undone) {
    // What the member wrote cannot be told apart from what the others wrote: none of it commits.
    if (!sqlite3_get_autocommit(handle)) sqliteStore_->rollbackTransaction();
    return false;
  }
  // The rows went back as a return to a savepoint takes them: every answer kept about them goes.
  if (!savepointOpen) sqliteStore_->noteWritesUndone();
  return true;
}

bool APMDatabase::runInGroupSavepoint(const std::function<bool()>& block, Error* error) {
  if (!isGroupTransactionOpen()) {
    // SQLite rolled the group back after an earlier error: this block runs on its own, as it
    // would without a group.
    loseGroup();
    return runTransaction(block, error);
  }
  if (!block) {
    APMSetError(error, kAPMMeasurementErrorCodeInvalidArgument, "Received nil transaction block");
    return false;
  }
  sqlite3* handle = sqliteStore_->sqliteHandle();
  // The member's savepoint opens at its first write that needs one (openMemberSavepoint).
  member_.reset(true);
  // The day's counters as the row would hold them when the member begins.
  std::optional<UnwrittenDailyCounts> countsAtStart;
  if (unwrittenDailyCounts()) countsAtStart = unwrittenDailyCounts_;
  // Undoes the member; false when the group was lost doing so.
  const auto returnToStart = [&] {
    if (sqlite3_get_autocommit(handle)) {
      member_.reset(false);
      return true;
    }
    if (!undoMember()) {
      loseGroup();
      return false;
    }
    // The row is back where it was when the member began, and so are the unwritten counters
    // (the member may have written them to the row, which is undone too).
    unwrittenDailyCounts_ = countsAtStart;
    if (unwrittenDailyCounts_) {
      unwrittenDailyCounts_->stamp.rollbacks = sqliteStore_->rollbackGeneration();
      unwrittenDailyCounts_->stamp.tableWrites = appMetadataRowWrites();
    }
    return true;
  };
  afterCommitActions_.clear();
  inPerformTransaction_ = true;
  bool kept = false;
  try {
    kept = block();
  } catch (...) {
    inPerformTransaction_ = false;
    afterCommitActions_.clear();
    returnToStart();
    if (sqlite3_get_autocommit(handle)) loseGroup();
    throw;
  }
  inPerformTransaction_ = false;
  std::vector<std::function<void()>> actions = std::exchange(afterCommitActions_, {});
  if (sqlite3_get_autocommit(handle)) {
    // An error SQLite answered by rolling back the whole transaction: the group is gone.
    returnToStart();
    loseGroup();
    APMSetError(error, kSqliteFailed, "Transaction failed");
    return false;
  }
  if (!kept) {
    APMSetError(error, kSqliteFailed, "Transaction failed");
    returnToStart();
    if (sqlite3_get_autocommit(handle)) loseGroup();
    return false;
  }
  if (member_.savepointOpen && !sqliteStore_->executeSQL(kEndMember, {}, nullptr)) {
    setSqliteError(error, "Failed to end transaction", handle);
    returnToStart();
    if (sqlite3_get_autocommit(handle)) loseGroup();
    return false;
  }
  member_.reset(false);
  for (auto& action : actions) groupAfterCommitActions_.push_back(std::move(action));
  return true;
}

bool APMDatabase::commitGroupTransaction(Error* error) {
  Error failure;
  bool committed = false;
  if (!sqliteStore_) {
    APMSetError(&failure, kOperationFailed, "Database not open");
  } else if (!groupOpen_) {
    APMSetError(&failure, kSqliteFailed, groupLost_ ? "Transaction failed" : "No group transaction is open");
  } else if (!isGroupTransactionOpen()) {
    loseGroup();
    APMSetError(&failure, kSqliteFailed, "Transaction failed");
  } else if (!writeUnwrittenDailyCounts(&failure)) {
    // The row cannot take the day's counters the members left: nothing of the group commits.
    sqlite3* handle = sqliteStore_->sqliteHandle();
    if (handle && !sqlite3_get_autocommit(handle)) sqliteStore_->rollbackTransaction();
    loseGroup();
  } else if (!sqliteStore_->endTransaction()) {
    setSqliteError(&failure, "Failed to end transaction", sqliteStore_->sqliteHandle());
    // A commit that failed leaves the transaction open (a busy or full log); close it so that the
    // connection can be used again and the group's changes are not committed by a later one.
    sqlite3* handle = sqliteStore_->sqliteHandle();
    if (handle && !sqlite3_get_autocommit(handle)) sqliteStore_->rollbackTransaction();
    loseGroup();
  } else {
    committed = true;
  }
  groupOpen_ = false;
  unwrittenDailyCounts_.reset();
  if (sqliteStore_) sqliteStore_->setStatementGate(nullptr, nullptr);
  std::vector<std::function<void()>> actions = std::exchange(groupAfterCommitActions_, {});
  if (!committed) {
    if (error) *error = failure;
    APMLog(1, kAPMDatabaseCodeTransactionFailed, "Transaction failed. " + failure.description());
    return false;
  }
  groupLost_ = false;
  for (auto& action : actions) action();
  return true;
}
