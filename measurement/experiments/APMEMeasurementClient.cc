/*
 * Registers one client for the measurement engine and acts as that client's delegate. Flag reads
 * and activation are forwarded to the registered client, while resets and experiment IDs go to the
 * manager. Snapshot and fetch-error news is passed to whatever configuration the provider returns
 * at that moment, and fetch decisions come from the stored policy.
 */
#include "measurement/experiments/APMEMeasurementClient.h"

#include "measurement/config/APMIdentity.h"

std::shared_ptr<APMEMeasurementClient> APMEMeasurementClient::registerWithManager(
    const std::shared_ptr<APMEManager>& manager, RemoteConfigProvider remoteConfig, FetchPolicy shouldFetch) {
  if (!manager) return nullptr;
  auto property = APMESDKProperty::initWithName(kAPMEMeasurementSDKName);
  property->setVersion(APMIdentity::varErivuzororuLibraryVersion());
  auto measurementClient =
      std::make_shared<APMEMeasurementClient>(manager, std::move(remoteConfig), std::move(shouldFetch));
  // The wrapper is built before registering so it can be installed as the client's delegate; if
  // registration gives null, the wrapper is dropped and null is returned.
  measurementClient->client_ = manager->registerSDKProperty(property, {});
  if (!measurementClient->client_) return nullptr;
  measurementClient->client_->setDelegate(measurementClient);
  return measurementClient;
}

std::optional<platform::Object> APMEMeasurementClient::valueForFlag(const std::string& flagName) {
  return client_->valueForFlag(flagName);
}

bool APMEMeasurementClient::activateLatestSnapshot(platform::Error* error) {
  return client_->activateLatestSnapshot(error);
}

void APMEMeasurementClient::reset() { manager_->reset(); }

std::vector<uint32_t> APMEMeasurementClient::experimentIDs() {
  std::vector<uint32_t> ids;
  // Each ID is cast from signed to unsigned, so a negative ID wraps, e.g. -1 becomes 4294967295.
  for (int32_t id : manager_->experimentIDs()) ids.push_back(static_cast<uint32_t>(id));
  return ids;
}

void APMEMeasurementClient::clientDidReceiveNewSnapshot(APMEClient& /*client*/) {
  // The provider is asked on every callback, so a configuration created after registration still
  // hears the news; a missing provider or a null result drops it.
  if (const auto config = remoteConfig_ ? remoteConfig_() : nullptr) config->clientDidReceiveNewSnapshot();
}

void APMEMeasurementClient::clientDidReceiveFetchError(APMEClient& /*client*/, const platform::Error& error) {
  if (const auto config = remoteConfig_ ? remoteConfig_() : nullptr) config->clientDidReceiveFetchError(&error);
}

bool APMEMeasurementClient::shouldFetchExperimentsForClient(APMEClient& /*client*/) {
  // With no policy set, no fetch is wanted.
  return shouldFetch_ && shouldFetch_();
}
