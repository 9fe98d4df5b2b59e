// Purchase and subscription de-duplication in the measurement database: the fingerprints of
// reported purchase transactions and the IDs of reported subscriptions, each table keeping only
// its newest 1000 rows (rowids grow with every insert, so the highest rowids are the newest).
#include "measurement/storage/APMDatabase.h"

namespace {

using platform::Error;
using platform::Object;

constexpr int64_t kOperationFailed = kAPMMeasurementErrorCodeOperationFailed;

constexpr int64_t kRowsKept = 1000;

struct DeduplicationTable {
  const char* table;
  const char* column;
  const char* existsQuery;
  const char* overLimitCondition;
};

const DeduplicationTable kPurchases = {
    kAPMPurchaseTransactionsTable, "fingerprint",
    "SELECT EXISTS (SELECT 1 FROM purchase_transactions WHERE fingerprint = ? LIMIT 1)",
    "rowid IN (SELECT rowid FROM purchase_transactions ORDER BY rowid DESC LIMIT -1 OFFSET ?)"};

const DeduplicationTable kSubscriptions = {
    kAPMSubscriptionsTable, "subscription_id",
    "SELECT EXISTS (SELECT 1 FROM subscriptions WHERE subscription_id = ? LIMIT 1)",
    "rowid IN (SELECT rowid FROM subscriptions ORDER BY rowid DESC LIMIT -1 OFFSET ?)"};

std::optional<int32_t> deleteOverLimit(APMSqliteStore& store, const DeduplicationTable& table, Error* error) {
  return store.deleteRecordsFromTableWithName(table.table, table.overLimitCondition, {Object::integer(kRowsKept)},
                                              error);
}

// True when the key was new and is now stored; false when it was seen before or is empty.
std::optional<bool> insertIfNotDuplicate(APMSqliteStore* store, const DeduplicationTable& table,
                                         const std::string& key, bool prune, Error* error) {
  if (key.empty()) return false;
  if (!APMCheckNotNull(store, error, kOperationFailed, "Database not open")) return std::nullopt;
  std::optional<Object> exists = store->numberForQuery(table.existsQuery, {Object(key)}, error);
  if (!exists) return std::nullopt;
  if (exists->asNumber() && exists->asNumber()->boolValue()) return false;
  if (!store->upsertRecord({{table.column, Object(key)}}, table.table, error)) return std::nullopt;
  if (prune && !deleteOverLimit(*store, table, error)) return std::nullopt;
  return true;
}

}  // namespace

std::optional<bool> APMDatabase::insertIfNotDuplicatePurchaseFingerprint(const std::string& fingerprint,
                                                                         Error* error) {
  return insertIfNotDuplicate(sqliteStore_.get(), kPurchases, fingerprint, true, error);
}

std::optional<bool> APMDatabase::insertIfNotDuplicateSubscriptionID(const std::string& subscriptionID,
                                                                    Error* error) {
  return insertIfNotDuplicate(sqliteStore_.get(), kSubscriptions, subscriptionID, false, error);
}

std::optional<int32_t> APMDatabase::deleteSubscriptionsOverLimit(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return std::nullopt;
  return deleteOverLimit(*sqliteStore_, kSubscriptions, error);
}
