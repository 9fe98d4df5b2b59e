#ifndef MEASUREMENT_SCRIPT_APMPLOOKUPCACHE_H_
#define MEASUREMENT_SCRIPT_APMPLOOKUPCACHE_H_

#include <cstdint>

class APMPRuntimeValue;
class APMPScope;

// What a variable lookup site (a statement that reads, assigns or calls a name) remembers of its
// last resolution: the scope the lookup started from, the scope shape epoch at that time, the slot
// it found (null when no scope declared the name) and whether assignment may write that slot. It
// is used only while the epoch is unchanged (see APMPScope::shapeEpoch).
struct APMPLookupCache {
  const APMPScope* scope = nullptr;
  uint64_t epoch = 0;
  APMPRuntimeValue* slot = nullptr;
  bool writable = false;
};

#endif  // MEASUREMENT_SCRIPT_APMPLOOKUPCACHE_H_
