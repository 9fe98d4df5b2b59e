// The audience tables of the measurement database: one row per audience filter in event_filters
// and property_filters (keyed by audience and filter ID, the filter message serialised), and one
// row of evaluation results per audience in audience_filter_values.
//
// The flags of a filter read back come from its stored message; the session_scoped column is
// written beside it only so that the session-scoped filters can be found by one query.

#include <set>
#include <string>
#include <string_view>

#include "measurement/messages/APMPBEventFilter.h"
#include "measurement/messages/APMPBPropertyFilter.h"
#include "nano/NANOAccessors.h"
#include "measurement/storage/APMEventFilter.h"
#include "measurement/storage/APMFilterResult.h"
#include "measurement/storage/APMPropertyFilter.h"
#include "measurement/storage/APMDatabase.h"

namespace {

using platform::Error;
using platform::Object;
using Record = APMDatabase::Record;

// Short names for the three error codes used here: invalid argument for bad caller input such as
// an empty list, operation failed when the store is not open, and conversion failed when a row or
// a filter cannot be turned into the other form.
constexpr int64_t kInvalidArgument = kAPMMeasurementErrorCodeInvalidArgument;
constexpr int64_t kOperationFailed = kAPMMeasurementErrorCodeOperationFailed;
constexpr int64_t kConversionFailed = kAPMMeasurementErrorCodeConversionFailed;

// These keys must match the table columns. The same names are also spelled out inside the SQL
// texts below (allAudienceIDs, distinctNames, allSessionScopedFilters, deleteFilters), so renaming
// a constant alone leaves those queries on the old name.
constexpr const char* kAudienceIDColumn = "audience_id";
constexpr const char* kFilterIDColumn = "filter_id";
constexpr const char* kEventNameColumn = "event_name";
constexpr const char* kPropertyNameColumn = "property_name";
constexpr const char* kDataColumn = "data";
constexpr const char* kSessionScopedColumn = "session_scoped";
constexpr const char* kCurrentResultsColumn = "current_results";
constexpr const char* kPreviousResultsColumn = "previous_results";

// Reads as 0 when the column is absent or not a number, so a NULL audience or filter ID becomes 0
// rather than a failed read.
int32_t int32Column(const Record& row, const char* name) {
  const Object* object = APMRowColumn(row, name);
  return object && object->asNumber() ? object->asNumber()->int32Value() : 0;
}

// Reads as an empty string when the column is absent or not text; the text is returned as its own
// string.
std::string stringColumn(const Record& row, const char* name) {
  const Object* object = APMRowColumn(row, name);
  const std::string* text = object ? object->asString() : nullptr;
  return text ? *text : std::string();
}

// A blob column; an empty blob comes back from the store without its key.
std::optional<platform::Data> dataColumn(const Record& row, const char* name) {
  // nullopt when the column is absent or holds no blob; otherwise the blob is returned by value.
  const Object* object = APMRowColumn(row, name);
  const platform::Data* data = object ? object->asData() : nullptr;
  if (!data) return std::nullopt;
  return *data;
}

// The three flags that a filter object carries beside its message, each false unless the parsed
// message sets it.
struct FilterFlags {
  bool sessionScoped = false;
  bool dynamic = false;
  bool sequence = false;
};

// The flags of a stored filter message; all false when the bytes do not parse.
template <typename Message>
FilterFlags flagsOfFilter(const platform::Data& data) {
  FilterFlags flags;
  // A buffer that does not parse leaves every flag at its default. The session_scoped column is
  // never consulted here, so the flags of a read filter depend only on the stored bytes.
  if (std::shared_ptr<Message> message = Message::initWithBuffer(data)) {
    flags.sessionScoped = NANOGetBool(message, Message::kSessionScoped);
    flags.dynamic = NANOGetBool(message, Message::kDynamic);
    flags.sequence = NANOGetBool(message, Message::kSequence);
  }
  return flags;
}

// Only an empty record fails. Any other row becomes a filter even with columns missing: IDs read
// as 0, the name as "" and the data as empty bytes, whose flags are then all false.
std::optional<std::shared_ptr<const APMEventFilter>> eventFilterFromRow(const Record& row, Error* error) {
  if (row.empty()) {
    APMSetError(error, kConversionFailed, "Received empty dictionary for getting event filter");
    return std::nullopt;
  }
  platform::Data data = dataColumn(row, kDataColumn).value_or(platform::Data());
  // The flags are taken from the bytes before the next line moves those bytes into the filter;
  // swapping the two steps would parse a moved-from buffer.
  FilterFlags flags = flagsOfFilter<APMPBEventFilter>(data);
  return APMEventFilter::initWithAudienceID(int32Column(row, kAudienceIDColumn), int32Column(row, kFilterIDColumn),
                                            stringColumn(row, kEventNameColumn), std::move(data),
                                            flags.sessionScoped, flags.dynamic, flags.sequence);
}

// Same path as eventFilterFromRow, with the property filter message and the property_name column.
std::optional<std::shared_ptr<const APMPropertyFilter>> propertyFilterFromRow(const Record& row, Error* error) {
  if (row.empty()) {
    APMSetError(error, kConversionFailed, "Received empty dictionary for getting property filter");
    return std::nullopt;
  }
  platform::Data data = dataColumn(row, kDataColumn).value_or(platform::Data());
  FilterFlags flags = flagsOfFilter<APMPBPropertyFilter>(data);
  return APMPropertyFilter::initWithAudienceID(int32Column(row, kAudienceIDColumn), int32Column(row, kFilterIDColumn),
                                               stringColumn(row, kPropertyNameColumn), std::move(data),
                                               flags.sessionScoped, flags.dynamic, flags.sequence);
}

// Both result blobs are passed on as optionals, so an absent or NULL previous_results stays
// nullopt instead of becoming empty data.
std::optional<std::shared_ptr<const APMFilterResult>> filterResultFromRow(const Record& row, Error* error) {
  if (row.empty()) {
    APMSetError(error, kConversionFailed, "Received empty dictionary for getting filter result");
    return std::nullopt;
  }
  return APMFilterResult::initWithAudienceID(int32Column(row, kAudienceIDColumn),
                                             dataColumn(row, kCurrentResultsColumn),
                                             dataColumn(row, kPreviousResultsColumn));
}

// The texts of one filter table's checks.
struct FilterTexts {
  // The table to write to and the column that takes the filter's name. The remaining fields are
  // the error texts for each check in writeFilters and deleteFilters, so both filter kinds share
  // one template but report their own wording.
  const char* table;
  const char* nameColumn;
  const char* emptyList;
  const char* emptyFilter;
  const char* emptyName;
  const char* emptyData;
  const char* emptyDeleteList;
  const char* unknownDeleteType;
};

// Texts for event filters: the event_filters table with the event name column.
const FilterTexts kEventFilterTexts = {
    kAPMEventFiltersTable,
    kEventNameColumn,
    "Received empty event filters to update",
    "Received empty event filter for getting dictionary representation",
    "Received event filter with empty event name for getting dictionary representation",
    "Received event filter with empty data for getting dictionary representation",
    "Received empty event filters to delete",
    "Received unknown type to delete event filter",
};

// Texts for property filters: the property_filters table with the property name column.
const FilterTexts kPropertyFilterTexts = {
    kAPMPropertyFiltersTable,
    kPropertyNameColumn,
    "Received empty property filters to update",
    "Received empty property filter for getting dictionary representation",
    "Received property filter with empty property name for getting dictionary representation",
    "Received property filter with empty data for getting dictionary representation",
    "Received empty property filters to delete",
    "Received unknown type to delete property filter",
};

// Overloads that let the templates below reach the name of either filter kind through one call.
const std::string& nameOf(const APMEventFilter& filter) { return filter.eventName(); }
const std::string& nameOf(const APMPropertyFilter& filter) { return filter.propertyName(); }

// Checks each filter just before writing it and upserts the filters one by one. At the first bad
// filter or failed upsert it returns false, after the filters before it have already been passed
// to upsertRecord.
template <typename Filter>
bool writeFilters(APMSqliteStore& store, const std::vector<std::shared_ptr<const Filter>>& filters,
                  const FilterTexts& texts, Error* error) {
  // An empty list is refused as an invalid argument rather than treated as nothing to do.
  if (!APMCheckNonZero(filters.size(), error, kInvalidArgument, texts.emptyList)) return false;
  for (const auto& filter : filters) {
    if (!APMCheckNotNil(filter, error, kConversionFailed, texts.emptyFilter) ||
        !APMCheckNonZero(nameOf(*filter).size(), error, kConversionFailed, texts.emptyName) ||
        !APMCheckNonZero(filter->data().size(), error, kConversionFailed, texts.emptyData)) {
      return false;
    }
    // session_scoped is written as 1 or 0 only so that allSessionScopedFilters can select on it;
    // reading a filter back takes the flag from the data blob instead.
    Record record = {
        {kAudienceIDColumn, Object::integer(filter->audienceID())},
        {kFilterIDColumn, Object::integer(filter->filterID())},
        {texts.nameColumn, Object(nameOf(*filter))},
        {kDataColumn, Object::data(filter->data())},
        {kSessionScopedColumn, Object::integer(filter->isSessionScoped() ? 1 : 0)},
    };
    if (!store.upsertRecord(record, texts.table, error)) return false;
  }
  return true;
}

// Builds one WHERE condition for all the filters and deletes in a single call. For example,
// filters (audience 3, filter 1) and (3, 2) give "(audience_id=3 AND filter_id=1) OR
// (audience_id=3 AND filter_id=2)". The IDs are integers printed in decimal, so nothing is quoted.
template <typename Filter>
bool deleteFilters(APMSqliteStore& store, const std::vector<std::shared_ptr<const Filter>>& filters,
                   const FilterTexts& texts, Error* error) {
  if (!APMCheckNonZero(filters.size(), error, kInvalidArgument, texts.emptyDeleteList)) return false;
  std::string condition;
  for (const auto& filter : filters) {
    // A null entry fails the whole call before the delete runs, so no row is removed.
    if (!APMCheckNotNil(filter, error, kInvalidArgument, texts.unknownDeleteType)) return false;
    if (!condition.empty()) condition += " OR ";
    condition += "(audience_id=" + std::to_string(filter->audienceID()) +
                 " AND filter_id=" + std::to_string(filter->filterID()) + ")";
  }
  // Only whether the delete ran counts: matching no row is still success.
  return store.deleteRecordsFromTableWithName(texts.table, condition, {}, error).has_value();
}

}  // namespace

// The UNION merges the two tables and drops repeated IDs, so an audience with both event and
// property filters appears once. The query has no ORDER BY, so the list comes in the order SQLite
// returns it.
std::optional<std::vector<int32_t>> APMDatabase::allAudienceIDs(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return std::nullopt;
  std::optional<std::vector<Record>> rows = sqliteStore_->recordsForQuery(
      "SELECT audience_id FROM event_filters UNION SELECT audience_id FROM property_filters", {}, error);
  if (!rows) return std::nullopt;
  std::vector<int32_t> audienceIDs;
  for (const Record& row : *rows) {
    const Object* audienceID = APMRowColumn(row, kAudienceIDColumn);
    // A row without a numeric audience ID fails the whole call; no partial list is returned.
    if (!APMCheckTrue(audienceID && audienceID->asNumber(), error, kInvalidArgument,
                      "Received nil audience ID for querying all audience IDs")) {
      return std::nullopt;
    }
    audienceIDs.push_back(audienceID->asNumber()->int32Value());
  }
  return audienceIDs;
}

std::optional<std::vector<std::shared_ptr<const APMEventFilter>>> APMDatabase::eventFiltersForEventName(
    const std::string& eventName, Error* error) {
  // An empty name is refused before any query; otherwise every row whose name column equals the
  // given name is converted by eventFilterFromRow.
  if (!APMCheckNonZero(eventName.size(), error, kInvalidArgument,
                       "Received empty event name for getting event filters")) {
    return std::nullopt;
  }
  return dataTypesFromTableWithName<std::shared_ptr<const APMEventFilter>>(
      kAPMEventFiltersTable, kEventNameColumn, Object(eventName), error, eventFilterFromRow);
}

std::optional<std::vector<std::shared_ptr<const APMPropertyFilter>>> APMDatabase::propertyFiltersForPropertyName(
    const std::string& propertyName, Error* error) {
  // Same as eventFiltersForEventName, for property filters keyed by property_name.
  if (!APMCheckNonZero(propertyName.size(), error, kInvalidArgument,
                       "Received empty property name for getting property filters")) {
    return std::nullopt;
  }
  return dataTypesFromTableWithName<std::shared_ptr<const APMPropertyFilter>>(
      kAPMPropertyFiltersTable, kPropertyNameColumn, Object(propertyName), error, propertyFilterFromRow);
}

namespace {

// Runs a query that yields one name column and collects the names in the order returned; a NULL
// name reads as "". Each caller's query uses DISTINCT, so repeated names are not repeated here.
std::optional<std::vector<std::string>> distinctNames(APMSqliteStore* store, const std::string& query,
                                                      const char* column, Error* error) {
  if (!APMCheckNotNull(store, error, kOperationFailed, "Database not open")) return std::nullopt;
  std::optional<std::vector<Record>> rows = store->recordsForQuery(query, {}, error);
  if (!rows) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(rows->size());
  for (const Record& row : *rows) names.push_back(stringColumn(row, column));
  return names;
}

}  // namespace

std::optional<std::vector<std::string>> APMDatabase::eventFilterEventNames(Error* error) {
  return distinctNames(sqliteStore_.get(), "SELECT DISTINCT event_name FROM event_filters", kEventNameColumn, error);
}

std::optional<std::vector<std::string>> APMDatabase::propertyFilterPropertyNames(Error* error) {
  return distinctNames(sqliteStore_.get(), "SELECT DISTINCT property_name FROM property_filters",
                       kPropertyNameColumn, error);
}

// Collects every stored filter result into a map keyed by its audience ID.
std::optional<std::map<int32_t, std::shared_ptr<const APMFilterResult>>> APMDatabase::allFilterResults(
    Error* error) {
  auto results = allDataTypesFromTableWithName<std::shared_ptr<const APMFilterResult>>(kAPMAudienceFilterValuesTable,
                                                                                      -1, error, filterResultFromRow);
  if (!results) return std::nullopt;
  std::map<int32_t, std::shared_ptr<const APMFilterResult>> byAudience;
  // If two results carry the same audience ID, the later one in the returned order replaces the
  // earlier.
  for (auto& result : *results) byAudience[result->audienceID()] = std::move(result);
  return byAudience;
}

// Three outcomes: nullopt when the read fails, a null pointer when no row has this audience ID, or
// the first matching row.
std::optional<std::shared_ptr<const APMFilterResult>> APMDatabase::filterResultForAudienceID(int32_t audienceID,
                                                                                             Error* error) {
  auto results = dataTypesFromTableWithName<std::shared_ptr<const APMFilterResult>>(
      kAPMAudienceFilterValuesTable, kAudienceIDColumn, Object::integer(audienceID), error, filterResultFromRow);
  if (!results) return std::nullopt;
  return results->empty() ? nullptr : results->front();
}

// Groups the IDs of session-scoped filters by audience, using the session_scoped column that
// writeFilters sets. The UNION drops a pair that appears in both tables, so (audience 4, filter 2)
// in event_filters and in property_filters gives one entry, 4 -> [2].
std::optional<std::map<int32_t, std::vector<int32_t>>> APMDatabase::allSessionScopedFilters(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return std::nullopt;
  std::optional<std::vector<Record>> rows = sqliteStore_->recordsForQuery(
      "SELECT audience_id, filter_id FROM event_filters WHERE session_scoped = 1 UNION SELECT audience_id, filter_id "
      "FROM property_filters WHERE session_scoped = 1",
      {}, error);
  if (!rows) return std::nullopt;
  std::map<int32_t, std::vector<int32_t>> filterIDsByAudience;
  for (const Record& row : *rows) {
    // operator[] starts an empty list the first time an audience appears, and each row then
    // appends its filter ID.
    filterIDsByAudience[int32Column(row, kAudienceIDColumn)].push_back(int32Column(row, kFilterIDColumn));
  }
  return filterIDsByAudience;
}

bool APMDatabase::updateEventFilters(const std::vector<std::shared_ptr<const APMEventFilter>>& eventFilters,
                                     Error* error) {
  // The open-store check comes first; writeFilters then does the list and per-filter checks.
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return false;
  return writeFilters(*sqliteStore_, eventFilters, kEventFilterTexts, error);
}

bool APMDatabase::updatePropertyFilters(const std::vector<std::shared_ptr<const APMPropertyFilter>>& propertyFilters,
                                        Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return false;
  return writeFilters(*sqliteStore_, propertyFilters, kPropertyFilterTexts, error);
}

bool APMDatabase::updateFilterResults(const std::vector<std::shared_ptr<const APMFilterResult>>& filterResults,
                                      Error* error) {
  // An empty list is refused, as for the filter tables.
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open") ||
      !APMCheckNonZero(filterResults.size(), error, kInvalidArgument, "Received empty filter results to update")) {
    return false;
  }
  for (const auto& result : filterResults) {
    // Current results must be present and non-empty. Previous results are optional: when they are
    // absent or empty they are stored as NULL.
    if (!APMCheckNotNil(result, error, kConversionFailed,
                        "Received empty filter result for getting dictionary representation") ||
        !APMCheckTrue(result->currentResults() && !result->currentResults()->empty(), error, kConversionFailed,
                      "Received filter result with empty data for getting dictionary representation")) {
      return false;
    }
    const std::optional<platform::Data>& previous = result->previousResults();
    Record record = {
        {kAudienceIDColumn, Object::integer(result->audienceID())},
        {kCurrentResultsColumn, Object::data(*result->currentResults())},
        {kPreviousResultsColumn, previous && !previous->empty() ? Object::data(*previous) : Object::null()},
    };
    // Each result is upserted as soon as it is checked, so a failure part-way returns false after
    // the results before it were written.
    if (!sqliteStore_->upsertRecord(record, kAPMAudienceFilterValuesTable, error)) return false;
  }
  return true;
}

bool APMDatabase::deleteFilterResults(const std::vector<std::shared_ptr<const APMFilterResult>>& filterResults,
                                      Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open") ||
      !APMCheckNonZero(filterResults.size(), error, kInvalidArgument, "Received empty filter results to delete")) {
    return false;
  }
  // The set drops repeated IDs and sorts them. For example, results for audiences 7, 3 and 7 give
  // the condition "audience_id IN (3,7)", removing every row of those audiences.
  std::set<int32_t> audienceIDs;
  for (const auto& result : filterResults) {
    // A null entry fails before anything is deleted.
    if (!APMCheckNotNil(result, error, kInvalidArgument, "Received unknown type to delete filter result")) return false;
    audienceIDs.insert(result->audienceID());
  }
  std::string list;
  for (int32_t audienceID : audienceIDs) {
    if (!list.empty()) list += ",";
    list += std::to_string(audienceID);
  }
  return sqliteStore_
      ->deleteRecordsFromTableWithName(kAPMAudienceFilterValuesTable, std::string(kAudienceIDColumn) + " IN (" + list + ")",
                                       {}, error)
      .has_value();
}

bool APMDatabase::deleteEventFilters(const std::vector<std::shared_ptr<const APMEventFilter>>& eventFilters,
                                     Error* error) {
  // The open-store check comes first; deleteFilters does the list checks and builds the delete.
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return false;
  return deleteFilters(*sqliteStore_, eventFilters, kEventFilterTexts, error);
}

bool APMDatabase::deletePropertyFilters(const std::vector<std::shared_ptr<const APMPropertyFilter>>& propertyFilters,
                                        Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return false;
  return deleteFilters(*sqliteStore_, propertyFilters, kPropertyFilterTexts, error);
}

// Empties event_filters entirely; property_filters is left as it is.
bool APMDatabase::deleteAllEventFilters(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return false;
  return sqliteStore_->deleteAllRecordsFromTableWithName(kAPMEventFiltersTable, error);
}

// Empties property_filters entirely; event_filters is left as it is.
bool APMDatabase::deleteAllPropertyFilters(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return false;
  return sqliteStore_->deleteAllRecordsFromTableWithName(kAPMPropertyFiltersTable, error);
}

// ---- the generation of the audience definitions ----
//
// The change stamps (APMDatabase+ChangeStamps.cc) watch both filter tables with one number.

std::optional<APMDatabase::AudienceDefinitionsStamp> APMDatabase::audienceDefinitionsStamp(Error* error) {
  // Both numbers come from one changeStamps read, so the stamp and the data version returned
  // belong together. When that read fails, no stamp is returned.
  const std::optional<ChangeStamps> stamps = changeStamps(error);
  if (!stamps) return std::nullopt;
  return AudienceDefinitionsStamp{stamps->audienceDefinitions, stamps->dataVersion};
}
