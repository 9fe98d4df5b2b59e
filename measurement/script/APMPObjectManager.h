// The object manager of a runtime: it tracks the heap, keeps the run's limits and collects
// garbage.
//
// Collection marks from a worklist (never recursively): roots are the runtime's scopes and the
// marker functions registered by the owners of other roots (callback tables, the module cache).
// Marking a scope marks its ancestors too, so a closure defined in a nested block keeps the
// enclosing rule's variables alive. Marks carry the collection's epoch, so an object never keeps
// a stale mark. Unmarked arrays, maps and functions are emptied (sweep); scopes and native
// functions are never swept. Destroying the manager empties everything it tracks.
//
// Limits (all per run, reset by the runtime before each run): the evaluation budget (a native
// counter that scripts can read through the reserved name "runtime.counter" but never change), the
// nesting depth of evaluations and of calls, and a work budget for native operations (code units
// and elements touched). Live heap bytes beyond the budget's limit spend the evaluation budget, so
// the run stops at its next evaluation. Arrays hold at most kAPMPMaxArrayLength slots and strings at
// most kAPMPMaxStringLength UTF-16 units.
#ifndef MEASUREMENT_SCRIPT_APMPOBJECTMANAGER_H_
#define MEASUREMENT_SCRIPT_APMPOBJECTMANAGER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "measurement/script/APMPRuntimeLimits.h"
#include "measurement/script/APMPRuntimeValue.h"

class APMPScope;

class APMPObjectManager {
 public:
  explicit APMPObjectManager(APMPRuntimeLimits limits = {});
  ~APMPObjectManager();
  APMPObjectManager(const APMPObjectManager&) = delete;
  APMPObjectManager& operator=(const APMPObjectManager&) = delete;

  // Roots: scopes held by the owner, and marker functions that push further roots.
  void addRoot(APMPHeapObject* root);
  using RootMarker = std::function<void(std::vector<APMPHeapObject*>& worklist)>;
  void addRootMarker(RootMarker marker);
  // Tracks an object: it is swept when unreachable and emptied when the manager goes.
  void addObject(APMPHeapObject* object);
  void collectGarbage();
  size_t trackedObjectCount() const { return trackedCount_; }

  // Factories: tracked objects, accounted against the heap budget.
  APMPRuntimeValue makeMap();
  APMPRuntimeValue makeArray();
  APMPRuntimeValue makeArray(APMPRuntimeValueList elements, APMPError& error);
  APMPRuntimeValue makeFunction(std::u16string name, std::vector<std::u16string> parameters,
                                APMPRuntimeValueList statements, APMPScope* definingScope);
  // A new string; spends the making of a heap value and its length as work (the text was just
  // copied or made). Fails with error 18 beyond the string length limit or the work budget.
  APMPRuntimeValue makeString(std::u16string text, APMPError& error);
  // What makeString spends for a string of `length` units, spent before its text is built: false
  // (error 18) beyond the string length limit or the work budget. The text built then becomes a
  // string with makeCountedString, which spends nothing more.
  bool countStringWork(size_t length, APMPError& error);
  APMPRuntimeValue makeCountedString(std::u16string text);
  // Adopts a native made elsewhere (tracked for teardown, never swept).
  template <class T>
  T* adopt(T* native) {
    addObject(native);
    return native;
  }

  // Per-run limits.
  const APMPRuntimeLimits& limits() const { return limits_; }
  void setLimits(const APMPRuntimeLimits& limits);
  int64_t instructionCount() const { return limits_.instructionLimit - remainingInstructions_; }
  // A fresh evaluation budget; none while the heap is over its limit.
  void resetInstructionCount() { remainingInstructions_ = budgetOf(limits_.instructionLimit); }
  // Counts one evaluation; false (error 18 set) when the budget is spent. A heap grown past its
  // limit spends the budget (APMPHeapBudget::grow).
  bool countInstruction(APMPError& error) {
    if (remainingInstructions_ <= 0) [[unlikely]] {
      error.set(APMPErrorCodeInstructionLimit);
      return false;
    }
    --remainingInstructions_;
    return true;
  }
  // Counts n evaluations at once when that many are left (false, nothing counted, otherwise).
  bool countInstructions(int64_t n) {
    if (remainingInstructions_ < n) return false;
    remainingInstructions_ -= n;
    return true;
  }
  // Evaluations left in the budget.
  int64_t remainingInstructions() const { return remainingInstructions_; }
  // Counts native work (code units copied, compared, searched, converted or joined; elements
  // visited, copied or moved, at kAPMPElementWork each; heap values made, at kAPMPAllocationWork
  // each) before it is done; false (error 18) past the work budget. Once past it, every later
  // count fails too.
  bool countWork(int64_t units, APMPError& error) {
    work_ += units;
    if (work_ > limits_.workLimit) [[unlikely]] {
      error.set(APMPErrorCodeInstructionLimit);
      return false;
    }
    return true;
  }
  int64_t workCount() const { return work_; }
  void resetWork() { work_ = 0; }
  // Whether statements run through the handlers bound when they were made (the default), or all
  // through the reference dispatch by opcode. Both give the same results, errors, counts and
  // variables; the reference path exists for differential tests.
  bool bindsStatements() const { return bindsStatements_; }
  void setBindsStatements(bool binds) {
    bindsStatements_ = binds;
    fixedDepthLimit_ = binds ? limits_.evaluationDepthLimit : -1;
  }
  // The deepest evaluation a statement of fixed cost may reach to be charged at once: the depth
  // limit, or -1 (never) when statements are not bound.
  int fixedDepthLimit() const { return fixedDepthLimit_; }
  int evaluationDepth = 0;
  int callDepth = 0;
  APMPHeapBudget* budget() const { return budget_; }
  int64_t liveBytes() const { return budget_->liveBytes; }

 private:
  friend class APMPHeapObject;
  // n evaluations, or none while the heap is over its limit.
  int64_t budgetOf(int64_t n) const { return budget_->exceeded() ? 0 : n; }
  void unlink(APMPHeapObject* object);

  APMPRuntimeLimits limits_;
  APMPHeapBudget* budget_;
  // What is left of the evaluation budget (the limit minus the evaluations counted so far).
  int64_t remainingInstructions_;
  int64_t work_ = 0;
  bool bindsStatements_ = true;
  int fixedDepthLimit_;
  uint64_t epoch_ = 0;
  std::vector<APMPHeapObject*> roots_;
  std::vector<RootMarker> markers_;
  APMPHeapObject* head_ = nullptr;
  size_t trackedCount_ = 0;
};

// Pushes a value's object onto a marking worklist when it can hold other values.
void APMPPushForMarking(const APMPRuntimeValue& v, std::vector<APMPHeapObject*>& worklist);

#endif  // MEASUREMENT_SCRIPT_APMPOBJECTMANAGER_H_
