#include "measurement/base/APMAlarm.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include "measurement/base/APMMonitor.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/object.h"

namespace {

constexpr int64_t kCodeEmptyBlock = 2000;
constexpr int64_t kCodeFired = 2001;
constexpr int64_t kCodeScheduled = 2002;
constexpr int64_t kCodeCanceled = 2003;
constexpr int64_t kCodeNotActive = 2004;

// Every line is the alarm's name followed by a fixed text. The debug lines of every arming and
// firing are usually filtered out, so the line is put together only when the monitor will use it.
void log(int64_t level, int64_t code, const std::string& name, std::string_view text) {
  const std::shared_ptr<APMMonitor>& monitor = APMMonitor::sharedMonitor();
  if (!monitor || !monitor->willLogWithLevel(level)) return;
  monitor->logWithLevel(level, code, name + std::string(text));
}

void log(int64_t level, int64_t code, const std::string& name, std::string_view text, const platform::Object& context) {
  const std::shared_ptr<APMMonitor>& monitor = APMMonitor::sharedMonitor();
  if (!monitor || !monitor->willLogWithLevel(level)) return;
  monitor->logWithLevel(level, code, name + std::string(text), context);
}

}  // namespace

std::shared_ptr<APMAlarm> APMAlarm::create(std::shared_ptr<platform::DispatchQueue> queue, const std::string& name) {
  return std::shared_ptr<APMAlarm>(new APMAlarm(std::move(queue), name));
}

APMAlarm::APMAlarm(std::shared_ptr<platform::DispatchQueue> queue, const std::string& name)
    : queue_(std::move(queue)), name_(name.empty() ? std::string("Timer") : name) {}

APMAlarm::~APMAlarm() { cancel(); }

double APMAlarm::effectiveDelay(double delay) {
  // The timer counts whole nanoseconds in a signed 64-bit integer: convert as it does, without
  // the undefined conversion of values that do not fit.
  const double nanoseconds = delay * 1e9;
  if (!(nanoseconds > 0)) return 0;  // negative, zero, NaN
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  const int64_t whole = nanoseconds >= kLimit ? INT64_MAX : static_cast<int64_t>(nanoseconds);
  return static_cast<double>(whole) / 1e9;
}

void APMAlarm::runAfterDelay(double delay, platform::Block block, platform::TimeBase base) {
  if (!block) {
    log(1, kCodeEmptyBlock, name_, " tried to schedule an empty block");
    return;
  }
  // While armed, the handler holds the alarm (every alarm is owned by a shared_ptr: create()).
  std::shared_ptr<APMAlarm> self = shared_from_this();

  const double wait = effectiveDelay(delay);
  Cancellation replaced;
  std::shared_ptr<platform::TimerSource> timer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    replaced = cancelLocked();
    const double now = platform::now();
    scheduledTimestamp_ = now + wait;
    const uint64_t generation = ++generation_;
    timer = platform::TimerSource::create(queue_);
    timer->setTimer(base, base == platform::TimeBase::kWall ? now + wait
                                                          : platform::Clock::current().timerNow(base) + wait);
    timer->setEventHandler([self, generation, block = std::move(block)] { self->fire(generation, block); });
    timer_ = timer;
  }
  finishCancellation(replaced);
  log(7, kCodeScheduled, name_, " scheduled to fire in approx. (s)", platform::Object::number(delay));
  // Resumed after the line above, so that " fired" can never be logged before it.
  timer->resume();
}

APMAlarm::Cancellation APMAlarm::cancelLocked() {
  Cancellation cancellation;
  if (!scheduledTimestamp_) return cancellation;
  cancellation.pending = true;
  if (timer_ && !timer_->isCancelled()) cancellation.timer = timer_;
  scheduledTimestamp_.reset();
  return cancellation;
}

void APMAlarm::finishCancellation(const Cancellation& cancellation) {
  if (!cancellation.pending) return;
  log(7, kCodeCanceled, name_, " canceled");
  if (cancellation.timer) {
    // May release the handler's hold on this alarm: the last use of `this` here.
    cancellation.timer->cancel();
  } else {
    log(4, kCodeNotActive, name_, " is not active");
  }
}

void APMAlarm::cancel() {
  Cancellation cancellation;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancellation = cancelLocked();
  }
  finishCancellation(cancellation);
}

void APMAlarm::fire(uint64_t generation, const platform::Block& block) {
  Cancellation cancellation;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaced or cancelled since this run was posted.
    if (generation != generation_ || !scheduledTimestamp_) return;
    cancellation = cancelLocked();
  }
  log(7, kCodeFired, name_, " fired");
  finishCancellation(cancellation);
  block();
}

bool APMAlarm::hasActiveTimer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timer_ && !timer_->isCancelled();
}

std::optional<double> APMAlarm::scheduledTimestamp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return scheduledTimestamp_;
}
