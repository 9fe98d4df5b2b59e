/*
 * Looks up the older measurement class by name in the class registry and tells its shared instance
 * to stop measuring. It answers false when the class is missing, lacks either message, or yields
 * no usable instance.
 */
#include "measurement/engine/APMBackwardCompatibilityUtil.h"

#include "platform/foundation/class_registry.h"

bool APMBackwardCompatibilityUtil::disableKVRMeasurement() {
  auto& registry = platform::ClassRegistry::shared();
  if (!registry.respondsToSelector(kAPMOlderMeasurementClassName, "sharedInstance") ||
      !registry.instancesRespondToSelector(kAPMOlderMeasurementClassName, "setIsEnabled:")) {
    return false;
  }
  auto shared = registry.callClassMethod(kAPMOlderMeasurementClassName, "sharedInstance");
  if (!shared || !shared->asInstance() || !*shared->asInstance()) return false;
  // The registered instance is told to stop only if it derives from this class; an instance of any
  // other type gives false.
  auto older = std::dynamic_pointer_cast<APMBackwardCompatibilityUtil>(
      std::const_pointer_cast<platform::Instance>(*shared->asInstance()));
  if (!older) return false;
  older->setIsEnabled(false);
  return true;
}
