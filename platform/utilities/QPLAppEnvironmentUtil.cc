/*
 * Holds the reported OS version, device model and store flag in one process-wide record behind a
 * mutex. Each getter returns a copy taken under the lock, and each setter overwrites a field under
 * it, so a value set on one thread is seen by later calls on any thread.
 */
#include "platform/utilities/QPLAppEnvironmentUtil.h"

#include <mutex>

namespace {

struct Environment {
  std::mutex mutex;
  std::string systemVersion = "17.5";
  std::string deviceModel = "iPhone15,2";
  bool fromAppStore = false;
};

Environment& environment() {
  // Never freed, so the record survives static destruction.
  static Environment* env = new Environment();
  return *env;
}

}  // namespace

std::string QPLAppEnvironmentUtil::systemVersion() {
  std::lock_guard<std::mutex> lock(environment().mutex);
  return environment().systemVersion;
}

void QPLAppEnvironmentUtil::setSystemVersion(const std::string& version) {
  std::lock_guard<std::mutex> lock(environment().mutex);
  environment().systemVersion = version;
}

std::string QPLAppEnvironmentUtil::deviceModel() {
  std::lock_guard<std::mutex> lock(environment().mutex);
  return environment().deviceModel;
}

void QPLAppEnvironmentUtil::setDeviceModel(const std::string& model) {
  std::lock_guard<std::mutex> lock(environment().mutex);
  environment().deviceModel = model;
}

bool QPLAppEnvironmentUtil::isFromAppStore() {
  std::lock_guard<std::mutex> lock(environment().mutex);
  return environment().fromAppStore;
}

void QPLAppEnvironmentUtil::setIsFromAppStore(bool fromAppStore) {
  std::lock_guard<std::mutex> lock(environment().mutex);
  environment().fromAppStore = fromAppStore;
}

// Backed by no state, so no setter changes it.
bool QPLAppEnvironmentUtil::isSimulator() { return false; }
