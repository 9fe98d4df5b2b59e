// A lexical scope: the variables one call, block, loop iteration or run declares, and the parent
// scope that names not declared here resolve through.
//
// Declaring (addValue, addImmutableValue) always writes this scope; assignment (setValue) writes
// the nearest scope that declares the name, and declares it here when none does; writes to a
// constant or a read-only scope are ignored without error. The reserved name of the evaluation
// counter ("runtime.counter") is never bound: declaring or assigning it changes nothing, and the
// evaluator answers its reads with the count.
//
// Lookups through a site's cache (cachedLookup) skip the name search while the scopes they passed
// through keep their stamps (see APMPLookupCache). Scopes are heap objects: the object manager
// marks them but never sweeps them; emptying one at teardown drops its bindings and its parent.
#ifndef MEASUREMENT_SCRIPT_APMPSCOPE_H_
#define MEASUREMENT_SCRIPT_APMPSCOPE_H_

#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

#include "measurement/script/APMPLookupCache.h"
#include "measurement/script/APMPPropertyMap.h"
#include "measurement/script/APMPRef.h"
#include "measurement/script/APMPRuntimeValue.h"

// The reserved name of the evaluation counter.
inline constexpr std::u16string_view kAPMPCounterName = u"runtime.counter";

class APMPScope final : public APMPHeapObject {
 public:
  explicit APMPScope(APMPScope* parent);
  ~APMPScope() override;
  // A new child of this scope, tracked by the same manager.
  APMPRef<APMPScope> createChildScope();

  APMPScope* parentScope() const { return parent_.get(); }
  bool hasName(std::u16string_view name) const;
  void addValue(APMPRuntimeValue value, std::u16string_view name);
  void addImmutableValue(APMPRuntimeValue value, std::u16string_view name);
  void setValue(APMPRuntimeValue value, std::u16string_view name);
  // Assignment to a declared name only: false (nothing written) when no scope declares it.
  bool assignDeclared(APMPRuntimeValue value, std::u16string_view name);
  APMPRuntimeValue valueForName(std::u16string_view name) const;
  // The nearest declaration's slot, or null.
  APMPRuntimeValue* lookup(std::u16string_view name);
  // As lookup, through a lookup site's cache; *writable tells whether assignment may write the
  // slot (false for constants and read-only scopes). `name` gives the name (a u16string_view) and
  // is called only when the cache cannot answer.
  template <class NameFn>
  [[gnu::always_inline]] APMPRuntimeValue* cachedLookup(NameFn&& name, APMPLookupCache& cache, bool* writable) {
    if (!cacheHolds(cache)) [[unlikely]] resolve(name(), cache);
    *writable = cache.writable;
    return cache.slot;
  }
  // As cachedLookup, for a read.
  template <class NameFn>
  [[gnu::always_inline]] const APMPRuntimeValue* cachedRead(NameFn&& name, APMPLookupCache& cache) {
    if (!cacheHolds(cache)) [[unlikely]] resolve(name(), cache);
    return cache.slot;
  }
  void makeImmutable() {
    restamp();
    contents_.makeImmutable();
  }
  const APMPPropertyMap& contents() const { return contents_; }

  // The own manager, else the nearest ancestor's (copied in at creation).
  APMPObjectManager* objectManager() const { return objectManager_; }
  void setObjectManager(APMPObjectManager* manager);

 protected:
  void markChildren(std::vector<APMPHeapObject*>& worklist) override;
  void clearContents() override;
  bool isSweepable() const override { return false; }

 private:
  // Stamps are drawn from one counter so that no two scopes, and no two shapes of one scope, ever
  // share one; drawing a stamp invalidates nothing else. Runtimes on different queues draw from it,
  // hence the atomic (relaxed: only uniqueness matters).
  static uint64_t nextStamp() { return stampCounter_.fetch_add(1, std::memory_order_relaxed); }
  void restamp() { stamp_ = nextStamp(); }
  [[gnu::always_inline]] bool cacheHolds(const APMPLookupCache& cache) const {
    if (cache.scopeCount == 0 || cache.stamps[0] != stamp_) return false;
    const APMPScope* s = this;
    for (int i = 1; i < cache.scopeCount; ++i) {
      s = s->parent_.get();
      if (s->stamp_ != cache.stamps[i]) return false;
    }
    return true;
  }
  void resolve(std::u16string_view name, APMPLookupCache& cache);
  inline static std::atomic<uint64_t> stampCounter_{1};

  APMPRef<APMPScope> parent_;
  APMPPropertyMap contents_;
  APMPObjectManager* objectManager_ = nullptr;
  uint64_t stamp_;
};

#endif  // MEASUREMENT_SCRIPT_APMPSCOPE_H_
