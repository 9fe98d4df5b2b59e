// The event aggregates of APMDatabase: one events row per event name with its counts and sampling
// state, and the snapshot copy of that table that the bundle builder takes and restores.
#include <string_view>
#include <utility>

#include "measurement/base/APMMonitor.h"
#include "measurement/storage/APMDatabase.h"

namespace {

using platform::Error;
using platform::Object;

constexpr int64_t kInvalidArgument = kAPMMeasurementErrorCodeInvalidArgument;
constexpr int64_t kOperationFailed = kAPMMeasurementErrorCodeOperationFailed;

constexpr const char* kEventsSnapshotTable = "events_snapshot";
constexpr int64_t kEventsTableLimit = 2000;
constexpr const char* kFirstOpenEventName = "_f";

constexpr const char* kName = "name";
constexpr const char* kLifetimeCount = "lifetime_count";
constexpr const char* kCurrentBundleCount = "current_bundle_count";
constexpr const char* kCurrentSessionCount = "current_session_count";
constexpr const char* kLastFireTimestamp = "last_fire_timestamp";
constexpr const char* kLastBundledTimestamp = "last_bundled_timestamp";
constexpr const char* kLastSampledComplexEventID = "last_sampled_complex_event_id";
constexpr const char* kLastSamplingRate = "last_sampling_rate";
constexpr const char* kLastExemptFromSampling = "last_exempt_from_sampling";
constexpr const char* kLastBundledDay = "last_bundled_day";

const platform::Number* numberColumn(const APMDatabase::Record& row, const char* name) {
  auto it = row.find(name);
  return it == row.end() ? nullptr : it->second.asNumber();
}

int32_t int32Or(const APMDatabase::Record& row, const char* name, int32_t fallback) {
  const platform::Number* number = numberColumn(row, name);
  return number ? number->int32Value() : fallback;
}

double doubleOr(const APMDatabase::Record& row, const char* name, double fallback) {
  const platform::Number* number = numberColumn(row, name);
  return number ? number->doubleValue() : fallback;
}

std::optional<APMEventAggregates> aggregatesFromRow(const APMDatabase::Record& row, Error*) {
  auto name = row.find(kName);
  if (name == row.end() || !name->second.asString()) return std::nullopt;
  std::optional<APMEventAggregates> aggregates = APMEventAggregates::initWithName(
      *name->second.asString(), int32Or(row, kLifetimeCount, 0), int32Or(row, kCurrentBundleCount, 0),
      int32Or(row, kCurrentSessionCount, 0), doubleOr(row, kLastFireTimestamp, 0));
  if (!aggregates) return std::nullopt;
  aggregates->setLastBundledTimestamp(doubleOr(row, kLastBundledTimestamp, 0));
  if (const platform::Number* id = numberColumn(row, kLastSampledComplexEventID)) {
    aggregates->setLastSampledComplexEventID(id->int64Value());
  }
  aggregates->setLastSamplingRate(int32Or(row, kLastSamplingRate, 1));
  aggregates->setLastExemptFromSampling(int32Or(row, kLastExemptFromSampling, 0) != 0);
  aggregates->setLastBundledDay(int32Or(row, kLastBundledDay, 0));
  return aggregates;
}

// The row of a record; last_sampled_complex_event_id only when set, so that an unset one is
// stored as NULL.
APMDatabase::Record aggregatesRow(const APMEventAggregates& aggregates) {
  APMDatabase::Record row{
      {kName, Object(aggregates.name())},
      {kLifetimeCount, Object::integer(aggregates.lifetimeCount())},
      {kCurrentBundleCount, Object::integer(aggregates.currentBundleCount())},
      {kLastFireTimestamp, Object::number(aggregates.lastFireTimestamp())},
      {kLastBundledTimestamp, Object::number(aggregates.lastBundledTimestamp())},
      {kLastSamplingRate, Object::integer(aggregates.lastSamplingRate())},
      {kLastExemptFromSampling, Object::integer(aggregates.lastExemptFromSampling() ? 1 : 0)},
      {kLastBundledDay, Object::integer(aggregates.lastBundledDay())},
      {kCurrentSessionCount, Object::integer(aggregates.currentSessionCount())},
  };
  if (aggregates.lastSampledComplexEventID()) {
    row[kLastSampledComplexEventID] = Object::integer(*aggregates.lastSampledComplexEventID());
  }
  return row;
}

// Runs `steps` inside a savepoint, so that a failure half-way leaves both tables as they were,
// inside the caller's transaction or without one.
bool inSavepoint(APMSqliteStore& store, const char* name, Error* error, const std::function<bool(Error*)>& steps) {
  const std::string savepoint(name);
  if (!store.executeSQL("SAVEPOINT " + savepoint, error)) return false;
  if (steps(error)) return store.executeSQL("RELEASE " + savepoint, error);
  store.executeSQL("ROLLBACK TO " + savepoint, nullptr);
  store.executeSQL("RELEASE " + savepoint, nullptr);
  return false;
}

}  // namespace

std::optional<std::optional<APMEventAggregates>> APMDatabase::eventAggregatesWithName(const std::string& name,
                                                                                      const std::string& inTable,
                                                                                      Error* error) {
  auto records = dataTypesFromTableWithName<APMEventAggregates>(inTable, kName, Object(name), error,
                                                                aggregatesFromRow);
  if (!records) return std::nullopt;
  if (records->empty()) return std::optional<APMEventAggregates>();
  return std::optional<APMEventAggregates>(records->front());
}

std::optional<std::optional<APMEventAggregates>> APMDatabase::eventAggregatesWithName(const std::string& name,
                                                                                      Error* error) {
  return eventAggregatesWithName(name, kAPMEventsTable, error);
}

std::optional<std::optional<APMEventAggregates>> APMDatabase::eventAggregatesSnapshotWithName(const std::string& name,
                                                                                              Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return std::nullopt;
  std::optional<bool> exists = sqliteStore_->tableExists(kEventsSnapshotTable, error);
  if (!exists) return std::nullopt;
  if (!*exists) return std::optional<APMEventAggregates>();
  return eventAggregatesWithName(name, kEventsSnapshotTable, error);
}

std::optional<std::vector<APMEventAggregates>> APMDatabase::allEventAggregates(Error* error) {
  return allDataTypesFromTableWithName<APMEventAggregates>(kAPMEventsTable, kEventsTableLimit, error,
                                                           aggregatesFromRow);
}

std::optional<std::vector<APMEventAggregates>> APMDatabase::eventAggregatesWithNames(
    const std::vector<std::string>& names, Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return std::nullopt;
  // One statement of a fixed number of places, prepared once; a last, short group repeats its
  // first name in the places left.
  constexpr size_t kGroup = 32;
  static const std::string query = [] {
    std::string sql = "SELECT rowid, * FROM " + std::string(kAPMEventsTable) + " WHERE " + kName + " IN (?";
    for (size_t i = 1; i < kGroup; ++i) sql += ", ?";
    return sql + ")";
  }();
  std::vector<APMEventAggregates> result;
  for (size_t start = 0; start < names.size(); start += kGroup) {
    platform::Array values;
    values.reserve(kGroup);
    for (size_t i = 0; i < kGroup; ++i) {
      values.push_back(Object(names[start + i < names.size() ? start + i : start]));
    }
    auto rows = sqliteStore_->recordsForQuery(query, values, error);
    if (!rows) return std::nullopt;
    for (const Record& row : *rows) {
      if (auto aggregates = aggregatesFromRow(row, error)) result.push_back(std::move(*aggregates));
    }
  }
  return result;
}

bool APMDatabase::updateEventAggregates(const APMEventAggregates& eventAggregates, Error* error) {
  if (!APMCheckNonZero(eventAggregates.name().size(), error, kInvalidArgument,
                       "Received event aggregates object with empty name for getting dictionary representation")) {
    return false;
  }
  return upsertDataType(aggregatesRow(eventAggregates), kAPMEventsTable, kName, Object(eventAggregates.name()),
                        kEventsTableLimit, error);
}

std::optional<int64_t> APMDatabase::publicEventCount(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return std::nullopt;
  std::optional<Object> count =
      sqliteStore_->numberForQuery("SELECT count(1) FROM events WHERE name NOT LIKE ? ESCAPE ?",
                                   {Object("!_%"), Object("!")}, error);
  if (!count || !count->asNumber()) return std::nullopt;
  return count->asNumber()->int64Value();
}

bool APMDatabase::clearCurrentSessionCounts(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return false;
  return sqliteStore_->updateAllRecordsInTableWithName(kAPMEventsTable, kCurrentSessionCount, Object::integer(0),
                                                       error);
}

bool APMDatabase::deleteAllEventAggregates(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return false;
  return sqliteStore_->deleteAllRecordsFromTableWithName(kAPMEventsTable, error);
}

bool APMDatabase::deleteAllEventAggregatesInSnapshot(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return false;
  // No snapshot taken yet: nothing to empty.
  std::optional<bool> exists = sqliteStore_->tableExists(kEventsSnapshotTable, error);
  if (!exists) return false;
  return !*exists || sqliteStore_->deleteAllRecordsFromTableWithName(kEventsSnapshotTable, error);
}

bool APMDatabase::createEventsSnapshotTable(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return false;
  APMSqliteStore& store = *sqliteStore_;
  return inSavepoint(store, "events_snapshot_create", error, [&](Error* stepError) {
    std::optional<bool> exists = store.tableExists(kEventsSnapshotTable, stepError);
    if (!exists) return false;
    // An old snapshot that cannot be dropped must not be mixed with the new rows.
    if (*exists && !store.dropTableWithName(kEventsSnapshotTable, stepError)) return false;
    if (!store.createEmptyTable(kEventsSnapshotTable, kAPMEventsTable, stepError)) {
      if (const auto& monitor = APMMonitor::sharedMonitor()) {
        monitor->logWithLevel(4, kAPMDatabaseCodeEventsSnapshotTableFailed, "Failed to ensure event snapshot table");
      }
      return false;
    }
    return store.copyContentsFromTable(kAPMEventsTable, kEventsSnapshotTable, stepError);
  });
}

bool APMDatabase::restoreFromEventsSnapshotTable(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return false;
  APMSqliteStore& store = *sqliteStore_;
  std::optional<bool> exists = store.tableExists(kEventsSnapshotTable, error);
  if (!exists) return false;
  if (!*exists) return true;
  std::optional<int64_t> count = store.rowCountForTableWithName(kEventsSnapshotTable, error);
  if (!count) return false;
  if (*count == 0) return true;
  return inSavepoint(store, "events_snapshot_restore", error, [&](Error* stepError) {
    std::optional<std::optional<APMEventAggregates>> current = eventAggregatesWithName(kFirstOpenEventName, stepError);
    if (!current) return false;
    if (!store.deleteAllRecordsFromTableWithName(kAPMEventsTable, stepError) ||
        !store.copyContentsFromTable(kEventsSnapshotTable, kAPMEventsTable, stepError)) {
      return false;
    }
    // The first open counted since the snapshot was taken is kept when the snapshot has none.
    if (*current) {
      std::optional<std::optional<APMEventAggregates>> restored =
          eventAggregatesWithName(kFirstOpenEventName, stepError);
      if (!restored) return false;
      if ((!*restored || (*restored)->lifetimeCount() == 0) && !updateEventAggregates(**current, stepError)) {
        return false;
      }
    }
    return store.deleteAllRecordsFromTableWithName(kEventsSnapshotTable, stepError);
  });
}
