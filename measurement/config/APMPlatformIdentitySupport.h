// APMPlatformIdentitySupport: the bridge to the platform's advertising identifier and tracking
// authorisation. It reaches them only by name through the class registry ("ATTrackingManager",
// "ASIdentifierManager"), and calls a method only when the target responds to its selector, so
// the engine runs when the ad frameworks are not linked.
//
// The bridge is itself found by name: APMRegisterPlatformIdentitySupport() puts the class
// "APMPlatformIdentitySupport" (class method "sharedInstance", protocol "APMIdentitySupport") in
// the class registry, as linking the bridge library does; APMDefaultIdentitySupport looks it up.
#ifndef MEASUREMENT_CONFIG_APMPLATFORMIDENTITYSUPPORT_H_
#define MEASUREMENT_CONFIG_APMPLATFORMIDENTITYSUPPORT_H_

#include <memory>
#include <optional>
#include <string>

#include "measurement/config/APMIdentitySupport.h"
#include "platform/foundation/class_registry.h"
#include "platform/foundation/object.h"

inline constexpr const char* kAPMPlatformIdentitySupportClassName = "APMPlatformIdentitySupport";

class APMPlatformIdentitySupport : public platform::Instance, public APMIdentitySupport {
 public:
  // Made once, on first use: the classes present then are the ones it keeps.
  static std::shared_ptr<APMPlatformIdentitySupport> sharedInstance();
  // A new bridge over the classes registered now (the shared instance is one of these).
  static std::shared_ptr<APMPlatformIdentitySupport> init();
  // Drops the shared instance, so that the next sharedInstance() looks the classes up again.
  static void resetSharedInstanceForTesting();

  const std::shared_ptr<const platform::ClassInfo>& trackingManagerClass() const { return trackingManagerClass_; }
  const std::shared_ptr<const platform::Instance>& identifierManager() const { return identifierManager_; }

  bool hasAppDataConsentStatus() override;
  uint64_t appDataConsentStatus() override;
  bool hasLimitedAdTracking() override;
  bool limitedAdTracking() override;
  std::optional<std::string> resettableDeviceID() override;

  std::string className() const override { return kAPMPlatformIdentitySupportClassName; }

 private:
  APMPlatformIdentitySupport() = default;

  std::shared_ptr<const platform::ClassInfo> trackingManagerClass_;
  std::shared_ptr<const platform::Instance> identifierManager_;
};

// Registers the bridge class (see above) and installs the identity support's App Store check
// (APMAEU::isFAS) as the monitor's.
void APMRegisterPlatformIdentitySupport();

#endif  // MEASUREMENT_CONFIG_APMPLATFORMIDENTITYSUPPORT_H_
