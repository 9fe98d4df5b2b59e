// The definitions and stored results of APMAudience: validating and storing the audiences of a
// new configuration, pruning results of audiences that are gone, handing results to a bundle, and
// clearing session-scoped results at a new session.
#include <algorithm>
#include <set>

#include "measurement/audiences/APMAudience.h"
#include "measurement/audiences/APMAudienceFilterMatching.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMNameTables.h"
#include "measurement/base/NSError+APMAdditions.h"
#include "measurement/messages/APMPBAudience.h"
#include "measurement/messages/APMPBAudienceLeafFilterResult.h"
#include "measurement/messages/APMPBDynamicFilterResultTimestamp.h"
#include "measurement/messages/APMPBEventFilter.h"
#include "measurement/messages/APMPBFilter.h"
#include "measurement/messages/APMPBNumberFilter.h"
#include "measurement/messages/APMPBPropertyFilter.h"
#include "measurement/messages/APMPBResultData.h"
#include "measurement/messages/APMPBSequenceFilterResultTimestamp.h"
#include "measurement/messages/APMPBStringFilter.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMEventFilter.h"
#include "measurement/storage/APMFilterResult.h"
#include "measurement/storage/APMPropertyFilter.h"
#include "nano/NANOAccessors.h"

namespace {

using platform::Error;
using platform::Object;

// Records the code and description through APMSetError and returns false, so each validation
// failure is a single return statement.
bool fail(Error* error, int64_t code, const char* description) {
  APMSetError(error, code, description);
  return false;
}

// True when any 64-bit word has a set bit. An empty vector gives false, which callers treat as "no
// filter has been evaluated".
bool hasNonZeroStatusWord(const std::vector<uint64_t>& words) {
  return std::any_of(words.begin(), words.end(), [](uint64_t word) { return word != 0; });
}

// Checks one event filter: its name, an ID in [0, maxFiltersPerAudience) not yet used in this
// audience, an optional integer-only count filter, a parameter count within
// maxParametersPerFilter, and for each parameter a name with exactly one valid number or string
// filter. It stops at the first problem, so error holds only that one.
bool validateEventFilter(const APMPBEventFilter& filter, std::set<int32_t>* usedIDs, const APMAudienceLimits& limits,
                         Error* error) {
  constexpr int64_t kCode = kAPMAudienceErrorCodeEventFilter;
  const std::optional<std::string> name = NANOGetString(filter, APMPBEventFilter::kEventName);
  if (!name || name->empty()) return fail(error, kCode, "Event filter missing event name");
  if (!NANOHasField(filter, APMPBEventFilter::kFilterId)) return fail(error, kCode, "Missing event filter ID");
  const int32_t filterID = NANOGetInt32(filter, APMPBEventFilter::kFilterId);
  if (filterID < 0 || filterID >= limits.maxFiltersPerAudience) {
    return fail(error, kCode, "Event filter ID is out of range");
  }
  // usedIDs is shared with the property filters of the same audience, so event filter 3 and
  // property filter 3 collide. insert reports false in .second when the ID was already there.
  if (!usedIDs->insert(filterID).second) return fail(error, kCode, "Duplicate event filter ID");
  if (const auto count = NANOGetMessage<APMPBNumberFilter>(filter, APMPBEventFilter::kEventCountFilter)) {
    if (NANOGetBool(count, APMPBNumberFilter::kMatchAsFloat)) {
      return fail(error, kCode, "Event filter has float event count filter");
    }
    if (!APMIsNumberFilterValid(count)) return fail(error, kCode, "Event filter has invalid event count filter");
  }
  const auto parameters = NANOGetArray<std::shared_ptr<APMPBFilter>>(filter, APMPBEventFilter::kFilters);
  // A negative limit is clamped to 0 before the cast; without that, it would become a huge size_t
  // and allow any count.
  if (parameters.size() > static_cast<size_t>(std::max(limits.maxParametersPerFilter, 0))) {
    return fail(error, kCode, "Event filter parameters filters count out of range");
  }
  for (const auto& parameter : parameters) {
    const std::optional<std::string> parameterName = NANOGetString(parameter, APMPBFilter::kParamName);
    if (!parameterName || parameterName->empty()) return fail(error, kCode, "Event filter missing parameter name");
    const auto number = NANOGetMessage<APMPBNumberFilter>(parameter, APMPBFilter::kNumberFilter);
    const auto string = NANOGetMessage<APMPBStringFilter>(parameter, APMPBFilter::kStringFilter);
    // Comparing the negations is true both when neither filter is present and when both are, which
    // enforces exactly one.
    if (!number == !string) return fail(error, kCode, "Event filter must have exactly one of number or string filter");
    if (number && !APMIsNumberFilterValid(number)) return fail(error, kCode, "Event filter has invalid number filter");
    if (string && !APMIsStringFilterValid(string)) return fail(error, kCode, "Event filter has invalid string filter");
  }
  return true;
}

// Checks one property filter in the same way: a name, an ID in range and unused within the
// audience, and a value filter holding exactly one valid number or string filter.
bool validatePropertyFilter(const APMPBPropertyFilter& filter, std::set<int32_t>* usedIDs,
                            const APMAudienceLimits& limits, Error* error) {
  constexpr int64_t kCode = kAPMAudienceErrorCodePropertyFilter;
  const std::optional<std::string> name = NANOGetString(filter, APMPBPropertyFilter::kPropertyName);
  if (!name || name->empty()) return fail(error, kCode, "Property filter missing property name");
  if (!NANOHasField(filter, APMPBPropertyFilter::kFilterId)) return fail(error, kCode, "Missing property filter ID");
  const int32_t filterID = NANOGetInt32(filter, APMPBPropertyFilter::kFilterId);
  if (filterID < 0 || filterID >= limits.maxFiltersPerAudience) {
    return fail(error, kCode, "Property filter ID is out of range");
  }
  if (!usedIDs->insert(filterID).second) return fail(error, kCode, "Duplicate property filter ID");
  const auto valueFilter = NANOGetMessage<APMPBFilter>(filter, APMPBPropertyFilter::kFilter);
  if (!valueFilter) return fail(error, kCode, "Property filter has no filter");
  const auto number = NANOGetMessage<APMPBNumberFilter>(valueFilter, APMPBFilter::kNumberFilter);
  const auto string = NANOGetMessage<APMPBStringFilter>(valueFilter, APMPBFilter::kStringFilter);
  if (!number == !string) return fail(error, kCode, "Property filter must have exactly one of number or string filter");
  if (number && !APMIsNumberFilterValid(number)) return fail(error, kCode, "Property filter has invalid number filter");
  if (string && !APMIsStringFilterValid(string)) return fail(error, kCode, "Property filter has invalid string filter");
  return true;
}

// The internal name of `name` in `table`, or `name` itself.
std::string internalName(const platform::Dictionary& table, const std::string& name) {
  // A name not found in the table passes through unchanged. For example, a custom name with no
  // table entry is stored as given.
  const std::string* internal = APMNameTableLookup(table, name);
  return internal ? *internal : name;
}

// The event filter with internal event and parameter names.
std::shared_ptr<APMPBEventFilter> rewrittenEventFilter(const std::shared_ptr<APMPBEventFilter>& filter) {
  // Edits the message behind the shared pointer in place and returns that same object, so the
  // caller's original now holds the internal names.
  const std::string name = NANOGetString(filter, APMPBEventFilter::kEventName).value_or("");
  NANOSetString(filter, APMPBEventFilter::kEventName, internalName(APMPublicToInternalEventNames(), name));
  auto parameters = NANOGetArray<std::shared_ptr<APMPBFilter>>(filter, APMPBEventFilter::kFilters);
  bool changed = false;
  for (auto& parameter : parameters) {
    const std::string parameterName = NANOGetString(parameter, APMPBFilter::kParamName).value_or("");
    const std::string internal = internalName(APMPublicToInternalParameterNames(), parameterName);
    if (internal != parameterName) {
      NANOSetString(parameter, APMPBFilter::kParamName, internal);
      changed = true;
    }
  }
  // The parameter array is written back only when at least one name changed.
  if (changed) NANOSetArray(filter, APMPBEventFilter::kFilters, parameters);
  return filter;
}

}  // namespace

// Accepts an audience whose ID is present, not negative and not among those already accepted. It
// needs one to maxFiltersPerAudience filters in total; for example, with a limit of 5, three event
// filters and three property filters give 6 and fail. Event filters are checked before property
// filters, so an ID shared by the two kinds is reported as a property-filter duplicate.
bool APMValidateAudience(const APMPBAudience& audience, const std::set<int32_t>& acceptedIDs,
                         const APMAudienceLimits& limits, Error* error) {
  constexpr int64_t kCode = kAPMAudienceErrorCodeAudience;
  if (!NANOHasField(audience, APMPBAudience::kAudienceId)) return fail(error, kCode, "Missing audience ID");
  const int32_t audienceID = NANOGetInt32(audience, APMPBAudience::kAudienceId);
  if (audienceID < 0) return fail(error, kCode, "Audience ID is negative");
  if (acceptedIDs.count(audienceID)) return fail(error, kCode, "Duplicate audience ID");
  const auto eventFilters = NANOGetArray<std::shared_ptr<APMPBEventFilter>>(audience, APMPBAudience::kEventFilters);
  const auto propertyFilters =
      NANOGetArray<std::shared_ptr<APMPBPropertyFilter>>(audience, APMPBAudience::kPropertyFilters);
  if (eventFilters.empty() && propertyFilters.empty()) return fail(error, kCode, "Audience missing filters arrays");
  const size_t total = eventFilters.size() + propertyFilters.size();
  if (total < 1 || total > static_cast<size_t>(std::max(limits.maxFiltersPerAudience, 0))) {
    return fail(error, kCode, "Audience filter count out of range");
  }
  std::set<int32_t> usedIDs;
  for (const auto& filter : eventFilters) {
    if (!validateEventFilter(*filter, &usedIDs, limits, error)) return false;
  }
  for (const auto& filter : propertyFilters) {
    if (!validatePropertyFilter(*filter, &usedIDs, limits, error)) return false;
  }
  return true;
}

// Validates the new configuration, turns each accepted audience into event and property rows
// carrying internal names and encoded bytes, and prunes stale results. It then replaces all stored
// filters with the new rows and compiles them. Invalid audiences are logged and skipped one by
// one. It returns false only on a storage failure, and stops at the first one.
bool APMAudience::updateAudiences(const std::vector<std::shared_ptr<APMPBAudience>>& audiences) {
  const APMAudienceLimits limits = this->limits();
  if (audiences.size() > static_cast<size_t>(std::max(limits.maxAudienceCount, 0))) {
    APMLog(2, kAPMAudienceCodeTooManyAudiences,
           "Configuration contains too many audiences. Audiences will not be saved. Audience count",
           Object::integer(static_cast<int64_t>(audiences.size())));
    // Too many audiences is logged but reported as success, and the stored definitions are left
    // exactly as they were.
    return true;
  }
  std::set<int32_t> accepted;
  std::vector<std::shared_ptr<const APMEventFilter>> eventRows;
  std::vector<std::shared_ptr<const APMPropertyFilter>> propertyRows;
  for (const auto& audience : audiences) {
    Error error;
    // Passing the IDs accepted so far makes the first audience with a given ID win; later
    // duplicates are logged and skipped.
    if (!audience || !APMValidateAudience(*audience, accepted, limits, &error)) {
      APMLog(2, kAPMAudienceCodeInvalidAudience,
             "Audience definition is invalid. Audience will not be saved. Audience, error",
             Object::integer(audience ? NANOGetInt32(audience, APMPBAudience::kAudienceId) : 0), error.toObject());
      continue;
    }
    const int32_t audienceID = NANOGetInt32(audience, APMPBAudience::kAudienceId);
    accepted.insert(audienceID);
    for (const auto& original : NANOGetArray<std::shared_ptr<APMPBEventFilter>>(audience, APMPBAudience::kEventFilters)) {
      // The row is built from the rewritten filter, so both its name column and its stored bytes
      // use the internal names.
      const auto filter = rewrittenEventFilter(original);
      eventRows.push_back(APMEventFilter::initWithAudienceID(
          audienceID, NANOGetInt32(filter, APMPBEventFilter::kFilterId),
          NANOGetString(filter, APMPBEventFilter::kEventName).value_or(""),
          filter->protoBuffer().value_or(platform::Data()), NANOGetBool(filter, APMPBEventFilter::kSessionScoped),
          NANOGetBool(filter, APMPBEventFilter::kDynamic), NANOGetBool(filter, APMPBEventFilter::kSequence)));
    }
    for (const auto& filter :
         NANOGetArray<std::shared_ptr<APMPBPropertyFilter>>(audience, APMPBAudience::kPropertyFilters)) {
      const std::string name = NANOGetString(filter, APMPBPropertyFilter::kPropertyName).value_or("");
      // The property name is rewritten in place before it is read back, so the row's name column
      // and bytes agree.
      NANOSetString(filter, APMPBPropertyFilter::kPropertyName, internalName(APMUserPropertyInternalNames(), name));
      propertyRows.push_back(APMPropertyFilter::initWithAudienceID(
          audienceID, NANOGetInt32(filter, APMPBPropertyFilter::kFilterId),
          NANOGetString(filter, APMPBPropertyFilter::kPropertyName).value_or(""),
          filter->protoBuffer().value_or(platform::Data()), NANOGetBool(filter, APMPBPropertyFilter::kSessionScoped),
          NANOGetBool(filter, APMPBPropertyFilter::kDynamic), NANOGetBool(filter, APMPBPropertyFilter::kSequence)));
    }
  }
  // Pruning runs before the filter tables are cleared. A result is kept if allAudienceIDs still
  // reports its audience or if the audience was accepted just now.
  if (!maybeDeleteStaleFilterResults(accepted)) return false;
  Error error;
  // Both tables are emptied before any insert, so they end up holding only this configuration's
  // rows. A configuration with no valid audience leaves them empty.
  if (!database_->deleteAllEventFilters(&error)) {
    APMLog(1, kAPMAudienceCodeDeleteEventFilters,
           "Unable to delete existing Audience event filters. Audiences will not be saved. Error", error.toObject());
    return false;
  }
  if (!database_->deleteAllPropertyFilters(&error)) {
    APMLog(1, kAPMAudienceCodeDeletePropertyFilters,
           "Unable to delete existing Audience user property filters. Audiences will not be saved. Error",
           error.toObject());
    return false;
  }
  // An empty row list skips the insert, leaving that table empty after the deletion above.
  if (!eventRows.empty() && !database_->updateEventFilters(eventRows, &error)) {
    APMLog(1, kAPMAudienceCodeSaveEventFilters, "Unable to save Audience event filters. Audiences will not be saved. Error",
           error.toObject());
    return false;
  }
  if (!propertyRows.empty() && !database_->updatePropertyFilters(propertyRows, &error)) {
    APMLog(1, kAPMAudienceCodeSavePropertyFilters,
           "Unable to save Audience user property filters. Audiences will not be saved. Error", error.toObject());
    return false;
  }
  // Compiled now rather than by the next bundling pass; a transaction that rolls this update back
  // takes the definitions' stamp back with it, and the compiled filters are read again then.
  compileStoredDefinitions();
  return true;
}

// Deletes in slices of kDeleteBatchSize. With a size of 100, for example, 250 results go as
// [0,100), [100,200) and [200,250). It stops at the first failed slice, and earlier slices stay
// deleted.
bool APMAudience::deleteFilterResultsInBatches(const std::vector<std::shared_ptr<const APMFilterResult>>& results,
                                               Error* error) {
  for (size_t begin = 0; begin < results.size(); begin += kDeleteBatchSize) {
    const size_t end = std::min(results.size(), begin + kDeleteBatchSize);
    const std::vector<std::shared_ptr<const APMFilterResult>> batch(results.begin() + begin, results.begin() + end);
    if (!database_->deleteFilterResults(batch, error)) return false;
  }
  return true;
}

// Decodes each row's current bytes. Rows whose non-empty bytes fail to decode are removed from the
// map and deleted from storage. Rows with a null result or no bytes stay in the map undecoded, and
// successful decodes go into decoded when it is given. It returns false only when the deletion
// fails, and by then those rows are already gone from the map.
bool APMAudience::dropUndecodableResults(std::map<int32_t, std::shared_ptr<const APMFilterResult>>* results,
                                         std::map<int32_t, std::shared_ptr<APMPBResultData>>* decoded) {
  std::vector<std::shared_ptr<const APMFilterResult>> undecodable;
  for (auto it = results->begin(); it != results->end();) {
    const std::optional<platform::Data>* current = it->second ? &it->second->currentResults() : nullptr;
    const bool hasBytes = current && *current && !(*current)->empty();
    std::shared_ptr<APMPBResultData> data = hasBytes ? APMPBResultData::initWithBuffer(**current) : nullptr;
    if (hasBytes && !data) {
      APMLog(1, kAPMAudienceCodeUndecodableResultDeleted,
             "Stored audience result cannot be decoded. The result is deleted. Audience ID", Object::integer(it->first));
      undecodable.push_back(it->second);
      // erase returns the next iterator, so the loop advances without skipping an element.
      it = results->erase(it);
    } else {
      if (data && decoded) (*decoded)[it->first] = std::move(data);
      ++it;
    }
  }
  if (undecodable.empty()) return true;
  Error error;
  if (!deleteFilterResultsInBatches(undecodable, &error)) {
    APMLog(1, kAPMAudienceCodeDeleteStaleResults, "Unable to delete stale Audience filter results. Error",
           error.toObject());
    return false;
  }
  return true;
}

// Deletes the given filter rows in slices of kDeleteBatchSize and logs each slice's outcome. It
// reports no failure to its caller. The if constexpr picks the event or property table at compile
// time from the filter type.
template <typename Filter>
void APMAudience::deleteUndecodableFilters(const std::vector<std::shared_ptr<const Filter>>& filters) {
  for (size_t begin = 0; begin < filters.size(); begin += kDeleteBatchSize) {
    const size_t end = std::min(filters.size(), begin + kDeleteBatchSize);
    const std::vector<std::shared_ptr<const Filter>> batch(filters.begin() + begin, filters.begin() + end);
    Error error;
    bool deleted;
    if constexpr (std::is_same_v<Filter, APMEventFilter>) {
      deleted = database_->deleteEventFilters(batch, &error);
    } else {
      deleted = database_->deletePropertyFilters(batch, &error);
    }
    // A row that stays is skipped again at its next evaluation; the pass goes on either way.
    if (deleted) {
      APMLog(1, kAPMAudienceCodeUndecodableFilterDeleted,
             "Stored audience filters cannot be decoded. The filters are deleted. Count",
             Object::integer(static_cast<int64_t>(batch.size())));
    } else {
      APMLog(1, kAPMAudienceCodeUndecodableFilterDeleted,
             "Stored audience filters cannot be decoded and could not be deleted. Count, error",
             Object::integer(static_cast<int64_t>(batch.size())), error.toObject());
    }
  }
}

// Explicit instantiations for both filter types, so callers in other translation units can link
// against the template defined here.
template void APMAudience::deleteUndecodableFilters(const std::vector<std::shared_ptr<const APMEventFilter>>&);
template void APMAudience::deleteUndecodableFilters(const std::vector<std::shared_ptr<const APMPropertyFilter>>&);

// Does nothing while the result count is at or under maxFilterResultCount, even if stale rows
// exist. For example, with a maximum of 10 and 12 results, every result whose audience ID is
// neither stored nor in acceptedAudienceIDs is deleted. A negative maximum counts as 0. It returns
// false on a query or deletion failure, which stops the definitions from being saved.
bool APMAudience::maybeDeleteStaleFilterResults(const std::set<int32_t>& acceptedAudienceIDs) {
  Error error;
  const auto results = database_->allFilterResults(&error);
  if (!results) {
    APMLog(1, kAPMAudienceCodePruneResultsQuery,
           "Unable to query Audience filter results. Audiences will not be saved. Error", error.toObject());
    return false;
  }
  const int32_t maxCount = limits().maxFilterResultCount;
  if (results->size() <= static_cast<size_t>(std::max(maxCount, 0))) return true;
  APMLog(3, kAPMAudienceCodeTooManyResults,
         "Too many Audience filter results. Deleting filter results for deleted Audiences. Filter result count, max "
         "filter result count",
         Object::integer(static_cast<int64_t>(results->size())), Object::integer(maxCount));
  const auto stored = database_->allAudienceIDs(&error);
  if (!stored) {
    APMLog(1, kAPMAudienceCodeAudienceIDsQuery, "Unable to query current Audience IDs. Audiences will not be saved. Error",
           error.toObject());
    return false;
  }
  const std::set<int32_t> defined(stored->begin(), stored->end());
  std::vector<std::shared_ptr<const APMFilterResult>> stale;
  for (const auto& [audienceID, result] : *results) {
    if (!defined.count(audienceID) && !acceptedAudienceIDs.count(audienceID)) stale.push_back(result);
  }
  if (stale.empty()) return true;
  if (!deleteFilterResultsInBatches(stale, &error)) {
    APMLog(1, kAPMAudienceCodeDeleteStaleResults,
           "Unable to delete stale Audience filter results. Audiences will not be saved. Error", error.toObject());
    return false;
  }
  return true;
}

// Builds one leaf per stored result that decodes and has a status bit set. Each leaf carries the
// current data, a new-audience flag, and the previous data when it differs. The rows are then
// shifted so that previous equals current, and the leaves are handed out only after that write
// succeeds.
bool APMAudience::resultsForBundling(std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>>* results) {
  // Cleared first, so any failure leaves the caller with an empty vector rather than a partial
  // one.
  if (results) results->clear();
  Error error;
  auto stored = database_->allFilterResults(&error);
  if (!stored) {
    APMLog(1, kAPMAudienceCodeBundleResultsQuery,
           "Unable to query Audience filter results. Audience results will not be bundled. Error", error.toObject());
    return false;
  }
  // Each row's current data is decoded once: the check for undecodable rows hands it on.
  std::map<int32_t, std::shared_ptr<APMPBResultData>> decoded;
  if (!dropUndecodableResults(&*stored, &decoded)) return false;
  // A static, so the references below can bind to it when a row has no bytes.
  static const platform::Data kNoBytes;
  std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>> leaves;
  std::vector<std::shared_ptr<const APMFilterResult>> shifted;
  for (const auto& [audienceID, result] : *stored) {
    const platform::Data& currentBytes = result->currentResults() ? *result->currentResults() : kNoBytes;
    const auto kept = decoded.find(audienceID);
    // Reuses the data that dropUndecodableResults already decoded. Rows it did not decode are
    // decoded again from their bytes, and when that gives nothing the row is skipped below.
    auto current = kept != decoded.end() ? std::move(kept->second) : APMPBResultData::initWithBuffer(currentBytes);
    if (!current) {
      APMLog(2, kAPMAudienceCodeCurrentResultUnreadable,
             "Current result data is nil. Audience result will not be bundled. Audience ID", Object::integer(audienceID));
      continue;
    }
    // A row with no status bit set is neither bundled nor shifted, so its stored bytes stay as
    // they are.
    if (!hasNonZeroStatusWord(NANOGetArray<uint64_t>(current, APMPBResultData::kStatus))) {
      APMLog(2, kAPMAudienceCodeCurrentStatusZero,
             "Current result status is 0. Audience result will not be bundled. Audience ID", Object::integer(audienceID));
      continue;
    }
    auto leaf = std::make_shared<APMPBAudienceLeafFilterResult>();
    NANOSetInt32(leaf, APMPBAudienceLeafFilterResult::kAudienceId, audienceID);
    std::optional<platform::Data> newCurrentBytes;  // none: the current bytes stay
    const platform::Data& previousBytes = result->previousResults() ? *result->previousResults() : kNoBytes;
    // No previous bytes means the audience is new. The row is then shifted so that its current
    // bytes also become its previous ones.
    if (previousBytes.empty()) {
      NANOSetBool(leaf, APMPBAudienceLeafFilterResult::kNewAudience, true);
    } else {
      NANOSetBool(leaf, APMPBAudienceLeafFilterResult::kNewAudience, false);
      // With equal bytes, the leaf carries no previous data. A first sequence list such as [100,
      // 250, 400] is cut to [400], and the stored current bytes change only if re-encoding
      // actually gives different bytes.
      if (previousBytes == currentBytes) {
        // Unchanged: no previous data; a first sequence list that grew is cut to its last time.
        auto sequences = NANOGetArray<std::shared_ptr<APMPBSequenceFilterResultTimestamp>>(
            current, APMPBResultData::kSequenceFilterTimestamps);
        if (!sequences.empty()) {
          auto times = NANOGetArray<int64_t>(sequences.front(), APMPBSequenceFilterResultTimestamp::kEvalTimestamps);
          if (times.size() >= 2) {
            NANOSetArray(sequences.front(), APMPBSequenceFilterResultTimestamp::kEvalTimestamps,
                         std::vector<int64_t>{times.back()});
            NANOSetArray(current, APMPBResultData::kSequenceFilterTimestamps, sequences);
            if (auto bytes = current->protoBuffer(); bytes && *bytes != currentBytes) newCurrentBytes = std::move(*bytes);
          }
        }
      } else if (auto previous = APMPBResultData::initWithBuffer(previousBytes)) {
        NANOSetMessage(leaf, APMPBAudienceLeafFilterResult::kPreviousData, previous);
      }
    }
    NANOSetMessage(leaf, APMPBAudienceLeafFilterResult::kCurrentData, current);
    leaves.push_back(std::move(leaf));
    // A row whose previous results already are its current ones stays as it is.
    if (newCurrentBytes || previousBytes != currentBytes) {
      shifted.push_back(
          APMFilterResult::initWithAudienceID(audienceID, newCurrentBytes.value_or(currentBytes), currentBytes));
    }
  }
  // If the shifted rows cannot be saved, no leaves are returned, so the same results are offered
  // again on the next pass.
  if (!shifted.empty() && !database_->updateFilterResults(shifted, &error)) {
    APMLog(1, kAPMAudienceCodeBundleResultsSave,
           "Unable to save updated Audience filter results. Audience results will not be bundled. Error",
           error.toObject());
    return false;
  }
  if (results) *results = std::move(leaves);
  return true;
}

// At a new session, clears every session-scoped filter's bits in its audience's status and result
// words and removes its dynamic and sequence timestamps. The row is rewritten with the pre-clear
// bytes as its previous results, or deleted once no status bit is left. It returns false at the
// first storage failure, and audiences already handled keep their changes.
bool APMAudience::clearEvaluationResultsForSessionScopedFilters() {
  Error error;
  const auto sessionScoped = database_->allSessionScopedFilters(&error);
  if (!sessionScoped) {
    APMLog(1, kAPMAudienceCodeSessionScopedQuery,
           "Unable to query all session scoped filters. Session scoped results will not be cleared. Error",
           error.toObject());
    return false;
  }
  auto stored = database_->allFilterResults(&error);
  if (!stored) {
    APMLog(1, kAPMAudienceCodeSessionResultsQuery,
           "Unable to query all filter results. Session scoped results will not be cleared. Error", error.toObject());
    return false;
  }
  if (!dropUndecodableResults(&*stored)) return false;
  for (const auto& [audienceID, filterIDs] : *sessionScoped) {
    const auto found = stored->find(audienceID);
    // An audience with session-scoped filters but no stored result has nothing to clear.
    if (found == stored->end() || !found->second) continue;
    const auto& result = found->second;
    const platform::Data currentBytes = result->currentResults().value_or(platform::Data());
    auto data = APMPBResultData::initWithBuffer(currentBytes);
    auto status = NANOGetArray<uint64_t>(data, APMPBResultData::kStatus);
    auto results = NANOGetArray<uint64_t>(data, APMPBResultData::kResults);
    const std::set<int32_t> cleared(filterIDs.begin(), filterIDs.end());
    for (int32_t filterID : cleared) {
      if (filterID < 0) continue;
      // Filter ID 70, for example, maps to word 1 and bit 6, and the mask clears only that bit.
      // Words past the end of a stored array are left alone, and negative IDs are skipped above.
      const size_t word = static_cast<size_t>(filterID / 64);
      const uint64_t mask = ~(uint64_t{1} << (filterID % 64));
      if (word < status.size()) status[word] &= mask;
      if (word < results.size()) results[word] &= mask;
    }
    // Some other filter is still evaluated, so the row is kept with the cleared bits and the
    // matching timestamp entries removed.
    if (hasNonZeroStatusWord(status)) {
      NANOSetArray(data, APMPBResultData::kStatus, status);
      NANOSetArray(data, APMPBResultData::kResults, results);
      auto dynamic = NANOGetArray<std::shared_ptr<APMPBDynamicFilterResultTimestamp>>(
          data, APMPBResultData::kDynamicFilterTimestamps);
      std::erase_if(dynamic, [&](const auto& entry) {
        return cleared.count(NANOGetInt32(entry, APMPBDynamicFilterResultTimestamp::kFilterId)) > 0;
      });
      NANOSetArray(data, APMPBResultData::kDynamicFilterTimestamps, dynamic);
      auto sequence = NANOGetArray<std::shared_ptr<APMPBSequenceFilterResultTimestamp>>(
          data, APMPBResultData::kSequenceFilterTimestamps);
      std::erase_if(sequence, [&](const auto& entry) {
        return cleared.count(NANOGetInt32(entry, APMPBSequenceFilterResultTimestamp::kFilterId)) > 0;
      });
      NANOSetArray(data, APMPBResultData::kSequenceFilterTimestamps, sequence);
      const auto updated =
          APMFilterResult::initWithAudienceID(audienceID, data->protoBuffer().value_or(platform::Data()), currentBytes);
      if (!database_->updateFilterResults({updated}, &error)) {
        APMLog(2, kAPMAudienceCodeSessionUpdateResult,
               "Unable to update filter results. Session scoped results will not be cleared. Error", error.toObject());
        return false;
      }
    } else if (!database_->deleteFilterResults({result}, &error)) {
      APMLog(1, kAPMAudienceCodeSessionDeleteResult,
             "Unable to delete filter results. Session scoped results will not be cleared. Error", error.toObject());
      return false;
    }
  }
  return true;
}
