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

class APMPScope final : public APMPHeapObject {
 public:
  explicit APMPScope(APMPScope* parent);
  ~APMPScope() override;
  // A new child of this scope, tracked by the same manager.
  APMPRef<APMPScope> createChildScope();

  APMPScope* parentScope() const { return parent_.get(); }
  bool hasName(std::u16string_view name) const;
  void addValue(APMPRuntimeValue value, std::u16string_view name) {
    changeShape();
    contents_.setValue(std::move(value), name);
  }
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
    uint64_t epoch = shapeEpoch_.load(std::memory_order_relaxed);
    if (cache.scope != this || cache.epoch != epoch) [[unlikely]] resolve(name(), cache, epoch);
    *writable = cache.writable;
    return cache.slot;
  }
  void makeImmutable() {
    changeShape();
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
  // The scope shape epoch: it changes whenever any scope is made, gains a binding, turns a
  // binding into a constant, is made read-only or is emptied, so that a cached lookup (which holds
  // a slot pointer into some scope's bindings) is used only while every scope it passed through
  // and the slot it found are exactly as they were. Runtimes on different queues share it, hence
  // the atomic (relaxed: each runtime is used from one queue at a time).
  static void changeShape() { shapeEpoch_.fetch_add(1, std::memory_order_relaxed); }
  void resolve(std::u16string_view name, APMPLookupCache& cache, uint64_t epoch);
  inline static std::atomic<uint64_t> shapeEpoch_{1};

  APMPRef<APMPScope> parent_;
  APMPPropertyMap contents_;
  APMPObjectManager* objectManager_ = nullptr;
};

#endif  // MEASUREMENT_SCRIPT_APMPSCOPE_H_
