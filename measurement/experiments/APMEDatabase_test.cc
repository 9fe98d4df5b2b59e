/*
 * Exercises APMEDatabase against a real file: each test opens it through initWithPath, drives the
 * public methods, then reads the file back through the sqlite shell helper (rows in rowid order,
 * or decoded snapshots described as text) and counts logged codes in the monitor capture. The
 * fixture clock is advanced to give rows known timestamps, and platform::now() supplies the
 * activation times, so the expected stamps are fixed numbers. A parameterized suite covers how
 * activation divides one snapshot between the launched and activated tables.
 */
#include "measurement/experiments/APMEDatabase.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMStorePaths.h"
#include "measurement/experiments/APMExperiments_test_util.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/file_system.h"
#include "tests/support/platform_fixture.h"

namespace {

using apme_test::describe;
using apme_test::shell;
using apme_test::snapshot;
using apme_test::storedSnapshots;
using platform::Object;

class APMEDatabaseTest : public vlx::test::PlatformTest {
 protected:
  // The path is built from the file name the class declares, so every test opens, damages and
  // deletes the same file.
  APMEDatabaseTest() : path_(APMMeasurementFilePath(kAPMEDatabaseFileName)) {}

  // gtest's ASSERT macros cannot be used in a function that returns a value, so this only records
  // the failure; callers wrap it in ASSERT_TRUE where a null database must stop the test.
  std::shared_ptr<APMEDatabase> open() {
    auto database = APMEDatabase::initWithPath(path_);
    EXPECT_NE(database, nullptr);
    return database;
  }
  // The shell prints one line per row, with columns joined by '|' and a newline after each line. A
  // NULL prints as nothing, as in "sdk|1767225600.0|\n", and an empty table prints "".
  std::string rows(const std::string& table, const std::string& columns = "sdk_name, timestamp, manually_activated") {
    return shell(path_, "SELECT " + columns + " FROM " + table + " ORDER BY rowid");
  }
  // Keyed by SDK name, so comparisons do not depend on row order; each value is the decoded blob
  // as describe() renders it.
  std::map<std::string, std::string> stored(const std::string& table) {
    std::map<std::string, std::string> described;
    for (const auto& [name, parsed] : storedSnapshots(path_, table)) described[name] = describe(parsed);
    return described;
  }

  std::string path_;
  // Collects the monitor's log entries so that tests can count them by message code.
  APMMonitorCapture capture_;
};

TEST_F(APMEDatabaseTest, CreatesItsThreeTablesWithTheseExactStatements) {
  ASSERT_TRUE(open());
  const std::string columns =
      " ( sdk_name TEXT NOT NULL PRIMARY KEY, snapshotProto BLOB NOT NULL, timestamp REAL NOT NULL, "
      "manually_activated INTEGER)";
  // sqlite_master keeps each CREATE statement as it was written, so any change to a column's name,
  // type, constraint or order fails this comparison.
  EXPECT_EQ(shell(path_, "SELECT name || ': ' || sql FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            "activated_snapshot_table: CREATE TABLE activated_snapshot_table" + columns + "\n" +
                "launched_snapshot_table: CREATE TABLE launched_snapshot_table" + columns + "\n" +
                "pending_snapshot_table: CREATE TABLE pending_snapshot_table" + columns + "\n");
  // Opening again keeps the file as it is.
  ASSERT_TRUE(open());
  // A second open must neither recreate nor duplicate the tables.
  EXPECT_EQ(shell(path_, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "3\n");
}

TEST_F(APMEDatabaseTest, ATableOfAnotherShapeIsDeletedWithTheFileAndTheNextOpenStartsEmpty) {
  // SQLite does not create missing directories, so the folder must exist before the shell writes
  // the file.
  platform::FileSystem::posix()->createDirectories(platform::parentPath(path_), nullptr);
  shell(path_, "CREATE TABLE pending_snapshot_table (sdk_name TEXT NOT NULL PRIMARY KEY, blob_of_old BLOB NOT NULL); "
               "INSERT INTO pending_snapshot_table VALUES ('old', X'00');");
  // Ensuring the pending table fails on the foreign column layout (810004), the whole open fails
  // (810002), and the file is deleted, so the next open starts from an empty database.
  EXPECT_EQ(APMEDatabase::initWithPath(path_), nullptr);
  EXPECT_EQ(capture_.entriesWithCode(kAPMEDatabaseCodeEnsureTableFailed).size(), 1u);
  EXPECT_EQ(capture_.entriesWithCode(kAPMEDatabaseCodeTablesFailed).size(), 1u);
  EXPECT_FALSE(platform::FileSystem::posix()->exists(path_));
  ASSERT_TRUE(open());
  EXPECT_EQ(rows(kAPMEPendingSnapshotTable), "");
}

// A damaged file is replaced by an empty database, and the loss is told in one line naming it.
TEST_F(APMEDatabaseTest, ADamagedFileIsReplacedAndTheLossIsTold) {
  ASSERT_TRUE(open());
  auto files = platform::FileSystem::posix();
  std::string bytes = files->readFile(path_, nullptr).value_or("");
  ASSERT_GE(bytes.size(), 100u);
  // The first 100 bytes hold SQLite's file header; overwriting them makes the file unreadable as a
  // database.
  bytes.replace(0, 100, std::string(100, '!'));
  ASSERT_TRUE(files->writeFile(path_, bytes, false, nullptr));

  ASSERT_TRUE(open());
  // The store replaces the file and logs exactly once, at level 1, with the path and the damaged
  // file's size in bytes.
  const auto lines = capture_.entriesWithCode(kAPMSqliteStoreCodeDamagedDatabaseReplaced);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 1);
  EXPECT_EQ(lines[0].contexts.at(0), Object(path_));
  EXPECT_EQ(lines[0].contexts.at(1), Object::integer(static_cast<int64_t>(bytes.size())));
  EXPECT_EQ(shell(path_, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "3\n");
}

TEST_F(APMEDatabaseTest, AnEmptyPathIsRefused) {
  // An empty path gives no database and exactly one 810000 log.
  EXPECT_EQ(APMEDatabase::initWithPath(""), nullptr);
  EXPECT_EQ(capture_.entriesWithCode(kAPMEDatabaseCodeInvalidPath).size(), 1u);
}

TEST_F(APMEDatabaseTest, PendingSnapshotsAreStoredWithTheirTimeMarkAndBytesThatLibprotobufReads) {
  auto database = open();
  APMESnapshot manual = snapshot("sdk_b", {{4, {{"f", Object::integer(7)}}}});
  manual.setManuallyActivated(true);
  // The manual snapshot is stamped before the clock moves and the automatic one 5 s later, so the
  // rows carry start and start + 5, with marks 1 and 0.
  clock().advance(5);
  const APMESnapshot automatic = snapshot("sdk_a", {{0, {{"s", Object("on")}}}, {9, {{"d", Object::number(2.5)}}}});
  ASSERT_TRUE(database->upsertPendingExperimentSnapshots({manual, automatic}, nullptr));
  EXPECT_EQ(rows(kAPMEPendingSnapshotTable), "sdk_b|1767225600.0|1\nsdk_a|1767225605.0|0\n");
  EXPECT_EQ(stored(kAPMEPendingSnapshotTable),
            (std::map<std::string, std::string>{{"sdk_a", "sdk_a/0:s=on,;9:d=2.500000,;"}, {"sdk_b", "sdk_b/4:f=7,;"}}));

  // One row per SDK: a later snapshot replaces the earlier one.
  ASSERT_TRUE(database->upsertPendingExperimentSnapshots({snapshot("sdk_b", {{5, {}}})}, nullptr));
  // The replacing row of sdk_b now follows sdk_a in rowid order, which is why sdk_a is read first
  // below.
  EXPECT_EQ(stored(kAPMEPendingSnapshotTable).at("sdk_b"), "sdk_b/5:;");
  auto pending = database->fetchAllPendingSnapshots(nullptr);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].SDKName(), "sdk_a");
  EXPECT_DOUBLE_EQ((*pending)[0].timestamp(), 1767225605.0);
  EXPECT_FALSE((*pending)[0].manuallyActivated());
}

// Activation splits a snapshot: experiment 0 goes to the launched table, the others to the
// activated table; the SDK's activated row is always written or deleted.
struct SplitCase {
  // Each case feeds `experiments` both to the pending table and to the activation, and gives the
  // described activated and launched tables expected afterwards.
  const char* name;
  std::vector<apme_test::ExperimentRow> experiments;
  std::map<std::string, std::string> activated;
  std::map<std::string, std::string> launched;
};

class APMEDatabaseSplitTest : public APMEDatabaseTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(APMEDatabaseSplitTest, ActivationSplitsTheSnapshotAndDropsThePendingRow) {
  auto database = open();
  // What an earlier activation left.
  ASSERT_TRUE(database->activateSnapshot(snapshot("sdk", {{0, {{"old", Object::integer(1)}}}, {3, {}}}), 100, nullptr));
  ASSERT_TRUE(database->upsertPendingExperimentSnapshots({snapshot("sdk", GetParam().experiments)}, nullptr));
  const double now = platform::now();
  // The pending row was stamped at or before `now`, so this activation deletes it.
  ASSERT_TRUE(database->activateSnapshot(snapshot("sdk", GetParam().experiments), now, nullptr));
  EXPECT_EQ(stored(kAPMEActivatedSnapshotTable), GetParam().activated);
  EXPECT_EQ(stored(kAPMELaunchedSnapshotTable), GetParam().launched);
  EXPECT_EQ(rows(kAPMEPendingSnapshotTable), "");
  if (!GetParam().activated.empty()) {
    // An activated row is stamped with the activation time, and its manually_activated column is
    // NULL.
    EXPECT_EQ(rows(kAPMEActivatedSnapshotTable), "sdk|1767225600.0|\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, APMEDatabaseSplitTest,
    ::testing::Values(
        SplitCase{"LaunchedAndRunning",
                  {{0, {{"l", Object::integer(1)}}}, {17, {{"a", Object::integer(2)}}}, {23, {{"b", Object("x")}}}},
                  {{"sdk", "sdk/17:a=2,;23:b=x,;"}},
                  {{"sdk", "sdk/0:l=1,;"}}},
        // Experiment 3 stopped: it must not come back after a restart.
        SplitCase{"OnlyLaunched", {{0, {{"l", Object::integer(2)}}}}, {}, {{"sdk", "sdk/0:l=2,;"}}},
        // No experiment 0: the launched row stays as it was.
        SplitCase{"OnlyRunning", {{5, {}}}, {{"sdk", "sdk/5:;"}}, {{"sdk", "sdk/0:old=1,;"}}},
        SplitCase{"Nothing", {}, {}, {{"sdk", "sdk/0:old=1,;"}}}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

// The pending row is stamped after the 60 s advance; activating at now - 1 is earlier than that
// stamp, so the newer pending row survives.
TEST_F(APMEDatabaseTest, ActivationKeepsAPendingRowNewerThanIt) {
  auto database = open();
  clock().advance(60);
  ASSERT_TRUE(database->upsertPendingExperimentSnapshots({snapshot("sdk", {{8, {}}})}, nullptr));
  ASSERT_TRUE(database->activateSnapshot(snapshot("sdk", {{7, {}}}), platform::now() - 1, nullptr));
  EXPECT_EQ(stored(kAPMEPendingSnapshotTable).at("sdk"), "sdk/8:;");
  platform::Error error;
  // A missing snapshot fails with code 1 and this exact description.
  EXPECT_FALSE(database->activateSnapshot(std::nullopt, 1, &error));
  EXPECT_EQ(error.code(), 1);
  EXPECT_EQ(error.localizedDescription(), "Received nil pending snapshot");
}

TEST_F(APMEDatabaseTest, AutomaticActivationMovesOnlyRowsNotKeptForManualActivation) {
  auto database = open();
  APMESnapshot manual = snapshot("manual", {{4, {}}});
  manual.setManuallyActivated(true);
  // The manual row keeps the start time; both automatic rows are stamped start + 30.
  clock().advance(30);
  ASSERT_TRUE(database->upsertPendingExperimentSnapshots(
      {snapshot("auto_a", {{0, {}}, {11, {}}}), manual, snapshot("auto_b", {{12, {}}})}, nullptr));
  // performTransaction commits because the block returns true; auto_a and auto_b move, and the
  // manual row stays pending.
  ASSERT_TRUE(database->performTransaction([&] { return database->activatePendingSnapshotsAutomatically(nullptr); }));
  EXPECT_EQ(rows(kAPMEPendingSnapshotTable, "sdk_name"), "manual\n");
  // Each row is activated with its own time.
  EXPECT_EQ(rows(kAPMEActivatedSnapshotTable), "auto_a|1767225630.0|\nauto_b|1767225630.0|\n");
  EXPECT_EQ(stored(kAPMELaunchedSnapshotTable), (std::map<std::string, std::string>{{"auto_a", "auto_a/0:;"}}));
}

// A row whose blob does not decode is deleted by whichever read meets it, with a log; the other
// rows go on. Nothing is stuck at every start.
TEST_F(APMEDatabaseTest, RowsThatDoNotDecodeAreDeletedAndTheOthersStillServe) {
  auto database = open();
  ASSERT_TRUE(database->upsertPendingExperimentSnapshots({snapshot("good", {{21, {}}})}, nullptr));
  // These hand-written rows cannot be turned into snapshots: 'broken' blobs do not decode, and
  // 'nameless' decodes without an SDK name. The 'kept' row holds a valid snapshot.
  shell(path_,
        "INSERT INTO pending_snapshot_table VALUES ('broken', X'0A05FF', 1767225600.0, 0);"
        "INSERT INTO pending_snapshot_table VALUES ('nameless', X'1200', 1767225600.0, 0);"
        "INSERT INTO activated_snapshot_table VALUES ('broken', X'FFFFFFFF', 1767225600.0, NULL);"
        "INSERT INTO activated_snapshot_table VALUES ('kept', X'0A046B657074', 1767225600.0, NULL);");
  ASSERT_TRUE(database->performTransaction([&] { return database->activatePendingSnapshotsAutomatically(nullptr); }));
  // Both bad pending rows are deleted (two 810008 logs), and 'good' is still activated.
  EXPECT_EQ(rows(kAPMEPendingSnapshotTable), "");
  EXPECT_EQ(capture_.entriesWithCode(kAPMEDatabaseCodeUndecodableRowDeleted).size(), 2u);

  // This read meets the bad activated row, deletes it with a third 810008 log, and returns 'kept'
  // before 'good', because 'good' was written later.
  auto activated = database->fetchAllActivatedSnapshots(nullptr);
  ASSERT_TRUE(activated);
  std::vector<std::string> names;
  for (const auto& snapshot : *activated) names.push_back(snapshot.SDKName());
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "good"}));
  EXPECT_EQ(rows(kAPMEActivatedSnapshotTable, "sdk_name"), "kept\ngood\n");
  EXPECT_EQ(capture_.entriesWithCode(kAPMEDatabaseCodeUndecodableRowDeleted).size(), 3u);
}

TEST_F(APMEDatabaseTest, ActivatedRowsAgeOutAfterThreeDays) {
  auto database = open();
  const double now = platform::now();
  // The cutoff is inclusive: a row exactly 259200 s old is deleted, and one 259199 s old stays.
  ASSERT_TRUE(database->activateSnapshot(snapshot("exactly_old", {{1, {}}}), now - 259200, nullptr));
  ASSERT_TRUE(database->activateSnapshot(snapshot("just_young", {{2, {}}}), now - 259199, nullptr));
  ASSERT_TRUE(database->activateSnapshot(snapshot("fresh", {{0, {}}, {3, {}}}), now, nullptr));
  // A snapshot holding only experiment 0 writes no activated row, and its launched row is never
  // aged out.
  ASSERT_TRUE(database->activateSnapshot(snapshot("launched_only_old", {{0, {}}}), now - 400000, nullptr));
  ASSERT_TRUE(database->deleteStaleActivatedSnapshots(nullptr));
  EXPECT_EQ(rows(kAPMEActivatedSnapshotTable, "sdk_name"), "just_young\nfresh\n");
  // Launched experiments do not age.
  EXPECT_EQ(rows(kAPMELaunchedSnapshotTable, "sdk_name"), "fresh\nlaunched_only_old\n");
}

TEST_F(APMEDatabaseTest, DeletesByTableAndResets) {
  auto database = open();
  ASSERT_TRUE(database->activateSnapshot(snapshot("sdk", {{0, {}}, {1, {}}}), platform::now(), nullptr));
  ASSERT_TRUE(database->upsertPendingExperimentSnapshots({snapshot("sdk", {{2, {}}})}, nullptr));
  platform::Error error;
  // An empty name fails before any table is touched.
  EXPECT_FALSE(database->deleteActivatedExperimentsOfSDKName("", &error));
  EXPECT_EQ(error.localizedDescription(), "Received empty SDK Name");
  ASSERT_TRUE(database->deleteActivatedExperimentsOfSDKName("sdk", nullptr));
  // Deleting the activated row leaves the SDK's launched row in place.
  EXPECT_EQ(rows(kAPMEActivatedSnapshotTable), "");
  EXPECT_EQ(rows(kAPMELaunchedSnapshotTable, "sdk_name"), "sdk\n");
  ASSERT_TRUE(database->deleteLaunchedExperimentSDKName("sdk", nullptr));
  EXPECT_EQ(rows(kAPMELaunchedSnapshotTable), "");

  // reset drops the pending row written earlier and recreates all three tables; the object stays
  // usable, as the next write shows.
  database->reset();
  EXPECT_EQ(rows(kAPMEPendingSnapshotTable), "");
  EXPECT_EQ(shell(path_, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "3\n");
  ASSERT_TRUE(database->upsertPendingExperimentSnapshots({snapshot("after", {{2, {}}})}, nullptr));
  database->closeAndDelete();
  // closeAndDelete removes the file itself.
  EXPECT_FALSE(platform::FileSystem::posix()->exists(path_));
}

}  // namespace
