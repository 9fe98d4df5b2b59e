#include "measurement/script/APMPScope.h"

#include "measurement/script/APMPHeapObject.h"
#include "measurement/script/APMPObjectManager.h"
#include "measurement/script/APMPRef.h"
#include "measurement/script/APMPRuntimeValue.h"

APMPScope::APMPScope(APMPScope* parent) : APMPHeapObject(APMPRuntimeValue::Kind::kScope), parent_(parent) {
  changeShape();  // a new scope may take the address of one a cached lookup started from
  if (parent) {
    objectManager_ = parent->objectManager_;
    if (objectManager_) objectManager_->addObject(this);
  }
}

APMPScope::~APMPScope() = default;

APMPRef<APMPScope> APMPScope::createChildScope() { return APMPRef<APMPScope>(new APMPScope(this)); }

void APMPScope::setObjectManager(APMPObjectManager* manager) {
  if (objectManager_ == manager) return;
  objectManager_ = manager;
  if (manager && !this->manager()) manager->addObject(this);
}

bool APMPScope::hasName(std::u16string_view name) const {
  for (const APMPScope* s = this; s; s = s->parent_.get()) {
    if (s->contents_.hasName(name)) return true;
  }
  return false;
}

void APMPScope::addImmutableValue(APMPRuntimeValue value, std::u16string_view name) {
  changeShape();
  if (contents_.isConstant(name)) return;
  contents_.setImmutableValue(std::move(value), name);
}

void APMPScope::setValue(APMPRuntimeValue value, std::u16string_view name) {
  for (APMPScope* s = this; s; s = s->parent_.get()) {
    if (s->contents_.replaceExisting(value, name)) return;
  }
  changeShape();
  contents_.setValue(std::move(value), name);
}

bool APMPScope::assignDeclared(APMPRuntimeValue value, std::u16string_view name) {
  for (APMPScope* s = this; s; s = s->parent_.get()) {
    if (s->contents_.replaceExisting(value, name)) return true;
  }
  return false;
}

APMPRuntimeValue APMPScope::valueForName(std::u16string_view name) const {
  for (const APMPScope* s = this; s; s = s->parent_.get()) {
    if (const APMPRuntimeValue* v = s->contents_.find(name)) return *v;
  }
  return APMPRuntimeValue();
}

APMPRuntimeValue* APMPScope::lookup(std::u16string_view name) {
  for (APMPScope* s = this; s; s = s->parent_.get()) {
    if (APMPRuntimeValue* v = s->contents_.findMutable(name)) return v;
  }
  return nullptr;
}

void APMPScope::resolve(std::u16string_view name, APMPLookupCache& cache, uint64_t epoch) {
  cache.scope = this;
  cache.epoch = epoch;
  cache.slot = nullptr;
  cache.writable = false;
  for (APMPScope* s = this; s; s = s->parent_.get()) {
    bool writable = false;
    if (APMPRuntimeValue* v = s->contents_.findSlot(name, &writable)) {
      cache.slot = v;
      cache.writable = writable;
      return;
    }
  }
}

void APMPScope::markChildren(std::vector<APMPHeapObject*>& worklist) {
  contents_.forEach([&](const std::u16string&, const APMPRuntimeValue& v) { APMPPushForMarking(v, worklist); });
  // The ancestors hold the variables a closure defined in this scope can still reach.
  if (parent_) worklist.push_back(parent_.get());
}

void APMPScope::clearContents() {
  changeShape();
  contents_.clear();
  parent_ = APMPRef<APMPScope>();
}
