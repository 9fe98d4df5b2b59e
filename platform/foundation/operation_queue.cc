// The one-wide, suspendable operation queue. Operations run one at a time, in the order they were
// added, on a serial queue of their own; while suspended the queue holds them.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/foundation/dispatch.h"

namespace platform {

struct OperationQueue::State : std::enable_shared_from_this<OperationQueue::State> {
  std::string name;
  std::shared_ptr<DispatchQueue> queue;
  mutable std::mutex mu;
  std::condition_variable finishedCv;
  std::deque<Block> operations;
  bool suspended = false;
  // Whether a drain run is posted to (or running on) the serial queue.
  bool running = false;
  // The operation being run (counted by operationCount while it runs).
  bool operationRunning = false;

  // Whether a drain run is to be posted: there is work, none is posted yet and the queue is not
  // suspended. Marks it posted; the caller posts it (startDrain) once it has let the lock go, so
  // that the run's thread does not wake only to wait for the lock.
  bool claimStartLocked() {
    if (running || suspended || operations.empty()) return false;
    running = true;
    return true;
  }

  void startDrain() {
    queue->async([self = shared_from_this()] { self->drainOperations(); });
  }

  void drainOperations() {
    std::unique_lock<std::mutex> lock(mu);
    while (!suspended && !operations.empty()) {
      Block operation = std::move(operations.front());
      operations.pop_front();
      operationRunning = true;
      lock.unlock();
      operation();
      operation = nullptr;
      lock.lock();
      operationRunning = false;
      finishedCv.notify_all();
    }
    running = false;
  }
};

OperationQueue::OperationQueue(std::string name) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->queue = DispatchQueue::serial(state_->name.empty() ? "OperationQueue" : state_->name,
                                        QualityOfService::kDefault);
}

OperationQueue::~OperationQueue() = default;

const std::string& OperationQueue::name() const { return state_->name; }

void OperationQueue::addOperation(Block block) {
  if (!block) return;
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->operations.push_back(std::move(block));
    start = state_->claimStartLocked();
  }
  if (start) state_->startDrain();
}

void OperationQueue::setSuspended(bool suspended) {
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->suspended = suspended;
    start = state_->claimStartLocked();
  }
  if (start) state_->startDrain();
}

bool OperationQueue::isSuspended() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->suspended;
}

bool OperationQueue::waitUntilAllOperationsAreFinished(double timeoutSeconds) {
  if (!(timeoutSeconds >= 0)) timeoutSeconds = 0;
  if (timeoutSeconds > 1e9) timeoutSeconds = 1e9;
  std::unique_lock<std::mutex> lock(state_->mu);
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(timeoutSeconds));
  return state_->finishedCv.wait_until(lock, deadline, [&] {
    return state_->operations.empty() && !state_->operationRunning;
  });
}

size_t OperationQueue::operationCount() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->operations.size() + (state_->operationRunning ? 1 : 0);
}

}  // namespace platform
