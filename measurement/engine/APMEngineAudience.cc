/*
 * Builds the engine's audience component around one APMAudience made over the given database, and
 * passes each evaluator, bundling and definition-storing call to that evaluator unchanged. The
 * limits callback given at creation reads the engine's remote configuration when it is called, not
 * at creation, so the limits follow whichever configuration is current.
 */
#include "measurement/engine/APMEngineAudience.h"

#include "measurement/audiences/APMAudience.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/engine/APMMeasurement.h"

std::shared_ptr<APMEngineAudience> APMEngineAudience::create(const std::shared_ptr<APMDatabase>& database) {
  auto audience = APMAudience::initWithDatabase(database, [] {
    const std::shared_ptr<APMRemoteConfig> config = APMMeasurement::remoteConfig();
    APMAudienceLimits limits;
    // With no configuration yet, the callback answers default-constructed limits.
    if (!config) return limits;
    limits.maxAudienceCount = config->maxAudienceCount();
    limits.maxFiltersPerAudience = config->maxFiltersPerAudience();
    limits.maxParametersPerFilter = config->maxParametersPerFilter();
    limits.maxFilterResultCount = config->maxFilterResultCount();
    return limits;
  });
  // A failed APMAudience build yields null here. builtIn's makeAudience returns this result as it
  // is, so the engine's component start fails.
  if (!audience) return nullptr;
  // Built with new because the constructor is private, which std::make_shared cannot reach.
  return std::shared_ptr<APMEngineAudience>(new APMEngineAudience(std::move(audience)));
}

bool APMEngineAudience::clearEvaluationResultsForSessionScopedFilters() {
  return audience_->clearEvaluationResultsForSessionScopedFilters();
}

bool APMEngineAudience::evaluateFiltersForEvent(const APMEvent& event, const APMEventAggregates& aggregates,
                                                APMAudienceTimestampsCache* cache) {
  return audience_->evaluateFiltersForEvent(event, aggregates, cache);
}

bool APMEngineAudience::evaluateFiltersForNanoUserProperty(const APMPBUserAttribute& property,
                                                           APMAudienceTimestampsCache* cache,
                                                           std::optional<double> evaluationTime) {
  return audience_->evaluateFiltersForNanoUserProperty(property, cache, evaluationTime);
}

bool APMEngineAudience::resultsForBundling(std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>>* results) {
  return audience_->resultsForBundling(results);
}

bool APMEngineAudience::updateAudiences(const std::vector<std::shared_ptr<APMPBAudience>>& audiences) {
  return audience_->updateAudiences(audiences);
}
