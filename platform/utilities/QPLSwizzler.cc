/*
 * Forwards each hook-point call to the shared class registry, so every reader and writer works on
 * one table keyed by class name, selector and the class-selector flag.
 */
#include "platform/utilities/QPLSwizzler.h"

#include <utility>

#include "platform/foundation/class_registry.h"

QPLSwizzler::Implementation QPLSwizzler::currentImplementationForClass(const std::string& className,
                                                                       const std::string& selector,
                                                                       bool isClassSelector) {
  // The registry's result is returned as is, including an empty function when nothing is set.
  return platform::ClassRegistry::shared().methodImplementation(className, selector, isClassSelector);
}

void QPLSwizzler::swizzleClass(const std::string& className, const std::string& selector, bool isClassSelector,
                               Implementation implementation) {
  // The parameter is moved into the call, so it must not be used after this line.
  platform::ClassRegistry::shared().setMethodImplementation(className, selector, isClassSelector,
                                                            std::move(implementation));
}

void QPLSwizzler::removeImplementationForClass(const std::string& className, const std::string& selector,
                                               bool isClassSelector) {
  platform::ClassRegistry::shared().removeMethodImplementation(className, selector, isClassSelector);
}
