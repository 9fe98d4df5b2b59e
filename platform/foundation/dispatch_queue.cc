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
#include <vector>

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

// ---- the registry of live queues and the activity signal (the test seam) ----

// A queue as the registry sees it.
class InspectableQueue {
 public:
  virtual ~InspectableQueue() = default;
  // Reads the queue under its own lock: adds its pending and running blocks to `load` and answers
  // how many blocks were ever posted to it.
  virtual uint64_t inspect(DispatchQueueLoad& load) = 0;
};

// Lock order: the registry's mutex, then a queue's; the activity mutex is taken last, alone.
struct Registry {
  std::mutex mu;
  std::vector<InspectableQueue*> live;
  // Blocks posted to queues that are gone, so the total never shrinks.
  uint64_t retiredPosted = 0;

  void add(InspectableQueue* queue) {
    std::lock_guard<std::mutex> lock(mu);
    live.push_back(queue);
  }
  // `posted`: what the queue's counter ended at (read by the caller under the queue's lock, which
  // must not be held here).
  void remove(InspectableQueue* queue, uint64_t posted) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = live.begin(); it != live.end(); ++it) {
      if (*it == queue) {
        live.erase(it);
        break;
      }
    }
    retiredPosted += posted;
  }
};

Registry& registry() {
  // Leaked: queue threads may unregister while the process exits.
  static Registry* const instance = new Registry();
  return *instance;
}

struct Activity {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t count = 0;
  std::atomic<int> watchers{0};
};

Activity& activity() {
  static Activity* const instance = new Activity();
  return *instance;
}

// Called when a block finished or the main queue got one. Costs one relaxed read while nobody
// watches.
void noteActivity() {
  Activity& a = activity();
  if (a.watchers.load(std::memory_order_relaxed) == 0) return;
  {
    std::lock_guard<std::mutex> lock(a.mu);
    ++a.count;
  }
  a.cv.notify_all();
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

  // Registered before its thread starts, so a block posted at once is seen by the registry.
  void start() {
    registry().add(core_.get());
    try {
      std::thread([core = core_] { run(*core); }).detach();
    } catch (...) {
      registry().remove(core_.get(), 0);
      throw;
    }
  }

  void async(Block block) override {
    if (!block) return;
    // The core outlives this call even if the block's run drops the last hold on the queue.
    const std::shared_ptr<Core> core = core_;
    {
      std::lock_guard<std::mutex> lock(core->mu);
      // Each pending block keeps the queue alive until it ran.
      core->pending.push_back({std::move(block), shared_from_this()});
      ++core->posted;
    }
    // Woken after the lock is let go: a thread woken while it is held wakes only to wait for it,
    // which costs the poster a second wake-up.
    core->cv.notify_one();
  }

 private:
  struct Item {
    Block block;
    std::shared_ptr<DispatchQueue> keepAlive;
  };
  // Outlives the queue object until the thread ran the last block.
  struct Core final : InspectableQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Item> pending;
    bool running = false;
    uint64_t posted = 0;
    bool closed = false;
    DispatchQueue* owner = nullptr;
    std::string label;

    uint64_t inspect(DispatchQueueLoad& load) override {
      std::lock_guard<std::mutex> lock(mu);
      load.label = label;
      load.pending = pending.size();
      load.running = running ? 1 : 0;
      return posted;
    }
  };

  static void run(Core& core) {
    nameThread(core.label);
    std::unique_lock<std::mutex> lock(core.mu);
    for (;;) {
      core.cv.wait(lock, [&] { return !core.pending.empty() || core.closed; });
      if (core.pending.empty()) break;  // closed and done
      Item item = std::move(core.pending.front());
      core.pending.pop_front();
      core.running = true;
      lock.unlock();
      {
        CurrentQueueScope scope(core.owner);
        item.block();
      }
      // Dropping the last reference may destroy the queue (which only closes the core).
      item = Item{};
      lock.lock();
      core.running = false;
      noteActivity();
    }
    // Closed: nothing can be posted any more (posting needs the queue object).
    const uint64_t posted = core.posted;
    lock.unlock();
    registry().remove(&core, posted);
  }

  std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

// ---- the global concurrent queue ----

class GlobalQueue final : public DispatchQueue, public InspectableQueue {
 public:
  // Never destroyed, so it stays registered.
  GlobalQueue() : DispatchQueue("global", QualityOfService::kDefault, false) { registry().add(this); }

  uint64_t inspect(DispatchQueueLoad& load) override {
    std::lock_guard<std::mutex> lock(mu_);
    load.label = label();
    load.pending = pending_.size();
    load.running = outstanding_.size() - pending_.size();
    return nextSeq_ - 1;
  }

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
      noteActivity();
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

class MainQueue final : public DispatchQueue, public InspectableQueue {
 public:
  // Never destroyed, so it stays registered.
  MainQueue() : DispatchQueue("main", QualityOfService::kUserInteractive, true) { registry().add(this); }

  void async(Block block) override {
    if (!block) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      pending_.push_back(std::move(block));
      ++posted_;
      cv_.notify_all();
    }
    noteActivity();
  }

  uint64_t inspect(DispatchQueueLoad& load) override {
    std::lock_guard<std::mutex> lock(mu_);
    load.label = label();
    load.pending = pending_.size();
    load.running = running_.load();
    return posted_;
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
        ++running_;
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

  // Runs a block taken from the queue (counted in running_ by the taker, under the lock).
  void runBlock(Block& block) {
    {
      CurrentQueueScope scope(this);
      block();
      block = nullptr;
    }
    running_.fetch_sub(1);
    noteActivity();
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
      ++running_;
    }
    runBlock(block);
    return true;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Block> pending_;
  std::atomic<size_t> running_{0};
  uint64_t posted_ = 0;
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

namespace {

// Bumped in a forked child, whose forking thread becomes its main thread, so each thread's cached
// answer below is worked out again there.
std::atomic<unsigned> gForkGeneration{1};

void noteFork() { gForkGeneration.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

// The answer for a thread never changes while the process lives, so it is worked out once per
// thread (two system calls) and then read from thread-local storage.
bool isMainThread() {
  thread_local unsigned cachedGeneration = 0;
  thread_local bool cachedIsMain = false;
  const unsigned generation = gForkGeneration.load(std::memory_order_relaxed);
  if (cachedGeneration != generation) {
    static const int registered = pthread_atfork(nullptr, nullptr, noteFork);
    (void)registered;
    cachedIsMain = gettid() == getpid();
    cachedGeneration = generation;
  }
  return cachedIsMain;
}

bool runMainUntil(const std::function<bool()>& predicate, double timeoutSeconds) {
  return mainQueue().pump(predicate, deadlineAfter(timeoutSeconds));
}

void drainMain(double timeoutSeconds) { mainQueue().drainAll(deadlineAfter(timeoutSeconds)); }

// ---- DispatchActivityWatch ----

DispatchActivityWatch::DispatchActivityWatch() {
  // The global and main queues register when first made: make them now, so that a watch sees
  // them even before anybody used them.
  DispatchQueue::global();
  mainQueue();
  activity().watchers.fetch_add(1);
}

DispatchActivityWatch::~DispatchActivityWatch() { activity().watchers.fetch_sub(1); }

DispatchLoad DispatchActivityWatch::load() {
  {
    Activity& a = activity();
    std::lock_guard<std::mutex> lock(a.mu);
    seen_ = a.count;
  }
  DispatchLoad result;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  result.posted = r.retiredPosted;
  for (InspectableQueue* queue : r.live) {
    DispatchQueueLoad load;
    result.posted += queue->inspect(load);
    if (load.pending > 0 || load.running > 0) result.busy.push_back(std::move(load));
  }
  return result;
}

void DispatchActivityWatch::waitForChange(double seconds) {
  Activity& a = activity();
  std::unique_lock<std::mutex> lock(a.mu);
  a.cv.wait_until(lock, deadlineAfter(seconds), [&] { return a.count != seen_; });
}

}  // namespace platform
