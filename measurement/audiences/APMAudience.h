// APMAudience: the on-device side of server-defined audiences.
//
// Definitions: updateAudiences validates the audiences of a new measurement configuration,
// rewrites their names to internal names and replaces every stored filter row with theirs (one
// row per event or property filter). Results: one row per audience holds the serialised result
// data of the current and the previous evaluation: two parallel lists of 64-bit words (filter f
// is bit f % 64 of word f / 64; "evaluated" and "true"), plus the timestamps of dynamic and
// sequence filters. Evaluation: while raw events are bundled, each event is tested against the
// event filters of its name and each user property against the property filters of its name;
// a filter comes out true, false or not evaluated (which leaves its bits alone). The server
// combines the leaf results into membership; the device never decides membership itself.
//
// The stored definitions are read and compiled when they are stored, and kept compiled from pass
// to pass for as long as the database's stamp of the definitions (APMDatabase) stays the same;
// every pass checks the stamp once.
//
// Hostile or damaged data never stops evaluation: a stored filter row or result blob that cannot
// be decoded is deleted and logged (6044, 6045) and the pass goes on; counters and timestamps that
// are kept as integers saturate; deletions of many rows are batched to stay inside SQLite's
// expression limits.
//
// Worker queue only; no locks. Every database failure logs its code and answers false, so that
// the caller's transaction rolls back.
#ifndef MEASUREMENT_AUDIENCES_APMAUDIENCE_H_
#define MEASUREMENT_AUDIENCES_APMAUDIENCE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "measurement/audiences/APMAudienceTimestampsCache.h"
#include "platform/foundation/error.h"
#include "platform/foundation/object.h"

class APMAudienceEventParameters;
class APMAudienceText;
class APMAudienceTimestampsCache;
class APMCompiledNumberFilter;
class APMCompiledStringFilter;
class APMDatabase;
class APMEvent;
class APMEventAggregates;
class APMEventFilter;
class APMFilterResult;
class APMPBAudience;
class APMPBAudienceLeafFilterResult;
class APMPBEventFilter;
class APMPBFilter;
class APMPBNumberFilter;
class APMPBStringFilter;
class APMPBPropertyFilter;
class APMPBResultData;
class APMPBUserAttribute;
class APMPropertyFilter;
class APMUserAttribute;
class APMValue;

enum APMAudienceMessageCode : int64_t {
  kAPMAudienceCodeEventFiltersQuery = 6000,
  kAPMAudienceCodeEventResultQuery = 6001,
  kAPMAudienceCodeEventResultsSave = 6003,
  kAPMAudienceCodePropertyFiltersQuery = 6004,
  kAPMAudienceCodePropertyResultQuery = 6005,
  kAPMAudienceCodePropertyResultsSave = 6007,
  kAPMAudienceCodeTooManyAudiences = 6008,
  kAPMAudienceCodeInvalidAudience = 6009,
  kAPMAudienceCodeDeleteEventFilters = 6010,
  kAPMAudienceCodeDeletePropertyFilters = 6011,
  kAPMAudienceCodeSaveEventFilters = 6012,
  kAPMAudienceCodeSavePropertyFilters = 6013,
  kAPMAudienceCodePruneResultsQuery = 6015,
  kAPMAudienceCodeTooManyResults = 6016,
  kAPMAudienceCodeAudienceIDsQuery = 6017,
  kAPMAudienceCodeDeleteStaleResults = 6018,
  kAPMAudienceCodeBundleResultsQuery = 6019,
  kAPMAudienceCodeCurrentResultUnreadable = 6020,
  kAPMAudienceCodeCurrentStatusZero = 6021,
  kAPMAudienceCodeBundleResultsSave = 6022,
  kAPMAudienceCodeMissingStatusOrResults = 6023,
  kAPMAudienceCodeCorruptEventFilter = 6035,
  kAPMAudienceCodeCorruptPropertyFilter = 6036,
  kAPMAudienceCodeNanoPropertyUnconvertible = 6039,
  kAPMAudienceCodeSessionScopedQuery = 6040,
  kAPMAudienceCodeSessionResultsQuery = 6041,
  kAPMAudienceCodeSessionDeleteResult = 6042,
  kAPMAudienceCodeSessionUpdateResult = 6043,
  // A stored filter row whose message does not decode: the row is deleted (level 1).
  kAPMAudienceCodeUndecodableFilterDeleted = 6044,
  // A stored result whose current data does not decode: the row is deleted (level 1).
  kAPMAudienceCodeUndecodableResultDeleted = 6045,
  kAPMAudienceCodeParameterFilterIncomplete = 7000,
  kAPMAudienceCodeStringNotNumeric = 7001,
  kAPMAudienceCodeDoubleOutOfRange = 7002,
  kAPMAudienceCodeValueNotString = 7003,
  kAPMAudienceCodeNilEventFilter = 7004,
  kAPMAudienceCodeNilEventName = 7005,
  kAPMAudienceCodeEventNameMismatch = 7006,
  kAPMAudienceCodeAggregatesNameMismatch = 7007,
  kAPMAudienceCodeNoParameterName = 7008,
  kAPMAudienceCodeMissingParameter = 7009,
  kAPMAudienceCodeStringParamNoStringFilter = 7010,
  kAPMAudienceCodeNilPropertyFilter = 7011,
  kAPMAudienceCodeNilUserProperty = 7012,
  kAPMAudienceCodePropertyNameMismatch = 7013,
  kAPMAudienceCodePropertyFilterWithoutFilter = 7014,
  kAPMAudienceCodeUnknownPropertyType = 7015,
};

// The limits of the definitions, from the remote configuration.
struct APMAudienceLimits {
  int32_t maxAudienceCount = 100;
  int32_t maxFiltersPerAudience = 10;
  int32_t maxParametersPerFilter = 25;
  int32_t maxFilterResultCount = 200;
};

// The error codes of APMValidateAudience (measurement error domain).
inline constexpr int64_t kAPMAudienceErrorCodeAudience = 9;
inline constexpr int64_t kAPMAudienceErrorCodeEventFilter = 10;
inline constexpr int64_t kAPMAudienceErrorCodePropertyFilter = 11;

// Whether the audience may be stored, given the IDs accepted so far; the first failing check
// fills `error` (codes 9 to 11).
bool APMValidateAudience(const APMPBAudience& audience, const std::set<int32_t>& acceptedIDs,
                         const APMAudienceLimits& limits, platform::Error* error);

// A value filter (APMPBFilter) with its parts taken out of the message once, its number or string
// filter read and compiled once (see APMAudienceFilterMatching.h).
struct APMPreparedValueFilter {
  static APMPreparedValueFilter fromMessage(const std::shared_ptr<APMPBFilter>& filter);
  std::optional<std::string> parameterName;
  std::shared_ptr<APMPBNumberFilter> numberFilter;
  std::shared_ptr<APMPBStringFilter> stringFilter;
  std::shared_ptr<const APMCompiledNumberFilter> compiledNumberFilter;  // set with numberFilter
  std::shared_ptr<const APMCompiledStringFilter> compiledStringFilter;  // set with stringFilter
  bool complement = false;
  // The filter's serialised message (filters of stored definitions; empty otherwise): equal keys
  // give equal answers for one value.
  std::string key;
};

// An event filter message with its parts taken out once, so that a pass evaluates it against many
// events without decoding it again.
struct APMPreparedEventFilter {
  static std::shared_ptr<const APMPreparedEventFilter> fromMessage(const std::shared_ptr<APMPBEventFilter>& filter);
  std::optional<std::string> eventName;
  std::shared_ptr<APMPBNumberFilter> countFilter;
  std::shared_ptr<const APMCompiledNumberFilter> compiledCountFilter;  // set with countFilter
  bool sessionScoped = false;
  std::vector<APMPreparedValueFilter> parameters;
};

// The same for a property filter message.
struct APMPreparedPropertyFilter {
  static std::shared_ptr<const APMPreparedPropertyFilter> fromMessage(const std::shared_ptr<APMPBPropertyFilter>& filter);
  std::optional<std::string> propertyName;
  std::optional<APMPreparedValueFilter> filter;
};

// The single-filter evaluations: true, false, or none (not evaluated).
std::optional<bool> APMEvaluateEventFilter(const std::shared_ptr<APMPBEventFilter>& filter, const std::string& eventName,
                                           const platform::Dictionary& parameters,
                                           const APMEventAggregates* aggregates);
std::optional<bool> APMEvaluateParameterFilter(const std::shared_ptr<APMPBFilter>& filter,
                                               const std::shared_ptr<const APMValue>& value);
std::optional<bool> APMEvaluatePropertyFilter(const std::shared_ptr<APMPBPropertyFilter>& filter,
                                              const APMUserAttribute* attribute);
// The same over prepared filters (null: a nil filter).
std::optional<bool> APMEvaluateEventFilter(const APMPreparedEventFilter* filter, const std::string& eventName,
                                           const platform::Dictionary& parameters,
                                           const APMEventAggregates* aggregates);
std::optional<bool> APMEvaluateParameterFilter(const APMPreparedValueFilter& filter,
                                               const std::shared_ptr<const APMValue>& value);
std::optional<bool> APMEvaluatePropertyFilter(const APMPreparedPropertyFilter* filter,
                                              const APMUserAttribute* attribute);
// The same over one event's parameters as a pass reads them: `slots` (may be null) holds the slot
// of each parameter filter's name, in the filter's order; `checks` (may be null) the check of each
// parameter filter, whose true or false answer the event's parameters keep for the other filters
// of that check.
std::optional<bool> APMEvaluateEventFilter(const APMPreparedEventFilter* filter, const std::string& eventName,
                                           APMAudienceEventParameters& parameters, const std::vector<size_t>* slots,
                                           const APMEventAggregates* aggregates,
                                           const std::vector<size_t>* checks = nullptr);
// `text`: the value's text forms when it is a string (may be null: made for this call).
std::optional<bool> APMEvaluateParameterFilter(const APMPreparedValueFilter& filter, const APMValue* value,
                                               const APMAudienceText* text);
// Null when the attribute cannot be made (no value, a name the validator refuses).
std::shared_ptr<const APMUserAttribute> APMUserAttributeFromNanoUserAttribute(const APMPBUserAttribute& attribute);

class APMAudience {
 public:
  using LimitsProvider = std::function<APMAudienceLimits()>;

  // Null without a database. `limits` (empty: the defaults) is asked at each definition update
  // and pruning.
  static std::shared_ptr<APMAudience> initWithDatabase(std::shared_ptr<APMDatabase> database,
                                                       LimitsProvider limits = nullptr);

  // ---- evaluation ----
  // `aggregates` already counts the event. `cache` null: a fresh one for this call. False only
  // on a database failure (nothing of the pass is saved then).
  bool evaluateFiltersForEvent(const APMEvent& event, const APMEventAggregates& aggregates,
                               APMAudienceTimestampsCache* cache);
  bool evaluateFiltersForEventName(const std::string& eventName, const platform::Dictionary& eventParameters,
                                   const APMEventAggregates& aggregates, double eventTimestamp,
                                   APMAudienceTimestampsCache* cache);
  bool evaluateFiltersForUserProperty(const APMUserAttribute& property, APMAudienceTimestampsCache* cache,
                                      double evaluationTimestamp);
  // At `evaluationTime` (seconds), else at the property's set time. A property that cannot be
  // converted is logged (6039) and skipped.
  bool evaluateFiltersForNanoUserProperty(const APMPBUserAttribute& property, APMAudienceTimestampsCache* cache,
                                          std::optional<double> evaluationTime);

  // Whether the filter is evaluated and true in the result's current data.
  static bool isFilterResultTrueForFilterID(const APMFilterResult* result, int32_t filterID);
  // The audience's result after one evaluation of the filter (none: clears its status bit),
  // carrying the cache's timestamps of the audience; the previous results stay.
  static std::shared_ptr<const APMFilterResult> updatedFilterResultWithFilterID(
      int32_t filterID, int32_t audienceID, const APMFilterResult* currentFilterResult,
      std::optional<bool> newEvaluationResult, const APMAudienceTimestampsCache& cache);

  // ---- definitions and results ----
  // Inside the configuration's transaction. True also when there are too many audiences (then
  // nothing changes).
  bool updateAudiences(const std::vector<std::shared_ptr<APMPBAudience>>& audiences);
  bool maybeDeleteStaleFilterResults(const std::set<int32_t>& acceptedAudienceIDs);
  // The leaves to bundle, one per audience with an evaluated filter; the results handed out
  // become the stored previous results. False (and `results` emptied) on a database failure.
  bool resultsForBundling(std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>>* results);
  // A new session: the bits and timestamps of session-scoped filters are cleared.
  bool clearEvaluationResultsForSessionScopedFilters();

  // The most rows one deletion names (far inside SQLite's expression depth and variable limits).
  static constexpr size_t kDeleteBatchSize = 200;

  ~APMAudience();

 private:
  struct PreparedFilters;
  APMAudience(std::shared_ptr<APMDatabase> database, LimitsProvider limits);
  APMAudienceLimits limits() const;
  // Makes sure, once per pass, that the compiled definitions are those stored (forgets them when
  // the database's stamp of the definitions changed). False on a database failure.
  bool checkDefinitions(APMAudiencePassMemo& memo, platform::Error* error);
  // Reads and compiles every stored filter row (after a definition update, so that bundling finds
  // them ready); a failed read leaves them to the first pass.
  void compileStoredDefinitions();

  struct PassTexts;
  // The event pass: the parameters are `eventParameters`, or those of `event` when it is given
  // (asked for only when a filter is evaluated).
  bool evaluateEventFilters(const std::string& eventName, const platform::Dictionary* eventParameters,
                            const APMEvent* event, const APMEventAggregates& aggregates, double eventTimestamp,
                            APMAudienceTimestampsCache* cache);
  // The pass over the filter entries of one name; `evaluate` answers one filter's result.
  template <typename List, typename Evaluate>
  bool evaluateFilters(List* list, const std::string& name, double timestamp,
                       APMAudienceTimestampsCache& cache, const PassTexts& texts, const Evaluate& evaluate);
  // The audience's stored result; an undecodable one is deleted (and answers null). None on a
  // database failure.
  std::optional<std::shared_ptr<const APMFilterResult>> storedFilterResult(int32_t audienceID, platform::Error* error);
  // Keeps every stored result in `known` (beside what it holds already), decoded; undecodable ones
  // are deleted. False on a database failure.
  bool readAllFilterResults(std::map<int32_t, APMAudiencePassMemo::StoredResult>* known, platform::Error* error);
  // Drops rows whose current data does not decode; false when the deletion fails. `decoded` (may
  // be null) receives the current data of the rows kept, decoded (none for a row without bytes).
  bool dropUndecodableResults(std::map<int32_t, std::shared_ptr<const APMFilterResult>>* results,
                              std::map<int32_t, std::shared_ptr<APMPBResultData>>* decoded = nullptr);
  bool deleteFilterResultsInBatches(const std::vector<std::shared_ptr<const APMFilterResult>>& results,
                                    platform::Error* error);
  template <typename Filter>
  void deleteUndecodableFilters(const std::vector<std::shared_ptr<const Filter>>& filters);

  const std::shared_ptr<APMDatabase> database_;
  const LimitsProvider limits_;
  const std::unique_ptr<PreparedFilters> prepared_;
};

#endif  // MEASUREMENT_AUDIENCES_APMAUDIENCE_H_
