/*
 * Tests the dispatch layer: serial, global and main queues, delayed blocks and timer sources,
 * semaphores, groups, the operation queue, the activity watch and main-thread detection. Each
 * fixture test installs a fresh ManualClock in SetUp and removes it in TearDown, so deadlines are
 * reached only through fastForwardBy, runUntilIdle or direct clock calls. Results written on other
 * threads go into atomics or the mutex-guarded Recorder. They are read only after a drain, a
 * semaphore wait or a group wait has shown the blocks ran. The death tests switch to the
 * threadsafe style because queue threads may already exist in the process.
 */
#include "platform/foundation/dispatch.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_until_idle.h"

namespace platform {
namespace {

// Every test runs on a manual clock, so timers fire only when the test moves it.
class DispatchTest : public ::testing::Test {
 protected:
  // Installing before the test body creates any queue or source means every deadline in the test
  // is measured on this clock; TearDown installs nullptr to remove it again.
  void SetUp() override { Clock::install(clock_); }
  void TearDown() override { Clock::install(nullptr); }

  // Moves the clock, running each timer that comes due and what it posts (see
  // tests/support/run_until_idle.h).
  bool fastForwardBy(double seconds, std::source_location where = std::source_location::current()) {
    // The source_location default is captured at the calling test line and passed through, so a
    // helper failure points at the test rather than at this wrapper.
    return vlx::test::fastForwardBy(*clock_, seconds, vlx::test::kIdleSafetyBoundSeconds, where);
  }
  bool runUntilIdle(std::source_location where = std::source_location::current()) {
    return vlx::test::runUntilIdle(*clock_, vlx::test::kIdleSafetyBoundSeconds, where);
  }

  // A new clock per test, so time moved and timers left pending in one test never carry into the
  // next.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

// A list appended to from queue blocks and read by the test.
class Recorder {
 public:
  void add(const std::string& item) {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(item);
  }
  // Returns a copy taken under the lock, so the test can compare it while queue threads may still
  // append.
  std::vector<std::string> items() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_;
  }

 private:
  // Mutable so the const items() can still lock it.
  mutable std::mutex mu_;
  std::vector<std::string> items_;
};

using DispatchDeathTest = DispatchTest;

// ---- serial queues ----

TEST_F(DispatchTest, SerialQueueRunsBlocksInPostingOrderOnItsOwnThread) {
  auto queue = DispatchQueue::serial("com.test.serial", QualityOfService::kUtility);
  EXPECT_EQ(queue->label(), "com.test.serial");
  EXPECT_EQ(queue->qos(), QualityOfService::kUtility);
  EXPECT_TRUE(queue->isSerial());
  // The test thread is not running a block of this queue.
  EXPECT_FALSE(queue->isCurrent());

  // Two posting threads: each one's blocks keep their order; no two blocks overlap.
  constexpr int kPerThread = 500;
  // Each vector is written only from blocks on the serial queue, so no lock is needed; it is read
  // only after drain() returned.
  std::vector<int> seen[2];  // touched only on the queue
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false}, notCurrent{false};
  auto post = [&](int poster) {
    for (int i = 0; i < kPerThread; ++i) {
      queue->async([&, poster, i] {
        // fetch_add returns the previous count, so a nonzero value means another block was still
        // inside when this one started.
        if (running.fetch_add(1) != 0) overlapped = true;
        // Checks both the member test and the static current queue, which must agree inside a
        // block.
        if (!queue->isCurrent() || DispatchQueue::current() != queue.get()) notCurrent = true;
        seen[poster].push_back(i);
        running.fetch_sub(1);
      });
    }
  };
  // The two posters interleave in any order; only each poster's own sequence 0..499 is checked.
  std::thread other(post, 1);
  post(0);
  other.join();
  // drain() must return true once all 1000 blocks ran; ASSERT stops the test before reading
  // vectors that could still be written.
  ASSERT_TRUE(queue->drain());
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(notCurrent);
  for (const auto& list : seen) {
    ASSERT_EQ(list.size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(list[i], i);
  }
  // After the drain the test thread is again on no queue.
  EXPECT_EQ(DispatchQueue::current(), nullptr);
}

TEST_F(DispatchTest, SyncFromAnotherQueueRunsOnTheTargetQueue) {
  auto caller = DispatchQueue::serial("com.test.caller");
  auto target = DispatchQueue::serial("com.test.target");
  Semaphore done;
  std::thread::id callerThread, blockThread;
  bool targetCurrentInside = false, callerCurrentInside = true, callerCurrentAfter = false;
  caller->async([&] {
    callerThread = std::this_thread::get_id();
    // A serial queue blocking on another serial queue: the inner block must run as the target
    // queue, not inline as the caller.
    target->sync([&] {
      blockThread = std::this_thread::get_id();
      targetCurrentInside = target->isCurrent();
      callerCurrentInside = caller->isCurrent();
    });
    callerCurrentAfter = caller->isCurrent();
    done.signal();
  });
  // Waiting on done makes the flags written inside the blocks visible here; 30 is a real-time
  // bound in seconds.
  ASSERT_TRUE(done.wait(30));
  EXPECT_TRUE(targetCurrentInside);
  EXPECT_FALSE(callerCurrentInside);
  EXPECT_TRUE(callerCurrentAfter);
  EXPECT_NE(blockThread, callerThread);
}

TEST_F(DispatchTest, SyncHandsTheBlocksExceptionToTheCaller) {
  auto queue = DispatchQueue::serial("com.test.throws");
  // The exception thrown inside the block must come out of sync() on the calling thread.
  EXPECT_THROW(queue->sync([] { throw std::runtime_error("from the queue"); }), std::runtime_error);
  // The queue goes on.
  bool ran = false;
  // A second sync shows the throw did not leave the queue stuck.
  queue->sync([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST_F(DispatchDeathTest, SyncOntoTheCurrentQueueStopsWithAClearMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A nested sync onto the same serial queue would wait on itself; the expected message is a
  // regex, hence the escaped dots in the label.
  EXPECT_DEATH(
      {
        auto queue = DispatchQueue::serial("com.test.self");
        queue->sync([&] { queue->sync([] {}); });
      },
      "dispatch sync onto the current queue com\\.test\\.self would deadlock");
}

TEST_F(DispatchDeathTest, SyncOntoTheMainQueueFromTheMainThreadStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(isMainThread());
  // On the main thread the main queue counts as current, and its label in the message is main.
  EXPECT_DEATH(DispatchQueue::main()->sync([] {}), "dispatch sync onto the current queue main would deadlock");
}

TEST_F(DispatchTest, QueueLivesUntilItsPendingBlocksRan) {
  Semaphore release, ran;
  {
    auto queue = DispatchQueue::serial("com.test.dropped");
    // Semaphores are captured by value because copies share one counter; mutable because wait and
    // signal change it. This block holds the queue until release is signalled.
    queue->async([release]() mutable { release.wait(30); });
    queue->async([ran]() mutable { ran.signal(); });
  }  // the last reference outside the queue is gone
  // Signalled only after the last outside handle is gone: ran can fire only if the queue stayed
  // alive for its pending blocks.
  release.signal();
  EXPECT_TRUE(ran.wait(30));
}

// ---- the global queue ----

TEST_F(DispatchTest, GlobalQueueDoesNotStarveBlocksThatWaitOnEachOther) {
  constexpr int kBlocks = 32;
  auto global = DispatchQueue::global();
  EXPECT_FALSE(global->isSerial());
  Semaphore gate;
  std::atomic<int> arrived{0}, passed{0};
  DispatchGroup group;
  for (int i = 0; i < kBlocks; ++i) {
    // Every block but the last waits on the gate, so this passes only if the global queue runs all
    // 32 at once rather than parking them behind a few blocked threads.
    group.async(global, [&] {
      // The last block to arrive opens the gate for everyone; the others wait for it.
      if (arrived.fetch_add(1) + 1 == kBlocks) {
        for (int j = 0; j < kBlocks; ++j) gate.signal();
      }
      if (gate.wait(30)) passed.fetch_add(1);
    });
  }
  // The group bound of 60 s is longer than each block's 30 s gate wait.
  ASSERT_TRUE(group.wait(60));
  EXPECT_EQ(passed.load(), kBlocks);
}

TEST_F(DispatchTest, GlobalQueueDrainAndSyncFromItsOwnBlocks) {
  auto global = DispatchQueue::global();
  std::atomic<int> count{0};
  for (int i = 0; i < 100; ++i) global->async([&] { count.fetch_add(1); });
  // drain() on a concurrent queue also waits for all 100 blocks.
  ASSERT_TRUE(global->drain());
  EXPECT_EQ(count.load(), 100);

  // A concurrent queue can sync onto itself: the block gets another thread.
  Semaphore done;
  bool innerCurrent = false;
  global->async([&] {
    // Unlike a serial queue, syncing onto the global queue from its own block must not deadlock.
    global->sync([&] { innerCurrent = global->isCurrent(); });
    done.signal();
  });
  ASSERT_TRUE(done.wait(30));
  EXPECT_TRUE(innerCurrent);
}

// ---- the main queue ----

TEST_F(DispatchTest, MainQueueRunsOnlyWhenPumped) {
  ASSERT_TRUE(isMainThread());
  Recorder order;
  std::atomic<bool> wasCurrent{true};
  auto main = DispatchQueue::main();
  // Posted from the test thread; nothing on the main queue runs until this thread pumps it.
  main->async([&] { order.add("a"); });
  // The global block posts to main from a worker thread, after "a" was already queued, so "a" must
  // come first.
  DispatchQueue::global()->async([&] {
    EXPECT_FALSE(isMainThread());
    main->async([&] {
      if (!DispatchQueue::main()->isCurrent() || !isMainThread()) wasCurrent = false;
      order.add("from-global");
    });
  });
  // Even if the worker already posted, neither main block may run before pumping.
  EXPECT_TRUE(order.items().empty());
  // runMainUntil pumps the main queue on this thread until the predicate holds or 30 s pass.
  EXPECT_TRUE(runMainUntil([&] { return order.items().size() == 2; }, 30));
  EXPECT_EQ(order.items(), (std::vector<std::string>{"a", "from-global"}));
  EXPECT_TRUE(wasCurrent);

  // drainMain runs what blocks post while it runs; runMainUntil answers false on time-out.
  main->async([&] { main->async([&] { order.add("nested"); }); });
  drainMain();
  EXPECT_EQ(order.items().back(), "nested");
  // The predicate never holds, so the call gives up after 0.01 s and answers false.
  EXPECT_FALSE(runMainUntil([] { return false; }, 0.01));
}

TEST_F(DispatchTest, SyncOntoMainFromAnotherThreadWhileMainIsPumped) {
  std::atomic<bool> ran{false}, returned{false};
  std::thread worker([&] {
    // The worker blocks inside sync until the main thread pumps and runs the block.
    DispatchQueue::main()->sync([&] { ran = isMainThread(); });
    returned = true;
  });
  // Without this pump the worker would wait forever, so returned doubles as the loop's stop
  // condition.
  EXPECT_TRUE(runMainUntil([&] { return returned.load(); }, 30));
  worker.join();
  EXPECT_TRUE(ran);
}

// ---- after() and timer sources on the manual clock ----

TEST_F(DispatchTest, AfterFiresOnItsQueueWhenTheClockAdvances) {
  // Real time is taken to show the manual clock does not sleep through the delays.
  const auto realStart = std::chrono::steady_clock::now();
  auto queue = DispatchQueue::serial("com.test.after");
  Recorder order;
  std::atomic<bool> onQueue{false};
  // Posted out of deadline order; firing must follow deadlines 10, 20, 30, 3600, not posting
  // order.
  queue->after(3600, [&] {
    onQueue = queue->isCurrent();
    order.add("3600");
  });
  queue->after(30, [&] { order.add("30"); });
  queue->after(10, [&] { order.add("10"); });
  queue->after(20, [&] { order.add("20"); });

  // 3599 s reaches the 10, 20 and 30 s deadlines but stops one second short of 3600.
  ASSERT_TRUE(fastForwardBy(3599));
  EXPECT_EQ(order.items(), (std::vector<std::string>{"10", "20", "30"}));
  ASSERT_TRUE(fastForwardBy(1));
  EXPECT_EQ(order.items().back(), "3600");
  EXPECT_TRUE(onQueue);
  // An hour of the clock took no real hour (a generous bound: a loaded sanitizer build).
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(60));
}

TEST_F(DispatchTest, AfterFollowsUptimeNotTheWallClock) {
  auto queue = DispatchQueue::serial("com.test.after-base");
  std::atomic<int> ran{0};
  queue->after(60, [&] { ran.fetch_add(1); });
  // The wall clock jumps a day ahead while uptime stays put, so an uptime-based deadline is still
  // 60 s away.
  clock_->setWall(clock_->now() + 86400);
  clock_->setUptimeFailure(true);  // a failing uptime read does not move the deadline
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(ran.load(), 0);
  // Only moving uptime by the full 60 s reaches the deadline.
  ASSERT_TRUE(fastForwardBy(60));
  EXPECT_EQ(ran.load(), 1);
}

TEST_F(DispatchTest, TimerSourceFiresOnceOnItsQueue) {
  auto queue = DispatchQueue::serial("com.test.source");
  auto source = TimerSource::create(queue);
  std::atomic<int> runs{0};
  std::atomic<bool> onQueue{false};
  Semaphore ran;
  source->setEventHandler([&] {
    onQueue = queue->isCurrent();
    runs.fetch_add(1);
    ran.signal();
  });
  // Deadline one hour ahead on the monotonic base.
  source->setTimer(TimeBase::kMonotonic, clock_->uptime() + 3600);
  // The clock passes the deadline while the source is still suspended, so the handler must not
  // run.
  ASSERT_TRUE(fastForwardBy(7200));  // not resumed yet: holds its fire
  EXPECT_EQ(runs.load(), 0);
  // Resuming with a deadline already in the past fires at once, which the semaphore wait observes.
  source->resume();
  ASSERT_TRUE(ran.wait(30));  // already due: fires without anybody moving the clock
  // No interval was given, so another two hours bring no second fire.
  ASSERT_TRUE(fastForwardBy(7200));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(onQueue);
}

// Cancelling or re-arming before the deadline, or after the fire was posted but before it ran:
// the first arming's run never happens.
TEST_F(DispatchTest, CancelledOrReArmedSourceNeverRunsItsFirstArming) {
  enum class Change { kCancelBefore, kReArmBefore, kCancelAfterPost, kReArmAfterPost };
  // Four cases in one test; SCOPED_TRACE tags any failure with the case number. The clock keeps
  // its time across iterations, so each deadline is taken from now().
  for (Change change : {Change::kCancelBefore, Change::kReArmBefore, Change::kCancelAfterPost,
                        Change::kReArmAfterPost}) {
    SCOPED_TRACE(static_cast<int>(change));
    auto queue = DispatchQueue::serial("com.test.rearm");
    auto source = TimerSource::create(queue);
    Recorder runs;
    source->setEventHandler([&] { runs.add("first"); });
    // Wall-based deadline 100 s ahead.
    source->setTimer(TimeBase::kWall, clock_->now() + 100);
    source->resume();

    const bool afterPost = change == Change::kCancelAfterPost || change == Change::kReArmAfterPost;
    Semaphore blocked, unblock;
    if (afterPost) {
      // Hold the queue so the fire is posted but cannot run yet.
      queue->async([blocked, unblock]() mutable {
        blocked.signal();
        unblock.wait(30);
      });
      ASSERT_TRUE(blocked.wait(30));
      // 100 s reaches the deadline, queuing the fire behind the held block.
      clock_->advance(100);  // the queue is held: a plain advance, which waits for no queue
    } else {
      // Halfway to the deadline, so the fire has not been posted yet.
      ASSERT_TRUE(fastForwardBy(50));
    }
    if (change == Change::kCancelBefore || change == Change::kCancelAfterPost) {
      source->cancel();
      EXPECT_TRUE(source->isCancelled());
    } else {
      // Re-arming replaces both the handler and the deadline, now 100 s from the current time.
      source->setEventHandler([&] { runs.add("second"); });
      source->setTimer(TimeBase::kWall, clock_->now() + 100);
    }
    // Releases the held block in the after-post cases; in the others nothing waits on it.
    unblock.signal();
    // 1000 s is well past the re-armed deadline.
    ASSERT_TRUE(fastForwardBy(1000));
    if (change == Change::kCancelBefore || change == Change::kCancelAfterPost) {
      EXPECT_TRUE(runs.items().empty());
      // A cancelled source leaves no timer registered on the clock.
      EXPECT_EQ(clock_->pendingTimerCount(), 0u);
    } else {
      // Exactly one "second" and no "first": the first arming's fire was dropped even if already
      // posted.
      EXPECT_EQ(runs.items(), std::vector<std::string>{"second"});
    }
  }
}

TEST_F(DispatchTest, RepeatingSourceFiresEveryIntervalUntilCancelled) {
  auto queue = DispatchQueue::serial("com.test.repeat");
  auto source = TimerSource::create(queue);
  std::atomic<int> runs{0};
  source->setEventHandler([&] { runs.fetch_add(1); });
  // First deadline 60 s ahead, then every 60 s.
  source->setTimer(TimeBase::kMonotonic, clock_->uptime() + 60, 60);
  source->resume();
  ASSERT_TRUE(fastForwardBy(3600));
  // Fires at 60, 120, …, 3600 s: 3600 / 60 = 60 runs.
  EXPECT_EQ(runs.load(), 60);
  source->cancel();
  ASSERT_TRUE(fastForwardBy(3600));
  // After cancel, another hour adds no runs.
  EXPECT_EQ(runs.load(), 60);
}

TEST_F(DispatchTest, WallJumpFiresTheWallSourceNotTheMonotonicOne) {
  auto queue = DispatchQueue::serial("com.test.bases");
  Recorder runs;
  auto wall = TimerSource::create(queue);
  wall->setEventHandler([&] { runs.add("wall"); });
  wall->setTimer(TimeBase::kWall, clock_->now() + 3600);
  wall->resume();
  auto mono = TimerSource::create(queue);
  mono->setEventHandler([&] { runs.add("mono"); });
  mono->setTimer(TimeBase::kMonotonic, clock_->uptime() + 3600);
  mono->resume();

  // Wall time passes the wall source's deadline by an hour; uptime has not moved.
  clock_->setWall(clock_->now() + 7200);
  // runUntilIdle moves no time but runs what is already due.
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(runs.items(), std::vector<std::string>{"wall"});
  // An hour of uptime reaches the monotonic deadline; the one-shot wall source does not fire
  // again.
  ASSERT_TRUE(fastForwardBy(3600));
  EXPECT_EQ(runs.items(), (std::vector<std::string>{"wall", "mono"}));
}

TEST_F(DispatchTest, DestroyedSourceNeverFires) {
  auto queue = DispatchQueue::serial("com.test.destroyed");
  std::atomic<int> runs{0};
  {
    // The source goes out of scope while armed and resumed.
    auto source = TimerSource::create(queue);
    source->setEventHandler([&] { runs.fetch_add(1); });
    source->setTimer(TimeBase::kMonotonic, clock_->uptime() + 10);
    source->resume();
  }
  // Destroying it removed its timer from the clock before any time passed.
  EXPECT_EQ(clock_->pendingTimerCount(), 0u);
  ASSERT_TRUE(fastForwardBy(20));
  EXPECT_EQ(runs.load(), 0);
}

// ---- semaphores and groups ----

TEST_F(DispatchTest, SemaphoreCountsAndTimesOut) {
  // Starts with a count of two.
  Semaphore semaphore(2);
  EXPECT_TRUE(semaphore.wait(0));
  EXPECT_TRUE(semaphore.wait(0));
  // The third wait finds the count at zero and fails at once with a zero timeout.
  EXPECT_FALSE(semaphore.wait(0));
  EXPECT_FALSE(semaphore.wait(0.01));

  // A signal from another thread wakes a waiter; a copy shares the counter.
  Semaphore copy = semaphore;
  std::thread signaller([copy]() mutable { copy.signal(); });
  EXPECT_TRUE(semaphore.wait(30));
  signaller.join();
}

TEST_F(DispatchTest, GroupWaitsNotifiesAndTimesOut) {
  DispatchGroup group;
  // A group with nothing entered counts as done at once.
  EXPECT_TRUE(group.wait(0));  // empty
  // A manual enter keeps the group open independent of any block.
  group.enter();
  EXPECT_FALSE(group.wait(0.01));

  auto queue = DispatchQueue::serial("com.test.group");
  Recorder order;
  Semaphore notified;
  group.async(queue, [&] { order.add("work"); });
  // Registered while the group is open, so it waits for both the manual enter and the async block.
  group.notify(queue, [&] {
    order.add("notify");
    notified.signal();
  });
  ASSERT_TRUE(runUntilIdle());
  // The async block finished, but the manual enter still holds the notify back.
  EXPECT_EQ(order.items(), std::vector<std::string>{"work"});  // still entered once
  // Balances the enter; the group empties and the notify block is posted to the queue.
  group.leave();
  ASSERT_TRUE(notified.wait(30));
  EXPECT_TRUE(group.wait(0));
  EXPECT_EQ(order.items(), (std::vector<std::string>{"work", "notify"}));

  // Notify on an empty group runs at once.
  group.notify(queue, [&] { notified.signal(); });
  EXPECT_TRUE(notified.wait(30));
}

TEST_F(DispatchDeathTest, UnbalancedGroupLeaveStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Leaving a fresh group with no enter must abort with this message.
  EXPECT_DEATH(DispatchGroup().leave(), "left more often than entered");
}

// ---- the operation queue ----

TEST_F(DispatchTest, SuspendedOperationQueueHoldsItsOperationsAndReleasesThemInOrder) {
  OperationQueue operations("com.test.operations");
  EXPECT_EQ(operations.name(), "com.test.operations");
  // Suspended before the adds, so none of the three can start.
  operations.setSuspended(true);
  Recorder order;
  std::atomic<int> concurrent{0};
  std::atomic<bool> overlapped{false};
  for (const char* name : {"1", "2", "3"}) {
    operations.addOperation([&, name] {
      if (concurrent.fetch_add(1) != 0) overlapped = true;
      order.add(name);
      concurrent.fetch_sub(1);
    });
  }
  EXPECT_EQ(operations.operationCount(), 3u);
  // Still suspended, so waiting 0.01 s ends with false.
  EXPECT_FALSE(operations.waitUntilAllOperationsAreFinished(0.01));
  EXPECT_TRUE(order.items().empty());

  // After resuming, the operations must run one at a time in the order added.
  operations.setSuspended(false);
  ASSERT_TRUE(operations.waitUntilAllOperationsAreFinished());
  EXPECT_EQ(order.items(), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(operations.operationCount(), 0u);
  EXPECT_FALSE(overlapped);
}

TEST_F(DispatchTest, SuspendingStopsAfterTheRunningOperation) {
  OperationQueue operations;
  Semaphore started, proceed;
  Recorder order;
  Semaphore finished;
  operations.addOperation([&] {
    started.signal();
    proceed.wait(30);
    order.add("running");
    finished.signal();
  });
  operations.addOperation([&] { order.add("held"); });
  ASSERT_TRUE(started.wait(30));
  // Suspended while the first operation runs: it completes, but the second must stay held.
  operations.setSuspended(true);
  EXPECT_TRUE(operations.isSuspended());
  proceed.signal();
  ASSERT_TRUE(finished.wait(30));
  // The held operation keeps the queue unfinished.
  EXPECT_FALSE(operations.waitUntilAllOperationsAreFinished(0.01));
  EXPECT_EQ(order.items(), std::vector<std::string>{"running"});
  operations.setSuspended(false);
  ASSERT_TRUE(operations.waitUntilAllOperationsAreFinished());
  EXPECT_EQ(order.items(), (std::vector<std::string>{"running", "held"}));
}

// ---- the activity watch (what the test environment reads) ----

TEST_F(DispatchTest, ActivityWatchSeesEveryBusyQueueAndNeverLosesAPost) {
  // Blocks of earlier tests in this process may still be ending.
  ASSERT_TRUE(runUntilIdle());
  DispatchActivityWatch watch;
  const DispatchLoad before = watch.load();
  EXPECT_TRUE(before.busy.empty());

  auto queue = DispatchQueue::serial("com.test.watched");
  Semaphore entered, release;
  // Holds the watched queue busy so the two blocks after it stay pending.
  queue->async([entered, release]() mutable {
    entered.signal();
    release.wait(30);
  });
  queue->async([] {});
  queue->async([] {});
  // Four posts in all: three on the watched queue and one on the unpumped main queue.
  DispatchQueue::main()->async([] {});
  ASSERT_TRUE(entered.wait(30));

  DispatchLoad load = watch.load();
  // posted is a running total, so it is compared with the reading taken before.
  EXPECT_EQ(load.posted, before.posted + 4);
  ASSERT_EQ(load.busy.size(), 2u);
  std::map<std::string, std::pair<size_t, size_t>> busy;
  for (const auto& q : load.busy) busy[q.label] = {q.running, q.pending};
  // One block running and two pending; main has one pending and none running because nobody pumps
  // it.
  EXPECT_EQ(busy["com.test.watched"], std::make_pair(size_t{1}, size_t{2}));
  EXPECT_EQ(busy["main"], std::make_pair(size_t{0}, size_t{1}));

  // Finishing blocks wake a waiter; the posts are still counted once the queue is gone.
  drainMain();
  release.signal();
  const auto realDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // waitForChange can return before the queues are idle, so the loop rereads until busy is empty
  // or the real deadline passes.
  while (!(load = watch.load()).busy.empty() && std::chrono::steady_clock::now() < realDeadline) {
    watch.waitForChange(30);
  }
  EXPECT_TRUE(load.busy.empty());
  // Dropping the queue must not remove its posts from the total.
  queue.reset();
  EXPECT_EQ(watch.load().posted, before.posted + 4);
}

TEST(MainThreadTest, OnlyTheProcessMainThreadIsMain) {
  // A plain test without the fixture, so no manual clock is installed.
  EXPECT_TRUE(isMainThread());
  bool other = true;
  std::thread([&] { other = isMainThread(); }).join();
  EXPECT_FALSE(other);
}

TEST(MainThreadTest, AForkedChildsOnlyThreadIsItsMainThreadAfterTheAnswerWasCached) {
  int childStatus = -1;
  bool parentAnswer = true;
  std::thread([&] {
    // Asked from a non-main thread before forking.
    parentAnswer = isMainThread();  // cached as false for this thread
    // fork from this thread leaves the child with only this thread.
    const pid_t child = fork();
    // The child exits 0 only if it counts its one thread as main despite the parent thread's
    // earlier false; _exit skips the child's exit handlers.
    if (child == 0) _exit(isMainThread() ? 0 : 1);
    if (child > 0) waitpid(child, &childStatus, 0);
  }).join();
  EXPECT_FALSE(parentAnswer);
  ASSERT_TRUE(WIFEXITED(childStatus));
  EXPECT_EQ(WEXITSTATUS(childStatus), 0);
  // The parent's main thread is still main after the fork.
  EXPECT_TRUE(isMainThread());
}

}  // namespace
}  // namespace platform
