/*
 * Exercises APMAlarm on a serial queue under the fixture's controlled clock: the order and content
 * of its 2000s log lines, replacement and cancellation of pending runs, wall-clock versus uptime
 * deadlines, the lifetime of armed alarms, and delay clamping. Time is moved with fastForwardBy,
 * runUntilIdle, clock().advance and clock().setWall. Lines are read from the monitor capture for
 * codes and contexts, or from the utilities logger capture for what was printed. Some tests hold
 * the queue with a semaphore so that a timer comes due while its run cannot execute yet.
 */
#include "measurement/base/APMAlarm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "platform/foundation/dispatch.h"
#include "platform/utilities/QPLLogger.h"
#include "tests/support/platform_fixture.h"

namespace {

using Line = std::tuple<int64_t, int64_t, std::string>;  // level, code, message

// The longest wait a timer can express: 2^63 - 1 nanoseconds.
const double kLongestDelay = 9223372036854775807.0 / 1e9;

// start_ is read when the fixture is built, before any arming, so expected due times are written
// as start_ plus a delay.
class APMAlarmTest : public vlx::test::PlatformTest {
 protected:
  // The alarm's own lines (2000s), in the order they were logged.
  std::vector<Line> alarmLines() const {
    std::vector<Line> lines;
    for (auto& entry : capture_.entries()) {
      // Keeps only codes 2000 through 2999, dropping any other lines the capture holds.
      if (entry.messageCode >= 2000 && entry.messageCode < 3000) {
        lines.emplace_back(entry.level, entry.messageCode, entry.message);
      }
    }
    return lines;
  }
  APMMonitorCapture capture_;
  std::shared_ptr<platform::DispatchQueue> queue_ = platform::DispatchQueue::serial("alarm.test");
  const double start_ = clock().now();
};

TEST_F(APMAlarmTest, FiringLogsFiredAndCanceledBeforeTheBlockRunsOnItsQueue) {
  auto alarm = APMAlarm::create(queue_, "Upload");
  int runs = 0;
  bool onQueue = false;
  // Both start with the opposite of the expected value, so the later checks prove the block
  // actually overwrote them.
  std::optional<double> timestampInBlock = 0.0;
  bool activeInBlock = true;
  std::vector<Line> linesInBlock;
  alarm->runAfterDelay(10, [&] {
    ++runs;
    onQueue = queue_->isCurrent();
    timestampInBlock = alarm->scheduledTimestamp();
    activeInBlock = alarm->hasActiveTimer();
    // A snapshot taken inside the block shows that " fired" and " canceled" are logged before the
    // block runs.
    linesInBlock = alarmLines();
  });
  EXPECT_EQ(alarm->scheduledTimestamp(), start_ + 10);
  EXPECT_TRUE(alarm->hasActiveTimer());

  // 9.5 s leaves the run pending; the further 0.5 s reaches exactly start_ + 10.
  ASSERT_TRUE(fastForwardBy(9.5));
  EXPECT_EQ(runs, 0);
  ASSERT_TRUE(fastForwardBy(0.5));
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(onQueue);
  EXPECT_EQ(timestampInBlock, std::nullopt);
  EXPECT_FALSE(activeInBlock);
  EXPECT_EQ(linesInBlock, (std::vector<Line>{{7, 2002, "Upload scheduled to fire in approx. (s)"},
                                             {7, 2001, "Upload fired"},
                                             {7, 2003, "Upload canceled"}}));
  const auto scheduled = capture_.entriesWithCode(2002);
  ASSERT_EQ(scheduled.size(), 1u);
  // The scheduling line carries the delay as given, 10, as its only context.
  EXPECT_EQ(scheduled[0].contexts, platform::Array{platform::Object::number(10)});

  // One shot: nothing more, however far the clock moves.
  ASSERT_TRUE(fastForwardBy(1000));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(alarmLines().size(), 3u);
}

TEST_F(APMAlarmTest, ConsoleShowsTheLinesOnlyInDebugMode) {
  auto printedLines = [this] {
    std::vector<std::string> lines;
    EXPECT_TRUE(runUntilIdle());
    for (const QPLLogEntry& entry : loggerCapture().entries()) {
      // 2002 formats to "I-DOZ002002", so the prefix "I-DOZ002" selects exactly the codes 2000
      // through 2999.
      if (entry.printed && entry.code.rfind("I-DOZ002", 0) == 0) lines.push_back(entry.code + " " + entry.message);
    }
    return lines;
  };
  auto alarm = APMAlarm::create(queue_, "Upload");
  alarm->runAfterDelay(10, [] {});
  ASSERT_TRUE(fastForwardBy(10));
  // With debug mode off, none of the level 7 lines reaches the console.
  EXPECT_TRUE(printedLines().empty());

  APMMonitor::sharedMonitor()->setDebugModeEnabled(true);
  // Cleared so that only the second arming's lines are compared.
  loggerCapture().clear();
  alarm->runAfterDelay(2.5, [] {});
  ASSERT_TRUE(fastForwardBy(2.5));
  // The printed scheduling line shows its context after a colon, here the delay 2.5.
  EXPECT_EQ(printedLines(), (std::vector<std::string>{"I-DOZ002002 Upload scheduled to fire in approx. (s): 2.5",
                                                      "I-DOZ002001 Upload fired", "I-DOZ002003 Upload canceled"}));
  // The monitor is shared, so debug mode is turned off again for the tests that follow.
  APMMonitor::sharedMonitor()->setDebugModeEnabled(false);
}

TEST_F(APMAlarmTest, RearmingReplacesThePendingRun) {
  auto alarm = APMAlarm::create(queue_, "Upload");
  std::vector<std::string> ran;
  alarm->runAfterDelay(10, [&] { ran.push_back("first"); });
  ASSERT_TRUE(fastForwardBy(5));
  // Re-armed at start_ + 5 with 10 s, so the new due time is start_ + 15 and the first run at
  // start_ + 10 must never happen.
  alarm->runAfterDelay(10, [&] { ran.push_back("second"); });
  EXPECT_EQ(alarm->scheduledTimestamp(), start_ + 15);
  // The replacement logs " canceled" between the two scheduling lines.
  EXPECT_EQ(alarmLines(), (std::vector<Line>{{7, 2002, "Upload scheduled to fire in approx. (s)"},
                                             {7, 2003, "Upload canceled"},
                                             {7, 2002, "Upload scheduled to fire in approx. (s)"}}));
  ASSERT_TRUE(fastForwardBy(5));
  EXPECT_TRUE(ran.empty());
  ASSERT_TRUE(fastForwardBy(5));
  EXPECT_EQ(ran, std::vector<std::string>{"second"});
}

TEST_F(APMAlarmTest, ArmingWithoutABlockIsLoggedAndKeepsThePendingRun) {
  auto alarm = APMAlarm::create(queue_, "Upload");
  int runs = 0;
  alarm->runAfterDelay(10, [&] { ++runs; });
  // A null block logs 2000 at level 1 and returns before the lock, so the pending run and its due
  // time start_ + 10 stay untouched.
  alarm->runAfterDelay(3, nullptr);
  EXPECT_EQ(alarm->scheduledTimestamp(), start_ + 10);
  EXPECT_TRUE(alarm->hasActiveTimer());
  ASSERT_TRUE(fastForwardBy(10));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(alarmLines(), (std::vector<Line>{{7, 2002, "Upload scheduled to fire in approx. (s)"},
                                             {1, 2000, "Upload tried to schedule an empty block"},
                                             {7, 2001, "Upload fired"},
                                             {7, 2003, "Upload canceled"}}));
}

TEST_F(APMAlarmTest, CancelIsSilentWhenIdleAndDropsAPendingRun) {
  auto alarm = APMAlarm::create(queue_, "Upload");
  // Cancelling an idle alarm finds no pending run and logs nothing.
  alarm->cancel();
  EXPECT_TRUE(alarmLines().empty());
  EXPECT_FALSE(alarm->hasActiveTimer());

  int runs = 0;
  alarm->runAfterDelay(10, [&] { ++runs; });
  alarm->cancel();
  EXPECT_EQ(alarm->scheduledTimestamp(), std::nullopt);
  EXPECT_FALSE(alarm->hasActiveTimer());
  // A second cancel is idle again: the expected lines hold only one " canceled".
  alarm->cancel();
  ASSERT_TRUE(fastForwardBy(20));
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(alarmLines(), (std::vector<Line>{{7, 2002, "Upload scheduled to fire in approx. (s)"},
                                             {7, 2003, "Upload canceled"}}));
}

TEST_F(APMAlarmTest, AnEmptyNameIsTimer) {
  // The empty name is replaced by "Timer", which then begins every line.
  auto alarm = APMAlarm::create(queue_, "");
  EXPECT_EQ(alarm->name(), "Timer");
  alarm->runAfterDelay(1, [] {});
  ASSERT_TRUE(fastForwardBy(1));
  EXPECT_EQ(alarmLines(), (std::vector<Line>{{7, 2002, "Timer scheduled to fire in approx. (s)"},
                                             {7, 2001, "Timer fired"},
                                             {7, 2003, "Timer canceled"}}));
}

TEST_F(APMAlarmTest, TheDueTimeFollowsTheWallClock) {
  auto alarm = APMAlarm::create(queue_, "Upload");
  int runs = 0;
  // A wall-clock jump alone (no uptime passes) reaches the deadline.
  alarm->runAfterDelay(3600, [&] { ++runs; });
  // The wall clock jumps to the deadline while no uptime passes; running the queue until idle is
  // enough to fire.
  clock().setWall(start_ + 3600);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(runs, 1);

  // Setting the clock back postpones the run by as much.
  const double now = clock().now();
  alarm->runAfterDelay(3600, [&] { ++runs; });
  // Moving the wall clock back 1000 s leaves the wall deadline in place, so it is now 4600 s of
  // elapsed time away.
  clock().setWall(now - 1000);
  ASSERT_TRUE(fastForwardBy(3600));
  EXPECT_EQ(runs, 1);
  ASSERT_TRUE(fastForwardBy(1000));
  EXPECT_EQ(runs, 2);
}

TEST_F(APMAlarmTest, AnArmingOnUptimeWaitsItsDelayInElapsedTimeWhateverTheWallClockDoes) {
  // Jumps in both directions, smaller and larger than typical drift, must all leave the uptime
  // deadline unchanged.
  for (const double jump : {-1000.0, -5000.0, 1000.0, 5000.0}) {
    SCOPED_TRACE(jump);
    auto alarm = APMAlarm::create(queue_, "Upload");
    int runs = 0;
    const double armedAt = clock().now();
    alarm->runAfterDelay(3600, [&] { ++runs; }, platform::TimeBase::kMonotonic);
    // Even for an uptime arming, the reported due time is the wall clock read at arming plus the
    // delay.
    EXPECT_EQ(alarm->scheduledTimestamp(), armedAt + 3600);
    clock().setWall(clock().now() + jump);
    ASSERT_TRUE(fastForwardBy(3599));
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(alarm->hasActiveTimer());
    ASSERT_TRUE(fastForwardBy(1));
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(alarm->scheduledTimestamp());
  }
}

TEST_F(APMAlarmTest, TheBlockMayRearmTheAlarm) {
  auto alarm = APMAlarm::create(queue_, "Session");
  int runs = 0;
  // The lambda refers to itself by reference and re-arms from inside its own run: runs at 10, 15
  // and 20, and only the third run leaves the alarm idle.
  std::function<void()> block = [&] {
    if (++runs < 3) alarm->runAfterDelay(5, block);
  };
  alarm->runAfterDelay(10, block);
  ASSERT_TRUE(fastForwardBy(10));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(alarm->scheduledTimestamp(), start_ + 15);
  EXPECT_TRUE(alarm->hasActiveTimer());
  ASSERT_TRUE(fastForwardBy(5));
  ASSERT_TRUE(fastForwardBy(5));
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(alarm->scheduledTimestamp(), std::nullopt);
}

// Only shared alarms exist, so a handler never holds an alarm by address.
static_assert(!std::is_constructible_v<APMAlarm, std::shared_ptr<platform::DispatchQueue>, std::string>);

TEST_F(APMAlarmTest, AnArmedAlarmIsKeptAliveUntilItFiresOrIsCancelled) {
  bool ran = false;
  std::weak_ptr<APMAlarm> fired;
  {
    auto alarm = APMAlarm::create(queue_, "Upload");
    alarm->runAfterDelay(10, [&] { ran = true; });
    // Only a weak reference outlives the scope, so the alarm stays alive solely through the armed
    // handler's hold.
    fired = alarm;
  }
  EXPECT_FALSE(fired.expired());
  ASSERT_TRUE(fastForwardBy(10));
  EXPECT_TRUE(ran);
  // Firing releases the handler, and with it the last owner.
  EXPECT_TRUE(fired.expired());

  std::weak_ptr<APMAlarm> cancelled;
  {
    auto alarm = APMAlarm::create(queue_, "Upload");
    alarm->runAfterDelay(10, [] {});
    cancelled = alarm;
  }
  ASSERT_FALSE(cancelled.expired());
  // The temporary from lock() is the last owner once cancel releases the handler, so the alarm is
  // destroyed at the end of this statement.
  cancelled.lock()->cancel();
  EXPECT_TRUE(cancelled.expired());
}

TEST_F(APMAlarmTest, ARunThatCameDueIsDroppedWhenCancelledOrReplacedFromAnotherThread) {
  auto alarm = APMAlarm::create(queue_, "Engagement");
  std::vector<std::string> ran;
  platform::Semaphore holdQueue;
  // The queue is busy while the timer comes due, so the run waits behind the blocker.
  queue_->async([&] { holdQueue.wait(30); });
  // Due at +10 while the queue is held, so its run is posted but waits.
  alarm->runAfterDelay(10, [&] { ran.push_back("cancelled"); });
  clock().advance(10);
  alarm->cancel();
  // Due at +20 and also comes due before the queue is released; the next arming replaces it and
  // bumps the generation.
  alarm->runAfterDelay(10, [&] { ran.push_back("replaced"); });
  clock().advance(10);
  alarm->runAfterDelay(10, [&] { ran.push_back("last"); });
  holdQueue.signal();
  // The two posted runs now execute: one finds no due time and the other a stale generation, so
  // both return before their blocks.
  ASSERT_TRUE(queue_->drain());
  EXPECT_TRUE(ran.empty());
  ASSERT_TRUE(fastForwardBy(10));
  EXPECT_EQ(ran, std::vector<std::string>{"last"});
}

TEST_F(APMAlarmTest, DelaysAreClampedToWhatTheTimerCanExpress) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double delay;
    double effective;
  };
  // 9e9 s is 9e18 ns, below 2^63, so it is kept; 1e10 s is 1e19 ns, so it clamps to kLongestDelay.
  // NaN fails the "> 0" test and gives 0.
  const Case cases[] = {
      {0, 0},         {-5, 0},        {-inf, 0},          {nan, 0},
      {1.5, 1.5},     {3600, 3600},   {9e9, 9e9},         {1e10, kLongestDelay},
      {1e300, kLongestDelay},         {inf, kLongestDelay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delay);
    EXPECT_EQ(APMAlarm::effectiveDelay(c.delay), c.effective);
  }
}

TEST_F(APMAlarmTest, DelaysThatCannotWaitFireAtOnceAndTheLogKeepsTheGivenDelay) {
  const double delays[] = {0, -5, -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
  for (double delay : delays) {
    SCOPED_TRACE(delay);
    capture_.clear();
    auto alarm = APMAlarm::create(queue_, "Upload");
    platform::Semaphore ran;
    // The queue is held while the alarm is looked at, so the run cannot clear it first.
    platform::Semaphore holdQueue;
    queue_->async([holdQueue]() mutable { holdQueue.wait(30); });
    alarm->runAfterDelay(delay, [ran]() mutable { ran.signal(); });
    // The effective wait is 0, so the due time is the arming time, and the clock has not moved
    // from start_.
    EXPECT_EQ(alarm->scheduledTimestamp(), start_);
    holdQueue.signal();
    // No clock movement: the timer is already due.
    EXPECT_TRUE(ran.wait(30));
    const auto scheduled = capture_.entriesWithCode(2002);
    ASSERT_EQ(scheduled.size(), 1u);
    ASSERT_EQ(scheduled[0].contexts.size(), 1u);
    const platform::Number* logged = scheduled[0].contexts[0].asNumber();
    ASSERT_TRUE(logged);
    // NaN never compares equal, so the logged NaN is checked with isNaN.
    if (std::isnan(delay)) {
      EXPECT_TRUE(logged->isNaN());
    } else {
      EXPECT_EQ(logged->doubleValue(), delay);
    }
  }
}

TEST_F(APMAlarmTest, DelaysTooLongForTheTimerWaitTheLongestTime) {
  // All three exceed 2^63 - 1 ns, so each due time is the current time plus kLongestDelay.
  const double delays[] = {1e10, 1e300, std::numeric_limits<double>::infinity()};
  double now = start_;
  for (double delay : delays) {
    SCOPED_TRACE(delay);
    capture_.clear();
    auto alarm = APMAlarm::create(queue_, "Upload");
    int runs = 0;
    alarm->runAfterDelay(delay, [&] { ++runs; });
    const auto due = alarm->scheduledTimestamp();
    ASSERT_TRUE(due);
    EXPECT_DOUBLE_EQ(*due, now + kLongestDelay);
    // Stopping one second short and then one second past brackets the clamped deadline.
    ASSERT_TRUE(fastForwardBy(kLongestDelay - 1));
    EXPECT_EQ(runs, 0);
    ASSERT_TRUE(fastForwardBy(2));
    EXPECT_EQ(runs, 1);
    const auto scheduled = capture_.entriesWithCode(2002);
    ASSERT_EQ(scheduled.size(), 1u);
    // The log keeps the given delay, including infinity and 1e300, not the clamped one.
    EXPECT_EQ(scheduled[0].contexts, platform::Array{platform::Object::number(delay)});
    // Each iteration moves the clock by kLongestDelay + 1, so the next expected due time starts
    // from the new reading.
    now = clock().now();
  }
}

}  // namespace
