// APMIntakeBound: how much work callers have handed to the engine that the engine has not yet
// finished, by count and by bytes, each with a fixed limit.
//
// A caller takes room before handing work over (acquire) and the engine gives it back once the
// work is done (release). There is room for a call of `bytes` while both the count and the bytes
// stay within their limits with it; a call larger than the byte limit on its own finds room only
// when nothing is outstanding, so it waits its turn instead of being refused for good.
//
// When there is no room, acquire() waits up to the caller's bound (zero: not at all) and then
// refuses, counting the refusal. force() takes room whatever the load: for work that the engine
// makes out of work it already took, which must neither wait on the engine nor be lost.
//
// Waits run in real time (they wait on the engine's progress, not on a timer) and each takes its
// bound as a parameter. All methods may be called from any thread.
#ifndef MEASUREMENT_BASE_APMINTAKEBOUND_H_
#define MEASUREMENT_BASE_APMINTAKEBOUND_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

class APMIntakeBound {
 public:
  APMIntakeBound(size_t maxCount, size_t maxBytes);
  APMIntakeBound(const APMIntakeBound&) = delete;
  APMIntakeBound& operator=(const APMIntakeBound&) = delete;

  // Takes room for one call of `bytes`, waiting up to `waitSeconds` for it. False (and counted)
  // when there was none in time.
  bool acquire(size_t bytes, double waitSeconds);
  // Takes room for one call of `bytes` at once, over the limits if need be.
  void force(size_t bytes);
  // Gives back the room of one call of `bytes`.
  void release(size_t bytes);

  // Waits up to `timeoutSeconds` until `count` more calls of `bytes` in all fit (or nothing is
  // outstanding). True when they fit.
  bool waitForRoom(size_t count, size_t bytes, double timeoutSeconds);
  // Waits up to `timeoutSeconds` until nothing is outstanding; answers the calls still outstanding.
  size_t waitUntilEmpty(double timeoutSeconds);

  size_t maxCount() const { return maxCount_; }
  size_t maxBytes() const { return maxBytes_; }
  size_t count() const;
  size_t bytes() const;
  // Calls refused since the bound was made.
  uint64_t refusedCount() const;

 private:
  bool fitsLocked(size_t count, size_t bytes) const;

  const size_t maxCount_;
  const size_t maxBytes_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  size_t count_ = 0;
  size_t bytes_ = 0;
  uint64_t refused_ = 0;
};

#endif  // MEASUREMENT_BASE_APMINTAKEBOUND_H_
