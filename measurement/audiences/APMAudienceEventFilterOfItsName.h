// The evaluation of an event filter against an event of the filter's own name: the part of
// APMEvaluateEventFilter that runs once per filter and event in a pass, inline so that the pass's
// filter loop does not pay a call and a large frame for it. Answers and logs as
// APMEvaluateEventFilter does past its checks of the filter and the names.
//
// Worker queue only (as the event parameters it reads).
#ifndef MEASUREMENT_AUDIENCES_APMAUDIENCEEVENTFILTEROFITSNAME_H_
#define MEASUREMENT_AUDIENCES_APMAUDIENCEEVENTFILTEROFITSNAME_H_

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "measurement/audiences/APMAudience.h"
#include "measurement/audiences/APMAudienceEventParameters.h"
#include "measurement/audiences/APMAudienceFilterMatching.h"
#include "measurement/storage/APMEventAggregates.h"
#include "measurement/storage/APMValue.h"

// The refusals of the loop below (APMAudienceFilterEvaluation.cc), out of line.
[[gnu::cold]] void APMAudienceLogMissingParameter(const std::string& name);
[[gnu::cold]] void APMAudienceLogStringParameterWithoutStringFilter(const std::string& eventName,
                                                                    const APMPreparedValueFilter& filter);
[[gnu::cold]] void APMAudienceLogAggregatesNameMismatch();
[[gnu::cold]] void APMAudienceLogNoParameterName();

// `filter`'s name is `eventName` (not empty); `slots` and `checks` as for APMEvaluateEventFilter.
inline std::optional<bool> APMEvaluateEventFilterOfItsName(const APMPreparedEventFilter& filter,
                                                           const std::string& eventName,
                                                           APMAudienceEventParameters& parameters,
                                                           const std::vector<size_t>* slots,
                                                           const APMEventAggregates* aggregates,
                                                           const std::vector<size_t>* checks) {
  if (!filter.countFilter && filter.parameters.empty()) return true;
  if (filter.countFilter) {
    if (!aggregates || aggregates->name() != eventName) [[unlikely]] {
      APMAudienceLogAggregatesNameMismatch();
      return std::nullopt;
    }
    const int64_t count = filter.sessionScoped ? aggregates->currentSessionCount() : aggregates->lifetimeCount();
    const std::optional<bool> counted = filter.compiledCountFilter->evaluateInt64(count);
    if (counted != true) return counted;
  }
  for (size_t i = 0; i < filter.parameters.size(); ++i) {
    const APMPreparedValueFilter& parameterFilter = filter.parameters[i];
    const auto& name = parameterFilter.parameterName;
    if (!name || name->empty()) [[unlikely]] {
      APMAudienceLogNoParameterName();
      return std::nullopt;
    }
    const size_t slot = slots && i < slots->size() ? (*slots)[i] : APMAudienceEventParameters::kNoSlot;
    const size_t check = checks && i < checks->size() ? (*checks)[i] : APMAudienceEventParameters::kNoCheck;
    // Another filter of the same check answered for this event's parameter already (it passed the
    // checks below, which depend only on the parameter and the value filter).
    if (const std::optional<bool> answered = parameters.checkAnswer(check)) {
      if (*answered) continue;
      return false;
    }
    const APMAudienceEventParameters::Parameter& parameter = parameters.parameter(*name, slot);
    if (!parameter.present) [[unlikely]] {
      APMAudienceLogMissingParameter(*name);
      return std::nullopt;
    }
    const APMValue* value = parameter.value.get();
    if (value && value->isString() && !parameterFilter.stringFilter) [[unlikely]] {
      APMAudienceLogStringParameterWithoutStringFilter(eventName, parameterFilter);
      return std::nullopt;
    }
    // A number filter over an integer or a finite double compares the number the event's
    // parameter read once; anything else goes the general way (with its checks and logs).
    using Number = APMAudienceEventParameters::Parameter::Number;
    const APMCompiledNumberFilter* number = parameterFilter.compiledNumberFilter.get();
    std::optional<bool> matched;
    if (number && parameter.number == Number::kInt64) {
      matched = number->evaluateInt64(parameter.int64);
      if (matched && parameterFilter.complement) matched = !*matched;
    } else if (number && parameter.number == Number::kDouble && std::isfinite(parameter.dbl)) {
      matched = number->evaluateDouble(parameter.dbl);
      if (matched && parameterFilter.complement) matched = !*matched;
    } else {
      matched = APMEvaluateParameterFilter(parameterFilter, value, &parameter.text);
    }
    if (matched) parameters.setCheckAnswer(check, *matched);
    if (matched != true) return matched;
  }
  return true;
}

#endif  // MEASUREMENT_AUDIENCES_APMAUDIENCEEVENTFILTEROFITSNAME_H_
