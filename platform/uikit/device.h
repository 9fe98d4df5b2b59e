// The device, as far as its identifier for the app's vendor goes.
//
// UIDevice::currentDevice() is the one device object of the process. identifierForVendor() is a
// UUID string that stays the same for the life of the process (the stand-in makes it on first
// request); tests set it, or set none to play the moments when the platform has none (before
// the device is first unlocked). Thread-safe: unlike the platform's own, it may be read from any
// thread, so a worker never has to wait on the main thread for it.
//
// registerUIDeviceClass() puts "UIDevice" (class method "currentDevice"; instances respond to
// "identifierForVendor") in the class registry.
#ifndef PLATFORM_UIKIT_DEVICE_H_
#define PLATFORM_UIKIT_DEVICE_H_

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/object.h"

namespace platform {

inline constexpr const char* kUIDeviceClassName = "UIDevice";

class UIDevice : public Instance {
 public:
  static std::shared_ptr<UIDevice> currentDevice();

  std::optional<std::string> identifierForVendor() const;
  void setIdentifierForVendor(std::optional<std::string> identifier);

  std::string className() const override { return kUIDeviceClassName; }

 private:
  UIDevice() = default;

  mutable std::mutex mutex_;
  mutable bool made_ = false;
  mutable std::optional<std::string> identifier_;
};

void registerUIDeviceClass();

}  // namespace platform

#endif  // PLATFORM_UIKIT_DEVICE_H_
