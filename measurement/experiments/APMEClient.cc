/*
 * Builds a client for one SDK after checking its property and default flags. It then forwards each
 * flag read, activation, staleness query and reset to the experiments manager under the SDK's
 * name. The manager is held weakly and locked on each call, so once it has gone reads yield no
 * value, activation and staleness report false and reset does nothing. The observer delegate is
 * also held weakly, and a mutex guards its reads and writes.
 */
#include "measurement/experiments/APMEClient.h"

#include "measurement/experiments/APMEManager.h"
#include "measurement/experiments/APMEMonitor.h"

std::shared_ptr<APMEClient> APMEClient::initWithSDKProperty(
    const std::shared_ptr<APMESDKProperty>& property,
    const std::optional<std::vector<std::shared_ptr<APMPBFlag>>>& defaultFlags,
    const std::shared_ptr<APMEManager>& manager) {
  if (!property) {
    APMELog(0, kAPMEClientCodeNilProperty, "Cannot initialize the client with nil property");
    return nullptr;
  }
  // Only an absent list is refused; an empty list of default flags is accepted.
  if (!defaultFlags) {
    APMELog(0, kAPMEClientCodeNilFlags, "Cannot initialize the client with nil default flags");
    return nullptr;
  }
  return std::make_shared<APMEClient>(property, *defaultFlags, manager);
}

std::optional<platform::Object> APMEClient::valueForFlag(const std::string& flagName) const {
  if (flagName.empty()) {
    APMELog(0, kAPMEClientCodeEmptyFlagName, "Cannot get value for empty flag name");
    return std::nullopt;
  }
  // A manager that has gone yields no value, just as a flag without one does, and nothing is
  // logged.
  const auto manager = manager_.lock();
  if (!manager) return std::nullopt;
  return manager->flagValueForFlagName(flagName, SDKName());
}

bool APMEClient::activateLatestSnapshot(platform::Error* error) const {
  const auto manager = manager_.lock();
  // Returns false without filling `error` when the manager has gone.
  if (!manager) return false;
  return manager->activateSnapshotOfSDK(SDKName(), error);
}

bool APMEClient::hasStaleSnapshot() const {
  const auto manager = manager_.lock();
  return manager && manager->activatedSnapshotStatusOfSDKName(SDKName()) == kAPMEActivatedSnapshotStatusStale;
}

void APMEClient::resetToDefaults() const {
  if (const auto manager = manager_.lock()) manager->resetToDefaultsOfSDKName(SDKName());
}

std::shared_ptr<APMEExperimentObserverDelegate> APMEClient::delegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // lock() under the mutex returns null once the delegate has been released elsewhere.
  return delegate_.lock();
}

void APMEClient::setDelegate(const std::shared_ptr<APMEExperimentObserverDelegate>& delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = delegate;
}
