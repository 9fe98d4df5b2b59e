#include "platform/foundation/allocator.h"

#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

bool keepFreedMemoryForReuse() {
  static bool taken = false;
  static std::once_flag once;
  std::call_once(once, [] {
#if defined(__GLIBC__)
    // Setting either threshold also stops glibc from moving them on its own.
    taken = mallopt(M_MMAP_THRESHOLD, static_cast<int>(kAllocatorMmapThresholdBytes)) == 1 &&
            mallopt(M_TRIM_THRESHOLD, static_cast<int>(kAllocatorTrimThresholdBytes)) == 1;
#endif
  });
  return taken;
}

}  // namespace platform
