/*
 * Tests the table-shaping methods of APMSqliteStore against a store opened on the fixture's
 * database file, checking stored schemas, row contents and column lists. StatementTrace hooks the
 * connection through sqlite3_trace_v2, so a test can assert that ensuring a table already in shape
 * runs only reads. The cases cover creating and widening a table, tables with unlisted or missing
 * columns, an ALTER that SQLite refuses, and rebuilding a table whose column type changed. They
 * also cover a rebuild that fails under an injected write fault, and argument checks with and
 * without an error pointer.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "measurement/storage/APMSqliteStore.h"
#include "measurement/storage/APMSqliteStore_test_util.h"

namespace {

using platform::Error;
using platform::Object;
using ColumnInfo = APMSqliteStore::ColumnInfo;
using Op = platform::FaultingFileSystem::Operation;

// Records the text of every statement the connection runs.
class StatementTrace {
 public:
  explicit StatementTrace(sqlite3* db) : db_(db) {
    // With SQLITE_TRACE_STMT the callback's last argument is the statement's SQL text as it starts
    // running. The capture-less lambda converts to the plain function pointer SQLite expects, and
    // it gets this object back as context.
    sqlite3_trace_v2(
        db, SQLITE_TRACE_STMT,
        [](unsigned, void* context, void*, void* text) {
          static_cast<StatementTrace*>(context)->statements_.emplace_back(static_cast<const char*>(text));
          return 0;
        },
        this);
  }
  // A zero mask removes the hook, so the connection no longer calls into this object once it is
  // gone.
  ~StatementTrace() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  const std::vector<std::string>& statements() const { return statements_; }
  // Statements other than the reads that ensuring always makes.
  std::vector<std::string> changes() const {
    std::vector<std::string> result;
    for (const auto& s : statements_) {
      // rfind(prefix, 0) == 0 only searches at position 0, so it is a prefix test. The two
      // prefixes are tableExists's query and the table_info reads made by validation and the
      // schema comparison.
      if (s.rfind("SELECT name FROM sqlite_master", 0) != 0 && s.rfind("PRAGMA table_info", 0) != 0) {
        result.push_back(s);
      }
    }
    return result;
  }

 private:
  sqlite3* db_;
  std::vector<std::string> statements_;
};

// Each test gets a fresh store on the fixture's path_.
class APMSqliteStoreTablesTest : public apm_sqlite_test::SqliteTest {
 protected:
  void SetUp() override {
    // Opened with a null error pointer; the assertion only checks that a store came back.
    store_ = APMSqliteStore::initWithDatabasePath(path_, nullptr);
    ASSERT_TRUE(store_);
  }
  std::string schema(const std::string& table) const {
    // SQLite keeps each table's CREATE text in sqlite_master; the expected texts end in a newline,
    // as the shell helper's output does.
    return shell("SELECT sql FROM sqlite_master WHERE name = '" + table + "';");
  }

  std::shared_ptr<APMSqliteStore> store_;
};

// Two required NOT NULL columns and two nullable add-ons, shared by several tests.
const ColumnInfo kQueueColumns = {{"data", "BLOB NOT NULL"}, {"bundle_end_timestamp", "REAL NOT NULL"}};
const ColumnInfo kQueueAddOns = {{"is_realtime", "INTEGER"}, {"retry_count", "INTEGER"}};

TEST_F(APMSqliteStoreTablesTest, CreatesTheTableAndAddsItsAddOnColumnsOnce) {
  Error error;
  // With an empty add-on list only the CREATE runs.
  ASSERT_TRUE(store_->ensureTableWithName("queue", kQueueColumns, {}, &error)) << description(error);
  // The stored text keeps neither IF NOT EXISTS nor the closing semicolon of the statement the
  // store ran.
  EXPECT_EQ(schema("queue"), "CREATE TABLE queue ( data BLOB NOT NULL, bundle_end_timestamp REAL NOT NULL)\n");
  ASSERT_TRUE(store_->upsertRecord({{"data", Object::data("d")}, {"bundle_end_timestamp", Object::number(1.5)}},
                                   "queue", nullptr));

  // The same call with add-ons now finds the table and adds both columns by ALTER. The existing
  // row gets NULL in them, which quote() shows.
  ASSERT_TRUE(store_->ensureTableWithName("queue", kQueueColumns, kQueueAddOns, &error)) << description(error);
  EXPECT_EQ(schema("queue"),
            "CREATE TABLE queue ( data BLOB NOT NULL, bundle_end_timestamp REAL NOT NULL, is_realtime INTEGER, "
            "retry_count INTEGER)\n");
  EXPECT_EQ(shell("SELECT data, bundle_end_timestamp, quote(retry_count) FROM queue;"), "d|1.5|NULL\n");

  // A table in shape runs nothing but the existence check and the column reads.
  StatementTrace trace(store_->sqliteHandle());
  // The overload with a modify map, given an empty map, returns right after ensuring. The trace
  // must have recorded something, which shows it was live, yet no changing statement.
  ASSERT_TRUE(store_->ensureTableWithName("queue", kQueueColumns, kQueueAddOns, {}, &error));
  EXPECT_FALSE(trace.statements().empty());
  EXPECT_EQ(trace.changes(), std::vector<std::string>{});
}

TEST_F(APMSqliteStoreTablesTest, TableConstraintIsPartOfTheCreateStatement) {
  // The PRIMARY KEY pair goes into the CREATE statement as a table constraint and is not treated
  // as a column; session_scoped is added afterwards by ALTER.
  const ColumnInfo columns = {{"audience_id", "INTEGER NOT NULL"},
                              {"filter_id", "INTEGER NOT NULL"},
                              {"PRIMARY KEY", "(audience_id, filter_id)"}};
  ASSERT_TRUE(store_->ensureTableWithName("event_filters", columns, {{"session_scoped", "INTEGER"}}, nullptr));
  EXPECT_EQ(schema("event_filters"),
            "CREATE TABLE event_filters ( audience_id INTEGER NOT NULL, filter_id INTEGER NOT NULL, session_scoped "
            "INTEGER, PRIMARY KEY (audience_id, filter_id))\n");
}

TEST_F(APMSqliteStoreTablesTest, UnlistedAndMissingColumns) {
  struct Case {
    const char* name;
    const char* existing;
    bool ok;
    const char* message;
  };
  // Each case recreates queue by hand. The first keeps an unlisted nullable column, the second an
  // unlisted NOT NULL one, and the third lacks bundle_end_timestamp.
  const Case cases[] = {
      {"extra nullable column", "CREATE TABLE queue (data BLOB NOT NULL, bundle_end_timestamp REAL NOT NULL, note TEXT)",
       true, ""},
      {"extra NOT NULL column",
       "CREATE TABLE queue (data BLOB NOT NULL, bundle_end_timestamp REAL NOT NULL, note TEXT NOT NULL)", false,
       "Table contains unknown non-optional columns"},
      {"missing required column", "CREATE TABLE queue (data BLOB NOT NULL, is_realtime INTEGER)", false,
       "Table is missing required columns"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->executeSQL("DROP TABLE IF EXISTS queue", nullptr));
    ASSERT_TRUE(store_->executeSQL(c.existing, nullptr));
    Error error;
    // Called twice: the second call meets the table the first left, with its add-ons possibly
    // added, and must give the same answer, also without an error pointer.
    EXPECT_EQ(store_->ensureTableWithName("queue", kQueueColumns, kQueueAddOns, &error), c.ok);
    EXPECT_EQ(store_->ensureTableWithName("queue", kQueueColumns, kQueueAddOns, nullptr), c.ok);
    if (!c.ok) {
      // Both refusals carry the same code, the one validateTableWithName sets.
      EXPECT_EQ(error.code(), 2);
      EXPECT_EQ(description(error), c.message);
    }
  }
}

// Columns added before a refused ALTER stay added; the refusal is SQLite's error.
TEST_F(APMSqliteStoreTablesTest, RefusedAlterStopsValidation) {
  ASSERT_TRUE(store_->ensureTableWithName("queue", kQueueColumns, {}, nullptr));
  // SQLite refuses a NOT NULL column without a default only when the table holds rows.
  ASSERT_TRUE(store_->upsertRecord({{"data", Object::data("d")}, {"bundle_end_timestamp", Object::number(1)}},
                                   "queue", nullptr));
  Error error;
  // a is added, b is refused because the table holds a row, and c is never tried.
  EXPECT_FALSE(store_->ensureTableWithName(
      "queue", kQueueColumns, {{"a", "INTEGER"}, {"b", "INTEGER NOT NULL"}, {"c", "INTEGER"}}, &error));
  EXPECT_EQ(error.code(), 3);
  // The description names the operation that executeSQLStatement passes to setDatabaseError when
  // the ALTER's step fails.
  EXPECT_NE(description(error).find("\"execute statement\""), std::string::npos) << description(error);
  // Table order shows a after the elementary columns, and neither b nor c.
  EXPECT_EQ(store_->columnsForTableWithName("queue", nullptr),
            (std::vector<std::string>{"data", "bundle_end_timestamp", "a"}));
}

// Four required columns, one add-on, and a modify map that changes timestamp from INTEGER to REAL.
const ColumnInfo kRawEventColumns = {{"name", "TEXT NOT NULL"},
                                     {"timestamp", "INTEGER NOT NULL"},
                                     {"metadata_fingerprint", "INTEGER NOT NULL"},
                                     {"data", "BLOB NOT NULL"}};
const ColumnInfo kRawEventAddOns = {{"is_realtime", "INTEGER"}};
const std::map<std::string, std::string> kRawEventModify = {{"timestamp", "REAL NOT NULL"}};

// A column whose declared type changed is rebuilt once, keeping its rows; the next run finds the
// types equal and changes nothing.
TEST_F(APMSqliteStoreTablesTest, ChangedColumnTypeIsRebuiltWithItsRows) {
  // The old shape with two rows, created outside the store.
  ASSERT_EQ(shell("CREATE TABLE raw_events ( name TEXT NOT NULL, timestamp INTEGER NOT NULL, metadata_fingerprint "
                  "INTEGER NOT NULL, data BLOB NOT NULL);"
                  "INSERT INTO raw_events VALUES ('_e', 1700000000, -5, x'0102');"
                  "INSERT INTO raw_events VALUES ('_s', 1700000001, 9, x'03');"),
            "");
  Error error;
  ASSERT_TRUE(store_->ensureTableWithName("raw_events", kRawEventColumns, kRawEventAddOns, kRawEventModify, &error))
      << description(error);
  // The rebuilt table has the REAL type and the add-on, which validation appended after the
  // create.
  EXPECT_EQ(schema("raw_events"),
            "CREATE TABLE raw_events ( name TEXT NOT NULL, timestamp REAL NOT NULL, metadata_fingerprint INTEGER NOT "
            "NULL, data BLOB NOT NULL, is_realtime INTEGER)\n");
  // REAL affinity stores the copied integers as reals. Only raw_events is left in sqlite_master,
  // so raw_events_old was dropped inside the transaction.
  EXPECT_EQ(shell("SELECT name, typeof(timestamp), timestamp, metadata_fingerprint, hex(data), quote(is_realtime) "
                  "FROM raw_events ORDER BY rowid; SELECT name FROM sqlite_master;"),
            "_e|real|1700000000.0|-5|0102|NULL\n_s|real|1700000001.0|9|03|NULL\nraw_events\n");

  StatementTrace trace(store_->sqliteHandle());
  ASSERT_TRUE(store_->ensureTableWithName("raw_events", kRawEventColumns, kRawEventAddOns, kRawEventModify, &error));
  // The second run finds the types equal and runs nothing that changes the database.
  EXPECT_EQ(trace.changes(), std::vector<std::string>{});
}

TEST_F(APMSqliteStoreTablesTest, NewTableIsCreatedWithTheOldTypeAndRebuiltAtOnce) {
  StatementTrace trace(store_->sqliteHandle());
  // The missing table is first created with INTEGER from the elementary list and rebuilt at once,
  // as the RENAME statement in the trace shows.
  ASSERT_TRUE(store_->ensureTableWithName("raw_events", kRawEventColumns, kRawEventAddOns, kRawEventModify, nullptr));
  EXPECT_EQ(store_->columnInfoForTableWithName("raw_events", nullptr)->at("timestamp"), "REAL");
  bool renamed = false;
  for (const auto& s : trace.changes()) renamed |= s == "ALTER TABLE raw_events RENAME TO raw_events_old";
  EXPECT_TRUE(renamed);
}

// Only the listed columns are compared and copied: an unlisted nullable column neither forces a
// rebuild nor breaks one, and a table whose columns stand in another order keeps its values in
// the right columns.
TEST_F(APMSqliteStoreTablesTest, RebuildComparesAndCopiesOnlyListedColumns) {
  // Listed types already right, one unlisted column: nothing to rebuild.
  ASSERT_EQ(shell("CREATE TABLE raw_events (name TEXT NOT NULL, timestamp REAL NOT NULL, metadata_fingerprint "
                  "INTEGER NOT NULL, data BLOB NOT NULL, is_realtime INTEGER, note TEXT);"
                  "INSERT INTO raw_events VALUES ('a', 1.5, 1, x'01', 1, 'kept');"),
            "");
  {
    // Part one: listed types are already right and note is unlisted and nullable, so nothing runs
    // and note keeps its value.
    StatementTrace trace(store_->sqliteHandle());
    ASSERT_TRUE(
        store_->ensureTableWithName("raw_events", kRawEventColumns, kRawEventAddOns, kRawEventModify, nullptr));
    EXPECT_EQ(trace.changes(), std::vector<std::string>{});
  }
  EXPECT_EQ(shell("SELECT note FROM raw_events;"), "kept\n");

  // Old type, another column order and an unlisted column: rebuilt, values by name.
  ASSERT_TRUE(store_->executeSQL("DROP TABLE raw_events", nullptr));
  // Part two: the columns stand in another order, timestamp is still INTEGER, and note is
  // unlisted.
  ASSERT_EQ(shell("CREATE TABLE raw_events (note TEXT, data BLOB NOT NULL, is_realtime INTEGER, name TEXT NOT NULL, "
                  "metadata_fingerprint INTEGER NOT NULL, timestamp INTEGER NOT NULL);"
                  "INSERT INTO raw_events VALUES ('dropped', x'02', 1, 'b', 7, 1700000000);"),
            "");
  Error error;
  ASSERT_TRUE(store_->ensureTableWithName("raw_events", kRawEventColumns, kRawEventAddOns, kRawEventModify, &error))
      << description(error);
  // Values land in their columns by name. The value of note is gone because only listed columns
  // are copied and the new table has no note.
  EXPECT_EQ(shell("SELECT name, timestamp, metadata_fingerprint, hex(data), is_realtime FROM raw_events;"),
            "b|1700000000.0|7|02|1\n");
  // The new table's column order follows the lists: elementary columns in order, then the add-on.
  EXPECT_EQ(store_->columnsForTableWithName("raw_events", nullptr),
            (std::vector<std::string>{"name", "timestamp", "metadata_fingerprint", "data", "is_realtime"}));
}

// A rebuild that fails part-way is rolled back completely: old definition, every row; the error
// tells of the failing step beneath the transaction's.
TEST_F(APMSqliteStoreTablesTest, FailedRebuildLeavesTheTableAsItWas) {
  ASSERT_EQ(shell("CREATE TABLE raw_events ( name TEXT NOT NULL, timestamp INTEGER NOT NULL, metadata_fingerprint "
                  "INTEGER NOT NULL, data BLOB NOT NULL, is_realtime INTEGER);"
                  "INSERT INTO raw_events VALUES ('_e', 1700000000, -5, x'0102', NULL);"),
            "");
  // The whole file is kept so the test can show that the failed rebuild changed no byte.
  const std::string before = fileBytes(path_);
  auto faulting = installFaulting();
  // A write fault with ENOSPC is installed for the rebuild and cleared right after, before the
  // checks read the database.
  faulting->addFault(Op::kWrite, ENOSPC);
  Error error;
  EXPECT_FALSE(store_->ensureTableWithName("raw_events", kRawEventColumns, kRawEventAddOns, kRawEventModify, &error));
  faulting->clearFaults();
  // Whether BEGIN, END or a step failed, the error carries a SQLite result code on it or beneath
  // it, which isTransientError reads.
  EXPECT_EQ(error.code(), 3);
  EXPECT_TRUE(APMSqliteStore::isTransientError(error)) << error.description();
  EXPECT_TRUE(fileBytes(path_) == before) << "the file changed";
  EXPECT_EQ(store_->columnInfoForTableWithName("raw_events", nullptr)->at("timestamp"), "INTEGER");
  // tableExists returns optional<bool>; comparing with false checks that it decided the table is
  // absent rather than failing.
  EXPECT_EQ(store_->tableExists("raw_events_old", nullptr), false);
  EXPECT_EQ(store_->rowCountForTableWithName("raw_events", nullptr), 1);
}

TEST_F(APMSqliteStoreTablesTest, ArgumentChecks) {
  struct Case {
    const char* message;
    std::function<bool(Error*)> call;
  };
  // Each case names a message and a call that must fail with it.
  const Case cases[] = {
      {"Received empty table name for ensure table",
       [&](Error* e) { return store_->ensureTableWithName("", kQueueColumns, {}, e); }},
      {"Received empty elementary column info for ensure table",
       [&](Error* e) { return store_->ensureTableWithName("queue", ColumnInfo{}, {}, e); }},
      {"Received no table columns for ensure table",
       [&](Error* e) { return store_->ensureTableWithName("queue", "CREATE TABLE queue (a)", {}, {}, e); }},
      {"Received empty create statement for ensure table",
       [&](Error* e) { return store_->ensureTableWithName("queue", "", {"a"}, {}, e); }},
      {"Received empty column info for ensure table schema",
       [&](Error* e) { return store_->ensureSchemaOfTableWithName("queue", {}, {}, e); }},
      {"Table does not exist for ensure table schema",
       [&](Error* e) { return store_->ensureSchemaOfTableWithName("missing", kQueueColumns, {}, e); }},
  };
  // Each call runs once with an error pointer, checking the exact message, and once with nullptr,
  // where it must fail the same way without writing anywhere.
  for (const Case& c : cases) {
    Error error;
    EXPECT_FALSE(c.call(&error)) << c.message;
    EXPECT_EQ(description(error), c.message);
    EXPECT_FALSE(c.call(nullptr)) << c.message;
  }
}

}  // namespace
