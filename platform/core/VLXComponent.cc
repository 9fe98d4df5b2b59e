/*
 * Builds components, each a protocol name with a creation block, and the per-app container that
 * holds them. addComponentsFromLibraryClasses asks each named class in the class registry for its
 * components and adds every valid one. instanceForProtocol finds the component, runs its block
 * outside the lock and, when the block sets the cacheable flag, keeps the result for later
 * lookups. components_ and cached_ share mu_.
 */
#include "platform/core/VLXComponent.h"

#include "platform/core/VLXVersion.h"
#include "platform/foundation/class_registry.h"

namespace {

// Message codes of the component system.
constexpr const char* kCodeDuplicateComponent = "I-COR000020";
constexpr const char* kCodeLibraryNotLinked = "I-COR000021";
constexpr const char* kCodeNotALibrary = "I-COR000022";
constexpr const char* kCodeBadComponents = "I-COR000023";

}  // namespace

std::shared_ptr<VLXComponent> VLXComponent::componentWithProtocol(std::string protocolName,
                                                                  VLXComponentCreationBlock creationBlock) {
  return std::make_shared<VLXComponent>(std::move(protocolName), std::move(creationBlock));
}

bool VLXComponentContainer::addComponent(std::shared_ptr<const VLXComponent> component) {
  // A null component is refused before any locking or logging.
  if (!component) return false;
  std::lock_guard<std::mutex> lock(mu_);
  // emplace keeps an existing entry, so the first component registered for a protocol wins,
  // following the order of library classes and then array elements.
  auto [it, inserted] = components_.emplace(component->protocolName(), component);
  if (!inserted) {
    VLXCoreLog(kVLXLoggerCore, kCodeDuplicateComponent,
               "A component for the protocol " + component->protocolName() +
                   " is already registered; the later one is ignored.");
  }
  return inserted;
}

void VLXComponentContainer::addComponentsFromLibraryClasses(const std::vector<std::string>& libraryClassNames) {
  platform::ClassRegistry& registry = platform::ClassRegistry::shared();
  for (const std::string& className : libraryClassNames) {
    // Each failure skips only this class; the loop goes on with the next name.
    if (!registry.hasClass(className)) {
      VLXCoreLog(kVLXLoggerCore, kCodeLibraryNotLinked,
                 "The library class " + className + " is not linked; its components are not available.");
      continue;
    }
    // An empty answer is taken to mean the class does not answer the selector.
    std::optional<platform::Object> answer = registry.callClassMethod(className, kVLXComponentsToRegisterSelector);
    if (!answer) {
      VLXCoreLog(kVLXLoggerCore, kCodeNotALibrary,
                 "The library class " + className + " does not answer " + kVLXComponentsToRegisterSelector + ".");
      continue;
    }
    const platform::Array* components = answer->asArray();
    if (!components) {
      VLXCoreLog(kVLXLoggerCore, kCodeBadComponents,
                 "The library class " + className + " did not answer an array of components.");
      continue;
    }
    // Bad elements are logged and skipped while the good ones are still added. The test's answer
    // of two components and one string adds two and logs once.
    for (const platform::Object& element : *components) {
      std::shared_ptr<const VLXComponent> component = element.instanceAs<VLXComponent>();
      if (!component) {
        VLXCoreLog(kVLXLoggerCore, kCodeBadComponents,
                   "The library class " + className + " answered a value that is not a component: " +
                       element.description());
        continue;
      }
      // addComponent takes mu_ itself; this loop does not hold it.
      addComponent(std::move(component));
    }
  }
}

std::shared_ptr<platform::Instance> VLXComponentContainer::instanceForProtocol(const std::string& protocolName) {
  std::shared_ptr<const VLXComponent> component;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A kept instance is returned before the component is even looked up, so a cached block never
    // runs again.
    if (auto cached = cached_.find(protocolName); cached != cached_.end()) return cached->second;
    auto it = components_.find(protocolName);
    if (it == components_.end()) return nullptr;
    component = it->second;
  }
  // A component without a block answers null and nothing is cached.
  if (!component->creationBlock()) return nullptr;
  bool isCacheable = false;
  // The block runs without mu_, so it can ask this container, which it receives, for other
  // protocols without deadlock. The flag starts false, so a block that leaves it alone makes a new
  // instance on every call.
  std::shared_ptr<platform::Instance> instance = component->creationBlock()(*this, &isCacheable);
  // A null instance is never cached, so a later lookup runs the block again.
  if (instance && isCacheable) {
    std::lock_guard<std::mutex> lock(mu_);
    // Two threads may have made an instance at the same time: the first one kept wins, so every
    // caller from then on sees the same instance.
    auto [it, inserted] = cached_.emplace(protocolName, instance);
    // This may be another thread's instance rather than the one just made; the one just made is
    // then dropped.
    return it->second;
  }
  return instance;
}

bool VLXComponentContainer::hasComponentForProtocol(const std::string& protocolName) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Counts registered components only; it neither runs a block nor consults the cache.
  return components_.count(protocolName) > 0;
}
