// APMAnalyticsState: the front end's process-wide state that the engine reads and writes as well:
// the load time and the front-end suite "APMAnalyticsSuiteName" (reset bookkeeping, the deferred
// collection value and the stored consent). The front end (APMAnalytics) derives from it, so these
// are its own class methods; the engine, which lies below the front end, reaches them here.
//
// Keys of the suite:
//   "reset_retry_count"            integer; absent means 0
//   "need_first_open_after_reset"  bool
//   "app_instance_id_after_reset"  string
//   "deferred_analytics_collection" number
//   "consent_settings"             consent of sources 21 and above (the front end's own call)
//   "consent_settings_3p"          consent of sources below 21 other than 5 (the public API)
//   "consent_settings_tcf"         consent of source 5 (the consent-string reader)
//   "consent_source"               integer, the source of the stored consent; absent means 100
//   "consent_settings_on_start"    consent from the start options
//   "deferred_consent_reset"       read and removed only
//
// Consent changes (the priority test, the update of APMConsentSettingsUtil and the persisting of
// the result) run under consentLock(), so two changes from different threads cannot interleave
// and store a result that the consent state does not hold.
//
// Thread-safe: the suite is, and the load time is behind a lock.
#ifndef MEASUREMENT_ENGINE_APMANALYTICSSTATE_H_
#define MEASUREMENT_ENGINE_APMANALYTICSSTATE_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/object.h"

class APMUserDefaults;

inline constexpr const char* kAPMResetRetryCountKey = "reset_retry_count";
inline constexpr const char* kAPMNeedFirstOpenAfterResetKey = "need_first_open_after_reset";
inline constexpr const char* kAPMAppInstanceIDAfterResetKey = "app_instance_id_after_reset";
inline constexpr const char* kAPMDeferredAnalyticsCollectionKey = "deferred_analytics_collection";
inline constexpr const char* kAPMConsentSettings1PKey = "consent_settings";
inline constexpr const char* kAPMConsentSettings3PKey = "consent_settings_3p";
inline constexpr const char* kAPMConsentSettingsTCFKey = "consent_settings_tcf";
inline constexpr const char* kAPMConsentSourceKey = "consent_source";
inline constexpr const char* kAPMConsentSettings1PStartKey = "consent_settings_on_start";
inline constexpr const char* kAPMDeferredConsentResetKey = "deferred_consent_reset";

class APMAnalyticsState {
 public:
  // The front-end suite, opened on first use.
  static std::shared_ptr<APMUserDefaults> suite();

  // The time the front end was loaded (set by registerLoadTime at start-up), later the time of
  // the last reset. Seconds since 1970.
  static double loadTimestamp();
  static void setLoadTimestamp(double timestamp);
  // Sets the load time to the clock's now: what the app's start-up runs before main.
  static void registerLoadTime();

  // Reset bookkeeping.
  static int64_t resetRetryCount();
  // Stores values of 1 and more; a smaller value removes the key.
  static void setResetRetryCount(int64_t count);
  static bool needFirstOpenAfterReset();
  static void setNeedFirstOpenAfterReset(bool value);
  static void removeNeedFirstOpenAfterReset();
  static std::optional<std::string> appInstanceIDAfterReset();
  // None removes the key.
  static void setAppInstanceIDAfterReset(const std::optional<std::string>& appInstanceID);
  static std::optional<platform::Number> deferredAnalyticsCollection();
  static void setDeferredAnalyticsCollection(const std::optional<platform::Number>& value);

  // Stored consent (each the stored dictionary, or none).
  static std::optional<platform::Dictionary> consentSettingsTCF();
  static std::optional<platform::Dictionary> consentSettings3P();
  static std::optional<platform::Dictionary> consentSettings1P();
  static std::optional<platform::Dictionary> consentSettings1PStart();
  static void setConsentSettings1PStart(const platform::Dictionary& settings);
  static std::optional<platform::Object> deferredResetOnDeniedConsent();
  static void removeStartUpConsentSettings();
  static void removeDeferredResetOnDeniedConsent();
  // Removes every consent key, then clears the live consent state.
  static void clearConsent();

  // The key a source's consent is stored under: 5 the consent-string key, below 21 the public
  // API's, 21 and above the front end's own.
  static const char* consentKeyForSource(int64_t source);
  // Stores the dictionary under the key of its source and the source under "consent_source".
  static void persistConsentSettings(const platform::Dictionary& settings, int64_t source);
  // The stored source; 100 when none.
  static int64_t persistedConsentSource();
  // Makes the stored consent the live one (nothing when no source is stored). The dictionary is
  // the one under the key of the stored source; only when that key is absent are the keys tried
  // in the order consent-string, public API, front end. The source becomes the smaller of the
  // stored one and that key's cap (5, 20, 40); with no dictionary at all, the stored one.
  static void loadPersistedConsentSettings();

  // Held across a consent change: priority test, update and persist.
  static std::recursive_mutex& consentLock();

  // Drops the suite object (a relaunch inside one test); the stored values stay.
  static void resetForTesting();
};

#endif  // MEASUREMENT_ENGINE_APMANALYTICSSTATE_H_
