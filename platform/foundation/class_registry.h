// Class lookup by name: what the platform's runtime answers about a class (is it linked, make an
// instance, call a class method, does it respond to a selector, does it conform to a protocol).
//
// It also keeps the method table: the implementation in force for a (class, selector) pair, which a
// stand-in whose method may be hooked calls instead of its own code. A hook reads the current
// implementation, then installs one that calls it, so hooks installed later wrap earlier ones.
// The table is apart from the class entries: replacing or removing a class keeps its methods.
//
// Each library puts its classes in from an explicit registration function (called by the app's
// start-up and by test fixtures); nothing registers itself from a static initialiser. Tests remove
// an entry to simulate a framework that is not linked. Thread-safe; no lock is held while a
// factory or class method runs.
#ifndef PLATFORM_FOUNDATION_CLASS_REGISTRY_H_
#define PLATFORM_FOUNDATION_CLASS_REGISTRY_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "platform/foundation/object.h"

namespace platform {

// A class object: its name, how to make an instance, and its class methods by selector.
struct ClassInfo {
  std::string name;
  // Makes a new instance; may be empty for classes that are only asked about.
  std::function<std::shared_ptr<Instance>()> factory;
  // Class methods by selector ("componentsToRegister", "topLevelVersion").
  std::map<std::string, std::function<Object(const Array&)>> classMethods;
  // Selectors the class's instances respond to.
  std::set<std::string> instanceSelectors;
  // Protocols the class conforms to.
  std::set<std::string> protocols;
};

class ClassRegistry {
 public:
  // The process-wide registry (never destroyed).
  static ClassRegistry& shared();

  ClassRegistry() = default;
  ClassRegistry(const ClassRegistry&) = delete;
  ClassRegistry& operator=(const ClassRegistry&) = delete;

  // Adds the class under its name, replacing a class of that name.
  void registerClass(ClassInfo info);
  // Removes the class; false when there was none.
  bool removeClass(const std::string& name);

  // The class of that name, or null when it is not registered. The entry stays valid (unchanged)
  // even if the class is replaced or removed afterwards.
  std::shared_ptr<const ClassInfo> classNamed(const std::string& name) const;
  bool hasClass(const std::string& name) const;

  // Whether the class has a class method for `selector` (false for an unknown class).
  bool respondsToSelector(const std::string& className, const std::string& selector) const;
  // Calls the class method; none when the class or the method is missing.
  std::optional<Object> callClassMethod(const std::string& className, const std::string& selector,
                                        const Array& arguments = {}) const;
  // Whether instances of the class respond to `selector` (false for an unknown class).
  bool instancesRespondToSelector(const std::string& className, const std::string& selector) const;
  bool conformsToProtocol(const std::string& className, const std::string& protocol) const;

  // self: the receiver (null for a class selector); args: the method's arguments in order.
  using MethodImplementation =
      std::function<Object(const std::shared_ptr<Instance>& self, const Array& args)>;
  // The implementation in force, or an empty function when the class has none for the selector.
  MethodImplementation methodImplementation(const std::string& className, const std::string& selector,
                                            bool isClassSelector) const;
  // Replaces (or first sets) the implementation. An empty implementation changes nothing.
  void setMethodImplementation(const std::string& className, const std::string& selector, bool isClassSelector,
                               MethodImplementation implementation);
  // Drops the implementation, as if the class did not have the method.
  void removeMethodImplementation(const std::string& className, const std::string& selector,
                                  bool isClassSelector);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const ClassInfo>> classes_;
  std::map<std::tuple<std::string, std::string, bool>, MethodImplementation> methods_;
};

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_CLASS_REGISTRY_H_
