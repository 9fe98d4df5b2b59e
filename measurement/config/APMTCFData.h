// The IAB TCF (version 2) values that a consent tool writes into the app's standard preferences
// under the "IABTCF_" keys, as one reading, and what the engine derives from them: the legal basis
// and consent reason of each purpose for this SDK's own vendor entry, and the three advertising
// consent types.
//
// APMTCFData reads the values (readFromUserDefaults) or takes them as given (the all-values
// initialiser, used for the stored snapshot). Numbers are read only when stored as numbers and
// strings only when stored as strings; anything else reads as absent. Bit strings hold "0"/"1"
// per purpose (purpose p at index p - 1) or per vendor (vendor v at index v - 1); a missing or
// short string reads as bits off. The consent tool has already decoded the TC string into these
// keys: nothing here decodes one.
#ifndef MEASUREMENT_CONFIG_APMTCFDATA_H_
#define MEASUREMENT_CONFIG_APMTCFDATA_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/object.h"

class APMUserDefaults;

// This SDK's own entry in the IAB global vendor list (a build-time constant).
inline constexpr int64_t kAPMTCFVendorID = 891;
inline constexpr int kAPMTCFPublisherRestrictionCount = 10;

inline constexpr const char* kAPMTCFDataEnabledKey = "VORLIX_ANALYTICS_TCF_DATA_ENABLED";
inline constexpr const char* kIABTCFEnableAdvertiserConsentModeKey = "IABTCF_EnableAdvertiserConsentMode";
inline constexpr const char* kIABTCFVendorConsentsKey = "IABTCF_VendorConsents";
inline constexpr const char* kIABTCFVendorLegitimateInterestsKey = "IABTCF_VendorLegitimateInterests";
inline constexpr const char* kIABTCFCmpSdkIDKey = "IABTCF_CmpSdkID";
inline constexpr const char* kIABTCFGdprAppliesKey = "IABTCF_gdprApplies";
inline constexpr const char* kIABTCFPolicyVersionKey = "IABTCF_PolicyVersion";
inline constexpr const char* kIABTCFPurposeConsentsKey = "IABTCF_PurposeConsents";
inline constexpr const char* kIABTCFPurposeLegitimateInterestsKey = "IABTCF_PurposeLegitimateInterests";
inline constexpr const char* kIABTCFPublisherRestrictionsKey = "IABTCF_PublisherRestrictions";
inline constexpr const char* kIABTCFPurposeOneTreatmentKey = "IABTCF_PurposeOneTreatment";
inline constexpr const char* kIABTCFPublisherCCKey = "IABTCF_PublisherCC";

enum APMTCFPublisherRestrictionType : int64_t {
  kAPMTCFPublisherRestrictionNotAllowed = 0,
  kAPMTCFPublisherRestrictionRequireConsent = 1,
  kAPMTCFPublisherRestrictionRequireLegitimateInterest = 2,
  kAPMTCFPublisherRestrictionNone = 3,
};

enum APMTCFLegalBasis : int64_t {
  kAPMTCFLegalBasisNone = 0,
  kAPMTCFLegalBasisRestricted = 1,
  kAPMTCFLegalBasisConsent = 2,
  kAPMTCFLegalBasisLegitimateInterest = 3,
};

enum APMTCFConsentReason : int64_t {
  kAPMTCFConsentReasonGranted = 1,
  kAPMTCFConsentReasonNotAllowed = 3,
  kAPMTCFConsentReasonNoVendorConsent = 4,
  kAPMTCFConsentReasonNoVendorLegitimateInterest = 5,
  kAPMTCFConsentReasonNoPurposeConsent = 6,
  kAPMTCFConsentReasonNoPurposeLegitimateInterest = 7,
  kAPMTCFConsentReasonRestricted = 8,
};

// The purposes this SDK registers for: consent {1, 3, 4}; legitimate interest {2, 7, 9, 10}, all
// of them flexible.
class APMTCFRegistration {
 public:
  static const APMTCFRegistration& sharedInstance();
  bool hasConsentForPurposeID(int64_t purpose) const { return consent_.count(purpose) > 0; }
  bool hasLegitimateInterestForPurposeID(int64_t purpose) const { return legitimateInterest_.count(purpose) > 0; }
  bool hasFlexibleLegitimateInterestForPurposeID(int64_t purpose) const { return flexible_.count(purpose) > 0; }

 private:
  APMTCFRegistration() = default;
  std::set<int64_t> consent_ = {1, 3, 4};
  std::set<int64_t> legitimateInterest_ = {2, 7, 9, 10};
  std::set<int64_t> flexible_ = {2, 7, 9, 10};
};

class APMTCFData {
 public:
  // The standard preferences, the Info.plist switch, every value absent.
  APMTCFData();
  // Every value as given; reads neither the Info.plist nor the preferences.
  APMTCFData(bool isTCFDataEnabled, std::optional<platform::Number> isAdvertiserConsentModeEnabled,
             std::optional<std::string> vendorConsents, std::optional<std::string> vendorLegitimateInterests,
             std::optional<platform::Number> cmpSDKID, std::optional<platform::Number> gdprApplies,
             std::optional<platform::Number> policyVersion, std::optional<std::string> purposeConsents,
             std::optional<std::string> purposeLegitimateInterests,
             std::optional<std::vector<std::string>> publisherRestrictions,
             std::optional<platform::Number> isPurposeOneTreatmentEnabled, std::optional<std::string> publisherCC);

  void readFromUserDefaults();
  // "VORLIX_ANALYTICS_TCF_DATA_ENABLED": absent YES, a number its boolValue, anything else NO.
  static bool readTCFDataEnabledStateFromPlist();

  bool isTCFDataEnabled() const { return isTCFDataEnabled_; }
  const std::optional<platform::Number>& isAdvertiserConsentModeEnabled() const { return advertiserConsentMode_; }
  const std::optional<std::string>& vendorConsents() const { return vendorConsents_; }
  const std::optional<std::string>& vendorLegitimateInterests() const { return vendorLegitimateInterests_; }
  const std::optional<platform::Number>& cmpSDKID() const { return cmpSDKID_; }
  const std::optional<platform::Number>& gdprApplies() const { return gdprApplies_; }
  const std::optional<platform::Number>& policyVersion() const { return policyVersion_; }
  const std::optional<std::string>& purposeConsents() const { return purposeConsents_; }
  const std::optional<std::string>& purposeLegitimateInterests() const { return purposeLegitimateInterests_; }
  const std::optional<std::vector<std::string>>& publisherRestrictions() const { return publisherRestrictions_; }
  const std::optional<platform::Number>& isPurposeOneTreatmentEnabled() const { return purposeOneTreatment_; }
  const std::optional<std::string>& publisherCC() const { return publisherCC_; }

  bool hasVorlixInVendorConsents() const;
  bool hasVorlixInVendorLegitimateInterests() const;
  bool canAccessAdUserDataPurpose() const;
  bool isAdStoragePurposeGranted() const;
  bool isAdPersonalizationPurposeGranted() const;
  bool isAdUserDataPurposeGranted() const;
  bool isPurposeGrantedWithRestrictionCheckForPurposeID(int64_t purpose) const;
  int64_t consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(int64_t purpose) const;
  int64_t legalBasisCheckFromPurposeID(int64_t purpose) const;
  int64_t publisherRestrictionForPurposeID(int64_t purpose) const;
  static int64_t publisherRestrictionTypeFromString(const std::string& restriction);
  bool isPurposeOneGrantedWithSpecialTreatment() const;

 private:
  bool isTCFDataEnabled_ = true;
  std::optional<platform::Number> advertiserConsentMode_;
  std::optional<std::string> vendorConsents_;
  std::optional<std::string> vendorLegitimateInterests_;
  std::optional<platform::Number> cmpSDKID_;
  std::optional<platform::Number> gdprApplies_;
  std::optional<platform::Number> policyVersion_;
  std::optional<std::string> purposeConsents_;
  std::optional<std::string> purposeLegitimateInterests_;
  std::optional<std::vector<std::string>> publisherRestrictions_;
  std::optional<platform::Number> purposeOneTreatment_;
  std::optional<std::string> publisherCC_;
};

// The same twelve values as plain fields; generateData() makes an APMTCFData of them.
struct APMTCFDataGenerator {
  bool isTCFDataEnabled = false;
  std::optional<platform::Number> isAdvertiserConsentModeEnabled;
  std::optional<std::string> vendorConsents;
  std::optional<std::string> vendorLegitimateInterests;
  std::optional<platform::Number> cmpSDKID;
  std::optional<platform::Number> gdprApplies;
  std::optional<platform::Number> policyVersion;
  std::optional<std::string> purposeConsents;
  std::optional<std::string> purposeLegitimateInterests;
  std::optional<std::vector<std::string>> publisherRestrictions;
  std::optional<platform::Number> isPurposeOneTreatmentEnabled;
  std::optional<std::string> publisherCC;

  APMTCFData generateData() const;
};

#endif  // MEASUREMENT_CONFIG_APMTCFDATA_H_
