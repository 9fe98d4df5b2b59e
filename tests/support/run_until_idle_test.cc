/*
 * Tests the test-support helpers runUntilIdle, runUntil and fastForwardBy against the platform's
 * dispatch queues and manual clock. A Journal records each block's name with the manual wall and
 * uptime offsets it saw, so a test can check both the order of work and when it ran. The fixture
 * gives every test a journal bound to the fixture's clock and two serial queues. The runUntilIdle
 * tests check that chained work on serial, global and main queues runs to the end without moving
 * the clock, and how a stuck or self-waiting run reports failure. The runUntil tests cover waiting
 * for a condition and its real-time bound. The fastForwardBy tests check that timers fire at their
 * own manual times inside the window and that the clock ends where a plain advance would.
 */
#include "tests/support/run_until_idle.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/dispatch.h"
#include "tests/support/platform_fixture.h"

namespace vlx::test {
namespace {

using platform::DispatchQueue;
using platform::TimeBase;

// What ran, and the manual time each run saw (offsets from where the clock started).
class Journal {
 public:
  // Wall and uptime are offsets from the clock readings taken when the journal was made, so
  // expected values do not depend on where the fixture's clock starts; the defaulted == lets whole
  // entries be compared.
  struct Entry {
    std::string name;
    double wall;
    double uptime;
    bool operator==(const Entry&) const = default;
  };

  // The clock is held by reference, so it must outlive the journal; the fixture's clock does.
  explicit Journal(platform::ManualClock& clock)
      : clock_(clock), wall0_(clock.now()), uptime0_(clock.uptime()) {}

  void add(const std::string& name) {
    // The clock is read before the lock is taken, so the lock guards only the vector; blocks on
    // different queues may call add at the same time.
    Entry entry{name, clock_.now() - wall0_, clock_.uptime() - uptime0_};
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back(std::move(entry));
  }
  // The returned function captures this, so it must not run after the journal is gone.
  std::function<void()> recorder(const std::string& name) {
    return [this, name] { add(name); };
  }
  // Answers a copy taken under the lock, so callers can iterate while blocks are still adding.
  std::vector<Entry> entries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> names;
    for (const Entry& entry : entries()) names.push_back(entry.name);
    return names;
  }

 private:
  platform::ManualClock& clock_;
  const double wall0_;
  const double uptime0_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// Found by gtest through argument-dependent lookup, so a failed comparison of entries prints names
// and offsets instead of raw bytes.
void PrintTo(const Journal::Entry& entry, std::ostream* out) {
  *out << "{" << entry.name << " wall+" << entry.wall << " uptime+" << entry.uptime << "}";
}

class RunUntilIdleTest : public PlatformTest {
 protected:
  // Base-class members are built before this one, so clock() is ready here.
  Journal journal_{clock()};
  std::shared_ptr<DispatchQueue> a_ = DispatchQueue::serial("com.test.a");
  std::shared_ptr<DispatchQueue> b_ = DispatchQueue::serial("com.test.b");
};

// ---- runUntilIdle ----

TEST_F(RunUntilIdleTest, ChainsAcrossSerialGlobalAndMainQueuesRunToTheEnd) {
  auto main = DispatchQueue::main();
  auto global = DispatchQueue::global();
  std::atomic<bool> mainOnThisThread{false};
  a_->async([&] {
    journal_.add("a");
    main->async([&] {
      // Read inside the main-queue block: it holds only if runUntilIdle drained the main queue on
      // this thread, the test's main thread.
      mainOnThisThread = platform::isMainThread() && main->isCurrent();
      journal_.add("main");
      global->async([&] {
        journal_.add("global");
        b_->async([&] {
          journal_.add("b");
          // A serial queue waiting on the main queue: the run pumps it.
          main->sync([&] { journal_.add("main sync"); });
          a_->async(journal_.recorder("a again"));
        });
      });
    });
  });
  ASSERT_TRUE(platform::isMainThread());
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(journal_.names(), (std::vector<std::string>{"a", "main", "global", "b", "main sync", "a again"}));
  EXPECT_TRUE(mainOnThisThread);
  // An uptime offset of 0 on the last entry means no step of the chain advanced the manual clock.
  EXPECT_EQ(journal_.entries().back().uptime, 0);  // the clock did not move
}

// A block that posts to another queue just before it ends: a look at the second queue before the
// post and at the first after it sees both idle. The run must not stop there.
TEST_F(RunUntilIdleTest, HandOffsBetweenQueuesNeverEndTheRunEarly) {
  auto c = DispatchQueue::serial("com.test.c");
  const std::vector<std::shared_ptr<DispatchQueue>> ring = {a_, b_, c, DispatchQueue::global(),
                                                            DispatchQueue::main()};
  // Each call of hop counts one; the 200th call returns without posting, so the chain ends after
  // exactly kHops calls.
  constexpr int kHops = 200;
  // Twenty rounds give a race between a post and the idle check many chances to show.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto hops = std::make_shared<std::atomic<int>>(0);
    // hop captures its own shared_ptr, a cycle that keeps it alive while blocks are in flight; it
    // is broken by assigning nullptr after the round.
    auto hop = std::make_shared<std::function<void(size_t)>>();
    *hop = [hops, hop, &ring](size_t at) {
      if (hops->fetch_add(1) + 1 == kHops) return;
      // The block goes to the next queue in the ring and calls hop with that index: hop(0) on a_
      // posts to b_, which calls hop(1), which posts to c, and so on; % 5 matches the ring's five
      // queues.
      ring[(at + 1) % ring.size()]->async([hop, at] { (*hop)((at + 1) % 5); });
    };
    a_->async([hop] { (*hop)(0); });
    ASSERT_TRUE(runUntilIdle());
    EXPECT_EQ(hops->load(), kHops);
    *hop = nullptr;  // break the cycle
  }
}

TEST_F(RunUntilIdleTest, FiresDueTimersButDoesNotMoveTheClock) {
  // A timer already due fires; a block that reschedules itself with a delay runs once.
  clock().scheduleTimer(TimeBase::kWall, clock().now() - 5, journal_.recorder("overdue"));
  a_->after(0, journal_.recorder("after 0"));
  auto again = std::make_shared<std::function<void()>>();
  *again = [this, weak = std::weak_ptr<std::function<void()>>(again)] {
    journal_.add("again");
    if (auto self = weak.lock()) a_->after(10, *self);
  };
  a_->async(*again);
  ASSERT_TRUE(runUntilIdle());
  auto names = journal_.names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"after 0", "again", "overdue"}));
  // The one pending timer is the reschedule of "again" at +10, which the run does not reach since
  // it never advances.
  EXPECT_EQ(clock().pendingTimerCount(), 1u);
  // Still the uptime the fixture's clock started at, as this check shows.
  EXPECT_EQ(clock().uptime(), 1000);
  // Only moving the clock runs it again.
  ASSERT_TRUE(fastForwardBy(25));
  // In 25 s "again" fires at +10 (rescheduling for +20) and at +20 (rescheduling for +30, past the
  // window): 3 + 2 = 5 entries, the last at 20.
  EXPECT_EQ(journal_.names().size(), 5u);
  EXPECT_EQ(journal_.entries().back().uptime, 20);
}

// The first block holds stuck waiting for up to 30 s of real time, and the second waits behind it.
TEST_F(RunUntilIdleTest, ABlockStuckInAWaitFailsTheRunWithWhatWasBusy) {
  platform::Semaphore entered, release;
  auto stuck = DispatchQueue::serial("com.test.stuck");
  stuck->async([entered, release]() mutable {
    entered.signal();
    release.wait(30);
  });
  stuck->async([] {});
  // Waiting until the first block is running makes the report read "1 running, 1 pending" rather
  // than 2 pending.
  ASSERT_TRUE(entered.wait(30));

  IdleOutcome outcome = runQueuesUntilIdle(clock(), 0.2);
  EXPECT_FALSE(outcome.idle);
  EXPECT_EQ(outcome.busy, "still busy after 0.2 s of real time: queue \"com.test.stuck\" (1 running, 1 pending)");

  // Through the test-facing call, the failure is recorded at the caller's line.
  ::testing::TestPartResultArray failures;
  int line = 0;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    // Records the line of the call below, so the failure's reported line can be compared with the
    // caller's.
    line = __LINE__ + 1;
    EXPECT_FALSE(vlx::test::fastForwardBy(clock(), 10, 0.2));
  }
  ASSERT_EQ(failures.size(), 1);
  EXPECT_TRUE(failures.GetTestPartResult(0).nonfatally_failed());
  EXPECT_EQ(failures.GetTestPartResult(0).line_number(), line);
  EXPECT_THAT(failures.GetTestPartResult(0).message(),
              ::testing::EndsWith("\nfastForwardBy(10): still busy after 0.2 s of real time: queue \"com.test.stuck\" "
                                  "(1 running, 1 pending) (0 s into the window of 10 s)"));
  EXPECT_EQ(clock().uptime(), 1000);  // gave up before moving

  // Letting the held block finish lets the queue drain, so the run ends idle and nothing is left
  // busy after the test.
  release.signal();
  EXPECT_TRUE(runUntilIdle());
}

TEST_F(RunUntilIdleTest, CalledFromABlockOnAQueueFailsInsteadOfWaitingForItself) {
  // Starts as idle, so a false afterwards can only come from the call.
  IdleOutcome outcome{true, ""};
  // Run from inside a block on a_, the call would have to wait for a_, which is busy running that
  // very block.
  a_->sync([&] { outcome = runQueuesUntilIdle(clock()); });
  EXPECT_FALSE(outcome.idle);
  EXPECT_EQ(outcome.busy, "called from a block on queue \"com.test.a\", which would wait for itself");
}

// ---- runUntil ----

// A thread outside every queue is released by the first look at the condition, so the condition
// turns true only after the run has started waiting for it.
TEST_F(RunUntilIdleTest, RunUntilWaitsForWorkAnotherThreadStartsOnAQueueOrOffEveryQueue) {
  struct Case {
    const char* name;
    bool throughAQueue;
  };
  for (const Case& c : {Case{"posts a block", true}, Case{"sets a flag itself", false}}) {
    SCOPED_TRACE(c.name);
    platform::Semaphore release;
    std::atomic<bool> done{false};
    // The thread waits until the condition's first call signals it, so done cannot turn true
    // before runUntil has started looking.
    std::thread other([&] {
      ASSERT_TRUE(release.wait(30));
      if (c.throughAQueue) {
        a_->async([&] {
          journal_.add("from the other thread");
          done = true;
        });
      } else {
        done = true;
      }
    });
    bool released = false;
    const double uptime = clock().uptime();
    EXPECT_TRUE(runUntil([&] {
      if (!released) {
        released = true;
        release.signal();
      }
      return done.load();
    }));
    // Joined before the next case because the thread captures this iteration's locals by
    // reference.
    other.join();
    EXPECT_EQ(clock().uptime(), uptime);  // the clock never moves
  }
  // Only the case that goes through a queue writes to the journal.
  EXPECT_THAT(journal_.names(), ::testing::ElementsAre("from the other thread"));
}

TEST_F(RunUntilIdleTest, RunUntilGivesUpAfterItsBoundWithAFailureAtTheCallersLine) {
  ::testing::TestPartResultArray failures;
  int line = 0;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    line = __LINE__ + 1;
    // The condition never holds, so the call fails after 0.2 s of real time.
    EXPECT_FALSE(vlx::test::runUntil(clock(), [] { return false; }, 0.2));
  }
  ASSERT_EQ(failures.size(), 1);
  EXPECT_EQ(failures.GetTestPartResult(0).line_number(), line);
  EXPECT_THAT(failures.GetTestPartResult(0).message(),
              ::testing::EndsWith("\nrunUntil: the condition still did not hold after 0.2 s of real time"));
}

// ---- fastForwardBy ----

TEST_F(RunUntilIdleTest, TimersFireAtTheirOwnTimesAfterTheBlocksBeforeThem) {
  a_->after(10, journal_.recorder("a+10"));
  b_->after(5, [this] {
    journal_.add("b+5");
    // Posted at +5: runs at +5, before the clock reaches the next timer.
    a_->async(journal_.recorder("posted by b+5"));
    // Scheduled at +5: fires at +8, inside the window.
    b_->after(3, journal_.recorder("b+5+3"));
    // Beyond the window: waits.
    b_->after(100, journal_.recorder("b+105"));
  });
  a_->async(journal_.recorder("posted first"));
  DispatchQueue::main()->async(journal_.recorder("main first"));

  // In 30 s: both early blocks run at 0; b+5 runs at 5, posts a block that runs at 5, and
  // schedules +8 and +105; a+10 runs at 10. Only +105 is left pending.
  ASSERT_TRUE(fastForwardBy(30));
  auto entries = journal_.entries();
  ASSERT_EQ(entries.size(), 6u);
  // The two blocks posted before the call run at the start, in either order.
  EXPECT_EQ(entries[0].uptime + entries[1].uptime, 0);
  const std::vector<Journal::Entry> timed(entries.begin() + 2, entries.end());
  EXPECT_EQ(timed, (std::vector<Journal::Entry>{{"b+5", 5, 5}, {"posted by b+5", 5, 5}, {"b+5+3", 8, 8},
                                                {"a+10", 10, 10}}));
  // The starting uptime of 1000 plus the 30 s window.
  EXPECT_EQ(clock().uptime(), 1030);
  EXPECT_EQ(clock().now(), 1767225630.0);
  EXPECT_EQ(clock().pendingTimerCount(), 1u);
}

TEST_F(RunUntilIdleTest, ASelfReschedulingBlockRunsOncePerPeriodOfTheWindow) {
  auto tick = std::make_shared<std::function<void()>>();
  *tick = [this, weak = std::weak_ptr<std::function<void()>>(tick)] {
    journal_.add("tick");
    // Each tick schedules the next 7 s later, so in 30 s ticks run at 7, 14, 21 and 28; the next
    // is due at 35, inside a further 6 s.
    if (auto self = weak.lock()) a_->after(7, *self);
  };
  a_->after(7, *tick);
  ASSERT_TRUE(fastForwardBy(30));
  std::vector<double> at;
  for (const auto& entry : journal_.entries()) at.push_back(entry.uptime);
  EXPECT_EQ(at, (std::vector<double>{7, 14, 21, 28}));
  ASSERT_TRUE(fastForwardBy(6));
  EXPECT_EQ(journal_.entries().back().uptime, 35);
}

TEST_F(RunUntilIdleTest, WallTimersFollowTheWallClockAndMonotonicOnesUptime) {
  auto wall = platform::TimerSource::create(a_);
  wall->setEventHandler(journal_.recorder("wall 100"));
  wall->setTimer(TimeBase::kWall, clock().now() + 100);
  wall->resume();
  auto mono = platform::TimerSource::create(b_);
  mono->setEventHandler(journal_.recorder("mono 50"));
  mono->setTimer(TimeBase::kMonotonic, clock().uptime() + 50);
  mono->resume();
  a_->after(75, journal_.recorder("after 75"));
  clock().scheduleTimer(TimeBase::kWall, clock().now() + 25, journal_.recorder("wall 25"));

  // The user sets the wall clock back 30 s: the wall timers are 30 s further away, the monotonic
  // ones are not.
  clock().setWall(clock().now() - 30);
  ASSERT_TRUE(fastForwardBy(120));
  EXPECT_EQ(journal_.entries(), (std::vector<Journal::Entry>{
                                    {"mono 50", 20, 50}, {"wall 25", 25, 55}, {"after 75", 45, 75}}));
  ASSERT_TRUE(fastForwardBy(10));
  // The extra 10 s reach uptime +130, where the wall reads 100 past its start.
  EXPECT_EQ(journal_.entries().back(), (Journal::Entry{"wall 100", 100, 130}));
}

TEST_F(RunUntilIdleTest, RepeatingSourceFiresEachPeriodAtItsOwnTime) {
  auto source = platform::TimerSource::create(a_);
  source->setEventHandler(journal_.recorder("tick"));
  // The first fire is at +60 and each later one 60 s after it, so 3600 s give 60 fires, the last
  // exactly at the end of the window.
  source->setTimer(TimeBase::kMonotonic, clock().uptime() + 60, 60);
  source->resume();
  ASSERT_TRUE(fastForwardBy(3600));
  auto entries = journal_.entries();
  ASSERT_EQ(entries.size(), 60u);
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].uptime, 60.0 * (i + 1)) << i;
  // Cancelled so the source stops firing once the test is over.
  source->cancel();
}

TEST_F(RunUntilIdleTest, TheWindowEndsExactlyWhereAPlainAdvanceWould) {
  // The reference clock starts at the same readings and only advances, so it shows where plain
  // arithmetic lands.
  platform::ManualClock reference(clock().now(), clock().uptime());
  const double steps[] = {0.2, 0.2, 0.59, 0.01, 1e-9, 3.7};
  for (double step : steps) {
    // A timer a third of the way through splits each window into parts; the clock must still end
    // bit-for-bit where one advance of the whole step would, which is why EXPECT_EQ compares the
    // doubles exactly.
    a_->after(step / 3, [] {});
    ASSERT_TRUE(fastForwardBy(step));
    reference.advance(step);
    EXPECT_EQ(clock().now(), reference.now()) << step;
    EXPECT_EQ(clock().uptime(), reference.uptime()) << step;
  }
  // Nothing (and NaN) moves nothing but still runs what is runnable.
  a_->async(journal_.recorder("ran"));
  // A NaN window runs what is runnable now and leaves the clock where it was.
  ASSERT_TRUE(fastForwardBy(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(journal_.names(), std::vector<std::string>{"ran"});
  EXPECT_EQ(clock().uptime(), reference.uptime());
}

}  // namespace
}  // namespace vlx::test
