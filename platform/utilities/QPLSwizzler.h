// Method hook points: the implementations that the platform stand-ins call for a class's
// selector, and the means to replace them. The table itself is the class registry's
// (platform::ClassRegistry::methodImplementation); these are the utilities library's names for it.
//
// A stand-in that lets a method be hooked (the view controller's viewDidAppear: and
// viewDidDisappear:) calls the current implementation of its (class, selector) pair here;
// the platform puts the original implementation in with swizzleClass at registration. A hook reads
// the current implementation, then installs one that calls it: a hook installed later wraps the
// one before it, so every hook runs, newest first, down to the original.
//
// Implementations run without any lock held, so they may read or replace implementations.
// Thread-safe.
#ifndef PLATFORM_UTILITIES_QPLSWIZZLER_H_
#define PLATFORM_UTILITIES_QPLSWIZZLER_H_

#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/class_registry.h"
#include "platform/foundation/object.h"

class QPLSwizzler {
 public:
  // self: the receiver (null for a class selector); args: the method's arguments in order.
  using Implementation = platform::ClassRegistry::MethodImplementation;

  // The implementation in force, or an empty function when the class has none for the selector.
  static Implementation currentImplementationForClass(const std::string& className, const std::string& selector,
                                                      bool isClassSelector);
  // Replaces (or first sets) the implementation. An empty implementation changes nothing.
  static void swizzleClass(const std::string& className, const std::string& selector, bool isClassSelector,
                           Implementation implementation);
  // Drops the implementation, as if the class did not have the method (tests of a missing method).
  static void removeImplementationForClass(const std::string& className, const std::string& selector,
                                           bool isClassSelector);
};

#endif  // PLATFORM_UTILITIES_QPLSWIZZLER_H_
