/*
 * Keeps the engine's persisted analytics state in one user-defaults suite: the reset bookkeeping,
 * the deferred-collection flag, and the consent dictionaries, each stored under a key chosen by
 * its consent source. It also holds an in-memory load timestamp. The suite object is made lazily
 * under a mutex and shared until resetForTesting drops it, so the next call makes a fresh one.
 * Clearing and reloading consent hold a separate recursive lock and push their result into
 * APMConsentSettingsUtil. Loading restores at most one stored dictionary together with the source
 * that wrote it.
 */
#include "measurement/engine/APMAnalyticsState.h"

#include <algorithm>

#include "measurement/base/APMUserDefaults.h"
#include "measurement/config/APMConsentSettingsUtil.h"
#include "platform/foundation/clock.h"

namespace {

struct State {
  std::mutex mutex;
  std::shared_ptr<APMUserDefaults> suite;
  double loadTimestamp = 0;
};

State& state() {
  // Leaked like the other process-wide singletons so the state stays usable during static
  // destruction.
  static State* s = new State();
  return *s;
}

// Goes through suite() on each call, so it reads the current suite even after resetForTesting.
std::optional<platform::Dictionary> dictionaryForKey(const char* key) {
  return APMAnalyticsState::suite()->dictionaryForKey(key);
}

}  // namespace

std::shared_ptr<APMUserDefaults> APMAnalyticsState::suite() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.suite) s.suite = std::make_shared<APMUserDefaults>(std::string(kAPMAnalyticsSuiteName));
  return s.suite;
}

double APMAnalyticsState::loadTimestamp() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.loadTimestamp;
}

void APMAnalyticsState::setLoadTimestamp(double timestamp) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.loadTimestamp = timestamp;
}

void APMAnalyticsState::registerLoadTime() { setLoadTimestamp(platform::now()); }

int64_t APMAnalyticsState::resetRetryCount() { return suite()->integerForKey(kAPMResetRetryCountKey); }

void APMAnalyticsState::setResetRetryCount(int64_t count) {
  // A count below 1 is stored as no entry at all rather than as zero or a negative number.
  if (count >= 1) {
    suite()->setInteger(count, kAPMResetRetryCountKey);
  } else {
    suite()->removeObjectForKey(kAPMResetRetryCountKey);
  }
}

bool APMAnalyticsState::needFirstOpenAfterReset() { return suite()->boolForKey(kAPMNeedFirstOpenAfterResetKey); }

void APMAnalyticsState::setNeedFirstOpenAfterReset(bool value) {
  suite()->setBool(value, kAPMNeedFirstOpenAfterResetKey);
}

void APMAnalyticsState::removeNeedFirstOpenAfterReset() {
  suite()->removeObjectForKey(kAPMNeedFirstOpenAfterResetKey);
}

std::optional<std::string> APMAnalyticsState::appInstanceIDAfterReset() {
  return suite()->stringForKey(kAPMAppInstanceIDAfterResetKey);
}

void APMAnalyticsState::setAppInstanceIDAfterReset(const std::optional<std::string>& appInstanceID) {
  // A missing ID removes the key instead of storing an empty value.
  if (appInstanceID) {
    suite()->setObject(platform::Object::string(*appInstanceID), kAPMAppInstanceIDAfterResetKey);
  } else {
    suite()->removeObjectForKey(kAPMAppInstanceIDAfterResetKey);
  }
}

std::optional<platform::Number> APMAnalyticsState::deferredAnalyticsCollection() {
  return suite()->numberForKey(kAPMDeferredAnalyticsCollectionKey);
}

void APMAnalyticsState::setDeferredAnalyticsCollection(const std::optional<platform::Number>& value) {
  if (value) {
    suite()->setObject(platform::Object(*value), kAPMDeferredAnalyticsCollectionKey);
  } else {
    suite()->removeObjectForKey(kAPMDeferredAnalyticsCollectionKey);
  }
}

std::optional<platform::Dictionary> APMAnalyticsState::consentSettingsTCF() {
  return dictionaryForKey(kAPMConsentSettingsTCFKey);
}
std::optional<platform::Dictionary> APMAnalyticsState::consentSettings3P() {
  return dictionaryForKey(kAPMConsentSettings3PKey);
}
std::optional<platform::Dictionary> APMAnalyticsState::consentSettings1P() {
  return dictionaryForKey(kAPMConsentSettings1PKey);
}
std::optional<platform::Dictionary> APMAnalyticsState::consentSettings1PStart() {
  return dictionaryForKey(kAPMConsentSettings1PStartKey);
}

void APMAnalyticsState::setConsentSettings1PStart(const platform::Dictionary& settings) {
  suite()->setObject(platform::Object(settings), kAPMConsentSettings1PStartKey);
}

std::optional<platform::Object> APMAnalyticsState::deferredResetOnDeniedConsent() {
  return suite()->objectForKey(kAPMDeferredConsentResetKey);
}

void APMAnalyticsState::removeStartUpConsentSettings() { suite()->removeObjectForKey(kAPMConsentSettings1PStartKey); }

void APMAnalyticsState::removeDeferredResetOnDeniedConsent() {
  suite()->removeObjectForKey(kAPMDeferredConsentResetKey);
}

void APMAnalyticsState::clearConsent() {
  // The lock is recursive, so this can run from code that already holds it, for example while
  // loading consent.
  std::lock_guard<std::recursive_mutex> lock(consentLock());
  const auto defaults = suite();
  // The source key is removed too, so a later loadPersistedConsentSettings sees no source and
  // returns early.
  for (const char* key : {kAPMConsentSourceKey, kAPMConsentSettings3PKey, kAPMConsentSettings1PKey,
                          kAPMConsentSettings1PStartKey, kAPMDeferredConsentResetKey, kAPMConsentSettingsTCFKey}) {
    defaults->removeObjectForKey(key);
  }
  // The in-memory settings are cleared under the same lock as the stored ones, so a concurrent
  // load cannot restore a half-cleared state.
  APMConsentSettingsUtil::clearAllSettings();
}

const char* APMAnalyticsState::consentKeyForSource(int64_t source) {
  // TCF is checked first, so it gets its own key whatever its number. Any other source below 21
  // shares the 3P key, and 21 and above share the 1P key.
  if (source == kAPMConsentSourceTCF) return kAPMConsentSettingsTCFKey;
  if (source < 21) return kAPMConsentSettings3PKey;
  return kAPMConsentSettings1PKey;
}

void APMAnalyticsState::persistConsentSettings(const platform::Dictionary& settings, int64_t source) {
  const auto defaults = suite();
  defaults->setObject(platform::Object(settings), consentKeyForSource(source));
  // The source is written after its dictionary, recording which key the latest consent went to.
  defaults->setInteger(source, kAPMConsentSourceKey);
}

int64_t APMAnalyticsState::persistedConsentSource() {
  const auto number = suite()->numberForKey(kAPMConsentSourceKey);
  // A missing source key reads as unset, and the load then does nothing.
  return number ? number->int64Value() : kAPMConsentSourceUnset;
}

void APMAnalyticsState::loadPersistedConsentSettings() {
  std::lock_guard<std::recursive_mutex> lock(consentLock());
  const int64_t persisted = persistedConsentSource();
  if (persisted == kAPMConsentSourceUnset) return;

  struct Slot {
    const char* key;
    int64_t cap;
  };
  // Each slot pairs a stored dictionary with the highest source it may report. The order is also
  // the fallback order: TCF, then 3P, then 1P. The start-up dictionary is not part of this search.
  static constexpr Slot kSlots[] = {{kAPMConsentSettingsTCFKey, kAPMConsentSourceTCF},
                                    {kAPMConsentSettings3PKey, kAPMConsentSourceInfoPlist},
                                    {kAPMConsentSettings1PKey, kAPMConsentSourceStartOptions}};
  // The key the persisted source wrote first: consent given after a consent tool's must not be
  // replaced at the next launch by the consent tool's older dictionary.
  const char* ownKey = consentKeyForSource(persisted);
  const Slot* chosen = nullptr;
  std::optional<platform::Dictionary> settings;
  // Only the slot whose key matches the persisted source is tried here.
  for (const Slot& slot : kSlots) {
    if (std::string_view(slot.key) != ownKey) continue;
    settings = dictionaryForKey(slot.key);
    if (settings) chosen = &slot;
  }
  // If the persisted source's own dictionary is gone, the first stored dictionary in slot order is
  // used. If none is stored, settings ends empty and nothing is applied.
  for (const Slot& slot : kSlots) {
    if (chosen) break;
    settings = dictionaryForKey(slot.key);
    if (settings) chosen = &slot;
  }
  int64_t source = persisted;
  if (chosen) {
    APMConsentSettingsUtil::setConsentSettings(settings);
    // The reported source never exceeds the cap of the dictionary actually loaded. For example, a
    // persisted 1P source whose only remaining dictionary is TCF becomes min(persisted,
    // kAPMConsentSourceTCF).
    source = std::min(persisted, chosen->cap);
  }
  // The source is set even when no dictionary was found, in which case it stays the persisted one.
  APMConsentSettingsUtil::setConsentSource(source);
}

std::recursive_mutex& APMAnalyticsState::consentLock() {
  static std::recursive_mutex* lock = new std::recursive_mutex();
  return *lock;
}

void APMAnalyticsState::resetForTesting() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Only the suite is dropped. The load timestamp and the consent lock stay as they are.
  s.suite.reset();
}
