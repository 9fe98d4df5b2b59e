/*
 * Exercises APMDatabase against a real SQLite file at path_. Each fixture test opens the database
 * through open(), then checks the file directly with shell() queries, whose rows come back as
 * pipe-separated lines. The tests cover creation, migration of an older file, recovery from
 * damaged or unusable files, transient failures, transactions, reset, daily counters, upsert
 * limits and turning rows into values. Some tests write the midnight offset into the shared
 * persisted config before reading day indexes. Others inject file-system faults, or capture
 * monitor entries to count the codes that were logged.
 */
#include "measurement/storage/APMDatabase.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/storage/APMSqliteStore_test_util.h"
#include "measurement/storage/APMValue.h"
#include "platform/foundation/app_container.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/random.h"

namespace {

using platform::Error;
using platform::Object;
using Op = platform::FaultingFileSystem::Operation;
using Record = APMDatabase::Record;

// The tables of a new database as SQLite keeps them: each CREATE statement with the columns that
// were added to it, and raw_events as rebuilt with a REAL timestamp.
const char* const kFreshSchema =
    "app_metadata|CREATE TABLE app_metadata ( last_bundle_index INTEGER NOT NULL, last_bundle_end_timestamp REAL NOT "
    "NULL, last_bundle_start_timestamp REAL, day INTEGER, daily_conversions_count INTEGER, daily_events_count "
    "INTEGER, daily_public_events_count INTEGER, daily_error_events_count INTEGER, remote_config_data BLOB, "
    "remote_config_timestamp REAL, daily_real_time_conversion_events_count INTEGER, last_delivery_index INTEGER, "
    "daily_real_time_dcu_events_count INTEGER)\n"
    "audience_filter_values|CREATE TABLE audience_filter_values ( audience_id INTEGER NOT NULL PRIMARY KEY, "
    "current_results BLOB, previous_results BLOB)\n"
    "conditional_properties|CREATE TABLE conditional_properties ( name TEXT NOT NULL PRIMARY KEY, origin TEXT NOT "
    "NULL, value BLOB NOT NULL, creation_timestamp REAL NOT NULL, active INTEGER NOT NULL, trigger_timeout REAL NOT "
    "NULL, triggered_timestamp REAL NOT NULL, time_to_live REAL NOT NULL, trigger_event_name TEXT, timed_out_event "
    "BLOB, triggered_event BLOB, expired_event BLOB)\n"
    "event_filters|CREATE TABLE event_filters ( audience_id INTEGER NOT NULL, filter_id INTEGER NOT NULL, event_name "
    "TEXT NOT NULL, data BLOB NOT NULL, session_scoped INTEGER, PRIMARY KEY (audience_id, filter_id))\n"
    "events|CREATE TABLE events ( name TEXT NOT NULL PRIMARY KEY, lifetime_count INTEGER NOT NULL, "
    "current_bundle_count INTEGER NOT NULL, last_fire_timestamp REAL NOT NULL, last_bundled_timestamp REAL, "
    "last_sampled_complex_event_id INTEGER, last_sampling_rate INTEGER, last_exempt_from_sampling INTEGER, "
    "last_bundled_day INTEGER, current_session_count INTEGER)\n"
    "main_event_params|CREATE TABLE main_event_params ( event_id INTEGER NOT NULL PRIMARY KEY, children_to_process "
    "INTEGER NOT NULL, main_event BLOB NOT NULL)\n"
    "odm_values|CREATE TABLE odm_values ( name TEXT NOT NULL PRIMARY KEY, set_timestamp REAL NOT NULL, value TEXT NOT "
    "NULL)\n"
    "property_filters|CREATE TABLE property_filters ( audience_id INTEGER NOT NULL, filter_id INTEGER NOT NULL, "
    "property_name TEXT NOT NULL, data BLOB NOT NULL, session_scoped INTEGER, PRIMARY KEY (audience_id, "
    "filter_id))\n"
    "purchase_transactions|CREATE TABLE purchase_transactions ( fingerprint TEXT NOT NULL PRIMARY KEY)\n"
    "queue|CREATE TABLE queue ( data BLOB NOT NULL, bundle_end_timestamp REAL NOT NULL, is_realtime INTEGER, "
    "retry_count INTEGER)\n"
    "raw_events|CREATE TABLE raw_events ( name TEXT NOT NULL, timestamp REAL NOT NULL, metadata_fingerprint INTEGER "
    "NOT NULL, data BLOB NOT NULL, is_realtime INTEGER)\n"
    "raw_events_metadata|CREATE TABLE raw_events_metadata ( metadata_fingerprint INTEGER NOT NULL PRIMARY KEY, "
    "metadata BLOB NOT NULL)\n"
    "subscriptions|CREATE TABLE subscriptions ( subscription_id TEXT NOT NULL PRIMARY KEY)\n"
    "user_attributes|CREATE TABLE user_attributes ( name TEXT NOT NULL PRIMARY KEY, set_timestamp REAL NOT NULL, "
    "value BLOB NOT NULL, origin TEXT)\n";

// Ordering by name makes the output line up with kFreshSchema, which lists its tables
// alphabetically.
constexpr const char* kSchemaQuery = "SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY name;";
// quote(day) prints a NULL day as the text NULL instead of an empty field, and rowid shows which
// row holds the metadata. A fresh row therefore reads "1|0|0.0|0|0.0|NULL": rowid 1, index 0, end
// timestamp 0.0, delivery index 0, start timestamp 0.0 and no day.
constexpr const char* kAppMetadataQuery =
    "SELECT rowid, last_bundle_index, last_bundle_end_timestamp, last_delivery_index, last_bundle_start_timestamp, "
    "quote(day) FROM app_metadata;";

// An older version's file: app_metadata and user_attributes without their later columns,
// raw_events with an INTEGER timestamp; each with rows.
constexpr const char* kOlderVersionFile =
    "CREATE TABLE app_metadata ( last_bundle_index INTEGER NOT NULL, last_bundle_end_timestamp REAL NOT NULL);"
    "INSERT INTO app_metadata (rowid, last_bundle_index, last_bundle_end_timestamp) VALUES (1, 42, 1700000000.5);"
    "CREATE TABLE raw_events ( name TEXT NOT NULL, timestamp INTEGER NOT NULL, metadata_fingerprint INTEGER NOT NULL, "
    "data BLOB NOT NULL);"
    "INSERT INTO raw_events VALUES ('_e', 1700000000, 7, x'0a0b');"
    "INSERT INTO raw_events VALUES ('_s', 1700000001, 7, x'0c');"
    "CREATE TABLE user_attributes ( name TEXT NOT NULL PRIMARY KEY, set_timestamp REAL NOT NULL, value BLOB NOT NULL);"
    "INSERT INTO user_attributes VALUES ('_fot', 1.5, 100);";

// Tests share one database location and one persisted-config suite, so every open() in a test
// reaches the same file that shell() inspects.
class APMDatabaseTest : public apm_sqlite_test::SqliteTest {
 protected:
  // path_ must equal the path the store opens; the fresh-database test asserts this through
  // databasePath().
  APMDatabaseTest() {
    path_ = platform::joinPath(platform::AppContainer::applicationSupportDirectory(),
                               "Vorlix/Measurement/vorlix-app-measurement.sql");
    config_ = APMPersistedConfig::initWithSuiteName("com.vorlix.tests.database");
  }

  // The busy timeout bounds how long an open waits on a locked file; the fault cases pass 0.05 so
  // a lock that never clears fails quickly.
  std::shared_ptr<APMDatabase> open(Error* error = nullptr, double busyTimeout = APMSqliteStore::kBusyTimeout) {
    return APMDatabase::initWithDatabaseName(kAPMDatabaseName, config_, error, busyTimeout);
  }
  // The parent directory is created first because the script writes the file directly, before any
  // APMDatabase has opened it. The script must produce no output.
  void makeOlderVersionFile() {
    platform::FileSystem::posix()->createDirectories(platform::parentPath(path_), nullptr);
    ASSERT_EQ(shell(kOlderVersionFile), "");
  }

  std::shared_ptr<APMPersistedConfig> config_;
};

// A new file must pass the integrity check, match the fresh schema exactly and hold one metadata
// row with default values.
TEST_F(APMDatabaseTest, FreshDatabaseHoldsExactlyTheSchemaAndTheAppMetadataRow) {
  Error error;
  auto database = open(&error);
  ASSERT_TRUE(database) << error.description();
  EXPECT_EQ(error.code(), 0);
  EXPECT_EQ(database->sqliteStore()->databasePath(), path_);
  EXPECT_EQ(shell("PRAGMA integrity_check;"), "ok\n");
  EXPECT_EQ(shell(kSchemaQuery), kFreshSchema);
  EXPECT_EQ(shell(kAppMetadataQuery), "1|0|0.0|0|0.0|NULL\n");

  // Opening it again changes nothing and keeps the row.
  auto metadata = APMAppMetadata::initWithLastBundleIndex(5, 6, 7.5, 8.5);
  // Writing non-default values before reopening shows that a second open neither recreates the row
  // nor resets it.
  ASSERT_TRUE(database->updateAppMetadata(*metadata, nullptr));
  database.reset();
  database = open(&error);
  ASSERT_TRUE(database);
  EXPECT_EQ(shell(kSchemaQuery), kFreshSchema);
  // The outer optional means the query succeeded, and the inner one means the row exists; both
  // must hold the values just written.
  EXPECT_EQ(database->queryAppMetadata(nullptr), std::optional<std::optional<APMAppMetadata>>(metadata));
}

// Opening the older file must add the missing columns and rebuild raw_events, with the same final
// schema as a fresh database.
TEST_F(APMDatabaseTest, OlderFileGainsItsNewColumnsAndKeepsItsRows) {
  makeOlderVersionFile();
  Error error;
  auto database = open(&error);
  ASSERT_TRUE(database) << error.description();
  EXPECT_EQ(shell(kSchemaQuery), kFreshSchema);
  // typeof shows the INTEGER timestamps are now REAL, the blobs keep their bytes, and the new
  // origin column is NULL for the existing row.
  EXPECT_EQ(shell("SELECT name, typeof(timestamp), timestamp, metadata_fingerprint, hex(data) FROM raw_events "
                  "ORDER BY timestamp; SELECT name, value, quote(origin) FROM user_attributes;"),
            "_e|real|1700000000.0|7|0A0B\n_s|real|1700000001.0|7|0C\n_fot|100|NULL\n");
  auto metadata = database->queryAppMetadata(nullptr);
  ASSERT_TRUE(metadata && *metadata);
  EXPECT_EQ((*metadata)->lastBundleIndex(), 42);
  // The fraction .5 survives migration, so the end timestamp is read back exactly.
  EXPECT_EQ((*metadata)->lastBundleEndTimestamp(), 1700000000.5);
  // last_delivery_index did not exist in the older file, yet it reads as 0.
  EXPECT_EQ((*metadata)->lastDeliveryIndex(), 0);
}

// A garbage file becomes a working empty database; the first attempt's error is still reported.
TEST_F(APMDatabaseTest, GarbageFileIsReplacedByAWorkingEmptyDatabase) {
  // 3000 bytes of 0x7f cannot be a SQLite file, and the stale journal must not be replayed onto
  // the replacement.
  writeFileBytes(path_, std::string(3000, '\x7f'));
  writeFileBytes(path_ + "-journal", "left over");
  Error error;
  auto database = open(&error);
  ASSERT_TRUE(database);
  // The open succeeds, but the error from the first, failed attempt is kept and is still
  // recognised as damage.
  EXPECT_EQ(error.code(), 3);
  EXPECT_TRUE(APMSqliteStore::isDatabaseDamagedError(error));
  EXPECT_EQ(shell("PRAGMA integrity_check;"), "ok\n");
  EXPECT_EQ(shell(kSchemaQuery), kFreshSchema);
  EXPECT_EQ(shell(kAppMetadataQuery), "1|0|0.0|0|0.0|NULL\n");
  // The journal goes together with the damaged file.
  EXPECT_FALSE(platform::FileSystem::current().exists(path_ + "-journal"));
}

// A file that fails for a passing reason is reported and kept with every row; once the cause is
// gone the same file opens and is brought up to date.
TEST_F(APMDatabaseTest, PassingFailureIsReportedAndTheFileKept) {
  // Each case pairs one file-system operation with the errno injected into it.
  struct Case {
    const char* name;
    Op op;
    int errnoValue;
  };
  const Case cases[] = {
      {"I/O error", Op::kRead, EIO},
      {"full disk", Op::kWrite, ENOSPC},
      {"busy lock", Op::kLock, EBUSY},
      {"no permission", Op::kOpen, EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Deleting the whole directory gives each case its own new copy of the older file.
    platform::FileSystem::posix()->removeItem(platform::parentPath(path_), nullptr);
    makeOlderVersionFile();
    // The bytes taken here prove later that the failed opens neither migrated nor deleted the
    // file.
    const std::string before = fileBytes(path_);

    auto faulting = installFaulting();
    faulting->addFault(c.op, c.errnoValue);
    APMMonitorCapture capture;
    Error error;
    // A busy lock that never goes is waited for within the bound, here a short one.
    EXPECT_FALSE(open(&error, 0.05));
    EXPECT_FALSE(open(nullptr, 0.05));
    // Faults are cleared before the checks so that the reopen below runs without them.
    faulting->clearFaults();
    // Only the first open filled error, and it must be classed as transient, unlike the
    // damaged-file case.
    EXPECT_TRUE(APMSqliteStore::isTransientError(error)) << error.description();
    EXPECT_TRUE(fileBytes(path_) == before) << "the file changed";

    // With the cause gone the same file opens, and the count 2 and index 42 confirm that its rows
    // were migrated, not replaced.
    auto database = open(&error);
    ASSERT_TRUE(database) << error.description();
    EXPECT_EQ(shell("SELECT count(*) FROM raw_events; SELECT last_bundle_index FROM app_metadata;"), "2\n42\n");
    platform::FileSystem::install(nullptr);
  }
}

// Tables that cannot be brought into shape for a lasting reason: the file goes (with its
// journal), and the engine's second attempt starts from an empty file.
TEST_F(APMDatabaseTest, UnusableTablesDeleteTheFileForTheNextAttempt) {
  // The extra NOT NULL column owner is one the database cannot supply, so this queue table cannot
  // be kept.
  platform::FileSystem::posix()->createDirectories(platform::parentPath(path_), nullptr);
  ASSERT_EQ(shell("CREATE TABLE queue (data BLOB NOT NULL, bundle_end_timestamp REAL NOT NULL, owner TEXT NOT NULL);"),
            "");
  // An empty journal is enough to check that it is removed along with the file.
  writeFileBytes(path_ + "-journal", "");
  APMMonitorCapture capture;
  Error error;
  EXPECT_FALSE(open(&error));
  // The open fails, with code 2 and the description checked on the next line.
  EXPECT_EQ(error.code(), 2);
  EXPECT_EQ(description(error), "Table contains unknown non-optional columns");
  // The table-specific entry must name queue in its first context; a single entry of code 12002
  // marks the failed initialisation.
  ASSERT_EQ(capture.entriesWithCode(12047).size(), 1u);
  EXPECT_EQ(capture.entriesWithCode(12047)[0].contexts.at(0), Object("queue"));
  ASSERT_EQ(capture.entriesWithCode(12002).size(), 1u);
  EXPECT_EQ(capture.entriesWithCode(12002)[0].message, "Failed to create or validate required database tables (Init)");
  // The file and its journal are deleted so that the next open starts clean.
  EXPECT_FALSE(platform::FileSystem::current().exists(path_));
  EXPECT_FALSE(platform::FileSystem::current().exists(path_ + "-journal"));

  // This second open builds the fresh schema from nothing.
  ASSERT_TRUE(open(&error));
  EXPECT_EQ(shell(kSchemaQuery), kFreshSchema);
}

TEST_F(APMDatabaseTest, TransactionThatAnswersNoOrThrowsLeavesTheFileUnchanged) {
  auto database = open();
  ASSERT_TRUE(database);
  // Every outcome below except the final commit is compared against this snapshot.
  const std::string before = fileBytes(path_);
  // Two writes to different tables, so a rollback has to undo more than one statement.
  auto write = [&] {
    auto metadata = APMAppMetadata::initWithLastBundleIndex(9, 9, 9, 9);
    EXPECT_TRUE(database->updateAppMetadata(*metadata, nullptr));
    EXPECT_TRUE(database->insertDataType({{"fingerprint", Object("f")}}, kAPMPurchaseTransactionsTable, nullptr));
  };

  APMMonitorCapture capture;
  // A block that returns false makes performTransaction fail, leaves the file unchanged and logs
  // exactly one entry of code 12056.
  EXPECT_FALSE(database->performTransaction([&] {
    write();
    return false;
  }));
  EXPECT_TRUE(fileBytes(path_) == before) << "the file changed";
  ASSERT_EQ(capture.entriesWithCode(12056).size(), 1u);
  // rfind with position 0 is a prefix check on the message.
  EXPECT_EQ(capture.entriesWithCode(12056)[0].message.rfind("Transaction failed. Error Domain=", 0), 0u);

  // The exception reaches the caller, and the writes made before it are not kept.
  EXPECT_THROW(database->performTransaction([&]() -> bool {
    write();
    throw platform::Exception("TestException", "thrown inside");
  }),
               platform::Exception);
  EXPECT_TRUE(fileBytes(path_) == before) << "the file changed";

  // Only a block that returns true commits both writes, as the query below confirms.
  EXPECT_TRUE(database->performTransaction([&] {
    write();
    return true;
  }));
  EXPECT_EQ(shell("SELECT last_bundle_index FROM app_metadata; SELECT fingerprint FROM purchase_transactions;"),
            "9\nf\n");
}

TEST_F(APMDatabaseTest, ResetLeavesAnEmptyDatabaseWithAFreshRow) {
  auto database = open();
  ASSERT_TRUE(database);
  // Rows in two tables make it visible that reset clears data as well as restoring metadata.
  ASSERT_TRUE(database->updateAppMetadata(*APMAppMetadata::initWithLastBundleIndex(3, 0, 0), nullptr));
  ASSERT_TRUE(database->insertDataType({{"subscription_id", Object("s")}}, kAPMSubscriptionsTable, nullptr));
  Error error;
  ASSERT_TRUE(database->reset(&error)) << error.description();
  EXPECT_EQ(shell(kSchemaQuery), kFreshSchema);
  // After reset the metadata row is back at its defaults and the subscriptions table is empty.
  EXPECT_EQ(shell(kAppMetadataQuery + std::string("SELECT count(*) FROM subscriptions;")), "1|0|0.0|0|0.0|NULL\n0\n");
  // The tables must still accept writes after a reset.
  EXPECT_TRUE(database->insertDataType({{"subscription_id", Object("t")}}, kAPMSubscriptionsTable, nullptr));
}

// Checks how the day index is derived from the clock and the midnight offset, and how daily
// counters are stored.
TEST_F(APMDatabaseTest, DailyCountsStartAtTodayAndRoundTrip) {
  // Sets a midnight offset of 3600 seconds.
  config_->setDouble(3600.0, "/vorlix/measurement/midnight_offset");
  auto database = open();
  ASSERT_TRUE(database);
  // The day is floor((now - offset) / 86400). For example, now = 90000 gives (90000 - 3600) /
  // 86400 = 1.0, so day 1, while now = 89999 still gives day 0.
  const int32_t today = static_cast<int32_t>(std::floor((clock().now() - 3600.0) / 86400.0));
  EXPECT_EQ(database->currentDayIndex(), today);

  auto counts = database->dailyCounts(nullptr);
  ASSERT_TRUE(counts && *counts);
  // The fresh row's day is NULL, yet the counters come back dated today with every count at zero.
  EXPECT_EQ(**counts, APMDailyCounts(today, 0, 0, 0, 0, 0, 0));

  APMDailyCounts changed(today, 1, 2, 3, 4, 5, 6);
  ASSERT_TRUE(database->updateDailyCounts(changed, nullptr));
  EXPECT_EQ(database->dailyCounts(nullptr), std::optional<std::optional<APMDailyCounts>>(changed));
  // The day is read back as stored, even when the clock has moved on.
  clock().advance(2 * 86400);
  EXPECT_EQ((*database->dailyCounts(nullptr))->day(), today);

  // Without the row there are no counters, and writing them fails without making a row.
  ASSERT_TRUE(database->sqliteStore()->executeSQL("DELETE FROM app_metadata", nullptr));
  // With no row the call still succeeds, but it returns no counters.
  const auto noRow = database->dailyCounts(nullptr);
  ASSERT_TRUE(noRow);
  EXPECT_FALSE(*noRow);
  Error error;
  // The update fails with code 2 rather than inserting a row, and the count below confirms nothing
  // was added.
  EXPECT_FALSE(database->updateDailyCounts(changed, &error));
  EXPECT_EQ(error.code(), 2);
  EXPECT_EQ(shell("SELECT count(*) FROM app_metadata;"), "0\n");
}

// A damaged midnight offset in the persisted configuration (outside one day, not a number) is
// drawn again; the day index is today's for the new offset, never a bogus day or an undefined
// conversion.
TEST_F(APMDatabaseTest, DamagedMidnightOffsetGivesTodaysIndexForANewOffset) {
  auto database = open();
  ASSERT_TRUE(database);
  // None of these values lies within one day, and NaN is not a number at all.
  for (double damaged : {1e15, 1e308, -1e308, std::nan(""), 9.2233720368547758e18}) {
    SCOPED_TRACE(damaged);
    config_->setDouble(damaged, "/vorlix/measurement/midnight_offset");
    // The scripted draw fixes the replacement offset; the test expects the same day as a
    // 3600-second offset.
    platform::Random::shared().script({3600000});
    const int32_t today = static_cast<int32_t>(std::floor((clock().now() - 3600.0) / 86400.0));
    EXPECT_EQ(database->currentDayIndex(), today);
    auto counts = database->dailyCounts(nullptr);
    ASSERT_TRUE(counts && *counts);
    // The counters read afterwards carry the same day index as currentDayIndex.
    EXPECT_EQ((*counts)->day(), today);
  }
}

// Checks the row limit passed to upsertDataType: new keys are refused at the limit, while existing
// keys can still change.
TEST_F(APMDatabaseTest, UpsertKeepsTheTableWithinItsLimit) {
  auto database = open();
  ASSERT_TRUE(database);
  auto row = [](int i, const char* value) {
    return Record{{"name", Object("n" + std::to_string(i))},
                  {"set_timestamp", Object::number(i)},
                  {"value", Object(value)}};
  };
  // Fills odm_values up to the limit of 10 with distinct names.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(database->upsertDataType(row(i, "a"), kAPMODMValuesTable, "name", Object("n" + std::to_string(i)), 10,
                                         nullptr));
  }
  Error error;
  // An 11th new name is refused with code 2.
  EXPECT_FALSE(database->upsertDataType(row(10, "a"), kAPMODMValuesTable, "name", Object("n10"), 10, &error));
  EXPECT_EQ(error.code(), 2);
  EXPECT_EQ(description(error), "Failed to insert data type. Table is full");
  // At the limit, an existing key is still updated in place; the count stays 10 and exactly one
  // value becomes 'b'.
  EXPECT_TRUE(database->upsertDataType(row(3, "b"), kAPMODMValuesTable, "name", Object("n3"), 10, nullptr));
  EXPECT_EQ(shell("SELECT count(*), sum(value = 'b') FROM odm_values;"), "10|1\n");

  // An update whose key matches no row fails instead of inserting one.
  EXPECT_FALSE(database->updateDataType({{"value", Object("c")}}, kAPMODMValuesTable, "name", Object("n99"), &error));
  EXPECT_EQ(description(error), "Failed to update record. Item doesn't exist");
}

TEST_F(APMDatabaseTest, RowsBecomeRecordsThroughTheBlock) {
  auto database = open();
  ASSERT_TRUE(database);
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE(database->insertDataType({{"subscription_id", Object(id)}}, kAPMSubscriptionsTable, nullptr));
  }
  // The block returns nullopt to drop a row; otherwise it formats the row as
  // rowid:subscription_id.
  APMDatabase::CreateDataTypeBlock<std::string> toText = [](const Record& row, Error*) -> std::optional<std::string> {
    if (row.at("subscription_id") == Object("b")) return std::nullopt;  // dropped
    return row.at("rowid").description() + ":" + *row.at("subscription_id").asString();
  };
  // The limit of 2 applies before conversion: rows a and b are read, b is dropped, and only "1:a"
  // remains.
  EXPECT_EQ(database->allDataTypesFromTableWithName(kAPMSubscriptionsTable, 2, nullptr, toText),
            (std::vector<std::string>{"1:a"}));
  // With a limit of -1 all three rows are read, and b is dropped.
  EXPECT_EQ(database->allDataTypesFromTableWithName(kAPMSubscriptionsTable, -1, nullptr, toText),
            (std::vector<std::string>{"1:a", "3:c"}));
  // No matching rows gives an empty result, which counts as success.
  EXPECT_EQ(database->dataTypesFromTableWithName(kAPMSubscriptionsTable, "subscription_id", Object("z"), nullptr, toText),
            std::vector<std::string>{});

  // Rows came back and none converted: a failure.
  Error error;
  // A match whose every row is dropped counts as failure, unlike the empty case above.
  EXPECT_FALSE(
      database->dataTypesFromTableWithName(kAPMSubscriptionsTable, "subscription_id", Object("b"), &error, toText));
  EXPECT_EQ(description(error), "Failed to initialize data types from dictionaries");
  // An empty block is refused.
  EXPECT_FALSE(database->allDataTypesFromTableWithName(kAPMSubscriptionsTable, -1, &error,
                                                       APMDatabase::CreateDataTypeBlock<std::string>()));
  EXPECT_EQ(description(error), "Received nil block to get all data types");
}

// A double must stay a floating number and an int64 an integer, so the stored column keeps the
// value's kind.
TEST(APMColumnValueFromValueTest, StoresTheValueAsItsPlainKind) {
  EXPECT_EQ(APMColumnValueFromValue(*APMValue::initWithString("text")), Object("text"));
  Object number = APMColumnValueFromValue(*APMValue::initWithDouble(2.5));
  EXPECT_TRUE(number.asNumber() && number.asNumber()->isFloating());
  EXPECT_EQ(number, Object::number(2.5));
  Object integer = APMColumnValueFromValue(*APMValue::initWithInt64(-7));
  EXPECT_TRUE(integer.asNumber() && integer.asNumber()->isInteger());
  EXPECT_EQ(integer, Object::integer(-7));
}

}  // namespace
