#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "platform/foundation/dispatch.h"

namespace vlx::test {

namespace {

void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads what is available on `fd` into `out`; closes it at end of stream or on error.
void drain(int& fd, std::string& out) {
  char buffer[4096];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    out.append(buffer, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    closeIfOpen(fd);
  }
}

[[noreturn]] void runChild(const std::function<void()>& body, int outFd, int errFd) {
  // A group of its own, so that a time-out also ends whatever the child started.
  ::setpgid(0, 0);
  ::dup2(outFd, STDOUT_FILENO);
  ::dup2(errFd, STDERR_FILENO);
  ::close(outFd);
  ::close(errFd);
  if (body) body();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(0);
}

// How long the parent waits for the queues before it forks anyway.
constexpr double kQueuesQuietSeconds = 5;

// Waits until no queue but the main queue has a block running or waiting, or the bound passes.
void waitForQueuesToGoQuiet() {
  using SteadyClock = std::chrono::steady_clock;
  const auto giveUpAt = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                 std::chrono::duration<double>(kQueuesQuietSeconds));
  const std::string mainLabel = platform::DispatchQueue::main()->label();
  platform::DispatchActivityWatch watch;
  for (;;) {
    const platform::DispatchLoad load = watch.load();
    const bool busy = std::any_of(load.busy.begin(), load.busy.end(),
                                  [&](const platform::DispatchQueueLoad& queue) { return queue.label != mainLabel; });
    const auto now = SteadyClock::now();
    if (!busy || now >= giveUpAt) return;
    // Woken as soon as a block finishes; the short bound covers a block posted from outside.
    watch.waitForChange(std::min(0.005, std::chrono::duration<double>(giveUpAt - now).count()));
  }
}

}  // namespace

ChildProcessResult runInChildProcess(const std::function<void()>& body, double timeoutSeconds) {
  ChildProcessResult result;
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1]}) closeIfOpen(*fd);
    return result;
  }

  waitForQueuesToGoQuiet();

  // Whatever the parent has buffered must not be written a second time by the child.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    result.error = std::string("fork: ") + std::strerror(errno);
    for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1]}) closeIfOpen(*fd);
    return result;
  }
  if (pid == 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    runChild(body, outPipe[1], errPipe[1]);
  }

  result.started = true;
  // Also set here, so that a kill right after the fork reaches the group.
  ::setpgid(pid, pid);
  closeIfOpen(outPipe[1]);
  closeIfOpen(errPipe[1]);
  int outFd = outPipe[0];
  int errFd = errPipe[0];

  using SteadyClock = std::chrono::steady_clock;
  const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                 std::chrono::duration<double>(timeoutSeconds > 0 ? timeoutSeconds : 0));
  bool killed = false;
  // After the kill, read what is still in the pipes for a short while (a grandchild outside
  // the group could keep them open for ever).
  SteadyClock::time_point readUntil{};
  while (outFd >= 0 || errFd >= 0) {
    SteadyClock::time_point now = SteadyClock::now();
    if (!killed && now >= deadline) {
      if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
      killed = true;
      result.timedOut = true;
      readUntil = now + std::chrono::seconds(5);
    }
    if (killed && now >= readUntil) break;
    SteadyClock::time_point wakeAt = killed ? readUntil : deadline;
    auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now).count();
    pollfd fds[2];
    nfds_t count = 0;
    if (outFd >= 0) fds[count++] = pollfd{outFd, POLLIN, 0};
    if (errFd >= 0) fds[count++] = pollfd{errFd, POLLIN, 0};
    int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(std::max<long long>(waitMs, 1), 1000)));
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < count && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == outFd) drain(outFd, result.standardOutput);
      else if (fds[i].fd == errFd) drain(errFd, result.standardError);
    }
  }
  closeIfOpen(outFd);
  closeIfOpen(errFd);

  // The streams are closed; the child may still run (it closed them itself), so the bound holds
  // here too.
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      result.error = std::string("waitpid: ") + std::strerror(errno);
      return result;
    }
    if (done == 0) {
      if (SteadyClock::now() >= deadline) {
        if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
        killed = true;
        result.timedOut = true;
      } else {
        ::usleep(2000);
      }
    }
  }
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signaled = true;
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace vlx::test
