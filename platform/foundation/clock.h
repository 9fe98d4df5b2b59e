// Every reading of time and every timer goes through platform::Clock.
//
// Two time bases:
//   now()     wall clock, seconds since 1970 (double); a user can change it;
//   uptime()  seconds since boot (CLOCK_BOOTTIME), monotonic; -1 when it cannot be read.
// A timer names its base: wall-clock timers fire when now() reaches their deadline, monotonic
// timers when uptime() does.
//
// The process has one installed clock (the system clock unless a test installs a ManualClock).
// Timers registered on a clock call their `fire` function on the clock's own timer thread (system
// clock) or on the thread that advances the manual clock (a timer that is already due when it is
// scheduled fires from the manual clock's helper thread); `fire` only posts work to a queue and
// must not block.
//
// The system clock's timer thread waits at most 250 ms at a time while wall-clock timers are
// pending, so a wall-clock change is noticed within that slice.
#ifndef PLATFORM_FOUNDATION_CLOCK_H_
#define PLATFORM_FOUNDATION_CLOCK_H_

#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

enum class TimeBase { kWall, kMonotonic };

class Clock {
 public:
  using TimerID = uint64_t;

  virtual ~Clock() = default;
  virtual double now() const = 0;
  virtual double uptime() const = 0;
  // The reading timers of `base` are compared against. Equal to now() / uptime() except while
  // uptime() reports failure: timers keep following the underlying monotonic time.
  virtual double timerNow(TimeBase base) const { return base == TimeBase::kWall ? now() : uptime(); }

  // Calls `fire` once when the clock of `base` reaches `deadline` (seconds in that base). A
  // deadline already reached fires promptly (never from inside this call). Returns an ID for
  // cancelTimer.
  virtual TimerID scheduleTimer(TimeBase base, double deadline, std::function<void()> fire) = 0;
  // Drops a timer that has not fired yet; returns whether it was still pending. After this
  // returns, `fire` of that timer is not running and never runs.
  virtual bool cancelTimer(TimerID id) = 0;

  // The installed clock. The system clock until install() is called. A clock once installed is
  // kept alive for the rest of the process, so the reference stays valid after a later install().
  static Clock& current();
  // The installed clock as a shared pointer: what timers keep, so that a timer is cancelled on the
  // clock it was scheduled on even after another clock was installed.
  static std::shared_ptr<Clock> currentShared();
  // Installs a clock for the whole process (tests); null restores the system clock. Thread-safe.
  static void install(std::shared_ptr<Clock> clock);
  static std::shared_ptr<Clock> system();
};

// Reads of the installed clock.
inline double now() { return Clock::current().now(); }
inline double uptime() { return Clock::current().uptime(); }

// Milliseconds from seconds, truncating toward zero (saturating at the int64 bounds, NaN gives
// 0). The one conversion every component uses.
int64_t millisecondsFromSeconds(double seconds);
// Day index: floor(seconds / 86400) (seconds already offset by the caller).
int64_t dayIndexFromSeconds(double seconds);

// A clock that moves only when told to.
//   advance(s)          moves wall and uptime by s and fires every timer that came due, in
//                       deadline order, on the calling thread, before returning. The clock steps
//                       to each deadline as it goes, so a timer sees its own deadline as the
//                       time, and timers scheduled by a firing (a repeating source) fire too
//                       when they come due within the step. s <= 0 or NaN moves nothing but
//                       still fires timers that are already due;
//   setWall(t)          jumps the wall clock alone (fires due wall timers, not monotonic ones);
//   setUptimeFailure(b) makes uptime() answer -1 while b is true (timers keep following the
//                       underlying uptime).
// advance() and setWall() are serialised with each other; a timer's fire function must not call
// them (it would wait for itself).
class ManualClock : public Clock {
 public:
  explicit ManualClock(double wallStart = 1767225600.0 /* 2026-01-01 */, double uptimeStart = 1000.0);
  ~ManualClock() override;

  double now() const override;
  double uptime() const override;
  TimerID scheduleTimer(TimeBase base, double deadline, std::function<void()> fire) override;
  bool cancelTimer(TimerID id) override;

  void advance(double seconds);
  void setWall(double secondsSince1970);
  void setUptimeFailure(bool fail);
  double timerNow(TimeBase base) const override;
  // Number of timers not yet fired or cancelled.
  size_t pendingTimerCount() const;

  // ---- test seam for the environment that runs queues and timers until idle ----
  struct TimerState {
    bool due = false;     // a pending timer has reached its deadline
    bool firing = false;  // a timer's fire function runs now
    // Timers ever scheduled plus timers ever taken to fire. Only grows: two equal readings mean
    // no timer was scheduled or fired in between.
    uint64_t activity = 0;
  };
  TimerState timerState() const;
  // Moves the clock toward the given end readings (wall, and the uptime timers follow) as
  // advance() does, but stops right after the first timer it fires, with the clock at that
  // timer's deadline, and answers true. With no timer due by the ends it moves the clock to the
  // ends and answers false. Ends at or before the current readings fire what is already due
  // without moving the clock. Serialised with advance() and setWall().
  bool advanceToNextTimer(double endWall, double endUptime);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_CLOCK_H_
