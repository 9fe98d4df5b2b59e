/*
 * Wraps an optional platform identity object, found by class name when the shared instance is
 * first built, and logs whether it and ad support are linked. Queries are forwarded to that
 * object, with fixed answers when it is absent. The resettable device ID is fetched on a serial
 * queue, and each caller waits at most a given time. The result is cached under a mutex, so a
 * caller whose wait ends early gets the last stored value.
 */
#include "measurement/config/APMDefaultIdentitySupport.h"

#include <cstdlib>

#include "measurement/config/APMPlatformIdentitySupport.h"
#include "measurement/base/APMMonitor.h"
#include "platform/adservices/advertising.h"
#include "platform/foundation/class_registry.h"
#include "platform/utilities/QPLAppEnvironmentUtil.h"

namespace {

std::mutex gSharedMutex;
std::shared_ptr<APMDefaultIdentitySupport>& sharedSlot() {
  // Heap-allocated and never deleted, so the slot outlives the destruction of statics.
  static auto* slot = new std::shared_ptr<APMDefaultIdentitySupport>();
  return *slot;
}

}  // namespace

std::shared_ptr<APMDefaultIdentitySupport> APMDefaultIdentitySupport::sharedInstance() {
  std::lock_guard<std::mutex> lock(gSharedMutex);
  // Built on the first call, and again on the first call after a reset.
  if (!sharedSlot()) sharedSlot() = init();
  return sharedSlot();
}

void APMDefaultIdentitySupport::resetSharedInstanceForTesting() {
  std::lock_guard<std::mutex> lock(gSharedMutex);
  // Drops only the slot's reference; callers that hold the old instance keep it.
  sharedSlot().reset();
}

std::shared_ptr<APMDefaultIdentitySupport> APMDefaultIdentitySupport::init() {
  std::shared_ptr<APMDefaultIdentitySupport> support(new APMDefaultIdentitySupport());
  auto& registry = platform::ClassRegistry::shared();
  // The platform object is bound only if the class answers the selector, returns an object,
  // conforms to the protocol and yields an instance. Otherwise it stays null, and every forwarding
  // method gives its default answer.
  if (registry.respondsToSelector(kAPMPlatformIdentitySupportClassName, "sharedInstance")) {
    auto object = registry.callClassMethod(kAPMPlatformIdentitySupportClassName, "sharedInstance");
    if (object && registry.conformsToProtocol(kAPMPlatformIdentitySupportClassName, kAPMIdentitySupportProtocolName)) {
      if (auto* instance = object->asInstance()) {
        // The dynamic cast gives null when the instance is not an APMIdentitySupport, which leaves
        // the object unbound.
        support->platformIdentitySupport_ = std::dynamic_pointer_cast<APMIdentitySupport>(
            std::const_pointer_cast<platform::Instance>(*instance));
      }
    }
  }
  const auto& monitor = APMMonitor::sharedMonitor();
  if (support->platformIdentitySupport_) {
    monitor->logWithLevel(7, kAPMIdentitySupportCodeBridgeLinked,
                          "VorlixVarErivuzororuIdentitySupport dependency is linked.");
    if (support->platformIdentitySupport_->hasLimitedAdTracking()) {
      monitor->logWithLevel(7, kAPMIdentitySupportCodeAdSupportLinked, "The AdSupport Framework is linked.");
    } else {
      monitor->logWithLevel(4, kAPMIdentitySupportCodeAdSupportNotLinked,
                            std::string("The AdSupport Framework is not currently linked. Some features will not "
                                        "function properly. Learn more at ") +
                                kAPMAdSupportHelpURL);
    }
  } else {
    monitor->logWithLevel(4, kAPMIdentitySupportCodeBridgeNotLinked,
                          "VorlixVarErivuzororuIdentitySupport dependency is not currently linked. IDFA will not be "
                          "accessible.");
  }
  support->queue_ = platform::DispatchQueue::serial(kAPMDefaultIdentitySupportQueueLabel);
  return support;
}

// Walks the first three dotted fields in place (the check runs for every stored event); a field
// without leading digits counts as 0, and so does a field the version does not have.
bool APMDefaultIdentitySupport::isVersionAtLeast(const std::string& version, long major) {
  size_t start = 0;
  for (int field = 0; field < 3; ++field) {
    long have = 0;
    // Once the previous field ended the string, start lies past its end, and the field stays 0.
    if (start <= version.size()) {
      size_t end = version.find('.', start);
      if (end == std::string::npos) end = version.size();
      for (size_t i = start; i < end && version[i] >= '0' && version[i] <= '9'; ++i) {
        // Digits past the cap are ignored, so the value cannot overflow a long.
        if (have < 100000000) have = have * 10 + (version[i] - '0');
      }
      start = end + 1;
    }
    // Example with major 14: "14.2" has field 0 equal to 14 and field 1 at 2 > 0, so true. "13.9"
    // fails on field 0. A plain "14" treats its missing fields as 0 and returns true.
    const long wanted = field == 0 ? major : 0;
    if (have != wanted) return have > wanted;
  }
  return true;
}

bool APMDefaultIdentitySupport::iOS14OrAbove() {
  return isVersionAtLeast(QPLAppEnvironmentUtil::systemVersion(), 14);
}

bool APMDefaultIdentitySupport::hasAppDataConsentStatus() {
  return platformIdentitySupport_ && platformIdentitySupport_->hasAppDataConsentStatus();
}

uint64_t APMDefaultIdentitySupport::appDataConsentStatus() {
  return platformIdentitySupport_ ? platformIdentitySupport_->appDataConsentStatus()
                                  : kAPMAppDataConsentStatusUnavailable;
}

bool APMDefaultIdentitySupport::hasLimitedAdTracking() {
  return platformIdentitySupport_ && platformIdentitySupport_->hasLimitedAdTracking();
}

bool APMDefaultIdentitySupport::limitedAdTracking() {
  // From 14 on, tracking counts as limited when no identifier comes back or it is the all-zero
  // one; before 14 the platform object is asked.
  if (iOS14OrAbove()) {
    auto identifier = resettableDeviceID();
    return !identifier || *identifier == platform::kZeroAdvertisingIdentifier;
  }
  return platformIdentitySupport_ && platformIdentitySupport_->limitedAdTracking();
}

std::optional<std::string> APMDefaultIdentitySupport::resettableDeviceID() {
  return resettableDeviceID(wait_.load());
}

std::optional<std::string> APMDefaultIdentitySupport::resettableDeviceID(double waitSeconds) {
  if (!platformIdentitySupport_) return std::nullopt;
  // The fetch's completion outlives a caller that gave up waiting: it lives in shared state.
  auto done = std::make_shared<platform::Semaphore>(0);
  bool expected = false;
  // Only one fetch runs at a time: the caller that flips the flag starts it. A caller arriving
  // while one is pending gets a semaphore nobody signals, so its wait returns only when
  // waitSeconds elapse.
  if (fetchPending_.compare_exchange_strong(expected, true)) {
    // A weak pointer keeps a pending fetch from holding the object alive. If the object is gone,
    // the result is dropped, but the semaphore is still signalled.
    std::weak_ptr<APMDefaultIdentitySupport> weak = weak_from_this();
    std::shared_ptr<APMIdentitySupport> platformSupport = platformIdentitySupport_;
    queue_->async([weak, platformSupport, done] {
      std::optional<std::string> identifier = platformSupport->resettableDeviceID();
      if (auto self = weak.lock()) {
        {
          std::lock_guard<std::mutex> lock(self->mutex_);
          // The mutex guards the cached identifier between the queue's write and the readers.
          self->resettableDeviceID_ = std::move(identifier);
        }
        // Cleared only after the result is stored, so the next call starts a fresh fetch that sees
        // this one's value.
        self->fetchPending_.store(false);
      }
      done->signal();
    });
  }
  // With a fetch already pending the caller waits for nothing new: it answers what is stored.
  done->wait(waitSeconds);
  std::lock_guard<std::mutex> lock(mutex_);
  // May be the value of an earlier fetch, or none, when this fetch did not finish within the wait.
  return resettableDeviceID_;
}
