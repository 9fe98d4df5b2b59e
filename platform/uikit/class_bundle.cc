/*
 * Keeps a process-wide map from class name to bundle path, guarded by a mutex. A class with no
 * entry gets the main bundle's path. isClassFromMainBundle compares against the main bundle's
 * path, so a class registered under that same path also counts as from the main bundle.
 */
#include "platform/uikit/class_bundle.h"

#include <map>
#include <mutex>

#include "platform/foundation/bundle.h"

namespace platform {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::string> paths;
};

Registry& registry() {
  // Allocated once and never destroyed, so lookups still work during static destruction.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

void setBundlePathForClass(const std::string& className, const std::string& bundlePath) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (bundlePath.empty()) {
    r.paths.erase(className);
  } else {
    r.paths[className] = bundlePath;
  }
}

std::string bundlePathForClass(const std::string& className) {
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.paths.find(className);
    if (it != r.paths.end()) return it->second;
  }
  // Reached only when the class has no entry; the main bundle is read after the lock is released.
  return Bundle::main()->bundlePath();
}

bool isClassFromMainBundle(const std::string& className) {
  return bundlePathForClass(className) == Bundle::main()->bundlePath();
}

}  // namespace platform
