/*
 * Re-gates a bundle read back from the upload queue against consent captured once per pass.
 * APMUploadConsent::current gathers the signals, gate, diagnostics, ad-user-data denial and stored
 * "_npa". With overwrite, APMRegateQueuedBundle merges new denials into the stored signals,
 * records a revoked tracking authorisation and raises an "_npa" of 0 to 1. It then calls the
 * shared bundle functions in removal-only mode. The limited-ad-tracking flag is read first and
 * reasserted last, so it can only turn on.
 */
#include "measurement/engine/APMBundleRegating.h"

#include <optional>
#include <utility>

#include "measurement/config/APMConsentSettingsUtil.h"
#include "measurement/config/APMIdentity.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/engine/APMPipelineServices.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/messages/APMPBUserAttribute.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMUserAttribute.h"
#include "nano/NANOAccessors.h"

namespace {

using Bundle = APMPBMeasurementBundle;

// Positions 0 and 1 hold "G1", so ad storage is the character at 2 and analytics storage the one
// at 3.
constexpr size_t kAdStoragePosition = 2;
constexpr size_t kAnalyticsStoragePosition = 3;

// Any position other than 2 is treated as analytics storage; callers pass only the two constants.
bool deniesAt(std::string_view signals, size_t position) {
  return position == kAdStoragePosition ? APMIsAdStorageDeniedInSignals(signals)
                                        : APMIsAnalyticsStorageDeniedInSignals(signals);
}

// A null attribute, or any value other than 1, counts as not refusing personalised ads.
bool refusesPersonalisedAds(const std::shared_ptr<APMPBUserAttribute>& npa) {
  return npa && NANOGetInt64(npa, APMPBUserAttribute::kIntValue) == 1;
}

// A copy, so that the bundle never shares the pass's attribute.
std::shared_ptr<APMPBUserAttribute> copyOf(const std::shared_ptr<APMPBUserAttribute>& attribute) {
  // The attribute is copied by round-tripping its serialized buffer. A null buffer yields a null
  // copy, and storeNPA then leaves the bundle unchanged.
  const auto bytes = attribute->protoBuffer();
  return bytes ? APMPBUserAttribute::initWithBuffer(*bytes) : nullptr;
}

// Puts `npa` in place of the bundle's "_npa" attribute, or after the others when it has none.
void storeNPA(APMPBMeasurementBundle& bundle, const std::shared_ptr<APMPBUserAttribute>& npa) {
  const auto copy = copyOf(npa);
  if (!copy) return;
  // The array is read out, edited and written back whole. Only the first "_npa" is replaced.
  auto attributes = NANOGetArray<std::shared_ptr<APMPBUserAttribute>>(bundle, Bundle::kUserAttributes);
  bool replaced = false;
  for (auto& attribute : attributes) {
    if (NANOGetString(attribute, APMPBUserAttribute::kName) == std::string_view("_npa")) {
      attribute = copy;
      replaced = true;
      break;
    }
  }
  if (!replaced) attributes.push_back(copy);
  NANOSetArray(bundle, Bundle::kUserAttributes, attributes);
}

}  // namespace

APMUploadConsent APMUploadConsent::current(APMRemoteConfig& config, APMDatabase* database) {
  APMUploadConsent consent;
  consent.signals = APMConsentSettingsUtil::consentSignals();
  consent.idfaGate = config.gateIDFAOnATTMASEnabled();
  consent.diagnostics = APMConsentSettingsUtil::consentDiagnostics();
  consent.adUserDataDenied = APMConsentSettingsUtil::isAdUserDataDenied();
  if (database) {
    const auto npa = database->userAttributeWithName("_npa", nullptr);
    // A null database, an empty result or a null attribute all leave npaAttribute null.
    if (npa && *npa) consent.npaAttribute = (*npa)->protoUserAttribute();
  }
  return consent;
}

bool APMRemoteConfigBundleConsent::isDMARegion() const { return config_->isDMARegion(); }

std::set<std::string> APMRemoteConfigBundleConsent::corePlatformServices() const {
  return APMEventConfigQueries::corePlatformServices(*config_);
}

void APMRegateQueuedBundle(APMPBMeasurementBundle& bundle, const APMUploadConsent& now, APMIdentity& identity,
                           const APMBundleConsentConfig& config, bool overwrite) {
  // These values are captured before anything changes, because the calls below may rewrite the
  // field.
  const bool hadLimitedAdTracking = NANOHasField(bundle, Bundle::kLimitedAdTracking);
  const bool limitedAdTrackingBefore = hadLimitedAdTracking && NANOGetBool(bundle, Bundle::kLimitedAdTracking);

  if (overwrite) {
    // Denials of the moment join the stored signals; nothing the stored signals deny is lifted.
    const std::optional<std::string> stored =
        NANOHasField(bundle, Bundle::kConsentSignals) ? NANOGetString(bundle, Bundle::kConsentSignals) : std::nullopt;
    const std::string_view storedView = stored ? std::string_view(*stored) : std::string_view();
    // Current signals shorter than 4 add nothing, and the stored string stays as it is. Example:
    // stored "G111" and current "G101" deny position 2 only now, so merged becomes "G101" and is
    // written together with the current diagnostics.
    if (now.signals.size() >= 4) {
      std::string merged = storedView.size() >= 4 ? std::string(storedView) : now.signals;
      bool added = false;
      for (size_t position : {kAdStoragePosition, kAnalyticsStoragePosition}) {
        if (deniesAt(now.signals, position) && !deniesAt(storedView, position)) {
          merged[position] = now.signals[position];
          added = true;
        }
      }
      if (added) {
        NANOSetString(bundle, Bundle::kConsentSignals, merged);
        NANOSetString(bundle, Bundle::kConsentDiagnostics, now.diagnostics);
      }
    }
    // A tracking authorisation withdrawn since the bundle was written.
    if (identity.iOS14OrAbove() && NANOHasField(bundle, Bundle::kAppleConsentStatus) &&
        NANOGetInt32(bundle, Bundle::kAppleConsentStatus) == kAPMAppleConsentStatusAuthorized) {
      const int64_t status = identity.appleConsentStatus();
      // A stored "authorised" is replaced only by a status that is neither authorised nor
      // no-ad-support, and only on iOS 14 or later.
      if (status != kAPMAppleConsentStatusAuthorized && status != kAPMAppleConsentStatusNoAdSupport) {
        NANOSetInt32(bundle, Bundle::kAppleConsentStatus, static_cast<int32_t>(status));
      }
    }
    const auto storedNPA = APMBundleNPAUserAttribute(bundle);
    // Only an existing "_npa" that does not refuse is raised to the refusing one. A bundle with no
    // "_npa" is handled after the removal pass.
    if (storedNPA && !refusesPersonalisedAds(storedNPA) && refusesPersonalisedAds(now.npaAttribute)) {
      storeNPA(bundle, now.npaAttribute);
    }
  }

  // Removal only: identifiers that the stored or the current consent forbid go, none is filled in.
  APMApplyConsentSignalsToBundle(bundle, now.signals, now.idfaGate, identity, false);
  APMApplyConsentDiagnosticsToBundle(bundle, now.diagnostics, now.adUserDataDenied, nullptr, config, false);
  // This runs after the removal calls and only with a refusing attribute, so an "_npa" added at
  // upload is always 1.
  if (!APMBundleNPAUserAttribute(bundle) && refusesPersonalisedAds(now.npaAttribute)) storeNPA(bundle, now.npaAttribute);

  // Limited ad tracking may turn on, never off, and never appears as off.
  if (limitedAdTrackingBefore) {
    NANOSetBool(bundle, Bundle::kLimitedAdTracking, true);
  } else if (!hadLimitedAdTracking && NANOHasField(bundle, Bundle::kLimitedAdTracking) &&
             !NANOGetBool(bundle, Bundle::kLimitedAdTracking)) {
    NANOClearField(bundle, Bundle::kLimitedAdTracking);
  }
}
