// APMEngineAudience: the engine's audience component. It holds the audience evaluator
// (APMAudience) over the engine's database and offers it to the engine's three callers: the
// start-up (APMAudienceEvaluator), the bundle builder (APMBundleAudience) and the configuration
// fetch (APMAudienceDefinitionStoring). The definition limits come from the engine's current
// remote configuration at each call.
//
// Worker queue only, like the evaluator.
#ifndef MEASUREMENT_ENGINE_APMENGINEAUDIENCE_H_
#define MEASUREMENT_ENGINE_APMENGINEAUDIENCE_H_

#include <memory>
#include <optional>
#include <vector>

#include "measurement/engine/APMAudienceDefinitionStoring.h"
#include "measurement/engine/APMBundlingServices.h"
#include "measurement/engine/APMEngineComponents.h"

class APMAudience;
class APMDatabase;

class APMEngineAudience final : public APMAudienceEvaluator,
                                public APMBundleAudience,
                                public APMAudienceDefinitionStoring {
 public:
  // Null without a database.
  static std::shared_ptr<APMEngineAudience> create(const std::shared_ptr<APMDatabase>& database);

  const std::shared_ptr<APMAudience>& audience() const { return audience_; }

  bool clearEvaluationResultsForSessionScopedFilters() override;
  bool evaluateFiltersForEvent(const APMEvent& event, const APMEventAggregates& aggregates,
                               APMAudienceTimestampsCache* cache) override;
  bool evaluateFiltersForNanoUserProperty(const APMPBUserAttribute& property, APMAudienceTimestampsCache* cache,
                                          std::optional<double> evaluationTime) override;
  bool resultsForBundling(std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>>* results) override;
  bool updateAudiences(const std::vector<std::shared_ptr<APMPBAudience>>& audiences) override;

 private:
  explicit APMEngineAudience(std::shared_ptr<APMAudience> audience) : audience_(std::move(audience)) {}
  const std::shared_ptr<APMAudience> audience_;
};

#endif  // MEASUREMENT_ENGINE_APMENGINEAUDIENCE_H_
