// The conditional user properties of the measurement database (conditional_properties): one row
// per property name with its requester's origin, the value it will set, its trigger and lifetime
// and the events to log on activation, time-out and expiry (serialised "Event" messages).
#include <sqlite3.h>

#include <atomic>
#include <string_view>

#include "measurement/base/APMMonitor.h"
#include "measurement/storage/APMConditionalUserProperty.h"
#include "measurement/storage/APMDatabase+EventBlobs.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMValue.h"
#include "platform/foundation/clock.h"

namespace {

using platform::Array;
using platform::Error;
using platform::Object;
using Record = APMDatabase::Record;
using Properties = std::vector<std::shared_ptr<APMConditionalUserProperty>>;

constexpr int64_t kInvalidArgument = kAPMMeasurementErrorCodeInvalidArgument;
constexpr int64_t kOperationFailed = kAPMMeasurementErrorCodeOperationFailed;
constexpr int64_t kConversionFailed = kAPMMeasurementErrorCodeConversionFailed;

constexpr int64_t kConditionalPropertyLimit = 1000;

constexpr const char* kRowIDColumn = "rowid";
constexpr const char* kNameColumn = "name";
constexpr const char* kOriginColumn = "origin";
constexpr const char* kValueColumn = "value";
constexpr const char* kCreationTimestampColumn = "creation_timestamp";
constexpr const char* kActiveColumn = "active";
constexpr const char* kTriggerTimeoutColumn = "trigger_timeout";
constexpr const char* kTriggeredTimestampColumn = "triggered_timestamp";
constexpr const char* kTimeToLiveColumn = "time_to_live";
constexpr const char* kTriggerEventNameColumn = "trigger_event_name";
constexpr const char* kTriggeredEventColumn = "triggered_event";
constexpr const char* kTimedOutEventColumn = "timed_out_event";
constexpr const char* kExpiredEventColumn = "expired_event";

// The escape character of the LIKE patterns below.
constexpr char kLikeEscape = '!';

double doubleColumn(const Record& row, const char* name) {
  const Object* object = APMRowColumn(row, name);
  return object && object->asNumber() ? object->asNumber()->doubleValue() : 0.0;
}

// `text` as a LIKE pattern that matches it literally: the escape character, "%" and "_" are
// escaped, so a property name such as "a_b" does not match "axb".
std::string literalLikePattern(std::string_view text) {
  std::string pattern;
  for (char c : text) {
    if (c == kLikeEscape || c == '%' || c == '_') pattern += kLikeEscape;
    pattern += c;
  }
  return pattern;
}

// A row back into a property; null with the reason in *error when a column cannot be read. A
// stored event that does not convert fails the row, with or without an error slot.
std::shared_ptr<APMConditionalUserProperty> propertyFromRow(const Record& row, Error* error) {
  if (row.empty()) return nullptr;
  const Object* name = APMRowColumn(row, kNameColumn);
  const Object* origin = APMRowColumn(row, kOriginColumn);
  if (!APMCheckTrue(name && name->asString() && origin && origin->asString(), error, kConversionFailed,
                    "Conditional user property has no name or origin")) {
    return nullptr;
  }
  std::shared_ptr<const APMValue> value = APMValue::valueFromObject(APMRowColumn(row, kValueColumn));
  if (!APMCheckNotNil(value, error, kConversionFailed, "Conditional user property has an unreadable value")) {
    return nullptr;
  }
  auto property = std::make_shared<APMConditionalUserProperty>();
  property->setName(*name->asString());
  property->setOrigin(*origin->asString());
  property->setValue(value);
  property->setTriggerTimeout(doubleColumn(row, kTriggerTimeoutColumn));
  property->setTimeToLive(doubleColumn(row, kTimeToLiveColumn));
  if (const Object* triggerEventName = APMRowColumn(row, kTriggerEventNameColumn)) {
    if (const std::string* text = triggerEventName->asString()) property->setTriggerEventName(*text);
  }
  struct EventColumn {
    const char* column;
    void (APMConditionalUserProperty::*set)(const std::shared_ptr<const APMEvent>&);
  };
  const EventColumn eventColumns[] = {
      {kTriggeredEventColumn, &APMConditionalUserProperty::setTriggeredEvent},
      {kTimedOutEventColumn, &APMConditionalUserProperty::setTimedOutEvent},
      {kExpiredEventColumn, &APMConditionalUserProperty::setExpiredEvent},
  };
  for (const EventColumn& eventColumn : eventColumns) {
    const Object* blob = APMRowColumn(row, eventColumn.column);
    if (!blob) continue;
    std::shared_ptr<APMEvent> event = APMDatabaseEventFromBlob(blob, error);
    if (!event) return nullptr;
    ((*property).*eventColumn.set)(event);
  }
  const Object* active = APMRowColumn(row, kActiveColumn);
  property->setActive(active && active->asNumber() && active->asNumber()->boolValue());
  property->setCreationTimestamp(doubleColumn(row, kCreationTimestampColumn));
  property->setTriggeredTimestamp(doubleColumn(row, kTriggeredTimestampColumn));
  return property;
}

// The properties of `rows` (selected with their rowid). A row that cannot be read is logged and
// deleted: the controller reads these rows for every event inside one transaction, so a row that
// fails every time would stop all conditional properties for good.
std::optional<Properties> propertiesFromRows(APMSqliteStore& store, const std::vector<Record>& rows, Error* error) {
  Properties properties;
  for (const Record& row : rows) {
    Error rowError;
    if (auto property = propertyFromRow(row, &rowError)) {
      properties.push_back(std::move(property));
      continue;
    }
    const Object* rowID = APMRowColumn(row, kRowIDColumn);
    const Object* name = APMRowColumn(row, kNameColumn);
    if (const auto& monitor = APMMonitor::sharedMonitor()) {
      monitor->logWithLevel(1, APMDatabase::kAPMDatabaseCodeUndecodableRowDeleted,
                            "Deleting a stored row that cannot be read. Table, name, error",
                            Object(kAPMConditionalPropertiesTable), name ? *name : Object::null(),
                            rowError.toObject());
    }
    if (rowID && !store.deleteRecordFromTableWithName(kAPMConditionalPropertiesTable, kRowIDColumn, *rowID, error)) {
      return std::nullopt;
    }
  }
  return properties;
}

std::optional<Record> recordOfProperty(const APMConditionalUserProperty& property, Error* error) {
  Record record = {
      {kNameColumn, Object(property.name())},
      {kOriginColumn, Object(property.origin())},
      {kValueColumn, APMColumnValueFromValue(*property.value())},
      {kCreationTimestampColumn, Object::number(property.creationTimestamp())},
      {kActiveColumn, Object::integer(property.isActive() ? 1 : 0)},
      {kTriggerTimeoutColumn, Object::number(property.triggerTimeout())},
      {kTriggeredTimestampColumn, Object::number(property.triggeredTimestamp())},
      {kTimeToLiveColumn, Object::number(property.timeToLive())},
  };
  if (!property.triggerEventName().empty()) record[kTriggerEventNameColumn] = Object(property.triggerEventName());
  const std::pair<const char*, const std::shared_ptr<APMEvent>*> events[] = {
      {kTriggeredEventColumn, &property.triggeredEvent()},
      {kTimedOutEventColumn, &property.timedOutEvent()},
      {kExpiredEventColumn, &property.expiredEvent()},
  };
  for (const auto& [eventColumn, event] : events) {
    if (!*event) continue;
    std::optional<platform::Data> blob = APMDatabaseBlobFromEvent(**event);
    if (!APMCheckNotNil(blob, error, kConversionFailed, "Cannot create the conditional user property event blob")) {
      return std::nullopt;
    }
    record[eventColumn] = Object::data(std::move(*blob));
  }
  return record;
}

}  // namespace

std::optional<std::shared_ptr<APMConditionalUserProperty>> APMDatabase::conditionalUserPropertyWithName(
    const std::string& name, Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return std::nullopt;
  std::optional<std::vector<Record>> rows = sqliteStore_->recordsForQuery(
      std::string("SELECT rowid, * FROM ") + kAPMConditionalPropertiesTable + " WHERE name = ?", {Object(name)}, error);
  if (!rows) return std::nullopt;
  std::optional<Properties> properties = propertiesFromRows(*sqliteStore_, *rows, error);
  if (!properties) return std::nullopt;
  return properties->empty() ? nullptr : properties->front();
}

bool APMDatabase::updateConditionalUserProperty(const std::shared_ptr<const APMConditionalUserProperty>& property,
                                                Error* error) {
  if (!APMCheckNotNil(property, error, kConversionFailed,
                      "Received empty conditional user property for getting dictionary representation") ||
      !APMCheckNonZero(property->name().size(), error, kConversionFailed,
                       "Received conditional user property with empty name for getting dictionary representation") ||
      !APMCheckNonZero(property->origin().size(), error, kConversionFailed,
                       "Received conditional user property with empty origin for getting dictionary representation") ||
      !APMCheckNotNil(property->value(), error, kConversionFailed,
                      "Received conditional user property with nil value for getting dictionary representation")) {
    return false;
  }
  std::optional<Record> record = recordOfProperty(*property, error);
  if (!record) return false;
  return upsertDataType(*record, kAPMConditionalPropertiesTable, kNameColumn, Object(property->name()),
                        kConditionalPropertyLimit, error);
}

bool APMDatabase::deleteConditionalUserPropertyWithName(const std::string& name, Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return false;
  return sqliteStore_->deleteRecordFromTableWithName(kAPMConditionalPropertiesTable, kNameColumn, Object(name), error);
}

std::optional<Properties> APMDatabase::timedOutConditionalUserPropertiesWithError(Error* error) {
  return conditionalUserPropertiesWithCondition("active=0 and abs(? - creation_timestamp) > trigger_timeout",
                                                {Object::number(platform::now())}, error);
}

std::optional<Properties> APMDatabase::expiredConditionalUserPropertiesWithError(Error* error) {
  return conditionalUserPropertiesWithCondition("active=1 and abs(? - triggered_timestamp) > time_to_live",
                                                {Object::number(platform::now())}, error);
}

std::optional<Properties> APMDatabase::triggeredConditionalUserPropertiesWithEventName(const std::string& eventName,
                                                                                      Error* error) {
  if (!APMCheckNonZero(eventName.size(), error, kInvalidArgument,
                       "Received nil/empty event name for querying triggered conditional user properties")) {
    return std::nullopt;
  }
  return conditionalUserPropertiesWithCondition(
      "active=0 and trigger_event_name=? and abs(? - creation_timestamp) <= trigger_timeout",
      {Object(eventName), Object::number(platform::now())}, error);
}

std::optional<Properties> APMDatabase::conditionalUserPropertiesWithPrefix(const std::string& prefix,
                                                                          const std::string& filterByOrigin,
                                                                          Error* error) {
  std::vector<std::string> terms;
  Array parameters;
  const std::string escape = std::string(" ESCAPE '") + kLikeEscape + "'";
  if (!filterByOrigin.empty()) {
    terms.push_back(std::string(kOriginColumn) + " LIKE ?" + escape);
    parameters.push_back(Object(literalLikePattern(filterByOrigin)));
  }
  if (!prefix.empty()) {
    terms.push_back(std::string(kNameColumn) + " LIKE ? || '%'" + escape);
    parameters.push_back(Object(literalLikePattern(prefix)));
  }
  std::string condition;
  for (const std::string& term : terms) condition += (condition.empty() ? "" : " AND ") + term;
  if (condition.empty()) condition = "1 == 1";
  return conditionalUserPropertiesWithCondition(condition, parameters, error);
}

std::optional<Properties> APMDatabase::conditionalUserPropertiesWithCondition(const std::string& condition,
                                                                             const Array& parameterValues,
                                                                             Error* error) {
  if (!APMCheckNonZero(condition.size(), error, kInvalidArgument,
                       "Received empty condition for querying a conditional user property") ||
      !APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) {
    return std::nullopt;
  }
  std::optional<std::vector<Record>> rows = sqliteStore_->recordsForQuery(
      std::string("SELECT rowid, * FROM ") + kAPMConditionalPropertiesTable + " WHERE " + condition + " ORDER BY rowid", parameterValues,
      error);
  if (!rows) return std::nullopt;
  return propertiesFromRows(*sqliteStore_, *rows, error);
}

// The count of rows of conditional_properties this connection inserted or updated (RowWrites,
// from the update hook; a DELETE can only empty the table further) when the table was last read
// empty outside a transaction.
struct APMDatabase::ConditionalPropertiesWrites {
  std::atomic<int64_t> absentAt{-1};
  // The data version taken with that read (-1: none taken): unchanged, no other connection has
  // committed since.
  std::atomic<int64_t> absentDataVersion{-1};
  // Whether the last committed-state read found rows: the next such read then takes no data
  // version (rows seldom all go).
  std::atomic<bool> rowsFound{false};
};

bool APMDatabase::installConditionalPropertiesWrites(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return false;
  if (!conditionalPropertiesWrites_) conditionalPropertiesWrites_ = std::make_shared<ConditionalPropertiesWrites>();
  conditionalPropertiesWrites_->absentAt.store(-1);
  conditionalPropertiesWrites_->absentDataVersion.store(-1);
  conditionalPropertiesWrites_->rowsFound.store(false);
  return true;
}

std::optional<bool> APMDatabase::hasNoConditionalUserProperties(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return std::nullopt;
  ConditionalPropertiesWrites* writes = conditionalPropertiesWrites_.get();
  const uint64_t writesBefore = conditionalPropertiesRowWrites();
  // Only an answer of the committed state is kept: one read inside a transaction could still be
  // rolled back, also to a savepoint, which no hook reports.
  sqlite3* handle = sqliteStore_->sqliteHandle();
  const bool committedState = handle && sqlite3_get_autocommit(handle);
  // Inside this connection's own transaction, a table read empty in a committed state is still
  // empty when this connection has written no row of it since and no other connection has
  // committed (the data version, read once per transaction, is the one of that read). Rows only
  // this connection deleted since cannot come back by a rollback: they were written after.
  if (writes && !committedState && inOwnTransaction() && conditionalUserPropertiesKnownAbsent()) {
    const std::optional<int64_t> version = dataVersion(error);
    if (!version) return std::nullopt;
    if (writes->absentDataVersion.load() >= 0 && *version == writes->absentDataVersion.load()) return true;
  }
  // The data version of a committed-state read comes first: a commit of another connection after
  // it can only make the kept answer older than the version, never newer.
  std::optional<int64_t> versionBefore;
  if (writes && committedState && !writes->rowsFound.load()) {
    versionBefore = dataVersion(error);
    if (!versionBefore) return std::nullopt;
  }
  // No WHERE and no placeholder: the store prepares it once.
  const std::optional<Object> any =
      sqliteStore_->numberForQuery("SELECT EXISTS (SELECT 1 FROM conditional_properties)", {}, error);
  if (!any) return std::nullopt;
  const bool none = any->asNumber() && !any->asNumber()->boolValue();
  if (writes && committedState) {
    writes->absentAt.store(-1);
    writes->absentDataVersion.store(none && versionBefore ? *versionBefore : -1);
    writes->rowsFound.store(!none);
    if (none) writes->absentAt.store(static_cast<int64_t>(writesBefore));
  }
  return none;
}

bool APMDatabase::conditionalUserPropertiesKnownAbsent() const {
  const ConditionalPropertiesWrites* writes = conditionalPropertiesWrites_.get();
  if (!writes) return false;
  const int64_t absentAt = writes->absentAt.load();
  return absentAt >= 0 && static_cast<uint64_t>(absentAt) == conditionalPropertiesRowWrites();
}
