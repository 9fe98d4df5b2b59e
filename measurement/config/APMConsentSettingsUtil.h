// APMConsentSettingsUtil: the process-wide consent state, as class-level state: the value of each
// consent type, the remote configuration's defaults, delegations and regional defaults, the source
// that set the current values and one diagnostic digit per type. It answers the questions the
// engine asks before collecting or uploading anything and builds the consent signal ("G1..") and
// diagnostics ("1....") strings. It persists nothing; the engine stores what it sets.
//
// Consent types, in the fixed order of the diagnostics: "ad_storage", "analytics_storage",
// "ad_user_data", "ad_personalization". Values: "granted", "denied", "eu_consent_policy" (use the
// regional default), compared without regard to case; any other value (or a value that is not a
// string) counts as not set everywhere.
//
// Threads. Every read and write of the state holds one lock, so any thread may call any method
// (also from inside another call), and a read made after a write sees the write. Writes are short
// and never call out.
#ifndef MEASUREMENT_CONFIG_APMCONSENTSETTINGSUTIL_H_
#define MEASUREMENT_CONFIG_APMCONSENTSETTINGSUTIL_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/object.h"

inline constexpr const char* kAPMConsentTypeAdStorage = "ad_storage";
inline constexpr const char* kAPMConsentTypeAnalyticsStorage = "analytics_storage";
inline constexpr const char* kAPMConsentTypeAdUserData = "ad_user_data";
inline constexpr const char* kAPMConsentTypeAdPersonalization = "ad_personalization";
inline constexpr const char* kAPMConsentStatusGranted = "granted";
inline constexpr const char* kAPMConsentStatusDenied = "denied";
inline constexpr const char* kAPMConsentStatusEUConsentPolicy = "eu_consent_policy";

// Info.plist keys of the consent defaults.
inline constexpr const char* kAPMDefaultAllowAdStorageKey = "VORLIX_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE";
inline constexpr const char* kAPMDefaultAllowAnalyticsStorageKey = "VORLIX_ANALYTICS_DEFAULT_ALLOW_ANALYTICS_STORAGE";
inline constexpr const char* kAPMDefaultAllowAdUserDataKey = "VORLIX_ANALYTICS_DEFAULT_ALLOW_AD_USER_DATA";
inline constexpr const char* kAPMDefaultAllowAdPersonalizationSignalsKey =
    "VORLIX_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS";

// Who set the current values; a lower code has the higher priority, 5 and 10 rank equal.
enum APMConsentSource : int64_t {
  kAPMConsentSourceTCF = 5,
  kAPMConsentSourceThirdParty = 10,
  kAPMConsentSourceInfoPlist = 20,
  kAPMConsentSourceMeasurementAPI = 30,
  kAPMConsentSourceStartOptions = 40,
  kAPMConsentSourceUnset = 100,
};

// The diagnostic digit of a type.
enum APMConsentDiagnosticSource : int64_t {
  kAPMConsentDiagnosticSourceUnknown = 0,
  kAPMConsentDiagnosticSourceRemoteDefault = 1,
  kAPMConsentDiagnosticSourceDelegated = 2,
  kAPMConsentDiagnosticSourceInfoPlist = 3,
  kAPMConsentDiagnosticSourceStartOptions = 4,
  kAPMConsentDiagnosticSourceAPI = 5,
  kAPMConsentDiagnosticSourceTCF = 7,
  kAPMConsentDiagnosticSourceEUConsentPolicy = 8,
  kAPMConsentDiagnosticSourceNotSet = 9,
};

class APMConsentSettingsUtil {
 public:
  using Settings = std::optional<platform::Dictionary>;

  // Readers (wait for the queue).
  static Settings consentSettings();
  static Settings defaultSettings();
  static Settings delegatedSettings();
  static Settings regionalDefaults();
  static int64_t consentSource();
  static int64_t version();
  static bool isAdStorageDenied();
  static bool isAnalyticsStorageDenied();
  // Own value (regionally resolved), else the delegated type's value, else the remote default.
  static bool isAdUserDataDenied();
  // 1 granted, 0 denied, none when not known.
  static std::optional<int64_t> adPersonalization();
  static std::string consentSignals();
  static std::string consentDiagnostics();
  static std::string description();

  // Writers (queued).
  static void setConsentSettings(const Settings& settings);
  static void setDefaultSettings(const Settings& settings);
  static void setDelegatedSettings(const Settings& settings);
  static void setRegionalDefaults(const Settings& settings);
  static void setConsentSource(int64_t source);
  static void setVersion(int64_t version);
  static void updateSettings(const platform::Dictionary& settings);
  static void updateSettings(const platform::Dictionary& settings, int64_t consentSource);
  static void setDiagnosticSource(int64_t source, const std::string& forConsentType);
  static void unsetAdPersonalization();
  static void clearAllSettings();

  // Utilities (no state of their own).
  static platform::Dictionary consentSettingsFromDictionary(const platform::Dictionary& dictionary);
  static platform::Dictionary consentSettingsFromPlist();
  static bool didAdUserDataConsentChange(bool previousDenial);
  static bool isConsentSourceEqualPriority(int64_t source);
  static bool isConsentSourceHigherPriority(int64_t source);
  // The digit of a source code: 5 -> 7, 10 and 30 -> 5, 20 -> 3, 40 -> 4, others 0.
  static int64_t diagnosticSourceFromConsentSource(int64_t source);

  // Back to the state of a fresh process (no digit table, version 1).
  static void resetForTesting();
};

#endif  // MEASUREMENT_CONFIG_APMCONSENTSETTINGSUTIL_H_
