#include "measurement/engine/APMRawEventTimes.h"

#include <string>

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

}  // namespace

std::optional<APMRawEventTimes::Answer> APMRawEventTimes::query(APMSqliteStore& store, platform::Error* error) {
  bool failed = false;
  const bool reusable = valid_ && store_ == &store && stillHolds(store, error, &failed);
  if (failed || !(reusable ? addRowsAfterLast(store, error) : scan(store, error))) {
    valid_ = false;
    return std::nullopt;
  }
  return Answer{latest_, realtime_};
}

bool APMRawEventTimes::stillHolds(APMSqliteStore& store, platform::Error* error, bool* failed) {
  const auto rowHas = [&](int64_t rowID, const char* column, double value) {
    if (rowID == 0) return true;
    const auto rows = store.recordsForQuery(std::string("SELECT ") + column + " AS value FROM raw_events WHERE rowid = ?",
                                            {platform::Object::integer(rowID)}, error);
    if (!rows) {
      *failed = true;
      return false;
    }
    return !rows->empty() && numberIn(rows->front(), "value") == value;
  };
  return rowHas(lastRowID_, "timestamp", lastRowTimestamp_) &&
         (!latest_ || rowHas(latestRowID_, "timestamp", *latest_)) &&
         (!realtime_ || rowHas(realtimeRowID_, "is_realtime", 1));
}

bool APMRawEventTimes::scan(APMSqliteStore& store, platform::Error* error) {
  // Of the rows with the latest time, the newest: the stored-event limit deletes the oldest rows
  // first, so this one is the last of them to go.
  const auto latest = store.recordsForQuery(
      "SELECT rowid AS row, timestamp AS latest FROM raw_events ORDER BY timestamp DESC, rowid DESC LIMIT 1", {}, error);
  if (!latest) return false;
  const auto realtime =
      store.recordsForQuery("SELECT rowid AS row FROM raw_events WHERE is_realtime = 1 LIMIT 1", {}, error);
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
  store_ = &store;
  valid_ = true;
  return true;
}

bool APMRawEventTimes::addRowsAfterLast(APMSqliteStore& store, platform::Error* error) {
  const auto rows = store.recordsForQuery(
      "SELECT rowid AS row, timestamp, is_realtime FROM raw_events WHERE rowid > ? ORDER BY rowid ASC",
      {platform::Object::integer(lastRowID_)}, error);
  if (!rows) return false;
  for (const Record& row : *rows) {
    const int64_t rowID = integerIn(row, "row").value_or(0);
    const double timestamp = numberIn(row, "timestamp").value_or(0);
    if (!latest_ || timestamp >= *latest_) {
      latest_ = timestamp;
      latestRowID_ = rowID;
    }
    if (!realtime_ && integerIn(row, "is_realtime").value_or(0) == 1) {
      realtime_ = true;
      realtimeRowID_ = rowID;
    }
    lastRowID_ = rowID;
    lastRowTimestamp_ = timestamp;
  }
  return true;
}
