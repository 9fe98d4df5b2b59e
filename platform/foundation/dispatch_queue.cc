// Serial queues, the global concurrent queue, the main queue and its pump.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "platform/foundation/dispatch.h"

namespace platform {

namespace {

thread_local DispatchQueue* tCurrentQueue = nullptr;

// Sets the thread's current queue for the life of a block run.
class CurrentQueueScope {
 public:
  explicit CurrentQueueScope(DispatchQueue* queue) : previous_(tCurrentQueue) { tCurrentQueue = queue; }
  ~CurrentQueueScope() { tCurrentQueue = previous_; }
  CurrentQueueScope(const CurrentQueueScope&) = delete;
  CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;

 private:
  DispatchQueue* previous_;
};

[[noreturn]] void abortDeadlock(const std::string& what, const std::string& label) {
  std::fprintf(stderr, "%s onto the current queue %s would deadlock\n", what.c_str(), label.c_str());
  std::fflush(stderr);
  std::abort();
}

void nameThread(const std::string& label) {
  // Thread names are at most 15 bytes.
  std::string name = label.substr(0, 15);
  if (!name.empty()) pthread_setname_np(pthread_self(), name.c_str());
}

using Deadline = std::chrono::steady_clock::time_point;

Deadline deadlineAfter(double seconds) {
  if (!(seconds < 1e9)) seconds = 1e9;  // "forever" (and NaN)
  if (seconds < 0) seconds = 0;
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// One run of a block whose caller waits for it (sync, drain markers).
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;

  void finish(std::exception_ptr e = nullptr) {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    error = e;
    cv.notify_all();
  }
  bool isDone() {
    std::lock_guard<std::mutex> lock(mu);
    return done;
  }
  bool waitUntil(Deadline deadline) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_until(lock, deadline, [&] { return done; });
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done; });
  }
};

// Posts `block` to `queue`, waits for it and rethrows what it threw.
void runAndWait(DispatchQueue& queue, Block block) {
  auto completion = std::make_shared<Completion>();
  queue.async([completion, block = std::move(block)] {
    std::exception_ptr error;
    try {
      block();
    } catch (...) {
      error = std::current_exception();
    }
    completion->finish(error);
  });
  completion->wait();
  if (completion->error) std::rethrow_exception(completion->error);
}

// ---- serial queues ----

class SerialQueue final : public DispatchQueue {
 public:
  SerialQueue(const std::string& label, QualityOfService qos) : DispatchQueue(label, qos, true) {
    core_->owner = this;
    core_->label = label;
  }

  ~SerialQueue() override {
    std::lock_guard<std::mutex> lock(core_->mu);
    core_->closed = true;
    core_->cv.notify_all();
  }

  void start() {
    std::thread([core = core_] { run(*core); }).detach();
  }

  void async(Block block) override {
    if (!block) return;
    std::lock_guard<std::mutex> lock(core_->mu);
    // Each pending block keeps the queue alive until it ran.
    core_->pending.push_back({std::move(block), shared_from_this()});
    core_->cv.notify_one();
  }

 private:
  struct Item {
    Block block;
    std::shared_ptr<DispatchQueue> keepAlive;
  };
  struct Core {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Item> pending;
    bool closed = false;
    DispatchQueue* owner = nullptr;
    std::string label;
  };

  static void run(Core& core) {
    nameThread(core.label);
    std::unique_lock<std::mutex> lock(core.mu);
    for (;;) {
      core.cv.wait(lock, [&] { return !core.pending.empty() || core.closed; });
      if (core.pending.empty()) return;  // closed and done
      Item item = std::move(core.pending.front());
      core.pending.pop_front();
      lock.unlock();
      {
        CurrentQueueScope scope(core.owner);
        item.block();
      }
      // Dropping the last reference may destroy the queue (which only closes the core).
      item = Item{};
      lock.lock();
    }
  }

  std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

// ---- the global concurrent queue ----

class GlobalQueue final : public DispatchQueue {
 public:
  GlobalQueue() : DispatchQueue("global", QualityOfService::kDefault, false) {}

  void async(Block block) override {
    if (!block) return;
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t seq = nextSeq_++;
    pending_.push_back({seq, std::move(block)});
    outstanding_.insert(seq);
    // Every thread that is not waiting for work is busy: add one, so blocks that wait on each
    // other cannot starve the queue.
    if (pending_.size() > idle_ && threads_ < kMaxThreads) {
      try {
        std::thread([this] { work(); }).detach();
        ++threads_;
        return;
      } catch (const std::system_error&) {
        // No thread to be had: the existing ones take the block when they can.
      }
    }
    workCv_.notify_one();
  }

  // A concurrent queue does not deadlock on itself: the caller's thread is busy, so the block
  // gets a thread of its own.
  void sync(Block block) override {
    if (!block) return;
    runAndWait(*this, std::move(block));
  }

  bool drain(double timeoutSeconds) override {
    if (isCurrent()) abortDeadlock("dispatch drain", label());
    std::unique_lock<std::mutex> lock(mu_);
    const uint64_t last = nextSeq_ - 1;
    return doneCv_.wait_until(lock, deadlineAfter(timeoutSeconds), [&] {
      return outstanding_.empty() || *outstanding_.begin() > last;
    });
  }

 private:
  static constexpr size_t kMaxThreads = 512;
  static constexpr size_t kMinThreads = 2;
  static constexpr auto kIdleRetire = std::chrono::seconds(10);

  void work() {
    nameThread("global-queue");
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      while (pending_.empty()) {
        ++idle_;
        bool woke = workCv_.wait_for(lock, kIdleRetire, [&] { return !pending_.empty(); });
        --idle_;
        if (!woke && threads_ > kMinThreads) {
          --threads_;
          return;
        }
      }
      auto [seq, block] = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      {
        CurrentQueueScope scope(this);
        block();
      }
      block = nullptr;
      lock.lock();
      outstanding_.erase(seq);
      doneCv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable workCv_;
  std::condition_variable doneCv_;
  std::deque<std::pair<uint64_t, Block>> pending_;
  std::set<uint64_t> outstanding_;
  uint64_t nextSeq_ = 1;
  size_t idle_ = 0;
  size_t threads_ = 0;
};

// ---- the main queue ----

class MainQueue final : public DispatchQueue {
 public:
  MainQueue() : DispatchQueue("main", QualityOfService::kUserInteractive, true) {}

  void async(Block block) override {
    if (!block) return;
    std::lock_guard<std::mutex> lock(mu_);
    pending_.push_back(std::move(block));
    cv_.notify_all();
  }

  void sync(Block block) override {
    if (!block) return;
    if (isCurrent() || isRunnerThread()) abortDeadlock("dispatch sync", label());
    runAndWait(*this, std::move(block));
  }

  bool drain(double timeoutSeconds) override {
    if (isCurrent()) abortDeadlock("dispatch drain", label());
    auto completion = std::make_shared<Completion>();
    async([completion] { completion->finish(); });
    if (isRunnerThread()) {
      return pump([&] { return completion->isDone(); }, deadlineAfter(timeoutSeconds));
    }
    return completion->waitUntil(deadlineAfter(timeoutSeconds));
  }

  // Runs blocks on the calling thread until `stop` answers true or the deadline passed.
  bool pump(const std::function<bool()>& stop, Deadline deadline) {
    const pid_t previousRunner = runner_.exchange(gettid());
    for (;;) {
      if (stop && stop()) break;
      if (!runOne(deadline)) break;
    }
    runner_.store(previousRunner);
    return stop && stop();
  }

  // Runs every block until the queue is empty or the deadline passed.
  void drainAll(Deadline deadline) {
    const pid_t previousRunner = runner_.exchange(gettid());
    for (;;) {
      Block block;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (pending_.empty()) break;
        block = std::move(pending_.front());
        pending_.pop_front();
      }
      runBlock(block);
      if (std::chrono::steady_clock::now() >= deadline) break;
    }
    runner_.store(previousRunner);
  }

 private:
  // The thread that pumps the queue: the one inside runMainUntil/drainMain, else the process's
  // main thread.
  bool isRunnerThread() const {
    pid_t runner = runner_.load();
    return gettid() == (runner != 0 ? runner : getpid());
  }

  void runBlock(Block& block) {
    CurrentQueueScope scope(this);
    block();
    block = nullptr;
  }

  // Runs one block, waiting for one a short slice at most (the caller's condition may become true
  // without anything being posted here). False once the deadline passed.
  bool runOne(Deadline deadline) {
    Block block;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (pending_.empty()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        cv_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(2)),
                       [&] { return !pending_.empty(); });
        if (pending_.empty()) return std::chrono::steady_clock::now() < deadline;
      }
      block = std::move(pending_.front());
      pending_.pop_front();
    }
    runBlock(block);
    return true;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Block> pending_;
  std::atomic<pid_t> runner_{0};
};

MainQueue& mainQueue() {
  // Never destroyed: blocks may still be posted while the process exits.
  static std::shared_ptr<MainQueue>* const queue = new std::shared_ptr<MainQueue>(std::make_shared<MainQueue>());
  return **queue;
}

}  // namespace

std::shared_ptr<DispatchQueue> DispatchQueue::serial(const std::string& label, QualityOfService qos) {
  auto queue = std::make_shared<SerialQueue>(label, qos);
  queue->start();
  return queue;
}

std::shared_ptr<DispatchQueue> DispatchQueue::global() {
  static std::shared_ptr<DispatchQueue>* const queue =
      new std::shared_ptr<DispatchQueue>(std::make_shared<GlobalQueue>());
  return *queue;
}

std::shared_ptr<DispatchQueue> DispatchQueue::main() { return mainQueue().shared_from_this(); }

DispatchQueue* DispatchQueue::current() { return tCurrentQueue; }

void DispatchQueue::sync(Block block) {
  if (!block) return;
  if (isCurrent()) abortDeadlock("dispatch sync", label());
  runAndWait(*this, std::move(block));
}

bool DispatchQueue::drain(double timeoutSeconds) {
  if (isCurrent()) abortDeadlock("dispatch drain", label());
  auto completion = std::make_shared<Completion>();
  async([completion] { completion->finish(); });
  return completion->waitUntil(deadlineAfter(timeoutSeconds));
}

void DispatchQueue::after(double seconds, Block block) {
  if (!block) return;
  if (!(seconds > 0)) seconds = 0;
  std::shared_ptr<Clock> clock = Clock::currentShared();
  const double deadline = clock->timerNow(TimeBase::kMonotonic) + seconds;
  clock->scheduleTimer(TimeBase::kMonotonic, deadline,
                       [queue = shared_from_this(), block = std::move(block)] { queue->async(block); });
}

bool isMainThread() { return gettid() == getpid(); }

bool runMainUntil(const std::function<bool()>& predicate, double timeoutSeconds) {
  return mainQueue().pump(predicate, deadlineAfter(timeoutSeconds));
}

void drainMain(double timeoutSeconds) { mainQueue().drainAll(deadlineAfter(timeoutSeconds)); }

}  // namespace platform
