#include "measurement/storage/APMSqliteStore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/NSError+APMAdditions.h"
#include "measurement/storage/APMSqliteStore_test_util.h"
#include "platform/foundation/file_system.h"
#include "tests/support/held_database_lock.h"

namespace {

using platform::Array;
using platform::Dictionary;
using platform::Error;
using platform::Object;
using Op = platform::FaultingFileSystem::Operation;
using Record = APMSqliteStore::Record;

class APMSqliteStoreTest : public apm_sqlite_test::SqliteTest {
 protected:
  std::shared_ptr<APMSqliteStore> open(Error* error = nullptr, double busyTimeout = APMSqliteStore::kBusyTimeout) {
    return APMSqliteStore::initWithDatabasePath(path_, error, busyTimeout);
  }
  // An open store with table t (name TEXT PRIMARY KEY, count INTEGER, score REAL, payload BLOB).
  std::shared_ptr<APMSqliteStore> openWithTable() {
    auto store = open();
    EXPECT_TRUE(store);
    EXPECT_TRUE(store->executeSQL(
        "CREATE TABLE t (name TEXT NOT NULL PRIMARY KEY, count integer, score REAL, payload BLOB)", nullptr));
    return store;
  }
};

// ---- creation and damaged files ----

TEST_F(APMSqliteStoreTest, CreatesItsFolderAndAnEmptyDatabaseExcludedFromBackup) {
  Error error;
  auto store = open(&error);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->databasePath(), path_);
  EXPECT_EQ(error.code(), 0);
  EXPECT_TRUE(store->executeSQL("CREATE TABLE a (x INTEGER)", nullptr));
  EXPECT_EQ(shell("PRAGMA integrity_check; SELECT name FROM sqlite_master;"), "ok\na\n");
  EXPECT_EQ(platform::FileSystem::current().attribute(path_, "NSURLIsExcludedFromBackupKey"), "1");
}

// The file is in write-ahead-log mode (kept in the file: the shell finds it so), and every
// commit is synced.
TEST_F(APMSqliteStoreTest, UsesAWriteAheadLogWithFullSyncs) {
  auto store = open();
  ASSERT_TRUE(store);
  auto synchronous = store->numberForQuery("PRAGMA synchronous", {}, nullptr);
  ASSERT_TRUE(synchronous);
  EXPECT_EQ(*synchronous, Object::integer(2));  // FULL
  EXPECT_TRUE(store->executeSQL("CREATE TABLE a (x INTEGER)", nullptr));
  EXPECT_EQ(shell("PRAGMA journal_mode; INSERT INTO a VALUES (7);"), "wal\n");
  EXPECT_EQ(store->rowCountForTableWithName("a", nullptr), 1);
  store.reset();
  EXPECT_EQ(shell("PRAGMA journal_mode; SELECT x FROM a;"), "wal\n7\n");
}

TEST_F(APMSqliteStoreTest, CreationFailsWithoutAPathOrAFolder) {
  Error error;
  EXPECT_FALSE(APMSqliteStore::initWithDatabasePath("", &error));
  EXPECT_EQ(error.code(), 1);
  EXPECT_EQ(description(error), "Received empty database path on init");

  auto faulting = installFaulting();
  faulting->addFault(Op::kCreateDirectory, EIO);
  EXPECT_FALSE(open(&error));
  EXPECT_EQ(error.domain(), platform::kPOSIXErrorDomain);
  EXPECT_EQ(error.code(), EIO);
  // A failure is a failure without an error slot too.
  EXPECT_FALSE(open(nullptr));
}

// A file that is not a database or is corrupt is replaced by a working empty database, its
// stale companions with it; the first attempt's error is still reported.
TEST_F(APMSqliteStoreTest, DamagedFileIsReplacedByAnEmptyDatabase) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
  };
  const Case cases[] = {
      {"garbage", [](const std::string& path) { writeFileBytes(path, std::string(8192, 'x')); }},
      {"a few bytes", [](const std::string& path) { writeFileBytes(path, "abc"); }},
      {"header overwritten",
       [](const std::string& path) {
         platform::FileSystem::posix()->createDirectories(platform::parentPath(path), nullptr);
         ASSERT_EQ(shellOn(path, "CREATE TABLE c (v TEXT); INSERT INTO c VALUES ('kept');"), "");
         std::string bytes = fileBytes(path);
         ASSERT_GE(bytes.size(), 100u);
         bytes.replace(0, 100, std::string(100, 'h'));
         writeFileBytes(path, bytes);
       }},
      {"corrupt page",
       [](const std::string& path) {
         platform::FileSystem::posix()->createDirectories(platform::parentPath(path), nullptr);
         ASSERT_EQ(shellOn(path, "PRAGMA page_size = 1024; CREATE TABLE c (v TEXT);"
                                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                                 "INSERT INTO c SELECT hex(randomblob(40)) FROM n;"),
                   "");
         std::string bytes = fileBytes(path);
         ASSERT_GT(bytes.size(), 4096u);
         // Scribble over the b-tree pages after the schema page.
         for (size_t i = 1024; i < 4096; ++i) bytes[i] = static_cast<char>(0xA5);
         writeFileBytes(path, bytes);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FileSystem::posix()->removeItem(platform::parentPath(path_), nullptr);
    c.damage(path_);
    writeFileBytes(path_ + "-journal", "stale journal of the damaged file");
    const int64_t damagedSize = static_cast<int64_t>(fileBytes(path_).size());

    APMMonitorCapture capture;
    Error error;
    auto store = open(&error);
    ASSERT_TRUE(store);
    // The loss is told once, with the file, how much of it was lost and why.
    const auto replaced = capture.entriesWithCode(kAPMSqliteStoreCodeDamagedDatabaseReplaced);
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(replaced[0].level, 1);
    ASSERT_EQ(replaced[0].contexts.size(), 3u);
    EXPECT_EQ(replaced[0].contexts[0], Object(path_));
    EXPECT_EQ(replaced[0].contexts[1], Object::integer(damagedSize));
    EXPECT_EQ(replaced[0].contexts[2], error.toObject());
    EXPECT_EQ(error.domain(), kAPMMeasurementErrorDomain);
    EXPECT_EQ(error.code(), 3);
    EXPECT_TRUE(APMSqliteStore::isDatabaseDamagedError(error));
    EXPECT_NE(description(error).find("Database operation \"validate database\" failed with sqlite code "),
              std::string::npos)
        << description(error);
    EXPECT_FALSE(platform::FileSystem::current().exists(path_ + "-journal"));
    EXPECT_TRUE(store->executeSQL("CREATE TABLE fresh (x INTEGER)", nullptr));
    EXPECT_TRUE(store->upsertRecord({{"x", Object::integer(1)}}, "fresh", nullptr));
    store.reset();
    EXPECT_EQ(shell("PRAGMA integrity_check; SELECT name FROM sqlite_master;"), "ok\nfresh\n");
  }
}

// A write-ahead log that SQLite cannot take as one (its header damaged, or garbage) is dropped by
// SQLite with every transaction in it; the store says so before it opens the file. An intact log
// left by a writer that died is taken in without a word.
TEST_F(APMSqliteStoreTest, DamagedWriteAheadLogIsReportedWithWhatIsLost) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;  // on the log's bytes; empty: left intact
    bool reported;
    int64_t rowsAfterOpen;
  };
  const Case cases[] = {
      {"intact", {}, false, 5},
      {"header scribbled over", [](std::string& wal) { wal.replace(0, 32, std::string(32, 'w')); }, true, 0},
      {"garbage", [](std::string& wal) { wal.assign(wal.size(), '\x5a'); }, true, 0},
      {"checksum of the header wrong", [](std::string& wal) { wal[31] = static_cast<char>(wal[31] ^ 1); }, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FileSystem::posix()->removeItem(platform::parentPath(path_), nullptr);
    {
      auto store = openWithTable();
      ASSERT_TRUE(store);
    }
    // A writer that commits five rows and dies: they are in the log only.
    vlx::test::ChildProcessResult child = vlx::test::runInChildProcess([this] {
      auto store = APMSqliteStore::initWithDatabasePath(path_, nullptr);
      for (int i = 0; store && i < 5; ++i) {
        if (!store->upsertRecord({{"name", Object("row" + std::to_string(i))}}, "t", nullptr)) _exit(3);
      }
      _exit(store ? 0 : 2);
    });
    ASSERT_TRUE(child.exited && child.exitCode == 0) << child.standardError;
    std::string wal = fileBytes(path_ + "-wal");
    ASSERT_GT(wal.size(), 32u);
    if (c.damage) {
      c.damage(wal);
      writeFileBytes(path_ + "-wal", wal);
    }

    APMMonitorCapture capture;
    Error error;
    auto store = open(&error);
    ASSERT_TRUE(store) << description(error);
    const auto reported = capture.entriesWithCode(kAPMSqliteStoreCodeDamagedWriteAheadLog);
    ASSERT_EQ(reported.size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(reported[0].level, 1);
      EXPECT_EQ(reported[0].contexts, (Array{Object(path_ + "-wal"), Object::integer(static_cast<int64_t>(wal.size()))}));
    }
    auto rows = store->recordsForQuery("SELECT count(*) AS n FROM t", {}, nullptr);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->at(0).at("n"), Object::integer(c.rowsAfterOpen));
  }
}

// A database that fails for a passing reason is reported and kept exactly as it was: an I/O
// error, a busy lock, a file that cannot be opened, and a full disk while rolling back a hot
// journal at open.
TEST_F(APMSqliteStoreTest, TransientFailureIsReportedAndTheFileKept) {
  struct Case {
    const char* name;
    Op op;
    int errnoValue;
    int expectedPrimaryCode;
    // The rollback that fails on a full disk has already cut the uncommitted pages off the end of
    // the file (the journal keeps what they replaced).
    bool fileUntouched;
  };
  const Case cases[] = {
      {"I/O error", Op::kRead, EIO, SQLITE_IOERR, true},
      {"busy lock", Op::kLock, EBUSY, SQLITE_BUSY, true},
      {"cannot open", Op::kOpen, EACCES, SQLITE_CANTOPEN, true},
      {"full disk", Op::kWrite, ENOSPC, SQLITE_FULL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FileSystem::posix()->removeItem(platform::parentPath(path_), nullptr);
    makeHotJournal(path_, 20);
    const std::string bytes = fileBytes(path_);
    const std::string journal = fileBytes(path_ + "-journal");

    auto faulting = installFaulting();
    faulting->addFault(c.op, c.errnoValue);
    Error error;
    // A busy lock that never goes is waited for within the bound, here a short one.
    EXPECT_FALSE(open(&error, 0.05));
    EXPECT_FALSE(open(nullptr, 0.05));
    faulting->clearFaults();
    EXPECT_EQ(error.code(), 3) << description(error);
    EXPECT_TRUE(APMSqliteStore::isTransientError(error)) << description(error);
    EXPECT_FALSE(APMSqliteStore::isDatabaseDamagedError(error));
    EXPECT_NE(description(error).find("sqlite code " + std::to_string(c.expectedPrimaryCode) + " "), std::string::npos)
        << description(error);
    if (c.fileUntouched) {
      EXPECT_TRUE(fileBytes(path_) == bytes) << "the file changed";
    }
    EXPECT_TRUE(fileBytes(path_ + "-journal") == journal) << "the journal changed";

    // Once the fault is gone the journal is rolled back and every committed row is there.
    auto store = open(&error);
    ASSERT_TRUE(store);
    auto rows = store->recordsForQuery("SELECT count(*) AS n, sum(value LIKE 'row %') AS kept FROM t", {}, nullptr);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->at(0), (Record{{"n", Object::integer(20)}, {"kept", Object::integer(20)}}));
    platform::FileSystem::install(nullptr);
  }
}

// Another process (the sqlite3 shell) holds the write lock: a statement waits for it, at most the
// store's busy wait. Let go while the store waits, the statement goes through; held past the wait,
// it fails as busy (a passing failure) and nothing is lost.
TEST_F(APMSqliteStoreTest, ALockHeldByAnotherProcessIsWaitedForWithinTheBusyWait) {
  ASSERT_TRUE(openWithTable());
  auto watching = std::make_shared<vlx::test::LockWatchingFileSystem>();
  platform::FileSystem::install(watching);
  {
    auto store = APMSqliteStore::initWithDatabasePath(path_, nullptr, /*busyTimeout=*/30);
    ASSERT_TRUE(store);
    vlx::test::HeldDatabaseLock lock(path_);
    ASSERT_TRUE(lock.held()) << lock.failure();
    std::thread releaser([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (watching->refusedLocks() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      lock.release();
    });
    Error error;
    EXPECT_TRUE(store->upsertRecord({{"name", Object("waited")}}, "t", &error)) << description(error);
    releaser.join();
    EXPECT_GT(watching->refusedLocks(), 0);
  }
  {
    auto store = APMSqliteStore::initWithDatabasePath(path_, nullptr, /*busyTimeout=*/0.05);
    ASSERT_TRUE(store);
    vlx::test::HeldDatabaseLock lock(path_);
    ASSERT_TRUE(lock.held()) << lock.failure();
    const int refusedBefore = watching->refusedLocks();
    Error error;
    EXPECT_FALSE(store->performTransactionWithError(&error, [] { return true; }));
    EXPECT_TRUE(APMSqliteStore::isBusyError(error)) << description(error);
    EXPECT_TRUE(APMSqliteStore::isTransientError(error));
    // SQLite asked again while it waited, and then gave up.
    EXPECT_GT(watching->refusedLocks(), refusedBefore + 1);
    EXPECT_TRUE(lock.release());
  }
  platform::FileSystem::install(nullptr);
  EXPECT_EQ(shell("SELECT name FROM t;"), "waited\n");
}

TEST_F(APMSqliteStoreTest, CloseAndDeleteRemovesTheFileAndItsCompanions) {
  auto store = open();
  ASSERT_TRUE(store);
  for (const char* suffix : {"-journal", "-wal", "-shm"}) writeFileBytes(path_ + suffix, "x");
  EXPECT_TRUE(store->closeAndDeleteDatabase());
  EXPECT_EQ(store->sqliteHandle(), nullptr);
  auto left = platform::FileSystem::current().contentsOfDirectory(platform::parentPath(path_), nullptr);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  // Nothing left to delete is success.
  EXPECT_TRUE(store->closeAndDeleteDatabase());

  auto again = open();
  ASSERT_TRUE(again);
  auto faulting = installFaulting();
  faulting->addFault(Op::kRemove, EIO);
  APMMonitorCapture capture;
  EXPECT_FALSE(again->closeAndDeleteDatabase());
  EXPECT_EQ(capture.entriesWithCode(34019).size(), 1u);
}

// ---- statements ----

TEST_F(APMSqliteStoreTest, PrepareTakesExactlyOneStatement) {
  auto store = openWithTable();
  Error error;
  sqlite3_stmt* statement = store->prepareSQL("SELECT 1;", &error);
  EXPECT_NE(statement, nullptr);
  sqlite3_finalize(statement);

  EXPECT_EQ(store->prepareSQL("SELECT 1; SELECT 2", &error), nullptr);
  EXPECT_EQ(error.code(), 1);
  EXPECT_EQ(description(error), "Query contained more than one SQL statement.");

  EXPECT_EQ(store->prepareSQL("", &error), nullptr);
  EXPECT_EQ(description(error), "Received empty SQL string to prepare");

  EXPECT_EQ(store->prepareSQL("SELEC 1", &error), nullptr);
  EXPECT_EQ(error.code(), 3);
  EXPECT_EQ(description(error),
            "Database operation \"prepare statement\" failed with sqlite code 1 and error message "
            "\"near \"SELEC\": syntax error\"");
  EXPECT_EQ(error.userInfo().at(kAPMMonitorContextKey), Object("prepare statement,1,A"));
}

// The monitor context tells whether the file is writable from the connection itself: the file is
// never opened a second time for it (closing a second descriptor could drop the first one's
// locks where locks belong to the process).
TEST_F(APMSqliteStoreTest, MonitorContextIsBuiltWithoutOpeningTheFileAgain) {
  auto store = openWithTable();
  auto faulting = installFaulting();
  faulting->addFault(Op::kOpen, EACCES, platform::lastPathComponent(path_));
  Error error;
  EXPECT_EQ(store->prepareSQL("SELEC 1", &error), nullptr);
  EXPECT_EQ(error.userInfo().at(kAPMMonitorContextKey), Object("prepare statement,1,A"));
  EXPECT_EQ(faulting->faultsTriggered(), 0);
}

// ---- records and queries ----

TEST_F(APMSqliteStoreTest, RecordsRoundTripEveryValueKind) {
  auto store = openWithTable();
  const Record full{{"name", Object("a")},
                    {"count", Object::integer(std::numeric_limits<int64_t>::min())},
                    {"score", Object::number(2.5)},
                    {"payload", Object::data(std::string_view("\x00\x01\xff", 3))}};
  ASSERT_TRUE(store->upsertRecord(full, "t", nullptr));
  ASSERT_TRUE(store->upsertRecord(
      {{"name", Object("b")}, {"count", Object::boolean(true)}, {"score", Object::null()}, {"payload", Object::data("")}},
      "t", nullptr));
  // Upsert replaces a row with the same key.
  ASSERT_TRUE(store->upsertRecord({{"name", Object("c")}, {"count", Object::integer(1)}}, "t", nullptr));
  ASSERT_TRUE(store->upsertRecord({{"name", Object("c")}, {"count", Object::integer(2)}}, "t", nullptr));

  APMMonitorCapture capture;
  Error error;
  auto rows = store->recordsForQuery("SELECT name, count, score, payload FROM t WHERE name >= ? ORDER BY name",
                                     {Object("a")}, &error);
  ASSERT_TRUE(rows) << description(error);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(rows->at(0), full);
  EXPECT_TRUE(rows->at(0).at("count").asNumber()->isInteger());
  EXPECT_TRUE(rows->at(0).at("score").asNumber()->isFloating());
  // A boolean binds as 1; a zero-length blob comes back without its key, with a warning.
  EXPECT_EQ(rows->at(1), (Record{{"name", Object("b")}, {"count", Object::integer(1)}, {"score", Object::null()}}));
  ASSERT_EQ(capture.entriesWithCode(34004).size(), 1u);
  EXPECT_EQ(capture.entriesWithCode(34004)[0].contexts, (Array{Object("payload")}));
  EXPECT_EQ(rows->at(2).at("count"), Object::integer(2));
  EXPECT_EQ(shell("SELECT name, count, typeof(score), hex(payload) FROM t ORDER BY name;"),
            "a|-9223372036854775808|real|0001FF\nb|1|null|\nc|2|null|\n");

  // The cached statement answers afresh for other parameters.
  rows = store->recordsForQuery("SELECT name, count, score, payload FROM t WHERE name >= ? ORDER BY name",
                                {Object("c")}, nullptr);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
}

TEST_F(APMSqliteStoreTest, RefusedValueKinds) {
  auto store = openWithTable();
  APMMonitorCapture capture;
  Error error;
  // An upsert refuses without an error object, an update with code 1; neither writes.
  EXPECT_FALSE(store->upsertRecord({{"name", Object("a")}, {"score", Object::date(1.0)}}, "t", &error));
  EXPECT_EQ(error.code(), 0);
  EXPECT_EQ(capture.entriesWithCode(34020).size(), 1u);
  ASSERT_TRUE(store->upsertRecord({{"name", Object("a")}}, "t", nullptr));
  EXPECT_FALSE(store->updateRecord({{"score", Object(Array{})}}, "t", "name", Object("a"), &error));
  EXPECT_EQ(error.code(), 1);
  EXPECT_EQ(description(error), "Failed to bind parameter of unexpected type to update statement");
  EXPECT_EQ(capture.entriesWithCode(34021).size(), 1u);
  EXPECT_EQ(shell("SELECT count(*), count(score) FROM t;"), "1|0\n");
}

TEST_F(APMSqliteStoreTest, UpdatesDeletesCountsAndIncrements) {
  auto store = openWithTable();
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_TRUE(store->upsertRecord({{"name", Object(name)}, {"count", Object::integer(1)}}, "t", nullptr));
  }
  Error error;
  EXPECT_TRUE(store->updateRecord({{"score", Object::number(0.5)}}, "t", "name", Object("b"), &error));
  EXPECT_FALSE(store->updateRecord({{"score", Object::number(0.5)}}, "t", "name", std::nullopt, &error));
  EXPECT_EQ(description(error), "Nil column value for update");
  EXPECT_TRUE(store->increaseColumn("count", 41, "t", "name = ?", {Object("a")}, &error));
  EXPECT_TRUE(store->updateAllRecordsInTableWithName("t", "payload", Object::data("p"), &error));
  EXPECT_EQ(shell("SELECT name, count, score, payload FROM t ORDER BY name;"), "a|42||p\nb|1|0.5|p\nc|1||p\n");

  // Only INTEGER columns (any case) can be increased.
  EXPECT_FALSE(store->increaseColumn("score", 1, "t", "1", {}, &error));
  EXPECT_EQ(description(error), "Column type is not integer.");
  EXPECT_FALSE(store->increaseColumn("missing", 1, "t", "1", {}, &error));
  EXPECT_EQ(description(error), "Invalid column or table name");

  EXPECT_EQ(store->rowCountForTableWithName("t", nullptr), 3);
  EXPECT_EQ(store->rowCountForTableWithName("t", "count", Object::integer(1), nullptr), 2);
  EXPECT_EQ(store->deleteRecordsFromTableWithName("t", "count < ?", {Object::integer(10)}, nullptr), 2);
  EXPECT_TRUE(store->deleteRecordFromTableWithName("t", "name", Object("nobody"), nullptr));
  EXPECT_EQ(store->rowCountForTableWithName("t", nullptr), 1);
  EXPECT_TRUE(store->deleteAllRecordsFromTableWithName("t", nullptr));
  EXPECT_EQ(store->rowCountForTableWithName("t", nullptr), 0);
}

// A write with integer parameters binds them in order through the statement cache: the same
// statement serves every call, parameters given no value read as NULL, a failing step is the
// statement's error and leaves the statement usable, and nothing runs without parameters.
TEST_F(APMSqliteStoreTest, IntegerWritesBindInOrderThroughTheCache) {
  auto store = openWithTable();
  ASSERT_TRUE(store->executeSQL("INSERT INTO t (name, count, score) VALUES ('a', 1, 2), ('b', 1, 2)", nullptr));
  constexpr const char* kUpdate = "UPDATE t SET count = ?, score = ? WHERE rowid = ?";
  struct Case {
    const char* name;
    std::vector<int64_t> values;
    bool ok;
    const char* message;  // the error's description, when it fails
    const char* rows;
  };
  const Case cases[] = {
      {"all bound", {7, -3, 1}, true, "", "a|7|-3.0\nb|1|2.0\n"},
      {"wide values", {INT64_MAX, INT64_MIN, 2}, true, "", "a|7|-3.0\nb|9223372036854775807|-9.22337203685478e+18\n"},
      {"fewer values than parameters", {5}, true, "", "a|7|-3.0\nb|9223372036854775807|-9.22337203685478e+18\n"},
      {"no values", {}, false, "Received empty parameters", "a|7|-3.0\nb|9223372036854775807|-9.22337203685478e+18\n"},
      {"again after a refusal", {8, 9, 1}, true, "", "a|8|9.0\nb|9223372036854775807|-9.22337203685478e+18\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error error;
    EXPECT_EQ(store->executeSQLWithIntegers(kUpdate, c.values, &error), c.ok);
    if (!c.ok) {
      EXPECT_EQ(description(error), c.message);
    }
    EXPECT_EQ(shell("SELECT name, count, score FROM t ORDER BY name;"), c.rows);
  }
  // One prepared statement for every call: the cache hands out the same one.
  sqlite3_stmt* cached = store->statementForQuery(kUpdate, {Object::integer(0), Object::integer(0), Object::integer(0)},
                                                  nullptr);
  ASSERT_TRUE(cached);
  store->cleanUpStatement(cached, kUpdate);
  ASSERT_TRUE(store->executeSQLWithIntegers(kUpdate, std::vector<int64_t>{1, 1, 1}, nullptr));
  EXPECT_EQ(store->statementForQuery(kUpdate, {Object::integer(0), Object::integer(0), Object::integer(0)}, nullptr),
            cached);
  store->cleanUpStatement(cached, kUpdate);

  // A step that fails (a name taken) is the statement's error; the next call runs again.
  constexpr const char* kInsert = "INSERT INTO t (name, count) VALUES (?, ?)";
  Error error;
  const int64_t named[] = {10, 11};
  const int64_t taken[] = {10, 12};
  const int64_t other[] = {12, 13};
  EXPECT_TRUE(store->executeSQLWithIntegers(kInsert, named, nullptr));
  EXPECT_FALSE(store->executeSQLWithIntegers(kInsert, taken, &error));
  EXPECT_NE(description(error).find("\"execute statement\""), std::string::npos) << description(error);
  EXPECT_TRUE(store->executeSQLWithIntegers(kInsert, other, nullptr));
  EXPECT_EQ(shell("SELECT name, count FROM t WHERE count BETWEEN 10 AND 20 ORDER BY name;"), "10|11\n12|13\n");

  store->closeDatabase();
  EXPECT_FALSE(store->executeSQLWithIntegers(kInsert, named, &error));
  EXPECT_EQ(description(error), "Execute SQL failed. Database not open.");
}

TEST_F(APMSqliteStoreTest, QueriesMustBeSelects) {
  auto store = openWithTable();
  for (const char* query : {" SELECT 1", "PRAGMA table_info(t)", "DELETE FROM t"}) {
    Error error;
    EXPECT_FALSE(store->recordsForQuery(query, {}, &error)) << query;
    EXPECT_EQ(description(error), "Received invalid select query");
  }
  auto rows = store->recordsForQuery("sElEcT 1 AS one", {}, nullptr);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<Record>{{{"one", Object::integer(1)}}}));
}

TEST_F(APMSqliteStoreTest, FilterStopsTheScan) {
  auto store = openWithTable();
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(store->upsertRecord({{"name", Object(name)}}, "t", nullptr));
  std::vector<int32_t> counts;
  auto rows = store->recordsForQuery("SELECT name FROM t ORDER BY name", {}, nullptr,
                                     [&counts](int32_t accepted, const Record& row) {
                                       counts.push_back(accepted);
                                       return row.at("name") != Object("b");
                                     });
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<Record>{{{"name", Object("a")}}}));
  EXPECT_EQ(counts, (std::vector<int32_t>{0, 1}));

  APMMonitorCapture capture;
  rows = store->recordsForQuery("SELECT name FROM t", {}, nullptr, [](int32_t, const Record&) { return false; });
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(capture.entriesWithCode(34005).size(), 1u);

  Error error;
  EXPECT_FALSE(store->recordsForQuery("SELECT name FROM t", {}, &error, APMSqliteStore::RowFilter()));
  EXPECT_EQ(description(error), "Received empty filter for selecting records");
}

// A step that fails is an error, never an empty or a shortened answer: on the first row, in the
// middle of the rows, and when the file cannot be read.
TEST_F(APMSqliteStoreTest, FailingStepIsAnErrorNotAnEmptyResult) {
  // Files keep the file system they were opened through.
  auto faulting = installFaulting();
  auto store = openWithTable();
  ASSERT_TRUE(store->upsertRecord({{"name", Object("a")}, {"count", Object::integer(1)}}, "t", nullptr));
  ASSERT_TRUE(store->upsertRecord({{"name", Object("b")}, {"count", Object::integer(2)}}, "t", nullptr));
  ASSERT_TRUE(store->upsertRecord(
      {{"name", Object("c")}, {"count", Object::integer(std::numeric_limits<int64_t>::min())}}, "t", nullptr));

  struct Case {
    const char* name;
    const char* query;
    bool readFault;
  };
  const Case cases[] = {
      {"first row", "SELECT abs(count) AS v FROM t WHERE name = 'c'", false},
      {"third row", "SELECT abs(count) AS v FROM t ORDER BY name", false},
      {"unreadable file", "SELECT count AS v FROM t ORDER BY name", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.readFault) {
      faulting->addFault(Op::kRead, EIO);
      dropPageCache(store->sqliteHandle());
    }
    Error error;
    EXPECT_FALSE(store->recordsForQuery(c.query, {}, &error));
    EXPECT_FALSE(store->recordsForQuery(c.query, {}, nullptr));
    EXPECT_EQ(error.code(), 3);
    EXPECT_NE(description(error).find("Database operation \"query records\" failed"), std::string::npos)
        << description(error);
    faulting->clearFaults();
    // The store is usable afterwards.
    EXPECT_EQ(store->rowCountForTableWithName("t", nullptr), 3);
  }
}

// A cached statement comes back bound only with what its caller gives: a value of a refused kind
// and a parameter without a value are NULL, whatever the statement held before.
TEST_F(APMSqliteStoreTest, RebindingLeavesNothingOfTheLastBinding) {
  auto store = open();
  ASSERT_TRUE(store);
  const std::string sql = "SELECT ?, ?";
  struct Case {
    const char* name;
    Array values;
    bool ok;
    std::vector<int> types;  // of the two result columns
  };
  const std::vector<Case> cases = {
      {"all given", {Object::integer(3), Object("x")}, true, {SQLITE_INTEGER, SQLITE_TEXT}},
      {"one missing", {Object::integer(3)}, true, {SQLITE_INTEGER, SQLITE_NULL}},
      {"refused kind", {Object::integer(3), Object::date(1.0)}, false, {SQLITE_INTEGER, SQLITE_NULL}},
      {"refused first", {Object(Array{}), Object("x")}, false, {SQLITE_NULL, SQLITE_TEXT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sqlite3_stmt* statement = store->statementForQuery(sql, {Object::integer(1), Object::integer(2)}, nullptr);
    ASSERT_TRUE(statement);
    // Bound again without a clean-up in between, the way a caller may bind its own values.
    Error error;
    EXPECT_EQ(store->bindValues(c.values, statement, &error), c.ok);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_type(statement, 0), c.types[0]);
    EXPECT_EQ(sqlite3_column_type(statement, 1), c.types[1]);
    store->cleanUpStatement(statement, sql);
    // Handed back, it is the cached one, kept with no bindings.
    EXPECT_EQ(store->statementForQuery(sql, nullptr), statement);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_type(statement, 0), SQLITE_NULL);
    store->cleanUpStatement(statement, sql);
  }
}

// A write's text and blob values are stored as given, and the cached statement keeps nothing of
// them once the write is done: the values are gone by then, and so must be every binding to them.
TEST_F(APMSqliteStoreTest, AWriteKeepsNoBindingToItsValues) {
  auto store = openWithTable();
  ASSERT_TRUE(store);
  const std::string sql = "INSERT INTO t (name, payload) VALUES (?, ?)";
  const std::vector<std::pair<std::string, std::string>> rows = {
      {std::string(40, 'a'), std::string(300, 'x')}, {"b", ""}, {std::string(5000, 'c'), std::string(1, '\0')}};
  for (const auto& [name, payload] : rows) {
    auto values = std::make_unique<Array>(Array{Object(name), Object::data(payload)});
    ASSERT_TRUE(store->executeSQL(sql, *values, nullptr));
    values.reset();
    sqlite3_stmt* statement = store->statementForQuery(sql, nullptr);
    ASSERT_TRUE(statement);
    char* expanded = sqlite3_expanded_sql(statement);
    ASSERT_TRUE(expanded);
    EXPECT_STREQ(expanded, "INSERT INTO t (name, payload) VALUES (NULL, NULL)");
    sqlite3_free(expanded);
    store->cleanUpStatement(statement, sql);
  }
  EXPECT_EQ(shell("SELECT length(name), length(payload), hex(substr(payload, 1, 2)) FROM t ORDER BY rowid;"),
            "40|300|7878\n1|0|\n5000|1|00\n");
}

// Handing a cached statement back under another cached text is noticed (34016) and still resets
// it; a statement without a cache entry is finalised, leaving the cached ones alone.
TEST_F(APMSqliteStoreTest, CleanUpMatchesTheStatementToItsText) {
  auto store = open();
  ASSERT_TRUE(store);
  APMMonitorCapture capture;
  const std::string first = "SELECT ?";
  const std::string second = "SELECT ? + 1";
  sqlite3_stmt* a = store->statementForQuery(first, {Object::integer(1)}, nullptr);
  sqlite3_stmt* b = store->statementForQuery(second, {Object::integer(1)}, nullptr);
  ASSERT_TRUE(a && b && a != b);
  ASSERT_EQ(sqlite3_step(a), SQLITE_ROW);
  store->cleanUpStatement(a, second);
  EXPECT_EQ(capture.entriesWithCode(34016).size(), 1u);
  // Reset: it can run again from the start.
  ASSERT_EQ(sqlite3_step(a), SQLITE_ROW);
  store->cleanUpStatement(a, first);
  store->cleanUpStatement(b, second);
  EXPECT_EQ(capture.entriesWithCode(34016).size(), 1u);

  sqlite3_stmt* uncached = store->statementForQuery("SELECT 1 WHERE 1", nullptr);
  ASSERT_TRUE(uncached);
  store->cleanUpStatement(uncached, "SELECT 1 WHERE 1");
  EXPECT_EQ(store->statementForQuery(first, {Object::integer(5)}, nullptr), a);
  ASSERT_EQ(sqlite3_step(a), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(a, 0), 5);
  store->cleanUpStatement(a, first);
  EXPECT_EQ(capture.entriesWithCode(34016).size(), 1u);
}

// The cache answers by the text, wherever the caller keeps it: the same bytes at another address
// find the same statement, and other bytes at an address (and length) that served before, as a
// buffer used again holds them, find their own statement, never the last one found there. A
// connection closed and opened again prepares its statements afresh.
TEST_F(APMSqliteStoreTest, TheCacheAnswersByTheTextWhereverItLies) {
  auto store = openWithTable();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->executeSQL("INSERT INTO t (name, count, score) VALUES ('a', 0, 0)", nullptr));
  char buffer[64] = {};
  const auto place = [&buffer](const std::string& text) {
    std::memcpy(buffer, text.data(), text.size());
    return std::string_view(buffer, text.size());
  };
  const auto number = [&store](std::string_view sql) {
    const auto answer = store->numberForQuery(sql, {Object::integer(5)}, nullptr);
    return answer && answer->isNumber() ? answer->asNumber()->int64Value() : int64_t{-1};
  };
  const std::string elsewhere = "SELECT ? * 3";
  struct Step {
    const char* name;
    std::function<std::string_view()> text;
    std::function<void()> before;
    int64_t expected;
  };
  const std::vector<Step> steps = {
      {"a text in a buffer", [&] { return place("SELECT ? + 1"); }, nullptr, 6},
      {"the same text in the same place", [&] { return place("SELECT ? + 1"); }, nullptr, 6},
      {"another text of the same length in the same place", [&] { return place("SELECT ? * 3"); }, nullptr, 15},
      {"the first text back in that place", [&] { return place("SELECT ? + 1"); }, nullptr, 6},
      {"the second text kept elsewhere", [&] { return std::string_view(elsewhere); }, nullptr, 15},
      {"a shorter text from the same place", [&] { return place("SELECT ? + 1").substr(0, 8); }, nullptr, 5},
      {"the first text after the connection closed and opened again", [&] { return place("SELECT ? + 1"); },
       [&] {
         store->closeDatabase();
         ASSERT_TRUE(store->openAndValidateDatabase(nullptr));
       },
       6},
      {"the second text on the new connection", [&] { return place("SELECT ? * 3"); }, nullptr, 15},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.before) step.before();
    const std::string_view sql = step.text();
    EXPECT_EQ(number(sql), step.expected);
    // Found in the cache again, the same statement as the one made for those bytes elsewhere.
    const std::string copy(sql);
    sqlite3_stmt* here = store->statementForQuery(sql, {Object::integer(1)}, nullptr);
    ASSERT_TRUE(here);
    // A statement of the open connection, made from these bytes.
    bool ofTheConnection = false;
    for (sqlite3_stmt* each = sqlite3_next_stmt(store->sqliteHandle(), nullptr); each;
         each = sqlite3_next_stmt(store->sqliteHandle(), each)) {
      ofTheConnection = ofTheConnection || each == here;
    }
    ASSERT_TRUE(ofTheConnection);
    EXPECT_EQ(std::string(sqlite3_sql(here)), std::string(sql));
    store->cleanUpStatement(here, sql);
    EXPECT_EQ(store->statementForQuery(copy, {Object::integer(1)}, nullptr), here);
    store->cleanUpStatement(here, copy);
  }

  // Integer writes too: each text of the buffer updates its own column.
  EXPECT_TRUE(store->executeSQLWithIntegers(place("UPDATE t SET count = ? WHERE name = 'a'"), {{7}}, nullptr));
  EXPECT_TRUE(store->executeSQLWithIntegers(place("UPDATE t SET score = ? WHERE name = 'a'"), {{9}}, nullptr));
  EXPECT_TRUE(store->executeSQLWithIntegers(place("UPDATE t SET count = ? WHERE name = 'a'"), {{8}}, nullptr));
  store->closeDatabase();
  EXPECT_EQ(shell("SELECT count, score FROM t;"), "8|9.0\n");
}

// What was read inside a transaction is known only until it ends by hand or the schema changes:
// those statements, in any case and after leading blanks, move the undo generation; the writes,
// reads and savepoint statements of a transaction do not (RELEASE shares ROLLBACK's first letter).
// The rollback generation moves only with a rollback or a schema change: an answer kept across
// this connection's own commits stays.
TEST_F(APMSqliteStoreTest, StatementsThatEndWhatWasKnownMoveTheUndoGeneration) {
  auto store = openWithTable();
  ASSERT_TRUE(store);
  const struct {
    const char* sql;
    bool moves;
    bool undoes;
  } cases[] = {
      {"BEGIN TRANSACTION", true, false},
      {"SAVEPOINT s", false, false},
      {"INSERT INTO t (name) VALUES ('a')", false, false},
      {"UPDATE t SET count = 1", false, false},
      {"RELEASE s", false, false},
      {"SAVEPOINT s", false, false},
      {"DELETE FROM t", false, false},
      {"  \n\trollback TO s", true, true},
      {"release s", false, false},
      {"ANALYZE", false, false},
      {"Commit", true, false},
      {"create TABLE u (v)", true, true},
      {"ALTER TABLE u ADD COLUMN w", true, true},
      {"REINDEX", false, false},
      {"DrOp TABLE u", true, true},
      {"begin", true, false},
      {"INSERT INTO t (name) VALUES ('b')", false, false},
      {"ROLLBACK", true, true},
      {"begin", true, false},
      {"END", true, false},
  };
  for (const auto& c : cases) {
    const uint64_t before = store->undoGeneration();
    const uint64_t rollbacksBefore = store->rollbackGeneration();
    ASSERT_TRUE(store->executeSQL(c.sql, {}, nullptr)) << c.sql;
    EXPECT_EQ(store->undoGeneration() != before, c.moves) << c.sql;
    EXPECT_EQ(store->rollbackGeneration() != rollbacksBefore, c.undoes) << c.sql;
  }
  // A rollback SQLite makes on its own is heard through its hook, and one asked for by the store
  // is counted whether or not a transaction was open.
  for (const bool open : {true, false}) {
    if (open) {
      ASSERT_TRUE(store->beginTransaction());
    }
    const uint64_t rollbacksBefore = store->rollbackGeneration();
    store->rollbackTransaction();
    EXPECT_NE(store->rollbackGeneration(), rollbacksBefore) << open;
  }
}

TEST_F(APMSqliteStoreTest, NumberForQuery) {
  auto store = openWithTable();
  Error error;
  // MAX over an empty table is SQL NULL: an answer, not a failure.
  std::optional<Object> max = store->numberForQuery("SELECT MAX(count) FROM t", {}, &error);
  ASSERT_TRUE(max);
  EXPECT_TRUE(max->isNull());
  EXPECT_EQ(error.code(), 0);

  ASSERT_TRUE(store->upsertRecord({{"name", Object("a")}, {"count", Object::integer(7)}}, "t", nullptr));
  EXPECT_EQ(store->numberForQuery("SELECT MAX(count) FROM t WHERE name = ?", {Object("a")}, nullptr),
            Object::integer(7));
  EXPECT_FALSE(store->numberForQuery("SELECT name FROM t", {}, &error));
  EXPECT_EQ(description(error), "Found result that was not numeric");
  EXPECT_FALSE(store->numberForQuery("SELECT count FROM t WHERE name = 'nobody'", {}, &error));
  EXPECT_NE(description(error).find("\"query numeric result\""), std::string::npos);
  EXPECT_FALSE(store->numberForQuery("SELECT count FROM t WHERE name = ?", {}, &error));
  EXPECT_EQ(description(error), "Received empty parameters");
}

TEST_F(APMSqliteStoreTest, TableInspectionAndMaintenance) {
  auto store = openWithTable();
  ASSERT_TRUE(store->upsertRecord({{"name", Object("a")}}, "t", nullptr));
  EXPECT_EQ(store->tableExists("t", nullptr), true);
  EXPECT_EQ(store->tableExists("missing", nullptr), false);
  EXPECT_EQ(store->columnsForTableWithName("t", nullptr),
            (std::vector<std::string>{"name", "count", "score", "payload"}));
  EXPECT_EQ(store->columnInfoForTableWithName("t", nullptr),
            (std::map<std::string, std::string>{
                {"name", "TEXT"}, {"count", "INTEGER"}, {"score", "REAL"}, {"payload", "BLOB"}}));
  EXPECT_EQ(store->columnInfoForTableWithName("missing", nullptr), (std::map<std::string, std::string>{}));

  EXPECT_TRUE(store->createEmptyTable("t_copy", "t", nullptr));
  EXPECT_TRUE(store->copyContentsFromTable("t", "t_copy", nullptr));
  EXPECT_TRUE(store->renameTable("t_copy", "t_moved", nullptr));
  EXPECT_EQ(store->rowCountForTableWithName("t_moved", nullptr), 1);
  EXPECT_TRUE(store->dropTableWithName("t_moved", nullptr));
  EXPECT_EQ(store->tableExists("t_moved", nullptr), false);

  Error error;
  EXPECT_FALSE(store->renameTable("t", "t", &error));
  EXPECT_EQ(description(error), "Received duplicate name for rename table");
  EXPECT_FALSE(store->copyContentsFromTable("t", "t", &error));
  EXPECT_EQ(description(error), "Received duplicate name for copy table");
}

// ---- transactions ----

TEST_F(APMSqliteStoreTest, TransactionCommitsOnlyWhenTheBlockSucceeds) {
  auto store = openWithTable();
  ASSERT_TRUE(store->upsertRecord({{"name", Object("kept")}}, "t", nullptr));
  const std::string before = fileBytes(path_);

  Error error;
  EXPECT_FALSE(store->performTransactionWithError(&error, [&] {
    EXPECT_TRUE(store->upsertRecord({{"name", Object("no")}}, "t", nullptr));
    EXPECT_TRUE(store->deleteRecordFromTableWithName("t", "name", Object("kept"), nullptr));
    return false;
  }));
  EXPECT_EQ(error.code(), 3);
  EXPECT_EQ(description(error), "Transaction failed");
  EXPECT_TRUE(fileBytes(path_) == before) << "the file changed";

  EXPECT_THROW(store->performTransactionWithError(&error,
                                                  [&]() -> bool {
                                                    store->upsertRecord({{"name", Object("thrown")}}, "t", nullptr);
                                                    throw platform::Exception("TestException", "block threw");
                                                  }),
               platform::Exception);
  EXPECT_TRUE(fileBytes(path_) == before) << "the file changed";

  // Transactions do not nest.
  Error nested;
  EXPECT_TRUE(store->performTransactionWithError(&error, [&] {
    EXPECT_FALSE(store->performTransactionWithError(&nested, [] { return true; }));
    return store->upsertRecord({{"name", Object("yes")}}, "t", nullptr);
  }));
  EXPECT_EQ(description(nested), "Failed to begin transaction");
  EXPECT_EQ(shell("SELECT group_concat(name) FROM (SELECT name FROM t ORDER BY name);"), "kept,yes\n");
}

// A commit that fails is rolled back: nothing of the block stays and the connection takes the
// next transaction.
TEST_F(APMSqliteStoreTest, FailedCommitIsRolledBack) {
  struct Case {
    const char* name;
    Op op;
    int errnoValue;
  };
  const Case cases[] = {{"full disk", Op::kWrite, ENOSPC}, {"sync fails", Op::kSync, EIO}};
  // Files keep the file system they were opened through (the write-ahead log stays open).
  auto faulting = installFaulting();
  auto store = openWithTable();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error error;
    EXPECT_FALSE(store->performTransactionWithError(&error, [&] {
      EXPECT_TRUE(store->upsertRecord({{"name", Object("lost")}}, "t", nullptr));
      faulting->addFault(c.op, c.errnoValue);
      return true;
    }));
    EXPECT_EQ(description(error), "Failed to end transaction");
    EXPECT_TRUE(APMSqliteStore::isTransientError(error));
    faulting->clearFaults();
    EXPECT_EQ(sqlite3_get_autocommit(store->sqliteHandle()), 1);
    EXPECT_TRUE(store->performTransactionWithError(
        &error, [&] { return store->upsertRecord({{"name", Object(c.name)}}, "t", nullptr); }));
    EXPECT_EQ(store->rowCountForTableWithName("t", "name", Object("lost"), nullptr), 0);
  }
  EXPECT_EQ(shell("PRAGMA integrity_check; SELECT count(*) FROM t;"), "ok\n2\n");
}

// A writer killed at any moment loses nothing it committed and leaves a sound file: each
// transaction of three rows is there entirely or not at all.
TEST_F(APMSqliteStoreTest, KilledWriterLeavesEveryCommittedTransaction) {
  runKilledWriterTrials(
      50, 20261212, 8, [&] { platform::FileSystem::posix()->removeItem(platform::parentPath(path_), nullptr); },
      [&](const std::function<bool(int64_t)>& committed) {
        auto store = APMSqliteStore::initWithDatabasePath(path_, nullptr);
        if (!store || !store->executeSQL("CREATE TABLE t (id INTEGER PRIMARY KEY, payload BLOB NOT NULL)", nullptr)) {
          _exit(2);
        }
        const Object payload = Object::data(std::string(3000, 'p'));
        for (int64_t n = 0;; ++n) {
          bool ok = store->performTransactionWithError(nullptr, [&] {
            for (int64_t k = 0; k < 3; ++k) {
              if (!store->upsertRecord({{"id", Object::integer(n * 3 + k)}, {"payload", payload}}, "t", nullptr)) {
                return false;
              }
            }
            return true;
          });
          if (!ok || !committed(n)) return;
        }
      },
      [&](int64_t committed) {
        Error error;
        auto store = open(&error);
        ASSERT_TRUE(store);
        EXPECT_EQ(error.code(), 0) << error.description();
        auto rows = store->recordsForQuery("SELECT count(*) AS n, max(id) AS last FROM t", {}, nullptr);
        ASSERT_TRUE(rows);
        const int64_t count = rows->at(0).at("n").asNumber()->int64Value();
        EXPECT_GE(count, 3 * (committed + 1));
        EXPECT_EQ(count % 3, 0);
        EXPECT_EQ(rows->at(0).at("last"), Object::integer(count - 1));
        store.reset();
        EXPECT_EQ(shell("PRAGMA integrity_check;"), "ok\n");
      });
}

// ---- a closed store ----

TEST_F(APMSqliteStoreTest, ClosedStoreAnswersDatabaseNotOpen) {
  auto store = openWithTable();
  store->closeDatabase();
  EXPECT_EQ(store->sqliteHandle(), nullptr);
  struct Case {
    const char* message;
    std::function<bool(Error*)> call;
  };
  const Case cases[] = {
      {"Validate database failed. Database not open.", [&](Error* e) { return store->validateDatabaseWithError(e); }},
      {"Execute SQL failed. Database not open.", [&](Error* e) { return store->executeSQL("SELECT 1", e); }},
      {"Upsert record failed. Database not open.",
       [&](Error* e) { return store->upsertRecord({{"name", Object("a")}}, "t", e); }},
      {"Query records failed. Database not open.",
       [&](Error* e) { return store->recordsForQuery("SELECT 1", {}, e).has_value(); }},
      {"Row count failed. Database not open.",
       [&](Error* e) { return store->rowCountForTableWithName("t", e).has_value(); }},
      {"Table exists failed. Database not open.", [&](Error* e) { return store->tableExists("t", e).has_value(); }},
      {"Database not open", [&](Error* e) { return store->performTransactionWithError(e, [] { return true; }); }},
      {"Ensure table failed. Database not open.",
       [&](Error* e) { return store->ensureTableWithName("t", {{"a", "INTEGER"}}, {}, e); }},
  };
  for (const Case& c : cases) {
    Error error;
    EXPECT_FALSE(c.call(&error)) << c.message;
    EXPECT_EQ(error.code(), 2) << c.message;
    EXPECT_EQ(description(error), c.message);
    EXPECT_FALSE(c.call(nullptr)) << c.message;
  }
  APMMonitorCapture capture;
  EXPECT_FALSE(store->lastErrorMessage());
  EXPECT_EQ(capture.entriesWithCode(34022).size(), 1u);
}

}  // namespace

namespace {

// The statement gate hears every statement before it is prepared, handed out or run, whichever
// way it enters the store (cached or not, with values or integers, a query); what the gate writes
// comes before the statement, and a statement the gate refuses fails with its error and runs not.
TEST_F(APMSqliteStoreTest, TheGateHearsEveryStatementFirstAndMayRefuseIt) {
  auto store = openWithTable();
  ASSERT_TRUE(store);
  struct Gate {
    APMSqliteStore* store = nullptr;
    std::vector<std::string> heard;
    bool refuse = false;
    bool writing = false;
  } gate;
  gate.store = store.get();
  // Before every statement that names t, the gate writes a row of its own into t.
  store->setStatementGate(
      [](void* context, std::string_view sql, Error* error) {
        auto& g = *static_cast<Gate*>(context);
        if (g.writing) return true;
        g.heard.emplace_back(sql);
        if (g.refuse) {
          APMSetError(error, 2, "refused by the gate");
          return false;
        }
        g.writing = true;
        const bool written = g.store->executeSQL("INSERT OR REPLACE INTO t (name, count) VALUES ('gate', ?)",
                                                 {Object::integer(static_cast<int64_t>(g.heard.size()))}, nullptr);
        g.writing = false;
        return written;
      },
      &gate);
  struct Case {
    const char* name;
    std::function<bool(APMSqliteStore&)> run;
    const char* sql;
  };
  const Case cases[] = {
      {"uncached statement", [](APMSqliteStore& s) { return s.executeSQL("DELETE FROM t WHERE name = 'x'", nullptr); },
       "DELETE FROM t WHERE name = 'x'"},
      {"cached statement with values, twice",
       [](APMSqliteStore& s) {
         return s.executeSQL("INSERT INTO t (name) VALUES (?)", {Object("a")}, nullptr) &&
                s.executeSQL("DELETE FROM t WHERE name = ?", {Object("a")}, nullptr);
       },
       "DELETE FROM t WHERE name = ?"},
      {"integers", [](APMSqliteStore& s) {
         const int64_t values[] = {3};
         return s.executeSQLWithIntegers("UPDATE t SET score = ? WHERE name = 'gate'", values, nullptr);
       },
       "UPDATE t SET score = ? WHERE name = 'gate'"},
      {"query", [](APMSqliteStore& s) {
         const auto count = s.numberForQuery("SELECT count FROM t WHERE name = 'gate'", {}, nullptr);
         return count && count->asNumber()->int64Value() > 0;
       },
       "SELECT count FROM t WHERE name = 'gate'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = gate.heard.size();
    EXPECT_TRUE(c.run(*store));
    ASSERT_GT(gate.heard.size(), before);
    EXPECT_EQ(gate.heard.back(), c.sql);
    // The gate's own write was there before the statement ran.
    EXPECT_EQ(shell("SELECT count FROM t WHERE name = 'gate';"), std::to_string(gate.heard.size()) + "\n");
  }
  gate.refuse = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("refused: ") + c.name);
    EXPECT_FALSE(c.run(*store));
  }
  Error error;
  EXPECT_FALSE(store->executeSQL("INSERT INTO t (name) VALUES ('refused')", &error));
  EXPECT_EQ(error.code(), 2);
  EXPECT_EQ(error.userInfo().at("NSLocalizedDescription").description(), "refused by the gate");
  EXPECT_FALSE(store->statementForQuery("SELECT name FROM t", &error));
  EXPECT_EQ(shell("SELECT count(*) FROM t WHERE name = 'refused';"), "0\n");
  // Without a gate, statements run as before.
  store->setStatementGate(nullptr, nullptr);
  EXPECT_TRUE(store->executeSQL("INSERT INTO t (name) VALUES ('after')", nullptr));
  EXPECT_EQ(shell("SELECT count(*) FROM t WHERE name = 'after';"), "1\n");
}

}  // namespace
