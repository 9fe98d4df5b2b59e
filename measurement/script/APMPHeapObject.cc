#include "measurement/script/APMPHeapObject.h"

#include <vector>

#include "measurement/script/APMPHeapBudget.h"
#include "measurement/script/APMPObjectManager.h"

namespace {

// Objects whose count dropped to zero wait here, so that releasing a deep structure never
// recurses on the native stack.
thread_local std::vector<APMPHeapObject*> tPendingDestruction;
thread_local bool tDestroying = false;

}  // namespace

void APMPHeapObject::destroy(APMPHeapObject* object) {
  tPendingDestruction.push_back(object);
  if (tDestroying) return;
  tDestroying = true;
  while (!tPendingDestruction.empty()) {
    APMPHeapObject* next = tPendingDestruction.back();
    tPendingDestruction.pop_back();
    delete next;
  }
  tDestroying = false;
}

APMPHeapObject::~APMPHeapObject() {
  if (manager_) manager_->unlink(this);
  if (budget_) {
    budget_->liveBytes -= accounted_;
    if (--budget_->refs == 0) delete budget_;
  }
}

void APMPHeapObject::attachBudget(APMPHeapBudget* budget) {
  if (budget_ || !budget) return;
  budget_ = budget;
  ++budget_->refs;
}
