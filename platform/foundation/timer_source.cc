// Timer sources: a handler run on a queue when a clock reaches a deadline, once or repeating.
//
// Every arming gets a new generation. A clock timer or a run posted to the queue carries the
// generation it was made for and does nothing when the source has been re-armed or cancelled
// since, so a replaced or cancelled fire never reaches the handler.
#include <cmath>
#include <mutex>
#include <utility>

#include "platform/foundation/dispatch.h"

namespace platform {

struct TimerSource::State {
  std::mutex mu;
  std::shared_ptr<DispatchQueue> queue;
  Block handler;
  bool armed = false;
  bool resumed = false;
  bool cancelled = false;
  TimeBase base = TimeBase::kMonotonic;
  double deadline = 0;
  double interval = 0;
  uint64_t generation = 0;
  // The clock timer of the current generation (0: none) and the clock it is on.
  std::shared_ptr<Clock> clock;
  Clock::TimerID timerId = 0;

  // Pending clock timer to cancel once the lock is released.
  struct Stale {
    std::shared_ptr<Clock> clock;
    Clock::TimerID id = 0;
    void cancel() {
      if (clock && id != 0) clock->cancelTimer(id);
    }
  };

  Stale takeTimerLocked() {
    Stale stale{std::move(clock), timerId};
    clock = nullptr;
    timerId = 0;
    return stale;
  }

  // Schedules the clock timer of the current generation. Holding `mu` is fine: scheduleTimer never
  // fires from inside the call.
  static void scheduleLocked(const std::shared_ptr<State>& self, std::shared_ptr<Clock> on) {
    self->clock = std::move(on);
    std::weak_ptr<State> weak = self;
    const uint64_t generation = self->generation;
    self->timerId = self->clock->scheduleTimer(self->base, self->deadline, [weak, generation] {
      if (auto state = weak.lock()) onFire(state, generation);
    });
  }

  // On the clock's thread: post a run to the queue, then schedule the next fire of a repeating
  // source.
  static void onFire(const std::shared_ptr<State>& self, uint64_t generation) {
    std::lock_guard<std::mutex> lock(self->mu);
    if (self->cancelled || generation != self->generation) return;
    self->timerId = 0;
    std::weak_ptr<State> weak = self;
    self->queue->async([weak, generation] {
      if (auto state = weak.lock()) state->run(generation);
    });
    if (self->interval > 0) {
      double next = self->deadline + self->interval;
      const double reading = self->clock->timerNow(self->base);
      if (next <= reading) {
        // The clock jumped past several periods: fire once for them and keep the phase.
        next = self->deadline + (std::floor((reading - self->deadline) / self->interval) + 1) * self->interval;
      }
      self->deadline = next;
      scheduleLocked(self, self->clock);
    }
  }

  // On the queue.
  void run(uint64_t forGeneration) {
    Block toRun;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (cancelled || forGeneration != generation) return;
      toRun = handler;
    }
    if (toRun) toRun();
  }
};

std::shared_ptr<TimerSource> TimerSource::create(std::shared_ptr<DispatchQueue> queue) {
  std::shared_ptr<TimerSource> source(new TimerSource());
  source->state_ = std::make_shared<State>();
  source->state_->queue = queue ? std::move(queue) : DispatchQueue::global();
  return source;
}

TimerSource::~TimerSource() {
  if (state_) cancel();
}

void TimerSource::setTimer(TimeBase base, double start, double interval) {
  State::Stale stale;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->cancelled) return;
    ++state_->generation;
    stale = state_->takeTimerLocked();
    state_->armed = true;
    state_->base = base;
    state_->deadline = std::isnan(start) ? 0 : start;
    state_->interval = std::isfinite(interval) && interval > 0 ? interval : 0;
    if (state_->resumed) State::scheduleLocked(state_, Clock::currentShared());
  }
  stale.cancel();
}

void TimerSource::setEventHandler(Block handler) {
  Block old;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->cancelled) return;
    old = std::exchange(state_->handler, std::move(handler));
  }
}

void TimerSource::resume() {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->resumed || state_->cancelled) return;
  state_->resumed = true;
  if (state_->armed) State::scheduleLocked(state_, Clock::currentShared());
}

void TimerSource::cancel() {
  State::Stale stale;
  Block handler;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->cancelled) return;
    state_->cancelled = true;
    ++state_->generation;
    stale = state_->takeTimerLocked();
    // Released outside the lock: the handler often holds the source's owner.
    handler = std::move(state_->handler);
    state_->handler = nullptr;
  }
  stale.cancel();
}

bool TimerSource::isCancelled() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->cancelled;
}

}  // namespace platform
