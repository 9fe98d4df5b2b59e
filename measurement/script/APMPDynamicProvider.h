// The module registry of a runtime: module name to creator. A creator makes the module's value,
// or nothing (require then fails with error 15); a name without creator gives undefined.
#ifndef MEASUREMENT_SCRIPT_APMPDYNAMICPROVIDER_H_
#define MEASUREMENT_SCRIPT_APMPDYNAMICPROVIDER_H_

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "measurement/script/APMPRuntimeValue.h"

class APMPObjectManager;

// Makes a module: a runtime value, or nothing (require then fails with error 15).
using APMPModuleCreator = std::function<std::optional<APMPRuntimeValue>(APMPObjectManager& manager)>;

class APMPDynamicProvider {
 public:
  // A later registration replaces an earlier; an empty creator removes the name.
  void setModuleCreator(APMPModuleCreator creator, const std::string& name);
  // Undefined without a creator; error 15 when the creator makes nothing.
  APMPRuntimeValue moduleForName(const std::string& name, APMPObjectManager& manager, APMPError& error);

 private:
  std::map<std::string, APMPModuleCreator> creators_;
};

#endif  // MEASUREMENT_SCRIPT_APMPDYNAMICPROVIDER_H_
