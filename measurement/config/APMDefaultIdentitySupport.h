// APMDefaultIdentitySupport: the engine's view of the platform's advertising support. It finds
// the bridge class "APMPlatformIdentitySupport" by name when it is made and forwards to it; with
// no bridge it answers as a build without the ad frameworks (no status, no advertising ID).
//
// The advertising ID is fetched on the object's own serial queue "APMDefaultIdentitySupport" and
// handed over under a lock. A caller waits for the fetch at most a short bound (10 ms): when the
// platform is slower it gets the value of an earlier fetch. At most one fetch is pending at a
// time, so a platform that hangs costs one queued block, not one per caller.
#ifndef MEASUREMENT_CONFIG_APMDEFAULTIDENTITYSUPPORT_H_
#define MEASUREMENT_CONFIG_APMDEFAULTIDENTITYSUPPORT_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "measurement/config/APMIdentitySupport.h"
#include "platform/foundation/dispatch.h"

inline constexpr const char* kAPMDefaultIdentitySupportQueueLabel = "APMDefaultIdentitySupport";
// Where message 44002 sends the developer.
inline constexpr const char* kAPMAdSupportHelpURL = "https://vorlix.dev/docs/analytics/ios/ad-support";

enum APMIdentitySupportMessageCode : int64_t {
  kAPMIdentitySupportCodeBridgeLinked = 44000,
  kAPMIdentitySupportCodeAdSupportLinked = 44001,
  kAPMIdentitySupportCodeAdSupportNotLinked = 44002,
  kAPMIdentitySupportCodeBridgeNotLinked = 44003,
};

class APMDefaultIdentitySupport : public APMIdentitySupport,
                                  public std::enable_shared_from_this<APMDefaultIdentitySupport> {
 public:
  // How long resettableDeviceID() waits for the platform, in seconds.
  static constexpr double kResettableDeviceIDWait = 0.010;

  static std::shared_ptr<APMDefaultIdentitySupport> sharedInstance();
  // A new object over the bridge registered now (the shared instance is one of these).
  static std::shared_ptr<APMDefaultIdentitySupport> init();
  static void resetSharedInstanceForTesting();

  // The OS version (utilities library) is 14.0.0 or later, compared field by field as numbers.
  static bool iOS14OrAbove();
  // Whether `version` is at least `major`.0.0 ("9.3" is below "14"; "14" and "14.0.1" are not).
  static bool isVersionAtLeast(const std::string& version, long major);

  const std::shared_ptr<APMIdentitySupport>& platformIdentitySupport() const { return platformIdentitySupport_; }
  const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }

  bool hasAppDataConsentStatus() override;
  uint64_t appDataConsentStatus() override;
  bool hasLimitedAdTracking() override;
  bool limitedAdTracking() override;
  std::optional<std::string> resettableDeviceID() override;
  // As above with the wait bound given (tests of the slow-platform path).
  std::optional<std::string> resettableDeviceID(double waitSeconds);
  // The bound resettableDeviceID() waits with (kResettableDeviceIDWait unless set): tests of the
  // callers set a generous one, so that a loaded machine never turns a fresh value stale.
  void setResettableDeviceIDWait(double seconds) { wait_.store(seconds); }

 private:
  APMDefaultIdentitySupport() = default;

  std::shared_ptr<APMIdentitySupport> platformIdentitySupport_;
  std::shared_ptr<platform::DispatchQueue> queue_;
  std::mutex mutex_;
  std::optional<std::string> resettableDeviceID_;
  std::atomic<bool> fetchPending_{false};
  std::atomic<double> wait_{kResettableDeviceIDWait};
};

#endif  // MEASUREMENT_CONFIG_APMDEFAULTIDENTITYSUPPORT_H_
