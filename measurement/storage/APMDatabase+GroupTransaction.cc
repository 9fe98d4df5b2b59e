// Group commit of APMDatabase: one exclusive transaction holds several units of work, each
// performTransaction inside it a savepoint, and one commit (one sync of the write-ahead log)
// makes them all durable together.
#include <sqlite3.h>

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
  groupOpen_ = true;
  groupLost_ = false;
  groupAfterCommitActions_.clear();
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
  groupOpen_ = false;
  groupLost_ = true;
  groupAfterCommitActions_.clear();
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
  if (!sqliteStore_->executeSQL(kBeginMember, {}, nullptr)) {
    setSqliteError(error, "Failed to begin transaction", handle);
    if (sqlite3_get_autocommit(handle)) loseGroup();
    return false;
  }
  const auto returnToSavepoint = [&] {
    if (sqlite3_get_autocommit(handle)) return;
    // Through the store, which notes that what the member wrote is gone.
    sqliteStore_->executeSQL(kUndoMember, nullptr);
    sqliteStore_->executeSQL(kEndMember, nullptr);
  };
  afterCommitActions_.clear();
  inPerformTransaction_ = true;
  bool kept = false;
  try {
    kept = block();
  } catch (...) {
    inPerformTransaction_ = false;
    afterCommitActions_.clear();
    returnToSavepoint();
    if (sqlite3_get_autocommit(handle)) loseGroup();
    throw;
  }
  inPerformTransaction_ = false;
  std::vector<std::function<void()>> actions = std::exchange(afterCommitActions_, {});
  if (sqlite3_get_autocommit(handle)) {
    // An error SQLite answered by rolling back the whole transaction: the group is gone.
    loseGroup();
    APMSetError(error, kSqliteFailed, "Transaction failed");
    return false;
  }
  if (!kept) {
    APMSetError(error, kSqliteFailed, "Transaction failed");
    returnToSavepoint();
    if (sqlite3_get_autocommit(handle)) loseGroup();
    return false;
  }
  if (!sqliteStore_->executeSQL(kEndMember, {}, nullptr)) {
    setSqliteError(error, "Failed to end transaction", handle);
    returnToSavepoint();
    if (sqlite3_get_autocommit(handle)) loseGroup();
    return false;
  }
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
