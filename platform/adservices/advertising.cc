/*
 * Implements the shared advertising-identifier manager, whose fields all sit behind one mutex, and
 * the tracking status, which is one process-wide atomic with no lock. registerAdServicesClasses()
 * wraps both in registry entries whose class methods call these static accessors, and then
 * registers the attribution class as well.
 */
#include "platform/adservices/advertising.h"

#include "platform/adservices/attribution.h"

#include "platform/foundation/class_registry.h"

namespace platform {

namespace {
// Starts at NotDetermined (0). The atomic lets the status be read and set from any thread without
// a mutex.
std::atomic<uint64_t> gTrackingStatus{kATTrackingManagerAuthorizationStatusNotDetermined};
}  // namespace

std::shared_ptr<ASIdentifierManager> ASIdentifierManager::sharedManager() {
  // The shared_ptr is on the heap and never freed, so every caller gets the same manager and it
  // outlives static destruction.
  static auto* manager = new std::shared_ptr<ASIdentifierManager>(new ASIdentifierManager());
  return *manager;
}

std::string ASIdentifierManager::advertisingIdentifier() const {
  // The provider is copied out under the lock and called after the lock is released, so a provider
  // that calls back into the manager does not deadlock on the non-recursive mutex.
  std::function<std::string()> provider;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!provider_) return identifier_;
    provider = provider_;
  }
  return provider();
}

bool ASIdentifierManager::isAdvertisingTrackingEnabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return trackingEnabled_;
}

void ASIdentifierManager::setAdvertisingIdentifier(std::string identifier) {
  std::lock_guard<std::mutex> lock(mutex_);
  identifier_ = std::move(identifier);
}

void ASIdentifierManager::setAdvertisingTrackingEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  trackingEnabled_ = enabled;
}

void ASIdentifierManager::setAdvertisingIdentifierProvider(std::function<std::string()> provider) {
  std::lock_guard<std::mutex> lock(mutex_);
  provider_ = std::move(provider);
}

void ASIdentifierManager::resetForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  identifier_ = kZeroAdvertisingIdentifier;
  trackingEnabled_ = false;
  provider_ = nullptr;
}

uint64_t ATTrackingManager::trackingAuthorizationStatus() { return gTrackingStatus.load(); }

void ATTrackingManager::setTrackingAuthorizationStatus(uint64_t status) { gTrackingStatus.store(status); }

void registerAdServicesClasses() {
  ClassInfo identifierManager;
  identifierManager.name = kASIdentifierManagerClassName;
  // The argument array is ignored. Each call answers the same shared manager, wrapped as an
  // Object.
  identifierManager.classMethods[kSharedManagerSelector] = [](const Array&) {
    return Object(std::shared_ptr<const Instance>(ASIdentifierManager::sharedManager()));
  };
  identifierManager.instanceSelectors = {kAdvertisingIdentifierSelector, kIsAdvertisingTrackingEnabledSelector};
  ClassRegistry::shared().registerClass(std::move(identifierManager));

  ClassInfo trackingManager;
  trackingManager.name = kATTrackingManagerClassName;
  trackingManager.classMethods[kTrackingAuthorizationStatusSelector] = [](const Array&) {
    return Object::unsignedInteger(ATTrackingManager::trackingAuthorizationStatus());
  };
  ClassRegistry::shared().registerClass(std::move(trackingManager));

  registerAttributionClass();
}

}  // namespace platform
