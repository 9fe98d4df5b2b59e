// Shared pieces of the SQLite store and database tests: a fixture with a database path in the
// test's own container, the sqlite3 shell as an outside reader, a faulting file system, and a
// database left with a hot journal by a process that died inside a transaction.
#ifndef MEASUREMENT_STORAGE_APMSQLITESTORE_TEST_UTIL_H_
#define MEASUREMENT_STORAGE_APMSQLITESTORE_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/NSError+APMAdditions.h"
#include "measurement/storage/APMSqliteVFS.h"
#include "platform/foundation/error.h"
#include "platform/foundation/file_system.h"
#include "tests/support/child_process.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/temp_files.h"

namespace apm_sqlite_test {

class SqliteTest : public vlx::test::PlatformTest {
 protected:
  SqliteTest() : path_(env().path("data/store.sql")) {}

  // Runs `sql` with the sqlite3 shell on `path` (default: the test database); stdout and stderr.
  std::string shell(const std::string& sql, int* status = nullptr) const { return shellOn(path_, sql, status); }
  static std::string shellOn(const std::string& path, const std::string& sql, int* status = nullptr) {
    return vlx::test::commandOutput("sqlite3 '" + path + "' \"" + sql + "\" 2>&1", status);
  }

  std::shared_ptr<platform::FaultingFileSystem> installFaulting() {
    auto faulting = std::make_shared<platform::FaultingFileSystem>();
    platform::FileSystem::install(faulting);
    return faulting;
  }

  // Empties the connection's page cache, so that the next statement reads the file again.
  static void dropPageCache(sqlite3* db) { sqlite3_db_release_memory(db); }

  // The file's bytes, read past any installed file system.
  static std::string fileBytes(const std::string& path) {
    return platform::FileSystem::posix()->readFile(path, nullptr).value_or("<missing>");
  }
  static void writeFileBytes(const std::string& path, const std::string& bytes) {
    platform::FileSystem::posix()->createDirectories(platform::parentPath(path), nullptr);
    platform::FileSystem::posix()->writeFile(path, bytes, false, nullptr);
  }

  // Makes the database at `path` with table t of `committedRows` rows, then, in a child process,
  // changes it inside a transaction that spills into the file and dies without committing: the
  // file is left with a hot journal that the next open must roll back.
  static void makeHotJournal(const std::string& path, int committedRows) {
    platform::FileSystem::posix()->createDirectories(platform::parentPath(path), nullptr);
    int status = -1;
    std::string script = "CREATE TABLE t (id INTEGER PRIMARY KEY, value TEXT NOT NULL);"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                         std::to_string(committedRows) + ") INSERT INTO t (value) SELECT 'row ' || i FROM n;";
    shellOn(path, script, &status);
    ASSERT_EQ(status, 0);
    vlx::test::ChildProcessResult child = vlx::test::runInChildProcess([path] {
      sqlite3* db = nullptr;
      if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, APMSqliteVFS::name()) != SQLITE_OK) _exit(2);
      sqlite3_exec(db, "PRAGMA cache_size = 2; BEGIN", nullptr, nullptr, nullptr);
      for (int i = 0; i < 100; ++i) {
        if (sqlite3_exec(db, "INSERT INTO t (value) VALUES (hex(randomblob(500)))", nullptr, nullptr, nullptr) !=
            SQLITE_OK) {
          _exit(3);
        }
      }
      sqlite3_exec(db, "UPDATE t SET value = 'uncommitted'", nullptr, nullptr, nullptr);
      _exit(0);
    });
    ASSERT_TRUE(child.exited && child.exitCode == 0) << child.standardError;
    ASSERT_TRUE(platform::FileSystem::posix()->exists(path + "-journal"));
  }

  // Kills a writer at random moments, `trials` times. `writer` runs in a forked child: it commits
  // transaction after transaction for ever, calling `committed(n)` after the n-th (from 0) has
  // committed. The parent waits until a random number of them (0 to `maxCommitted`) has been
  // reported, kills the child with SIGKILL in the middle of its next work, and hands the last
  // reported number to `check`, which opens the file and looks at what survived. Each trial
  // starts from `cleanUp`.
  static void runKilledWriterTrials(int trials, uint32_t seed, int64_t maxCommitted, const std::function<void()>& cleanUp,
                                    const std::function<void(const std::function<bool(int64_t)>& committed)>& writer,
                                    const std::function<void(int64_t lastCommitted)>& check) {
    // A forked child keeps only the forking thread: a lock that another thread held at the fork
    // stays held in the child for ever. The monitor's queue is the one these tests keep busy (the
    // child logs too), and its thread takes the queue's lock again right after each block, so a
    // fork after a drain could still catch that lock held. The child is therefore forked from a
    // block of the monitor's queue: while the block runs, the queue's thread holds none of its
    // locks and this thread waits for the block. A child that still stalls is killed and its
    // trial run again, a few times at most.
    constexpr int kMaxStalls = 5;
    constexpr int kStallMilliseconds = 20000;
    std::mt19937 random(seed);
    int stalls = 0;
    for (int trial = 0; trial < trials;) {
      SCOPED_TRACE("trial " + std::to_string(trial));
      cleanUp();
      int reports[2];
      ASSERT_EQ(pipe(reports), 0);
      pid_t child = -1;
      APMMonitor::sharedMonitor()->monitorQueue()->sync([&] {
        child = fork();
        if (child == 0) {
          close(reports[0]);
          writer([&](int64_t n) { return write(reports[1], &n, sizeof n) == sizeof n; });
          _exit(3);  // a writer never stops by itself
        }
      });
      ASSERT_GE(child, 0);
      close(reports[1]);
      const int64_t target = std::uniform_int_distribution<int64_t>(0, maxCommitted)(random);
      int64_t committed = -1;
      bool stalled = false;
      while (committed < target) {
        pollfd ready{reports[0], POLLIN, 0};
        if (poll(&ready, 1, kStallMilliseconds) <= 0) {
          stalled = true;
          break;
        }
        if (read(reports[0], &committed, sizeof committed) != sizeof committed) break;
      }
      kill(child, SIGKILL);
      int status = 0;
      waitpid(child, &status, 0);
      close(reports[0]);
      if (stalled) {
        ASSERT_LT(++stalls, kMaxStalls) << "the writer stalled " << stalls << " times";
        continue;
      }
      ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with " << status;
      ASSERT_EQ(committed, target);
      check(committed);
      ++trial;
    }
  }

  static std::string description(const platform::Error& error) { return error.localizedDescription(); }

  std::string path_;
};

}  // namespace apm_sqlite_test

#endif  // MEASUREMENT_STORAGE_APMSQLITESTORE_TEST_UTIL_H_
