#include "measurement/engine/APMRawEventTimes.h"

#include <sqlite3.h>

#include <limits>
#include <string>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "measurement/storage/APMSqliteStore.h"

namespace {

using Record = APMSqliteStore::Record;

std::optional<double> numberIn(const Record& row, const char* column) {
  const auto it = row.find(column);
  if (it == row.end() || !it->second.asNumber()) return std::nullopt;
  return it->second.asNumber()->doubleValue();
}

std::optional<int64_t> integerIn(const Record& row, const char* column) {
  const auto it = row.find(column);
  if (it == row.end() || !it->second.asNumber()) return std::nullopt;
  return it->second.asNumber()->int64Value();
}

// Reads the rows of a statement over raw_events that answers rowid, timestamp and is_realtime,
// by position through the store's statement cache.
bool readRows(APMSqliteStore& store, const std::string& sql, const platform::Object& parameter,
              platform::Error* error, std::vector<APMRawEventTimes::Row>* rows) {
  static constexpr const char* kColumns[] = {"rowid", "timestamp", "is_realtime"};
  return store.stepRowsOfQuery(sql, {parameter}, error, [&](sqlite3_stmt* statement) {
    std::optional<platform::Object> values[3];
    for (int column = 0; column < 3; ++column) {
      values[column] = store.valueAtColumn(column, statement);
      if (!values[column]) {
        APMLog(4, kAPMSqliteStoreCodeColumnValueMissing, "Value is nil for column",
               {platform::Object(kColumns[column])});
      }
    }
    const auto number = [](const std::optional<platform::Object>& value) {
      return value && value->asNumber() ? value->asNumber() : nullptr;
    };
    APMRawEventTimes::Row row;
    row.rowID = number(values[0]) ? number(values[0])->int64Value() : 0;
    if (number(values[1])) row.timestamp = number(values[1])->doubleValue();
    row.realtime = number(values[2]) && number(values[2])->int64Value() == 1;
    rows->push_back(row);
    return true;
  });
}

}  // namespace

std::optional<APMRawEventTimes::Answer> APMRawEventTimes::query(APMDatabase& database, platform::Error* error) {
  const std::shared_ptr<APMSqliteStore> store = database.sqliteStore();
  if (!store) {
    invalidate();
    APMSetError(error, kAPMMeasurementErrorCodeOperationFailed, "Database not open");
    return std::nullopt;
  }
  size_t count = 0;
  const APMDatabase::InsertedRawEvent* rows = nullptr;
  if (valid_ && store_ == store.get()) {
    if (mark_) rows = database.rawEventsInsertedSince(*mark_, &count);
    if (!rows && writesMark_) rows = database.rawEventsInsertedSinceEarlierMark(*writesMark_, &count);
  }
  // As a catch-up would take them in: each new row after the newest one seen.
  bool known = rows && !(lastRowID_ == 0 && stored_);
  for (size_t i = 0; known && i < count; ++i) {
    known = rows[i].rowID > (i == 0 ? lastRowID_ : rows[i - 1].rowID) && rows[i].rowID != 0;
  }
  if (known) {
    for (size_t i = 0; i < count; ++i) {
      const APMDatabase::InsertedRawEvent& row = rows[i];
      if (!latest_ || row.timestamp >= *latest_) {
        latest_ = row.timestamp;
        latestRowID_ = row.rowID;
      }
      if (!realtime_ && row.realtime) {
        realtime_ = true;
        realtimeRowID_ = row.rowID;
      }
      lastRowID_ = row.rowID;
      lastRowTimestamp_ = row.timestamp;
    }
    stored_ = stored_ || count > 0;
    mark_ = database.rawEventInsertsMark();
    writesMark_ = database.rawEventWritesMark();
    return Answer{latest_, realtime_, stored_};
  }
  // Taken before the rows are read: a write of another connection in between moves it on.
  const std::optional<APMDatabase::RawEventWritesMark> writesMark = database.rawEventWritesMark();
  std::optional<Answer> answer = query(*store, error);
  if (answer) {
    mark_ = database.rawEventInsertsMark();
    writesMark_ = writesMark;
  }
  return answer;
}

std::optional<APMRawEventTimes::Answer> APMRawEventTimes::query(APMSqliteStore& store, platform::Error* error) {
  mark_.reset();
  writesMark_.reset();
  bool failed = false;
  const bool caughtUp = valid_ && store_ == &store && catchUp(store, error, &failed);
  if (failed || !(caughtUp || scan(store, error))) {
    valid_ = false;
    return std::nullopt;
  }
  return Answer{latest_, realtime_, stored_};
}

bool APMRawEventTimes::catchUp(APMSqliteStore& store, platform::Error* error, bool* failed) {
  // One read serves the check of the newest row seen (it comes first, unchanged) and the rows
  // added after it; the rows holding the latest time and the real-time mark are read on their own
  // only when they are other rows. Nothing changes before every row the answer rests on holds.
  // Never destroyed: the worker queue may still run while the process ends.
  static const std::string& rowsFrom =
      *new std::string("SELECT rowid, timestamp, is_realtime FROM raw_events WHERE rowid >= ? ORDER BY rowid ASC");
  // A newest row seen under rowid 0 (written with that rowid on purpose) cannot be told from none
  // seen: only a scan answers for it.
  if (lastRowID_ == 0 && stored_) return false;
  std::vector<Row> rows;
  // With no row seen, every row is new.
  const int64_t from = lastRowID_ == 0 ? std::numeric_limits<int64_t>::min() : lastRowID_;
  if (!readRows(store, rowsFrom, platform::Object::integer(from), error, &rows)) {
    *failed = true;
    return false;
  }
  size_t firstNew = 0;
  if (lastRowID_ != 0) {
    if (rows.empty() || rows.front().rowID != lastRowID_ || rows.front().timestamp != lastRowTimestamp_) return false;
    const Row& last = rows.front();
    // A row that became real-time under the same rowid (deleted and written again) is seen too.
    if (!realtime_ && last.realtime) {
      realtime_ = true;
      realtimeRowID_ = last.rowID;
    }
    firstNew = 1;
  }
  const auto rowHas = [&](int64_t rowID, bool timestampColumn, double value) {
    if (rowID == 0) return true;
    if (lastRowID_ != 0 && rowID == lastRowID_) {
      const Row& last = rows.front();
      return timestampColumn ? last.timestamp == value : last.realtime == (value == 1);
    }
    static const std::string& rowAt =
        *new std::string("SELECT rowid, timestamp, is_realtime FROM raw_events WHERE rowid = ?");
    std::vector<Row> found;
    if (!readRows(store, rowAt, platform::Object::integer(rowID), error, &found)) {
      *failed = true;
      return false;
    }
    if (found.empty()) return false;
    return timestampColumn ? found.front().timestamp == value : found.front().realtime == (value == 1);
  };
  if (latest_ && !rowHas(latestRowID_, true, *latest_)) return false;
  if (realtime_ && !rowHas(realtimeRowID_, false, 1)) return false;
  for (size_t i = firstNew; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const double timestamp = row.timestamp.value_or(0);
    if (!latest_ || timestamp >= *latest_) {
      latest_ = timestamp;
      latestRowID_ = row.rowID;
    }
    if (!realtime_ && row.realtime) {
      realtime_ = true;
      realtimeRowID_ = row.rowID;
    }
    lastRowID_ = row.rowID;
    lastRowTimestamp_ = timestamp;
  }
  stored_ = stored_ || !rows.empty();
  return true;
}

bool APMRawEventTimes::scan(APMSqliteStore& store, platform::Error* error) {
  // Of the rows with the latest time, the newest: the stored-event limit deletes the oldest rows
  // first, so this one is the last of them to go.
  const auto latest = store.recordsForQuery(
      "SELECT rowid AS row, timestamp AS latest FROM raw_events ORDER BY timestamp DESC, rowid DESC LIMIT 1", {}, error);
  if (!latest) return false;
  // The flag goes in as a parameter so that the store keeps the statement prepared (it prepares a
  // text with a WHERE and no parameter anew each time).
  const auto realtime = store.recordsForQuery("SELECT rowid AS row FROM raw_events WHERE is_realtime = ? LIMIT 1",
                                              {platform::Object::integer(1)}, error);
  if (!realtime) return false;
  const auto last =
      store.recordsForQuery("SELECT rowid AS row, timestamp FROM raw_events ORDER BY rowid DESC LIMIT 1", {}, error);
  if (!last) return false;
  latest_ = latest->empty() ? std::nullopt : numberIn(latest->front(), "latest");
  latestRowID_ = latest_ ? integerIn(latest->front(), "row").value_or(0) : 0;
  realtime_ = !realtime->empty();
  realtimeRowID_ = realtime_ ? integerIn(realtime->front(), "row").value_or(0) : 0;
  lastRowID_ = last->empty() ? 0 : integerIn(last->front(), "row").value_or(0);
  lastRowTimestamp_ = last->empty() ? 0 : numberIn(last->front(), "timestamp").value_or(0);
  stored_ = !last->empty();
  store_ = &store;
  valid_ = true;
  return true;
}
