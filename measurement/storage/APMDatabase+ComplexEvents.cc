// Complex events of the measurement database (main_event_params): the main event of an event
// whose child events are still being evaluated for audiences, with the number of children left.
#include "measurement/messages/APMPBEvent.h"
#include "measurement/storage/APMDatabase+EventBlobs.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMEvent.h"

namespace {

using platform::Error;
using platform::Object;

// Error codes reported through the error slot: bad caller input, a missing or failing store, and
// stored data that cannot be turned back into a value.
constexpr int64_t kInvalidArgument = kAPMMeasurementErrorCodeInvalidArgument;
constexpr int64_t kOperationFailed = kAPMMeasurementErrorCodeOperationFailed;
constexpr int64_t kConversionFailed = kAPMMeasurementErrorCodeConversionFailed;

// Column names of the main_event_params table; the update writes all three and the lookup reads
// the main event and children count back by these names.
constexpr const char* kMainEventColumn = "main_event";
constexpr const char* kEventIDColumn = "event_id";
constexpr const char* kChildrenToProcessColumn = "children_to_process";

}  // namespace

// Serialises an event for storage. An event with no proto, or whose proto yields no bytes or zero
// bytes, gives no blob, so an empty main_event blob is never written.
std::optional<platform::Data> APMDatabaseBlobFromEvent(const APMEvent& event) {
  std::shared_ptr<APMPBEvent> proto = event.protoEvent();
  if (!proto) return std::nullopt;
  std::optional<platform::Data> bytes = proto->protoBuffer();
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

std::shared_ptr<APMEvent> APMDatabaseEventFromBlob(const Object* blob, Error* error) {
  // A missing column, a null object or a non-data object all become a null pointer here, so the
  // single check below covers each of these cases.
  const platform::Data* bytes = blob ? blob->asData() : nullptr;
  if (!APMCheckNotNull(bytes, error, kOperationFailed,
                       "Failed to convert data to an event. Data must be a NSData instance")) {
    return nullptr;
  }
  // Bytes become a proto first and then an event; a failure at either step returns null with its
  // own message.
  std::shared_ptr<APMPBEvent> proto = APMPBEvent::initWithBuffer(*bytes);
  if (!APMCheckNotNil(proto, error, kOperationFailed, "Failed to parse event from data")) return nullptr;
  std::shared_ptr<APMEvent> event = APMEvent::initWithEventProto(*proto);
  if (!APMCheckNotNil(event, error, kOperationFailed, "Failed to initialize event from proto data")) return nullptr;
  return event;
}

// One row per event ID holds the serialised main event and the number of child events still to
// process. A null event or an event without a blob fails with kInvalidArgument before the store is
// checked.
bool APMDatabase::updateComplexEventForAudienceEvaluationWithEventID(int64_t eventID, int64_t childEventCount,
                                                                     const std::shared_ptr<const APMEvent>& mainEvent,
                                                                     Error* error) {
  if (!APMCheckNotNil(mainEvent, error, kInvalidArgument, "Received nil main event")) return false;
  std::optional<platform::Data> blob = APMDatabaseBlobFromEvent(*mainEvent);
  if (!APMCheckNotNil(blob, error, kInvalidArgument, "Cannot create the main event blob") ||
      !APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) {
    return false;
  }
  Record record = {
      {kMainEventColumn, Object::data(std::move(*blob))},
      {kEventIDColumn, Object::integer(eventID)},
      {kChildrenToProcessColumn, Object::integer(childEventCount)},
  };
  // A second call for the same event ID replaces the row rather than adding one, so the children
  // count can be rewritten in place, for example from 3 to 2.
  return sqliteStore_->upsertRecord(record, kAPMMainEventParamsTable, error);
}

// Outer empty means failure, with the reason in *error. Inner empty means no row for the ID, and
// no error is set. A row with count 3 gives the pair (event, 3).
std::optional<std::optional<std::pair<std::shared_ptr<APMEvent>, int64_t>>>
APMDatabase::mainEventAndChildCountPairWithEventID(int64_t eventID, Error* error) {
  using Pair = std::pair<std::shared_ptr<APMEvent>, int64_t>;
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return std::nullopt;
  std::optional<std::vector<Record>> rows = sqliteStore_->recordsForQuery(
      std::string("SELECT * FROM ") + kAPMMainEventParamsTable + " WHERE event_id=? LIMIT 1", {Object::integer(eventID)},
      error);
  if (!rows) return std::nullopt;
  if (rows->empty()) return std::optional<Pair>();
  const Record& row = rows->front();
  auto blob = row.find(kMainEventColumn);
  // The conversion's own message is dropped by passing a null slot, so every unreadable blob is
  // reported with the single message on the next line.
  std::shared_ptr<APMEvent> event = APMDatabaseEventFromBlob(blob == row.end() ? nullptr : &blob->second, nullptr);
  if (!APMCheckNotNil(event, error, kConversionFailed, "Main event blob is nil in database")) return std::nullopt;
  auto children = row.find(kChildrenToProcessColumn);
  // A count column that is missing or not numeric fails the lookup instead of defaulting to zero.
  if (!APMCheckTrue(children != row.end() && children->second.asNumber(), error, kConversionFailed,
                    "Complex event does not have children count in database")) {
    return std::nullopt;
  }
  return std::optional<Pair>(Pair(std::move(event), children->second.asNumber()->int64Value()));
}

bool APMDatabase::deleteComplexEventForAudienceEvaluationWithEventID(int64_t eventID, Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return false;
  // Only whether the store returned a value is reported; what that value holds is discarded.
  return sqliteStore_->deleteRecordsFromTableWithName(kAPMMainEventParamsTable, "event_id=?", {Object::integer(eventID)},
                                                      error)
      .has_value();
}
