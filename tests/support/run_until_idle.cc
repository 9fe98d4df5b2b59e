#include "tests/support/run_until_idle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <sstream>

#include "platform/foundation/dispatch.h"

namespace vlx::test {

namespace {

using Steady = std::chrono::steady_clock;

// How long one wait for a queue lasts before the run looks again without being woken (a timer
// that posts nothing, a block posted by a thread outside every queue).
constexpr double kLookAgainSeconds = 0.005;

Steady::time_point deadlineAfter(double seconds) {
  if (!(seconds >= 0)) seconds = 0;
  if (seconds > 1e6) seconds = 1e6;
  return Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
}

double secondsUntil(Steady::time_point deadline) {
  return std::max(0.0, std::chrono::duration<double>(deadline - Steady::now()).count());
}

// One look at every queue and at the clock.
struct Look {
  platform::DispatchLoad queues;
  platform::ManualClock::TimerState timers;

  bool idle() const { return queues.busy.empty() && !timers.due && !timers.firing; }
  bool sameActivity(const Look& other) const {
    return queues.posted == other.queues.posted && timers.activity == other.timers.activity;
  }
};

std::string describe(const Look& look) {
  std::ostringstream out;
  const char* separator = "";
  for (const platform::DispatchQueueLoad& queue : look.queues.busy) {
    out << separator << "queue \"" << queue.label << "\" (" << queue.running << " running, " << queue.pending
        << " pending)";
    separator = ", ";
  }
  if (look.timers.firing) {
    out << separator << "the manual clock (a timer is firing)";
    separator = ", ";
  } else if (look.timers.due) {
    out << separator << "the manual clock (a timer is due)";
    separator = ", ";
  }
  if (look.idle()) out << "nothing, but blocks and timers kept being posted";
  return out.str();
}

// Fires every due timer, pumps the main queue and waits for the other queues until two looks in
// a row see everything idle with no activity in between, or the deadline passes.
bool settle(platform::ManualClock& clock, Steady::time_point deadline, double boundSeconds, std::string* busy) {
  platform::DispatchActivityWatch watch;
  std::optional<Look> previous;
  for (;;) {
    // Timers already due fire here, in deadline order, without moving the clock.
    while (Steady::now() < deadline &&
           clock.advanceToNextTimer(clock.timerNow(platform::TimeBase::kWall),
                                    clock.timerNow(platform::TimeBase::kMonotonic))) {
    }
    platform::drainMain(secondsUntil(deadline));

    // Two looks in a row that see everything idle and nothing posted or scheduled in between:
    // between the looks every queue and the clock were idle at once, and idle parts start nothing.
    Look look{watch.load(), clock.timerState()};
    const bool settled = look.idle() && previous && previous->idle() && previous->sameActivity(look);
    if (settled) return true;
    if (Steady::now() >= deadline) {
      std::ostringstream out;
      out << "still busy after " << boundSeconds << " s of real time: " << describe(look);
      *busy = out.str();
      return false;
    }
    const bool lookAgainAtOnce = look.idle();
    previous = std::move(look);
    if (!lookAgainAtOnce) watch.waitForChange(std::min(kLookAgainSeconds, secondsUntil(deadline)));
  }
}

// A block on a queue that waits for every queue to be idle would wait for itself.
bool calledFromAQueue(std::string* busy) {
  platform::DispatchQueue* current = platform::DispatchQueue::current();
  if (!current) return false;
  *busy = "called from a block on queue \"" + current->label() + "\", which would wait for itself";
  return true;
}

std::string formatSeconds(double seconds) {
  std::ostringstream out;
  out << seconds;
  return out.str();
}

}  // namespace

IdleOutcome runQueuesUntilIdle(platform::ManualClock& clock, double boundSeconds) {
  IdleOutcome outcome;
  if (calledFromAQueue(&outcome.busy)) return outcome;
  outcome.idle = settle(clock, deadlineAfter(boundSeconds), boundSeconds, &outcome.busy);
  return outcome;
}

IdleOutcome fastForwardQueues(platform::ManualClock& clock, double seconds, double boundSeconds) {
  IdleOutcome outcome;
  if (calledFromAQueue(&outcome.busy)) return outcome;
  if (!(seconds > 0)) seconds = 0;
  const Steady::time_point deadline = deadlineAfter(boundSeconds);
  const double startUptime = clock.timerNow(platform::TimeBase::kMonotonic);
  const double endWall = clock.timerNow(platform::TimeBase::kWall) + seconds;
  const double endUptime = startUptime + seconds;

  // What is runnable now runs at the current time, before the clock moves; then each timer of
  // the window fires in turn and what it started runs before the next.
  bool fired = false;
  do {
    if (!settle(clock, deadline, boundSeconds, &outcome.busy)) {
      const double reached = clock.timerNow(platform::TimeBase::kMonotonic) - startUptime;
      outcome.busy += " (" + formatSeconds(reached) + " s into the window of " + formatSeconds(seconds) + " s)";
      return outcome;
    }
    fired = clock.advanceToNextTimer(endWall, endUptime);
  } while (fired);
  outcome.idle = true;
  return outcome;
}

bool runUntilIdle(platform::ManualClock& clock, double boundSeconds, std::source_location where) {
  IdleOutcome outcome = runQueuesUntilIdle(clock, boundSeconds);
  if (!outcome.idle) {
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << "runUntilIdle: " << outcome.busy;
  }
  return outcome.idle;
}

bool fastForwardBy(platform::ManualClock& clock, double seconds, double boundSeconds, std::source_location where) {
  IdleOutcome outcome = fastForwardQueues(clock, seconds, boundSeconds);
  if (!outcome.idle) {
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
        << "fastForwardBy(" << seconds << "): " << outcome.busy;
  }
  return outcome.idle;
}

bool runUntil(platform::ManualClock& clock, const std::function<bool()>& done, double boundSeconds,
              std::source_location where) {
  const Steady::time_point deadline = deadlineAfter(boundSeconds);
  std::string busy;
  if (!calledFromAQueue(&busy)) {
    for (;;) {
      platform::DispatchActivityWatch watch;
      watch.load();
      // Each run has the whole bound: the condition's deadline only ends the waits between runs.
      if (!settle(clock, deadlineAfter(boundSeconds), boundSeconds, &busy)) break;
      if (done()) return true;
      if (Steady::now() >= deadline) {
        busy = "the condition still did not hold after " + formatSeconds(boundSeconds) + " s of real time";
        break;
      }
      watch.waitForChange(std::min(kLookAgainSeconds, secondsUntil(deadline)));
    }
  }
  ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << "runUntil: " << busy;
  return false;
}

}  // namespace vlx::test
