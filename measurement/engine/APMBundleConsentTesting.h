/*
 * Provides test doubles for the identity and the consent configuration, so the bundle consent and
 * re-gating tests can set each input directly. Every override returns its public field unchanged.
 * A test assigns the fields a case needs before calling the bundle functions, and those functions
 * then read back exactly those values.
 */
#ifndef MEASUREMENT_ENGINE_APMBUNDLECONSENTTESTING_H_
#define MEASUREMENT_ENGINE_APMBUNDLECONSENTTESTING_H_

// The identity and consent configuration the bundle consent and regating tests set up by hand.
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "measurement/config/APMIdentity.h"
#include "measurement/engine/APMBundleConsent.h"

namespace apm_consent_testing {

inline constexpr const char* kIDFA = "6D1A4E0C-1B2C-4D5E-8F90-A1B2C3D4E5F6";
inline constexpr const char* kIDFV = "11111111-2222-4333-8444-555555555555";
inline constexpr const char* kAppInstance = "0123456789ABCDEF0123456789ABCDEF";

class FakeIdentity : public APMIdentity {
 public:
  // The defaults describe an iOS 14 or later device with tracking authorised, a
  // limited-ad-tracking value of false, and all three identifiers present.
  bool ios14 = true;
  int64_t status = kAPMAppleConsentStatusAuthorized;
  bool hasLAT = true;
  bool lat = false;
  std::optional<std::string> idfa = kIDFA;
  std::optional<std::string> idfv = kIDFV;
  std::optional<std::string> appInstance = kAppInstance;

  bool iOS14OrAbove() override { return ios14; }
  int64_t appleConsentStatus() override { return status; }
  bool hasLimitedAdTracking() override { return hasLAT; }
  bool limitedAdTracking() override { return lat; }
  std::optional<std::string> resettableDeviceID() override { return idfa; }
  std::optional<std::string> identifierForVendor() override { return idfv; }
  std::optional<std::string> appInstanceID() override { return appInstance; }
  // This value is fixed rather than a field, because the redaction test expects exactly this
  // string in the ephemeral app instance ID field.
  std::string ephemeralAppInstanceID() override { return "EPHEMERAL0123456789ABCDEF0123456"; }
};

class FakeConfig : public APMBundleConsentConfig {
 public:
  bool dma = true;
  // The literal is out of order, but std::set keeps its elements sorted, so callers always receive
  // {"a", "b"}.
  std::set<std::string> services = {"b", "a"};
  bool isDMARegion() const override { return dma; }
  std::set<std::string> corePlatformServices() const override { return services; }
};

}  // namespace apm_consent_testing

#endif  // MEASUREMENT_ENGINE_APMBUNDLECONSENTTESTING_H_
