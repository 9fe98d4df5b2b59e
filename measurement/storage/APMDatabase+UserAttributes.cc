// The user attributes of the measurement database: one row per user-property name in
// user_attributes, holding the origin that set it, the plain stored form of its value and the
// time it was last set.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "measurement/base/APMMonitor.h"
#include "measurement/storage/APMDataTypeValidator.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/base/APMNameTables.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"

namespace {

using platform::Error;
using platform::Object;
using UserAttributes = std::vector<std::shared_ptr<const APMUserAttribute>>;

constexpr int64_t kInvalidArgument = kAPMMeasurementErrorCodeInvalidArgument;
constexpr int64_t kOperationFailed = kAPMMeasurementErrorCodeOperationFailed;
constexpr int64_t kConversionFailed = kAPMMeasurementErrorCodeConversionFailed;

constexpr int64_t kUserAttributeLimit = 1000;

constexpr const char* kOriginColumn = "origin";
constexpr const char* kNameColumn = "name";
constexpr const char* kValueColumn = "value";
constexpr const char* kSetTimestampColumn = "set_timestamp";

std::string stringColumn(const APMDatabase::Record& row, const char* name) {
  const Object* object = APMRowColumn(row, name);
  const std::string* text = object ? object->asString() : nullptr;
  return text ? *text : std::string();
}

// A row back into an attribute; null when its value or name is not one an attribute can hold.
std::shared_ptr<const APMUserAttribute> userAttributeFromRow(const APMDatabase::Record& row, Error* error) {
  if (row.empty()) {
    APMSetError(error, kConversionFailed, "Received empty dictionary for getting user property");
    return nullptr;
  }
  const Object* timestamp = APMRowColumn(row, kSetTimestampColumn);
  double lastSetTimestamp = timestamp && timestamp->asNumber() ? timestamp->asNumber()->doubleValue() : 0.0;
  std::shared_ptr<const APMValue> value = APMValue::valueFromObject(APMRowColumn(row, kValueColumn));
  if (!value) return nullptr;
  return APMUserAttribute::initWithOrigin(stringColumn(row, kOriginColumn), stringColumn(row, kNameColumn),
                                          std::move(value), lastSetTimestamp);
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Whether two attributes read from rows are the same in every part, down to the bits of their
// numbers (0.0 and -0.0 are stored, and encoded, apart).
bool sameStoredAttribute(const APMUserAttribute& a, const APMUserAttribute& b) {
  if (a.name() != b.name() || a.origin() != b.origin() || !sameBits(a.lastSetTimestamp(), b.lastSetTimestamp())) {
    return false;
  }
  const APMValue* x = a.value().get();
  const APMValue* y = b.value().get();
  if (!x || !y || x->valueType() != y->valueType()) return false;
  switch (x->valueType()) {
    case kAPMValueTypeString:
      return x->stringPointer() && y->stringPointer() && *x->stringPointer() == *y->stringPointer();
    case kAPMValueTypeInt64:
      return x->int64Value() == y->int64Value();
    case kAPMValueTypeDouble:
      return sameBits(x->doubleValue(), y->doubleValue());
    case kAPMValueTypeArray:
      break;
  }
  return false;
}

bool isInternalName(const std::string& name) {
  return (!name.empty() && name[0] == '_') || APMDataTypeValidator::hasReservedPrefixes(name) ||
         APMUserPropertyInternalNames().count(name) != 0;
}

// The value checks of a write: a value, and no empty string.
bool isWritableUserAttribute(const APMUserAttribute& attribute, Error* error) {
  return APMCheckNotNil(attribute.value(), error, kConversionFailed,
                        "Received empty user property for getting dictionary representation") &&
         APMCheckTrue(!attribute.value()->isString() || !attribute.value()->stringPointer()->empty(), error,
                      kInvalidArgument, "Received empty string value for user property");
}

std::optional<int64_t> countFrom(std::optional<Object> number, Error* error) {
  if (!number) return std::nullopt;
  if (!number->asNumber()) {
    APMSetError(error, kOperationFailed, "Found result that was not numeric");
    return std::nullopt;
  }
  return number->asNumber()->int64Value();
}

}  // namespace

std::optional<int64_t> APMDatabase::publicUserAttributeCount(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return std::nullopt;
  return countFrom(
      sqliteStore_->numberForQuery("SELECT count(1) FROM user_attributes WHERE name NOT LIKE ? ESCAPE ?",
                                   {Object("!_%"), Object("!")},
                                   error),
      error);
}

std::optional<int64_t> APMDatabase::userAttributeCountForOrigin(const std::string& origin, Error* error) {
  if (!APMCheckNonZero(origin.size(), error, kInvalidArgument, "Received empty user property origin for count query") ||
      !APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) {
    return std::nullopt;
  }
  return countFrom(
      sqliteStore_->numberForQuery("SELECT count(1) FROM user_attributes WHERE origin = ?", {Object(origin)}, error),
      error);
}

std::optional<bool> APMDatabase::containsUserAttributeWithName(const std::string& name, Error* error) {
  if (!APMCheckNonZero(name.size(), error, kInvalidArgument, "Received empty user property name for exists query") ||
      !APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) {
    return std::nullopt;
  }
  std::optional<int64_t> exists = countFrom(
      sqliteStore_->numberForQuery("SELECT EXISTS (SELECT 1 FROM user_attributes WHERE name = ? LIMIT 1)",
                                   {Object(name)}, error),
      error);
  if (!exists) return std::nullopt;
  return *exists != 0;
}

std::optional<std::shared_ptr<const APMUserAttribute>> APMDatabase::userAttributeWithName(const std::string& name,
                                                                                         Error* error) {
  // Inside this connection's own transaction the data version is read once, so that the stamps
  // alone tell whether the kept attributes hold: they answer in place of a read of the row. A
  // row kept without an attribute (it does not convert) is read as the query reads it.
  if (inOwnTransaction() && !name.empty()) {
    if (!readUserAttributesIfChanged(error)) return std::nullopt;
    if (wholeUserAttributesKept()) {
      const auto row = std::find_if(userAttributeRows_.begin(), userAttributeRows_.end(),
                                    [&name](const UserAttributeRow& kept) { return kept.name == name; });
      if (row == userAttributeRows_.end()) return std::shared_ptr<const APMUserAttribute>();
      if (row->attribute) return row->attribute;
    }
  }
  CreateDataTypeBlock<std::shared_ptr<const APMUserAttribute>> fromRow =
      [](const Record& row, Error* rowError) -> std::optional<std::shared_ptr<const APMUserAttribute>> {
    auto attribute = userAttributeFromRow(row, rowError);
    if (!attribute) return std::nullopt;
    return attribute;
  };
  auto attributes = dataTypesFromTableWithName(kAPMUserAttributesTable, kNameColumn, Object(name), error, fromRow);
  if (!attributes) return std::nullopt;
  return attributes->empty() ? nullptr : attributes->front();
}

std::optional<UserAttributes> APMDatabase::allLifetimeValueUserAttributes(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return std::nullopt;
  std::optional<std::vector<Record>> rows = sqliteStore_->recordsForQuery(
      "SELECT * FROM user_attributes WHERE name LIKE '!_ltv!_%' ESCAPE '!' ORDER BY set_timestamp DESC", {}, error);
  if (!rows) return std::nullopt;
  UserAttributes attributes;
  for (const Record& row : *rows) {
    if (auto attribute = userAttributeFromRow(row, nullptr)) {
      attributes.push_back(std::move(attribute));
      continue;
    }
    // The lifetime values are read for every purchase event, inside the transaction that stores
    // it: a row that cannot be read would refuse every later purchase. It is dropped instead.
    const Object* name = APMRowColumn(row, kNameColumn);
    if (const auto& monitor = APMMonitor::sharedMonitor()) {
      monitor->logWithLevel(1, kAPMDatabaseCodeUndecodableRowDeleted,
                            "Deleting a stored row that cannot be read. Table, name",
                            Object(kAPMUserAttributesTable), name ? *name : Object::null());
    }
    if (name && !sqliteStore_->deleteRecordFromTableWithName(kAPMUserAttributesTable, kNameColumn, *name, error)) {
      return std::nullopt;
    }
  }
  return attributes;
}

namespace {

// What the kept user attributes need: no rollback or schema change, no row of the table written
// and no change the update hook missed since, and the same data version (this connection's own
// commits keep them).
constexpr APMDatabase::StampRule kUserAttributesRule{APMDatabase::StampRule::kAcrossOwnCommits,
                                                     /*allChangesHeard=*/true, /*tableUnwritten=*/true};

}  // namespace

std::optional<APMDatabase::ConnectionStamp> APMDatabase::userAttributesStampNow(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return std::nullopt;
  // Inside this connection's own transaction the data version is read once; outside, at every
  // stamp, so that a commit of another connection since the last one is seen.
  const std::optional<int64_t> version = dataVersion(error);
  if (!version) return std::nullopt;
  std::optional<ConnectionStamp> stamp = connectionStamp(userAttributeRowWrites(), *version);
  if (!stamp) APMSetError(error, kOperationFailed, "Database not open");
  return stamp;
}

bool APMDatabase::keptUserAttributesHoldUnder(const ConnectionStamp& now) const {
  return userAttributesStamp_ && stampHolds(*userAttributesStamp_, now, kUserAttributesRule);
}

bool APMDatabase::readUserAttributesIfChanged(Error* error) {
  // The stamp is taken before the rows are read, so what is kept is never older than the stamp
  // it is kept under.
  const std::optional<ConnectionStamp> stamp = userAttributesStampNow(error);
  if (!stamp) {
    forgetUserAttributes();
    return false;
  }
  if (keptUserAttributesHoldUnder(*stamp)) return true;
  // The rows read last time: a row read again as it was keeps its attribute object, so that
  // whatever was made of that object (the encoded metadata entry of the attribute) still serves.
  const std::vector<UserAttributeRow> previous = std::move(userAttributeRows_);
  forgetUserAttributes();
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return false;
  std::optional<std::vector<Record>> rows = rowsForAllDataTypes(kAPMUserAttributesTable, kUserAttributeLimit, true, error);
  if (!rows) return false;
  std::vector<UserAttributeRow> kept;
  kept.reserve(rows->size());
  // Both lists are in rowid order.
  auto earlier = previous.begin();
  for (const Record& row : *rows) {
    const Object* rowID = APMRowColumn(row, "rowid");
    UserAttributeRow entry;
    entry.rowID = rowID && rowID->asNumber() ? rowID->asNumber()->int64Value() : 0;
    entry.name = stringColumn(row, kNameColumn);
    entry.origin = stringColumn(row, kOriginColumn);
    entry.attribute = userAttributeFromRow(row, nullptr);
    while (earlier != previous.end() && earlier->rowID < entry.rowID) ++earlier;
    if (earlier != previous.end() && earlier->rowID == entry.rowID && earlier->attribute && entry.attribute &&
        sameStoredAttribute(*earlier->attribute, *entry.attribute)) {
      entry.attribute = earlier->attribute;
    }
    kept.push_back(std::move(entry));
  }
  userAttributeRows_ = std::move(kept);
  for (const UserAttributeRow& row : userAttributeRows_) {
    if (row.attribute) userAttributesMemo_.push_back(row.attribute);
  }
  userAttributesStamp_ = stamp;
  return true;
}

bool APMDatabase::wholeUserAttributesKept() const {
  // A read cut at its limit does not hold the whole table.
  return userAttributesStamp_ && userAttributeRows_.size() < static_cast<size_t>(kUserAttributeLimit);
}

std::optional<UserAttributes> APMDatabase::userAttributesIncludingInternal(bool includingInternal, Error* error) {
  // Read for the metadata of every stored event, the attributes are kept while the table's change
  // stamp holds.
  if (!readUserAttributesIfChanged(error)) return std::nullopt;
  if (includingInternal) return userAttributesMemo_;
  UserAttributes external;
  for (const auto& attribute : userAttributesMemo_) {
    if (!isInternalName(attribute->name())) external.push_back(attribute);
  }
  return external;
}

void APMDatabase::forgetUserAttributes() {
  userAttributesStamp_.reset();
  userAttributesMemo_.clear();
  userAttributeRows_.clear();
}

bool APMDatabase::stampBeforeUserAttributeWrite(std::optional<ConnectionStamp>* before, Error* error) {
  before->reset();
  // Taken whether or not anything is kept, so that a write runs the same statements whatever an
  // earlier transaction left in memory.
  std::optional<ConnectionStamp> stamp = userAttributesStampNow(error);
  if (!stamp) {
    forgetUserAttributes();
    return false;
  }
  // Nothing kept, or a read cut at its limit: the write cannot be applied to it.
  if (wholeUserAttributesKept() && keptUserAttributesHoldUnder(*stamp)) *before = stamp;
  return true;
}

bool APMDatabase::applyUserAttributeWrite(const ConnectionStamp& before, uint64_t rowsWritten,
                                          const std::string& name, std::optional<UserAttributeRow> row,
                                          Error* error) {
  const std::optional<ConnectionStamp> after = userAttributesStampNow(error);
  if (!after) {
    forgetUserAttributes();
    return false;
  }
  // The table moved by this write alone: the kept rows still hold under the stamp the write
  // started from, and the stamp now is that one with the write's own rows heard (no other row
  // written, nothing rolled back, no change unheard, no other connection's commit in between).
  ConnectionStamp expected = before;
  expected.tableWrites += rowsWritten;
  if (!userAttributesStamp_ || !stampHolds(*userAttributesStamp_, before, kUserAttributesRule) ||
      !stampHolds(expected, *after, kUserAttributesRule)) {
    forgetUserAttributes();
    return true;
  }
  userAttributesStamp_ = after;
  if (rowsWritten == 0) return true;  // nothing was deleted
  std::vector<UserAttributeRow>& rows = userAttributeRows_;
  std::erase_if(rows, [&name](const UserAttributeRow& entry) { return entry.name == name; });
  if (row) {
    // A replaced row comes back under a new rowid; the rows stay in rowid order, as they are read.
    auto at = std::upper_bound(rows.begin(), rows.end(), row->rowID,
                               [](int64_t rowID, const UserAttributeRow& entry) { return rowID < entry.rowID; });
    rows.insert(at, std::move(*row));
  }
  userAttributesMemo_.clear();
  for (const UserAttributeRow& entry : rows) {
    if (entry.attribute) userAttributesMemo_.push_back(entry.attribute);
  }
  return true;
}

bool APMDatabase::updateUserAttribute(const std::shared_ptr<const APMUserAttribute>& userAttribute, Error* error) {
  if (!APMCheckNotNil(userAttribute, error, kConversionFailed,
                      "Received empty user property for getting dictionary representation") ||
      !APMCheckNonZero(userAttribute->origin().size(), error, kConversionFailed,
                       "Received user property with empty origin for getting dictionary representation") ||
      !APMCheckNonZero(userAttribute->name().size(), error, kInvalidArgument,
                       "Received user property with empty name for getting dictionary representation") ||
      !isWritableUserAttribute(*userAttribute, error)) {
    return false;
  }
  std::optional<ConnectionStamp> before;
  if (!stampBeforeUserAttributeWrite(&before, error)) return false;
  return writeUserAttributeRow(userAttribute, before, error);
}

bool APMDatabase::writeUserAttributeRow(const std::shared_ptr<const APMUserAttribute>& userAttribute,
                                        const std::optional<ConnectionStamp>& before, Error* error) {
  const Object columnValue = APMColumnValueFromValue(*userAttribute->value());
  if (!before) {
    const Record record = {
        {kOriginColumn, Object(userAttribute->origin())},
        {kNameColumn, Object(userAttribute->name())},
        {kValueColumn, columnValue},
        {kSetTimestampColumn, Object::number(userAttribute->lastSetTimestamp())},
    };
    return upsertDataType(record, kAPMUserAttributesTable, kNameColumn, Object(userAttribute->name()),
                          kUserAttributeLimit, error);
  }
  // The kept rows are the whole table as it stands: they tell whether the name is new and how
  // full the table is, as upsertDataType's counts would.
  bool present = false;
  for (const UserAttributeRow& row : userAttributeRows_) present = present || row.name == userAttribute->name();
  if (!present && userAttributeRows_.size() >= static_cast<size_t>(kUserAttributeLimit)) {
    APMSetError(error, kOperationFailed, "Failed to insert data type. Table is full");
    return false;
  }
  // The row's upsert under the text the store would make of the record (its columns in name
  // order), made once rather than at every write: the same cached statement serves both.
  static const std::string& upsert = *new std::string(std::string("INSERT OR REPLACE INTO ") +
                                                      kAPMUserAttributesTable +
                                                      " (name, origin, set_timestamp, value) VALUES (?, ?, ?, ?);");
  if (!APMCheckNotNull(sqliteStore_->sqliteHandle(), error, kOperationFailed,
                       "Upsert record failed. Database not open.")) {
    return false;
  }
  const uint64_t writesBefore = userAttributeRowWrites();
  if (!sqliteStore_->executeSQL(upsert,
                                {Object(userAttribute->name()), Object(userAttribute->origin()),
                                 Object::number(userAttribute->lastSetTimestamp()), columnValue},
                                error)) {
    return false;
  }
  // The upsert inserts one row (the row of the name it replaces goes unheard, and uncounted).
  if (userAttributeRowWrites() - writesBefore != 1) {
    forgetUserAttributes();
    return true;
  }
  // The kept attributes take the row as a read of it would give it back: its columns made into
  // an attribute as a read of the row makes them.
  UserAttributeRow row;
  row.rowID = sqlite3_last_insert_rowid(sqliteStore_->sqliteHandle());
  row.name = userAttribute->name();
  row.origin = userAttribute->origin();
  if (std::shared_ptr<const APMValue> value = APMValue::valueFromObject(columnValue)) {
    row.attribute = APMUserAttribute::initWithOrigin(row.origin, row.name, std::move(value),
                                                     userAttribute->lastSetTimestamp());
  }
  return applyUserAttributeWrite(*before, 1, userAttribute->name(), std::move(row), error);
}

APMDatabase::UserAttributeWrite APMDatabase::updateUserAttributeWithinLimit(
    const std::shared_ptr<const APMUserAttribute>& userAttribute, int64_t limit,
    std::shared_ptr<const APMUserAttribute>* replaced, Error* error) {
  if (replaced) replaced->reset();
  if (!APMCheckNotNil(userAttribute, error, kConversionFailed,
                      "Received empty user property for getting dictionary representation")) {
    return UserAttributeWrite::kWriteFailed;
  }
  const std::string& name = userAttribute->name();
  if (!APMCheckNonZero(name.size(), error, kInvalidArgument, "Received empty user property name for exists query") ||
      !APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) {
    return UserAttributeWrite::kExistenceQueryFailed;
  }
  // The kept attributes, brought up to date, answer whether the name is stored and how many
  // count against the limit; the write then starts from the stamps just read.
  if (!readUserAttributesIfChanged(error)) return UserAttributeWrite::kExistenceQueryFailed;
  std::optional<ConnectionStamp> before;
  bool exists = false;
  int64_t count = 0;
  if (wholeUserAttributesKept()) {
    before = userAttributesStamp_;
    for (const UserAttributeRow& row : userAttributeRows_) {
      if (row.name == name) {
        exists = true;
        if (replaced) *replaced = row.attribute;
      }
      // As the count queries count: names not beginning with "_", or an equal origin.
      if (userAttribute->isPublic() ? (row.name.empty() || row.name[0] != '_') : row.origin == userAttribute->origin()) {
        ++count;
      }
    }
  } else {
    const std::optional<bool> stored = containsUserAttributeWithName(name, error);
    if (!stored) return UserAttributeWrite::kExistenceQueryFailed;
    exists = *stored;
    if (exists && replaced) {
      // Read as the name's own row; a failed read leaves it unknown, as no attribute.
      const auto previous = userAttributeWithName(name, nullptr);
      if (previous) *replaced = *previous;
    }
    if (!exists) {
      const std::optional<int64_t> counted = userAttribute->isPublic()
                                                 ? publicUserAttributeCount(error)
                                                 : userAttributeCountForOrigin(userAttribute->origin(), error);
      if (!counted) return UserAttributeWrite::kCountQueryFailed;
      count = *counted;
    }
  }
  if (!exists && count >= limit) return UserAttributeWrite::kRefusedByLimit;
  if (!APMCheckNonZero(userAttribute->origin().size(), error, kConversionFailed,
                       "Received user property with empty origin for getting dictionary representation") ||
      !isWritableUserAttribute(*userAttribute, error)) {
    return UserAttributeWrite::kWriteFailed;
  }
  return writeUserAttributeRow(userAttribute, before, error) ? UserAttributeWrite::kStored
                                                            : UserAttributeWrite::kWriteFailed;
}

bool APMDatabase::deleteUserAttributeWithName(const std::string& name, Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return false;
  // A name the kept rows lack (they hold the whole table) deletes nothing while they hold, and
  // cannot make them hold again when they do not: they need no change then.
  uint64_t kept = 0;
  for (const UserAttributeRow& row : userAttributeRows_) kept += row.name == name ? 1 : 0;
  std::optional<ConnectionStamp> before;
  if (kept != 0 && !stampBeforeUserAttributeWrite(&before, error)) return false;
  const uint64_t writesBefore = userAttributeRowWrites();
  if (!sqliteStore_->deleteRecordFromTableWithName(kAPMUserAttributesTable, kNameColumn, Object(name), error)) {
    return false;
  }
  if (!before) return true;
  // The kept rows of the name are what the deletion removed, each heard by the update hook.
  if (userAttributeRowWrites() - writesBefore != kept) {
    forgetUserAttributes();
    return true;
  }
  return applyUserAttributeWrite(*before, kept, name, std::nullopt, error);
}
