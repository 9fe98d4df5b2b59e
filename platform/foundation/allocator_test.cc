// The allocator keeps what a burst of frees gives back, up to its threshold.
#include "platform/foundation/allocator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

#if defined(__GLIBC__)
// 4 MiB in 1 KiB blocks allocated and freed on a thread of its own (an arena of its own, as the
// engine's worker has): the free memory the allocator holds afterwards.
size_t freeBytesKeptAfterABurst() {
  size_t kept = 0;
  std::thread([&kept] {
    std::vector<void*> blocks;
    for (int i = 0; i < 4096; ++i) blocks.push_back(std::malloc(1024));
    for (void* block : blocks) std::free(block);
    kept = mallinfo2().fordblks;
  }).join();
  return kept;
}
#endif

TEST(AllocatorTest, FreedMemoryStaysForReuseUpToTheThreshold) {
  if (!platform::keepFreedMemoryForReuse()) GTEST_SKIP() << "this allocator takes no thresholds (a sanitizer's)";
  EXPECT_TRUE(platform::keepFreedMemoryForReuse());  // idempotent
#if defined(__GLIBC__)
  // By default the arena would be trimmed to 128 KiB at its top; it keeps nearly all 4 MiB now.
  EXPECT_GE(freeBytesKeptAfterABurst(), size_t{3} << 20);
#endif
}

}  // namespace
