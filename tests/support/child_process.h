// Runs a piece of a test in a child process: for code that must abort, kill itself or hang.
//
// runInChildProcess(body, timeout) forks; the child sends its stdout and stderr into pipes, runs
// `body` and ends with _exit(0) (no exit handlers run, so a child that returns normally always
// reports 0; `body` picks another status by calling _exit itself). The parent collects both
// streams while it waits, at most `timeoutSeconds` of real time; then it kills the child's
// process group with SIGKILL and reports the time-out.
//
// The child is a copy of the test process with only the calling thread: queues and timers whose
// threads were started before the fork do not run in it, and a lock another thread held at the
// fork stays held. So that no queue's thread is inside a block (holding, say, the monitor's lock
// while it saves a record) at the fork, the parent first waits, at most a few seconds of real
// time, until no queue but the main queue has a block running or waiting (the main queue runs on
// the thread that pumps it). Threads outside every queue are not waited for. Start what the child
// needs inside `body`. gtest assertions that fail inside the
// child are not seen by the parent; report through the exit status or the streams instead.
#ifndef TESTS_SUPPORT_CHILD_PROCESS_H_
#define TESTS_SUPPORT_CHILD_PROCESS_H_

#include <functional>
#include <string>

namespace vlx::test {

struct ChildProcessResult {
  // False when the child could not be started (pipe or fork failed); `error` says why.
  bool started = false;
  std::string error;
  // The child ended through exit / _exit with `exitCode`.
  bool exited = false;
  int exitCode = -1;
  // The child was ended by `signal` (SIGABRT for abort(), SIGKILL after a time-out).
  bool signaled = false;
  int signal = 0;
  // The parent gave up waiting and killed the child.
  bool timedOut = false;
  std::string standardOutput;
  std::string standardError;
};

ChildProcessResult runInChildProcess(const std::function<void()>& body, double timeoutSeconds = 60);

}  // namespace vlx::test

#endif  // TESTS_SUPPORT_CHILD_PROCESS_H_
