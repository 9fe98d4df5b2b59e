/*
 * Turns the IAB TCF preference values into grant decisions for individual purposes.
 * readFromUserDefaults takes one raw reading of every key, keeping only this SDK's character of
 * each publisher restriction string. A purpose's decision first picks a legal basis from that
 * restriction and the shared APMTCFRegistration. It then checks the matching vendor bit and
 * purpose bit. The ad_storage, ad_personalization and ad_user_data checks combine purposes 1, 3, 4
 * and 7 from these decisions.
 */
#include "measurement/config/APMTCFData.h"

#include "measurement/base/APMUserDefaults.h"
#include "measurement/base/NSString+Bit.h"
#include "platform/foundation/bundle.h"

namespace {

// A missing string counts as a cleared bit, so absent keys never grant anything.
bool bitAt(const std::optional<std::string>& bits, int64_t index) {
  return bits && isBitEnabledAtIndex(*bits, index);
}

// A missing number counts as false.
bool numberIsTrue(const std::optional<platform::Number>& number) { return number && number->boolValue(); }

}  // namespace

const APMTCFRegistration& APMTCFRegistration::sharedInstance() {
  // The registration is created on first use and never destroyed, so it stays valid during static
  // destruction.
  static const auto* registration = new APMTCFRegistration();
  return *registration;
}

// The default constructor reads only the Info.plist switch. All TCF fields stay empty until
// readFromUserDefaults runs.
APMTCFData::APMTCFData() : isTCFDataEnabled_(readTCFDataEnabledStateFromPlist()) {}

APMTCFData::APMTCFData(bool isTCFDataEnabled, std::optional<platform::Number> isAdvertiserConsentModeEnabled,
                       std::optional<std::string> vendorConsents, std::optional<std::string> vendorLegitimateInterests,
                       std::optional<platform::Number> cmpSDKID, std::optional<platform::Number> gdprApplies,
                       std::optional<platform::Number> policyVersion, std::optional<std::string> purposeConsents,
                       std::optional<std::string> purposeLegitimateInterests,
                       std::optional<std::vector<std::string>> publisherRestrictions,
                       std::optional<platform::Number> isPurposeOneTreatmentEnabled,
                       std::optional<std::string> publisherCC)
    : isTCFDataEnabled_(isTCFDataEnabled),
      advertiserConsentMode_(std::move(isAdvertiserConsentModeEnabled)),
      vendorConsents_(std::move(vendorConsents)),
      vendorLegitimateInterests_(std::move(vendorLegitimateInterests)),
      cmpSDKID_(std::move(cmpSDKID)),
      gdprApplies_(std::move(gdprApplies)),
      policyVersion_(std::move(policyVersion)),
      purposeConsents_(std::move(purposeConsents)),
      purposeLegitimateInterests_(std::move(purposeLegitimateInterests)),
      publisherRestrictions_(std::move(publisherRestrictions)),
      purposeOneTreatment_(std::move(isPurposeOneTreatmentEnabled)),
      publisherCC_(std::move(publisherCC)) {}

// A missing key means enabled. A key that is present but not a number, such as a string, means
// disabled, as does a number that is false.
bool APMTCFData::readTCFDataEnabledStateFromPlist() {
  auto value = platform::Bundle::main()->objectForInfoDictionaryKey(kAPMTCFDataEnabledKey);
  if (!value) return true;
  return value->isNumber() && value->boolValue();
}

// Overwrites every field with the current preference value. Keys that are absent, or that hold the
// wrong type (the test's string "300" for the CMP ID), become empty.
void APMTCFData::readFromUserDefaults() {
  auto defaults = APMUserDefaults::sharedUserDefaults();
  advertiserConsentMode_ = defaults->numberForKey(kIABTCFEnableAdvertiserConsentModeKey);
  vendorConsents_ = defaults->stringForKey(kIABTCFVendorConsentsKey);
  vendorLegitimateInterests_ = defaults->stringForKey(kIABTCFVendorLegitimateInterestsKey);
  cmpSDKID_ = defaults->numberForKey(kIABTCFCmpSdkIDKey);
  gdprApplies_ = defaults->numberForKey(kIABTCFGdprAppliesKey);
  policyVersion_ = defaults->numberForKey(kIABTCFPolicyVersionKey);
  purposeConsents_ = defaults->stringForKey(kIABTCFPurposeConsentsKey);
  purposeLegitimateInterests_ = defaults->stringForKey(kIABTCFPurposeLegitimateInterestsKey);
  std::vector<std::string> restrictions;
  restrictions.reserve(kAPMTCFPublisherRestrictionCount);
  // Builds exactly kAPMTCFPublisherRestrictionCount entries, so purpose p's restriction is at
  // index p - 1 even when a key is missing.
  for (int purpose = 1; purpose <= kAPMTCFPublisherRestrictionCount; ++purpose) {
    auto text = defaults->stringForKey(std::string(kIABTCFPublisherRestrictionsKey) + platform::Number::int64(purpose).stringValue());
    // The one character at this SDK's vendor position, or "" when the string does not reach it.
    size_t index = static_cast<size_t>(kAPMTCFVendorID - 1);
    // An absent key or a string that is too short both give "", which later maps to no
    // restriction.
    restrictions.push_back(text && text->size() > index ? text->substr(index, 1) : std::string());
  }
  publisherRestrictions_ = std::move(restrictions);
  purposeOneTreatment_ = defaults->numberForKey(kIABTCFPurposeOneTreatmentKey);
  publisherCC_ = defaults->stringForKey(kIABTCFPublisherCCKey);
}

// The vendor strings are 1-based by vendor ID, so this SDK's bit is at index kAPMTCFVendorID - 1.
bool APMTCFData::hasVorlixInVendorConsents() const { return bitAt(vendorConsents_, kAPMTCFVendorID - 1); }

bool APMTCFData::hasVorlixInVendorLegitimateInterests() const {
  return bitAt(vendorLegitimateInterests_, kAPMTCFVendorID - 1);
}

// A missing policy version denies ad user data. Version 2 gives false, and versions 4 and 64 give
// true.
bool APMTCFData::canAccessAdUserDataPurpose() const { return policyVersion_ && policyVersion_->int64Value() >= 4; }

bool APMTCFData::isAdStoragePurposeGranted() const { return isPurposeGrantedWithRestrictionCheckForPurposeID(1); }

bool APMTCFData::isAdPersonalizationPurposeGranted() const {
  // Both purpose 3 and purpose 4 must be granted.
  return isPurposeGrantedWithRestrictionCheckForPurposeID(3) && isPurposeGrantedWithRestrictionCheckForPurposeID(4);
}

bool APMTCFData::isAdUserDataPurposeGranted() const {
  // Needs policy version 4 or higher, plus purposes 1 and 7.
  return canAccessAdUserDataPurpose() && isPurposeGrantedWithRestrictionCheckForPurposeID(1) &&
         isPurposeGrantedWithRestrictionCheckForPurposeID(7);
}

bool APMTCFData::isPurposeGrantedWithRestrictionCheckForPurposeID(int64_t purpose) const {
  return consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(purpose) == kAPMTCFConsentReasonGranted;
}

bool APMTCFData::isPurposeOneGrantedWithSpecialTreatment() const {
  // Requires both the treatment flag and a publisher CC of exactly "CH". A reading with "DE" or no
  // CC falls back to the normal consent check.
  return numberIsTrue(purposeOneTreatment_) && publisherCC_ == std::string("CH");
}

int64_t APMTCFData::consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(int64_t purpose) const {
  // The returned reason is kAPMTCFConsentReasonGranted only after both the vendor check and the
  // purpose check pass. Any other outcome is a specific denial reason, which callers compare
  // against Granted.
  switch (legalBasisCheckFromPurposeID(purpose)) {
    case kAPMTCFLegalBasisLegitimateInterest:
      if (!hasVorlixInVendorLegitimateInterests()) return kAPMTCFConsentReasonNoVendorLegitimateInterest;
      return bitAt(purposeLegitimateInterests_, purpose - 1) ? kAPMTCFConsentReasonGranted
                                                             : kAPMTCFConsentReasonNoPurposeLegitimateInterest;
    case kAPMTCFLegalBasisConsent:
      // With the CH treatment, purpose 1 ignores its purpose-consent bit but still needs this
      // SDK's vendor consent. For example, "0111111111" still grants purpose 1.
      if (purpose == 1 && isPurposeOneGrantedWithSpecialTreatment() && hasVorlixInVendorConsents()) {
        return kAPMTCFConsentReasonGranted;
      }
      if (!hasVorlixInVendorConsents()) return kAPMTCFConsentReasonNoVendorConsent;
      return bitAt(purposeConsents_, purpose - 1) ? kAPMTCFConsentReasonGranted : kAPMTCFConsentReasonNoPurposeConsent;
    case kAPMTCFLegalBasisRestricted:
      return kAPMTCFConsentReasonRestricted;
    default:
      // A legal basis of none, for example from restriction "0", ends here as not allowed.
      return kAPMTCFConsentReasonNotAllowed;
  }
}

// Restriction "0" forbids the purpose before the registration is consulted. A restriction that
// asks for the other basis switches to it only if the registration marks the purpose as flexible;
// otherwise the purpose becomes restricted and is never granted.
int64_t APMTCFData::legalBasisCheckFromPurposeID(int64_t purpose) const {
  const auto& registration = APMTCFRegistration::sharedInstance();
  int64_t restriction = publisherRestrictionForPurposeID(purpose);
  if (restriction == kAPMTCFPublisherRestrictionNotAllowed) return kAPMTCFLegalBasisNone;
  bool flexible = registration.hasFlexibleLegitimateInterestForPurposeID(purpose);
  if (registration.hasConsentForPurposeID(purpose)) {
    if (restriction == kAPMTCFPublisherRestrictionRequireLegitimateInterest) {
      return flexible ? kAPMTCFLegalBasisLegitimateInterest : kAPMTCFLegalBasisRestricted;
    }
    return kAPMTCFLegalBasisConsent;
  }
  if (registration.hasLegitimateInterestForPurposeID(purpose)) {
    if (restriction == kAPMTCFPublisherRestrictionRequireConsent) {
      return flexible ? kAPMTCFLegalBasisConsent : kAPMTCFLegalBasisRestricted;
    }
    return kAPMTCFLegalBasisLegitimateInterest;
  }
  // A purpose the registration lists under neither basis has no legal basis.
  return kAPMTCFLegalBasisNone;
}

int64_t APMTCFData::publisherRestrictionForPurposeID(int64_t purpose) const {
  // Purposes outside 1..size, or a reading without restrictions (such as the default
  // constructor's), have no restriction.
  if (!publisherRestrictions_ || purpose < 1 || purpose > static_cast<int64_t>(publisherRestrictions_->size())) {
    return kAPMTCFPublisherRestrictionNone;
  }
  return publisherRestrictionTypeFromString((*publisherRestrictions_)[static_cast<size_t>(purpose - 1)]);
}

// Only "0", "1" and "2" mean anything. "", "3" and any other string mean no restriction.
int64_t APMTCFData::publisherRestrictionTypeFromString(const std::string& restriction) {
  if (restriction == "0") return kAPMTCFPublisherRestrictionNotAllowed;
  if (restriction == "1") return kAPMTCFPublisherRestrictionRequireConsent;
  if (restriction == "2") return kAPMTCFPublisherRestrictionRequireLegitimateInterest;
  return kAPMTCFPublisherRestrictionNone;
}

APMTCFData APMTCFDataGenerator::generateData() const {
  // Passes every stored field through unchanged, in the constructor's parameter order.
  return APMTCFData(isTCFDataEnabled, isAdvertiserConsentModeEnabled, vendorConsents, vendorLegitimateInterests,
                    cmpSDKID, gdprApplies, policyVersion, purposeConsents, purposeLegitimateInterests,
                    publisherRestrictions, isPurposeOneTreatmentEnabled, publisherCC);
}
