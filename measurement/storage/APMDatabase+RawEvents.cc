// The raw-event store of APMDatabase: the per-fingerprint metadata rows, the raw events that
// refer to them, and the after-commit actions of performTransaction.
#include <sqlite3.h>

#include <algorithm>
#include <cfloat>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "measurement/config/APMRemoteConfig.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/messages/APMPBEvent.h"
#include "measurement/messages/APMPBEventParam.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "nano/NANOAccessors.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMEventWire.h"
#include "measurement/base/NSData+MD5.h"
#include "platform/foundation/clock.h"

namespace {

using platform::Array;
using platform::Error;
using platform::Object;

constexpr int64_t kInvalidArgument = kAPMMeasurementErrorCodeInvalidArgument;
constexpr int64_t kOperationFailed = kAPMMeasurementErrorCodeOperationFailed;
constexpr int64_t kConversionFailed = kAPMMeasurementErrorCodeConversionFailed;

constexpr int64_t kMetadataTableLimit = 100000;
// The most rows one group of raw events reads.
constexpr int64_t kRawEventsGroupLimit = 1000;

// The raw event count this connection knows holds across its own commits, while it wrote no row
// of raw_events it does not include and every change was heard.
constexpr APMDatabase::StampRule kRawEventCountRule{APMDatabase::StampRule::kAcrossOwnCommits};

constexpr const char* kRowID = "rowid";
constexpr const char* kName = "name";
constexpr const char* kTimestamp = "timestamp";
constexpr const char* kMetadataFingerprint = "metadata_fingerprint";
constexpr const char* kMetadata = "metadata";
constexpr const char* kData = "data";
constexpr const char* kIsRealtime = "is_realtime";
constexpr const char* kOriginParameter = "_o";

// The stored bytes of an event (its message without the name, which has a column of its own), in
// place of what `bytes` held; false (the error set) when it cannot be encoded.
bool storedEventData(const APMEvent& event, Error* error, platform::Data* bytes) {
  // Events of scalar parameters (nearly all) are written straight to their bytes; the others go
  // through the message, which also logs what it leaves out.
  bytes->clear();
  const std::optional<int64_t> previousMs =
      event.previousTimestamp() > DBL_EPSILON
          ? std::optional<int64_t>(platform::millisecondsFromSeconds(event.previousTimestamp()))
          : std::nullopt;
  if (APMEncodeStoredEvent(event.parameters(), platform::millisecondsFromSeconds(event.timestamp()), previousMs,
                           bytes)) {
    return true;
  }
  std::shared_ptr<APMPBEvent> message = event.protoEvent();
  NANOSetString(message, APMPBEvent::kName, std::nullopt);
  std::optional<platform::Data> data = message->protoBuffer();
  if (!data) {
    APMSetError(error, kConversionFailed, "Failed to encode event for the database");
    return false;
  }
  *bytes = std::move(*data);
  return true;
}

// The stored form of an event, as a row.
std::optional<APMDatabase::Record> rawEventRow(const APMEvent& event, int64_t metadataFingerprint, bool isRealtime,
                                               Error* error) {
  platform::Data data;
  if (!storedEventData(event, error, &data)) return std::nullopt;
  return APMDatabase::Record{
      {kName, Object(event.name())},
      {kTimestamp, Object::number(event.timestamp())},
      {kMetadataFingerprint, Object::integer(metadataFingerprint)},
      {kData, Object::data(std::move(data))},
      {kIsRealtime, Object::integer(isRealtime ? 1 : 0)},
  };
}

// The event of stored bytes in the form this engine writes, read directly: it is the event the
// message decoder gives (its parameters decoded when first needed), and its parameters can go
// into a bundle as they are. `*canonical` is false for bytes of any other form (nothing made);
// true with a null answer when the event is refused. With a memo, an origin and name pair is
// checked here once (refused: no event, as initStoredWithOrigin refuses it) and not again by
// initStoredWithOrigin.
std::shared_ptr<APMEvent> canonicalStoredEvent(const std::string& name, double timestamp, std::string_view bytes,
                                               std::unordered_set<std::string>* acceptedOriginsAndNames,
                                               bool* canonical, APMEvent::StoredBlock* block = nullptr) {
  APMStoredEventFields fields;
  *canonical = APMCheckCanonicalStoredEvent(bytes, &fields);
  if (!*canonical) return nullptr;
  if (acceptedOriginsAndNames) {
    // The origin's length first (one byte below 255, else 255 then its digits and ':'): no two
    // pairs make the same key. The key is built in this thread's scratch string, whose room is
    // kept from row to row: a pair longer than a short string needs no allocation to be looked
    // up, only to be added.
    thread_local std::string key;
    key.clear();
    const size_t originLength = fields.origin.size();
    if (originLength < 255) {
      key.push_back(static_cast<char>(originLength));
    } else {
      key.push_back('\xff');
      key.append(std::to_string(originLength)).push_back(':');
    }
    key.append(fields.origin).append(name);
    if (!acceptedOriginsAndNames->count(key)) {
      if (!APMEvent::isValidStoredOriginAndName(fields.origin, name)) return nullptr;
      acceptedOriginsAndNames->insert(key);
    }
  }
  const double previousTimestamp = static_cast<double>(fields.previousTimestampMs) / 1000.0;
  if (block) {
    return block->add(fields.origin, name, timestamp, previousTimestamp, fields.encodedParams, fields.parameterCount,
                      fields.hasConversionOrRealtime, acceptedOriginsAndNames != nullptr);
  }
  return APMEvent::initStoredWithOrigin(fields.origin, name, timestamp, previousTimestamp, fields.encodedParams,
                                        fields.parameterCount, fields.hasConversionOrRealtime,
                                        acceptedOriginsAndNames != nullptr);
}

}  // namespace

// ---- after-commit actions ----

bool APMDatabase::runTransaction(const std::function<bool()>& block, Error* error) {
  // A nested call is refused by the store; it must not touch the outer transaction's actions.
  if (inPerformTransaction_) return sqliteStore_->performTransactionWithError(error, block);
  if (groupOpen_) return runInGroupSavepoint(block, error);
  afterCommitActions_.clear();
  ++transactionSerial_;
  inPerformTransaction_ = true;
  bool committed = false;
  try {
    committed = sqliteStore_->performTransactionWithError(error, [&] {
      // Once the store has begun the transaction: a transaction begun or ended after this one is
      // one run by hand inside it.
      serialBoundaries_ = transactionBoundaries();
      return block();
    });
  } catch (...) {
    inPerformTransaction_ = false;
    afterCommitActions_.clear();
    throw;
  }
  inPerformTransaction_ = false;
  std::vector<std::function<void()>> actions = std::exchange(afterCommitActions_, {});
  if (!committed) return false;
  for (const auto& action : actions) action();
  return true;
}

void APMDatabase::runAfterCommit(std::function<void()> action) {
  if (inPerformTransaction_) {
    afterCommitActions_.push_back(std::move(action));
    return;
  }
  // Outside a savepoint of an open group: a write of the group, which commits with it.
  if (isGroupTransactionOpen()) {
    groupAfterCommitActions_.push_back(std::move(action));
    return;
  }
  // A transaction someone opened on the store directly: whether it commits cannot be known here,
  // so the action is dropped (the callers' actions are safe to miss).
  if (sqliteStore_ && sqliteStore_->sqliteHandle() && !sqlite3_get_autocommit(sqliteStore_->sqliteHandle())) return;
  action();
}

bool APMDatabase::installRawEventCount(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return false;
  // A connection of its own: nothing known of the count of another one holds for it.
  knownRawEventCount_.reset();
  // The temporary schema lives in memory (no file of its own); recursive triggers make a row that
  // INSERT OR REPLACE removes count as deleted (for the triggers of the change stamps).
  for (const char* sql : {"PRAGMA temp_store = MEMORY", "PRAGMA recursive_triggers = ON"}) {
    if (!sqliteStore_->executeSQL(sql, error)) return false;
  }
  return true;
}

std::optional<APMDatabase::ConnectionStamp> APMDatabase::rawEventCountStamp(int64_t dataVersion) const {
  return connectionStamp(rowWrites_ ? rowWrites_->rawEvents : 0, dataVersion);
}

APMDatabase::RawEventCountBefore APMDatabase::takeRawEventCount() {
  RawEventCountBefore before;
  before.rows = rowWrites_ ? rowWrites_->rawEvents : 0;
  before.stamp = transactionStamp(before.rows);
  // Only inside this connection's own transaction whose data version it read: the write that
  // follows asks for no version of its own.
  const std::optional<int64_t> version = keptDataVersion();
  if (before.stamp && knownRawEventCount_ && version) {
    // The stamp just taken is rawEventCountStamp's but for the version.
    ConnectionStamp now = *before.stamp;
    now.dataVersion = *version;
    if (stampHolds(knownRawEventCount_->stamp, now, kRawEventCountRule)) before.count = knownRawEventCount_->count;
  }
  knownRawEventCount_.reset();
  return before;
}

void APMDatabase::keepRawEventCountAfter(const RawEventCountBefore& before, int64_t rows, int64_t rowDelta) {
  if (!before.count || !rowWrites_ || !stillInTransaction(before.stamp, 0, {.tableUnwritten = false})) return;
  if (rowWrites_->rawEvents != before.rows + static_cast<uint64_t>(rows)) return;
  // The same transaction as before the write, so the same data version.
  const std::optional<int64_t> version = keptDataVersion();
  if (!version) return;
  const std::optional<ConnectionStamp> now = rawEventCountStamp(*version);
  if (!now) return;
  knownRawEventCount_ = StampedCount{*now, *before.count + rowDelta};
}

std::optional<int32_t> APMDatabase::deleteRawEventsWhere(const std::string& condition, const Array& values,
                                                         Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return std::nullopt;
  // The rows and the count go together or not at all, inside a transaction or without one.
  if (!sqliteStore_->executeSQL("SAVEPOINT apm_raw_event_delete", error)) return std::nullopt;
  // A count kept before the deletion is the count after it less the rows it deleted.
  const RawEventCountBefore countBefore = takeRawEventCount();
  std::optional<int32_t> deleted =
      sqliteStore_->deleteRecordsFromTableWithName(kAPMRawEventsTable, condition, values, error);
  if (deleted) {
    if (sqliteStore_->executeSQL("RELEASE apm_raw_event_delete", error)) {
      // Only the rows deleted written since.
      keepRawEventCountAfter(countBefore, *deleted, -*deleted);
      return deleted;
    }
  }
  sqliteStore_->executeSQL("ROLLBACK TO apm_raw_event_delete", nullptr);
  sqliteStore_->executeSQL("RELEASE apm_raw_event_delete", nullptr);
  return std::nullopt;
}

std::optional<int64_t> APMDatabase::currentRawEventCount(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return std::nullopt;
  // The count this connection knew last, while it still holds; otherwise the table is counted. Every
  // write transaction asks: the data version is read once in it, the statements are prepared once.
  const std::optional<int64_t> version = dataVersion(error);
  if (!version) return std::nullopt;
  const std::optional<ConnectionStamp> now = rawEventCountStamp(*version);
  if (now && knownRawEventCount_ && stampHolds(knownRawEventCount_->stamp, *now, kRawEventCountRule)) {
    return knownRawEventCount_->count;
  }
  const uint64_t insertsBefore = rowWrites_ ? rowWrites_->rawEventInserts : 0;
  knownRawEventCount_.reset();
  std::optional<Object> count = sqliteStore_->numberForQuery("SELECT count(*) FROM main.raw_events", {}, error);
  if (!count) return std::nullopt;
  if (!APMCheckTrue(count->asNumber() != nullptr, error, kOperationFailed, "Failed to count raw events")) {
    return std::nullopt;
  }
  const int64_t counted = count->asNumber()->int64Value();
  if (now) knownRawEventCount_ = StampedCount{*now, counted};
  keepRowCountBound(&rawEventCountBound_, insertsBefore, counted);
  return counted;
}

void APMDatabase::deleteUnreadableRow(const char* table, int64_t rowID, int64_t logCode, const char* message,
                                      const Error& reason) {
  APMLog(1, logCode, message, {Object::integer(rowID), reason.toObject()});
  Error deleteError;
  std::optional<int32_t> deleted;
  if (std::string_view(table) == kAPMRawEventsTable) {
    deleted = deleteRawEventsWhere("rowid = ?", {Object::integer(rowID)}, &deleteError);
  } else if (sqliteStore_) {
    deleted = sqliteStore_->deleteRecordsFromTableWithName(table, "rowid = ?", {Object::integer(rowID)}, &deleteError);
  }
  if (!deleted) {
    APMLog(1, kAPMDatabaseCodeUnreadableRowDeleteFailed, "Failed to delete unreadable row. Table, row ID, error",
        {Object(table), Object::integer(rowID), deleteError.toObject()});
  }
}

// ---- raw-event metadata ----

bool APMDatabase::insertIfNotExistsRawEventMetadata(const APMPBMeasurementBundle& metadata, Error* error) {
  std::optional<platform::Data> bytes = metadata.protoBuffer();
  if (!APMCheckTrue(bytes && !bytes->empty(), error, kConversionFailed,
                    "Received empty measurement bundle metadata for getting dictionary representation") ||
      !APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) {
    return false;
  }
  return insertRawEventMetadataIfAbsent(apm_64LSBMD5(*bytes), *bytes, error);
}

bool APMDatabase::insertRawEventMetadataIfAbsent(int64_t fingerprint, const platform::Data& bytes, Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return false;
  // Every event asks, and the events of a group mostly share one fingerprint: inside this
  // connection's own transaction a row found or stored stays while no row of the table was
  // written since (a deletion among them) and nothing rolled back.
  const uint64_t writes = rowWrites_ ? rowWrites_->rawEventsMetadata : 0;
  const std::vector<int64_t>* known = keptAnswer(keptMetadataFingerprints_, writes);
  if (known && std::find(known->begin(), known->end(), fingerprint) != known->end()) return true;
  // A fingerprint more than the few kept starts the list again.
  constexpr size_t kKeptFingerprints = 32;
  const auto keepPresent = [&](bool stillKnown, uint64_t tableWrites) {
    if (!stillKnown || keptMetadataFingerprints_->value.size() >= kKeptFingerprints) {
      keepAnswer(&keptMetadataFingerprints_, tableWrites, std::vector<int64_t>{});
    }
    if (!keptMetadataFingerprints_) return;
    keptMetadataFingerprints_->stamp.tableWrites = tableWrites;
    keptMetadataFingerprints_->value.push_back(fingerprint);
  };
  // Far below the table's limit (its count known at most that), one statement stores the row
  // unless one of that fingerprint exists, which is then kept as it is.
  const std::optional<int64_t> atMost =
      rowCountAtMost(metadataCountBound_, rowWrites_ ? rowWrites_->rawEventsMetadataInserts : 0);
  if (atMost && *atMost < kMetadataTableLimit) {
    const bool knownBefore = keptAnswer(keptMetadataFingerprints_, writes) != nullptr;
    const std::optional<ConnectionStamp> stampBefore = transactionStamp();
    if (!sqliteStore_->executeSQL(
            "INSERT OR IGNORE INTO raw_events_metadata (metadata_fingerprint, metadata) VALUES (?, ?)",
            {Object::integer(fingerprint), Object::data(bytes)}, error)) {
      return false;
    }
    const uint64_t writesAfter = rowWrites_->rawEventsMetadata;
    if (stillInTransaction(stampBefore, 0) && (writesAfter == writes || writesAfter == writes + 1)) {
      keepPresent(knownBefore, writesAfter);
    } else {
      keptMetadataFingerprints_.reset();
    }
    return true;
  }
  // An existing row is kept as it is: its bytes are those of this fingerprint.
  std::optional<Object> exists = sqliteStore_->numberForQuery(
      "SELECT EXISTS (SELECT 1 FROM raw_events_metadata WHERE metadata_fingerprint = ? LIMIT 1)",
      {Object::integer(fingerprint)}, error);
  if (!exists) return false;
  if (exists->boolValue()) {
    keepPresent(keptAnswer(keptMetadataFingerprints_, writes) != nullptr, writes);
    return true;
  }
  const std::optional<ConnectionStamp> stampBefore = transactionStamp();
  const bool knownBefore = keptAnswer(keptMetadataFingerprints_, writes) != nullptr;
  Record row{{kMetadataFingerprint, Object::integer(fingerprint)}, {kMetadata, Object::data(bytes)}};
  const uint64_t insertsBefore = rowWrites_ ? rowWrites_->rawEventsMetadataInserts : 0;
  std::optional<int64_t> countBefore;
  if (!insertNewDataType(row, kAPMRawEventsMetadataTable, kMetadataTableLimit, error, &countBefore)) return false;
  if (countBefore) keepRowCountBound(&metadataCountBound_, insertsBefore, *countBefore);
  // The one row written since is the new one: what was known present before still is.
  if (stillInTransaction(stampBefore, 0) && rowWrites_->rawEventsMetadata == writes + 1) {
    keepPresent(knownBefore, writes + 1);
  } else {
    keptMetadataFingerprints_.reset();
  }
  return true;
}

std::optional<std::shared_ptr<APMPBMeasurementBundle>> APMDatabase::queryRawEventsMetadataWithFingerprint(
    int64_t fingerprint, Error* error) {
  CreateDataTypeBlock<std::shared_ptr<APMPBMeasurementBundle>> fromRow =
      [](const Record& row, Error* rowError) -> std::optional<std::shared_ptr<APMPBMeasurementBundle>> {
    if (!APMCheckNonZero(row.size(), rowError, kConversionFailed,
                         "Received empty dictionary for getting measurement bundle")) {
      return std::nullopt;
    }
    const Object* metadata = APMRowColumn(row, kMetadata);
    if (!APMCheckTrue(metadata && metadata->asData() && !metadata->asData()->empty(), rowError, kConversionFailed,
                      "Event metadata should not be empty for getting measurement bundle")) {
      return std::nullopt;
    }
    auto bundle = APMPBMeasurementBundle::initWithBuffer(*metadata->asData());
    if (!APMCheckNotNil(bundle, rowError, kConversionFailed, "Failed to parse measurement bundle from event metadata")) {
      return std::nullopt;
    }
    return bundle;
  };
  auto bundles = dataTypesFromTableWithName(kAPMRawEventsMetadataTable, kMetadataFingerprint,
                                            Object::integer(fingerprint), error, fromRow);
  if (!bundles) return std::nullopt;
  if (bundles->empty()) return std::shared_ptr<APMPBMeasurementBundle>();
  return bundles->front();
}

bool APMDatabase::deleteRawEventMetadataWithMetadataFingerprint(int64_t fingerprint, Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return false;
  return sqliteStore_
      ->deleteRecordsFromTableWithName(kAPMRawEventsMetadataTable, "metadata_fingerprint == ?",
                                       {Object::integer(fingerprint)}, error)
      .has_value();
}

bool APMDatabase::deleteUnusedRawEventsMetadata(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return false;
  return sqliteStore_
      ->deleteRecordsFromTableWithName(kAPMRawEventsMetadataTable,
                                       "metadata_fingerprint NOT IN (SELECT DISTINCT metadata_fingerprint FROM "
                                       "raw_events)",
                                       {}, error)
      .has_value();
}

// ---- raw events ----

bool APMDatabase::insertRawEvent(const APMEvent& event, int64_t metadataFingerprint, bool isRealtime, Error* error) {
  // Encoded into room kept from one event to the next.
  platform::Data* data = &storedEventScratch_;
  if (!storedEventData(event, error, data)) return false;
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return false;
  // Every event takes this path: one statement, prepared once, its values bound as they are (the
  // row's columns in the statement's order).
  static constexpr const char* kInsert =
      "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) VALUES (?, ?, ?, ?, ?)";
  using Value = APMSqliteStore::PlainValue;
  const Value values[] = {
      Value::ofText(event.name()),
      Value::ofDouble(event.timestamp()),
      Value::ofInteger(metadataFingerprint),
      Value::ofBlob(std::string_view(reinterpret_cast<const char*>(data->data()), data->size())),
      Value::ofInteger(isRealtime ? 1 : 0),
  };
  // A count known before the insert is one more after it: the row is all that was written.
  const RawEventCountBefore countBefore = takeRawEventCount();
  const uint64_t rowsBefore = countBefore.rows;
  // In a group's member that has not opened its savepoint, the insert goes without one: the
  // member undoes it by deleting the row, when the INSERT wrote that row alone (no trigger of the
  // table's could write beside it).
  const bool undoable = member_.running && !member_.savepointOpen && !rawEventsHaveTriggers_;
  const uint64_t writesBefore = rowWrites_ ? rowWrites_->all : 0;
  if (undoable) member_.undoableInsert = kInsert;
  const bool stored = sqliteStore_->executeSQLWithPlainValues(kInsert, values, error);
  member_.undoableInsert = nullptr;
  // The room of an unusually large event is not kept.
  constexpr size_t kMostRoomKept = 64 * 1024;
  if (data->capacity() > kMostRoomKept) platform::Data().swap(*data);
  if (!stored) return false;
  if (undoable && member_.running) {
    if (!member_.savepointOpen && rowWrites_ && rowWrites_->all == writesBefore + 1 &&
        rowWrites_->rawEvents == rowsBefore + 1) {
      member_.insertedRowIDs.push_back(sqlite3_last_insert_rowid(sqliteStore_->sqliteHandle()));
    } else {
      member_.writesUndoable = false;
    }
  }
  keepRawEventCountAfter(countBefore, 1, 1);
  // The row as a reader of the table finds it, when this insert wrote that one row of raw_events.
  if (rowWrites_ && rowWrites_->rawEvents == rowsBefore + 1 &&
      stillInTransaction(countBefore.stamp, rowsBefore + 1, {.tableUnwritten = false})) {
    InsertedRawEvents& inserted = insertedRawEvents_;
    // The list goes on when it ended right before this insert.
    if (!stillInTransaction(inserted.stamp, rowsBefore)) inserted.rows.clear();
    inserted.rows.push_back(InsertedRawEvent{sqlite3_last_insert_rowid(sqliteStore_->sqliteHandle()),
                                             event.timestamp(), isRealtime});
    inserted.stamp = transactionStamp(rowWrites_->rawEvents);
    // A transaction of very many inserts (a group holds a few hundred) is followed by reading.
    constexpr size_t kMostRowsListed = 4096;
    if (inserted.rows.size() > kMostRowsListed) {
      inserted.rows.clear();
      inserted.stamp.reset();
    }
  }
  return true;
}

std::optional<APMDatabase::RawEventInsertsMark> APMDatabase::rawEventInsertsMark() const {
  const std::optional<ConnectionStamp> stamp = transactionStamp(rowWrites_ ? rowWrites_->rawEvents : 0);
  if (!stamp) return std::nullopt;
  const InsertedRawEvents& inserted = insertedRawEvents_;
  const bool current = stillInTransaction(inserted.stamp, stamp->tableWrites);
  return RawEventInsertsMark{*stamp, current ? inserted.rows.size() : 0};
}

const APMDatabase::InsertedRawEvent* APMDatabase::rawEventsInsertedSince(const RawEventInsertsMark& mark,
                                                                         size_t* count) const {
  const uint64_t writes = rowWrites_ ? rowWrites_->rawEvents : 0;
  if (!stillInTransaction(mark.stamp, writes, {.tableUnwritten = false})) return nullptr;
  const InsertedRawEvents& inserted = insertedRawEvents_;
  // Every write of raw_events since the mark is one of the inserts listed after it.
  if (!stillInTransaction(inserted.stamp, writes) || inserted.rows.size() < mark.inserted ||
      writes - mark.stamp.tableWrites != inserted.rows.size() - mark.inserted) {
    if (writes != mark.stamp.tableWrites) return nullptr;
    *count = 0;
    return inserted.rows.data();
  }
  *count = inserted.rows.size() - mark.inserted;
  return inserted.rows.data() + mark.inserted;
}

bool APMDatabase::updateRawEvent(const APMRawEventData& rawEventData, Error* error) {
  const std::shared_ptr<APMEvent>& event = rawEventData.rawEvent();
  if (!APMCheckNotNil(event, error, kInvalidArgument, "Received empty event for updating in the database")) {
    return false;
  }
  std::optional<Record> row = rawEventRow(*event, rawEventData.metadataFingerprint(), event->isRealtime(), error);
  return row && updateDataType(*row, kAPMRawEventsTable, kRowID, Object::integer(rawEventData.rowID()), error);
}

std::shared_ptr<const APMRawEventData> APMDatabase::rawEventDataFromDictionary(const Record& row, Error* error) {
  const Object* rowID = APMRowColumn(row, kRowID);
  const Object* data = APMRowColumn(row, kData);
  const Object* fingerprint = APMRowColumn(row, kMetadataFingerprint);
  if (!APMCheckNonZero(row.size(), error, kInvalidArgument, "Received empty dictionary for getting raw event data") ||
      !APMCheckTrue(rowID && rowID->asNumber(), error, kInvalidArgument,
                    "Unable to find row ID in the database dictionary") ||
      !APMCheckTrue(data && data->asData(), error, kInvalidArgument,
                    "Unable to find event data in the database dictionary") ||
      !APMCheckTrue(fingerprint && fingerprint->asNumber(), error, kInvalidArgument,
                    "Unable to find event metadata in the database dictionary")) {
    return nullptr;
  }
  const platform::Data& bytes = *data->asData();
  const Object* name = APMRowColumn(row, kName);
  const Object* timestamp = APMRowColumn(row, kTimestamp);
  return rawEventDataFromColumns(rowID->asNumber()->int64Value(),
                                 name && name->asString() ? *name->asString() : std::string(),
                                 timestamp && timestamp->asNumber() ? timestamp->asNumber()->doubleValue() : 0.0,
                                 fingerprint->asNumber()->int64Value(),
                                 std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), error);
}

std::shared_ptr<const APMRawEventData> APMDatabase::rawEventDataFromColumns(
    int64_t rowID, const std::string& name, double timestamp, int64_t fingerprint, std::string_view bytes,
    Error* error, std::unordered_set<std::string>* acceptedOriginsAndNames) {
  bool canonical = false;
  if (std::shared_ptr<APMEvent> event =
          canonicalStoredEvent(name, timestamp, bytes, acceptedOriginsAndNames, &canonical);
      canonical) {
    std::shared_ptr<const APMRawEventData> rawEventData =
        event ? APMRawEventData::initWithRawEvent(std::move(event), rowID, fingerprint) : nullptr;
    if (!APMCheckNotNil(rawEventData, error, kOperationFailed, "Failed to initialize raw event data from dictionary")) {
      return nullptr;
    }
    return rawEventData;
  }
  auto message = APMPBEvent::initWithBuffer(bytes);
  if (!APMCheckNotNil(message, error, kConversionFailed, "Failed to parse event from data")) return nullptr;

  std::string origin;
  platform::Dictionary parameters;
  for (const auto& param : NANOGetArray<std::shared_ptr<APMPBEventParam>>(message, APMPBEvent::kParams)) {
    std::optional<std::string> paramName = NANOGetString(param, APMPBEventParam::kName);
    if (paramName == kOriginParameter) {
      std::optional<std::string> text = NANOGetString(param, APMPBEventParam::kStringValue);
      if (!APMCheckTrue(text.has_value(), error, kOperationFailed,
                        "Cannot create an event from database. Origin parameter is not a string")) {
        return nullptr;
      }
      origin = *text;
      continue;
    }
    std::optional<platform::Dictionary> converted = APMEventParametersFromProtoParams(param.get(), false, error);
    Object* value = nullptr;
    if (converted && paramName) {
      auto found = converted->find(*paramName);
      if (found != converted->end()) value = &found->second;
    }
    if (!APMCheckNotNull(value, error, kOperationFailed, "Failed to parse event params from data")) return nullptr;
    parameters[*paramName] = std::move(*value);
  }
  if (!APMCheckNonZero(origin.size(), error, kOperationFailed,
                       "Cannot create an event from database. Missing origin parameter")) {
    return nullptr;
  }
  const double previousTimestamp =
      static_cast<double>(NANOGetInt64(message, APMPBEvent::kPreviousTimestamp)) / 1000.0;
  // The event was validated and its parameters sanitised when it was stored: it is rebuilt as
  // stored, not sanitised again.
  std::shared_ptr<APMEvent> event =
      APMEvent::initStoredWithOrigin(origin, name, timestamp, previousTimestamp, std::move(parameters));
  std::shared_ptr<const APMRawEventData> rawEventData =
      event ? APMRawEventData::initWithRawEvent(event, rowID, fingerprint) : nullptr;
  if (!APMCheckNotNil(rawEventData, error, kOperationFailed, "Failed to initialize raw event data from dictionary")) {
    return nullptr;
  }
  return rawEventData;
}

std::vector<std::shared_ptr<const APMRawEventData>> APMDatabase::rawEventsFromRows(const std::vector<Record>& rows,
                                                                                   Error* lastError) {
  std::vector<std::shared_ptr<const APMRawEventData>> events;
  for (const Record& row : rows) {
    Error rowError;
    if (auto event = rawEventDataFromDictionary(row, &rowError)) {
      events.push_back(std::move(event));
      continue;
    }
    if (lastError) *lastError = rowError;
    // The row will not read back on any later pass either: it goes, so that the events after it
    // can still be bundled.
    const Object* rowID = APMRowColumn(row, kRowID);
    if (rowID && rowID->asNumber()) {
      deleteUnreadableRow(kAPMRawEventsTable, rowID->asNumber()->int64Value(),
                          kAPMDatabaseCodeUnreadableRawEventDeleted,
                          "Data loss. Deleting raw event that cannot be read. Row ID, error", rowError);
    }
  }
  return events;
}

std::optional<std::vector<std::shared_ptr<const APMRawEventData>>> APMDatabase::allRawEventsWithError(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return std::nullopt;
  const int64_t limit = std::max<int64_t>(1, APMRemoteConfig::measurementRemoteConfig()->maxEventsStored());
  auto rows = sqliteStore_->recordsForQuery(
      "SELECT rowid, * FROM raw_events ORDER BY rowid LIMIT " + std::to_string(limit), {}, error);
  if (!rows) return std::nullopt;
  return rawEventsFromRows(*rows, nullptr);
}

std::optional<std::vector<std::shared_ptr<const APMRawEventData>>> APMDatabase::rawEventsWithMetadataFingerprint(
    int64_t fingerprint, Error* error, const APMSqliteStore::RowFilter& eventFilter) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return std::nullopt;
  auto rows = sqliteStore_->recordsForQuery(
      "SELECT rowid, * FROM raw_events WHERE metadata_fingerprint = ? ORDER BY rowid ASC LIMIT ?",
      {Object::integer(fingerprint), Object::integer(kRawEventsGroupLimit)}, error, eventFilter);
  if (!rows) return std::nullopt;
  // Rows that do not read back are deleted and left out; when none read back the answer is empty
  // (not a failure), so that the caller's transaction commits their deletion.
  return rawEventsFromRows(*rows, nullptr);
}

std::optional<std::vector<std::shared_ptr<const APMRawEventData>>> APMDatabase::rawEventRunWithMetadataFingerprint(
    int64_t fingerprint, Error* error, const RawEventRowFilter& eventFilter) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open") ||
      !APMCheckTrue(static_cast<bool>(eventFilter), error, kInvalidArgument,
                    "Received empty filter for selecting records")) {
    return std::nullopt;
  }
  // Never destroyed: the worker queue may still run while the process ends.
  static const std::string& kQuery = *new std::string(
      "SELECT rowid, name, timestamp, metadata_fingerprint, data FROM raw_events WHERE metadata_fingerprint = ? "
      "ORDER BY rowid ASC LIMIT ?");
  sqlite3_stmt* statement = sqliteStore_->statementForQuery(
      kQuery, {Object::integer(fingerprint), Object::integer(kRawEventsGroupLimit)}, error);
  if (!statement) return std::nullopt;
  // A row of the usual column types becomes its event straight from the statement's columns (its
  // bytes copied once, into the event); any other row becomes a record, as the general query
  // makes it, and is read back from that once the statement is done. A row keeps only its event
  // and row ID; the few rows that need more (a record, the error of a row that did not read back)
  // keep it beside, by their index, so that a run of usual rows is a small array.
  struct Row {
    std::shared_ptr<const APMRawEventData> event;
    int64_t rowID = 0;
  };
  std::vector<Row> rows;
  rows.reserve(static_cast<size_t>(kRawEventsGroupLimit));
  std::vector<std::pair<size_t, Record>> records;
  std::vector<std::pair<size_t, Error>> failures;
  // The run's raw events in one block, and their events with their stored entries in another,
  // instead of allocations for each.
  APMRawEventData::Block block(static_cast<size_t>(kRawEventsGroupLimit));
  APMEvent::StoredBlock storedEvents(static_cast<size_t>(kRawEventsGroupLimit));
  std::string name;
  std::unordered_set<std::string> acceptedOriginsAndNames;
  bool filteredOut = false;
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    RawEventRowInfo info;
    // The types first: reading a value as another type converts it.
    const int timestampType = sqlite3_column_type(statement, 2);
    // A rowid is always an integer; a metadata fingerprint of integer type that the query
    // matched is the fingerprint asked for.
    const bool usualTypes = sqlite3_column_type(statement, 1) == SQLITE_TEXT &&
                            (timestampType == SQLITE_FLOAT || timestampType == SQLITE_INTEGER) &&
                            sqlite3_column_type(statement, 3) == SQLITE_INTEGER &&
                            sqlite3_column_type(statement, 4) == SQLITE_BLOB;
    const unsigned char* text = usualTypes ? sqlite3_column_text(statement, 1) : nullptr;
    const void* data = usualTypes ? sqlite3_column_blob(statement, 4) : nullptr;
    std::optional<Record> record;
    if (text && data) {
      info.rowID = sqlite3_column_int64(statement, 0);
      info.timestamp = timestampType == SQLITE_FLOAT ? sqlite3_column_double(statement, 2)
                                                     : static_cast<double>(sqlite3_column_int64(statement, 2));
      info.nameSize = static_cast<size_t>(sqlite3_column_bytes(statement, 1));
      info.dataSize = static_cast<size_t>(sqlite3_column_bytes(statement, 4));
    } else {
      record.emplace();
      for (int column = 0; column < 5; ++column) {
        const char* columnName = sqlite3_column_name(statement, column);
        std::optional<Object> value = sqliteStore_->valueAtColumn(column, statement);
        if (!value) {
          APMLog(4, kAPMSqliteStoreCodeColumnValueMissing, "Value is nil for column",
                 {Object(columnName ? columnName : "")});
          continue;
        }
        if (columnName) (*record)[columnName] = std::move(*value);
      }
      const Object* rowID = APMRowColumn(*record, kRowID);
      const Object* timestamp = APMRowColumn(*record, kTimestamp);
      const Object* rowName = APMRowColumn(*record, kName);
      const Object* rowData = APMRowColumn(*record, kData);
      info.rowID = rowID && rowID->asNumber() ? rowID->asNumber()->int64Value() : 0;
      info.timestamp = timestamp && timestamp->asNumber() ? timestamp->asNumber()->doubleValue() : 0;
      info.nameSize = rowName && rowName->asString() ? rowName->asString()->size() : 0;
      info.dataSize = rowData && rowData->asData() ? rowData->asData()->size() : 0;
    }
    if (!eventFilter(static_cast<int32_t>(rows.size()), info)) {
      filteredOut = true;
      rc = SQLITE_DONE;
      break;
    }
    Row& row = rows.emplace_back();
    row.rowID = info.rowID;
    if (record) {
      records.emplace_back(rows.size() - 1, std::move(*record));
      continue;
    }
    name.assign(reinterpret_cast<const char*>(text), info.nameSize);
    const std::string_view bytes(static_cast<const char*>(data), info.dataSize);
    Error rowError;
    bool canonical = false;
    // The usual bytes become an event here, kept in the run's block; any other form goes the
    // general way.
    if (auto event =
            canonicalStoredEvent(name, info.timestamp, bytes, &acceptedOriginsAndNames, &canonical, &storedEvents);
        canonical) {
      row.event = event ? block.add(std::move(event), info.rowID, fingerprint) : nullptr;
      APMCheckNotNil(row.event, &rowError, kOperationFailed, "Failed to initialize raw event data from dictionary");
    } else {
      row.event = rawEventDataFromColumns(info.rowID, name, info.timestamp, fingerprint, bytes, &rowError,
                                          &acceptedOriginsAndNames);
    }
    if (!row.event) failures.emplace_back(rows.size() - 1, std::move(rowError));
  }
  if (rc != SQLITE_DONE) {
    sqliteStore_->setDatabaseError(error, "query records");
    sqliteStore_->cleanUpStatement(statement, kQuery);
    return std::nullopt;
  }
  sqliteStore_->cleanUpStatement(statement, kQuery);
  if (filteredOut && rows.empty()) {
    APMLog(4, kAPMSqliteStoreCodeAllRecordsFiltered,
           "Database contains records that were all filtered out");
  }
  // Rows that do not read back are deleted and left out, as by rawEventsWithMetadataFingerprint.
  std::vector<std::shared_ptr<const APMRawEventData>> events;
  events.reserve(rows.size());
  auto nextRecord = records.begin();
  auto nextFailure = failures.begin();
  for (size_t i = 0; i < rows.size(); ++i) {
    Row& row = rows[i];
    const Record* record = nullptr;
    Error rowError;
    if (nextRecord != records.end() && nextRecord->first == i) {
      record = &(nextRecord++)->second;
      row.event = rawEventDataFromDictionary(*record, &rowError);
    } else if (!row.event && nextFailure != failures.end() && nextFailure->first == i) {
      rowError = std::move((nextFailure++)->second);
    }
    if (row.event) {
      events.push_back(std::move(row.event));
      continue;
    }
    const Object* rowID = record ? APMRowColumn(*record, kRowID) : nullptr;
    if (!record || (rowID && rowID->asNumber())) {
      deleteUnreadableRow(kAPMRawEventsTable, row.rowID, kAPMDatabaseCodeUnreadableRawEventDeleted,
                          "Data loss. Deleting raw event that cannot be read. Row ID, error", rowError);
    }
  }
  return events;
}

std::optional<std::optional<int64_t>> APMDatabase::nextMetadataFingerprintToProcess(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return std::nullopt;
  auto rows = sqliteStore_->recordsForQuery("SELECT metadata_fingerprint, MIN(rowid) FROM raw_events", {}, error);
  if (!rows) return std::nullopt;
  if (!APMCheckTrue(rows->size() == 1, error, kOperationFailed, "Only one event metadata should be processed")) {
    return std::nullopt;
  }
  const Object* fingerprint = APMRowColumn(rows->front(), kMetadataFingerprint);
  if (!fingerprint || !fingerprint->asNumber()) return std::optional<int64_t>();
  return std::optional<int64_t>(fingerprint->asNumber()->int64Value());
}

namespace {

std::optional<bool> boolForQuery(APMSqliteStore* store, const std::string& query, const Array& parameters,
                                 Error* error) {
  if (!APMCheckNotNull(store, error, kOperationFailed, "Database not open")) return std::nullopt;
  std::optional<Object> value = store->numberForQuery(query, parameters, error);
  if (!value) return std::nullopt;
  return value->boolValue();
}

std::optional<std::optional<double>> latestTimeForQuery(APMSqliteStore* store, const std::string& query,
                                                        Error* error) {
  if (!APMCheckNotNull(store, error, kOperationFailed, "Database not open")) return std::nullopt;
  std::optional<Object> value = store->numberForQuery(query, {}, error);
  if (!value) return std::nullopt;
  if (!value->asNumber()) return std::optional<double>();
  return std::optional<double>(value->asNumber()->doubleValue());
}

}  // namespace

std::optional<bool> APMDatabase::isRawEventsTableEmpty(Error* error) {
  return boolForQuery(sqliteStore_.get(), "SELECT NOT EXISTS (SELECT 1 FROM raw_events LIMIT 1)", {}, error);
}

std::optional<bool> APMDatabase::containsRawEventWithMetadataFingerprint(int64_t fingerprint, Error* error) {
  return boolForQuery(sqliteStore_.get(),
                      "SELECT EXISTS (SELECT 1 FROM raw_events WHERE metadata_fingerprint = ? LIMIT 1)",
                      {Object::integer(fingerprint)}, error);
}

std::optional<bool> APMDatabase::containsRealtimeRawEventsWithError(Error* error) {
  return boolForQuery(sqliteStore_.get(), "SELECT EXISTS (SELECT 1 FROM raw_events WHERE is_realtime = 1 LIMIT 1)",
                      {}, error);
}

std::optional<std::optional<double>> APMDatabase::queryLatestRawEventTime(Error* error) {
  return latestTimeForQuery(sqliteStore_.get(), "SELECT MAX(timestamp) FROM raw_events", error);
}

bool APMDatabase::deleteRawEventsWithMaxRowID(int64_t maxRowID, Error* error) {
  return deleteRawEventsWhere("rowid <= ?", {Object::integer(maxRowID)}, error).has_value();
}

bool APMDatabase::deleteRawEventsWithMetadataFingerprint(int64_t fingerprint, Error* error) {
  return deleteRawEventsWhere("metadata_fingerprint = ?", {Object::integer(fingerprint)}, error).has_value();
}

std::optional<int32_t> APMDatabase::deleteRawEventsOverAbsoluteLimit(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return std::nullopt;
  // The caller stores one event right after, so one place is kept free.
  const int64_t keep = std::max<int64_t>(1, APMRemoteConfig::measurementRemoteConfig()->maxEventsStored()) - 1;
  // Far below the limit, the table need not be counted: it holds at most the rows it held when
  // last counted plus those inserted since.
  const std::optional<int64_t> atMost =
      rowCountAtMost(rawEventCountBound_, rowWrites_ ? rowWrites_->rawEventInserts : 0);
  if (atMost && *atMost <= keep) return 0;
  std::optional<int64_t> count = currentRawEventCount(error);
  if (!count) return std::nullopt;
  if (*count <= keep) return 0;
  // The oldest ones go: every row up to the rowid of the last one to go, found from the start of
  // the table, so that the work is what is deleted, not what is kept. At the limit every write
  // trims exactly one row, the oldest: deleted by its rowid, SQLite removes it in one pass.
  auto deleteOldest = [&](int64_t excess) {
    return deleteRawEventsWhere(excess == 1
                                    ? "rowid = (SELECT rowid FROM raw_events ORDER BY rowid ASC LIMIT 1 OFFSET ?)"
                                    : "rowid <= (SELECT rowid FROM raw_events ORDER BY rowid ASC LIMIT 1 OFFSET ?)",
                                {Object::integer(excess - 1)}, error);
  };
  const int64_t excess = *count - keep;
  std::optional<int32_t> deleted = deleteOldest(excess);
  if (!deleted) return std::nullopt;
  if (*deleted >= excess) return deleted;
  // Fewer rows went than the count said were too many: the count was above what the table holds
  // (rows left it without being counted). Left so, every later event would search past the end of
  // the table and delete nothing, or the oldest events would go before their time: the table is
  // counted again and trimmed on its true count.
  knownRawEventCount_.reset();
  count = currentRawEventCount(error);
  if (!count) return std::nullopt;
  if (*count <= keep) return deleted;
  const std::optional<int32_t> more = deleteOldest(*count - keep);
  if (!more) return std::nullopt;
  return *deleted + *more;
}

bool APMDatabase::deleteStaleRawEventsDataOlderThanMaxAge(double maxAge, Error* error) {
  if (!APMCheckTrue(maxAge >= 0, error, kInvalidArgument, "Cannot delete stale raw events given negative time period") ||
      !APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) {
    return false;
  }
  std::optional<int32_t> deleted = deleteRawEventsWhere(
      "abs(timestamp - cast(? as REAL)) > cast(? as REAL)",
      {Object::number(platform::now()), Object::number(maxAge)}, error);
  if (!deleted) return false;
  return *deleted == 0 || deleteUnusedRawEventsMetadata(error);
}
