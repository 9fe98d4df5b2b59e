#include "measurement/engine/APMEngineExperiments.h"

#include "measurement/config/APMRemoteConfig.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/experiments/APMEManager.h"
#include "measurement/experiments/APMEMeasurementClient.h"

std::shared_ptr<APMRemoteConfigExperiments> APMEngineExperimentsClient() {
  return APMEMeasurementClient::registerWithManager(
      APMEManager::sharedInstance(),
      [] {
        auto config = APMRemoteConfig::measurementRemoteConfig();
        return config && !config->isDefaultInstance() ? config : nullptr;
      },
      [] {
        if (!APMMeasurement::hasSharedInstance()) return false;
        const auto engine = APMMeasurement::sharedInstance();
        return engine && engine->enabled();
      });
}
