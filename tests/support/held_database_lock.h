// Holding a SQLite database from another process, and seeing a connection of this process wait
// for it.
//
// HeldDatabaseLock runs the sqlite3 shell on a database file as a child process, runs the given
// SQL in it (by default "BEGIN EXCLUSIVE;", which takes the write lock and keeps it) and keeps the
// shell, and with it the lock, alive until release() commits and ends it. Both wait for the
// shell's answer (at most `timeoutSeconds` of real time), so the lock is held when the
// constructor returns and gone when release() returns. The destructor releases a lock still held
// and kills a shell that does not end.
//
// LockWatchingFileSystem passes every call to the file system it wraps and counts the byte-range
// locks that were refused because another process holds them (EBUSY, EAGAIN, EACCES): a test
// installs it and waits for the first refusal to know that a connection of this process is
// waiting for a held lock.
#ifndef TESTS_SUPPORT_HELD_DATABASE_LOCK_H_
#define TESTS_SUPPORT_HELD_DATABASE_LOCK_H_

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/foundation/file_system.h"

namespace vlx::test {

class HeldDatabaseLock {
 public:
  explicit HeldDatabaseLock(const std::string& databasePath, const std::string& sql = "BEGIN EXCLUSIVE;",
                            double timeoutSeconds = 30);
  ~HeldDatabaseLock();
  HeldDatabaseLock(const HeldDatabaseLock&) = delete;
  HeldDatabaseLock& operator=(const HeldDatabaseLock&) = delete;

  // The shell runs and has run the SQL; what it wrote to its error stream otherwise.
  bool held() const { return held_; }
  const std::string& failure() const { return failure_; }
  // Commits, ends the shell and waits for it. True when the shell answered and ended cleanly.
  bool release();

 private:
  // Sends `sql` followed by a SELECT of `marker`, and reads until the marker line comes back.
  bool runUntilMarker(const std::string& sql, const std::string& marker);

  double timeoutSeconds_;
  pid_t pid_ = -1;
  int toShell_ = -1;
  int fromShell_ = -1;
  bool held_ = false;
  std::string output_;
  std::string failure_;
};

// Counts the locks its files are refused because another process holds them; everything else
// passes through.
class LockWatchingFileSystem : public platform::ForwardingFileSystem {
 public:
  explicit LockWatchingFileSystem(std::shared_ptr<platform::FileSystem> base = platform::FileSystem::posix());

  // Locks refused because they are held elsewhere, so far.
  int refusedLocks() const { return refused_->load(); }

  std::unique_ptr<platform::File> open(const std::string& path, const platform::OpenOptions& options,
                                       platform::Error* error) override;

 private:
  // Shared with the files it opens, which may outlive it.
  std::shared_ptr<std::atomic<int>> refused_;
};

}  // namespace vlx::test

#endif  // TESTS_SUPPORT_HELD_DATABASE_LOCK_H_
