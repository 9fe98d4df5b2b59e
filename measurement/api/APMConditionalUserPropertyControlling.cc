/*
 * Keeps one process-wide controller pointer behind a mutex, plus an adapter that forwards each
 * connector call to the engine's conditional-user-property controller. Installing that adapter is
 * one call; until then, or after null is set, sharedInstance returns null.
 */
#include "measurement/api/APMConditionalUserPropertyControlling.h"

#include <mutex>
#include <utility>

#include "measurement/engine/APMConditionalUserPropertyController.h"

namespace {

struct Shared {
  std::mutex mutex;
  std::shared_ptr<APMConditionalUserPropertyControlling> controller;
};

Shared& shared() {
  // The state is allocated once and never destroyed, so the mutex stays valid for calls made
  // during static teardown.
  static Shared* state = new Shared();
  return *state;
}

// The engine's controller as the connector sees it.
class EngineController : public APMConditionalUserPropertyControlling {
 public:
  void setConditionalUserProperty(const std::shared_ptr<const APMConditionalUserProperty>& property,
                                  const std::string& forName) override {
    // The adapter holds no state of its own; each call looks up the engine controller's shared
    // instance again.
    APMConditionalUserPropertyController::sharedInstance()->setConditionalUserProperty(property, forName);
  }
  void clearConditionalUserPropertyWithClearEvent(const std::shared_ptr<const APMEvent>& clearEvent,
                                                  const std::string& forName) override {
    APMConditionalUserPropertyController::sharedInstance()->clearConditionalUserPropertyWithClearEvent(clearEvent,
                                                                                                      forName);
  }
  std::optional<std::vector<std::shared_ptr<APMConditionalUserProperty>>> conditionalUserPropertiesWithNamePrefix(
      const std::optional<std::string>& namePrefix, const std::optional<std::string>& filterByOrigin) override {
    return APMConditionalUserPropertyController::sharedInstance()->conditionalUserPropertiesWithNamePrefix(
        namePrefix, filterByOrigin);
  }
};

}  // namespace

std::shared_ptr<APMConditionalUserPropertyControlling> APMConditionalUserPropertyControlling::sharedInstance() {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The copy is taken under the lock, so a caller keeps the controller alive even if another
  // thread replaces it afterwards.
  return s.controller;
}

void APMConditionalUserPropertyControlling::setSharedInstance(
    std::shared_ptr<APMConditionalUserPropertyControlling> controller) {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.controller = std::move(controller);
}

void APMInstallEngineConditionalUserPropertyController() {
  // Each call installs a new adapter, which replaces any controller set earlier, including a
  // test's recorder.
  APMConditionalUserPropertyControlling::setSharedInstance(std::make_shared<EngineController>());
}
