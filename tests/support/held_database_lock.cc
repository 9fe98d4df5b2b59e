/*
 * Holds a SQLite lock from a child sqlite3 shell that talks to this process through two pipes, and
 * counts the lock refusals that files of a wrapped file system see. The constructor forks the
 * shell, sends the SQL followed by a marker SELECT, and waits for the marker to come back.
 * release() sends COMMIT the same way, closes the shell's input and reaps it within the same time
 * limit. LockWatchingFileSystem wraps each opened file in a LockWatchingFile that shares one
 * atomic counter with it, so a file still counts refusals after the file system is gone.
 */
#include "tests/support/held_database_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <utility>

namespace vlx::test {

namespace {

using Steady = std::chrono::steady_clock;

// Loops because write may accept only part of the bytes. EINTR is retried; any other error, or a
// write of zero bytes, gives false.
bool writeAll(int fd, const std::string& bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

// Whether `error` says a lock is held elsewhere (the file system's answer for a refused lock).
bool isHeldElsewhere(const platform::Error& error) {
  return error.domain() == platform::kPOSIXErrorDomain &&
         (error.code() == EBUSY || error.code() == EAGAIN || error.code() == EACCES);
}

// Forwards every call to its base file except setLock, which counts a refusal in the shared
// counter before handing the same error back.
class LockWatchingFile : public platform::ForwardingFile {
 public:
  LockWatchingFile(std::unique_ptr<platform::File> base, std::shared_ptr<std::atomic<int>> refused)
      : ForwardingFile(std::move(base)), refused_(std::move(refused)) {}

  bool setLock(int64_t offset, int64_t length, LockType type, platform::Error* error) override {
    platform::Error lockError;
    // The base reports into a local error, so its domain and code can be checked even when the
    // caller passed no error.
    if (base().setLock(offset, length, type, &lockError)) return true;
    if (isHeldElsewhere(lockError)) refused_->fetch_add(1);
    platform::setError(error, std::move(lockError));
    return false;
  }

 private:
  std::shared_ptr<std::atomic<int>> refused_;
};

}  // namespace

// ---- HeldDatabaseLock ----

HeldDatabaseLock::HeldDatabaseLock(const std::string& databasePath, const std::string& sql, double timeoutSeconds)
    : timeoutSeconds_(timeoutSeconds) {
  // in carries the test's writes to the shell's standard input; out carries the shell's standard
  // and error output back.
  int in[2];
  int out[2];
  // O_CLOEXEC keeps these pipe ends out of the exec'd shell. The copies that dup2 makes in the
  // child lose that flag, so only descriptors 0, 1 and 2 survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    failure_ = "pipe failed";
    return;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    failure_ = "pipe failed";
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only calls that are safe after a fork of a threaded process, up to exec.
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::execlp("sqlite3", "sqlite3", "-batch", databasePath.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  toShell_ = in[1];
  fromShell_ = out[0];
  // Both parent ends are stored before the fork result is checked, so the destructor closes them
  // even when the fork failed.
  if (pid_ < 0) {
    failure_ = "fork failed";
    return;
  }
  // A shell that dies must not kill the test with SIGPIPE on the next write.
  ::signal(SIGPIPE, SIG_IGN);
  // Waits for the held line, so a true held_ means the shell has run every statement of sql before
  // the marker. On failure, output_ still has everything the shell wrote, errors included, for
  // failure_.
  held_ = runUntilMarker(sql, "held");
  if (!held_) failure_ = "the shell did not take the lock: " + output_;
}

HeldDatabaseLock::~HeldDatabaseLock() {
  if (pid_ > 0) {
    if (!release()) ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (toShell_ >= 0) ::close(toShell_);
  if (fromShell_ >= 0) ::close(fromShell_);
}

bool HeldDatabaseLock::release() {
  // Does nothing when no shell was started or when its input is already closed, as after an
  // earlier release().
  if (pid_ <= 0 || toShell_ < 0) return false;
  // The lock is gone once the shell has answered after the commit.
  bool released = !held_ || runUntilMarker("COMMIT;", "released");
  held_ = false;
  ::close(toShell_);
  toShell_ = -1;
  // End of input ends the shell.
  const Steady::time_point deadline =
      Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(timeoutSeconds_));
  int status = 0;
  // Polls every 5 ms for the shell to exit, until the deadline. A waitpid error or a timeout kills
  // and reaps the shell and counts as a failed release. Reading meanwhile drains the shell's
  // output, so a full pipe cannot stall it.
  for (;;) {
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 || Steady::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      released = false;
      break;
    }
    pollfd none{fromShell_, POLLIN, 0};
    ::poll(&none, 1, 5);  // the shell's end closes the pipe, which wakes this up
    char sink[256];
    if (none.revents & (POLLIN | POLLHUP)) (void)!::read(fromShell_, sink, sizeof sink);
  }
  pid_ = -1;
  // True only when the commit was answered (or was not needed) and the shell exited on its own
  // with status 0.
  return released && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool HeldDatabaseLock::runUntilMarker(const std::string& sql, const std::string& marker) {
  // In the shell's default list mode, SELECT 'held'; prints the single line held, which shows that
  // every statement sent before it has finished.
  if (!writeAll(toShell_, sql + "\nSELECT '" + marker + "';\n")) return false;
  const Steady::time_point deadline =
      Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(timeoutSeconds_));
  const std::string line = marker + "\n";
  while (output_.find(line) == std::string::npos) {
    // Each poll waits only for the time left, so the whole call stays within one timeout across
    // several reads. A remainder of zero or less fails.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    if (left <= 0) return false;
    pollfd p{fromShell_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char buffer[4096];
    ssize_t got = ::read(fromShell_, buffer, sizeof buffer);
    // End of file means the shell closed its output, so the marker can no longer arrive.
    if (got <= 0) return false;
    output_.append(buffer, static_cast<size_t>(got));
  }
  // Drops everything up to and including the marker line, so the next call searches only newer
  // output. For output "x\nheld\nrest" this leaves "rest".
  output_.erase(0, output_.find(line) + line.size());
  return true;
}

// ---- LockWatchingFileSystem ----

LockWatchingFileSystem::LockWatchingFileSystem(std::shared_ptr<platform::FileSystem> base)
    : ForwardingFileSystem(std::move(base)), refused_(std::make_shared<std::atomic<int>>(0)) {}

std::unique_ptr<platform::File> LockWatchingFileSystem::open(const std::string& path,
                                                             const platform::OpenOptions& options,
                                                             platform::Error* error) {
  // When the open fails, this returns null and leaves error as the base set it.
  std::unique_ptr<platform::File> file = base().open(path, options, error);
  if (!file) return nullptr;
  // Every opened file shares refused_, so a refusal on any of them raises refusedLocks().
  return std::make_unique<LockWatchingFile>(std::move(file), refused_);
}

}  // namespace vlx::test
