// What the configuration fetch asks of the engine's audience evaluator: to keep the audience
// definitions of a new configuration. An evaluator that also is an APMAudienceDefinitionStoring
// is handed the audiences of every configuration the engine stores, inside the configuration's
// transaction; with any other evaluator the audiences of a configuration are not kept.
#ifndef MEASUREMENT_ENGINE_APMAUDIENCEDEFINITIONSTORING_H_
#define MEASUREMENT_ENGINE_APMAUDIENCEDEFINITIONSTORING_H_

#include <memory>
#include <vector>

class APMPBAudience;

class APMAudienceDefinitionStoring {
 public:
  virtual ~APMAudienceDefinitionStoring() = default;
  // Replaces the stored audience definitions; false when a database step failed (the caller then
  // rolls the whole configuration back).
  virtual bool updateAudiences(const std::vector<std::shared_ptr<APMPBAudience>>& audiences) = 0;
};

#endif  // MEASUREMENT_ENGINE_APMAUDIENCEDEFINITIONSTORING_H_
