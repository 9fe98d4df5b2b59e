// The live-byte account of one runtime's heap. Objects that count against it hold a reference, so
// it outlives the manager when a host still holds some of them. Growing past the limit spends the
// evaluation budget of the runtime that owns it, so the run stops at its next evaluation.
#ifndef MEASUREMENT_SCRIPT_APMPHEAPBUDGET_H_
#define MEASUREMENT_SCRIPT_APMPHEAPBUDGET_H_

#include <cstdint>

struct APMPHeapBudget {
  uint32_t refs = 0;
  int64_t liveBytes = 0;
  int64_t limitBytes = 0;
  // The evaluation budget of the runtime that owns this heap (null once the runtime is gone).
  // Growing past the limit spends it, so the run stops with error 18 at its next evaluation
  // without every evaluation having to look at the heap.
  int64_t* remainingInstructions = nullptr;
  bool exceeded() const { return liveBytes > limitBytes; }
  void grow(int64_t bytes) {
    liveBytes += bytes;
    if (bytes > 0 && exceeded() && remainingInstructions) *remainingInstructions = 0;
  }
};

#endif  // MEASUREMENT_SCRIPT_APMPHEAPBUDGET_H_
