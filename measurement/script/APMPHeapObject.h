// The base of every heap-allocated value (strings, arrays, maps, functions, markers, statements)
// and of scopes: an intrusive reference count (immortal objects are never counted), the garbage
// collector's hooks (mark children, clear contents, sweepable or not) and the heap accounting of
// the bytes the object holds. The last release destroys the object without recursing.
#ifndef MEASUREMENT_SCRIPT_APMPHEAPOBJECT_H_
#define MEASUREMENT_SCRIPT_APMPHEAPOBJECT_H_

#include <cstdint>
#include <vector>

#include "measurement/script/APMPHeapBudget.h"
#include "measurement/script/APMPRuntimeValue.h"

class APMPHeapObject {
 public:
  explicit APMPHeapObject(APMPRuntimeValue::Kind kind) : kind_(kind) {}
  virtual ~APMPHeapObject();
  APMPHeapObject(const APMPHeapObject&) = delete;
  APMPHeapObject& operator=(const APMPHeapObject&) = delete;

  APMPRuntimeValue::Kind kind() const { return kind_; }
  void retain() {
    if (!immortal_) ++refs_;
  }
  void release() {
    if (!immortal_ && --refs_ == 0) destroy(this);
  }
  // Shared values live for the process and are never counted.
  void makeImmortal() { immortal_ = true; }

  bool isImmortal() const { return immortal_; }

  // Garbage collection (tracked objects only, see APMPObjectManager).
  APMPObjectManager* manager() const { return manager_; }
  uint64_t markEpoch() const { return mark_; }

  // Heap accounting: adds (or with a negative delta removes) bytes this object holds.
  void attachBudget(APMPHeapBudget* budget);
  APMPHeapBudget* budget() const { return budget_; }
  void account(int64_t bytes) {
    if (budget_) {
      budget_->grow(bytes);
      accounted_ += bytes;
    }
  }

 protected:
  friend class APMPObjectManager;
  // Pushes every value this object holds onto the marking worklist.
  virtual void markChildren(std::vector<APMPHeapObject*>& /*worklist*/) {}
  // Drops every value this object holds (an unreachable object, or the whole heap at teardown).
  virtual void clearContents() {}
  // Scopes and native functions are marked but never swept by a collection.
  virtual bool isSweepable() const { return true; }

 private:
  static void destroy(APMPHeapObject* object);

  APMPRuntimeValue::Kind kind_;
  bool immortal_ = false;

 protected:
  bool swept_ = false;  // emptied by a collection: behaves as empty from then on
 private:
  uint32_t refs_ = 0;
  uint64_t mark_ = 0;
  APMPObjectManager* manager_ = nullptr;
  APMPHeapBudget* budget_ = nullptr;
  int64_t accounted_ = 0;
  APMPHeapObject* prev_ = nullptr;
  APMPHeapObject* next_ = nullptr;
};

// Defined here, where the heap object is complete; APMPRuntimeValue.h includes this header.
inline void APMPRuntimeValue::retain() const {
  if (isHeap()) u_.object->retain();
}

inline void APMPRuntimeValue::release() {
  if (isHeap()) {
    APMPHeapObject* o = u_.object;
    kind_ = Kind::kUndefined;
    o->release();
  }
}

[[gnu::always_inline]] inline APMPRuntimeValue& APMPRuntimeValue::operator=(const APMPRuntimeValue& o) {
  const Kind k = o.kind_;
  const auto u = o.u_;
  if (isHeapKind(k)) u.object->retain();
  APMPHeapObject* old = isHeap() ? u_.object : nullptr;
  kind_ = k;
  u_ = u;
  if (old) old->release();
  return *this;
}

[[gnu::always_inline]] inline APMPRuntimeValue& APMPRuntimeValue::operator=(APMPRuntimeValue&& o) noexcept {
  const Kind k = o.kind_;
  const auto u = o.u_;
  o.kind_ = Kind::kUndefined;
  APMPHeapObject* old = isHeap() ? u_.object : nullptr;
  kind_ = k;
  u_ = u;
  if (old) old->release();
  return *this;
}

// The heap values whose typed accessors APMPRuntimeValue declares inline.
#include "measurement/script/APMPControlValue.h"
#include "measurement/script/APMPStatementValue.h"
#include "measurement/script/APMPStringValue.h"

#endif  // MEASUREMENT_SCRIPT_APMPHEAPOBJECT_H_
