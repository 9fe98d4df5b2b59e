// The evaluation passes of APMAudience: an event against the event filters of its name, a user
// property against the property filters of its name, and the result bit words they update.
#include "measurement/audiences/APMAudience.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "measurement/audiences/APMAudienceEventFilterOfItsName.h"
#include "measurement/audiences/APMAudienceEventParameters.h"
#include "measurement/audiences/APMAudienceTimestampsCache.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/messages/APMPBDynamicFilterResultTimestamp.h"
#include "measurement/messages/APMPBEventFilter.h"
#include "measurement/messages/APMPBPropertyFilter.h"
#include "measurement/messages/APMPBResultData.h"
#include "measurement/messages/APMPBSequenceFilterResultTimestamp.h"
#include "measurement/messages/APMPBUserAttribute.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMEventAggregates.h"
#include "measurement/storage/APMEventFilter.h"
#include "measurement/storage/APMFilterResult.h"
#include "measurement/storage/APMPropertyFilter.h"
#include "measurement/storage/APMUserAttribute.h"
#include "nano/NANOAccessors.h"

namespace {

using platform::Error;
using platform::Object;

// Filter IDs are validated below the filters-per-audience limit (at most 100) when stored; a
// stored row beyond this bound is damaged and is never given bits (its word lists would be huge).
constexpr int32_t kMaxFilterID = 64 * 64;

bool isUsableFilterID(int32_t filterID) { return filterID >= 0 && filterID < kMaxFilterID; }


}  // namespace

// The texts of one kind of pass.
struct APMAudience::PassTexts {
  int64_t resultQueryCode;
  const char* resultQueryText;
  int64_t saveCode;
  const char* saveText;
};

APMAudience::APMAudience(std::shared_ptr<APMDatabase> database, LimitsProvider limits)
    : database_(std::move(database)), limits_(std::move(limits)), prepared_(std::make_unique<PreparedFilters>()) {}

std::shared_ptr<APMAudience> APMAudience::initWithDatabase(std::shared_ptr<APMDatabase> database,
                                                           LimitsProvider limits) {
  if (!database) return nullptr;
  return std::shared_ptr<APMAudience>(new APMAudience(std::move(database), std::move(limits)));
}

APMAudienceLimits APMAudience::limits() const { return limits_ ? limits_() : APMAudienceLimits(); }

bool APMAudience::isFilterResultTrueForFilterID(const APMFilterResult* result, int32_t filterID) {
  if (!result || !result->currentResults() || result->currentResults()->empty() || filterID < 0) return false;
  const auto data = APMPBResultData::initWithBuffer(*result->currentResults());
  if (!data) return false;
  const auto status = NANOGetArray<uint64_t>(data, APMPBResultData::kStatus);
  const auto results = NANOGetArray<uint64_t>(data, APMPBResultData::kResults);
  if (status.empty() || results.empty()) {
    APMLog(2, kAPMAudienceCodeMissingStatusOrResults,
           "Audience filter result is non-nil and is missing status or results array. Audience result will not be "
           "bundled. Audience ID, result data",
           Object::integer(result->audienceID()), Object::data(*result->currentResults()));
    return false;
  }
  const size_t word = static_cast<size_t>(filterID / 64);
  const uint64_t mask = uint64_t{1} << (filterID % 64);
  return word < status.size() && word < results.size() && (status[word] & mask) && (results[word] & mask);
}

std::shared_ptr<const APMFilterResult> APMAudience::updatedFilterResultWithFilterID(
    int32_t filterID, int32_t audienceID, const APMFilterResult* currentFilterResult,
    std::optional<bool> newEvaluationResult, const APMAudienceTimestampsCache& cache) {
  std::vector<uint64_t> status, results;
  if (currentFilterResult && currentFilterResult->currentResults() && !currentFilterResult->currentResults()->empty()) {
    if (const auto data = APMPBResultData::initWithBuffer(*currentFilterResult->currentResults())) {
      status = NANOGetArray<uint64_t>(data, APMPBResultData::kStatus);
      results = NANOGetArray<uint64_t>(data, APMPBResultData::kResults);
    }
  }
  if (isUsableFilterID(filterID)) {
    const size_t word = static_cast<size_t>(filterID / 64);
    const uint64_t mask = uint64_t{1} << (filterID % 64);
    if (status.size() < word + 1) status.resize(word + 1, 0);
    if (results.size() < word + 1) results.resize(word + 1, 0);
    if (newEvaluationResult) {
      status[word] |= mask;
    } else {
      status[word] &= ~mask;
    }
    if (newEvaluationResult.value_or(false)) {
      results[word] |= mask;
    } else {
      results[word] &= ~mask;
    }
  }
  auto data = std::make_shared<APMPBResultData>();
  NANOSetArray(data, APMPBResultData::kStatus, status);
  NANOSetArray(data, APMPBResultData::kResults, results);
  NANOSetArray(data, APMPBResultData::kDynamicFilterTimestamps, cache.dynamicTimestampsForAudienceID(audienceID));
  if (auto sequence = cache.sequenceTimestampsForAudienceID(audienceID)) {
    NANOSetArray(data, APMPBResultData::kSequenceFilterTimestamps, *sequence);
  }
  return APMFilterResult::initWithAudienceID(audienceID, data->protoBuffer().value_or(platform::Data()),
                                             currentFilterResult ? currentFilterResult->previousResults()
                                                                 : std::nullopt);
}

std::optional<std::shared_ptr<const APMFilterResult>> APMAudience::storedFilterResult(int32_t audienceID,
                                                                                      Error* error) {
  auto result = database_->filterResultForAudienceID(audienceID, error);
  if (!result) return std::nullopt;
  const auto& stored = *result;
  if (stored && stored->currentResults() && !stored->currentResults()->empty() &&
      !APMPBResultData::initWithBuffer(*stored->currentResults())) {
    std::map<int32_t, std::shared_ptr<const APMFilterResult>> one = {{audienceID, stored}};
    if (!dropUndecodableResults(&one)) return std::nullopt;
    return std::shared_ptr<const APMFilterResult>();
  }
  return result;
}

namespace {

using StoredResult = APMAudiencePassMemo::StoredResult;
// `data`: the row's current data already decoded (null: decoded here).
StoredResult decoded(std::shared_ptr<const APMFilterResult> row, std::shared_ptr<APMPBResultData> data = nullptr);

}  // namespace

bool APMAudience::readAllFilterResults(std::map<int32_t, APMAudiencePassMemo::StoredResult>* known, Error* error) {
  auto results = database_->allFilterResults(error);
  std::map<int32_t, std::shared_ptr<APMPBResultData>> data;
  if (!results || !dropUndecodableResults(&*results, &data)) return false;
  // What the pass already keeps is newer than what it has not read yet.
  for (auto& [audienceID, row] : *results) {
    if (known->count(audienceID)) continue;
    const auto it = data.find(audienceID);
    known->emplace(audienceID, decoded(std::move(row), it == data.end() ? nullptr : std::move(it->second)));
  }
  return true;
}

namespace {

StoredResult decoded(std::shared_ptr<const APMFilterResult> row, std::shared_ptr<APMPBResultData> data) {
  StoredResult stored;
  stored.row = std::move(row);
  if (!stored.row || !stored.row->currentResults() || stored.row->currentResults()->empty()) return stored;
  stored.hasBytes = true;
  if (!data) data = APMPBResultData::initWithBuffer(*stored.row->currentResults());
  if (data) {
    stored.status = NANOGetArray<uint64_t>(data, APMPBResultData::kStatus);
    stored.results = NANOGetArray<uint64_t>(data, APMPBResultData::kResults);
    stored.data = std::move(data);
  }
  stored.missingWords = stored.status.empty() || stored.results.empty();
  return stored;
}

// Empties what the pass keeps of the stored results; lists bound to them find them again.
void forgetKeptResults(APMAudiencePassMemo& memo) {
  memo.results.clear();
  memo.allResultsRead = false;
  memo.generation = APMAudiencePassMemo::nextGeneration();
}

// An audience's result while one event or property pass works on it: the pass's kept copy of the
// stored result, changed in place (a pass that fails forgets every kept copy, and the caller rolls
// the database back). It is encoded once at the end of the pass (with the timestamps the cache
// holds then, which are those of the audience's last update), and only when a bit or a timestamp
// may have changed.
struct WorkingResult {
  StoredResult* stored = nullptr;  // null: the audience is not yet part of this pass
  int32_t audienceID = 0;
  bool touched = false;    // a bit was written
  bool dirty = false;      // a bit changed, or a time was recorded

  bool isTrue(int32_t filterID) const {
    const StoredResult& words = *stored;
    if (!touched && (!words.hasBytes || words.missingWords)) [[unlikely]] {
      if (words.hasBytes) logMissingWords();
      return false;
    }
    const size_t word = static_cast<size_t>(filterID / 64);
    const uint64_t mask = uint64_t{1} << (filterID % 64);
    return word < words.status.size() && word < words.results.size() && (words.status[word] & mask) &&
           (words.results[word] & mask);
  }

  [[gnu::noinline, gnu::cold]] void logMissingWords() const {
    APMLog(2, kAPMAudienceCodeMissingStatusOrResults,
           "Audience filter result is non-nil and is missing status or results array. Audience result will not be "
           "bundled. Audience ID, result data",
           Object::integer(audienceID), Object::data(*stored->row->currentResults()));
  }

  void set(int32_t filterID, bool value) {
    StoredResult& words = *stored;
    const size_t word = static_cast<size_t>(filterID / 64);
    const uint64_t mask = uint64_t{1} << (filterID % 64);
    if (words.status.size() < word + 1 || words.results.size() < word + 1) dirty = true;
    if (words.status.size() < word + 1) words.status.resize(word + 1, 0);
    if (words.results.size() < word + 1) words.results.resize(word + 1, 0);
    const uint64_t status = words.status[word] | mask;
    const uint64_t results = value ? words.results[word] | mask : words.results[word] & ~mask;
    if (status != words.status[word] || results != words.results[word] || words.missingWords) dirty = true;
    words.status[word] = status;
    words.results[word] = results;
    words.missingWords = false;
    touched = true;
  }

  std::shared_ptr<const APMFilterResult> encoded(const APMAudienceTimestampsCache& cache) const {
    const StoredResult& words = *stored;
    auto data = std::make_shared<APMPBResultData>();
    NANOSetArray(data, APMPBResultData::kStatus, words.status);
    NANOSetArray(data, APMPBResultData::kResults, words.results);
    NANOSetArray(data, APMPBResultData::kDynamicFilterTimestamps, cache.dynamicTimestampsForAudienceID(audienceID));
    if (auto sequence = cache.sequenceTimestampsForAudienceID(audienceID)) {
      NANOSetArray(data, APMPBResultData::kSequenceFilterTimestamps, *sequence);
    }
    return APMFilterResult::initWithAudienceID(audienceID, data->protoBuffer().value_or(platform::Data()),
                                               words.row ? words.row->previousResults() : std::nullopt);
  }
};

}  // namespace

// The stored definitions as the evaluator compiled them. Definitions change only with a new
// configuration, so the filter rows of a name are read, decoded and compiled (comparison values
// read, regular expressions compiled, parameter and audience slots given) once, and kept from pass
// to pass for as long as the database's stamp of the definitions stays the same: any write to the
// filter tables (a new configuration, a deletion, a reset, a rolled-back transaction that had
// changed them, another connection's commit) changes the stamp, and the next pass reads them
// again. Filter messages are also kept decoded by their stored bytes, so that reading the rows
// again after a change compiles only the filters that are new; entries whose bytes are no longer
// stored are never asked for again (bounded: emptied when full).
struct APMAudience::PreparedFilters {
  static constexpr size_t kCapacity = 4096;
  // The stamp the lists below were read at (none: read them again before use).
  std::optional<APMDatabase::AudienceDefinitionsStamp> stamp;
  std::map<std::string, APMAudiencePassMemo::FilterList<APMAudiencePassMemo::EventEntry>> eventFilters;
  std::map<std::string, APMAudiencePassMemo::FilterList<APMAudiencePassMemo::PropertyEntry>> propertyFilters;
  // The names that have filter rows, read in one query when first needed (none: not read yet): a
  // name outside them has no rows, and costs no query of its own.
  std::optional<std::set<std::string, std::less<>>> eventFilterNames;
  std::optional<std::set<std::string, std::less<>>> propertyFilterNames;

  void forgetDefinitions() {
    stamp.reset();
    eventFilters.clear();
    propertyFilters.clear();
    eventFilterNames.reset();
    propertyFilterNames.reset();
  }

  template <typename Message, typename Prepared>
  struct Decoded {
    std::shared_ptr<Message> message;  // null: the bytes do not decode
    std::shared_ptr<const Prepared> prepared;
  };
  std::unordered_map<std::string, Decoded<APMPBEventFilter, APMPreparedEventFilter>> events;
  // The parameters of the event being evaluated.
  APMAudienceEventParameters eventParameters;
  std::unordered_map<std::string, Decoded<APMPBPropertyFilter, APMPreparedPropertyFilter>> properties;

  template <typename Message, typename Prepared>
  static const Decoded<Message, Prepared>& decoded(std::unordered_map<std::string, Decoded<Message, Prepared>>& table,
                                                   const platform::Data& bytes) {
    std::string key(bytes.begin(), bytes.end());
    if (auto it = table.find(key); it != table.end()) return it->second;
    if (table.size() >= kCapacity) table.clear();
    Decoded<Message, Prepared> made;
    if (!bytes.empty()) made.message = Message::initWithBuffer(bytes);
    made.prepared = Prepared::fromMessage(made.message);
    return table.emplace(std::move(key), std::move(made)).first->second;
  }
  const Decoded<APMPBEventFilter, APMPreparedEventFilter>& of(const APMEventFilter& row) {
    return decoded(events, row.data());
  }
  const Decoded<APMPBPropertyFilter, APMPreparedPropertyFilter>& of(const APMPropertyFilter& row) {
    return decoded(properties, row.data());
  }
};

template <typename List, typename Evaluate>
bool APMAudience::evaluateFilters(List* list, const std::string& name, double timestamp,
                                  APMAudienceTimestampsCache& cache, const PassTexts& texts,
                                  const Evaluate& evaluate) {
  using Entry = typename decltype(List::entries)::value_type;
  // The row's class (the entry holds it as const).
  using Filter = std::remove_const_t<typename decltype(Entry::row)::element_type>;
  // The pass's reads: an audience's result is read once per pass, and only results that change
  // are written back.
  APMAudiencePassMemo& memo = cache.passMemo();
  std::map<int32_t, StoredResult>& known = memo.results;
  // The audiences of the list by slot (ascending audience IDs); a slot whose `stored` is set is
  // one this call works on. The buffer is reused from call to call (one event after another).
  static thread_local std::vector<WorkingResult> working;
  working.assign(list->audienceSlotCount, WorkingResult());
  if (list->boundGeneration != memo.generation) {
    list->boundGeneration = memo.generation;
    list->boundResults.assign(list->audienceSlotCount, nullptr);
    list->boundTimes.assign(list->entries.size(), nullptr);
  }
  std::vector<std::shared_ptr<const Filter>> undecodable;
  // The entries, slots and bindings stay where they are for the whole loop (the entries of
  // damaged rows are erased after it).
  const Entry* const entries = list->entries.data();
  const size_t entryCount = list->entries.size();
  WorkingResult* const slots = working.data();
  const size_t slotCount = working.size();
  StoredResult** const boundResults = list->boundResults.data();
  double** const boundTimes = list->boundTimes.data();
  for (size_t index = 0; index < entryCount; ++index) {
    const Entry& entry = entries[index];
    const auto& filter = entry.row;
    if (!isUsableFilterID(entry.filterID) || entry.audienceSlot >= slotCount) continue;  // also: no row
    const int32_t audienceID = entry.audienceID;
    WorkingResult& current = slots[entry.audienceSlot];
    if (!current.stored && boundResults[entry.audienceSlot]) {
      current.stored = boundResults[entry.audienceSlot];
      current.audienceID = audienceID;
    }
    if (!current.stored) {
      auto knownIt = known.find(audienceID);
      if (knownIt == known.end()) {
        Error error;
        bool read = true;
        if (!memo.readsAllResults) {
          auto stored = storedFilterResult(audienceID, &error);
          if (stored) {
            knownIt = known.emplace(audienceID, decoded(*stored)).first;
          } else {
            read = false;
          }
        } else if (!memo.allResultsRead) {
          read = readAllFilterResults(&known, &error);
          memo.allResultsRead = read;
          knownIt = known.find(audienceID);
        }
        if (!read) {
          APMLog(1, texts.resultQueryCode, texts.resultQueryText, Object(name), error.toObject());
          // Kept copies may hold bits of this call that are not saved.
          forgetKeptResults(memo);
          return false;
        }
        // Every stored result is kept: this audience has none.
        if (knownIt == known.end()) knownIt = known.emplace(audienceID, StoredResult()).first;
      }
      current.stored = &knownIt->second;
      current.audienceID = audienceID;
      boundResults[entry.audienceSlot] = current.stored;
    }
    const bool wasTrue = current.isTrue(entry.filterID);
    // A true filter is evaluated again only when it keeps times or holds for the session only.
    if (wasTrue && !entry.dynamic && !entry.sequence && !entry.sessionScoped) continue;
    if (!entry.message) {
      evaluate(entry);  // logs the damaged row
      undecodable.push_back(filter);
      continue;
    }
    std::optional<bool> result = evaluate(entry);
    if (!result) continue;
    if (!current.stored->timestampsLoaded) {
      cache.populateCachedTimestamps(current.stored->row.get(), current.stored->data, audienceID);
      current.stored->timestampsLoaded = true;
    }
    if (*result) {
      const bool timeChanged =
          !entry.sequence && (entry.dynamic || entry.sessionScoped)
              ? cache.addDynamicEvaluationTimestamp(timestamp, audienceID, entry.filterID, &boundTimes[index])
              : cache.addEvaluationTimestamp(timestamp, *filter);
      if (timeChanged) current.dirty = true;
    }
    if constexpr (std::is_same_v<Filter, APMEventFilter>) {
      // An event filter that was true stays true.
      if (!*result && wasTrue) result = true;
    } else {
      // A property filter's false answer replaces a true one only for a dynamic filter that is not
      // session scoped.
      if (!(*result || (entry.dynamic && !entry.sessionScoped))) result = wasTrue;
    }
    current.set(entry.filterID, *result);
  }
  if (!undecodable.empty()) {
    deleteUndecodableFilters(undecodable);
    std::erase_if(list->entries, [](const Entry& entry) { return !entry.message; });
    // The entries moved: what the pass bound to them is found again.
    list->boundGeneration = 0;
    // The lists no longer match what is stored whether or not the deletion stays: the next pass
    // reads them again.
    prepared_->stamp.reset();
  }
  // Saved in ascending audience order (the slots' order).
  std::vector<std::shared_ptr<const APMFilterResult>> toSave;
  for (const WorkingResult& current : working) {
    if (!current.stored || !current.touched || !current.dirty) continue;
    auto result = current.encoded(cache);
    const auto& before = current.stored->row;
    if (before && before->currentResults() == result->currentResults() &&
        before->previousResults() == result->previousResults()) {
      continue;  // the stored row already holds these bytes
    }
    toSave.push_back(std::move(result));
  }
  if (toSave.empty()) return true;
  Error error;
  if (!database_->updateFilterResults(toSave, &error)) {
    APMLog(1, texts.saveCode, texts.saveText, Object(name), error.toObject());
    // What was read stays true of the database only if the caller rolls back; forget it.
    forgetKeptResults(memo);
    return false;
  }
  for (const auto& result : toSave) {
    StoredResult& kept = known[result->audienceID()];
    kept.row = result;
    kept.hasBytes = result->currentResults() && !result->currentResults()->empty();
    kept.data = nullptr;
  }
  return true;
}

APMAudience::~APMAudience() = default;

namespace {

// The slot of each parameter filter's name among the distinct names the list's filters test, so
// that an event's parameter is looked up once however many filters test it; and the check of each
// parameter filter among the distinct (parameter, value filter) pairs, so that audiences whose
// filters test a parameter the same way share one evaluation per event.
template <typename Entry>
void assignParameterSlots(APMAudiencePassMemo::FilterList<Entry>* list) {
  if constexpr (std::is_same_v<Entry, APMAudiencePassMemo::EventEntry>) {
    std::unordered_map<std::string_view, size_t> slots;
    std::map<std::pair<size_t, std::string_view>, size_t> checks;
    for (Entry& entry : list->entries) {
      if (!entry.prepared) continue;
      entry.parameterSlots.reserve(entry.prepared->parameters.size());
      entry.parameterChecks.reserve(entry.prepared->parameters.size());
      for (const APMPreparedValueFilter& parameter : entry.prepared->parameters) {
        const std::string_view name = parameter.parameterName ? std::string_view(*parameter.parameterName) : "";
        const size_t slot = slots.emplace(name, slots.size()).first->second;
        entry.parameterSlots.push_back(slot);
        entry.parameterChecks.push_back(
            parameter.key.empty() ? APMAudienceEventParameters::kNoCheck
                                  : checks.emplace(std::make_pair(slot, std::string_view(parameter.key)), checks.size())
                                        .first->second);
      }
    }
    list->parameterSlotCount = slots.size();
    list->parameterCheckCount = checks.size();
  }
}

// The filter rows of a name with their decoded messages, read once while the definitions stay the
// same; none on a database failure. With `names`, the names that have rows are read first, in one
// query, and a name outside them is answered with an empty list without a query of its own (and
// without an entry of its own, so that the kept lists never outgrow the stored rows, whatever
// event names come by).
template <typename Entry, typename Query, typename NamesQuery, typename Decode>
APMAudiencePassMemo::FilterList<Entry>* passEntries(std::map<std::string, APMAudiencePassMemo::FilterList<Entry>>& memo,
                                                    std::optional<std::set<std::string, std::less<>>>* names,
                                                    const std::string& name, const Query& query,
                                                    const NamesQuery& namesQuery, const Decode& decode, Error* error) {
  if (auto it = memo.find(name); it != memo.end()) return &it->second;
  if (names) {
    if (!*names) {
      const auto all = namesQuery(error);
      if (!all) return nullptr;
      names->emplace(all->begin(), all->end());
    }
    if (!(*names)->count(name)) {
      static thread_local APMAudiencePassMemo::FilterList<Entry> none;
      none = APMAudiencePassMemo::FilterList<Entry>();
      return &none;
    }
  }
  const auto rows = query(name, error);
  if (!rows) return nullptr;
  APMAudiencePassMemo::FilterList<Entry> list;
  list.entries.reserve(rows->size());
  for (const auto& row : *rows) {
    Entry& entry = list.entries.emplace_back();
    entry.row = row;
    if (!row) continue;
    entry.filterID = row->filterID();
    entry.audienceID = row->audienceID();
    entry.dynamic = row->isDynamic();
    entry.sequence = row->isSequence();
    entry.sessionScoped = row->isSessionScoped();
    const auto& decoded = decode(*row);
    entry.message = decoded.message;
    entry.prepared = decoded.prepared;
    if constexpr (std::is_same_v<Entry, APMAudiencePassMemo::EventEntry>) {
      entry.ofItsName = entry.prepared && !row->eventName().empty() && entry.prepared->eventName == row->eventName();
    }
  }
  assignParameterSlots(&list);
  // Audience slots ascend with the audience IDs, so that results are saved in slot order.
  std::vector<int32_t> audiences;
  for (const Entry& entry : list.entries) {
    if (entry.row) audiences.push_back(entry.row->audienceID());
  }
  std::sort(audiences.begin(), audiences.end());
  audiences.erase(std::unique(audiences.begin(), audiences.end()), audiences.end());
  for (Entry& entry : list.entries) {
    if (!entry.row) continue;
    entry.audienceSlot =
        static_cast<size_t>(std::lower_bound(audiences.begin(), audiences.end(), entry.row->audienceID()) -
                            audiences.begin());
  }
  list.audienceSlotCount = audiences.size();
  return &memo.emplace(name, std::move(list)).first->second;
}

}  // namespace

bool APMAudience::checkDefinitions(APMAudiencePassMemo& memo, Error* error) {
  if (memo.definitionsChecked) return true;
  const auto stamp = database_->audienceDefinitionsStamp(error);
  if (!stamp) return false;
  if (prepared_->stamp != *stamp) {
    prepared_->forgetDefinitions();
    prepared_->stamp = *stamp;
  }
  memo.definitionsChecked = true;
  return true;
}

namespace {

auto eventRowsQuery(APMDatabase& database) {
  return [&database](const std::string& name, Error* e) { return database.eventFiltersForEventName(name, e); };
}
auto eventNamesQuery(APMDatabase& database) {
  return [&database](Error* e) { return database.eventFilterEventNames(e); };
}
auto propertyRowsQuery(APMDatabase& database) {
  return [&database](const std::string& name, Error* e) { return database.propertyFiltersForPropertyName(name, e); };
}
auto propertyNamesQuery(APMDatabase& database) {
  return [&database](Error* e) { return database.propertyFilterPropertyNames(e); };
}

}  // namespace

void APMAudience::compileStoredDefinitions() {
  APMAudienceTimestampsCache pass;
  Error error;
  if (!checkDefinitions(pass.passMemo(), &error)) return;
  auto decode = [this](const auto& row) -> const auto& { return prepared_->of(row); };
  const auto compileAll = [&](auto& lists, auto& names, const auto& rowsQuery, const auto& namesQuery) {
    if (!names) {
      const auto all = namesQuery(&error);
      if (!all) return false;
      names.emplace(all->begin(), all->end());
    }
    for (const std::string& name : *names) {
      if (!passEntries(lists, &names, name, rowsQuery, namesQuery, decode, &error)) return false;
    }
    return true;
  };
  // A failed read leaves the rest to the first pass that needs it.
  if (!compileAll(prepared_->eventFilters, prepared_->eventFilterNames, eventRowsQuery(*database_),
                  eventNamesQuery(*database_)) ||
      !compileAll(prepared_->propertyFilters, prepared_->propertyFilterNames, propertyRowsQuery(*database_),
                  propertyNamesQuery(*database_))) {
    prepared_->forgetDefinitions();
  }
}

bool APMAudience::evaluateFiltersForEvent(const APMEvent& event, const APMEventAggregates& aggregates,
                                          APMAudienceTimestampsCache* cache) {
  // The event's parameters are taken only when a filter is evaluated: a stored event decodes them
  // then.
  return evaluateEventFilters(event.name(), nullptr, &event, aggregates, event.timestamp(), cache);
}

bool APMAudience::evaluateFiltersForEventName(const std::string& eventName, const platform::Dictionary& eventParameters,
                                              const APMEventAggregates& aggregates, double eventTimestamp,
                                              APMAudienceTimestampsCache* cache) {
  return evaluateEventFilters(eventName, &eventParameters, nullptr, aggregates, eventTimestamp, cache);
}

bool APMAudience::evaluateEventFilters(const std::string& eventName, const platform::Dictionary* eventParameters,
                                       const APMEvent* event, const APMEventAggregates& aggregates,
                                       double eventTimestamp, APMAudienceTimestampsCache* cache) {
  APMAudienceTimestampsCache callCache;
  APMAudienceTimestampsCache& pass = cache ? *cache : callCache;
  pass.passMemo().readsAllResults = cache != nullptr;
  Error error;
  APMAudiencePassMemo::FilterList<APMAudiencePassMemo::EventEntry>* list = nullptr;
  if (checkDefinitions(pass.passMemo(), &error)) {
    list = passEntries(
        prepared_->eventFilters, &prepared_->eventFilterNames, eventName, eventRowsQuery(*database_),
        eventNamesQuery(*database_), [this](const APMEventFilter& row) -> const auto& { return prepared_->of(row); },
        &error);
  }
  if (!list) {
    APMLog(1, kAPMAudienceCodeEventFiltersQuery,
           "Unable to query event filters for event. Event will not be evaluated. Event name, error", Object(eventName),
           error.toObject());
    return false;
  }
  // Most names have no filters: nothing to evaluate, nothing to save.
  if (list->entries.empty()) return true;
  static const PassTexts kTexts = {
      kAPMAudienceCodeEventResultQuery,
      "Unable to query filter result for audience. Event will not be evaluated. Event name, error",
      kAPMAudienceCodeEventResultsSave,
      "Unable to save updated Audience filter results. Event will not be evaluated. Event name, error",
  };
  // Each parameter the filters test is looked up once for the event.
  // The object (and its buffers) serves one event after another.
  APMAudienceEventParameters* parameters = &prepared_->eventParameters;
  parameters->reset(eventParameters, event, list->parameterSlotCount, list->parameterCheckCount);
  return evaluateFilters(list, eventName, eventTimestamp, pass, kTexts,
                         [&](const APMAudiencePassMemo::EventEntry& entry)
                             __attribute__((always_inline)) -> std::optional<bool> {
                           const APMEventFilter& filter = *entry.row;
                           if (!entry.message) {
                             APMLog(1, kAPMAudienceCodeCorruptEventFilter,
                                    "Event filter contains no data or corrupt data. Event will not be evaluated. Event "
                                    "name, filter ID, audience ID, dynamic",
                                    {Object(eventName), Object::integer(filter.filterID()),
                                     Object::integer(filter.audienceID()), Object::boolean(filter.isDynamic())});
                             return std::nullopt;
                           }
                           if (entry.ofItsName) {
                             return APMEvaluateEventFilterOfItsName(*entry.prepared, filter.eventName(), *parameters,
                                                                    &entry.parameterSlots, &aggregates,
                                                                    &entry.parameterChecks);
                           }
                           return APMEvaluateEventFilter(entry.prepared.get(), filter.eventName(), *parameters,
                                                         &entry.parameterSlots, &aggregates, &entry.parameterChecks);
                         });
}

bool APMAudience::evaluateFiltersForUserProperty(const APMUserAttribute& property, APMAudienceTimestampsCache* cache,
                                                 double evaluationTimestamp) {
  APMAudienceTimestampsCache callCache;
  APMAudienceTimestampsCache& pass = cache ? *cache : callCache;
  pass.passMemo().readsAllResults = cache != nullptr;
  Error error;
  APMAudiencePassMemo::FilterList<APMAudiencePassMemo::PropertyEntry>* list = nullptr;
  if (checkDefinitions(pass.passMemo(), &error)) {
    list = passEntries(prepared_->propertyFilters, &prepared_->propertyFilterNames, property.name(),
                       propertyRowsQuery(*database_), propertyNamesQuery(*database_),
                       [this](const APMPropertyFilter& row) -> const auto& { return prepared_->of(row); }, &error);
  }
  if (!list) {
    APMLog(1, kAPMAudienceCodePropertyFiltersQuery,
           "Unable to query property filters for property. Property will not be evaluated. Property name, error",
           Object(property.name()), error.toObject());
    return false;
  }
  if (list->entries.empty()) return true;
  static const PassTexts kTexts = {
      kAPMAudienceCodePropertyResultQuery,
      "Unable to query filter result for audience. Property will not be evaluated. Property name, error",
      kAPMAudienceCodePropertyResultsSave,
      "Unable to save updated Audience filter results. User property will not be evaluated. User property name, error",
  };
  return evaluateFilters(list, property.name(), evaluationTimestamp, pass, kTexts,
                         [&](const APMAudiencePassMemo::PropertyEntry& entry) -> std::optional<bool> {
                           const APMPropertyFilter& filter = *entry.row;
                           if (!entry.message) {
                             APMLog(1, kAPMAudienceCodeCorruptPropertyFilter,
                                    "User property filter contains no data or corrupt data. User property will not be "
                                    "evaluated. User property name, filter ID, audience ID, dynamic",
                                    {Object(property.name()), Object::integer(filter.filterID()),
                                     Object::integer(filter.audienceID()), Object::boolean(filter.isDynamic())});
                             return std::nullopt;
                           }
                           return APMEvaluatePropertyFilter(entry.prepared.get(), &property);
                         });
}

bool APMAudience::evaluateFiltersForNanoUserProperty(const APMPBUserAttribute& property,
                                                     APMAudienceTimestampsCache* cache,
                                                     std::optional<double> evaluationTime) {
  const auto attribute = APMUserAttributeFromNanoUserAttribute(property);
  if (!attribute) {
    // Skipped rather than failed: the same property comes back in every later bundle, so a
    // failure would stop bundling for good.
    APMLog(2, kAPMAudienceCodeNanoPropertyUnconvertible, "Could not convert user property from nano format.",
           Object(NANOGetString(property, APMPBUserAttribute::kName).value_or("")));
    return true;
  }
  return evaluateFiltersForUserProperty(*attribute, cache, evaluationTime.value_or(attribute->lastSetTimestamp()));
}
