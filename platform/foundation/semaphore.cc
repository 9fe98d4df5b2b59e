// Counting semaphores and dispatch groups. Their waits are bounded in real time.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/foundation/dispatch.h"

namespace platform {

namespace {

// Waits on `cv` until `ready` holds; a negative (or NaN) bound waits forever.
template <typename Predicate>
bool boundedWait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double timeoutSeconds,
                 Predicate ready) {
  // The negated comparison is also true for NaN, so NaN waits forever just as a negative bound
  // does.
  if (!(timeoutSeconds >= 0)) {
    cv.wait(lock, ready);
    return true;
  }
  // With nanosecond ticks, 1e9 seconds is 1e18 ticks, which keeps the conversion and the deadline
  // within a 64-bit count.
  if (timeoutSeconds > 1e9) timeoutSeconds = 1e9;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(timeoutSeconds));
  // With a predicate, wait_until returns the predicate's value at the deadline, so a condition
  // that became true just in time still counts as success.
  return cv.wait_until(lock, deadline, ready);
}

}  // namespace

// ---- Semaphore ----

struct Semaphore::State {
  std::mutex mu;
  std::condition_variable cv;
  long value = 0;
};

// A negative start needs that many extra signals: from -2, three signals are needed before a wait
// passes.
Semaphore::Semaphore(long value) : state_(std::make_shared<State>()) { state_->value = value; }

Semaphore::~Semaphore() = default;

void Semaphore::signal() {
  std::lock_guard<std::mutex> lock(state_->mu);
  ++state_->value;
  // Each increment wakes at most one waiter, which fits the one unit it consumes.
  state_->cv.notify_one();
}

bool Semaphore::wait(double timeoutSeconds) {
  std::unique_lock<std::mutex> lock(state_->mu);
  if (!boundedWait(lock, state_->cv, timeoutSeconds, [&] { return state_->value > 0; })) return false;
  // The decrement happens under the same lock that saw value > 0, so two waiters cannot take the
  // same unit.
  --state_->value;
  return true;
}

// ---- DispatchGroup ----

struct DispatchGroup::State {
  std::mutex mu;
  std::condition_variable cv;
  long count = 0;
  std::vector<std::pair<std::shared_ptr<DispatchQueue>, Block>> notifications;
};

DispatchGroup::DispatchGroup() : state_(std::make_shared<State>()) {}

void DispatchGroup::enter() {
  std::lock_guard<std::mutex> lock(state_->mu);
  ++state_->count;
}

void DispatchGroup::leave() {
  std::vector<std::pair<std::shared_ptr<DispatchQueue>, Block>> ready;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->count <= 0) {
      std::fprintf(stderr, "dispatch group left more often than entered\n");
      std::fflush(stderr);
      // Aborts on a leave with no matching enter, before the count can go negative.
      std::abort();
    }
    if (--state_->count > 0) return;
    // Only the drop to zero fires the queued notifications, and each one fires once. A notify made
    // while the count is above zero waits for the next drop.
    ready.swap(state_->notifications);
    state_->cv.notify_all();
  }
  // Posting happens after the lock is released, so queue->async never runs while mu is held.
  for (auto& [queue, block] : ready) queue->async(std::move(block));
}

void DispatchGroup::async(const std::shared_ptr<DispatchQueue>& queue, Block block) {
  if (!queue || !block) return;
  // Entering before posting means wait and notify cannot see zero before the block has run.
  enter();
  // The captured copy shares state_, which keeps the state alive until leave runs.
  queue->async([group = *this, block = std::move(block)]() mutable {
    block();
    group.leave();
  });
}

void DispatchGroup::notify(const std::shared_ptr<DispatchQueue>& queue, Block block) {
  if (!queue || !block) return;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // With nothing pending, the block is posted at once. Otherwise it waits for leave to bring the
    // count to zero.
    if (state_->count > 0) {
      state_->notifications.emplace_back(queue, std::move(block));
      return;
    }
  }
  queue->async(std::move(block));
}

bool DispatchGroup::wait(double timeoutSeconds) {
  std::unique_lock<std::mutex> lock(state_->mu);
  return boundedWait(lock, state_->cv, timeoutSeconds, [&] { return state_->count == 0; });
}

}  // namespace platform
