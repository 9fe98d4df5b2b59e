// The upload queue of APMDatabase: finished bundles stored gzip-compressed until the uploader
// sends and deletes them or they grow stale, and the stale-data sweep.
#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "measurement/config/APMRemoteConfig.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "nano/NANOAccessors.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/base/APMPersistedConfig.h"
#include "platform/foundation/clock.h"
#include "platform/utilities/QPLGzip.h"

namespace {

using platform::Array;
using platform::Error;
using platform::Object;

// Short names for the measurement error codes that the checks below report.
constexpr int64_t kInvalidArgument = kAPMMeasurementErrorCodeInvalidArgument;
constexpr int64_t kOperationFailed = kAPMMeasurementErrorCodeOperationFailed;
constexpr int64_t kConversionFailed = kAPMMeasurementErrorCodeConversionFailed;

// The cap on retry_count. It stays within int32 because bundleFromRow copies the column into the
// bundle with int32Value.
constexpr int64_t kMaxRetryCount = std::numeric_limits<int32_t>::max();

// Columns of the queue table that are read and written here. "rowid" is SQLite's implicit row
// identifier, which identifies a bundle to the uploader.
constexpr const char* kRowID = "rowid";
constexpr const char* kData = "data";
constexpr const char* kBundleEndTimestamp = "bundle_end_timestamp";
constexpr const char* kIsRealtime = "is_realtime";
constexpr const char* kRetryCount = "retry_count";


// "rowid IN (?,?,?)" and the rowids as its parameters.
bool rowIDCondition(const std::vector<int64_t>& rowIDs, std::string* condition, Array* parameters, Error* error) {
  // An empty list has nothing to select or change, so it fails with kConversionFailed. For {7, 9}
  // the result is "rowid IN (?,?)" with parameters 7 and 9.
  if (!APMCheckNonZero(rowIDs.size(), error, kConversionFailed, "Received empty row IDs to process")) return false;
  *condition = "rowid IN (";
  // Each ID gets its own placeholder and is bound as a value. Parameters are appended to whatever
  // the caller already holds, so later placeholders must be pushed after these.
  for (size_t i = 0; i < rowIDs.size(); ++i) {
    *condition += i == 0 ? "?" : ",?";
    parameters->push_back(Object::integer(rowIDs[i]));
  }
  *condition += ")";
  return true;
}

// One queue row back as its bundle; `encodedSize` receives the size of the bundle's encoding.
std::shared_ptr<APMPBMeasurementBundle> bundleFromRow(const APMDatabase::Record& row, size_t* encodedSize,
                                                      Error* error) {
  // A row needs a non-empty data blob before inflation is tried. Missing, non-blob and empty data
  // all fail the same way.
  if (!APMCheckNonZero(row.size(), error, kConversionFailed, "Cannot process empty rowData")) return nullptr;
  const Object* data = APMRowColumn(row, kData);
  if (!APMCheckTrue(data && data->asData() && !data->asData()->empty(), error, kConversionFailed,
                    "Cannot decompress an empty bundle data")) {
    return nullptr;
  }
  Error inflateError;
  // A damaged row may claim any size: inflation stops at the largest bundle that can be stored.
  std::optional<platform::Data> bytes =
      qpl_dataByInflatingGzippedData(*data->asData(), &inflateError, kAPMMaxQueuedBundleBytes);
  // A failed inflation reports the inflater's message. A successful but empty inflation reports
  // its own message.
  if (!bytes || bytes->empty()) {
    APMSetError(error, kOperationFailed,
                bytes ? std::string("Decompressed bundle data is empty") : inflateError.localizedDescription());
    return nullptr;
  }
  auto bundle = APMPBMeasurementBundle::initWithBuffer(*bytes);
  if (!APMCheckNotNil(bundle, error, kOperationFailed, "Unable to parse bundle from decompressed data")) {
    return nullptr;
  }
  // The stored retry count is copied onto the bundle only when it is 1 or more. A NULL or 0 leaves
  // the bundle's field untouched.
  const Object* retryCount = APMRowColumn(row, kRetryCount);
  if (retryCount && retryCount->asNumber() && retryCount->asNumber()->int64Value() >= 1) {
    NANOSetInt32(bundle, APMPBMeasurementBundle::kRetryCount, retryCount->asNumber()->int32Value());
  }
  *encodedSize = bytes->size();
  return bundle;
}

}  // namespace

// The bundle is encoded once here and stored through insertEncodedBundle, which takes its checks
// from the bundle and the bytes from the encoding.
bool APMDatabase::insertBundle(const APMPBMeasurementBundle& bundle, bool isRealtime, Error* error) {
  return insertEncodedBundle(bundle, bundle.protoBuffer(), isRealtime, error);
}

bool APMDatabase::insertEncodedBundle(const APMPBMeasurementBundle& bundle, std::optional<platform::Data> bytes,
                                      bool isRealtime, Error* error) {
  // The size cap equals the inflation cap in bundleFromRow, so any bundle accepted here can be
  // read back in full. Checks run in order, and the first failure sets the error.
  if (!APMCheckTrue(bytes && !bytes->empty(), error, kInvalidArgument, "Failed to insert nil bundle") ||
      !APMCheckTrue(!NANOGetString(bundle, APMPBMeasurementBundle::kAppId).value_or("").empty(), error,
                    kInvalidArgument, "Failed to insert bundle without App ID") ||
      !APMCheckTrue(NANOGetInt64(bundle, APMPBMeasurementBundle::kEndTimestamp) >= 1, error, kInvalidArgument,
                    "Failed to insert bundle without valid timestamp") ||
      !APMCheckTrue(bytes->size() <= kAPMMaxQueuedBundleBytes, error, kInvalidArgument,
                    "Failed to insert bundle larger than the queue can read back") ||
      !APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) {
    return false;
  }
  // The sweep answers false when it is not due. An engaged false still passes this test, so only a
  // failed sweep (nullopt) stops the insert.
  if (!maybeDeleteStaleData(error)) return false;

  // The end timestamp is in milliseconds and becomes seconds for the queue column:
  // 1,700,000,000,500 gives 1,700,000,000.5.
  const double endTimestamp =
      static_cast<double>(NANOGetInt64(bundle, APMPBMeasurementBundle::kEndTimestamp)) / 1000.0;
  // A bundle far in the past or in the future is still stored; it is only logged. The stale sweep
  // will delete it once it is beyond maxQueueTime of now.
  if (std::fabs(platform::now() - endTimestamp) > APMRemoteConfig::measurementRemoteConfig()->maxQueueTime()) {
    APMLog(4, kAPMDatabaseCodeBundleOutsideMaxQueueTime, "Storing bundle outside of the max uploading time span");
  }
  Error gzipError;
  std::optional<platform::Data> compressed = qpl_dataByGzippingData(*bytes, &gzipError);
  if (!APMCheckTrue(compressed && !compressed->empty(), error, kOperationFailed, "Failed to compress bundle")) {
    return false;
  }
  APMLog(7, kAPMDatabaseCodeSavingBundle, "Saving bundle. size (bytes)", {Object(std::to_string(compressed->size()))});
  // The row carries the bundle's own retry count, so a bundle put back into the queue keeps its
  // count. is_realtime is stored as 0 or 1 to match the "is_realtime = 1" queries.
  Record row{
      {kBundleEndTimestamp, Object::number(endTimestamp)},
      {kData, Object::data(std::move(*compressed))},
      {kIsRealtime, Object::integer(isRealtime ? 1 : 0)},
      {kRetryCount, Object::integer(NANOGetInt32(bundle, APMPBMeasurementBundle::kRetryCount))},
  };
  return sqliteStore_->upsertRecord(row, kAPMQueueTable, error);
}

// Rows are turned into bundles in the order given. A row without a numeric rowid is skipped
// silently, since it could be neither returned nor deleted.
std::optional<std::vector<APMDatabase::QueuedBundle>> APMDatabase::bundlesFromRows(const std::vector<Record>& rows,
                                                                                   int64_t sizeLimit, Error*) {
  std::vector<QueuedBundle> bundles;
  int64_t totalSize = 0;
  for (const Record& row : rows) {
    const Object* rowID = APMRowColumn(row, kRowID);
    if (!rowID || !rowID->asNumber()) continue;
    Error rowError;
    size_t size = 0;
    std::shared_ptr<APMPBMeasurementBundle> bundle = bundleFromRow(row, &size, &rowError);
    if (!bundle) {
      // It would be passed over by every later upload too, and with enough of them at the head of
      // the queue nothing would be sent at all.
      deleteUnreadableRow(kAPMQueueTable, rowID->asNumber()->int64Value(), kAPMDatabaseCodeUnreadableBundleDeleted,
                          "Data loss. Deleting queued bundle that cannot be read. Row ID, error", rowError);
      continue;
    }
    // The first bundle always goes; the first that does not fit ends the list.
    if (!bundles.empty() && sizeLimit >= 0 && totalSize + static_cast<int64_t>(size) > sizeLimit) break;
    totalSize += static_cast<int64_t>(size);
    bundles.push_back({std::move(bundle), rowID->asNumber()->int64Value()});
  }
  return bundles;
}

std::optional<std::vector<APMDatabase::QueuedBundle>> APMDatabase::queryBundlesWithCountLimit(int64_t countLimit,
                                                                                              int64_t sizeLimit,
                                                                                              Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return std::nullopt;
  // Oldest rows come first. countLimit bounds the rows read, and unreadable rows are deleted from
  // that count, so fewer bundles than countLimit may come back.
  auto rows = sqliteStore_->recordsForQuery("SELECT rowid, data, retry_count FROM queue ORDER BY rowid ASC LIMIT ?",
                                            {Object::integer(countLimit)}, error);
  if (!rows) return std::nullopt;
  return bundlesFromRows(*rows, sizeLimit, error);
}

// Bundles for given IDs, with no size limit and no guaranteed order. IDs that are not in the queue
// simply produce no bundle.
std::optional<std::vector<APMDatabase::QueuedBundle>> APMDatabase::queryBundlesWithRowIDs(
    const std::vector<int64_t>& rowIDs, Error* error) {
  std::string condition;
  Array parameters;
  if (!rowIDCondition(rowIDs, &condition, &parameters, error) ||
      !APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) {
    return std::nullopt;
  }
  auto rows = sqliteStore_->recordsForQuery("SELECT rowid, data, retry_count FROM queue WHERE " + condition,
                                            parameters, error);
  if (!rows) return std::nullopt;
  return bundlesFromRows(*rows, -1, error);
}

bool APMDatabase::incrementRetryCounterForBundlesWithIDs(const std::vector<int64_t>& rowIDs, Error* error) {
  // An empty list is reported here with kInvalidArgument, before rowIDCondition would report
  // kConversionFailed.
  if (!APMCheckNonZero(rowIDs.size(), error, kInvalidArgument, "Failed to increment retry counter")) return false;
  std::string condition;
  Array parameters;
  if (!rowIDCondition(rowIDs, &condition, &parameters, error) ||
      !APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) {
    return false;
  }
  // The check only decides whether to log. The update below already skips rows at the cap.
  std::optional<Object> atLimit = sqliteStore_->numberForQuery(
      "SELECT EXISTS (SELECT 1 FROM queue WHERE retry_count = ? LIMIT 1)", {Object::integer(kMaxRetryCount)}, error);
  if (!atLimit) return false;
  if (atLimit->boolValue()) {
    APMLog(1, kAPMDatabaseCodeRetryLimitReached, "The number of upload retries exceeds the limit. Will remain unchanged.");
  }
  // The cap is bound last, after the ID parameters, matching the order of placeholders in
  // condition + " AND retry_count < ?". Rows at the cap stay unchanged; all others grow by 1.
  parameters.push_back(Object::integer(kMaxRetryCount));
  return sqliteStore_->increaseColumn(kRetryCount, 1, kAPMQueueTable, condition + " AND retry_count < ?", parameters,
                                      error);
}

bool APMDatabase::deleteBundlesWithRowIDs(const std::vector<int64_t>& rowIDs, Error* error) {
  std::string condition;
  Array parameters;
  if (!rowIDCondition(rowIDs, &condition, &parameters, error) ||
      !APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) {
    return false;
  }
  // The number of deleted rows is discarded. True means the delete ran, even if no listed row
  // existed.
  return sqliteStore_->deleteRecordsFromTableWithName(kAPMQueueTable, condition, parameters, error).has_value();
}

std::optional<bool> APMDatabase::isQueuedBundleTableEmpty(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return std::nullopt;
  // NOT EXISTS yields 1 for an empty queue and 0 otherwise.
  auto value = sqliteStore_->numberForQuery("SELECT NOT EXISTS (SELECT 1 FROM queue LIMIT 1)", {}, error);
  if (!value) return std::nullopt;
  return value->boolValue();
}

std::optional<bool> APMDatabase::containsRealtimeBundlesWithError(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return std::nullopt;
  // Asked after every stored event: the value is bound, so the statement is prepared once.
  auto value =
      sqliteStore_->numberForQuery("SELECT EXISTS (SELECT 1 FROM queue WHERE is_realtime = ? LIMIT 1)",
                                   {Object::integer(1)}, error);
  if (!value) return std::nullopt;
  return value->boolValue();
}

// An outer nullopt means the query failed. An inner nullopt means the queue is empty, because MAX
// over no rows is NULL.
std::optional<std::optional<double>> APMDatabase::queryLatestBundleTime(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return std::nullopt;
  auto value = sqliteStore_->numberForQuery("SELECT MAX(bundle_end_timestamp) FROM queue", {}, error);
  if (!value) return std::nullopt;
  if (!value->asNumber()) return std::optional<double>();
  return std::optional<double>(value->asNumber()->doubleValue());
}

std::optional<APMDatabase::QueueSummary> APMDatabase::queryQueueSummary(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return std::nullopt;
  // Asked after every stored event: prepared once, its columns read by position.
  // Never destroyed: the worker queue may still run while the process ends.
  static const std::string& query = *new std::string(
      "SELECT NOT EXISTS (SELECT 1 FROM queue LIMIT 1), MAX(bundle_end_timestamp), "
      "EXISTS (SELECT 1 FROM queue WHERE is_realtime = ? LIMIT 1) FROM queue");
  // Inside this connection's transaction, the summary it read last while no queued bundle was
  // written or deleted since.
  const uint64_t rowWrites = rowWrites_ ? rowWrites_->queue : 0;
  // A kept summary is returned only when keptAnswer accepts it for the current queue write count.
  // Otherwise the query runs again.
  if (const QueueSummary* kept = keptAnswer(keptQueueSummary_, rowWrites)) return *kept;
  QueueSummary summary;
  // The aggregate query returns exactly one row, even for an empty queue. Columns 0, 1 and 2
  // follow the order of the SELECT list.
  const bool read = sqliteStore_->stepRowsOfQuery(query, {Object::integer(1)}, error, [&](sqlite3_stmt* statement) {
    const std::optional<Object> empty = sqliteStore_->valueAtColumn(0, statement);
    const std::optional<Object> latest = sqliteStore_->valueAtColumn(1, statement);
    const std::optional<Object> realtime = sqliteStore_->valueAtColumn(2, statement);
    // An unreadable or non-numeric emptiness column counts as empty. In the same way, a missing
    // realtime value counts as false.
    summary.empty = !empty || !empty->asNumber() || empty->boolValue();
    if (latest && latest->asNumber()) summary.latestBundleTime = latest->asNumber()->doubleValue();
    summary.containsRealtime = realtime && realtime->asNumber() && realtime->boolValue();
    return true;
  });
  if (!read) return std::nullopt;
  // Read outside this connection's transaction, it is not kept, and what is kept stays (its stamp
  // says whether it holds).
  if (transactionStamp()) keepAnswer(&keptQueueSummary_, rowWrites, summary);
  return summary;
}

// The result is false when no sweep is due, true after a sweep, and nullopt when a deletion
// failed.
std::optional<bool> APMDatabase::maybeDeleteStaleData(Error* error) {
  std::shared_ptr<APMRemoteConfig> config = APMRemoteConfig::measurementRemoteConfig();
  const double now = platform::now();
  // Without persisted config the last sweep counts as time 0. fabs also makes a clock set
  // backwards trigger a sweep. For example, with an interval of 86400, a last sweep at 1000 and
  // now at 90000, the gap is 89000 > 86400, so the sweep runs.
  const double lastSweep = persistedConfig_ ? persistedConfig_->lastDeleteStaleBundlesTimestamp() : 0.0;
  if (!(std::fabs(now - lastSweep) > config->databaseDeleteStaleBundlesInterval())) return false;
  const double maxAge = config->maxQueueTime();
  // Raw events are deleted before bundles. If the bundle deletion fails, the raw-event deletion
  // has already run, and nullopt is returned.
  if (!deleteStaleRawEventsDataOlderThanMaxAge(maxAge, error) || !deleteStaleBundlesOlderThanMaxAge(maxAge, error)) {
    return std::nullopt;
  }
  // Recorded only once the deletions are committed: a sweep that is rolled back with the caller's
  // transaction is still due.
  if (std::shared_ptr<APMPersistedConfig> persisted = persistedConfig_) {
    runAfterCommit([persisted, now] { persisted->setLastDeleteStaleBundlesTimestamp(now); });
  }
  return true;
}

bool APMDatabase::deleteStaleBundlesOlderThanMaxAge(double maxAge, Error* error) {
  // A negative age would delete every row, so it is refused before the store is checked.
  if (!APMCheckTrue(maxAge >= 0, error, kInvalidArgument, "Cannot delete stale bundles after negative time period") ||
      !APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) {
    return false;
  }
  // The absolute difference removes bundles that are too old and those too far in the future. With
  // now at 10000 and maxAge 3600, end times 6000 and 13700 are deleted and 7000 is kept.
  return sqliteStore_
      ->deleteRecordsFromTableWithName(kAPMQueueTable, "abs(bundle_end_timestamp - cast(? as REAL)) > cast(? as REAL)",
                                       {Object::number(platform::now()), Object::number(maxAge)}, error)
      .has_value();
}
