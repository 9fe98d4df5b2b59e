// Components: how libraries of the platform family hand each other their services.
//
// A library registers its class with VLXApp::registerInternalLibrary. When the default app is
// made, the core calls the class method kVLXComponentsToRegisterSelector of that class through
// platform::ClassRegistry (the library's side of the protocol kVLXLibraryProtocol); the method
// answers an Array whose elements are VLXComponent instances. Each component names the protocol
// it provides and a creation block. The app's component container answers
// instanceForProtocol(protocol) by calling that block: every call makes a new instance unless the
// block sets its `isCacheable` flag, in which case the first instance is kept and answered from
// then on. A protocol nobody provides, or a component without a block, answers null.
#ifndef PLATFORM_CORE_VLXCOMPONENT_H_
#define PLATFORM_CORE_VLXCOMPONENT_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/object.h"

// The library-side protocol and its one class method.
inline constexpr const char* kVLXLibraryProtocol = "VLXLibrary";
inline constexpr const char* kVLXComponentsToRegisterSelector = "componentsToRegister";

class VLXComponentContainer;

// Makes an instance for the container. `isCacheable` starts false; a block that sets it lets the
// container keep the instance.
using VLXComponentCreationBlock =
    std::function<std::shared_ptr<platform::Instance>(VLXComponentContainer& container, bool* isCacheable)>;

class VLXComponent : public platform::Instance {
 public:
  static std::shared_ptr<VLXComponent> componentWithProtocol(std::string protocolName,
                                                             VLXComponentCreationBlock creationBlock);

  VLXComponent(std::string protocolName, VLXComponentCreationBlock creationBlock)
      : protocolName_(std::move(protocolName)), creationBlock_(std::move(creationBlock)) {}

  const std::string& protocolName() const { return protocolName_; }
  const VLXComponentCreationBlock& creationBlock() const { return creationBlock_; }

  std::string className() const override { return "VLXComponent"; }

 private:
  std::string protocolName_;
  VLXComponentCreationBlock creationBlock_;
};

// The components of one app, by protocol. Thread-safe; no lock is held while a creation block
// runs, so a block may ask the container for another protocol.
class VLXComponentContainer {
 public:
  VLXComponentContainer() = default;
  VLXComponentContainer(const VLXComponentContainer&) = delete;
  VLXComponentContainer& operator=(const VLXComponentContainer&) = delete;

  // Adds a component; the first component of a protocol wins (false for a later one, and for a
  // null component).
  bool addComponent(std::shared_ptr<const VLXComponent> component);
  // Asks every class in `libraryClassNames` for its components (kVLXComponentsToRegisterSelector
  // through platform::ClassRegistry) and adds them. A class that is not registered, does not
  // answer the selector, or answers something other than an array of components is skipped with
  // a line in the system log.
  void addComponentsFromLibraryClasses(const std::vector<std::string>& libraryClassNames);

  // A new (or the cached) instance for the protocol, null when no component provides it.
  std::shared_ptr<platform::Instance> instanceForProtocol(const std::string& protocolName);
  // The same, cast to T (null when the instance is not a T).
  template <typename T>
  std::shared_ptr<T> instanceForProtocol(const std::string& protocolName) {
    return std::dynamic_pointer_cast<T>(instanceForProtocol(protocolName));
  }

  bool hasComponentForProtocol(const std::string& protocolName) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const VLXComponent>> components_;
  std::map<std::string, std::shared_ptr<platform::Instance>> cached_;
};

#endif  // PLATFORM_CORE_VLXCOMPONENT_H_
