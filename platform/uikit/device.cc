/*
 * Provides the process's single device object and its vendor identifier. The identifier is made
 * lazily as a UUID string under a mutex and kept for later reads. Setting it, even to no value,
 * marks it as made, so no UUID is generated afterwards.
 */
#include "platform/uikit/device.h"

#include "platform/security/uuid.h"
#include "platform/foundation/class_registry.h"

namespace platform {

std::shared_ptr<UIDevice> UIDevice::currentDevice() {
  // The heap-held shared_ptr is never freed, so every call returns the same device.
  static auto* device = new std::shared_ptr<UIDevice>(new UIDevice());
  return *device;
}

std::optional<std::string> UIDevice::identifierForVendor() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // made_ is kept apart from identifier_ so that an identifier set to nothing stays empty instead
  // of being regenerated.
  if (!made_) {
    identifier_ = makeUUIDString();
    made_ = true;
  }
  return identifier_;
}

void UIDevice::setIdentifierForVendor(std::optional<std::string> identifier) {
  std::lock_guard<std::mutex> lock(mutex_);
  identifier_ = std::move(identifier);
  made_ = true;
}

void registerUIDeviceClass() {
  ClassInfo device;
  device.name = kUIDeviceClassName;
  device.classMethods["currentDevice"] = [](const Array&) {
    return Object(std::shared_ptr<const Instance>(UIDevice::currentDevice()));
  };
  device.instanceSelectors = {"identifierForVendor"};
  ClassRegistry::shared().registerClass(std::move(device));
}

}  // namespace platform
