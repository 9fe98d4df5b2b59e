#include "measurement/storage/APMSqliteVFS.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/app_container.h"
#include "platform/foundation/file_system.h"
#include "tests/support/child_process.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/temp_files.h"

namespace {

using Op = platform::FaultingFileSystem::Operation;

// A faulting file system that also records which directories were synced.
class DirectorySyncRecorder : public platform::FaultingFileSystem {
 public:
  bool syncDirectory(const std::string& path, platform::Error* error) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      synced_.push_back(path);
    }
    return FaultingFileSystem::syncDirectory(path, error);
  }
  std::vector<std::string> synced() {
    std::lock_guard<std::mutex> lock(mutex_);
    return synced_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> synced_;
};

// Makes this process's open-file-description locks fail with EINVAL, as on a system that lacks
// them (a seccomp filter on fcntl(F_OFD_SETLK)); process-wide locks keep working. For a child
// process only: the filter cannot be removed.
bool refuseOpenFileDescriptionLocks() {
#if defined(__x86_64__)
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fcntl, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // The command argument's low 32 bits (little-endian).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_OFD_SETLK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  return false;
#endif
}

// One connection through the VFS, closed when it goes.
class Connection {
 public:
  explicit Connection(const std::string& path) {
    rc_ = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                          APMSqliteVFS::name());
    if (db_) sqlite3_extended_result_codes(db_, 1);
  }
  ~Connection() { sqlite3_close_v2(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int openResult() const { return rc_; }
  sqlite3* handle() const { return db_; }
  // Runs `sql`; answers SQLite's extended result code.
  int exec(const std::string& sql) {
    sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    return sqlite3_extended_errcode(db_);
  }
  // The first column of the first row as text ("" when there is none).
  std::string text(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    std::string result;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* value = sqlite3_column_text(statement, 0);
      if (value) result = reinterpret_cast<const char*>(value);
    }
    sqlite3_finalize(statement);
    return result;
  }

 private:
  sqlite3* db_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

class APMSqliteVFSTest : public vlx::test::PlatformTest {
 protected:
  APMSqliteVFSTest() {
    directory_ = env().path("data");
    platform::FileSystem::posix()->createDirectories(directory_, nullptr);
    path_ = directory_ + "/test.sql";
  }

  // A database with table t of `rows` rows (id, text), made through the VFS.
  void makeDatabase(int rows) {
    Connection db(path_);
    ASSERT_EQ(db.openResult(), SQLITE_OK);
    ASSERT_EQ(db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, value TEXT NOT NULL)"), SQLITE_OK);
    ASSERT_EQ(db.exec("BEGIN"), SQLITE_OK);
    for (int i = 0; i < rows; ++i) {
      ASSERT_EQ(db.exec("INSERT INTO t (value) VALUES ('row " + std::to_string(i) + "')"), SQLITE_OK);
    }
    ASSERT_EQ(db.exec("COMMIT"), SQLITE_OK);
  }

  std::shared_ptr<platform::FaultingFileSystem> installFaulting() {
    auto faulting = std::make_shared<platform::FaultingFileSystem>();
    platform::FileSystem::install(faulting);
    return faulting;
  }

  std::string shell(const std::string& sql, int* status = nullptr) {
    return vlx::test::commandOutput("sqlite3 '" + path_ + "' \"" + sql + "\" 2>&1", status);
  }

  std::string directory_;
  std::string path_;
};

TEST_F(APMSqliteVFSTest, WritesFilesTheSqliteShellReadsAndReadsWhatItWrites) {
  makeDatabase(3);
  EXPECT_EQ(shell("PRAGMA integrity_check; SELECT group_concat(value, ',') FROM t;"), "ok\nrow 0,row 1,row 2\n");

  int status = -1;
  shell("INSERT INTO t (value) VALUES ('from shell');", &status);
  ASSERT_EQ(status, 0);
  Connection db(path_);
  EXPECT_EQ(db.text("SELECT value FROM t ORDER BY id DESC LIMIT 1"), "from shell");
  // The committed journal is gone.
  EXPECT_FALSE(platform::FileSystem::current().exists(path_ + "-journal"));
}

// Each file-system failure reaches SQLite as the result code SQLite's own VFS would give, and a
// failed write leaves the database as it was.
TEST_F(APMSqliteVFSTest, FileSystemFailuresBecomeSqliteResultCodes) {
  struct Case {
    const char* name;
    Op op;
    int errnoValue;
    const char* pathSubstring;
    const char* sql;
    int expected;
  };
  const Case cases[] = {
      {"read fails", Op::kRead, EIO, "", "SELECT count(*) FROM t", SQLITE_IOERR_READ},
      {"disk full", Op::kWrite, ENOSPC, "", "INSERT INTO t (value) VALUES ('x')", SQLITE_FULL},
      {"quota exceeded", Op::kWrite, EDQUOT, "", "INSERT INTO t (value) VALUES ('x')", SQLITE_FULL},
      {"write fails", Op::kWrite, EIO, "", "INSERT INTO t (value) VALUES ('x')", SQLITE_IOERR_WRITE},
      {"sync fails", Op::kSync, EIO, "", "INSERT INTO t (value) VALUES ('x')", SQLITE_IOERR_FSYNC},
      {"busy lock", Op::kLock, EBUSY, "", "SELECT count(*) FROM t", SQLITE_BUSY},
      {"lock I/O error", Op::kLock, EIO, "", "SELECT count(*) FROM t", SQLITE_IOERR_LOCK},
      {"journal cannot be made", Op::kOpen, EACCES, "-journal", "INSERT INTO t (value) VALUES ('x')",
       SQLITE_CANTOPEN},
  };
  makeDatabase(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto faulting = installFaulting();
    {
      Connection db(path_);
      ASSERT_EQ(db.openResult(), SQLITE_OK);
      faulting->addFault(c.op, c.errnoValue, c.pathSubstring);
      EXPECT_EQ(db.exec(c.sql), c.expected);
      faulting->clearFaults();
      EXPECT_GT(faulting->faultsTriggered(), 0);
      // The connection is usable again once the fault is gone, and nothing was half-written.
      EXPECT_EQ(db.text("SELECT count(*) FROM t"), "5");
    }
    platform::FileSystem::install(nullptr);
    EXPECT_EQ(shell("PRAGMA integrity_check; SELECT count(*) FROM t;"), "ok\n5\n");
  }
}

TEST_F(APMSqliteVFSTest, LocksExcludeOtherConnectionsAndOtherProcesses) {
  makeDatabase(1);
  Connection writer(path_);
  Connection reader(path_);

  // A reserved lock lets readers in but keeps a second writer out.
  ASSERT_EQ(writer.exec("BEGIN IMMEDIATE"), SQLITE_OK);
  ASSERT_EQ(writer.exec("INSERT INTO t (value) VALUES ('pending')"), SQLITE_OK);
  EXPECT_EQ(reader.text("SELECT count(*) FROM t"), "1");
  EXPECT_EQ(reader.exec("BEGIN IMMEDIATE"), SQLITE_BUSY);
  ASSERT_EQ(writer.exec("COMMIT"), SQLITE_OK);
  EXPECT_EQ(reader.text("SELECT count(*) FROM t"), "2");

  // An exclusive lock keeps readers out, in this process and in another one.
  ASSERT_EQ(writer.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
  EXPECT_EQ(reader.exec("SELECT count(*) FROM t"), SQLITE_BUSY);
  int status = 0;
  EXPECT_NE(shell("SELECT count(*) FROM t;", &status).find("locked"), std::string::npos);
  EXPECT_NE(status, 0);
  ASSERT_EQ(writer.exec("COMMIT"), SQLITE_OK);
  EXPECT_EQ(reader.exec("SELECT count(*) FROM t"), SQLITE_OK);

}

// Where open-file-description locks are missing, locking fails clearly instead of falling back
// to process-wide locks, which two connections of one process would share: both could then
// write at once.
TEST_F(APMSqliteVFSTest, MissingOpenFileDescriptionLocksFailInsteadOfFallingBack) {
  makeDatabase(5);
  const std::string path = path_;
  vlx::test::ChildProcessResult child = vlx::test::runInChildProcess([path] {
    if (!refuseOpenFileDescriptionLocks()) _exit(77);
    Connection writer(path);
    Connection other(path);
    const int writerResult = writer.exec("BEGIN EXCLUSIVE");
    const int otherResult = other.exec("SELECT count(*) FROM t");
    std::fprintf(stderr, "writer %d, other %d\n", writerResult, otherResult);
    _exit(writerResult == SQLITE_IOERR_LOCK && otherResult == SQLITE_IOERR_LOCK ? 0 : 1);
  });
  ASSERT_TRUE(child.exited) << child.standardError;
  if (child.exitCode == 77) GTEST_SKIP() << "seccomp filters are not available here";
  EXPECT_EQ(child.exitCode, 0) << child.standardError;
  // The refused locks cost nothing: the file is as it was.
  EXPECT_EQ(shell("PRAGMA integrity_check; SELECT count(*) FROM t;"), "ok\n5\n");
}

// The directory of a journal is synced before the database changes under its protection, and
// after the journal's removal when the commit asks for it (synchronous = EXTRA). A directory sync
// that fails fails the write and leaves the file as it was; a file system that cannot sync
// directories at all (EINVAL) is written as before.
TEST_F(APMSqliteVFSTest, DirectoriesAreSyncedWhereSqliteAsksForIt) {
  struct Case {
    const char* name;
    const char* synchronous;
    int faultErrno;  // 0: no fault
    int expected;
    size_t directorySyncs;
    const char* rowsAfter;
  };
  const Case cases[] = {
      {"full: the new journal's directory", "FULL", 0, SQLITE_OK, 1, "6"},
      {"extra: and again after the journal is removed", "EXTRA", 0, SQLITE_OK, 2, "7"},
      {"failed directory sync", "FULL", EIO, SQLITE_IOERR_DIR_FSYNC, 1, "7"},
      {"directories cannot be synced here", "FULL", EINVAL, SQLITE_OK, 1, "8"},
      {"off: nothing is synced", "OFF", 0, SQLITE_OK, 0, "9"},
  };
  makeDatabase(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = std::make_shared<DirectorySyncRecorder>();
    platform::FileSystem::install(recorder);
    {
      Connection db(path_);
      ASSERT_EQ(db.exec(std::string("PRAGMA synchronous = ") + c.synchronous), SQLITE_OK);
      if (c.faultErrno != 0) recorder->addFault(Op::kSyncDirectory, c.faultErrno);
      EXPECT_EQ(db.exec("INSERT INTO t (value) VALUES ('x')"), c.expected);
      EXPECT_EQ(recorder->synced(), std::vector<std::string>(c.directorySyncs, directory_));
      recorder->clearFaults();
      EXPECT_EQ(db.text("SELECT count(*) FROM t"), c.rowsAfter);
    }
    platform::FileSystem::install(nullptr);
    EXPECT_EQ(shell("PRAGMA integrity_check;"), "ok\n");
  }
}

// A process that dies inside a transaction leaves a journal; the next connection rolls the
// half-written pages back, so only committed rows remain.
TEST_F(APMSqliteVFSTest, InterruptedTransactionIsRolledBackFromItsJournal) {
  makeDatabase(10);
  const std::string path = path_;
  vlx::test::ChildProcessResult child = vlx::test::runInChildProcess([path] {
    Connection db(path);
    // A tiny page cache makes the transaction write changed pages into the database file before
    // it commits.
    db.exec("PRAGMA cache_size = 2");
    db.exec("BEGIN");
    for (int i = 0; i < 200; ++i) {
      if (db.exec("INSERT INTO t (value) VALUES (hex(randomblob(500)))") != SQLITE_OK) _exit(3);
    }
    db.exec("UPDATE t SET value = 'changed'");
    _exit(0);  // no commit, no close
  });
  ASSERT_TRUE(child.exited) << child.standardError;
  ASSERT_EQ(child.exitCode, 0);
  ASSERT_TRUE(platform::FileSystem::current().exists(path_ + "-journal"));

  {
    Connection db(path_);
    EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(db.text("SELECT count(*) FROM t WHERE value LIKE 'row %'"), "10");
    EXPECT_EQ(db.text("SELECT count(*) FROM t"), "10");
  }
  EXPECT_FALSE(platform::FileSystem::current().exists(path_ + "-journal"));
  EXPECT_EQ(shell("PRAGMA integrity_check; SELECT count(*) FROM t;"), "ok\n10\n");
}

// With write-ahead logging, connections share the log through the -shm file: in this process
// and with the sqlite3 shell, a reader sees what was committed, never what is pending, and two
// writers exclude each other. The last connection to close removes the log and its -shm file.
TEST_F(APMSqliteVFSTest, WriteAheadLogIsSharedByConnectionsAndTheShell) {
  makeDatabase(1);
  {
    Connection writer(path_);
    ASSERT_EQ(writer.text("PRAGMA journal_mode = WAL"), "wal");
    Connection reader(path_);
    ASSERT_EQ(reader.text("PRAGMA journal_mode"), "wal");
    ASSERT_EQ(writer.exec("INSERT INTO t (value) VALUES ('committed')"), SQLITE_OK);
    EXPECT_EQ(reader.text("SELECT count(*) FROM t"), "2");

    ASSERT_EQ(writer.exec("BEGIN IMMEDIATE"), SQLITE_OK);
    ASSERT_EQ(writer.exec("INSERT INTO t (value) VALUES ('pending')"), SQLITE_OK);
    EXPECT_EQ(reader.text("SELECT count(*) FROM t"), "2");
    EXPECT_EQ(reader.exec("BEGIN IMMEDIATE"), SQLITE_BUSY);
    int status = 0;
    EXPECT_EQ(shell("SELECT count(*) FROM t;"), "2\n");
    EXPECT_NE(shell("INSERT INTO t (value) VALUES ('shell');", &status).find("locked"), std::string::npos);
    ASSERT_EQ(writer.exec("COMMIT"), SQLITE_OK);
    EXPECT_EQ(reader.text("SELECT count(*) FROM t"), "3");

    // The shell writes into the same log; both connections see it at once.
    shell("INSERT INTO t (value) VALUES ('shell');", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(writer.text("SELECT value FROM t ORDER BY id DESC LIMIT 1"), "shell");
    EXPECT_EQ(reader.text("SELECT count(*) FROM t"), "4");
    EXPECT_TRUE(platform::FileSystem::current().exists(path_ + "-wal"));
    EXPECT_TRUE(platform::FileSystem::current().exists(path_ + "-shm"));
  }
  EXPECT_FALSE(platform::FileSystem::current().exists(path_ + "-wal"));
  EXPECT_FALSE(platform::FileSystem::current().exists(path_ + "-shm"));
  EXPECT_EQ(shell("PRAGMA integrity_check; SELECT count(*) FROM t;"), "ok\n4\n");
}

// A process that dies with the log open leaves the log and a -shm file whose contents cannot be
// trusted (here overwritten with junk). The next connection, finding nobody else using the -shm
// file, clears it and rebuilds the index from the log: every committed row is there, nothing
// uncommitted.
TEST_F(APMSqliteVFSTest, WriteAheadLogOfADeadProcessIsRecovered) {
  makeDatabase(3);
  const std::string path = path_;
  vlx::test::ChildProcessResult child = vlx::test::runInChildProcess([path] {
    Connection db(path);
    if (db.text("PRAGMA journal_mode = WAL") != "wal") _exit(2);
    for (int i = 0; i < 20; ++i) {
      if (db.exec("INSERT INTO t (value) VALUES ('logged')") != SQLITE_OK) _exit(3);
    }
    db.exec("BEGIN");
    db.exec("INSERT INTO t (value) VALUES ('uncommitted')");
    _exit(0);  // no commit, no close, no checkpoint
  });
  ASSERT_TRUE(child.exited && child.exitCode == 0) << child.standardError;
  platform::FileSystem& fs = platform::FileSystem::current();
  ASSERT_TRUE(fs.exists(path_ + "-wal"));
  ASSERT_TRUE(fs.exists(path_ + "-shm"));
  const int64_t shmSize = fs.fileSize(path_ + "-shm", nullptr).value_or(0);
  ASSERT_GT(shmSize, 0);
  ASSERT_TRUE(fs.writeFile(path_ + "-shm", std::string(static_cast<size_t>(shmSize), '\x5a'), false, nullptr));

  {
    Connection db(path_);
    EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(db.text("SELECT count(*) FROM t WHERE value = 'logged'"), "20");
    EXPECT_EQ(db.text("SELECT count(*) FROM t"), "23");
  }
  EXPECT_EQ(shell("PRAGMA integrity_check; SELECT count(*) FROM t;"), "ok\n23\n");
}

// Failures of the shared memory reach SQLite as its own VFS reports them. A lock that is busy
// once is retried by SQLite (busy for ever, it would give up after about ten seconds).
TEST_F(APMSqliteVFSTest, SharedMemoryFailuresBecomeSqliteResultCodes) {
  struct Case {
    const char* name;
    Op op;
    int errnoValue;
    int times;
    int expected;
  };
  const Case cases[] = {
      {"-shm cannot be opened", Op::kOpen, EACCES, -1, SQLITE_CANTOPEN},
      {"-shm cannot be mapped", Op::kMap, ENOMEM, -1, SQLITE_IOERR_SHMMAP},
      {"-shm cannot be grown: disk full", Op::kWrite, ENOSPC, -1, SQLITE_FULL},
      {"-shm lock busy once", Op::kLock, EBUSY, 1, SQLITE_OK},
      {"-shm lock I/O error", Op::kLock, EIO, -1, SQLITE_IOERR_SHMLOCK},
  };
  makeDatabase(2);
  {
    Connection db(path_);
    ASSERT_EQ(db.text("PRAGMA journal_mode = WAL"), "wal");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto faulting = installFaulting();
    {
      Connection db(path_);
      ASSERT_EQ(db.openResult(), SQLITE_OK);
      faulting->addFault(c.op, c.errnoValue, "-shm", c.times);
      EXPECT_EQ(db.exec("SELECT count(*) FROM t"), c.expected);
      faulting->clearFaults();
      EXPECT_GT(faulting->faultsTriggered(), 0);
      EXPECT_EQ(db.text("SELECT count(*) FROM t"), "2");
    }
    platform::FileSystem::install(nullptr);
    EXPECT_EQ(shell("PRAGMA integrity_check; SELECT count(*) FROM t;"), "ok\n2\n");
  }
}

// Files SQLite asks for without a name go through the file system too, into the container's
// temporary folder, and are removed when closed.
TEST_F(APMSqliteVFSTest, TemporaryFilesUseTheFileSystemAndAreRemoved) {
  makeDatabase(0);
  const std::string temporary = platform::AppContainer::temporaryDirectory();
  const std::string sql =
      "PRAGMA temp_store = FILE; PRAGMA temp.cache_size = 2;"
      "CREATE TEMP TABLE big AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
      "SELECT i, hex(randomblob(200)) AS v FROM n;";

  auto faulting = installFaulting();
  {
    Connection db(path_);
    faulting->addFault(Op::kOpen, EIO, ".tmp");
    EXPECT_EQ(db.exec(sql), SQLITE_CANTOPEN);
    faulting->clearFaults();
  }
  {
    Connection db(path_);
    ASSERT_EQ(db.exec(sql), SQLITE_OK);
    EXPECT_EQ(db.text("SELECT count(*) FROM (SELECT v FROM big ORDER BY v)"), "2000");
  }
  std::optional<std::vector<std::string>> left = platform::FileSystem::current().contentsOfDirectory(temporary, nullptr);
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->empty());
}

}  // namespace
