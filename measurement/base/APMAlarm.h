// APMAlarm: a named one-shot timer that runs a block on a dispatch queue after a delay (the
// engine's upload timer, the reporters' timers).
//
// Idle or armed. runAfterDelay arms it (replacing a pending run), firing and cancel() make it
// idle again. The due time is a wall-clock time: a change of the device clock moves it; an arming
// on device uptime instead waits its delay in elapsed time whatever the wall clock does. When it
// fires, the alarm logs " fired", cancels itself (logging " canceled") and then runs the block,
// so inside the block it is idle and may be re-armed.
//
// Alarms exist only as shared objects (create()): while armed, the timer's handler holds the
// alarm and its block until it fires or is cancelled, so an alarm can never be destroyed while
// its handler runs; it goes once it is idle and its owners have let it go.
//
// The delay is clamped to what the timer can express: negative or NaN fires at once, anything
// beyond the largest 64-bit nanosecond count (about 292 years, infinity too) waits that long.
// The log line of the arming carries the delay as given.
//
// Arming, cancelling and firing may happen on different threads (a lock keeps the state whole,
// and a run that was replaced or cancelled never reaches its block). Log lines of the alarm are
// the monitor's 2000s codes, each beginning with the alarm's name.
#ifndef MEASUREMENT_BASE_APMALARM_H_
#define MEASUREMENT_BASE_APMALARM_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/clock.h"
#include "platform/foundation/dispatch.h"

class APMAlarm : public std::enable_shared_from_this<APMAlarm> {
 public:
  // The handler runs on `queue` (the global queue when null). An empty name becomes "Timer".
  static std::shared_ptr<APMAlarm> create(std::shared_ptr<platform::DispatchQueue> queue, const std::string& name);
  ~APMAlarm();
  APMAlarm(const APMAlarm&) = delete;
  APMAlarm& operator=(const APMAlarm&) = delete;

  const std::string& name() const { return name_; }
  const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }

  // Arms the alarm to run `block` after `delay` seconds of `base` (the wall clock unless said
  // otherwise), replacing any pending run. An empty block is logged (2000) and leaves a pending
  // run armed.
  void runAfterDelay(double delay, platform::Block block, platform::TimeBase base = platform::TimeBase::kWall);
  // Drops the pending run, if any (silent when idle).
  void cancel();

  // Whether a timer exists and has not been cancelled.
  bool hasActiveTimer() const;
  // The wall-clock time (seconds since 1970) the pending run is due (for an arming on uptime, as
  // the wall clock read when it was armed); none when idle.
  std::optional<double> scheduledTimestamp() const;

  // The delay the timer actually waits for `delay` (see the clamping above).
  static double effectiveDelay(double delay);

 private:
  APMAlarm(std::shared_ptr<platform::DispatchQueue> queue, const std::string& name);

  // What a cancellation found, to be logged and finished once the lock is released.
  struct Cancellation {
    bool pending = false;
    std::shared_ptr<platform::TimerSource> timer;  // set when the timer was still active
  };
  Cancellation cancelLocked();
  void finishCancellation(const Cancellation& cancellation);
  void fire(uint64_t generation, const platform::Block& block);

  const std::shared_ptr<platform::DispatchQueue> queue_;
  const std::string name_;

  mutable std::mutex mutex_;
  // The source of the latest arming (a cancelled one stays until the next arming replaces it).
  std::shared_ptr<platform::TimerSource> timer_;
  std::optional<double> scheduledTimestamp_;
  // Bumped by every arming, so that a run of a replaced arming is recognised.
  uint64_t generation_ = 0;
};

#endif  // MEASUREMENT_BASE_APMALARM_H_
