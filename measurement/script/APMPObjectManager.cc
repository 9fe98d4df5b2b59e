/*
 * Implements the runtime's object manager. It tracks heap objects in an intrusive doubly linked
 * list and shares one reference-counted heap budget with what it makes. It collects garbage by
 * marking from roots and root markers through a worklist, then emptying, not deleting, unmarked
 * sweepable objects. Strings are budgeted but never tracked. Teardown empties and detaches every
 * tracked object, so values hosts still hold survive, empty.
 */
#include "measurement/script/APMPObjectManager.h"

#include <algorithm>

#include "measurement/script/APMPArrayValue.h"
#include "measurement/script/APMPControlValue.h"
#include "measurement/script/APMPError.h"
#include "measurement/script/APMPFunctionValue.h"
#include "measurement/script/APMPHeapBudget.h"
#include "measurement/script/APMPHeapObject.h"
#include "measurement/script/APMPMapValue.h"
#include "measurement/script/APMPRef.h"
#include "measurement/script/APMPRuntimeLimits.h"
#include "measurement/script/APMPRuntimeValue.h"
#include "measurement/script/APMPScope.h"
#include "measurement/script/APMPStringValue.h"

// ---------------------------------------------------------------------------------------------
// Objects.

void APMPPushForMarking(const APMPRuntimeValue& v, std::vector<APMPHeapObject*>& worklist) {
  switch (v.kind()) {
    case APMPRuntimeValue::Kind::kArray:
    case APMPRuntimeValue::Kind::kMap:
    case APMPRuntimeValue::Kind::kFunction:
      worklist.push_back(v.object());
      break;
    case APMPRuntimeValue::Kind::kControl:
      // Immortal control objects stay off the worklist. Others are marked like containers, so a
      // stored marker keeps its data alive.
      if (!v.object()->isImmortal()) worklist.push_back(v.object());
      break;
    default:
      break;  // strings, statements and inline values hold no containers
  }
}



// ---------------------------------------------------------------------------------------------
// The object manager.

APMPObjectManager::APMPObjectManager(APMPRuntimeLimits limits)
    : limits_(limits),
      budget_(new APMPHeapBudget),
      remainingInstructions_(limits.instructionLimit),
      fixedDepthLimit_(limits.evaluationDepthLimit) {
  // The manager's own reference. The destructor drops it and deletes the budget only when the
  // count reaches zero.
  budget_->refs = 1;
  budget_->limitBytes = limits_.heapLimitBytes;
  // Lets heap growth past the limit spend this evaluation budget. The destructor clears the
  // pointer before releasing the budget.
  budget_->remainingInstructions = &remainingInstructions_;
}

void APMPObjectManager::setLimits(const APMPRuntimeLimits& limits) {
  // The evaluations counted so far stay counted against the new limit.
  int64_t counted = instructionCount();
  limits_ = limits;
  // Reapplied so fixedDepthLimit_ follows the new depth limit when statements are bound.
  setBindsStatements(bindsStatements_);
  budget_->limitBytes = limits.heapLimitBytes;
  // Example: limit 1000 with 300 counted, new limit 500, leaves 200. It leaves none if the heap is
  // already over its limit.
  remainingInstructions_ = budgetOf(limits_.instructionLimit - counted);
}

APMPObjectManager::~APMPObjectManager() {
  // Empty every tracked object (breaking every cycle), holding them while it happens, then let go.
  std::vector<APMPRuntimeValue> held;
  std::vector<APMPRef<APMPScope>> scopes;
  // Each object is held while every object's contents are cleared.
  for (APMPHeapObject* o = head_; o; o = o->next_) {
    if (o->kind() == APMPRuntimeValue::Kind::kScope) {
      scopes.emplace_back(static_cast<APMPScope*>(o));
    } else {
      held.emplace_back(o);
    }
  }
  for (APMPRuntimeValue& v : held) v.object()->clearContents();
  for (auto& s : scopes) static_cast<APMPHeapObject*>(s.get())->clearContents();
  // Objects that hosts still hold outlive the manager: detach them.
  while (head_) unlink(head_);
  // Dropping the holds releases what no host holds; objects still held stay alive, empty and
  // detached.
  held.clear();
  scopes.clear();
  budget_->remainingInstructions = nullptr;
  if (--budget_->refs == 0) delete budget_;
}

void APMPObjectManager::unlink(APMPHeapObject* o) {
  // Objects belonging to another manager, or to none, are ignored, so a second unlink does
  // nothing.
  if (o->manager_ != this) return;
  if (o->prev_) o->prev_->next_ = o->next_;
  if (o->next_) o->next_->prev_ = o->prev_;
  if (head_ == o) head_ = o->next_;
  o->prev_ = o->next_ = nullptr;
  o->manager_ = nullptr;
  --trackedCount_;
}

void APMPObjectManager::addRoot(APMPHeapObject* root) {
  if (root) roots_.push_back(root);
}

void APMPObjectManager::addRootMarker(RootMarker marker) {
  if (marker) markers_.push_back(std::move(marker));
}

void APMPObjectManager::addObject(APMPHeapObject* object) {
  // Null, already tracked and immortal objects leave the list and the count unchanged.
  if (!object || object->manager_ || object->isImmortal()) return;
  object->manager_ = this;
  object->next_ = head_;
  if (head_) head_->prev_ = object;
  head_ = object;
  ++trackedCount_;
  object->attachBudget(budget_);
}

void APMPObjectManager::collectGarbage() {
  // A new epoch makes all older marks stale without clearing them.
  ++epoch_;
  std::vector<APMPHeapObject*> worklist(roots_.begin(), roots_.end());
  for (auto& marker : markers_) marker(worklist);
  while (!worklist.empty()) {
    APMPHeapObject* o = worklist.back();
    worklist.pop_back();
    // Skipping what is already marked this epoch ends cycles and repeated visits.
    if (o->mark_ == epoch_ || o->isImmortal()) continue;
    o->mark_ = epoch_;
    o->markChildren(worklist);
  }
  std::vector<APMPRuntimeValue> unreachable;
  for (APMPHeapObject* o = head_; o; o = o->next_) {
    // Gathered first so that no contents are cleared during the list walk.
    if (o->mark_ != epoch_ && o->isSweepable()) unreachable.emplace_back(o);
  }
  for (APMPRuntimeValue& v : unreachable) v.object()->clearContents();
}

APMPRuntimeValue APMPObjectManager::makeMap() {
  auto* map = new APMPMapValue();
  addObject(map);
  return APMPRuntimeValue(map);
}

APMPRuntimeValue APMPObjectManager::makeArray() {
  auto* array = new APMPArrayValue();
  addObject(array);
  return APMPRuntimeValue(array);
}

APMPRuntimeValue APMPObjectManager::makeArray(APMPRuntimeValueList elements, APMPError& error) {
  APMPRuntimeValue v = makeArray();
  // On failure the new array stays tracked until swept, and a default value is returned.
  if (!v.asArray()->setElements(std::move(elements), error)) return APMPRuntimeValue();
  return v;
}

APMPRuntimeValue APMPObjectManager::makeFunction(std::u16string name, std::vector<std::u16string> parameters,
                                                 APMPRuntimeValueList statements, APMPScope* definingScope) {
  auto* f = new APMPFunctionValue(std::move(name), std::move(parameters), std::move(statements), definingScope);
  addObject(f);
  return APMPRuntimeValue(f);
}

bool APMPObjectManager::countStringWork(size_t length, APMPError& error) {
  // Overlong text fails with the instruction-limit code before any work is counted.
  if (length > kAPMPMaxStringLength) {
    error.set(APMPErrorCodeInstructionLimit);
    return false;
  }
  // Example: length 10 spends kAPMPAllocationWork plus 10 units.
  return countWork(kAPMPAllocationWork + static_cast<int64_t>(length), error);
}

APMPRuntimeValue APMPObjectManager::makeString(std::u16string text, APMPError& error) {
  if (!countStringWork(text.size(), error)) return APMPRuntimeValue();
  return makeCountedString(std::move(text));
}

APMPRuntimeValue APMPObjectManager::makeCountedString(std::u16string text) {
  auto* s = new APMPStringValue(std::move(text));
  s->attachBudget(budget_);
  // Two bytes per UTF-16 unit plus 48; 10 units account 68 bytes.
  s->account(static_cast<int64_t>(s->text().size()) * 2 + 48);
  return APMPRuntimeValue(s);
}
