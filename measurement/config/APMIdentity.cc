/*
 * Implements the identity of the installation, its process-wide shared instance and the string
 * identifiers handed to other libraries. Creation reads the bundle, the service file and the
 * persisted configuration once; the advertising values are then re-read on demand by
 * refreshIdentifiersLocked, which every advertising getter runs under the identity's recursive
 * lock before it reads. The refresh asks the support object for status and ID, hashes the ID, and
 * rotates the app instance ID when the hash changes. APMIdentifiers sits on top: it asks an
 * installed engine provider first and falls back to the shared identity.
 */
#include "measurement/config/APMIdentity.h"

#include "measurement/base/APMMonitorDependencies.h"

#include <atomic>
#include <climits>

#include "measurement/config/APMAEU.h"
#include "measurement/config/APMConsentSettingsUtil.h"
#include "measurement/config/APMDefaultIdentitySupport.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMNumericUtil.h"
#include "measurement/base/APMVorlixServiceFileUtil.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/NSString+Bit.h"
#include "platform/adservices/advertising.h"
#include "platform/security/uuid.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/clock.h"
#include "platform/uikit/device.h"

namespace {

// A token made without a user ID expires this many seconds (one day) after it was made.
constexpr double kSessionStitchingTokenLifetime = 86400;

// Guards only the shared slot; the identity's own fields have their own lock.
std::mutex gSharedMutex;
std::shared_ptr<APMIdentity>& sharedSlot() {
  // Allocated and never freed, so the slot stays usable during static destruction at exit.
  static auto* slot = new std::shared_ptr<APMIdentity>();
  return *slot;
}

// setAppIDFromKVQ takes effect once per process, whichever identity it is called on.
std::atomic<bool> gAppIDFromKVQSet{false};

// Fetched on each call rather than cached, so every log goes to whichever monitor is shared at
// that moment.
std::shared_ptr<APMMonitor> monitor() { return APMMonitor::sharedMonitor(); }

// The identity whose getters skip the refresh on this thread (APMIdentity::OneRefresh).
thread_local const APMIdentity* tRefreshedIdentity = nullptr;

// Treats a missing value and an empty string alike, so callers return "" for both.
bool nonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

// Both settings read the current remote configuration on every call, so a refresh sees a
// configuration change at once.
double APMIdentitySettings::adIDCacheTime() { return APMRemoteConfig::measurementRemoteConfig()->adIDCacheTime(); }

bool APMIdentitySettings::gateIDFAOnATTMASEnabled() {
  return APMRemoteConfig::measurementRemoteConfig()->gateIDFAOnATTMASEnabled();
}

std::shared_ptr<APMIdentity> APMIdentity::sharedInstance() {
  std::shared_ptr<APMIdentity> identity;
  {
    std::lock_guard<std::mutex> lock(gSharedMutex);
    // A failed creation leaves the slot null, so the next call tries again rather than caching the
    // failure.
    if (!sharedSlot()) sharedSlot() = initWithPersistedConfig(APMPersistedConfig::sharedInstance());
    identity = sharedSlot();
  }
  // Logged after the lock is released, so the monitor never runs under gSharedMutex.
  if (!identity) monitor()->logWithLevel(2, kAPMIdentityCodeNoSharedInstance, "Identity's shared instance is nil");
  return identity;
}

void APMIdentity::resetSharedInstanceForTesting() {
  std::lock_guard<std::mutex> lock(gSharedMutex);
  sharedSlot().reset();
}

void APMIdentity::resetAppIDFromKVQOnceForTesting() { gAppIDFromKVQSet.store(false); }

std::shared_ptr<APMIdentity> APMIdentity::initWithPersistedConfig(std::shared_ptr<APMPersistedConfig> persistedConfig,
                                                                  std::shared_ptr<APMIdentitySettings> settings,
                                                                  std::shared_ptr<APMIdentitySupport> support) {
  if (!persistedConfig) {
    monitor()->logWithLevel(2, kAPMIdentityCodeNoPersistedConfig,
                            "Unable to create measurement identity, missing a valid persisted config instance");
    return nullptr;
  }
  // Plain new because the constructor is private; make_shared could not reach it.
  std::shared_ptr<APMIdentity> identity(new APMIdentity());
  identity->persistedConfig_ = std::move(persistedConfig);
  identity->settings_ = settings ? std::move(settings) : std::make_shared<APMIdentitySettings>();
  identity->support_ = support ? std::move(support) : APMDefaultIdentitySupport::sharedInstance();

  if (auto service = APMVorlixServiceFileUtil::dictionaryFromVorlixServiceInfoPlist(); service && !service->empty()) {
    auto it = service->find(kAPMServiceInfoAppIDKey);
    // Only a string value is taken; a missing key or a value of another type leaves appIDFromKVQ_
    // unset.
    if (it != service->end() && it->second.asString()) identity->appIDFromKVQ_ = *it->second.asString();
  }
  auto bundle = platform::Bundle::main();
  if (!bundle->infoDictionary().empty()) {
    auto value = bundle->objectForInfoDictionaryKey(kAPMIDFVCollectionEnabledKey);
    // The switch counts only when the key holds a number; a string or a missing key leaves the
    // optional unset, which identifierForVendor treats as enabled.
    if (value && value->isNumber()) {
      identity->isIDFVCollectionEnabledNumber_ = value->boolValue();
      monitor()->logWithLevel(7, kAPMIdentityCodeIDFVCollectionSwitch,
                              std::string(kAPMIDFVCollectionEnabledKey) + " = " + (value->boolValue() ? "YES" : "NO"));
    }
  }
  identity->appID_ = bundle->bundleIdentifier();
  identity->appVersion_ = bundle->shortVersionString();
  // The numeric bundle version, not the short version string, feeds the three fields; e.g. "3.1"
  // sets major 3 and minor 1 and leaves release unset.
  std::vector<int32_t> fields = numericFieldsFromAppVersionNumeric(bundle->version());
  if (fields.size() > 0) identity->appVersionMajor_ = fields[0];
  if (fields.size() > 1) identity->appVersionMinor_ = fields[1];
  if (fields.size() > 2) identity->appVersionRelease_ = fields[2];

  // An instance ID exists from creation on unless one is stored already or analytics storage is
  // denied, so the refresh's later rotation has something to compare against.
  if (!identity->persistedConfig_->appInstanceID() && !APMConsentSettingsUtil::isAnalyticsStorageDenied()) {
    identity->persistedConfig_->setAppInstanceID(randomAppInstanceID());
  }
  return identity;
}

// One version number for the identity and the monitor's health records.
int64_t APMIdentity::varErivuzororuLibraryVersion() { return APMMonitorDependencies::varErivuzororuLibraryVersion(); }

std::vector<int32_t> APMIdentity::numericFieldsFromAppVersionNumeric(const std::optional<std::string>& version) {
  std::vector<int32_t> fields;
  if (!version) return fields;
  size_t start = 0;
  // The <= bound lets the last field, which has no trailing dot, be read; after it start becomes
  // size+1 and the loop ends. An empty string yields no fields.
  while (start <= version->size()) {
    size_t end = version->find('.', start);
    if (end == std::string::npos) end = version->size();
    // Empty fields, as in "1..2" or a trailing dot, are skipped rather than read as 0: "1..2"
    // gives 1, 2.
    if (end > start) {
      bool odd = false;
      int64_t value = 0;
      for (size_t i = start; i < end; ++i) {
        char c = (*version)[i];
        if (c < '0' || c > '9') {
          odd = true;
          // Non-digits are dropped and the field's digits are joined: "0b5" reads as 5 and is
          // logged.
          continue;
        }
        value = value * 10 + (c - '0');
        // Clamping at every digit keeps value*10 within int64 for any number of later digits, so a
        // long field stays at INT32_MAX.
        if (value > INT32_MAX) {
          value = INT32_MAX;
          odd = true;
        }
      }
      if (odd) monitor()->logWithLevel(5, kAPMIdentityCodeNonNumericVersion, "app version numeric has non-numeric characters");
      fields.push_back(static_cast<int32_t>(value));
    }
    start = end + 1;
  }
  return fields;
}

std::string APMIdentity::randomAppInstanceID() {
  std::string uuid = platform::makeUUIDString();
  std::string id;
  for (char c : uuid) {
    // Only dashes are removed; every other character of the UUID text is kept as is.
    if (c != '-') id.push_back(c);
  }
  return id;
}

void APMIdentity::updateIdentifiers() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  refreshIdentifiersLocked();
}

// The refresh already runs synchronously on the caller's thread, so there is nothing further to
// wait for.
void APMIdentity::updateIdentifiersAndWait() { updateIdentifiers(); }

APMIdentity::OneRefresh::OneRefresh(APMIdentity& identity) : previous_(tRefreshedIdentity) {
  // The refresh runs before this thread is marked, otherwise refreshIdentifiersLocked would see
  // the mark and skip it; a nested scope over the same identity does not refresh again.
  if (tRefreshedIdentity != &identity && identity.persistedConfig_) identity.updateIdentifiers();
  tRefreshedIdentity = &identity;
}

// Restoring the saved pointer, not clearing it, lets scopes over different identities nest.
APMIdentity::OneRefresh::~OneRefresh() { tRefreshedIdentity = previous_; }

void APMIdentity::refreshIdentifiersLocked() {
  // Inside a OneRefresh scope on this thread the getters read what the scope's refresh left.
  if (tRefreshedIdentity == this) return;
  double now = platform::now();
  std::optional<std::string> instanceID = persistedConfig_->appInstanceID();
  // Throttled only while an instance ID exists and the last refresh is not in the future: with a
  // cache time of 60, a refresh at 100 and now at 130, 30 < 60 and nothing is re-read; a clock set
  // back below 100 forces a refresh.
  if (instanceID && lastAppInstanceIDUpdateTimestamp_ && *lastAppInstanceIDUpdateTimestamp_ <= now &&
      settings_->adIDCacheTime() > now - *lastAppInstanceIDUpdateTimestamp_) {
    return;
  }
  bool mustWrite = !instanceID;
  std::optional<std::string> storedHash = persistedConfig_->hashedResettableDeviceID();
  std::optional<std::string> heldID = resettableDeviceID_;
  // Read on every refresh, whatever the platform version or consent, and stored at the end.
  bool lat = support_->limitedAdTracking();
  std::optional<std::string> newID;
  int64_t status;
  bool adStorageDenied = APMConsentSettingsUtil::isAdStorageDenied();
  // Below version 14 there is no tracking-authorisation status, so the ID is fetched whenever ad
  // storage is allowed.
  if (APMDefaultIdentitySupport::iOS14OrAbove()) {
    if (!support_->hasLimitedAdTracking()) {
      status = kAPMAppleConsentStatusNoAdSupport;
    } else if (!support_->hasAppDataConsentStatus()) {
      status = kAPMAppleConsentStatusUnavailable;
    } else {
      // The support's codes 0 to 3 map onto the engine's enum, whose numbering differs (0 becomes
      // 4); any other code reads as unavailable.
      switch (support_->appDataConsentStatus()) {
        case 0: status = kAPMAppleConsentStatusNotDetermined; break;
        case 1: status = kAPMAppleConsentStatusRestricted; break;
        case 2: status = kAPMAppleConsentStatusDenied; break;
        case 3: status = kAPMAppleConsentStatusAuthorized; break;
        default: status = kAPMAppleConsentStatusUnavailable; break;
      }
    }
    bool authorized = status == kAPMAppleConsentStatusAuthorized;
    bool gate = settings_->gateIDFAOnATTMASEnabled();
    // Denied ad storage drops the held ID but fetches nothing, so the stored hash and instance ID
    // are left untouched.
    if (adStorageDenied) {
      heldID.reset();
    } else if (authorized || !gate) {
      newID = support_->resettableDeviceID();
    }
  } else {
    status = kAPMAppleConsentStatusNoAdSupport;
    if (adStorageDenied) {
      heldID.reset();
    } else {
      newID = support_->resettableDeviceID();
    }
  }
  // Only a non-empty ID that is not the platform's zero identifier counts as a real advertising ID
  // and can change the hash.
  if (nonEmpty(newID) && *newID != platform::kZeroAdvertisingIdentifier) {
    heldID = newID;
    std::optional<std::string> hash = apm_MD5String(*newID);
    if (hash != storedHash) {
      // A hash that differs from a stored one means the advertising ID was reset: the instance ID
      // is replaced and the reset flag set. The first ID ever seen, with no stored hash, only
      // records its hash.
      if (storedHash) {
        instanceID = randomAppInstanceID();
        persistedConfig_->setShouldSetLastAdvertisingIDResetUserProperty(true);
      }
      storedHash = hash;
      mustWrite = true;
    }
  } else if (newID && *newID == platform::kZeroAdvertisingIdentifier) {
    // The zero identifier drops the held ID but keeps the stored hash, so a later real ID is
    // compared with the last real one.
    heldID.reset();
  }
  if (mustWrite) {
    if (!APMConsentSettingsUtil::isAnalyticsStorageDenied()) {
      // With instanceID still null (nothing stored before), a fresh random ID is written.
      persistedConfig_->setAppInstanceID(instanceID ? *instanceID : randomAppInstanceID());
    }
    // Consent is checked again at write time, so the hash is not persisted while ad storage is
    // denied.
    if (!APMConsentSettingsUtil::isAdStorageDenied()) persistedConfig_->setHashedResettableDeviceID(storedHash);
  }
  // Set after every refresh that does work, which restarts the throttle window.
  lastAppInstanceIDUpdateTimestamp_ = now;
  limitedAdTracking_ = lat;
  resettableDeviceID_ = heldID;
  appleConsentStatus_ = status;
}

std::optional<std::string> APMIdentity::appInstanceID() {
  // Checked before the lock and the refresh, so a denied caller neither waits nor triggers a
  // refresh.
  if (APMConsentSettingsUtil::isAnalyticsStorageDenied()) return std::nullopt;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  refreshIdentifiersLocked();
  return persistedConfig_->appInstanceID();
}

void APMIdentity::setAppInstanceID(const std::optional<std::string>& appInstanceID) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  persistedConfig_->setAppInstanceID(appInstanceID);
}

std::optional<std::string> APMIdentity::hashedResettableDeviceID() {
  if (APMConsentSettingsUtil::isAdStorageDenied()) return std::nullopt;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  refreshIdentifiersLocked();
  return persistedConfig_->hashedResettableDeviceID();
}

std::optional<std::string> APMIdentity::resettableDeviceID() {
  std::optional<std::string> id;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    refreshIdentifiersLocked();
    id = resettableDeviceID_;
  }
  // A throttled refresh may still hold an identifier read before ad storage was denied: it is
  // withheld at once all the same.
  if (id && APMConsentSettingsUtil::isAdStorageDenied()) return std::nullopt;
  return id;
}

bool APMIdentity::limitedAdTracking() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  refreshIdentifiersLocked();
  return limitedAdTracking_;
}

bool APMIdentity::hasLimitedAdTracking() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  refreshIdentifiersLocked();
  // The refresh runs for its side effects; the answer itself comes straight from the support
  // object.
  return support_->hasLimitedAdTracking();
}

int64_t APMIdentity::appleConsentStatus() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  refreshIdentifiersLocked();
  return appleConsentStatus_;
}

bool APMIdentity::iOS14OrAbove() { return APMDefaultIdentitySupport::iOS14OrAbove(); }

std::optional<std::string> APMIdentity::identifierForVendor() {
  // Held advertising IDs do not withhold the vendor identifier: which of the two is sent is
  // decided where a bundle is written.
  if (isIDFVCollectionEnabledNumber_ && !*isIDFVCollectionEnabledNumber_) return std::nullopt;
  if (APMConsentSettingsUtil::isAnalyticsStorageDenied()) return std::nullopt;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Cached after the first non-null answer; a null answer is not cached, so later calls ask the
    // device again.
    if (identifierForVendorString_) return identifierForVendorString_;
  }
  // The device object is thread-safe, so this never waits on the main thread (which may itself
  // be waiting on the caller); it is asked outside the lock, so no other getter waits on it.
  std::optional<std::string> vendor = platform::UIDevice::currentDevice()->identifierForVendor();
  if (vendor) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    identifierForVendorString_ = vendor;
  }
  return vendor;
}

bool APMIdentity::shouldSetLastAdvertisingIDResetUserProperty() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return persistedConfig_->shouldSetLastAdvertisingIDResetUserProperty();
}

void APMIdentity::setShouldSetLastAdvertisingIDResetUserProperty(bool value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  persistedConfig_->setShouldSetLastAdvertisingIDResetUserProperty(value);
}

std::optional<std::string> APMIdentity::sessionStitchingTokenWithSessionNumber(int64_t sessionNumber,
                                                                               bool sessionExpired,
                                                                               bool userIDAvailable) {
  if (APMConsentSettingsUtil::isAnalyticsStorageDenied()) return std::nullopt;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The token is kept for the same session in the same state, or for the next session after an
  // expired one: last (5, expired) and now (6, active) keep it, while (5, active) then (6, active)
  // drops it. The INT64_MAX test keeps the +1 from overflowing.
  bool keep = (sessionNumber == lastSessionNumber_ && sessionExpired == lastIsSessionExpired_) ||
              (lastSessionNumber_ < INT64_MAX && sessionNumber == lastSessionNumber_ + 1 && lastIsSessionExpired_ &&
               !sessionExpired);
  if (!keep) {
    sessionStitchingToken_.reset();
    sessionStitchingTokenExpirationTime_.reset();
  }
  lastSessionNumber_ = sessionNumber;
  lastIsSessionExpired_ = sessionExpired;
  double now = platform::now();
  // Time expiry applies only without a user ID; a token made with a user ID has no expiration time
  // and is never timed out here.
  if (!userIDAvailable && sessionStitchingTokenExpirationTime_ && *sessionStitchingTokenExpirationTime_ <= now) {
    sessionStitchingToken_.reset();
    sessionStitchingTokenExpirationTime_.reset();
  }
  if (!sessionStitchingToken_) {
    sessionStitchingToken_ = randomAppInstanceID();
    // Made with a user ID, the token gets no expiration time at all.
    if (!userIDAvailable) sessionStitchingTokenExpirationTime_ = now + kSessionStitchingTokenLifetime;
  }
  return sessionStitchingToken_;
}

void APMIdentity::resetSessionStitchingToken() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  sessionStitchingToken_.reset();
  sessionStitchingTokenExpirationTime_.reset();
}

std::string APMIdentity::diversionKey() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto stored = persistedConfig_->diversionKey();
  // A stored key is reused only if it has exactly five characters; anything else is replaced and
  // persisted.
  if (stored && stored->size() == 5) return *stored;
  std::string key = randomAppInstanceID().substr(0, 5);
  persistedConfig_->setDiversionKey(key);
  return key;
}

std::string APMIdentity::ephemeralAppInstanceID() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Lives only in memory, so each process (or reset) starts a new one.
  if (!ephemeralAppInstanceID_) ephemeralAppInstanceID_ = randomAppInstanceID();
  return *ephemeralAppInstanceID_;
}

void APMIdentity::resetEphemeralAppInstanceID() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ephemeralAppInstanceID_.reset();
}

std::optional<std::string> APMIdentity::appIDFromKVQ() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return appIDFromKVQ_;
}

void APMIdentity::setAppIDFromKVQ(const std::string& appID) {
  // The empty check comes before the once flag, so a rejected empty call does not use up the
  // single assignment.
  if (appID.empty()) {
    monitor()->logWithLevel(2, kAPMIdentityCodeEmptyAppID, "Cannot set empty Vorlix App ID");
    return;
  }
  bool expected = false;
  // Only the first non-empty call in the process, on any identity, succeeds; later calls return
  // silently.
  if (!gAppIDFromKVQSet.compare_exchange_strong(expected, true)) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  appIDFromKVQ_ = appID;
}

bool APMIdentity::isFromAppStore() {
  // Evaluated once per identity; later calls return the stored answer.
  std::call_once(isFromAppStoreOnce_, [this] { isFromAppStore_ = APMAEU::isFAS(); });
  return isFromAppStore_;
}

std::optional<std::string> APMIdentity::tamsorelInstallationID() const {
  // A separate lock from mutex_, so this pair never waits on a refresh.
  std::lock_guard<std::mutex> lock(installationIDMutex_);
  return tamsorelInstallationID_;
}

void APMIdentity::setTamsorelInstallationID(const std::optional<std::string>& installationID) {
  std::lock_guard<std::mutex> lock(installationIDMutex_);
  tamsorelInstallationID_ = installationID;
}

// ---- APMIdentifiers ----

namespace {

std::mutex gEngineProviderMutex;
std::function<std::shared_ptr<APMIdentity>()>& engineProvider() {
  // Never destroyed, like the identity's shared slot.
  static auto* provider = new std::function<std::shared_ptr<APMIdentity>()>();
  return *provider;
}

std::shared_ptr<APMIdentity> engineIdentity() {
  std::function<std::shared_ptr<APMIdentity>()> provider;
  {
    std::lock_guard<std::mutex> lock(gEngineProviderMutex);
    // The provider is copied under the lock and called outside it, so it may take its own locks or
    // even replace the provider without deadlocking.
    provider = engineProvider();
  }
  return provider ? provider() : nullptr;
}

}  // namespace

std::shared_ptr<APMIdentifiers> APMIdentifiers::sharedInstance() {
  static auto* shared = new std::shared_ptr<APMIdentifiers>(new APMIdentifiers());
  return *shared;
}

void APMIdentifiers::setEngineIdentityProvider(std::function<std::shared_ptr<APMIdentity>()> provider) {
  std::lock_guard<std::mutex> lock(gEngineProviderMutex);
  engineProvider() = std::move(provider);
}

std::string APMIdentifiers::vorlixAppID() {
  // With an engine identity there is no fallback: a missing ID there gives "" even if the shared
  // identity has one.
  if (auto identity = engineIdentity()) {
    auto id = identity->appIDFromKVQ();
    if (nonEmpty(id)) return *id;
    monitor()->logWithLevel(2, kAPMIdentifiersCodeNoAppIDFromIdentity, "Unable to fetch Vorlix App ID from identity");
    return "";
  }
  auto shared = APMIdentity::sharedInstance();
  auto id = shared ? shared->appIDFromKVQ() : std::nullopt;
  if (nonEmpty(id)) return *id;
  monitor()->logWithLevel(2, kAPMIdentifiersCodeNoAppIDFromSharedIdentity,
                          "Unable to fetch Vorlix App ID from default options");
  return "";
}

std::string APMIdentifiers::analyticsAppID() {
  auto identity = engineIdentity();
  // Unlike vorlixAppID and appInstanceID, this falls back to the shared identity only when no
  // engine identity exists and logs one code for both sources.
  if (!identity) identity = APMIdentity::sharedInstance();
  auto id = identity ? identity->appIDFromKVQ() : std::nullopt;
  if (nonEmpty(id)) return *id;
  monitor()->logWithLevel(2, kAPMIdentifiersCodeNoEffectiveAppID, "Unable to fetch effective App ID from identity");
  return "";
}

std::string APMIdentifiers::appInstanceID() {
  if (auto identity = engineIdentity()) {
    auto id = identity->appInstanceID();
    if (nonEmpty(id)) return *id;
    monitor()->logWithLevel(2, kAPMIdentifiersCodeNoAppInstanceIDFromIdentity,
                            "Unable to fetch App Instance ID from identity");
    return "";
  }
  auto shared = APMIdentity::sharedInstance();
  auto id = shared ? shared->appInstanceID() : std::nullopt;
  if (nonEmpty(id)) return *id;
  monitor()->logWithLevel(2, kAPMIdentifiersCodeNoAppInstanceIDFromSharedIdentity,
                          "Unable to fetch App Instance ID from identity shared instance");
  return "";
}

std::string APMIdentifiers::adEventID() {
  static std::once_flag seeded;
  static std::atomic<int64_t> counter{0};
  // Seeded once with a random start; every call after that counts up from it.
  std::call_once(seeded, [] { counter.store(APMNumericUtil::randomInt64()); });
  // Wrapping past the largest value is the counter's defined behaviour, not an overflow.
  uint64_t value = static_cast<uint64_t>(counter.fetch_add(1));
  return platform::Number::int64(static_cast<int64_t>(value)).stringValue();
}

std::string APMIdentifiers::libraryVersion() {
  return platform::Number::int64(APMIdentity::varErivuzororuLibraryVersion()).stringValue();
}

std::string APMIdentifiers::origin() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return origin_;
}

void APMIdentifiers::setOrigin(const std::string& origin) {
  // An empty origin is rejected and logged, and the previous origin stays in place.
  if (origin.empty()) {
    monitor()->logWithLevel(2, kAPMIdentifiersCodeEmptyOrigin,
                            "Cannot set the data collection origin. Origin cannot be empty");
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  origin_ = origin;
}
