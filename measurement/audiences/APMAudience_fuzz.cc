// Hands arbitrary bytes to the audiences as one audience definition (APMPBAudience): it is
// validated and stored through updateAudiences, and its filters are also stored unvalidated, as
// damaged or foreign rows would be, so that the evaluator meets every filter the message can
// hold. Events and user properties named after the filters, with values taken from the filters'
// own expressions, are then evaluated, the results bundled and a new session cleared. The
// database lives in a temporary container made once per process; each input starts from empty
// tables.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "measurement/audiences/APMAudience.h"
#include "measurement/audiences/APMAudienceTimestampsCache.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/messages/APMPBAudience.h"
#include "measurement/messages/APMPBAudienceLeafFilterResult.h"
#include "measurement/messages/APMPBEventFilter.h"
#include "measurement/messages/APMPBFilter.h"
#include "measurement/messages/APMPBNumberFilter.h"
#include "measurement/messages/APMPBPropertyFilter.h"
#include "measurement/messages/APMPBStringFilter.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMEventAggregates.h"
#include "measurement/storage/APMEventFilter.h"
#include "measurement/storage/APMPropertyFilter.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "nano/NANOAccessors.h"
#include "platform/foundation/process_info.h"

namespace {

// Makes a new directory under /tmp and sets APP_CONTAINER to it before the database is created.
// abort ends the run at once if either step fails, rather than fuzzing without a database.
std::shared_ptr<APMDatabase> openDatabase() {
  // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array.
  char folder[] = "/tmp/vlx-audience-fuzz-XXXXXX";
  if (!mkdtemp(folder)) abort();
  platform::ProcessInfo::shared().setEnvironmentValue("APP_CONTAINER", std::string(folder));
  auto database = APMDatabase::initWithDatabaseName(
      kAPMDatabaseName, APMPersistedConfig::initWithSuiteName("com.vorlix.fuzz.audiences"), nullptr);
  if (!database) abort();
  return database;
}

// Values an event parameter or a property may hold, taken from a filter.
void collectValues(const std::shared_ptr<APMPBFilter>& filter, std::vector<std::shared_ptr<const APMValue>>* values) {
  // Each string expression and each list entry becomes a string value.
  if (const auto string = NANOGetMessage<APMPBStringFilter>(filter, APMPBFilter::kStringFilter)) {
    if (const auto expression = NANOGetString(string, APMPBStringFilter::kExpression)) {
      values->push_back(APMValue::initWithString(*expression));
    }
    for (const auto& entry : NANOGetArray<std::string>(string, APMPBStringFilter::kExpressionList)) {
      values->push_back(APMValue::initWithString(entry));
    }
  }
  if (const auto number = NANOGetMessage<APMPBNumberFilter>(filter, APMPBFilter::kNumberFilter)) {
    // Each number comparison text becomes three values: the text, strtod's double and strtoll's
    // integer. For example, "12.5" gives "12.5", 12.5 and 12. Text that does not parse gives 0 for
    // both numbers.
    for (int32_t field : {APMPBNumberFilter::kComparisonValue, APMPBNumberFilter::kMinComparisonValue,
                          APMPBNumberFilter::kMaxComparisonValue}) {
      if (const auto text = NANOGetString(number, field)) {
        values->push_back(APMValue::initWithString(*text));
        values->push_back(APMValue::initWithDouble(std::strtod(text->c_str(), nullptr)));
        values->push_back(APMValue::initWithInt64(std::strtoll(text->c_str(), nullptr, 10)));
      }
    }
  }
  // Appended for every filter, so the list is never empty. Its front is the string expression when
  // there is one, otherwise the first number text, otherwise 7.
  values->push_back(APMValue::initWithInt64(7));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Both statics are built on the first input and shared by every later input in the process. The
  // limits allow up to 100 filters per audience and 250 parameter filters per filter.
  static const std::shared_ptr<APMDatabase> database = openDatabase();
  static const std::shared_ptr<APMAudience> audience = APMAudience::initWithDatabase(database, [] {
    APMAudienceLimits limits;
    limits.maxFiltersPerAudience = 100;
    limits.maxParametersPerFilter = 250;
    return limits;
  });
  const auto definition = APMPBAudience::initWithBuffer(data, size);
  // Bytes that do not decode as an audience end the input before any table is touched.
  if (!definition) return 0;
  // Filter rows and every stored result are removed first, so each input starts from empty tables
  // whatever the previous input stored.
  database->deleteAllEventFilters(nullptr);
  database->deleteAllPropertyFilters(nullptr);
  if (auto results = database->allFilterResults(nullptr); results && !results->empty()) {
    std::vector<std::shared_ptr<const APMFilterResult>> all;
    for (const auto& [id, result] : *results) all.push_back(result);
    database->deleteFilterResults(all, nullptr);
  }

  // The lambda answers what updateAudiences answers, and that answer decides whether the
  // transaction commits.
  database->performTransaction([&] { return audience->updateAudiences({definition}); });

  // The same filters stored without validation, as rows the evaluator must survive.
  const int32_t audienceID = NANOGetInt32(definition, APMPBAudience::kAudienceId);
  const auto eventFilters = NANOGetArray<std::shared_ptr<APMPBEventFilter>>(definition, APMPBAudience::kEventFilters);
  const auto propertyFilters =
      NANOGetArray<std::shared_ptr<APMPBPropertyFilter>>(definition, APMPBAudience::kPropertyFilters);
  std::vector<std::shared_ptr<const APMEventFilter>> eventRows;
  std::set<std::string> eventNames;
  for (const auto& filter : eventFilters) {
    const std::string name = NANOGetString(filter, APMPBEventFilter::kEventName).value_or("e");
    eventNames.insert(name);
    // The unvalidated rows go under audienceID + 1, so they do not replace the validated
    // audience's rows. A missing or empty name becomes "e", and a filter without bytes is stored
    // as one zero byte.
    eventRows.push_back(APMEventFilter::initWithAudienceID(
        audienceID + 1, NANOGetInt32(filter, APMPBEventFilter::kFilterId), name.empty() ? "e" : name,
        filter->protoBuffer().value_or(platform::Data{0}), NANOGetBool(filter, APMPBEventFilter::kSessionScoped),
        NANOGetBool(filter, APMPBEventFilter::kDynamic), NANOGetBool(filter, APMPBEventFilter::kSequence)));
  }
  std::vector<std::shared_ptr<const APMPropertyFilter>> propertyRows;
  for (const auto& filter : propertyFilters) {
    const std::string name = NANOGetString(filter, APMPBPropertyFilter::kPropertyName).value_or("p");
    // The same for property filters, with "p" as the fallback name.
    propertyRows.push_back(APMPropertyFilter::initWithAudienceID(
        audienceID + 1, NANOGetInt32(filter, APMPBPropertyFilter::kFilterId), name.empty() ? "p" : name,
        filter->protoBuffer().value_or(platform::Data{0}), NANOGetBool(filter, APMPBPropertyFilter::kSessionScoped),
        NANOGetBool(filter, APMPBPropertyFilter::kDynamic), NANOGetBool(filter, APMPBPropertyFilter::kSequence)));
  }
  if (!eventRows.empty()) database->updateEventFilters(eventRows, nullptr);
  if (!propertyRows.empty()) database->updatePropertyFilters(propertyRows, nullptr);

  APMAudienceTimestampsCache cache;
  // Each evaluation takes a time one second after the previous one, so dynamic and sequence times
  // keep rising through the input.
  double time = 1765540800;
  for (const auto& filter : eventFilters) {
    const std::string name = NANOGetString(filter, APMPBEventFilter::kEventName).value_or("e");
    // Unlike the stored rows, an event filter without a name sends no event.
    if (name.empty()) continue;
    platform::Dictionary parameters;
    for (const auto& parameter : NANOGetArray<std::shared_ptr<APMPBFilter>>(filter, APMPBEventFilter::kFilters)) {
      std::vector<std::shared_ptr<const APMValue>> values;
      collectValues(parameter, &values);
      const std::string parameterName = NANOGetString(parameter, APMPBFilter::kParamName).value_or("p");
      // Only the first value found for each parameter is sent; a null value is skipped.
      if (!values.empty() && values.front()) parameters[parameterName] = values.front()->object();
    }
    // The counts 1, 3 and 1000 serve as both the lifetime and the session count, so event count
    // filters meet small and large counts. The time advances even when the aggregates cannot be
    // built.
    for (int32_t count : {1, 3, 1000}) {
      if (auto aggregates = APMEventAggregates::initWithName(name, count, 1, count, time)) {
        audience->evaluateFiltersForEventName(name, parameters, *aggregates, time, &cache);
      }
      time += 1;
    }
  }
  for (const auto& filter : propertyFilters) {
    const std::string name = NANOGetString(filter, APMPBPropertyFilter::kPropertyName).value_or("p");
    std::vector<std::shared_ptr<const APMValue>> values;
    collectValues(NANOGetMessage<APMPBFilter>(filter, APMPBPropertyFilter::kFilter), &values);
    // Every value collected from a property filter is sent as its own user property update, one
    // second apart.
    for (const auto& value : values) {
      if (!value) continue;
      if (auto attribute = APMUserAttribute::initWithOrigin("app", name, value, time)) {
        audience->evaluateFiltersForUserProperty(*attribute, &cache, time);
      }
      time += 1;
    }
  }
  // Bundles, clears the session-scoped results, then bundles again, so bundling also meets results
  // that a new session has just changed. No answer is checked.
  std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>> results;
  audience->resultsForBundling(&results);
  audience->clearEvaluationResultsForSessionScopedFilters();
  audience->resultsForBundling(&results);
  return 0;
}
