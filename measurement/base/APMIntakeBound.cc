/*
 * Keeps the count and bytes of outstanding calls under one mutex, with a condition variable that
 * each release wakes so that acquire, waitForRoom and waitUntilEmpty can check again. force() only
 * adds load and sends no wake-up; release() subtracts its bytes, clamping at zero, and then
 * notifies every waiter.
 */
#include "measurement/base/APMIntakeBound.h"

#include <chrono>

namespace {

std::chrono::steady_clock::time_point deadlineAfter(double seconds) {
  const auto now = std::chrono::steady_clock::now();
  // A zero, negative or NaN wait gives a deadline of now, so wait_until checks the predicate once
  // and returns.
  if (!(seconds > 0)) return now;
  // Beyond a day the wait is as good as unbounded; the cap keeps the addition from overflowing.
  const double capped = seconds < 86400 ? seconds : 86400;
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(capped));
}

}  // namespace

APMIntakeBound::APMIntakeBound(size_t maxCount, size_t maxBytes) : maxCount_(maxCount), maxBytes_(maxBytes) {}

bool APMIntakeBound::fitsLocked(size_t count, size_t bytes) const {
  // With nothing outstanding any call fits, however large: 1000 bytes against a limit of 100 is
  // taken.
  if (count_ == 0) return true;
  // The last term catches bytes_ + bytes wrapping around in size_t.
  return count_ + count <= maxCount_ && bytes_ + bytes <= maxBytes_ && bytes_ + bytes >= bytes_;
}

bool APMIntakeBound::acquire(size_t bytes, double waitSeconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!fitsLocked(1, bytes)) {
    const auto deadline = deadlineAfter(waitSeconds);
    // The predicate is checked again on every wake, including spurious ones, and once more at the
    // deadline.
    if (!changed_.wait_until(lock, deadline, [&] { return fitsLocked(1, bytes); })) {
      ++refused_;
      return false;
    }
  }
  ++count_;
  bytes_ += bytes;
  return true;
}

void APMIntakeBound::force(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++count_;
  bytes_ += bytes;
}

void APMIntakeBound::release(size_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ > 0) --count_;
    // A release larger than what is held clamps to zero and does not wrap.
    bytes_ = bytes_ >= bytes ? bytes_ - bytes : 0;
  }
  // The notify comes after the lock is released.
  changed_.notify_all();
}

bool APMIntakeBound::waitForRoom(size_t count, size_t bytes, double timeoutSeconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, deadlineAfter(timeoutSeconds), [&] { return fitsLocked(count, bytes); });
}

size_t APMIntakeBound::waitUntilEmpty(double timeoutSeconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_until(lock, deadlineAfter(timeoutSeconds), [&] { return count_ == 0; });
  // This is nonzero when the time runs out with calls still outstanding.
  return count_;
}

size_t APMIntakeBound::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

size_t APMIntakeBound::bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

uint64_t APMIntakeBound::refusedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return refused_;
}
