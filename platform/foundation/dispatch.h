// Dispatch queues, timer sources, semaphores, groups and the one-wide operation queue.
//
//   DispatchQueue::serial(label)   a serial queue: blocks run one at a time, in posting order
//                                  from any one thread, on the queue's own thread;
//   DispatchQueue::global()        the concurrent queue: adds a thread whenever every thread it
//                                  has is busy, so blocks that wait on each other never starve;
//   DispatchQueue::main()          labelled "main"; run by the thread that pumps it
//                                  (runMainUntil, drainMain), and only while it pumps.
//
// DispatchQueue::current() is a thread-local: the queue whose block is running on this thread.
// sync() onto the serial queue the caller is running on aborts the process with a clear message
// ("dispatch sync onto the current queue <label> would deadlock"); so does sync() onto the main
// queue from the thread that pumps it (the process's main thread while nobody pumps). sync() onto
// another queue runs the block on that queue's thread (so isCurrent() holds inside it) and hands
// an exception thrown by the block back to the caller. An exception escaping an async block ends
// the process, as an uncaught exception does.
// No lock is held while a block runs. Timers (after(), TimerSource) are scheduled on
// platform::Clock, so a manual clock fires them when advanced.
//
// A queue stays alive while blocks are pending on it; a serial queue's thread ends once the queue
// is gone and its last block ran. The global queue's threads retire after some idle seconds.
//
// Every live queue (serial queues whose thread still runs, the global queue, the main queue) can
// be inspected through DispatchActivityWatch, a test seam for the environment that runs queues
// and timers until idle (tests/support). While no watch exists it costs a queue a counter kept
// under the lock it already takes and one relaxed atomic read per finished block.
#ifndef PLATFORM_FOUNDATION_DISPATCH_H_
#define PLATFORM_FOUNDATION_DISPATCH_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/clock.h"

namespace platform {

using Block = std::function<void()>;

enum class QualityOfService { kUserInteractive, kUserInitiated, kDefault, kUtility, kBackground };

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
 public:
  virtual ~DispatchQueue() = default;

  static std::shared_ptr<DispatchQueue> serial(const std::string& label,
                                               QualityOfService qos = QualityOfService::kDefault);
  static std::shared_ptr<DispatchQueue> global();
  static std::shared_ptr<DispatchQueue> main();
  // The queue running the calling thread's current block, or null.
  static DispatchQueue* current();

  const std::string& label() const { return label_; }
  QualityOfService qos() const { return qos_; }
  bool isSerial() const { return serial_; }
  // Whether the calling thread is running a block of this queue.
  bool isCurrent() const { return current() == this; }

  // Runs the block later on this queue; returns at once. An empty block is ignored.
  virtual void async(Block block) = 0;
  // Runs the block on this queue and returns after it ran. Aborts when called from this serial
  // queue. An empty block is ignored.
  virtual void sync(Block block);
  // Runs the block on this queue once `seconds` of uptime have passed (monotonic time base, on
  // the installed clock; negative or NaN: at once). The queue is kept alive until then.
  void after(double seconds, Block block);

  // Test helper: returns once every block posted before the call has run (waits at most
  // `timeoutSeconds` of real time; false on time-out). Aborts when called from this queue. On the
  // main queue, called from the thread that pumps it, it pumps until those blocks ran.
  virtual bool drain(double timeoutSeconds = 30);

 protected:
  DispatchQueue(std::string label, QualityOfService qos, bool serial)
      : label_(std::move(label)), qos_(qos), serial_(serial) {}

 private:
  std::string label_;
  QualityOfService qos_;
  bool serial_;
};

// Whether the calling thread is the process's main thread.
bool isMainThread();

// Pumps the main queue on the calling thread (which becomes the main queue's runner) until
// `predicate` is true or `timeoutSeconds` of real time passed; answers the predicate's last value.
bool runMainUntil(const std::function<bool()>& predicate, double timeoutSeconds = 10);
// Runs every block currently on the main queue (and those they post) until it is empty.
void drainMain(double timeoutSeconds = 10);

// ---- test seam: is any queue busy? ----

// One queue with work: blocks waiting to run and blocks running now.
struct DispatchQueueLoad {
  std::string label;
  size_t pending = 0;
  size_t running = 0;
};

// The state of every live queue at one moment.
struct DispatchLoad {
  // Blocks ever posted to any queue (async, sync, a fired after() or timer source). Only grows:
  // two equal readings mean nothing was posted anywhere in between.
  uint64_t posted = 0;
  // The queues with pending or running blocks (the main queue among them), in creation order.
  std::vector<DispatchQueueLoad> busy;
};

// While a watch exists, queues report each finished block and each block posted to the main queue,
// so that waitForChange() wakes as soon as something may have become idle or runnable on the
// watching thread. Watches may overlap (several threads).
class DispatchActivityWatch {
 public:
  DispatchActivityWatch();
  ~DispatchActivityWatch();
  DispatchActivityWatch(const DispatchActivityWatch&) = delete;
  DispatchActivityWatch& operator=(const DispatchActivityWatch&) = delete;

  // Reads every live queue (each under its own lock, one after the other).
  DispatchLoad load();
  // Waits until a block finished, or one was posted to the main queue, since the last load(), or
  // `seconds` of real time passed.
  void waitForChange(double seconds);

 private:
  uint64_t seen_ = 0;
};

// A timer source on a queue: once or repeating, on a wall-clock or monotonic deadline.
class TimerSource : public std::enable_shared_from_this<TimerSource> {
 public:
  // A source whose handler runs on `queue` (the global queue when null). Destroying the source
  // cancels it.
  static std::shared_ptr<TimerSource> create(std::shared_ptr<DispatchQueue> queue);
  ~TimerSource();

  // Arms (or re-arms) the source: first fire when the `base` clock reaches `start` (an absolute
  // time of that base), then every `interval` seconds (interval <= 0: once). Re-arming replaces
  // the pending fire, including a run already posted to the queue. A repeating source posts one
  // run per period; when the clock jumps over several periods at once it posts one run for them
  // and keeps its phase. The timer is scheduled on the clock installed when it is armed.
  void setTimer(TimeBase base, double start, double interval = 0);
  void setEventHandler(Block handler);
  // A source starts suspended; resume() lets it fire.
  void resume();
  // After cancel() returns the handler does not run again (a run already posted to the queue is
  // dropped).
  void cancel();
  bool isCancelled() const;

 private:
  TimerSource() = default;
  struct State;
  std::shared_ptr<State> state_;
};

// A counting semaphore. wait() takes its bound in real seconds; negative waits forever. Copies
// share one counter, so a block can capture a copy that outlives a waiter that gave up.
class Semaphore {
 public:
  explicit Semaphore(long value = 0);
  ~Semaphore();
  void signal();
  // True when a unit was taken, false on time-out.
  bool wait(double timeoutSeconds = -1);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A group of pending work. Copies share one group. leave() without a matching enter() aborts.
class DispatchGroup {
 public:
  DispatchGroup();
  void enter();
  void leave();
  void async(const std::shared_ptr<DispatchQueue>& queue, Block block);
  // Runs `block` on `queue` once the group is empty (at once when it already is).
  void notify(const std::shared_ptr<DispatchQueue>& queue, Block block);
  // True when the group emptied within the bound (real seconds; negative waits forever).
  bool wait(double timeoutSeconds = -1);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A one-wide operation queue that can be suspended: while suspended it holds its operations;
// on resume it runs them in the order they were added. Operations run on a serial queue labelled
// with the name ("OperationQueue" when empty). Suspending does not stop an operation already
// running. Operations still held when the queue is destroyed run unless it is suspended.
class OperationQueue {
 public:
  explicit OperationQueue(std::string name = "");
  ~OperationQueue();
  const std::string& name() const;
  void addOperation(Block block);
  void setSuspended(bool suspended);
  bool isSuspended() const;
  // Waits (real time) until every added operation ran; false on time-out. Hangs on purpose
  // neither while suspended nor forever: a suspended queue with work times out.
  bool waitUntilAllOperationsAreFinished(double timeoutSeconds = 30);
  size_t operationCount() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_DISPATCH_H_
