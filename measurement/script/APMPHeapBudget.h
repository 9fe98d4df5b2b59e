#ifndef MEASUREMENT_SCRIPT_APMPHEAPBUDGET_H_
#define MEASUREMENT_SCRIPT_APMPHEAPBUDGET_H_

#include <cstdint>

// The live-byte account of one runtime's heap. Objects that count against it hold a reference, so
// it outlives the manager when a host still holds some of them.
struct APMPHeapBudget {
  uint32_t refs = 0;
  int64_t liveBytes = 0;
  int64_t limitBytes = 0;
  bool exceeded() const { return liveBytes > limitBytes; }
};

#endif  // MEASUREMENT_SCRIPT_APMPHEAPBUDGET_H_
