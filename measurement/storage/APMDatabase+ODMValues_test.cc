/*
 * Tests that APMDatabase keeps the odm_values table to at most ten names. The fixture's db()
 * writes through updateODMValue or insertNewDataType, and shell() reads the table back through the
 * sqlite3 shell. Writes are tried on their own, inside performTransaction, inside a transaction
 * whose view another connection outdated, and with reads made to fail through failReadsFromNowOn.
 * Failures are checked by their error code and description.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "measurement/storage/APMDatabase_test_util.h"
#include "measurement/storage/APMSqliteStore.h"

namespace {

using platform::Error;
using platform::Object;

class APMDatabaseODMValuesTest : public apm_database_test::DatabaseTest {};

TEST_F(APMDatabaseODMValuesTest, ValuesKeepAtMostTenNames) {
  Error error;
  // A name never stored gives an engaged outer optional holding an empty inner one: the query
  // worked and found no row.
  EXPECT_EQ(db().ODMValueWithName("odm1_value", &error), std::optional<std::optional<APMDatabase::Record>>(
                                                             std::optional<APMDatabase::Record>()));
  ASSERT_TRUE(db().updateODMValue("abc", "odm1_value", 1700000000.5, &error)) << error.description();
  auto row = db().ODMValueWithName("odm1_value", &error);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->at("value"), Object("abc"));
  EXPECT_EQ((*row)->at("set_timestamp"), Object::number(1700000000.5));
  // The table starts empty in this test, so the first row stored gets rowid 1.
  EXPECT_EQ((*row)->at("rowid"), Object::integer(1));

  // Nine more names plus odm1_value make ten rows, so a new name is refused. odm1_value is already
  // stored, so its update at 31 replaces its row and adds none.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(db().updateODMValue("v", "n" + std::to_string(i), 1, nullptr));
  EXPECT_FALSE(db().updateODMValue("v", "eleventh", 1, &error));
  EXPECT_EQ(description(error), "Failed to insert data type. Table is full");
  EXPECT_TRUE(db().updateODMValue("new", "odm1_value", 2, nullptr));
  ASSERT_TRUE(db().deleteODMValueWithName("odm1_value", nullptr));
  // Nine rows are left after removing odm1_value, which shows that "eleventh" wrote nothing.
  EXPECT_EQ(shell("SELECT count(*) FROM odm_values;"), "9\n");

  struct Case {
    std::function<bool(Error*)> call;
    const char* description;
  };
  const Case cases[] = {
      {[&](Error* e) { return db().ODMValueWithName("", e).has_value(); }, "Received ODM value with empty name for query"},
      {[&](Error* e) { return db().updateODMValue("", "n", 1, e); }, "Received empty ODM value for update"},
      {[&](Error* e) { return db().updateODMValue("v", "", 1, e); }, "Received ODM value with empty name for update"},
      {[&](Error* e) { return db().deleteODMValueWithName("", e); }, "Received ODM value with empty name for delete"},
  };
  // Every empty argument fails with code 1, which differs from the code 2 of a full table in the
  // next test.
  for (const Case& c : cases) {
    EXPECT_FALSE(c.call(&error));
    EXPECT_EQ(error.code(), 1);
    EXPECT_EQ(description(error), c.description);
  }
}

// The writes that keep odm_values within its ten rows (updateODMValue, and insertNewDataType that
// other tables use) hold the limit alike on their own and inside a transaction of the connection,
// where the table is counted before the row goes in: a new name in a full table is refused with
// nothing written, a stored name is replaced, and the rows are those the sqlite3 shell reads.
TEST_F(APMDatabaseODMValuesTest, WritesKeepTheLimitOnTheirOwnAndInsideATransaction) {
  struct Writer {
    const char* name;
    std::function<bool(const std::string& name, const std::string& value, Error*)> write;
  };
  const Writer writers[] = {
      {"updateODMValue",
       [&](const std::string& name, const std::string& value, Error* e) {
         // updateODMValue takes the value before the name, so the lambda reorders the writer's
         // (name, value) arguments.
         return db().updateODMValue(value, name, 1700000000.25, e);
       }},
      {"insertNewDataType",
       [&](const std::string& name, const std::string& value, Error* e) {
         return db().insertNewDataType({{"name", Object(name)},
                                        {"set_timestamp", Object::number(1700000000.25)},
                                        {"value", Object(value)}},
                                       kAPMODMValuesTable, 10, e);
       }},
  };
  for (const Writer& writer : writers) {
    for (const bool inTransaction : {false, true}) {
      SCOPED_TRACE(std::string(writer.name) + (inTransaction ? " inside a transaction" : " on its own"));
      // Each of the four runs (two writers, each on its own and in a transaction) starts from an
      // empty table.
      ASSERT_EQ(shell("DELETE FROM odm_values;"), "");
      const auto write = [&](const std::string& name, const std::string& value, Error* e) {
        if (!inTransaction) return writer.write(name, value, e);
        bool written = false;
        // The block returns true, so the transaction commits even when the write was refused; the
        // refusal shows only in written.
        EXPECT_TRUE(db().performTransaction([&] {
          written = writer.write(name, value, e);
          return true;
        }));
        return written;
      };
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(write("n" + std::to_string(i), "v", nullptr));
      Error error;
      EXPECT_FALSE(write("eleventh", "v", &error));
      EXPECT_EQ(error.code(), 2);
      EXPECT_EQ(description(error), "Failed to insert data type. Table is full");
      // Only updateODMValue is tried on a stored name, and it must replace the row rather than add
      // one.
      const bool replaces = std::string(writer.name) == "updateODMValue";
      if (replaces) {
        EXPECT_TRUE(write("n3", "replaced", nullptr));
      }
      // Ten rows, none named eleventh, and every set_timestamp stored as REAL 1700000000.25.
      EXPECT_EQ(shell("SELECT count(*), sum(name = 'eleventh'), group_concat(DISTINCT typeof(set_timestamp)), "
                      "group_concat(DISTINCT set_timestamp) FROM odm_values;"),
                "10|0|real|1700000000.25\n");
      if (replaces) {
        EXPECT_EQ(shell("SELECT value, typeof(value) FROM odm_values WHERE name = 'n3';"), "replaced|text\n");
      }
    }
  }
}

// Inside a transaction that read the table before another connection filled it, the write from
// that older view is refused rather than putting an eleventh row in.
TEST_F(APMDatabaseODMValuesTest, AWriteFromAViewAnotherConnectionOutdatedIsRefused) {
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(db().updateODMValue("v", "n" + std::to_string(i), 1, nullptr));
  APMSqliteStore& store = *db().sqliteStore();
  // A deferred transaction reads its view at the first read, which counts 9. The shell's insert
  // from another connection then makes ten rows, so the write of the new name "late" must fail
  // even though this view still shows room.
  ASSERT_TRUE(store.executeSQL("BEGIN DEFERRED TRANSACTION", nullptr));
  ASSERT_EQ(store.numberForQuery("SELECT count(*) FROM odm_values", {}, nullptr), Object::integer(9));
  ASSERT_EQ(shell("INSERT INTO odm_values (name, value, set_timestamp) VALUES ('other', 'v', 1);"), "");
  EXPECT_FALSE(db().updateODMValue("v", "late", 1, nullptr));
  // The connection leaves its transaction before the shell counts the rows.
  store.rollbackTransaction();
  EXPECT_EQ(shell("SELECT count(*), sum(name = 'late') FROM odm_values;"), "10|0\n");
}

// A check that cannot read the table inside a transaction fails the write as the statement that
// held both would have: nothing written, the failed execution reported.
TEST_F(APMDatabaseODMValuesTest, ACheckThatCannotReadFailsTheWriteAsItsStatement) {
  struct Case {
    const char* name;
    std::function<bool(Error*)> write;
  };
  const Case cases[] = {
      {"updateODMValue", [&](Error* e) { return db().updateODMValue("v", "odm1_value", 1, e); }},
      {"insertNewDataType",
       [&](Error* e) {
         return db().insertNewDataType(
             {{"name", Object("odm1_value")}, {"set_timestamp", Object::number(1)}, {"value", Object("v")}},
             kAPMODMValuesTable, 10, e);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error error;
    bool written = true;
    db().performTransaction([&] {
      // From here on reads fail, so the limit check inside the transaction cannot count the table.
      failReadsFromNowOn();
      written = c.write(&error);
      return written;
    });
    // The faults are cleared before the shell reads and before the next case runs.
    faulting_->clearFaults();
    EXPECT_FALSE(written);
    EXPECT_NE(description(error).find("Database operation \"execute statement\" failed"), std::string::npos)
        << description(error);
    // Neither writer left a row behind.
    EXPECT_EQ(shell("SELECT count(*) FROM odm_values;"), "0\n");
  }
}

}  // namespace
