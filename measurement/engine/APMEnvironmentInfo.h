// APMEnvironmentInfo: the environment facts of the bundle metadata and the OS-update check: the
// device model (read once per process), the OS version, the user's first preferred language and
// the local time zone's offset. One shared instance, made once.
#ifndef MEASUREMENT_ENGINE_APMENVIRONMENTINFO_H_
#define MEASUREMENT_ENGINE_APMENVIRONMENTINFO_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

enum APMEnvironmentInfoMessageCode : int64_t {
  kAPMEnvironmentInfoCodeNoDeviceModel = 14000,
  kAPMEnvironmentInfoCodeNoPreferredLanguage = 14001,
};

class APMEnvironmentInfo {
 public:
  static std::shared_ptr<APMEnvironmentInfo> sharedInstance();
  // A relaunch inside one test: the next sharedInstance() reads the device model again.
  static void resetSharedInstanceForTesting();

  // The device model, fetched on the first request of this object (an empty one is logged with
  // code 14000 and stays empty).
  std::string deviceModel();
  // The OS version, at each call.
  std::string deviceOSVersion();
  // The first preferred language, lower-cased; none (logged, 14001) when the user has none.
  std::optional<std::string> userDefaultLanguage();
  // The local zone's offset from GMT in minutes, truncated toward zero.
  int32_t timeZoneOffsetMinutes();

 private:
  APMEnvironmentInfo() = default;

  std::once_flag deviceModelOnce_;
  std::string deviceModel_;
  // The last preferred language and its lower-cased form.
  std::mutex languageMutex_;
  std::optional<std::string> lastLanguage_;
  std::string lastLanguageLowered_;
};

#endif  // MEASUREMENT_ENGINE_APMENVIRONMENTINFO_H_
