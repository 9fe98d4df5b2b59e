/*
 * Maps module names to creators. moduleForName runs the creator again on every lookup, so each
 * request of a name gets a freshly made value.
 */
#include "measurement/script/APMPDynamicProvider.h"

#include "measurement/script/APMPError.h"
#include "measurement/script/APMPObjectManager.h"

void APMPDynamicProvider::setModuleCreator(APMPModuleCreator creator, const std::string& name) {
  // An empty std::function converts to false, which removes the name.
  if (creator) {
    creators_[name] = std::move(creator);
  } else {
    creators_.erase(name);
  }
}

APMPRuntimeValue APMPDynamicProvider::moduleForName(const std::string& name, APMPObjectManager& manager,
                                                    APMPError& error) {
  auto it = creators_.find(name);
  if (it == creators_.end()) return {};
  // The creator is called afresh here, and its result is not kept.
  std::optional<APMPRuntimeValue> module = it->second(manager);
  if (!module) {
    error.set(APMPErrorCodeModuleCreationFailed);
    return {};
  }
  return *module;
}
