// APMIdentitySupport: what the identity asks of the platform's advertising support, every query
// required. Implemented by APMDefaultIdentitySupport (the engine's side) and
// APMPlatformIdentitySupport (the bridge that is linked with the ad frameworks).
#ifndef MEASUREMENT_CONFIG_APMIDENTITYSUPPORT_H_
#define MEASUREMENT_CONFIG_APMIDENTITYSUPPORT_H_

#include <cstdint>
#include <optional>
#include <string>

// The protocol's name, as classes registered in the class registry declare it.
inline constexpr const char* kAPMIdentitySupportProtocolName = "APMIdentitySupport";
// The status answered when the platform cannot give one.
inline constexpr uint64_t kAPMAppDataConsentStatusUnavailable = ~uint64_t{0};

class APMIdentitySupport {
 public:
  virtual ~APMIdentitySupport() = default;
  virtual bool hasAppDataConsentStatus() = 0;
  // The platform's tracking-authorisation status; all bits set when unavailable.
  virtual uint64_t appDataConsentStatus() = 0;
  virtual bool hasLimitedAdTracking() = 0;
  virtual bool limitedAdTracking() = 0;
  // The advertising identifier, or none.
  virtual std::optional<std::string> resettableDeviceID() = 0;
};

#endif  // MEASUREMENT_CONFIG_APMIDENTITYSUPPORT_H_
