// Runs every live dispatch queue and every timer of a manual clock until nothing is left to do, the
// way a task environment with mock time does.
//
// runUntilIdle(clock) runs, without moving the clock:
//   - the main queue, on the calling thread (which pumps it while it runs);
//   - every other live queue (serial queues, the global queue), each on its own threads: it waits
//     for them;
//   - every timer of `clock` that is already due (it fires them on the calling thread, in deadline
//     order), and what their runs post;
// again and again, until two looks in a row find no queue with a pending or running block, no due
// or firing timer, and nothing posted or scheduled between the looks. A block that reschedules
// itself with a delay is not run again: its timer is not due until the clock moves.
//
// fastForwardBy(clock, seconds) first runs until idle, then moves the clock (wall and uptime
// together) toward `seconds` later one timer at a time: the clock steps to the deadline of the
// next timer of either base (a wall-clock timer when the wall clock reaches it, a monotonic one
// when uptime does, in deadline order), fires it and runs until idle before it looks for the
// next. Timers that blocks schedule during the window fire at their own deadlines when those lie
// within it. The clock ends at exactly `seconds` after where it started.
//
// Work that is not on a queue or a timer (a thread of the test, the network's transfer thread)
// is not waited for. A block stuck in a wait keeps its queue busy: after `boundSeconds` of real
// time the run gives up, records a test failure that names what was still busy (at the caller's
// line) and answers false. Calling either from a block on a queue (which would wait for itself)
// is a failure too.
#ifndef TESTS_SUPPORT_RUN_UNTIL_IDLE_H_
#define TESTS_SUPPORT_RUN_UNTIL_IDLE_H_

#include <functional>
#include <source_location>
#include <string>

#include "platform/foundation/clock.h"

namespace vlx::test {

// The real-time bound of a run, generous enough for a loaded sanitizer build.
inline constexpr double kIdleSafetyBoundSeconds = 60;

// The outcome of a run: idle, or a description of what was still busy when it gave up.
struct IdleOutcome {
  bool idle = false;
  std::string busy;
};

// The runs themselves, reporting to the caller instead of to the test.
IdleOutcome runQueuesUntilIdle(platform::ManualClock& clock, double boundSeconds = kIdleSafetyBoundSeconds);
IdleOutcome fastForwardQueues(platform::ManualClock& clock, double seconds,
                              double boundSeconds = kIdleSafetyBoundSeconds);

// The runs as tests use them: a failure is recorded at the caller's line.
bool runUntilIdle(platform::ManualClock& clock, double boundSeconds = kIdleSafetyBoundSeconds,
                  std::source_location where = std::source_location::current());
bool fastForwardBy(platform::ManualClock& clock, double seconds, double boundSeconds = kIdleSafetyBoundSeconds,
                   std::source_location where = std::source_location::current());

// For work that a thread outside every queue brings about (a test server, the network's transfer
// thread): runs until idle, again and again, until `done` holds, without moving the clock. Between
// runs it waits for a block to finish or to be posted to the main queue, at most a few
// milliseconds at a time (the other thread can change what `done` reads without touching a
// queue). After `boundSeconds` of real time it records a failure at the caller's line and answers
// false.
bool runUntil(platform::ManualClock& clock, const std::function<bool()>& done,
              double boundSeconds = kIdleSafetyBoundSeconds,
              std::source_location where = std::source_location::current());

}  // namespace vlx::test

#endif  // TESTS_SUPPORT_RUN_UNTIL_IDLE_H_
