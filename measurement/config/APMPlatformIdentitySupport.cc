/*
 * Bridges the measurement engine to the platform's tracking-authorisation status and advertising
 * identifier, keeping one lazily built shared instance behind a mutex. init() looks up the
 * tracking manager class and asks the identifier manager class for its shared manager, once. The
 * getters then consult only what init() captured, so classes registered later are seen only after
 * resetSharedInstanceForTesting(). APMRegisterPlatformIdentitySupport() publishes the bridge in
 * the class registry with a sharedInstance class method and installs the monitor's App Store hook.
 */
#include "measurement/config/APMPlatformIdentitySupport.h"

#include <mutex>

#include "measurement/base/APMMonitorDependencies.h"
#include "measurement/config/APMAEU.h"
#include "platform/adservices/advertising.h"

namespace {

// Guards the shared slot for both creation and reset.
std::mutex gSharedMutex;
std::shared_ptr<APMPlatformIdentitySupport>& sharedSlot() {
  // The slot is allocated once and never deleted, so it is not destroyed at program exit.
  static auto* slot = new std::shared_ptr<APMPlatformIdentitySupport>();
  return *slot;
}

// The identifier manager's class answers for its instances' selectors.
bool managerResponds(const std::shared_ptr<const platform::Instance>& manager, const char* selector) {
  // A null manager answers false before the registry is consulted.
  return manager &&
         platform::ClassRegistry::shared().instancesRespondToSelector(manager->className(), selector);
}

}  // namespace

std::shared_ptr<APMPlatformIdentitySupport> APMPlatformIdentitySupport::sharedInstance() {
  std::lock_guard<std::mutex> lock(gSharedMutex);
  // init() runs under the lock, so concurrent first callers all receive the same instance.
  if (!sharedSlot()) sharedSlot() = init();
  return sharedSlot();
}

void APMPlatformIdentitySupport::resetSharedInstanceForTesting() {
  std::lock_guard<std::mutex> lock(gSharedMutex);
  sharedSlot().reset();
}

std::shared_ptr<APMPlatformIdentitySupport> APMPlatformIdentitySupport::init() {
  // The constructor is private, so std::make_shared cannot reach it and plain new is used instead.
  std::shared_ptr<APMPlatformIdentitySupport> support(new APMPlatformIdentitySupport());
  auto& registry = platform::ClassRegistry::shared();
  support->trackingManagerClass_ = registry.classNamed(platform::kATTrackingManagerClassName);
  auto identifierManagerClass = registry.classNamed(platform::kASIdentifierManagerClassName);
  if (identifierManagerClass) {
    auto method = identifierManagerClass->classMethods.find(platform::kSharedManagerSelector);
    if (method != identifierManagerClass->classMethods.end() && method->second) {
      // The class method is called with no arguments. A result that is not an instance leaves
      // identifierManager_ null, and hasLimitedAdTracking() then reports false.
      platform::Object manager = method->second({});
      if (auto* instance = manager.asInstance()) support->identifierManager_ = *instance;
    }
  }
  return support;
}

bool APMPlatformIdentitySupport::hasAppDataConsentStatus() { return trackingManagerClass_ != nullptr; }

uint64_t APMPlatformIdentitySupport::appDataConsentStatus() {
  if (!trackingManagerClass_) return kAPMAppDataConsentStatusUnavailable;
  auto method = trackingManagerClass_->classMethods.find(platform::kTrackingAuthorizationStatusSelector);
  if (method == trackingManagerClass_->classMethods.end() || !method->second) {
    return kAPMAppDataConsentStatusUnavailable;
  }
  platform::Object status = method->second({});
  const platform::Number* number = status.asNumber();
  // A missing class, a missing selector and a non-numeric result all give the same unavailable
  // status.
  return number ? number->uint64Value() : kAPMAppDataConsentStatusUnavailable;
}

bool APMPlatformIdentitySupport::hasLimitedAdTracking() { return identifierManager_ != nullptr; }

bool APMPlatformIdentitySupport::limitedAdTracking() {
  if (!managerResponds(identifierManager_, platform::kIsAdvertisingTrackingEnabledSelector)) return false;
  auto manager = std::dynamic_pointer_cast<const platform::ASIdentifierManager>(identifierManager_);
  // The platform answers whether tracking is enabled, and limited tracking is its negation. A
  // manager that does not respond, or is not an ASIdentifierManager, gives false.
  return manager ? !manager->isAdvertisingTrackingEnabled() : false;
}

std::optional<std::string> APMPlatformIdentitySupport::resettableDeviceID() {
  // Any missing piece yields no identifier rather than an empty one.
  if (!managerResponds(identifierManager_, platform::kAdvertisingIdentifierSelector)) return std::nullopt;
  auto manager = std::dynamic_pointer_cast<const platform::ASIdentifierManager>(identifierManager_);
  if (!manager) return std::nullopt;
  return manager->advertisingIdentifier();
}

void APMRegisterPlatformIdentitySupport() {
  platform::ClassInfo info;
  info.name = kAPMPlatformIdentitySupportClassName;
  // The registered class method ignores its arguments and hands out the same shared instance as
  // sharedInstance().
  info.classMethods["sharedInstance"] = [](const platform::Array&) {
    return platform::Object(std::shared_ptr<const platform::Instance>(APMPlatformIdentitySupport::sharedInstance()));
  };
  info.protocols = {kAPMIdentitySupportProtocolName};
  platform::ClassRegistry::shared().registerClass(std::move(info));
  // The monitor ignores the debug and verbose switches for App Store installs; it asks the
  // identity support's check, which it cannot reach itself.
  APMMonitorDependencies::setIsFASHook(&APMAEU::isFAS);
}
