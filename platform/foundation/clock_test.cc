/*
 * Tests the clock layer: the saturating conversions from seconds to milliseconds and day indices,
 * the ManualClock that tests drive by hand, the system clock, and installing a process-wide clock.
 * ManualClock tests schedule timers on the wall or monotonic base and move time with advance,
 * setWall or advanceToNextTimer. A FireLog then shows the order the timers fired in and the times
 * they saw. Some tests block a timer callback on another thread with a mutex and condition
 * variable, so they can watch cancelTimer and timerState while that firing runs. The install tests
 * end with install(nullptr), so later tests start from the system clock.
 */
#include "platform/foundation/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Expected results truncate toward zero: 1.2349 s gives 1234 ms and -0.0009 s gives 0. They clamp
// to the int64 bounds: 9.3e15 s is 9.3e18 ms, past the maximum of about 9.22e18, while 9.2e15 s
// still fits exactly. NaN maps to 0.
TEST(TimeConversion, MillisecondsTruncateAndSaturate) {
  struct Case {
    double seconds;
    int64_t expected;
  } cases[] = {
      {0, 0},          {1.5, 1500},     {-1.5, -1500},  {0.0009, 0},        {-0.0009, 0},
      {1.2349, 1234},  {-1.2349, -1234}, {kNaN, 0},     {kInf, kMax},       {-kInf, kMin},
      {1e300, kMax},   {-1e300, kMin},  {9.3e15, kMax}, {-9.3e15, kMin},    {9.2e15, 9200000000000000000},
      {1767225600.25, 1767225600250},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(millisecondsFromSeconds(c.seconds), c.expected) << "seconds=" << c.seconds;
  }
}

// Expected results are floor(seconds / 86400), so any time just before the epoch falls on day -1
// and -86400.5 on day -2; 1767225600 is exactly 20454 days of 86400 seconds.
TEST(TimeConversion, DayIndexFloors) {
  struct Case {
    double seconds;
    int64_t expected;
  } cases[] = {
      {0, 0},          {86399.999, 0}, {86400, 1},   {-0.001, -1}, {-86400, -1},
      {-86400.5, -2},  {kNaN, 0},      {kInf, kMax}, {-kInf, kMin}, {1767225600, 20454},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dayIndexFromSeconds(c.seconds), c.expected) << "seconds=" << c.seconds;
  }
}

// Records what each timer saw when it fired.
struct FireLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> names;
  std::vector<double> walls;
  std::vector<double> uptimes;

  // The callback captures the clock and this FireLog by reference, so both must outlive every
  // timer scheduled with it; it records under mu because some callbacks run on a thread other than
  // the test's.
  std::function<void()> recorder(ManualClock& clock, std::string name) {
    return [this, &clock, name] {
      std::lock_guard<std::mutex> lock(mu);
      names.push_back(name);
      walls.push_back(clock.now());
      uptimes.push_back(clock.uptime());
      cv.notify_all();
    };
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mu);
    return names;
  }
  // Gives up after 30 seconds and returns false, so a timer that never fires fails the test
  // instead of hanging it.
  bool waitForCount(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return names.size() >= n; });
  }
};

// Starting at wall 1000 and uptime 50, advance(3599) moves the bases to 4599 and 3649. It passes
// wall+10 (wall 1010), both mono+20 timers (uptime 70) and mono+30 (uptime 80). They fire in
// deadline order whatever their base, and the equal deadlines fire in scheduling order. wall+3600
// needs the extra second; wall+3601 stays pending.
TEST(ManualClockTest, AdvanceFiresInDeadlineOrderAcrossBasesAtTheirDeadlines) {
  ManualClock clock(1000.0, 50.0);
  FireLog log;
  clock.scheduleTimer(TimeBase::kMonotonic, 50 + 30, log.recorder(clock, "mono+30"));
  clock.scheduleTimer(TimeBase::kWall, 1000 + 10, log.recorder(clock, "wall+10"));
  clock.scheduleTimer(TimeBase::kWall, 1000 + 3600, log.recorder(clock, "wall+3600"));
  clock.scheduleTimer(TimeBase::kMonotonic, 50 + 20, log.recorder(clock, "mono+20a"));
  clock.scheduleTimer(TimeBase::kMonotonic, 50 + 20, log.recorder(clock, "mono+20b"));
  clock.scheduleTimer(TimeBase::kWall, 1000 + 3601, log.recorder(clock, "wall+3601"));

  clock.advance(3599);
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"wall+10", "mono+20a", "mono+20b", "mono+30"}));
  clock.advance(1);
  EXPECT_EQ(log.snapshot().back(), "wall+3600");
  EXPECT_EQ(clock.pendingTimerCount(), 1u);
  EXPECT_DOUBLE_EQ(clock.now(), 4600);
  EXPECT_DOUBLE_EQ(clock.uptime(), 3650);

  // Each timer saw its own deadline as the time.
  EXPECT_EQ(log.walls, (std::vector<double>{1010, 1020, 1020, 1030, 4600}));
  // Both bases move together, so the monotonic deadline 70 is seen as wall 1020 and the wall
  // deadline 1010 as uptime 60.
  EXPECT_EQ(log.uptimes, (std::vector<double>{60, 70, 70, 80, 3650}));
}

// The default clock's uptime is 1000, so the chain fires at 1010, 1020 and 1030 within one advance
// to 1035. The next firing, scheduled for 1040, lies past the end and stays pending.
TEST(ManualClockTest, TimerScheduledByAFiringFiresWithinTheSameAdvance) {
  ManualClock clock;
  std::vector<double> fired;
  std::function<void()> chain = [&] {
    fired.push_back(clock.uptime());
    if (fired.size() < 5) clock.scheduleTimer(TimeBase::kMonotonic, clock.uptime() + 10, chain);
  };
  clock.scheduleTimer(TimeBase::kMonotonic, clock.uptime() + 10, chain);
  clock.advance(35);
  EXPECT_EQ(fired, (std::vector<double>{1010, 1020, 1030}));
  EXPECT_EQ(clock.pendingTimerCount(), 1u);
}

// cancelTimer answers true only for a timer still pending; cancelling the same id again answers
// false.
TEST(ManualClockTest, CancelledTimerNeverFires) {
  ManualClock clock;
  FireLog log;
  auto id = clock.scheduleTimer(TimeBase::kWall, clock.now() + 10, log.recorder(clock, "cancelled"));
  clock.scheduleTimer(TimeBase::kWall, clock.now() + 20, log.recorder(clock, "kept"));
  EXPECT_TRUE(clock.cancelTimer(id));
  EXPECT_FALSE(clock.cancelTimer(id));
  clock.advance(100);
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{"kept"});
  EXPECT_EQ(clock.pendingTimerCount(), 0u);
}

// setWall moves only the wall base. Moving it back fires nothing. Moving it to 12200 fires the
// wall timer due at 8600, while uptime stays 100 and the monotonic timer waits for advance.
TEST(ManualClockTest, SetWallFiresDueWallTimersOnly) {
  ManualClock clock(5000.0, 100.0);
  FireLog log;
  clock.scheduleTimer(TimeBase::kWall, 5000 + 3600, log.recorder(clock, "wall"));
  clock.scheduleTimer(TimeBase::kMonotonic, 100 + 3600, log.recorder(clock, "mono"));

  clock.setWall(4000);  // backwards: nothing is due
  EXPECT_TRUE(log.snapshot().empty());
  clock.setWall(5000 + 7200);
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{"wall"});
  EXPECT_DOUBLE_EQ(clock.uptime(), 100);
  EXPECT_EQ(clock.pendingTimerCount(), 1u);

  clock.advance(3600);
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"wall", "mono"}));
}

// With the failure on, uptime() reports -1 while timerNow(kMonotonic) still gives 200, and
// advance(10) still fires the timer due at 210.
TEST(ManualClockTest, UptimeFailureReportsMinusOneWhileTimersKeepTheirBase) {
  ManualClock clock(1000.0, 200.0);
  FireLog log;
  clock.scheduleTimer(TimeBase::kMonotonic, 210, log.recorder(clock, "mono"));
  clock.setUptimeFailure(true);
  EXPECT_EQ(clock.uptime(), -1);
  EXPECT_EQ(clock.timerNow(TimeBase::kMonotonic), 200);
  clock.advance(10);
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{"mono"});
  clock.setUptimeFailure(false);
  EXPECT_EQ(clock.uptime(), 210);
}

// A timer whose deadline has already passed fires with no advance, on a thread other than the
// scheduling one.
TEST(ManualClockTest, AlreadyDueTimerFiresOnItsOwnWithoutReentering) {
  ManualClock clock;
  std::atomic<std::thread::id> firedOn{};
  FireLog log;
  auto record = log.recorder(clock, "due");
  clock.scheduleTimer(TimeBase::kWall, clock.now() - 5, [&] {
    firedOn = std::this_thread::get_id();
    record();
  });
  ASSERT_TRUE(log.waitForCount(1));  // nobody advances
  // Fired by the clock on another thread, never from inside scheduleTimer.
  EXPECT_NE(firedOn.load(), std::this_thread::get_id());
  EXPECT_EQ(clock.pendingTimerCount(), 0u);
}

// The callback blocks until release is set. cancelTimer, called from another thread, must stay
// blocked for at least 100 ms and return only after the callback ends. It then answers false,
// because the timer is no longer pending.
TEST(ManualClockTest, CancelWaitsForAFiringInProgress) {
  ManualClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false, fireEnded = false, cancelReturned = false;
  auto id = clock.scheduleTimer(TimeBase::kMonotonic, clock.uptime() + 1, [&] {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    fireEnded = true;
  });
  // advance runs on its own thread because it does not return until the blocked callback does.
  std::thread advancer([&] { clock.advance(1); });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
  }
  bool pendingAnswer = true;
  std::thread canceller([&] {
    pendingAnswer = clock.cancelTimer(id);
    std::lock_guard<std::mutex> lock(mu);
    cancelReturned = true;
    cv.notify_all();
  });
  {
    // The cancel must not return while the firing runs.
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return cancelReturned; }));
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return cancelReturned; }));
    EXPECT_TRUE(fireEnded);
  }
  canceller.join();
  advancer.join();
  EXPECT_FALSE(pendingAnswer);
}

// The seam the test environment steps the clock with: one timer per step, at its deadline.
TEST(ManualClockTest, AdvanceToNextTimerStopsAfterEachFiring) {
  // Each call fires at most one timer, the earliest due by the ends (wall 1060, uptime 110), and
  // moves the clock to that timer's deadline. mono+100 is due at uptime 150, past the end, so the
  // fourth call fires nothing, moves the clock to the ends and answers false.
  ManualClock clock(1000.0, 50.0);
  FireLog log;
  clock.scheduleTimer(TimeBase::kMonotonic, 50 + 30, log.recorder(clock, "mono+30"));
  clock.scheduleTimer(TimeBase::kWall, 1000 + 10, log.recorder(clock, "wall+10a"));
  clock.scheduleTimer(TimeBase::kWall, 1000 + 10, log.recorder(clock, "wall+10b"));
  clock.scheduleTimer(TimeBase::kMonotonic, 50 + 100, log.recorder(clock, "mono+100"));
  // activity counts schedulings and firings; four schedulings give 4 before anything fires.
  EXPECT_EQ(clock.timerState().activity, 4u);

  struct Step {
    bool fired;
    std::vector<std::string> log;
    double wall, uptime;
  } steps[] = {
      {true, {"wall+10a"}, 1010, 60},
      {true, {"wall+10a", "wall+10b"}, 1010, 60},
      {true, {"wall+10a", "wall+10b", "mono+30"}, 1030, 80},
      {false, {"wall+10a", "wall+10b", "mono+30"}, 1060, 110},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(clock.advanceToNextTimer(1060, 110), step.fired);
    EXPECT_EQ(log.snapshot(), step.log);
    EXPECT_EQ(clock.now(), step.wall);
    EXPECT_EQ(clock.uptime(), step.uptime);
  }
  // Ends behind the clock move nothing.
  EXPECT_FALSE(clock.advanceToNextTimer(0, kNaN));
  EXPECT_EQ(clock.now(), 1060);
  EXPECT_EQ(clock.uptime(), 110);
  ManualClock::TimerState state = clock.timerState();
  EXPECT_FALSE(state.due);
  EXPECT_FALSE(state.firing);
  EXPECT_EQ(state.activity, 4u + 3u);  // scheduled plus fired
}

// While the first callback is blocked, firing is true. A timer scheduled with a past deadline then
// shows as due until the blocked firing ends and it can fire; after that both flags clear.
TEST(ManualClockTest, TimerStateShowsAFiringAndADueTimer) {
  ManualClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  FireLog log;
  clock.scheduleTimer(TimeBase::kMonotonic, clock.uptime() + 1, [&] {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  std::thread advancer([&] { clock.advance(1); });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
  }
  EXPECT_TRUE(clock.timerState().firing);
  EXPECT_FALSE(clock.timerState().due);
  // Due while another timer fires: nobody can fire it before that firing ends.
  clock.scheduleTimer(TimeBase::kWall, clock.now() - 1, log.recorder(clock, "overdue"));
  EXPECT_TRUE(clock.timerState().due);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  advancer.join();
  ASSERT_TRUE(log.waitForCount(1));
  EXPECT_FALSE(clock.timerState().firing);
  EXPECT_FALSE(clock.timerState().due);
}

// now() must match CLOCK_REALTIME and uptime() CLOCK_BOOTTIME, each within 5 seconds.
TEST(SystemClockTest, ReadsRealtimeAndBoottime) {
  auto clock = Clock::system();
  timespec real{}, boot{};
  clock_gettime(CLOCK_REALTIME, &real);
  clock_gettime(CLOCK_BOOTTIME, &boot);
  EXPECT_NEAR(clock->now(), real.tv_sec + real.tv_nsec / 1e9, 5);
  EXPECT_NEAR(clock->uptime(), boot.tv_sec + boot.tv_nsec / 1e9, 5);
}

TEST(SystemClockTest, FiresBothBasesAndHonoursCancel) {
  auto clock = Clock::system();
  // Shared with the timers: a timer that fires after a failed wait finds it alive.
  struct Fired {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> names;
  };
  auto fired = std::make_shared<Fired>();
  auto record = [fired](std::string name) {
    return [fired, name] {
      std::lock_guard<std::mutex> lock(fired->mu);
      fired->names.push_back(name);
      fired->cv.notify_all();
    };
  };
  // The deadlines lie far apart, so a busy machine or a small step of the wall clock cannot swap
  // them; the cancelled timer would fire between the other two, and lies far enough ahead that
  // the cancel reaches it first even on a slow, loaded machine.
  auto cancelled = clock->scheduleTimer(TimeBase::kMonotonic, clock->uptime() + 0.2, record("cancelled"));
  EXPECT_TRUE(clock->cancelTimer(cancelled));
  clock->scheduleTimer(TimeBase::kWall, clock->now() + 0.01, record("wall"));
  clock->scheduleTimer(TimeBase::kMonotonic, clock->uptime() + 0.4, record("mono"));
  std::unique_lock<std::mutex> lock(fired->mu);
  ASSERT_TRUE(fired->cv.wait_for(lock, std::chrono::seconds(30), [&] { return fired->names.size() == 2; }));
  EXPECT_EQ(fired->names, (std::vector<std::string>{"wall", "mono"}));
}

// install(nullptr) brings back the same shared instance that Clock::system() returns. Its wall
// time is checked only as later than 1.6e9 seconds.
TEST(InstalledClockTest, InstallReplacesAndNullRestoresTheSystemClock) {
  auto manual = std::make_shared<ManualClock>(1234.0, 5.0);
  Clock::install(manual);
  EXPECT_EQ(&Clock::current(), manual.get());
  EXPECT_EQ(Clock::currentShared(), manual);
  EXPECT_EQ(now(), 1234.0);
  EXPECT_EQ(uptime(), 5.0);
  Clock::install(nullptr);
  EXPECT_EQ(Clock::currentShared(), Clock::system());
  EXPECT_GT(now(), 1.6e9);
}

// Four readers call now() while manual clocks at 100 or 200 are installed, with the system clock
// restored every third round; each reading must be one of those values.
TEST(InstalledClockTest, InstallIsSafeWhileOtherThreadsRead) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        double t = now();
        EXPECT_TRUE(t == 100.0 || t == 200.0 || t > 1.6e9) << t;
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    Clock::install(std::make_shared<ManualClock>(i % 2 ? 100.0 : 200.0));
    if (i % 3 == 0) Clock::install(nullptr);
  }
  stop = true;
  for (auto& t : readers) t.join();
  Clock::install(nullptr);
}

}  // namespace
}  // namespace platform
