// How the process's C allocator treats freed memory.
//
// The platform's own allocator keeps freed pages for reuse and returns them to the system lazily.
// glibc's, by default, trims an arena's top as soon as a free leaves more than 128 KiB there
// (madvise, which makes the kernel flush that range from every core's TLB), and hands blocks of
// 128 KiB and more straight back with munmap. Work that frees a few megabytes in thousands of
// objects and allocates them again moments later (the engine's bundling, once per bundle) then
// pays that round trip to the kernel each time, and so does every other core.
//
// keepFreedMemoryForReuse() raises both thresholds once per process: an arena keeps up to
// kAllocatorTrimThresholdBytes of free memory at its top, and only blocks of
// kAllocatorMmapThresholdBytes and more are mapped on their own. Memory above that is still
// returned, so what the process keeps is bounded. Without glibc it does nothing.
//
// PrivateConstructionAllocator lets std::allocate_shared make an object whose constructors are
// private (the object and its share count in one allocation instead of two).
#ifndef PLATFORM_FOUNDATION_ALLOCATOR_H_
#define PLATFORM_FOUNDATION_ALLOCATOR_H_

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace platform {

inline constexpr size_t kAllocatorTrimThresholdBytes = size_t{16} << 20;
inline constexpr size_t kAllocatorMmapThresholdBytes = size_t{4} << 20;

// Idempotent and thread-safe; the first call sets the thresholds. Answers whether the allocator
// took them (false without glibc's allocator in use).
bool keepFreedMemoryForReuse();

// For std::allocate_shared<T>(PrivateConstructionAllocator<T>(), args...), where T befriends it:
//   template <typename> friend struct platform::PrivateConstructionAllocator;
template <typename T>
struct PrivateConstructionAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = PrivateConstructionAllocator<U>;
  };
  PrivateConstructionAllocator() = default;
  template <typename U>
  PrivateConstructionAllocator(const PrivateConstructionAllocator<U>&) {}  // NOLINT(google-explicit-constructor)
  // Constructs through the constructor only the befriending class may call.
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <typename U>
  void destroy(U* p) {
    p->~U();
  }
};

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_ALLOCATOR_H_
