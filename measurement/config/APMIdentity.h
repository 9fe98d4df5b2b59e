// APMIdentity: every value by which the engine identifies the installation, the device and the
// app build, and when each is made, replaced or withheld.
//
// Persisted (through APMPersistedConfig): the app instance ID, the hash of the advertising ID,
// the reset flag and the diversion key. In memory: the advertising ID, the tracking-authorisation
// status, the limited-ad-tracking flag, the vendor identifier, the session stitching token, the
// ephemeral app instance ID, the installation ID and the platform app ID; and, read once at
// creation, the bundle identifier and version fields.
//
// Consent gates every value: while analytics storage is denied there is no app instance ID, no
// vendor identifier and no stitching token; while ad storage is denied no advertising ID (at once,
// whatever the refresh throttle) and no hash of it.
//
// Threads. Every mutable field is guarded by one recursive lock, taken by every getter and setter
// from any thread, so a read that follows a write on any thread sees it. Getters of
// advertising-related values run the throttled refresh and then read under one hold of the lock,
// so the read sees the refresh. The refresh may wait a short bound for the platform's advertising
// ID (APMDefaultIdentitySupport); nothing here waits on the main queue: the vendor identifier
// comes from the thread-safe device object, asked outside the lock. Locks taken under this one
// (persisted configuration, consent state, configuration cache, platform support) never call
// back into the identity.
#ifndef MEASUREMENT_CONFIG_APMIDENTITY_H_
#define MEASUREMENT_CONFIG_APMIDENTITY_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>


class APMIdentitySupport;
class APMPersistedConfig;

inline constexpr const char* kAPMIDFVCollectionEnabledKey = "VORLIX_ANALYTICS_IDFV_COLLECTION_ENABLED";
inline constexpr const char* kAPMServiceInfoAppIDKey = "VORLIX_APP_ID";

enum APMIdentityMessageCode : int64_t {
  kAPMIdentityCodeNonNumericVersion = 20002,
  kAPMIdentityCodeNoSharedInstance = 20003,
  kAPMIdentityCodeNoPersistedConfig = 20004,
  kAPMIdentityCodeEmptyAppID = 20005,
  kAPMIdentityCodeIDFVCollectionSwitch = 20009,
};

// The tracking-authorisation status as the engine reports it.
enum APMAppleConsentStatus : int64_t {
  kAPMAppleConsentStatusRestricted = 1,
  kAPMAppleConsentStatusDenied = 2,
  kAPMAppleConsentStatusAuthorized = 3,
  kAPMAppleConsentStatusNotDetermined = 4,
  kAPMAppleConsentStatusUnavailable = 5,
  kAPMAppleConsentStatusNoAdSupport = 6,
};

// The two settings the refresh reads; by default those of the engine's current configuration.
class APMIdentitySettings {
 public:
  virtual ~APMIdentitySettings() = default;
  // Seconds between two refreshes that do real work.
  virtual double adIDCacheTime();
  // Withhold the advertising ID until tracking is authorised.
  virtual bool gateIDFAOnATTMASEnabled();
};

class APMIdentity : public std::enable_shared_from_this<APMIdentity> {
 public:
  // The identity of the process, made once over APMPersistedConfig::sharedInstance(); null (with
  // log 20003) whenever it cannot be made.
  static std::shared_ptr<APMIdentity> sharedInstance();
  static void resetSharedInstanceForTesting();
  // Null (with log 20004) without a persisted configuration. The settings and the support default
  // to the engine's configuration and APMDefaultIdentitySupport::sharedInstance().
  static std::shared_ptr<APMIdentity> initWithPersistedConfig(std::shared_ptr<APMPersistedConfig> persistedConfig,
                                                              std::shared_ptr<APMIdentitySettings> settings = nullptr,
                                                              std::shared_ptr<APMIdentitySupport> support = nullptr);
  virtual ~APMIdentity() = default;

  // The version string without its last three digits (111500); 0 when it is shorter than 4.
  static int64_t varErivuzororuLibraryVersion();
  // The numeric fields of a version ("2.0b5" gives 2, 5 with log 20002); a field beyond the
  // 32-bit range saturates (also logged).
  static std::vector<int32_t> numericFieldsFromAppVersionNumeric(const std::optional<std::string>& version);
  // A new random ID: a UUID's upper-case text without its dashes (32 characters).
  static std::string randomAppInstanceID();
  // Lets the next setAppIDFromKVQ of the process take effect again.
  static void resetAppIDFromKVQOnceForTesting();

  virtual std::optional<std::string> appInstanceID();
  void setAppInstanceID(const std::optional<std::string>& appInstanceID);
  std::optional<std::string> hashedResettableDeviceID();
  virtual std::optional<std::string> resettableDeviceID();
  virtual bool limitedAdTracking();
  virtual bool hasLimitedAdTracking();
  virtual int64_t appleConsentStatus();
  virtual std::optional<std::string> identifierForVendor();
  virtual bool iOS14OrAbove();
  virtual std::string ephemeralAppInstanceID();

  // While one lives, the identity's getters (and updateIdentifiers) called on the thread that
  // made it skip the throttled refresh and read what the last refresh left, the one it ran when
  // it was made or a later one on another thread: the values that go into one bundle come from
  // one refresh. Scopes are per thread and may nest; other threads refresh as usual; consent is
  // still checked by every getter. An identity without a persisted configuration (a test's
  // stand-in) runs no refresh.
  class OneRefresh {
   public:
    explicit OneRefresh(APMIdentity& identity);
    ~OneRefresh();
    OneRefresh(const OneRefresh&) = delete;
    OneRefresh& operator=(const OneRefresh&) = delete;

   private:
    const APMIdentity* previous_;
  };

  // Runs the throttled refresh now, on the caller's thread.
  void updateIdentifiers();
  // The same as updateIdentifiers() (the refresh is synchronous); kept for callers that say so.
  void updateIdentifiersAndWait();
  bool shouldSetLastAdvertisingIDResetUserProperty();
  void setShouldSetLastAdvertisingIDResetUserProperty(bool value);
  std::optional<std::string> sessionStitchingTokenWithSessionNumber(int64_t sessionNumber, bool sessionExpired,
                                                                    bool userIDAvailable);
  void resetSessionStitchingToken();
  std::string diversionKey();
  void resetEphemeralAppInstanceID();
  std::optional<std::string> appIDFromKVQ();
  void setAppIDFromKVQ(const std::string& appID);
  // Whether the app was installed from the App Store: a fact of the installed bundle, which does
  // not change while the app runs, so it is read on the first request only.
  bool isFromAppStore();

  const std::string& appID() const { return appID_; }
  const std::optional<std::string>& appVersion() const { return appVersion_; }
  const std::optional<int32_t>& appVersionMajor() const { return appVersionMajor_; }
  const std::optional<int32_t>& appVersionMinor() const { return appVersionMinor_; }
  const std::optional<int32_t>& appVersionRelease() const { return appVersionRelease_; }
  std::optional<std::string> tamsorelInstallationID() const;
  void setTamsorelInstallationID(const std::optional<std::string>& installationID);

 protected:
  // For stand-ins in tests of the identity's users: no state.
  APMIdentity() = default;

 private:
  // Re-reads the advertising values unless the last refresh is younger than the cache time.
  // Called with mutex_ held.
  void refreshIdentifiersLocked();

  std::shared_ptr<APMPersistedConfig> persistedConfig_;
  std::shared_ptr<APMIdentitySettings> settings_;
  std::shared_ptr<APMIdentitySupport> support_;

  // Guards every field below up to the ones read once at creation.
  mutable std::recursive_mutex mutex_;
  std::optional<double> lastAppInstanceIDUpdateTimestamp_;
  int64_t appleConsentStatus_ = kAPMAppleConsentStatusNoAdSupport;
  std::optional<std::string> resettableDeviceID_;
  bool limitedAdTracking_ = false;
  std::optional<std::string> identifierForVendorString_;
  std::optional<std::string> appIDFromKVQ_;
  std::optional<std::string> sessionStitchingToken_;
  int64_t lastSessionNumber_ = 0;
  bool lastIsSessionExpired_ = false;
  std::optional<double> sessionStitchingTokenExpirationTime_;
  std::optional<std::string> ephemeralAppInstanceID_;

  // Read once at creation.
  std::optional<bool> isIDFVCollectionEnabledNumber_;
  std::string appID_;
  std::optional<std::string> appVersion_;
  std::optional<int32_t> appVersionMajor_, appVersionMinor_, appVersionRelease_;

  mutable std::mutex installationIDMutex_;
  std::optional<std::string> tamsorelInstallationID_;

  std::once_flag isFromAppStoreOnce_;
  bool isFromAppStore_ = false;
};

// APMIdentifiers: string identifiers for the other libraries of the platform family, and the
// data-collection origin. It prefers the engine's identity; until the engine installs a provider
// for it (or while the engine has none), the shared identity answers. Every identifier it cannot
// get is the empty string, logged.
class APMIdentifiers {
 public:
  static std::shared_ptr<APMIdentifiers> sharedInstance();
  // The engine's identity, or null when there is no engine or it has no identity.
  static void setEngineIdentityProvider(std::function<std::shared_ptr<APMIdentity>()> provider);

  std::string vorlixAppID();
  std::string analyticsAppID();
  std::string appInstanceID();
  // Consecutive decimal numbers from a random start (the first call answers the start).
  std::string adEventID();
  std::string libraryVersion();
  std::string origin() const;
  void setOrigin(const std::string& origin);

 private:
  APMIdentifiers() = default;
  mutable std::mutex mutex_;
  std::string origin_;
};

enum APMIdentifiersMessageCode : int64_t {
  kAPMIdentifiersCodeNoAppIDFromIdentity = 37000,
  kAPMIdentifiersCodeNoAppIDFromSharedIdentity = 37001,
  kAPMIdentifiersCodeNoAppInstanceIDFromIdentity = 37002,
  kAPMIdentifiersCodeNoAppInstanceIDFromSharedIdentity = 37003,
  kAPMIdentifiersCodeEmptyOrigin = 37004,
  kAPMIdentifiersCodeNoEffectiveAppID = 37005,
};

#endif  // MEASUREMENT_CONFIG_APMIDENTITY_H_
