// Shared pieces of the SQLite store and database tests: a fixture with a database path in the
// test's own container, the sqlite3 shell as an outside reader, a faulting file system, and a
// database left with a hot journal by a process that died inside a transaction.
#ifndef MEASUREMENT_STORAGE_APMSQLITESTORE_TEST_UTIL_H_
#define MEASUREMENT_STORAGE_APMSQLITESTORE_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "measurement/core/NSError+APMAdditions.h"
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

  static std::string description(const platform::Error& error) { return error.localizedDescription(); }

  std::string path_;
};

}  // namespace apm_sqlite_test

#endif  // MEASUREMENT_STORAGE_APMSQLITESTORE_TEST_UTIL_H_
