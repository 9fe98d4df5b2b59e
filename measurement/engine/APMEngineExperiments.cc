/*
 * Registers the engine's measurement client with the shared experiment manager and gives it two
 * callbacks. One answers the measurement remote configuration, or null while that is the default
 * instance. The other decides whether a fetch is wanted. A process-wide atomic flag, true from the
 * start, lets tests refuse every fetch.
 */
#include "measurement/engine/APMEngineExperiments.h"

#include <atomic>

#include "measurement/config/APMRemoteConfig.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/experiments/APMEManager.h"
#include "measurement/experiments/APMEMeasurementClient.h"

namespace {

std::atomic<bool>& fetchAllowed() {
  static std::atomic<bool> allowed{true};
  return allowed;
}

}  // namespace

void APMEngineExperimentsSetFetchAllowedForTesting(bool allowed) { fetchAllowed().store(allowed); }

std::shared_ptr<APMRemoteConfigExperiments> APMEngineExperimentsClient() {
  return APMEMeasurementClient::registerWithManager(
      APMEManager::sharedInstance(),
      [] {
        auto config = APMRemoteConfig::measurementRemoteConfig();
        return config && !config->isDefaultInstance() ? config : nullptr;
      },
      [] {
        // sharedInstance is only asked for once the flag allows fetches and hasSharedInstance says
        // an engine exists.
        if (!fetchAllowed().load() || !APMMeasurement::hasSharedInstance()) return false;
        const auto engine = APMMeasurement::sharedInstance();
        return engine && engine->enabled();
      });
}
