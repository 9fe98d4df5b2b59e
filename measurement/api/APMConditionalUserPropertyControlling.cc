#include "measurement/api/APMConditionalUserPropertyControlling.h"

#include <mutex>
#include <utility>

namespace {

struct Shared {
  std::mutex mutex;
  std::shared_ptr<APMConditionalUserPropertyControlling> controller;
};

Shared& shared() {
  static Shared* state = new Shared();
  return *state;
}

}  // namespace

std::shared_ptr<APMConditionalUserPropertyControlling> APMConditionalUserPropertyControlling::sharedInstance() {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.controller;
}

void APMConditionalUserPropertyControlling::setSharedInstance(
    std::shared_ptr<APMConditionalUserPropertyControlling> controller) {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.controller = std::move(controller);
}
