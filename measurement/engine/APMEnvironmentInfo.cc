/*
 * Serves the environment facts through one lazily made shared instance. sharedInstance() builds it
 * under a global mutex, and the test reset drops it so that the next call builds a fresh one. The
 * device model is fetched once per instance and kept. The OS version and the time-zone offset are
 * read anew at every call. The preferred language is lower-cased with ICU and memoized per
 * instance under its own mutex.
 */
#include "measurement/engine/APMEnvironmentInfo.h"

#include <unicode/unistr.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "measurement/config/APMAEU.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/base/APMMonitor.h"
#include "platform/foundation/locale.h"
#include "platform/utilities/QPLAppEnvironmentUtil.h"

namespace {
std::mutex gSharedMutex;
std::shared_ptr<APMEnvironmentInfo>& sharedSlot() {
  // The slot is heap-allocated and never deleted, so it is never destroyed at static destruction.
  static auto* slot = new std::shared_ptr<APMEnvironmentInfo>();
  return *slot;
}
}  // namespace

std::shared_ptr<APMEnvironmentInfo> APMEnvironmentInfo::sharedInstance() {
  std::lock_guard<std::mutex> lock(gSharedMutex);
  if (!sharedSlot()) sharedSlot().reset(new APMEnvironmentInfo());
  return sharedSlot();
}

void APMEnvironmentInfo::resetSharedInstanceForTesting() {
  std::lock_guard<std::mutex> lock(gSharedMutex);
  sharedSlot().reset();
}

std::string APMEnvironmentInfo::deviceModel() {
  // call_once runs the fetch and its log once per instance, even with concurrent callers. An empty
  // result is kept, so a failed fetch is not retried until the instance is replaced.
  std::call_once(deviceModelOnce_, [this] {
    deviceModel_ = APMAEU::deviceModel();
    if (deviceModel_.empty()) {
      // The context carries the errno text as it stands after the fetch.
      APMMeasurement::monitor()->logWithLevel(2, kAPMEnvironmentInfoCodeNoDeviceModel, "Failed to get device model",
                                              platform::Object(std::string(std::strerror(errno))));
    }
  });
  return deviceModel_;
}

std::string APMEnvironmentInfo::deviceOSVersion() { return QPLAppEnvironmentUtil::systemVersion(); }

std::optional<std::string> APMEnvironmentInfo::userDefaultLanguage() {
  std::vector<std::string> languages = platform::Locale::preferredLanguages();
  if (languages.empty()) {
    APMMeasurement::monitor()->logWithLevel(2, kAPMEnvironmentInfoCodeNoPreferredLanguage,
                                            "Failed to get preferred language");
    return std::nullopt;
  }
  // Lower-casing with ICU costs more than the rest: the last answer serves the same language.
  std::lock_guard<std::mutex> lock(languageMutex_);
  // Only a new first language is lower-cased again. For example "de-DE", "de-DE", "pt-BR" converts
  // twice, and the second call returns the memoized "de-de".
  if (!lastLanguage_ || *lastLanguage_ != languages.front()) {
    std::string lower;
    icu::UnicodeString::fromUTF8(languages.front()).toLower().toUTF8String(lower);
    lastLanguage_ = languages.front();
    lastLanguageLowered_ = std::move(lower);
  }
  return lastLanguageLowered_;
}

int32_t APMEnvironmentInfo::timeZoneOffsetMinutes() {
  // Integer division truncates toward zero: -12600 seconds gives -210 and 19800 gives 330.
  return platform::TimeZone::current().secondsFromGMT() / 60;
}
