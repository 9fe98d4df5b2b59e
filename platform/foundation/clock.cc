// The system clock (CLOCK_REALTIME / CLOCK_BOOTTIME with one timer thread), the manual clock of
// tests, the process-wide installed clock and the shared time conversions.
#include "platform/foundation/clock.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

namespace {

double readClock(clockid_t id) {
  timespec ts{};
  if (clock_gettime(id, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The pending timers of one clock, ordered per base by (deadline, id) so that equal deadlines
// fire in scheduling order. Not locked: its owner holds its own mutex around every use.
class TimerTable {
 public:
  struct Timer {
    TimeBase base;
    double deadline;
    std::function<void()> fire;
  };

  Clock::TimerID add(TimeBase base, double deadline, std::function<void()> fire) {
    Clock::TimerID id = nextId_++;
    order(base).insert({deadline, id});
    timers_.emplace(id, Timer{base, deadline, std::move(fire)});
    return id;
  }

  bool remove(Clock::TimerID id) {
    auto it = timers_.find(id);
    if (it == timers_.end()) return false;
    order(it->second.base).erase({it->second.deadline, id});
    timers_.erase(it);
    return true;
  }

  // The earliest timer of `base`, or null.
  const std::pair<double, Clock::TimerID>* earliest(TimeBase base) const {
    const auto& set = base == TimeBase::kWall ? wall_ : monotonic_;
    return set.empty() ? nullptr : &*set.begin();
  }

  // Removes the timer and hands back its fire function.
  std::function<void()> take(Clock::TimerID id) {
    auto it = timers_.find(id);
    std::function<void()> fire = std::move(it->second.fire);
    order(it->second.base).erase({it->second.deadline, id});
    timers_.erase(it);
    return fire;
  }

  size_t size() const { return timers_.size(); }
  bool hasWall() const { return !wall_.empty(); }

 private:
  std::set<std::pair<double, Clock::TimerID>>& order(TimeBase base) {
    return base == TimeBase::kWall ? wall_ : monotonic_;
  }

  Clock::TimerID nextId_ = 1;
  std::map<Clock::TimerID, Timer> timers_;
  std::set<std::pair<double, Clock::TimerID>> wall_;
  std::set<std::pair<double, Clock::TimerID>> monotonic_;
};

// Which timer is firing right now (outside the lock), so that cancelTimer can wait for it to end
// unless it is called from that very firing.
struct RunningTimer {
  Clock::TimerID id = 0;
  std::thread::id thread;
};

// Waits, under `lock`, until timer `id` is no longer firing on another thread.
void waitWhileFiring(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                     const RunningTimer& running, Clock::TimerID id) {
  cv.wait(lock, [&] { return running.id != id || running.thread == std::this_thread::get_id(); });
}

class SystemClock final : public Clock {
 public:
  double now() const override { return readClock(CLOCK_REALTIME); }
  double uptime() const override { return readClock(CLOCK_BOOTTIME); }
  double timerNow(TimeBase base) const override { return reading(base); }

  TimerID scheduleTimer(TimeBase base, double deadline, std::function<void()> fire) override {
    if (std::isnan(deadline)) deadline = 0;
    std::lock_guard<std::mutex> lock(state_->mu);
    TimerID id = state_->timers.add(base, deadline, std::move(fire));
    if (!state_->threadStarted) {
      state_->threadStarted = true;
      // The thread lives as long as the process: the system clock is never destroyed.
      std::thread([state = state_] { run(*state); }).detach();
    }
    state_->cv.notify_all();
    return id;
  }

  bool cancelTimer(TimerID id) override {
    std::unique_lock<std::mutex> lock(state_->mu);
    if (state_->timers.remove(id)) {
      state_->cv.notify_all();
      return true;
    }
    waitWhileFiring(lock, state_->firedCv, state_->running, id);
    return false;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;       // new timers for the timer thread
    std::condition_variable firedCv;  // a firing ended
    TimerTable timers;
    RunningTimer running;
    bool threadStarted = false;
  };

  // The longest single wait while wall-clock timers are pending: a change of the wall clock is
  // seen within this slice.
  static constexpr double kWallSliceSeconds = 0.25;

  static double reading(TimeBase base) {
    if (base == TimeBase::kWall) return readClock(CLOCK_REALTIME);
    double up = readClock(CLOCK_BOOTTIME);
    return up >= 0 ? up : readClock(CLOCK_MONOTONIC);
  }

  static void run(State& state) {
    pthread_setname_np(pthread_self(), "clock-timers");
    std::unique_lock<std::mutex> lock(state.mu);
    for (;;) {
      const auto* wall = state.timers.earliest(TimeBase::kWall);
      const auto* mono = state.timers.earliest(TimeBase::kMonotonic);
      if (!wall && !mono) {
        state.cv.wait(lock);
        continue;
      }
      double wallNow = reading(TimeBase::kWall);
      double monoNow = reading(TimeBase::kMonotonic);
      // Of the due timers, the one that has been due the longest fires first.
      TimerID due = 0;
      double lateness = -1;
      if (wall && wall->first <= wallNow) {
        due = wall->second;
        lateness = wallNow - wall->first;
      }
      if (mono && mono->first <= monoNow && (due == 0 || monoNow - mono->first > lateness)) {
        due = mono->second;
      }
      if (due != 0) {
        std::function<void()> fire = state.timers.take(due);
        state.running = {due, std::this_thread::get_id()};
        lock.unlock();
        if (fire) fire();
        fire = nullptr;
        lock.lock();
        state.running = {};
        state.firedCv.notify_all();
        continue;
      }
      double wait = std::numeric_limits<double>::infinity();
      if (mono) wait = mono->first - monoNow;
      if (wall) wait = std::min({wait, wall->first - wallNow, kWallSliceSeconds});
      wait = std::clamp(wait, 0.0, 3600.0);
      state.cv.wait_for(lock, std::chrono::duration<double>(wait));
    }
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The installed clock. Globals are leaked on purpose: timer threads may still use them while the
// process exits.
struct Installed {
  std::mutex mu;
  std::shared_ptr<Clock> system = std::make_shared<SystemClock>();
  std::shared_ptr<Clock> clock = system;
  // Every clock ever installed stays alive, so references from current() never dangle.
  std::vector<std::shared_ptr<Clock>> keptAlive;
  std::atomic<Clock*> fast{clock.get()};
};

Installed& installed() {
  static Installed* const instance = new Installed();
  return *instance;
}

}  // namespace

Clock& Clock::current() { return *installed().fast.load(std::memory_order_acquire); }

std::shared_ptr<Clock> Clock::currentShared() {
  Installed& in = installed();
  std::lock_guard<std::mutex> lock(in.mu);
  return in.clock;
}

void Clock::install(std::shared_ptr<Clock> clock) {
  Installed& in = installed();
  std::lock_guard<std::mutex> lock(in.mu);
  if (!clock) clock = in.system;
  in.keptAlive.push_back(clock);
  in.clock = clock;
  in.fast.store(clock.get(), std::memory_order_release);
}

std::shared_ptr<Clock> Clock::system() { return installed().system; }

int64_t millisecondsFromSeconds(double seconds) {
  if (std::isnan(seconds)) return 0;
  const double ms = seconds * 1000.0;
  // 2^63 is exactly representable; every double below it converts without overflow.
  constexpr double kLimit = 9223372036854775808.0;
  if (ms >= kLimit) return std::numeric_limits<int64_t>::max();
  if (ms <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ms);
}

int64_t dayIndexFromSeconds(double seconds) {
  if (std::isnan(seconds)) return 0;
  const double days = std::floor(seconds / 86400.0);
  constexpr double kLimit = 9223372036854775808.0;
  if (days >= kLimit) return std::numeric_limits<int64_t>::max();
  if (days <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(days);
}

// ---- ManualClock ----

struct ManualClock::State {
  mutable std::mutex mu;
  std::condition_variable helperCv;  // wakes the helper thread
  std::condition_variable firedCv;   // a firing ended
  double wall = 0;
  double up = 0;
  bool uptimeFails = false;
  TimerTable timers;
  RunningTimer running;
  uint64_t activity = 0;  // timers scheduled plus timers taken to fire
  bool helperWake = false;
  bool stop = false;
  // Serialises advance(), setWall() and the helper's firings, so timers fire one at a time and
  // in order.
  std::mutex fireMu;
  std::thread helper;

  // Fires, in deadline order, every timer that is due by `endWall` / `endUp` (a base whose end is
  // -inf is left alone). With `step`, the clock moves to each timer's deadline before it fires
  // (never backwards, never past the end) and ends at the end times. With `onlyOne`, returns
  // right after the first firing (true), leaving the clock at that deadline. Answers whether it
  // stopped that way. Caller holds fireMu.
  bool fireDue(double endWall, double endUp, bool step, bool onlyOne = false) {
    std::unique_lock<std::mutex> lock(mu);
    const double startWall = wall;
    const double startUp = up;
    for (;;) {
      const auto* w = timers.earliest(TimeBase::kWall);
      const auto* m = timers.earliest(TimeBase::kMonotonic);
      if (w && !(w->first <= endWall)) w = nullptr;
      if (m && !(m->first <= endUp)) m = nullptr;
      if (!w && !m) break;
      // Across the two bases, order by how far into the step each deadline lies.
      bool pickWall = w && (!m || w->first - startWall < m->first - startUp ||
                            (w->first - startWall == m->first - startUp && w->second < m->second));
      const auto chosen = pickWall ? *w : *m;
      if (step) {
        double offset = pickWall ? chosen.first - startWall : chosen.first - startUp;
        if (pickWall) {
          wall = std::max(wall, std::min(chosen.first, endWall));
          up = std::max(up, std::min(startUp + offset, endUp));
        } else {
          up = std::max(up, std::min(chosen.first, endUp));
          wall = std::max(wall, std::min(startWall + offset, endWall));
        }
      }
      std::function<void()> fire = timers.take(chosen.second);
      ++activity;
      running = {chosen.second, std::this_thread::get_id()};
      lock.unlock();
      if (fire) fire();
      fire = nullptr;
      lock.lock();
      running = {};
      firedCv.notify_all();
      if (onlyOne) return true;
    }
    if (step) {
      wall = std::max(wall, endWall);
      up = std::max(up, endUp);
    }
    return false;
  }

  void helperLoop() {
    pthread_setname_np(pthread_self(), "manual-clock");
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu);
        helperCv.wait(lock, [&] { return helperWake || stop; });
        if (stop) return;
        helperWake = false;
      }
      std::lock_guard<std::mutex> firing(fireMu);
      double endWall, endUp;
      {
        std::lock_guard<std::mutex> lock(mu);
        endWall = wall;
        endUp = up;
      }
      fireDue(endWall, endUp, /*step=*/false);
    }
  }
};

ManualClock::ManualClock(double wallStart, double uptimeStart) : state_(std::make_shared<State>()) {
  state_->wall = wallStart;
  state_->up = uptimeStart;
  state_->helper = std::thread([state = state_.get()] { state->helperLoop(); });
}

ManualClock::~ManualClock() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stop = true;
  }
  state_->helperCv.notify_all();
  if (state_->helper.get_id() == std::this_thread::get_id()) {
    // Destroyed from a timer fired by the helper itself: the helper keeps the state alive.
    std::thread helper = std::move(state_->helper);
    helper.detach();
    new std::shared_ptr<State>(state_);  // never freed: the detached helper still runs in it
  } else {
    state_->helper.join();
  }
}

double ManualClock::now() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->wall;
}

double ManualClock::uptime() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->uptimeFails ? -1 : state_->up;
}

double ManualClock::timerNow(TimeBase base) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return base == TimeBase::kWall ? state_->wall : state_->up;
}

Clock::TimerID ManualClock::scheduleTimer(TimeBase base, double deadline, std::function<void()> fire) {
  if (std::isnan(deadline)) deadline = -std::numeric_limits<double>::infinity();
  std::lock_guard<std::mutex> lock(state_->mu);
  TimerID id = state_->timers.add(base, deadline, std::move(fire));
  ++state_->activity;
  double reading = base == TimeBase::kWall ? state_->wall : state_->up;
  if (deadline <= reading) {
    // Already due: the helper fires it, never this call.
    state_->helperWake = true;
    state_->helperCv.notify_all();
  }
  return id;
}

bool ManualClock::cancelTimer(TimerID id) {
  std::unique_lock<std::mutex> lock(state_->mu);
  if (state_->timers.remove(id)) return true;
  waitWhileFiring(lock, state_->firedCv, state_->running, id);
  return false;
}

void ManualClock::advance(double seconds) {
  if (!(seconds > 0)) seconds = 0;
  std::lock_guard<std::mutex> firing(state_->fireMu);
  double endWall, endUp;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    endWall = state_->wall + seconds;
    endUp = state_->up + seconds;
  }
  state_->fireDue(endWall, endUp, /*step=*/true);
}

void ManualClock::setWall(double secondsSince1970) {
  std::lock_guard<std::mutex> firing(state_->fireMu);
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->wall = secondsSince1970;
  }
  state_->fireDue(secondsSince1970, -std::numeric_limits<double>::infinity(), /*step=*/false);
}

void ManualClock::setUptimeFailure(bool fail) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->uptimeFails = fail;
}

size_t ManualClock::pendingTimerCount() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->timers.size();
}

ManualClock::TimerState ManualClock::timerState() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  TimerState result;
  const auto* wall = state_->timers.earliest(TimeBase::kWall);
  const auto* mono = state_->timers.earliest(TimeBase::kMonotonic);
  result.due = (wall && wall->first <= state_->wall) || (mono && mono->first <= state_->up);
  result.firing = state_->running.id != 0;
  result.activity = state_->activity;
  return result;
}

bool ManualClock::advanceToNextTimer(double endWall, double endUptime) {
  std::lock_guard<std::mutex> firing(state_->fireMu);
  {
    // Never backwards (and NaN moves nothing).
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!(endWall >= state_->wall)) endWall = state_->wall;
    if (!(endUptime >= state_->up)) endUptime = state_->up;
  }
  return state_->fireDue(endWall, endUptime, /*step=*/true, /*onlyOne=*/true);
}

}  // namespace platform
