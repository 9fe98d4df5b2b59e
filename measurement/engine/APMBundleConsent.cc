/*
 * Decides which device identifiers, consent fields and redactions a measurement bundle carries,
 * using consent signal strings, the device identity and the configuration. The signal and
 * diagnostics functions run in two modes. With overwrite on, they fill in and replace fields. With
 * overwrite off, they add no identifier and only clear, or set to "-", what the stored or current
 * consent no longer allows. The remaining functions only read bundles: they find the "_npa"
 * attribute, compare two bundles' consent fields and look for a first-open event.
 */
#include "measurement/engine/APMBundleConsent.h"

#include <optional>

#include "measurement/config/APMIdentity.h"
#include "measurement/messages/APMPBEvent.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/messages/APMPBUserAttribute.h"
#include "nano/NANOAccessors.h"

namespace {

using Bundle = APMPBMeasurementBundle;

// The length check runs before indexing, so positions 2 and 3 are always in range. Example: "G1d1"
// denies ad storage (position 2 is 'd') but not analytics storage (position 3 is '1').
bool deniesAt(std::string_view signals, size_t position) {
  if (signals.size() < 4) return false;
  char c = signals[position];
  return c == '0' || c == 'D' || c == 'd';
}

bool nonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

bool APMIsAnalyticsStorageDeniedInSignals(std::string_view signals) { return deniesAt(signals, 3); }

bool APMIsAdStorageDeniedInSignals(std::string_view signals) { return deniesAt(signals, 2); }

void APMApplyConsentSignalsToBundle(APMPBMeasurementBundle& bundle, std::string_view signals, bool idfaGate,
                                    APMIdentity& identity, bool overwrite) {
  // Read before any write so that, with overwrite off, the bundle's own signals can still deny.
  std::optional<std::string> stored = NANOGetString(bundle, Bundle::kConsentSignals);
  bool adDenied = false;
  bool analyticsDenied = false;
  if (overwrite) {
    // A 1-to-3 character string leaves the stored signals as they are and both denials false; only
    // an empty string removes them.
    if (signals.size() < 4) {
      if (signals.empty() && NANOHasField(bundle, Bundle::kConsentSignals)) NANOClearField(bundle, Bundle::kConsentSignals);
    } else {
      NANOSetString(bundle, Bundle::kConsentSignals, signals);
      // Only the current signals decide here; the previously stored ones are replaced, not
      // consulted.
      adDenied = APMIsAdStorageDeniedInSignals(signals);
      analyticsDenied = APMIsAnalyticsStorageDeniedInSignals(signals);
    }
  } else {
    // Either set of signals may deny; the stored ones stay as they are (too-short current signals
    // decide nothing, so the stored ones decide alone).
    std::string_view kept = stored ? std::string_view(*stored) : std::string_view();
    adDenied = APMIsAdStorageDeniedInSignals(kept) || APMIsAdStorageDeniedInSignals(signals);
    analyticsDenied = APMIsAnalyticsStorageDeniedInSignals(kept) || APMIsAnalyticsStorageDeniedInSignals(signals);
  }

  // The identity's values below come from one refresh.
  APMIdentity::OneRefresh oneRefresh(identity);
  // Stays false below iOS 14, so the tracking gate can block the advertising ID only on iOS 14 and
  // above.
  bool gateEffective = false;
  if (identity.iOS14OrAbove()) {
    int64_t status = identity.appleConsentStatus();
    // The status is recorded only when writing, and the no-ad-support status is never stored.
    if (overwrite && status != kAPMAppleConsentStatusNoAdSupport) {
      NANOSetInt32(bundle, Bundle::kAppleConsentStatus, static_cast<int32_t>(status));
    }
    gateEffective = idfaGate && status != kAPMAppleConsentStatusAuthorized;
  }

  bool hasLAT = identity.hasLimitedAdTracking();
  std::optional<std::string> advertisingID = identity.resettableDeviceID();
  // Example: on iOS 14+ with idfaGate on and a status other than authorized, the advertising ID is
  // not used even when ad storage is granted.
  bool useAdvertisingID = hasLAT && nonEmpty(advertisingID) && !adDenied && !gateEffective;
  std::optional<std::string> vendorID = identity.identifierForVendor();

  if (overwrite) {
    if (useAdvertisingID) {
      // An identifier already in the bundle is kept, not replaced by the current one.
      if (!NANOHasField(bundle, Bundle::kResettableDeviceId)) {
        NANOSetString(bundle, Bundle::kResettableDeviceId, *advertisingID);
      }
      // At most one device identifier is written: the advertising ID wins and the vendor ID is
      // removed.
      NANOClearField(bundle, Bundle::kVendorDeviceId);
    } else if (!vendorID || analyticsDenied) {
      NANOClearField(bundle, Bundle::kResettableDeviceId);
      NANOClearField(bundle, Bundle::kVendorDeviceId);
    } else {
      if (!NANOHasField(bundle, Bundle::kVendorDeviceId)) NANOSetString(bundle, Bundle::kVendorDeviceId, *vendorID);
      NANOClearField(bundle, Bundle::kResettableDeviceId);
    }
    // Filled in only when absent, so an existing app instance ID survives a rewrite.
    if (!analyticsDenied && !NANOHasField(bundle, Bundle::kAppInstanceId)) {
      std::optional<std::string> appInstanceID = identity.appInstanceID();
      if (nonEmpty(appInstanceID)) NANOSetString(bundle, Bundle::kAppInstanceId, *appInstanceID);
    }
  } else {
    // Removal only: what may not be sent now goes; nothing is filled in.
    if (!useAdvertisingID) NANOClearField(bundle, Bundle::kResettableDeviceId);
    // The vendor ID also goes while a resettable ID remains, which keeps one identifier without
    // adding anything.
    if (!vendorID || analyticsDenied || NANOHasField(bundle, Bundle::kResettableDeviceId)) {
      NANOClearField(bundle, Bundle::kVendorDeviceId);
    }
  }
  // Runs in both modes after the branches, so any denial ends with these fields cleared.
  if (adDenied) NANOClearField(bundle, Bundle::kResettableDeviceId);
  if (analyticsDenied) {
    NANOClearField(bundle, Bundle::kVendorDeviceId);
    NANOClearField(bundle, Bundle::kAppInstanceId);
    NANOClearField(bundle, Bundle::kEnhancedUserId);
    NANOClearField(bundle, Bundle::kAudienceEvaluationResults);
  }
  // Written in both modes from the identity's current value.
  if (hasLAT) NANOSetBool(bundle, Bundle::kLimitedAdTracking, identity.limitedAdTracking());
}

void APMApplyConsentDiagnosticsToBundle(APMPBMeasurementBundle& bundle, std::string_view diagnostics,
                                        bool adUserDataDenied, const std::shared_ptr<APMPBUserAttribute>& npaAttribute,
                                        const APMBundleConsentConfig& config, bool overwrite) {
  // Iterating the sorted set joins the names in ascending order.
  std::set<std::string> services = config.corePlatformServices();  // a std::set is sorted already
  bool withheld = adUserDataDenied || services.empty();
  if (!overwrite) {
    // Re-gating adds nothing; it only withholds core platform services that may no longer go.
    if (withheld && NANOHasField(bundle, Bundle::kCorePlatformServices)) {
      // "-" replaces only a field that is already present, so a bundle written without services
      // gets none.
      NANOSetString(bundle, Bundle::kCorePlatformServices, "-");
    }
    return;
  }
  NANOSetString(bundle, Bundle::kConsentDiagnostics, diagnostics);
  bool dmaRegion = config.isDMARegion();
  NANOSetBool(bundle, Bundle::kDmaRegion, dmaRegion);
  if (withheld) {
    NANOSetString(bundle, Bundle::kCorePlatformServices, "-");
  } else if (!dmaRegion) {
    NANOClearField(bundle, Bundle::kCorePlatformServices);
  } else if (NANOGetBool(bundle, Bundle::kDmaRegion)) {
    std::string joined;
    for (const auto& name : services) joined += name;
    NANOSetString(bundle, Bundle::kCorePlatformServices, joined);
  }
  if (npaAttribute) {
    auto attributes = NANOGetArray<std::shared_ptr<APMPBUserAttribute>>(bundle, Bundle::kUserAttributes);
    bool found = false;
    // Only the first "_npa" attribute is replaced. If there is none, the given one is appended.
    // The array is written back in either case.
    for (auto& attribute : attributes) {
      if (NANOGetString(attribute, APMPBUserAttribute::kName) == std::string("_npa")) {
        attribute = npaAttribute;
        found = true;
        break;
      }
    }
    if (!found) attributes.push_back(npaAttribute);
    NANOSetArray(bundle, Bundle::kUserAttributes, attributes);
  }
}

void APMApplyRedactionsToBundle(APMPBMeasurementBundle& bundle, const std::vector<std::string>& dataControls,
                                APMIdentity& identity) {
  auto has = [&dataControls](std::string_view name) {
    for (const auto& control : dataControls) {
      if (control == name) return true;
    }
    return false;
  };
  if (has("app_instance_id")) {
    NANOClearField(bundle, Bundle::kAppInstanceId);
    // Analytics denial is read from the signals the bundle holds at this call, not from a
    // parameter.
    std::optional<std::string> signals = NANOGetString(bundle, Bundle::kConsentSignals);
    if (signals && APMIsAnalyticsStorageDeniedInSignals(*signals)) {
      NANOClearField(bundle, Bundle::kEphemeralAppInstanceId);
    } else {
      // The app instance ID is replaced by the identity's ephemeral one unless analytics storage
      // is denied, in which case neither is sent.
      NANOSetString(bundle, Bundle::kEphemeralAppInstanceId, identity.ephemeralAppInstanceID());
    }
  }
  if (has("user_id")) {
    auto attributes = NANOGetArray<std::shared_ptr<APMPBUserAttribute>>(bundle, Bundle::kUserAttributes);
    std::vector<std::shared_ptr<APMPBUserAttribute>> kept;
    for (auto& attribute : attributes) {
      // Every "_id" attribute is dropped. The array is rewritten only when something was removed.
      if (NANOGetString(attribute, APMPBUserAttribute::kName) != std::string("_id")) kept.push_back(attribute);
    }
    if (kept.size() != attributes.size()) NANOSetArray(bundle, Bundle::kUserAttributes, kept);
  }
  if (has("os_version") || has("device_info")) {
    if (auto version = NANOGetString(bundle, Bundle::kOsVersion)) {
      // Keeps only the major version, so "17.4.1" becomes "17". A version with no dot is left
      // unchanged.
      size_t dot = version->find('.');
      if (dot != std::string::npos) NANOSetString(bundle, Bundle::kOsVersion, version->substr(0, dot));
    }
  }
  if (has("device_model") || has("device_info")) NANOClearField(bundle, Bundle::kDeviceModel);
  if (has("enhanced_user_id")) NANOClearField(bundle, Bundle::kEnhancedUserId);
  // Records the controls exactly as given, including names that no branch above acts on.
  if (!dataControls.empty()) NANOSetArray(bundle, Bundle::kRedactedFields, dataControls);
}

std::shared_ptr<APMPBUserAttribute> APMBundleNPAUserAttribute(const APMPBMeasurementBundle& bundle) {
  // Returns the first "_npa" attribute in array order, or null when there is none.
  for (auto& attribute : NANOGetArray<std::shared_ptr<APMPBUserAttribute>>(bundle, Bundle::kUserAttributes)) {
    if (NANOGetString(attribute, APMPBUserAttribute::kName) == std::string("_npa")) return attribute;
  }
  return nullptr;
}

bool APMBundlesHaveSameConsent(const std::shared_ptr<APMPBMeasurementBundle>& a,
                               const std::shared_ptr<APMPBMeasurementBundle>& b) {
  // A missing bundle never matches, even when both are missing.
  if (!a || !b) return false;
  for (int32_t field : {Bundle::kConsentSignals, Bundle::kConsentDiagnostics, Bundle::kCorePlatformServices}) {
    if (NANOGetString(a, field) != NANOGetString(b, field)) return false;
  }
  if (NANOGetBool(a, Bundle::kDmaRegion) != NANOGetBool(b, Bundle::kDmaRegion)) return false;
  auto npaA = APMBundleNPAUserAttribute(*a);
  auto npaB = APMBundleNPAUserAttribute(*b);
  // A missing "_npa" on one side compares as value 0. A bundle with "_npa" 0 matches one without
  // the attribute; "_npa" 1 does not.
  if (!npaA && !npaB) return true;
  int64_t valueA = npaA ? NANOGetInt64(npaA, APMPBUserAttribute::kIntValue) : 0;
  int64_t valueB = npaB ? NANOGetInt64(npaB, APMPBUserAttribute::kIntValue) : 0;
  return valueA == valueB;
}

bool APMBundleHasFirstOpenEvent(const APMPBMeasurementBundle& bundle) {
  for (auto& event : NANOGetArray<std::shared_ptr<APMPBEvent>>(bundle, Bundle::kEvents)) {
    if (NANOGetString(event, APMPBEvent::kName) == std::string("_f")) return true;
  }
  return false;
}
