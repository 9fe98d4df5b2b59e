// APMTCFClient: reads the IAB TCF values of the app's preferences, logs the internal event "_tcf"
// whenever the readable values changed since the stored snapshot, stores the new snapshot, and,
// when advertiser consent mode applies (or the one-time vendor fix does), sets the derived consent
// with the TCF source through the front end under the key "consent_settings_tcf".
//
// The snapshot lives in the preferences suite "com.vorlix.kvq.measurement.tcf.userdefaults" and
// survives restarts. An unchanged set of values costs one read of the keys and one string
// comparison: no event, no write.
//
// The front end's two entry points are reached through APMTCFFrontEnd; the engine passes its own.
// All calls come from the engine's worker queue; the client holds no lock.
#ifndef MEASUREMENT_CONFIG_APMTCFCLIENT_H_
#define MEASUREMENT_CONFIG_APMTCFCLIENT_H_

#include <memory>
#include <string>

#include "measurement/config/APMTCFData.h"
#include "platform/foundation/object.h"

class APMUserDefaults;

inline constexpr const char* kAPMTCFStringRepresentationKey = "tcf_StringRepresentation";
inline constexpr const char* kAPMTCFConsentSettingsKey = "consent_settings_tcf";
inline constexpr const char* kAPMTCFEventName = "_tcf";
inline constexpr const char* kAPMTCFEmptyStringRepresentation = "_v_=2,isTCFDataEnabled=1";

// What the client needs of the front end: logging an internal event and setting consent.
class APMTCFFrontEnd {
 public:
  virtual ~APMTCFFrontEnd() = default;
  virtual void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                          const platform::Dictionary& parameters) = 0;
  virtual void setConsent(const platform::Dictionary& consent, const std::string& forKey) = 0;
};

class APMTCFClient {
 public:
  // A null front end drops the event and the consent (nothing else changes).
  explicit APMTCFClient(std::shared_ptr<APMTCFFrontEnd> frontEnd);

  bool isDMARegion() const { return isDMARegion_; }
  void setIsDMARegion(bool isDMARegion) { isDMARegion_ = isDMARegion; }
  const APMTCFData& tcfData() const { return tcfData_; }
  const std::shared_ptr<APMUserDefaults>& userDefaults() const { return userDefaults_; }

  void setConsentFromTCFData();
  void readTCFData();
  bool hasTCFDataToRead() const;
  bool persistedValuesEqualCurrentData() const;
  bool shouldApplyTCFData() const;
  bool shouldApplyOneTimeTCFVendorFix() const;
  // The three consent values of the snapshot (all "denied" without one).
  platform::Dictionary previousConsent() const;
  void storeCurrentData();
  void clearPersistedValues();

  std::string stringRepresentationFromTCFData() const;
  std::string tcfBundleParameterValue() const;
  std::string tcfd2ParamValue() const;
  std::string tcfd2ParamValueForPurposeID(int64_t purpose) const;
  static std::string tcfdMigrationParamValueForMigrationDidOccur(bool didOccur, bool didMigrationChangeConsent);
  static std::string consentStatusFromEnabled(bool enabled);
  // {"ad_storage", "ad_personalization", "ad_user_data"} of a reading.
  static platform::Dictionary consentFromData(const APMTCFData& data);

 private:
  std::shared_ptr<APMTCFFrontEnd> frontEnd_;
  APMTCFData tcfData_;
  std::shared_ptr<APMUserDefaults> userDefaults_;
  bool isDMARegion_ = true;
};

#endif  // MEASUREMENT_CONFIG_APMTCFCLIENT_H_
