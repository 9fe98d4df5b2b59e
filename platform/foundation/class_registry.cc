/*
 * Keeps two tables behind one mutex: class entries by name, held as shared pointers to immutable
 * ClassInfo, and method implementations keyed by (class, selector, class-or-instance). Every query
 * first copies the entry's shared pointer under the lock through classNamed, then reads or calls
 * it after the lock is gone. Writers build or move values before locking and keep the displaced
 * value in a local declared ahead of the guard, so its destructor runs after the mutex is
 * unlocked.
 */
#include "platform/foundation/class_registry.h"

#include <utility>

namespace platform {

ClassRegistry& ClassRegistry::shared() {
  // Heap-allocated and never deleted, so the registry survives static destruction at exit; the
  // function-local static is initialised once even under concurrent first calls.
  static ClassRegistry* const instance = new ClassRegistry();
  return *instance;
}

void ClassRegistry::registerClass(ClassInfo info) {
  // Built before locking, so the allocation and moves happen without holding mu_.
  auto entry = std::make_shared<const ClassInfo>(std::move(info));
  std::shared_ptr<const ClassInfo> replaced;  // released outside the lock
  std::lock_guard<std::mutex> lock(mu_);
  // Keyed by entry->name because info has been moved from; operator[] adds an empty slot for a new
  // name.
  auto& slot = classes_[entry->name];
  // The previous entry, or null, moves into replaced and is destroyed after the guard unlocks.
  replaced = std::exchange(slot, std::move(entry));
}

bool ClassRegistry::removeClass(const std::string& name) {
  std::shared_ptr<const ClassInfo> removed;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = classes_.find(name);
  if (it == classes_.end()) return false;
  // Moved out before erase so the entry's last reference drops after unlocking, not inside erase.
  removed = std::move(it->second);
  classes_.erase(it);
  return true;
}

std::shared_ptr<const ClassInfo> ClassRegistry::classNamed(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = classes_.find(name);
  // Returns a copy of the pointer, so the caller owns a reference independent of later writes.
  return it == classes_.end() ? nullptr : it->second;
}

bool ClassRegistry::hasClass(const std::string& name) const { return classNamed(name) != nullptr; }

bool ClassRegistry::respondsToSelector(const std::string& className, const std::string& selector) const {
  auto info = classNamed(className);
  if (!info) return false;
  auto it = info->classMethods.find(selector);
  // An empty std::function stored under the selector counts as not responding.
  return it != info->classMethods.end() && it->second;
}

std::optional<Object> ClassRegistry::callClassMethod(const std::string& className, const std::string& selector,
                                                     const Array& arguments) const {
  auto info = classNamed(className);
  if (!info) return std::nullopt;
  auto it = info->classMethods.find(selector);
  if (it == info->classMethods.end() || !it->second) return std::nullopt;
  // Runs after classNamed's lock is released, so the method may call back into the registry.
  return it->second(arguments);
}

bool ClassRegistry::instancesRespondToSelector(const std::string& className, const std::string& selector) const {
  auto info = classNamed(className);
  return info && info->instanceSelectors.count(selector) > 0;
}

bool ClassRegistry::conformsToProtocol(const std::string& className, const std::string& protocol) const {
  auto info = classNamed(className);
  return info && info->protocols.count(protocol) > 0;
}

ClassRegistry::MethodImplementation ClassRegistry::methodImplementation(const std::string& className,
                                                                      const std::string& selector,
                                                                      bool isClassSelector) const {
  std::lock_guard<std::mutex> lock(mu_);
  // methods_ is looked up independently of classes_, so an unregistered class can still have
  // implementations.
  const auto it = methods_.find({className, selector, isClassSelector});
  return it == methods_.end() ? MethodImplementation() : it->second;
}

void ClassRegistry::setMethodImplementation(const std::string& className, const std::string& selector,
                                            bool isClassSelector, MethodImplementation implementation) {
  // Rejecting empty functions keeps an empty result from methodImplementation meaning only "none
  // set".
  if (!implementation) return;
  MethodImplementation replaced;  // released outside the lock
  std::lock_guard<std::mutex> lock(mu_);
  replaced = std::exchange(methods_[{className, selector, isClassSelector}], std::move(implementation));
}

void ClassRegistry::removeMethodImplementation(const std::string& className, const std::string& selector,
                                               bool isClassSelector) {
  MethodImplementation removed;
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = methods_.find({className, selector, isClassSelector});
  if (it == methods_.end()) return;
  removed = std::move(it->second);
  methods_.erase(it);
}

}  // namespace platform
