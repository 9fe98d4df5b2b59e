// The advertising frameworks: the advertising-identifier manager and the tracking-authorisation
// manager, as the engine reaches them by class name.
//
// ASIdentifierManager::sharedManager() is the one manager of the process. It answers the
// advertising identifier (UUID text; the all-zero UUID when the user has not allowed tracking)
// and whether advertising tracking is enabled. A device that has not been asked starts as one
// whose user has not allowed tracking: the all-zero identifier, tracking disabled. Tests set
// both, and may install a provider that answers in place of the stored identifier (a platform
// that answers slowly or blocks).
//
// ATTrackingManager answers the tracking-authorisation status, a platform number: 0 not
// determined (the initial status), 1 restricted, 2 denied, 3 authorized. The setter takes any
// value, so that callers can be tested with a status the platform might add later.
//
// registerAdServicesClasses() puts both classes in the class registry: "ASIdentifierManager"
// (class method "sharedManager"; instances respond to "advertisingIdentifier" and
// "isAdvertisingTrackingEnabled") and "ATTrackingManager" (class method
// "trackingAuthorizationStatus"), and the attribution-token class "AAAttribution"
// (attribution.h). Tests remove an entry to play a build without the framework.
// Everything here is thread-safe; no lock is held while a provider runs.
#ifndef PLATFORM_ADSERVICES_ADVERTISING_H_
#define PLATFORM_ADSERVICES_ADVERTISING_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/foundation/object.h"

namespace platform {

inline constexpr const char* kASIdentifierManagerClassName = "ASIdentifierManager";
inline constexpr const char* kATTrackingManagerClassName = "ATTrackingManager";
inline constexpr const char* kSharedManagerSelector = "sharedManager";
inline constexpr const char* kAdvertisingIdentifierSelector = "advertisingIdentifier";
inline constexpr const char* kIsAdvertisingTrackingEnabledSelector = "isAdvertisingTrackingEnabled";
inline constexpr const char* kTrackingAuthorizationStatusSelector = "trackingAuthorizationStatus";
// The identifier answered while tracking is not allowed.
inline constexpr const char* kZeroAdvertisingIdentifier = "00000000-0000-0000-0000-000000000000";

enum ATTrackingManagerAuthorizationStatus : uint64_t {
  kATTrackingManagerAuthorizationStatusNotDetermined = 0,
  kATTrackingManagerAuthorizationStatusRestricted = 1,
  kATTrackingManagerAuthorizationStatusDenied = 2,
  kATTrackingManagerAuthorizationStatusAuthorized = 3,
};

class ASIdentifierManager : public Instance {
 public:
  static std::shared_ptr<ASIdentifierManager> sharedManager();

  std::string advertisingIdentifier() const;
  bool isAdvertisingTrackingEnabled() const;

  void setAdvertisingIdentifier(std::string identifier);
  void setAdvertisingTrackingEnabled(bool enabled);
  // While set, advertisingIdentifier() answers what the provider answers (called on the caller's
  // thread, no lock held). An empty function removes it.
  void setAdvertisingIdentifierProvider(std::function<std::string()> provider);
  // Back to the initial state: all-zero identifier, tracking disabled, no provider.
  void resetForTesting();

  std::string className() const override { return kASIdentifierManagerClassName; }

 private:
  ASIdentifierManager() = default;

  mutable std::mutex mutex_;
  std::string identifier_ = kZeroAdvertisingIdentifier;
  bool trackingEnabled_ = false;
  std::function<std::string()> provider_;
};

class ATTrackingManager {
 public:
  static uint64_t trackingAuthorizationStatus();
  static void setTrackingAuthorizationStatus(uint64_t status);
};

void registerAdServicesClasses();

}  // namespace platform

#endif  // PLATFORM_ADSERVICES_ADVERTISING_H_
