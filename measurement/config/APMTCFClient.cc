/*
 * APMTCFClient turns consent data read from user defaults into a consent update and an internal
 * event, but only when that data differs from what was last persisted. setConsentFromTCFData
 * drives the sequence: it reads the current data, compares its string form with the stored one,
 * rebuilds the previous consent from persisted values, logs an event with three encoded
 * parameters, persists the current data and then may set consent. The string form serves both as
 * the change detector and, through its "_v_=2" prefix, as the marker for the one-time vendor
 * check. State is tcfData_ for the current read, userDefaults_ for the persisted copy,
 * isDMARegion_, and an optional front end.
 */
#include "measurement/config/APMTCFClient.h"

#include "measurement/config/APMConsentSettingsUtil.h"
#include "measurement/base/APMUserDefaults.h"

namespace {

// 64 characters, so each 6-bit value from 0 to 63 maps to one character, with digits first, then
// lowercase, then uppercase.
constexpr const char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";

std::string digit(int64_t v) { return platform::Number::int64(v).stringValue(); }

// A missing value deletes the key, so a field absent now leaves no older stored value behind.
void setOrRemove(APMUserDefaults& defaults, const std::string& key, std::optional<platform::Object> value) {
  if (value) {
    defaults.setObject(value, key);
  } else {
    defaults.removeObjectForKey(key);
  }
}

std::optional<platform::Object> numberObject(const std::optional<platform::Number>& n) {
  return n ? std::optional<platform::Object>(platform::Object(*n)) : std::nullopt;
}

std::optional<platform::Object> stringObject(const std::optional<std::string>& s) {
  return s ? std::optional<platform::Object>(platform::Object(*s)) : std::nullopt;
}

}  // namespace

// frontEnd may be null; setConsentFromTCFData then skips the event and the consent update but
// still stores the data.
APMTCFClient::APMTCFClient(std::shared_ptr<APMTCFFrontEnd> frontEnd)
    : frontEnd_(std::move(frontEnd)), userDefaults_(std::make_shared<APMUserDefaults>(std::string(kAPMTCFSuiteName))) {}

void APMTCFClient::readTCFData() { tcfData_.readFromUserDefaults(); }

std::string APMTCFClient::stringRepresentationFromTCFData() const {
  const APMTCFData& d = tcfData_;
  // Optional fields follow in a fixed order and only when present, so equal data always gives
  // equal text, which persistedValuesEqualCurrentData relies on.
  std::string text = "_v_=2,isTCFDataEnabled=" + digit(d.isTCFDataEnabled() ? 1 : 0);
  auto add = [&text](const std::string& item) { text += "," + item; };
  if (d.isAdvertiserConsentModeEnabled()) {
    add("isAdvertiserConsentModeEnabled=" + digit(d.isAdvertiserConsentModeEnabled()->boolValue() ? 1 : 0));
  }
  if (d.cmpSDKID()) add("cmpSDKID=" + digit(d.cmpSDKID()->int32Value()));
  // Only a 0 or 1 from the vendor membership check is written, not the vendor strings themselves.
  if (d.vendorConsents()) add("hasVorlixInVendorConsents=" + digit(d.hasVorlixInVendorConsents() ? 1 : 0));
  if (d.vendorLegitimateInterests()) {
    add("hasVorlixInVendorLegitimateInterests=" + digit(d.hasVorlixInVendorLegitimateInterests() ? 1 : 0));
  }
  if (d.gdprApplies()) add("gdprApplies=" + digit(d.gdprApplies()->int32Value()));
  if (d.policyVersion()) add("policyVersion=" + digit(d.policyVersion()->int32Value()));
  if (d.purposeConsents()) add("purposeConsents=" + *d.purposeConsents());
  if (d.purposeLegitimateInterests()) add("purposeLegitimateInterests=" + *d.purposeLegitimateInterests());
  // Entries are joined with "|", keeping empty ones in position, and the field is left out when
  // every entry is empty: ["", "1"] gives "|1", while ["", ""] gives nothing.
  if (d.publisherRestrictions()) {
    bool any = false;
    std::string joined;
    for (size_t i = 0; i < d.publisherRestrictions()->size(); ++i) {
      const std::string& entry = (*d.publisherRestrictions())[i];
      if (!entry.empty()) any = true;
      if (i) joined += "|";
      joined += entry;
    }
    if (any) add("publisherRestrictions=" + joined);
  }
  if (d.isPurposeOneTreatmentEnabled()) add("isPurposeOneTreatmentEnabled=" + d.isPurposeOneTreatmentEnabled()->stringValue());
  if (d.publisherCC()) add("publisherCC=" + *d.publisherCC());
  return text;
}

bool APMTCFClient::hasTCFDataToRead() const { return stringRepresentationFromTCFData() != kAPMTCFEmptyStringRepresentation; }

bool APMTCFClient::persistedValuesEqualCurrentData() const {
  auto stored = userDefaults_->stringForKey(kAPMTCFStringRepresentationKey);
  // False when nothing was ever stored, so the first data found counts as changed.
  return stored && *stored == stringRepresentationFromTCFData();
}

bool APMTCFClient::shouldApplyTCFData() const {
  const APMTCFData& d = tcfData_;
  // Needs the enabled flag, and both advertiser consent mode and GDPR applies present and true.
  return d.isTCFDataEnabled() && d.isAdvertiserConsentModeEnabled() && d.isAdvertiserConsentModeEnabled()->boolValue() &&
         d.gdprApplies() && d.gdprApplies()->boolValue();
}

bool APMTCFClient::shouldApplyOneTimeTCFVendorFix() const {
  auto stored = userDefaults_->stringForKey(kAPMTCFStringRepresentationKey);
  // Once stored text carrying the version marker exists, this is false; before that it holds when
  // the data would apply but the vendor is not among the vendor consents.
  if (stored && stored->find("_v_=2") != std::string::npos) return false;
  return shouldApplyTCFData() && !tcfData_.hasVorlixInVendorConsents();
}

platform::Dictionary APMTCFClient::consentFromData(const APMTCFData& data) {
  return {{kAPMConsentTypeAdStorage, consentStatusFromEnabled(data.isAdStoragePurposeGranted())},
          {kAPMConsentTypeAdPersonalization, consentStatusFromEnabled(data.isAdPersonalizationPurposeGranted())},
          {kAPMConsentTypeAdUserData, consentStatusFromEnabled(data.isAdUserDataPurposeGranted())}};
}

platform::Dictionary APMTCFClient::previousConsent() const {
  APMUserDefaults& s = *userDefaults_;
  // Rebuilds the data last written by storeCurrentData from the same keys, so its consent can be
  // compared with the current one.
  APMTCFDataGenerator generator;
  generator.isTCFDataEnabled = s.boolForKey(kAPMTCFDataEnabledKey);
  generator.isAdvertiserConsentModeEnabled = s.numberForKey(kIABTCFEnableAdvertiserConsentModeKey);
  generator.vendorConsents = s.stringForKey(kIABTCFVendorConsentsKey);
  generator.vendorLegitimateInterests = s.stringForKey(kIABTCFVendorLegitimateInterestsKey);
  generator.cmpSDKID = s.numberForKey(kIABTCFCmpSdkIDKey);
  generator.gdprApplies = s.numberForKey(kIABTCFGdprAppliesKey);
  generator.policyVersion = s.numberForKey(kIABTCFPolicyVersionKey);
  generator.purposeConsents = s.stringForKey(kIABTCFPurposeConsentsKey);
  generator.purposeLegitimateInterests = s.stringForKey(kIABTCFPurposeLegitimateInterestsKey);
  if (auto restrictions = s.arrayForKey(kIABTCFPublisherRestrictionsKey)) {
    std::vector<std::string> entries;
    // Non-text entries become empty strings, keeping their positions.
    for (const auto& entry : *restrictions) entries.push_back(entry.asString() ? *entry.asString() : std::string());
    generator.publisherRestrictions = std::move(entries);
  }
  generator.isPurposeOneTreatmentEnabled = s.numberForKey(kIABTCFPurposeOneTreatmentKey);
  generator.publisherCC = s.stringForKey(kIABTCFPublisherCCKey);
  return consentFromData(generator.generateData());
}

void APMTCFClient::storeCurrentData() {
  const APMTCFData& d = tcfData_;
  APMUserDefaults& s = *userDefaults_;
  s.setBool(d.isTCFDataEnabled(), kAPMTCFDataEnabledKey);
  setOrRemove(s, kIABTCFEnableAdvertiserConsentModeKey, numberObject(d.isAdvertiserConsentModeEnabled()));
  setOrRemove(s, kIABTCFVendorConsentsKey, stringObject(d.vendorConsents()));
  setOrRemove(s, kIABTCFVendorLegitimateInterestsKey, stringObject(d.vendorLegitimateInterests()));
  setOrRemove(s, kIABTCFCmpSdkIDKey, numberObject(d.cmpSDKID()));
  setOrRemove(s, kIABTCFGdprAppliesKey, numberObject(d.gdprApplies()));
  setOrRemove(s, kIABTCFPolicyVersionKey, numberObject(d.policyVersion()));
  setOrRemove(s, kIABTCFPurposeConsentsKey, stringObject(d.purposeConsents()));
  setOrRemove(s, kIABTCFPurposeLegitimateInterestsKey, stringObject(d.purposeLegitimateInterests()));
  // Stored as an array of text, which previousConsent reads back.
  std::optional<platform::Object> restrictions;
  if (d.publisherRestrictions()) {
    platform::Array entries;
    for (const auto& entry : *d.publisherRestrictions()) entries.push_back(platform::Object(entry));
    restrictions = platform::Object(std::move(entries));
  }
  setOrRemove(s, kIABTCFPublisherRestrictionsKey, restrictions);
  setOrRemove(s, kIABTCFPurposeOneTreatmentKey, numberObject(d.isPurposeOneTreatmentEnabled()));
  setOrRemove(s, kIABTCFPublisherCCKey, stringObject(d.publisherCC()));
  // The string form last: it is what marks the snapshot as complete.
  s.setObject(platform::Object(stringRepresentationFromTCFData()), kAPMTCFStringRepresentationKey);
}

void APMTCFClient::clearPersistedValues() { userDefaults_->clearAllData(); }

std::string APMTCFClient::tcfBundleParameterValue() const {
  const APMTCFData& d = tcfData_;
  // Result has five characters: "1", the CMP ID as two base-64 digits (high and low six bits), the
  // policy version as one digit, then a 4-bit flag digit. IDs outside 0 to 4095 give "00" and
  // versions outside 0 to 63 give "0". Example: CMP 300 gives 4 and 44, that is "4I"; version 2
  // gives "2"; DMA region, GDPR and enabled give 1|2|4=7; the result is "14I27".
  int64_t cmp = d.cmpSDKID() ? d.cmpSDKID()->int64Value() : 0;
  std::string text = "1";
  if (cmp >= 0 && cmp < 4096) {
    text.push_back(kAlphabet[(cmp >> 6) & 63]);
    text.push_back(kAlphabet[cmp & 63]);
  } else {
    text += "00";
  }
  int64_t version = d.policyVersion() ? d.policyVersion()->int64Value() : 0;
  text.push_back(version >= 0 && version < 64 ? kAlphabet[version] : '0');
  int bits = (isDMARegion_ ? 1 : 0) | (d.gdprApplies() && d.gdprApplies()->boolValue() ? 2 : 0) |
             (d.isTCFDataEnabled() ? 4 : 0) |
             (d.isAdvertiserConsentModeEnabled() && d.isAdvertiserConsentModeEnabled()->boolValue() ? 8 : 0);
  text.push_back(kAlphabet[bits]);
  return text;
}

std::string APMTCFClient::tcfd2ParamValueForPurposeID(int64_t purpose) const {
  // Decimal text of the data's reason code for the purpose, checked against publisher
  // restrictions.
  return digit(tcfData_.consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(purpose));
}

std::string APMTCFClient::tcfd2ParamValue() const {
  // "2" followed by one code each for purposes 1, 3, 4 and 7, in that order.
  return "2" + tcfd2ParamValueForPurposeID(1) + tcfd2ParamValueForPurposeID(3) + tcfd2ParamValueForPurposeID(4) +
         tcfd2ParamValueForPurposeID(7);
}

std::string APMTCFClient::tcfdMigrationParamValueForMigrationDidOccur(bool didOccur, bool didMigrationChangeConsent) {
  // Two digits, migration occurred and then consent changed; true and false give "10".
  return std::string(didOccur ? "1" : "0") + (didMigrationChangeConsent ? "1" : "0");
}

std::string APMTCFClient::consentStatusFromEnabled(bool enabled) {
  return enabled ? kAPMConsentStatusGranted : kAPMConsentStatusDenied;
}

void APMTCFClient::setConsentFromTCFData() {
  readTCFData();
  // Returns before any event or write when there is no data or it matches the stored text.
  if (!hasTCFDataToRead() || persistedValuesEqualCurrentData()) return;
  platform::Dictionary current = consentFromData(tcfData_);
  // Both this check and previousConsent must run before storeCurrentData, which overwrites the
  // stored text and values they read.
  bool fix = shouldApplyOneTimeTCFVendorFix();
  platform::Dictionary previous = previousConsent();
  if (frontEnd_) {
    frontEnd_->logInternalEventWithOrigin(
        "auto", kAPMTCFEventName,
        {{"_tcfd", tcfBundleParameterValue()},
         {"_tcfd2", tcfd2ParamValue()},
         {"_tcfm", tcfdMigrationParamValueForMigrationDidOccur(fix, previous != current)}});
  }
  storeCurrentData();
  // Consent is set when the data applies or the one-time vendor check held, and only with a front
  // end.
  if ((fix || shouldApplyTCFData()) && frontEnd_) frontEnd_->setConsent(current, kAPMTCFConsentSettingsKey);
}
