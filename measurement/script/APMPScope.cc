/*
 * Binds and looks up variables by walking from a scope up its parent chain, each scope keeping its
 * bindings in an APMPPropertyMap. Each change to a scope's set of names, or to whether its
 * bindings can be written, draws a new stamp. resolve records the stamps of the scopes a lookup
 * passed through, so the inline cachedLookup reuses the found slot until one of those scopes
 * restamps. Child scopes copy their parent's object manager and register with it. Marking pushes
 * the bindings and the parent.
 */
#include "measurement/script/APMPScope.h"

#include "measurement/script/APMPHeapObject.h"
#include "measurement/script/APMPObjectManager.h"
#include "measurement/script/APMPRef.h"
#include "measurement/script/APMPRuntimeValue.h"

// A root scope (null parent) starts with no manager until setObjectManager; a child copies its
// parent's manager and registers with it.
APMPScope::APMPScope(APMPScope* parent)
    : APMPHeapObject(APMPRuntimeValue::Kind::kScope), parent_(parent), stamp_(nextStamp()) {
  if (parent) {
    objectManager_ = parent->objectManager_;
    if (objectManager_) objectManager_->addObject(this);
  }
}

APMPScope::~APMPScope() = default;

APMPRef<APMPScope> APMPScope::createChildScope() { return APMPRef<APMPScope>(new APMPScope(this)); }

// The scope is registered only when manager() reports none. Passing null just clears the pointer.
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

void APMPScope::addValue(APMPRuntimeValue value, std::u16string_view name) {
  if (name == kAPMPCounterName) return;
  size_t before = contents_.size();
  contents_.setValue(std::move(value), name);
  // Only a new name changes the size and draws a stamp. Overwriting an existing binding keeps the
  // stamp, so caches that resolved to it keep hitting.
  if (contents_.size() != before) restamp();
}

void APMPScope::addImmutableValue(APMPRuntimeValue value, std::u16string_view name) {
  // The stamp is drawn even when the name already exists, because a cache may have recorded it as
  // writable; the new stamp forces a re-resolve.
  if (name == kAPMPCounterName || contents_.isConstant(name)) return;
  restamp();
  contents_.setImmutableValue(std::move(value), name);
}

void APMPScope::setValue(APMPRuntimeValue value, std::u16string_view name) {
  if (name == kAPMPCounterName) return;
  for (APMPScope* s = this; s; s = s->parent_.get()) {
    if (s->contents_.replaceExisting(value, name)) return;
  }
  // Reached only when no scope in the chain declares the name, so the name is declared here.
  size_t before = contents_.size();
  contents_.setValue(std::move(value), name);
  if (contents_.size() != before) restamp();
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
  // A name found nowhere reads as undefined.
  return APMPRuntimeValue();
}

APMPRuntimeValue* APMPScope::lookup(std::u16string_view name) {
  for (APMPScope* s = this; s; s = s->parent_.get()) {
    if (APMPRuntimeValue* v = s->contents_.findMutable(name)) return v;
  }
  return nullptr;
}

// A miss is recorded too: slot stays null with the stamps of every scope passed, until one of them
// restamps, for instance by declaring the name.
void APMPScope::resolve(std::u16string_view name, APMPLookupCache& cache) {
  cache.scopeCount = 0;
  cache.slot = nullptr;
  cache.writable = false;
  int passed = 0;
  uint64_t stamps[APMPLookupCache::kMaxScopes];
  for (APMPScope* s = this; s; s = s->parent_.get()) {
    // Scopes past the record's capacity are still counted, so the overflow check below can see
    // them.
    if (passed < APMPLookupCache::kMaxScopes) stamps[passed] = s->stamp_;
    ++passed;
    bool writable = false;
    if (APMPRuntimeValue* v = s->contents_.findSlot(name, &writable)) {
      cache.slot = v;
      cache.writable = writable;
      break;
    }
  }
  // A resolution through more scopes than a record holds is answered, not recorded.
  if (passed > APMPLookupCache::kMaxScopes) return;
  for (int i = 0; i < passed; ++i) cache.stamps[i] = stamps[i];
  cache.scopeCount = passed;
}

void APMPScope::markChildren(std::vector<APMPHeapObject*>& worklist) {
  contents_.forEach([&](const std::u16string&, const APMPRuntimeValue& v) { APMPPushForMarking(v, worklist); });
  // The ancestors hold the variables a closure defined in this scope can still reach.
  if (parent_) worklist.push_back(parent_.get());
}

void APMPScope::clearContents() {
  // Restamping before clearing makes any cache that points into this scope miss; dropping the
  // parent releases the reference to the ancestor chain.
  restamp();
  contents_.clear();
  parent_ = APMPRef<APMPScope>();
}
