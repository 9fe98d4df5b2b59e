#include "platform/foundation/allocator.h"

#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

// ThreadSanitizer brings an allocator of its own but lets mallopt through to glibc's, which then
// accepts thresholds for an allocator nobody uses.
#if defined(__GLIBC__) && !defined(__SANITIZE_THREAD__)
#define VLX_GLIBC_ALLOCATOR_IN_USE 1
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#undef VLX_GLIBC_ALLOCATOR_IN_USE
#endif
#endif
#endif

bool keepFreedMemoryForReuse() {
  static bool taken = false;
  static std::once_flag once;
  std::call_once(once, [] {
#if defined(VLX_GLIBC_ALLOCATOR_IN_USE)
    // Setting either threshold also stops glibc from moving them on its own.
    taken = mallopt(M_MMAP_THRESHOLD, static_cast<int>(kAllocatorMmapThresholdBytes)) == 1 &&
            mallopt(M_TRIM_THRESHOLD, static_cast<int>(kAllocatorTrimThresholdBytes)) == 1;
#endif
  });
  return taken;
}

}  // namespace platform
