// The consent and identity fields of a measurement bundle: which device identifiers and consent
// fields a bundle carries, decided when the raw-event metadata bundle is written (overwrite on)
// and again on every queued bundle just before upload (overwrite off), with the consent of that
// moment; plus the data-control redactions of the upload, the comparison of two bundles' consent
// fields (a batch never mixes consent states) and the test for a first-open event.
//
// Consent signal strings are "G1" + one character for ad storage (position 2) + one for analytics
// storage (position 3); "0", "D" or "d" denies, anything else does not, and a string shorter than
// 4 characters denies nothing.
//
// Re-gating (overwrite off) only ever removes: an identifier or consent field is withheld when
// either the signals stored in the bundle or the current ones deny it, and the bundle gains no
// identifier and no consent field that it did not have when it was written.
#ifndef MEASUREMENT_ENGINE_APMBUNDLECONSENT_H_
#define MEASUREMENT_ENGINE_APMBUNDLECONSENT_H_

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class APMIdentity;
class APMPBMeasurementBundle;
class APMPBUserAttribute;

// What the bundle's consent diagnostics take from the configuration.
class APMBundleConsentConfig {
 public:
  virtual ~APMBundleConsentConfig() = default;
  virtual bool isDMARegion() const = 0;
  virtual std::set<std::string> corePlatformServices() const = 0;
};

// Identifiers and consent signals. `idfaGate` is the configuration's tracking gate switch.
void APMApplyConsentSignalsToBundle(APMPBMeasurementBundle& bundle, std::string_view signals, bool idfaGate,
                                    APMIdentity& identity, bool overwrite);
// Consent diagnostics, DMA region, core platform services and the personalised-ads attribute.
void APMApplyConsentDiagnosticsToBundle(APMPBMeasurementBundle& bundle, std::string_view diagnostics,
                                        bool adUserDataDenied, const std::shared_ptr<APMPBUserAttribute>& npaAttribute,
                                        const APMBundleConsentConfig& config, bool overwrite);
bool APMIsAnalyticsStorageDeniedInSignals(std::string_view signals);
bool APMIsAdStorageDeniedInSignals(std::string_view signals);
// The configuration's data controls ("app_instance_id", "user_id", "os_version", "device_info",
// "device_model", "enhanced_user_id").
void APMApplyRedactionsToBundle(APMPBMeasurementBundle& bundle, const std::vector<std::string>& dataControls,
                                APMIdentity& identity);
bool APMBundlesHaveSameConsent(const std::shared_ptr<APMPBMeasurementBundle>& a,
                               const std::shared_ptr<APMPBMeasurementBundle>& b);
std::shared_ptr<APMPBUserAttribute> APMBundleNPAUserAttribute(const APMPBMeasurementBundle& bundle);
bool APMBundleHasFirstOpenEvent(const APMPBMeasurementBundle& bundle);

#endif  // MEASUREMENT_ENGINE_APMBUNDLECONSENT_H_
