#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "measurement/storage/APMDatabase_test_util.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"

namespace {

using platform::Error;
using platform::Object;
using Attribute = std::shared_ptr<const APMUserAttribute>;

Attribute attribute(const std::string& name, std::shared_ptr<const APMValue> value, double setTimestamp = 100.0,
                    const std::string& origin = "app") {
  Attribute made = APMUserAttribute::initWithOrigin(origin, name, std::move(value), setTimestamp);
  EXPECT_TRUE(made) << name;
  return made;
}

std::vector<std::string> namesOf(const std::optional<std::vector<Attribute>>& attributes) {
  std::vector<std::string> names;
  if (attributes) {
    for (const Attribute& a : *attributes) names.push_back(a->name());
  }
  return names;
}

class APMDatabaseUserAttributesTest : public apm_database_test::DatabaseTest {
 protected:
  void store(const std::vector<Attribute>& attributes) {
    for (const Attribute& a : attributes) ASSERT_TRUE(db().updateUserAttribute(a, nullptr)) << a->name();
  }
};

// Each kind is stored with SQLite's own storage class and comes back with its kind; an integral
// double stays a double.
TEST_F(APMDatabaseUserAttributesTest, ValuesKeepTheirKindThroughTheTable) {
  store({attribute("s", APMValue::initWithString("text"), 1.5, "auto"), attribute("i", APMValue::initWithInt64(-7)),
         attribute("d", APMValue::initWithDouble(3.0))});
  EXPECT_EQ(shell("SELECT name, origin, typeof(value), value, set_timestamp FROM user_attributes ORDER BY name;"),
            "d|app|real|3.0|100.0\ni|app|integer|-7|100.0\ns|auto|text|text|1.5\n");

  auto d = db().userAttributeWithName("d", nullptr);
  ASSERT_TRUE(d && *d);
  EXPECT_TRUE((*d)->value()->isDouble());
  EXPECT_EQ((*d)->value()->doubleValue(), 3.0);
  auto s = db().userAttributeWithName("s", nullptr);
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->origin(), "auto");
  EXPECT_EQ((*s)->lastSetTimestamp(), 1.5);
  EXPECT_EQ((*s)->value()->stringValue(), "text");
  EXPECT_EQ(db().userAttributeWithName("missing", nullptr), std::optional<Attribute>(nullptr));

  // Setting it again replaces the row.
  store({attribute("i", APMValue::initWithString("now text"), 200.0)});
  EXPECT_EQ(shell("SELECT count(*), typeof(value), value FROM user_attributes WHERE name = 'i';"), "1|text|now text\n");
  ASSERT_TRUE(db().deleteUserAttributeWithName("i", nullptr));
  EXPECT_EQ(db().containsUserAttributeWithName("i", nullptr), std::optional<bool>(false));
  EXPECT_EQ(db().containsUserAttributeWithName("s", nullptr), std::optional<bool>(true));
}

// "_" is a literal in the name patterns: only names that begin with "_" are internal, and only
// names that begin with "_ltv_" are lifetime values.
TEST_F(APMDatabaseUserAttributesTest, NamePatternsMatchTheUnderscoresLiterally) {
  store({attribute("_ltv_USD", APMValue::initWithDouble(1.0), 10.0), attribute("_ltv_EUR", APMValue::initWithInt64(2), 30.0),
         attribute("_ltvXEUR", APMValue::initWithInt64(3)), attribute("altv_b", APMValue::initWithInt64(4)),
         attribute("_fot", APMValue::initWithInt64(5)), attribute("a_b", APMValue::initWithInt64(6), 1, "auto"),
         attribute("plain", APMValue::initWithInt64(7), 1, "auto")});
  EXPECT_EQ(db().publicUserAttributeCount(nullptr), std::optional<int64_t>(3));
  EXPECT_EQ(namesOf(db().allLifetimeValueUserAttributes(nullptr)), (std::vector<std::string>{"_ltv_EUR", "_ltv_USD"}));
  EXPECT_EQ(db().userAttributeCountForOrigin("auto", nullptr), std::optional<int64_t>(2));

  Error error;
  EXPECT_FALSE(db().userAttributeCountForOrigin("", &error));
  EXPECT_EQ(description(error), "Received empty user property origin for count query");
  EXPECT_FALSE(db().containsUserAttributeWithName("", &error));
  EXPECT_EQ(description(error), "Received empty user property name for exists query");
}

TEST_F(APMDatabaseUserAttributesTest, WithoutInternalOnesLeavesOutInternalReservedAndLongNames) {
  store({attribute("plain", APMValue::initWithInt64(1)), attribute("_fot", APMValue::initWithInt64(2)),
         attribute("qo_thing", APMValue::initWithInt64(3)), attribute("vorlix_x", APMValue::initWithInt64(4)),
         attribute("first_open_time", APMValue::initWithInt64(5)), attribute("other", APMValue::initWithInt64(6))});
  // A row no attribute can be made of (a blob value) is skipped by this read and kept.
  ASSERT_EQ(shell("INSERT INTO user_attributes (name, set_timestamp, value, origin) VALUES ('blob', 1, x'00', 'app');"),
            "");
  EXPECT_EQ(namesOf(db().userAttributesIncludingInternal(false, nullptr)),
            (std::vector<std::string>{"plain", "other"}));
  EXPECT_EQ(namesOf(db().userAttributesIncludingInternal(true, nullptr)),
            (std::vector<std::string>{"plain", "_fot", "qo_thing", "vorlix_x", "first_open_time", "other"}));
  EXPECT_EQ(shell("SELECT count(*) FROM user_attributes WHERE name = 'blob';"), "1\n");
}

TEST_F(APMDatabaseUserAttributesTest, UpdateRefusesIncompleteAttributesAndNewNamesInAFullTable) {
  Error error;
  EXPECT_FALSE(db().updateUserAttribute(nullptr, &error));
  EXPECT_EQ(error.code(), 3);
  EXPECT_EQ(description(error), "Received empty user property for getting dictionary representation");
  EXPECT_FALSE(db().updateUserAttribute(attribute("x", APMValue::initWithInt64(1), 1, ""), &error));
  EXPECT_EQ(error.code(), 3);
  EXPECT_EQ(description(error), "Received user property with empty origin for getting dictionary representation");

  ASSERT_EQ(shell("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
                  "INSERT INTO user_attributes (name, set_timestamp, value, origin) SELECT 'n' || i, i, i, 'app' FROM n;"),
            "");
  EXPECT_FALSE(db().updateUserAttribute(attribute("new_one", APMValue::initWithInt64(1)), &error));
  EXPECT_EQ(error.code(), 2);
  EXPECT_EQ(description(error), "Failed to insert data type. Table is full");
  EXPECT_TRUE(db().updateUserAttribute(attribute("n5", APMValue::initWithString("replaced")), &error));
  EXPECT_EQ(shell("SELECT count(*), sum(value = 'replaced') FROM user_attributes;"), "1000|1\n");
}

// A lifetime-value row that cannot be read would refuse every later purchase event; it is
// logged and deleted, and the others are answered.
TEST_F(APMDatabaseUserAttributesTest, UnreadableLifetimeValueRowIsLoggedAndDeleted) {
  store({attribute("_ltv_USD", APMValue::initWithDouble(4.5), 10.0)});
  ASSERT_EQ(shell("INSERT INTO user_attributes (name, set_timestamp, value, origin) "
                  "VALUES ('_ltv_EUR', 20, x'0102', 'app');"),
            "");
  APMMonitorCapture capture;
  Error error;
  EXPECT_EQ(namesOf(db().allLifetimeValueUserAttributes(&error)), std::vector<std::string>{"_ltv_USD"});
  ASSERT_EQ(capture.entriesWithCode(APMDatabase::kAPMDatabaseCodeUndecodableRowDeleted).size(), 1u);
  EXPECT_EQ(capture.entriesWithCode(APMDatabase::kAPMDatabaseCodeUndecodableRowDeleted)[0].contexts.at(1),
            Object("_ltv_EUR"));
  EXPECT_EQ(shell("SELECT name FROM user_attributes;"), "_ltv_USD\n");
}

// Every attribute is read back for every stored event and answered from memory while the table
// is unchanged. Each way the table can change, through this connection or another, inside a
// transaction that rolls back or by a table replaced under the same name, shows in the next read
// exactly as the sqlite3 shell reads the file.
TEST_F(APMDatabaseUserAttributesTest, RepeatedReadsSeeEveryWriteWhateverPathItTakes) {
  const auto sqlite = [this](const std::string& sql) {
    return [this, sql] { ASSERT_TRUE(db().sqliteStore()->executeSQL(sql, nullptr)) << sql; };
  };
  struct Case {
    const char* name;
    std::function<void()> write;
  };
  const std::vector<Case> cases = {
      {"a new attribute", [&] { store({attribute("c", APMValue::initWithString("new"))}); }},
      {"a new value under the same name", [&] { store({attribute("a", APMValue::initWithInt64(42), 300.0)}); }},
      {"a deleted attribute", [&] { ASSERT_TRUE(db().deleteUserAttributeWithName("b", nullptr)); }},
      {"an UPDATE of one row", sqlite("UPDATE user_attributes SET value = 'changed' WHERE name = 'a'")},
      {"a DELETE without WHERE", sqlite("DELETE FROM user_attributes")},
      {"an INSERT OR REPLACE", sqlite("INSERT OR REPLACE INTO user_attributes (name, origin, set_timestamp, value) "
                                      "VALUES ('a', 'auto', 5, 'replaced')")},
      {"another connection",
       [&] { shell("UPDATE user_attributes SET value = 'from the shell' WHERE name = 'a'; "
                   "INSERT INTO user_attributes (name, origin, set_timestamp, value) VALUES ('d', 'app', 6, 7);"); }},
      {"a rolled-back write read inside its transaction, then another write",
       [&] {
         ASSERT_FALSE(db().performTransaction([&] {
           EXPECT_TRUE(db().updateUserAttribute(attribute("undone", APMValue::initWithInt64(1)), nullptr));
           EXPECT_EQ(namesOf(db().userAttributesIncludingInternal(true, nullptr)),
                     (std::vector<std::string>{"a", "b", "undone"}));
           return false;
         }));
         // No read in between: the next write must not bring back what was read inside.
         store({attribute("e", APMValue::initWithInt64(2))});
       }},
      {"the table replaced under its name, then written",
       [&] {
         sqlite("ALTER TABLE user_attributes RENAME TO old_user_attributes")();
         sqlite("CREATE TABLE user_attributes AS SELECT * FROM old_user_attributes WHERE name = 'b'")();
         store({attribute("f", APMValue::initWithInt64(3))});
       }},
      {"the table replaced inside a transaction that rolls back and read there, then replaced for good",
       [&] {
         ASSERT_FALSE(db().performTransaction([&] {
           sqlite("ALTER TABLE user_attributes RENAME TO old_user_attributes")();
           sqlite("CREATE TABLE user_attributes AS SELECT * FROM old_user_attributes WHERE name = 'a'")();
           EXPECT_EQ(namesOf(db().userAttributesIncludingInternal(true, nullptr)), std::vector<std::string>{"a"});
           return false;
         }));
         EXPECT_EQ(namesOf(db().userAttributesIncludingInternal(true, nullptr)), (std::vector<std::string>{"a", "b"}));
         // The same changes again, committed this time: the schemas reach the versions they had
         // inside the transaction, with the triggers on the old table.
         sqlite("ALTER TABLE user_attributes RENAME TO old_user_attributes")();
         sqlite("CREATE TABLE user_attributes AS SELECT * FROM old_user_attributes WHERE name = 'b'")();
         EXPECT_EQ(namesOf(db().userAttributesIncludingInternal(true, nullptr)), std::vector<std::string>{"b"});
         sqlite("DROP TABLE old_user_attributes")();
         store({attribute("g", APMValue::initWithInt64(4))});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sqlite("DROP TABLE IF EXISTS old_user_attributes")();
    sqlite("DELETE FROM user_attributes")();
    store({attribute("a", APMValue::initWithString("one")), attribute("b", APMValue::initWithInt64(2))});
    // Read twice: the second answer comes from memory.
    ASSERT_EQ(namesOf(db().userAttributesIncludingInternal(true, nullptr)), (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(namesOf(db().userAttributesIncludingInternal(true, nullptr)), (std::vector<std::string>{"a", "b"}));
    c.write();
    const auto read = db().userAttributesIncludingInternal(true, nullptr);
    ASSERT_TRUE(read);
    std::string rows;
    for (const Attribute& a : *read) {
      rows += a->name() + "|" + a->origin() + "|" + a->value()->object().description() + "\n";
    }
    EXPECT_EQ(rows, shell("SELECT name, origin, value FROM user_attributes ORDER BY rowid;"));
    // Each name read alone inside a transaction, where the kept attributes answer, as the shell
    // reads its row.
    ASSERT_TRUE(db().performTransaction([&] {
      for (const std::string name : {"a", "b", "c", "d", "e", "f", "g", "undone"}) {
        const auto one = db().userAttributeWithName(name, nullptr);
        EXPECT_TRUE(one) << name;
        const std::string row = one && *one ? (*one)->name() + "|" + (*one)->origin() + "|" +
                                                  (*one)->value()->object().description() + "\n"
                                            : "";
        EXPECT_EQ(row, shell("SELECT name, origin, value FROM user_attributes WHERE name = '" + name + "';")) << name;
      }
      return true;
    }));
  }
}

// When the table is read again after it changed, a row read back exactly as before keeps the
// attribute object made of it last time (what was made of that object stays valid); a row that
// changed in any part, even the sign of a zero, or came back under another rowid gets a new one.
TEST_F(APMDatabaseUserAttributesTest, ARowReadAgainUnchangedKeepsItsAttributeObject) {
  struct Case {
    const char* name;
    const char* change;  // by hand on the connection, so that the table is read again
    std::vector<std::string> kept;  // the names whose objects stay
  };
  const Case cases[] = {
      {"another row written", "UPDATE user_attributes SET value = 'other' WHERE name = 's'", {"i", "d", "z"}},
      {"a row deleted", "DELETE FROM user_attributes WHERE name = 'i'", {"s", "d", "z"}},
      {"a new row", "INSERT INTO user_attributes (name, origin, set_timestamp, value) VALUES ('n', 'app', 1, 1)",
       {"s", "i", "d", "z"}},
      {"a row written with what it held", "UPDATE user_attributes SET value = value", {"s", "i", "d", "z"}},
      {"a time changed", "UPDATE user_attributes SET set_timestamp = 101 WHERE name = 'i'", {"s", "d", "z"}},
      {"an origin changed", "UPDATE user_attributes SET origin = 'auto' WHERE name = 'd'", {"s", "i", "z"}},
      {"a number's kind changed", "UPDATE user_attributes SET value = 3 WHERE name = 'd'", {"s", "i", "z"}},
      {"a zero's sign changed", "UPDATE user_attributes SET value = -0.0 WHERE name = 'z'", {"s", "i", "d"}},
      {"a row replaced under a new rowid",
       "INSERT OR REPLACE INTO user_attributes (name, origin, set_timestamp, value) VALUES ('s', 'app', 100, 'text')",
       {"i", "d", "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sqlite3_exec(db().sqliteStore()->sqliteHandle(), "DELETE FROM user_attributes", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    store({attribute("s", APMValue::initWithString("text")), attribute("i", APMValue::initWithInt64(-7)),
           attribute("d", APMValue::initWithDouble(3.0)), attribute("z", APMValue::initWithDouble(0.0))});
    const auto before = db().userAttributesIncludingInternal(true, nullptr);
    ASSERT_TRUE(before);
    ASSERT_EQ(before->size(), 4u);
    ASSERT_EQ(sqlite3_exec(db().sqliteStore()->sqliteHandle(), c.change, nullptr, nullptr, nullptr), SQLITE_OK);
    const auto after = db().userAttributesIncludingInternal(true, nullptr);
    ASSERT_TRUE(after);
    std::vector<std::string> kept;
    for (const Attribute& a : *after) {
      for (const Attribute& b : *before) {
        if (a == b) kept.push_back(a->name());
      }
    }
    EXPECT_EQ(kept, c.kept);
    // Whatever object answers, it answers what the table holds.
    std::string rows;
    for (const Attribute& a : *after) {
      const APMValue& value = *a->value();
      const std::string stored = value.isDouble() ? "real " + std::to_string(static_cast<int64_t>(value.doubleValue() * 1000))
                                                  : value.object().description();
      rows += a->name() + "|" + a->origin() + "|" + stored + "|" +
              std::to_string(static_cast<int64_t>(a->lastSetTimestamp() * 1000)) + "\n";
    }
    EXPECT_EQ(rows, shell("SELECT name, origin, CASE typeof(value) WHEN 'real' THEN "
                          "'real ' || CAST(value * 1000 AS INTEGER) "
                          "ELSE value END, CAST(set_timestamp * 1000 AS INTEGER) FROM user_attributes ORDER BY rowid;"));
    // The shell prints a zero without its sign: the stored one is read through the C interface.
    sqlite3_stmt* zero = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db().sqliteStore()->sqliteHandle(), "SELECT value FROM user_attributes WHERE name = 'z'",
                                 -1, &zero, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(zero), SQLITE_ROW);
    const bool negative = std::signbit(sqlite3_column_double(zero, 0));
    sqlite3_finalize(zero);
    for (const Attribute& a : *after) {
      if (a->name() == "z") {
        EXPECT_EQ(std::signbit(a->value()->doubleValue()), negative);
      }
    }
  }
}

// Inside a transaction a name is read from the kept attributes, with the answers of the read of
// its row: none for an absent name, a failure for a row that does not convert (read as the query
// reads it), the attribute otherwise.
TEST_F(APMDatabaseUserAttributesTest, ANameReadInsideATransactionAnswersAsItsRowDoes) {
  store({attribute("a", APMValue::initWithString("one"))});
  ASSERT_TRUE(db().sqliteStore()->executeSQL(
      "INSERT INTO user_attributes (name, origin, set_timestamp, value) VALUES ('unreadable', 'app', 1, X'00')",
      nullptr));
  int rowReads = 0;
  sqlite3_trace_v2(
      db().sqliteStore()->sqliteHandle(), SQLITE_TRACE_STMT,
      [](unsigned, void* context, void*, void* text) {
        if (text && std::string(static_cast<const char*>(text)).find("FROM user_attributes WHERE name") !=
                        std::string::npos) {
          ++*static_cast<int*>(context);
        }
        return 0;
      },
      &rowReads);
  struct Answer {
    bool read = false;
    std::string value;
  };
  const auto answer = [this](const std::string& name) {
    const auto one = db().userAttributeWithName(name, nullptr);
    return Answer{one.has_value(), one && *one ? (*one)->value()->object().description() : "none"};
  };
  for (const char* name : {"a", "absent", "unreadable"}) {
    SCOPED_TRACE(name);
    const Answer outside = answer(name);
    Answer inside;
    rowReads = 0;
    db().performTransaction([&] {
      inside = answer(name);
      return true;
    });
    EXPECT_EQ(inside.read, outside.read);
    EXPECT_EQ(inside.value, outside.value);
    EXPECT_EQ(rowReads, std::string(name) == "unreadable" ? 1 : 0);
  }
  EXPECT_EQ(answer("a").value, "one");
  EXPECT_FALSE(answer("unreadable").read);
  sqlite3_trace_v2(db().sqliteStore()->sqliteHandle(), 0, nullptr, nullptr);
}

// Writes of this connection are applied to the kept attributes instead of reading the table
// again: after each of them the next read answers, without a read of the table, the rows as the
// sqlite3 shell reads them (a replaced row moves to the end, as its new rowid puts it). Inside a
// transaction that rolls back, what was applied is dropped with it.
TEST_F(APMDatabaseUserAttributesTest, OwnWritesAreAppliedToTheKeptAttributesWithoutReadingTheTable) {
  sqlite3* handle = db().sqliteStore()->sqliteHandle();
  int tableReads = 0;
  sqlite3_trace_v2(
      handle, SQLITE_TRACE_STMT,
      [](unsigned, void* context, void*, void* text) {
        if (text && std::string(static_cast<const char*>(text)).rfind("SELECT rowid, * FROM user_attributes", 0) == 0) {
          ++*static_cast<int*>(context);
        }
        return 0;
      },
      &tableReads);
  const auto rowsRead = [this] {
    const auto read = db().userAttributesIncludingInternal(true, nullptr);
    EXPECT_TRUE(read);
    std::string rows;
    if (!read) return rows;
    for (const Attribute& a : *read) {
      const APMValue& value = *a->value();
      char real[64] = "";
      if (value.isDouble()) std::snprintf(real, sizeof real, "%.3f", value.doubleValue());
      rows += a->name() + "|" + a->origin() + "|" +
              (value.isDouble() ? std::string("real|") + real
                                : (value.isString() ? "text|" : "integer|") + value.object().description()) +
              "|" + std::to_string(static_cast<int64_t>(a->lastSetTimestamp() * 1000)) + "\n";
    }
    return rows;
  };
  // Each row's kind as SQLite stores it, its value (a real with three decimals) and its time in
  // milliseconds.
  const auto shellRows = [this] {
    return shell("SELECT name, origin, typeof(value), "
                 "CASE typeof(value) WHEN 'real' THEN printf('%.3f', value) ELSE value END, "
                 "CAST(set_timestamp * 1000 AS INTEGER) FROM user_attributes ORDER BY rowid;");
  };
  store({attribute("a", APMValue::initWithString("one")), attribute("b", APMValue::initWithInt64(2)),
         attribute("c", APMValue::initWithDouble(0.5))});
  ASSERT_EQ(rowsRead(), shellRows());
  tableReads = 0;
  struct Step {
    const char* name;
    std::function<void()> write;
  };
  const std::vector<Step> steps = {
      {"a new attribute", [&] { store({attribute("d", APMValue::initWithInt64(4), 7.25, "auto")}); }},
      {"a new value of the first one", [&] { store({attribute("a", APMValue::initWithInt64(42), 300.0)}); }},
      {"a new value of the last one", [&] { store({attribute("a", APMValue::initWithDouble(3.0), 301.0)}); }},
      {"a string in place of an integer", [&] { store({attribute("b", APMValue::initWithString("two"))}); }},
      {"a deletion", [&] { ASSERT_TRUE(db().deleteUserAttributeWithName("c", nullptr)); }},
      {"a deletion of an absent name", [&] { ASSERT_TRUE(db().deleteUserAttributeWithName("zzz", nullptr)); }},
      {"writes in a transaction that commits",
       [&] {
         ASSERT_TRUE(db().performTransaction([&] {
           return db().updateUserAttribute(attribute("e", APMValue::initWithString("five")), nullptr) &&
                  db().deleteUserAttributeWithName("d", nullptr);
         }));
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.write();
    EXPECT_EQ(rowsRead(), shellRows());
    EXPECT_EQ(tableReads, 0);
  }
  // Rolled back: the writes applied inside are gone with it, and the table is read again.
  ASSERT_FALSE(db().performTransaction([&] {
    EXPECT_TRUE(db().updateUserAttribute(attribute("undone", APMValue::initWithInt64(1)), nullptr));
    EXPECT_TRUE(db().deleteUserAttributeWithName("a", nullptr));
    EXPECT_EQ(namesOf(db().userAttributesIncludingInternal(true, nullptr)),
              (std::vector<std::string>{"b", "e", "undone"}));
    return false;
  }));
  EXPECT_EQ(rowsRead(), shellRows());
  EXPECT_EQ(tableReads, 1);
  sqlite3_trace_v2(handle, 0, nullptr, nullptr);
}

// Inside a transaction of performTransaction no other connection can commit: PRAGMA data_version
// is stepped once there, however many reads use it (the attributes, the stored-event limit);
// outside one, at every read. Another connection's commit between two transactions, or after a
// COMMIT run by hand inside one, is seen by the next read.
TEST_F(APMDatabaseUserAttributesTest, TheDataVersionIsReadOncePerTransactionAndOtherCommitsAreSeen) {
  sqlite3* handle = db().sqliteStore()->sqliteHandle();
  int steps = 0;
  sqlite3_trace_v2(
      handle, SQLITE_TRACE_STMT,
      [](unsigned, void* context, void*, void* text) {
        if (text && std::string(static_cast<const char*>(text)) == "PRAGMA data_version") {
          ++*static_cast<int*>(context);
        }
        return 0;
      },
      &steps);
  const auto stepsOf = [&](const std::function<void()>& reads) {
    steps = 0;
    reads();
    return steps;
  };
  const auto read = [this] { return namesOf(db().userAttributesIncludingInternal(true, nullptr)); };
  const auto fromShell = [this](const std::string& name) {
    shell("INSERT INTO user_attributes (name, origin, set_timestamp, value) VALUES ('" + name + "', 'app', 1, 1);");
  };
  store({attribute("a", APMValue::initWithInt64(1))});

  EXPECT_EQ(stepsOf([&] {
              EXPECT_EQ(read(), (std::vector<std::string>{"a"}));
              EXPECT_EQ(read(), (std::vector<std::string>{"a"}));
            }),
            2);
  const auto transaction = [&](const std::vector<std::string>& expected) {
    EXPECT_TRUE(db().performTransaction([&] {
      EXPECT_EQ(read(), expected);
      EXPECT_TRUE(db().deleteRawEventsOverAbsoluteLimit(nullptr));
      EXPECT_EQ(read(), expected);
      return true;
    }));
  };
  EXPECT_EQ(stepsOf([&] { transaction({"a"}); }), 1);
  fromShell("between");
  EXPECT_EQ(stepsOf([&] { transaction({"a", "between"}); }), 1);

  // The block commits by hand; the store's own commit then finds no transaction and fails.
  db().performTransaction([&] {
    EXPECT_EQ(read(), (std::vector<std::string>{"a", "between"}));
    EXPECT_TRUE(db().sqliteStore()->executeSQL("COMMIT", nullptr));
    fromShell("after_commit");
    EXPECT_EQ(read(), (std::vector<std::string>{"a", "between", "after_commit"}));
    return true;
  });
  sqlite3_trace_v2(handle, 0, nullptr, nullptr);
}

// A write under a limit refuses a new name once `limit` attributes count against it (the public
// ones for a public name, those of its origin otherwise, rows that read as no attribute included),
// and always replaces a stored name; what it refuses or stores is what the sqlite3 shell then
// finds, and what it counts is what the shell counts.
TEST_F(APMDatabaseUserAttributesTest, WritesUnderALimitCountAsTheTableDoes) {
  using Write = APMDatabase::UserAttributeWrite;
  const auto setUp = [this](bool fullTable) {
    ASSERT_TRUE(db().sqliteStore()->executeSQL("DELETE FROM user_attributes", nullptr));
    store({attribute("p1", APMValue::initWithInt64(1)), attribute("p2", APMValue::initWithInt64(2), 1, "auto"),
           attribute("_i1", APMValue::initWithInt64(3), 1, "auto"),
           attribute("_i2", APMValue::initWithInt64(4), 1, "auto"),
           attribute("_o1", APMValue::initWithInt64(5), 1, "other")});
    // A public name whose value no attribute can hold still counts.
    ASSERT_EQ(shell("INSERT INTO user_attributes (name, set_timestamp, value, origin) VALUES ('blob', 1, x'00', 'app');"),
              "");
    // A full table is more than the kept attributes hold: the checks are queries then.
    if (fullTable) {
      ASSERT_EQ(shell("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 994) "
                      "INSERT INTO user_attributes (name, set_timestamp, value, origin) "
                      "SELECT '_n' || i, i, i, 'bulk' FROM n;"),
                "");
    }
    ASSERT_TRUE(db().userAttributesIncludingInternal(true, nullptr));
  };
  const char* kPublic = "SELECT count(*) FROM user_attributes WHERE name NOT LIKE '!_%' ESCAPE '!';";
  const char* kAuto = "SELECT count(*) FROM user_attributes WHERE origin = 'auto';";
  const char* kOther = "SELECT count(*) FROM user_attributes WHERE origin = 'other';";
  struct Case {
    bool fullTable;
    const char* name;
    const char* origin;
    int64_t limit;
    Write expected;
    const char* countInShell;  // what the limit is measured against, and what it counts
    const char* counted;
  };
  const Case cases[] = {
      {false, "p3", "app", 3, Write::kRefusedByLimit, kPublic, "3\n"},
      {false, "p3", "app", 4, Write::kStored, kPublic, "3\n"},
      {false, "p1", "app", 1, Write::kStored, nullptr, nullptr},
      {false, "_i3", "auto", 3, Write::kRefusedByLimit, kAuto, "3\n"},
      {false, "_i3", "other", 2, Write::kStored, kOther, "1\n"},
      {false, "_i1", "auto", 0, Write::kStored, nullptr, nullptr},
      {true, "p3", "app", 3, Write::kRefusedByLimit, kPublic, "3\n"},
      {true, "_i3", "auto", 3, Write::kRefusedByLimit, kAuto, "3\n"},
      // Under its limit, a new name finds the table full.
      {true, "_i3", "other", 2, Write::kWriteFailed, kOther, "1\n"},
      {true, "p1", "app", 1, Write::kStored, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.origin + " limit " + std::to_string(c.limit) +
                 (c.fullTable ? " (full table)" : ""));
    setUp(c.fullTable);
    if (c.countInShell) {
      ASSERT_EQ(shell(c.countInShell), c.counted);
    }
    Error error;
    EXPECT_EQ(db().updateUserAttributeWithinLimit(attribute(c.name, APMValue::initWithString("new"), 9, c.origin),
                                                   c.limit, nullptr, &error),
              c.expected)
        << error.description();
    EXPECT_EQ(shell(std::string("SELECT count(*) FROM user_attributes WHERE name = '") + c.name +
                    "' AND value = 'new';"),
              c.expected == Write::kStored ? "1\n" : "0\n");
  }

  // The attribute it replaces comes back as stored, from the kept rows or from a query.
  for (const bool fullTable : {false, true}) {
    SCOPED_TRACE(fullTable ? "full table" : "kept rows");
    setUp(fullTable);
    std::shared_ptr<const APMUserAttribute> replaced;
    EXPECT_EQ(db().updateUserAttributeWithinLimit(attribute("p2", APMValue::initWithInt64(7)), 25, &replaced, nullptr),
              Write::kStored);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->origin(), "auto");
    EXPECT_EQ(replaced->value()->int64Value(), 2);
    EXPECT_EQ(db().updateUserAttributeWithinLimit(attribute("p9", APMValue::initWithInt64(7)), 25, &replaced, nullptr),
              fullTable ? Write::kWriteFailed : Write::kStored);
    EXPECT_FALSE(replaced);
  }

  Error error;
  EXPECT_EQ(db().updateUserAttributeWithinLimit(nullptr, 25, nullptr, &error), Write::kWriteFailed);
  EXPECT_EQ(description(error), "Received empty user property for getting dictionary representation");
  failReadsFromNowOn();
  EXPECT_EQ(db().updateUserAttributeWithinLimit(attribute("p5", APMValue::initWithInt64(1)), 25, nullptr, &error),
            Write::kExistenceQueryFailed);
}

// The count a limit is checked against comes from the kept attributes. After every way the table
// can change behind them (a rollback, whole or to a savepoint, of a write read since or not; a
// write by hand on the connection; another connection; the database reset or opened again), the
// check counts what the sqlite3 shell counts: a write at the limit is refused exactly when the
// shell's count has reached it.
TEST_F(APMDatabaseUserAttributesTest, KeptCountsNeverOutliveTheRowsTheyCount) {
  using Write = APMDatabase::UserAttributeWrite;
  const auto sqlite = [this](const std::string& sql) { ASSERT_TRUE(db().sqliteStore()->executeSQL(sql, nullptr)) << sql; };
  const auto byHand = [this](const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(db().sqliteStore()->sqliteHandle(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sql;
  };
  const auto readAll = [this] { return namesOf(db().userAttributesIncludingInternal(true, nullptr)); };
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"a write rolled back with its transaction",
       [&] {
         ASSERT_FALSE(db().performTransaction([&] {
           EXPECT_EQ(db().updateUserAttributeWithinLimit(attribute("undone", APMValue::initWithInt64(1)), 3, nullptr,
                                                          nullptr),
                     Write::kStored);
           return false;
         }));
       }},
      {"a write rolled back to a savepoint",
       [&] {
         ASSERT_TRUE(db().performTransaction([&] {
           sqlite("SAVEPOINT inner_write");
           EXPECT_EQ(db().updateUserAttributeWithinLimit(attribute("undone", APMValue::initWithInt64(1)), 3, nullptr,
                                                          nullptr),
                     Write::kStored);
           sqlite("ROLLBACK TO inner_write");
           sqlite("RELEASE inner_write");
           return true;
         }));
       }},
      {"a deletion rolled back to a savepoint",
       [&] {
         ASSERT_TRUE(db().performTransaction([&] {
           sqlite("SAVEPOINT inner_write");
           EXPECT_TRUE(db().deleteUserAttributeWithName("b", nullptr));
           sqlite("ROLLBACK TO inner_write");
           sqlite("RELEASE inner_write");
           return true;
         }));
       }},
      {"a group member rolled back after its writes, beside one that commits",
       [&] {
         ASSERT_TRUE(db().beginGroupTransaction());
         EXPECT_TRUE(db().performTransaction([&] {
           return db().updateUserAttributeWithinLimit(attribute("kept", APMValue::initWithInt64(1)), 4, nullptr,
                                                      nullptr) == Write::kStored;
         }));
         EXPECT_FALSE(db().performTransaction([&] {
           EXPECT_EQ(db().updateUserAttributeWithinLimit(attribute("undone", APMValue::initWithInt64(1)), 4, nullptr,
                                                          nullptr),
                     Write::kStored);
           EXPECT_TRUE(db().deleteUserAttributeWithName("a", nullptr));
           return false;
         }));
         ASSERT_TRUE(db().commitGroupTransaction());
       }},
      {"a second write rolled back to a savepoint taken after the first",
       [&] {
         ASSERT_TRUE(db().performTransaction([&] {
           EXPECT_TRUE(db().updateUserAttribute(attribute("first", APMValue::initWithInt64(1)), nullptr));
           sqlite("SAVEPOINT inner_write");
           EXPECT_TRUE(db().updateUserAttribute(attribute("first", APMValue::initWithInt64(2)), nullptr));
           EXPECT_TRUE(db().deleteUserAttributeWithName("b", nullptr));
           sqlite("ROLLBACK TO inner_write");
           sqlite("RELEASE inner_write");
           return true;
         }));
       }},
      {"a write by hand read inside its transaction, which rolls back",
       [&] {
         ASSERT_FALSE(db().performTransaction([&] {
           byHand("INSERT INTO user_attributes (name, origin, set_timestamp, value) VALUES ('undone', 'app', 1, 1)");
           EXPECT_EQ(readAll(), (std::vector<std::string>{"a", "b", "undone"}));
           return false;
         }));
       }},
      {"a write read inside a savepoint of a group member, the savepoint rolled back, the member kept",
       [&] {
         ASSERT_TRUE(db().beginGroupTransaction());
         EXPECT_TRUE(db().performTransaction([&] {
           sqlite("SAVEPOINT inner_write");
           EXPECT_EQ(db().updateUserAttributeWithinLimit(attribute("undone", APMValue::initWithInt64(1)), 4, nullptr,
                                                          nullptr),
                     Write::kStored);
           EXPECT_EQ(readAll(), (std::vector<std::string>{"a", "b", "undone"}));
           sqlite("ROLLBACK TO inner_write");
           sqlite("RELEASE inner_write");
           return true;
         }));
         ASSERT_TRUE(db().commitGroupTransaction());
       }},
      {"a deletion read inside a group member that rolls back",
       [&] {
         ASSERT_TRUE(db().beginGroupTransaction());
         EXPECT_FALSE(db().performTransaction([&] {
           EXPECT_TRUE(db().deleteUserAttributeWithName("a", nullptr));
           EXPECT_EQ(readAll(), std::vector<std::string>{"b"});
           return false;
         }));
         ASSERT_TRUE(db().commitGroupTransaction());
       }},
      {"every row deleted by hand without WHERE, then one inserted by hand",
       [&] {
         byHand("DELETE FROM user_attributes");
         byHand("INSERT INTO user_attributes (name, origin, set_timestamp, value) VALUES ('x', 'app', 1, 1)");
       }},
      {"a row replaced by hand with INSERT OR REPLACE, inside a transaction that commits",
       [&] {
         ASSERT_TRUE(db().performTransaction([&] {
           byHand("INSERT OR REPLACE INTO user_attributes (name, origin, set_timestamp, value) "
                  "VALUES ('a', 'auto', 5, 'replaced')");
           return true;
         }));
       }},
      {"a write by hand between two writes through the database in one transaction",
       [&] {
         ASSERT_TRUE(db().performTransaction([&] {
           EXPECT_TRUE(db().updateUserAttribute(attribute("first", APMValue::initWithInt64(1)), nullptr));
           byHand("INSERT INTO user_attributes (name, origin, set_timestamp, value) VALUES ('x', 'app', 1, 1)");
           EXPECT_TRUE(db().deleteUserAttributeWithName("b", nullptr));
           return true;
         }));
       }},
      {"the table dropped and made again empty through the store, no row written",
       [&] {
         sqlite("DROP TABLE user_attributes");
         sqlite("CREATE TABLE user_attributes (name TEXT NOT NULL PRIMARY KEY, set_timestamp REAL NOT NULL, "
                "value BLOB NOT NULL, origin TEXT)");
       }},
      {"the store closed and opened again, another connection writing meanwhile",
       [&] {
         db().sqliteStore()->closeDatabase();
         shell("INSERT INTO user_attributes (name, origin, set_timestamp, value) VALUES ('shell', 'app', 6, 7);");
         ASSERT_TRUE(db().initializeDatabaseResourcesWithContext("Init", path_, nullptr));
       }},
      {"another connection's insert", [&] {
         shell("INSERT INTO user_attributes (name, origin, set_timestamp, value) VALUES ('shell', 'app', 6, 7);");
       }},
      {"another connection's deletion", [&] { shell("DELETE FROM user_attributes WHERE name = 'a';"); }},
      {"the database reset", [&] { ASSERT_TRUE(db().reset(nullptr)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sqlite("DELETE FROM user_attributes");
    store({attribute("a", APMValue::initWithString("one")), attribute("b", APMValue::initWithInt64(2))});
    // Kept: two of a limit of three.
    ASSERT_EQ(namesOf(db().userAttributesIncludingInternal(true, nullptr)), (std::vector<std::string>{"a", "b"}));
    c.change();
    const std::string counted = shell("SELECT count(*) FROM user_attributes;");
    const Write expected = counted == "3\n" ? Write::kRefusedByLimit : Write::kStored;
    EXPECT_EQ(db().updateUserAttributeWithinLimit(attribute("c", APMValue::initWithInt64(3)), 3, nullptr, nullptr),
              expected)
        << "the shell counts " << counted;
    // And a second new name, from the count the first one left behind.
    const std::string countedNow = shell("SELECT count(*) FROM user_attributes;");
    EXPECT_EQ(db().updateUserAttributeWithinLimit(attribute("d", APMValue::initWithInt64(4)), 3, nullptr, nullptr),
              countedNow == "3\n" ? Write::kRefusedByLimit : Write::kStored)
        << "the shell counts " << countedNow;
    std::string rows;
    for (const std::string& name : namesOf(db().userAttributesIncludingInternal(true, nullptr))) rows += name + "\n";
    EXPECT_EQ(rows, shell("SELECT name FROM user_attributes ORDER BY rowid;"));
  }
}

// A write under a limit, with the attributes kept, reads neither the table nor a count: the kept
// attributes answer, under the stamp taken before the upsert. Inside the connection's own
// transaction the stamp after it needs no read: the update hook heard the upsert's row and no
// other connection can commit. So the data version is read once in the transaction: the later
// writes and the read after them start from the stamp the writes before them left.
TEST_F(APMDatabaseUserAttributesTest, AWriteUnderALimitReadsOnlyTheStampsBesideItsUpsert) {
  sqlite3* handle = db().sqliteStore()->sqliteHandle();
  std::vector<std::string> statements;
  store({attribute("a", APMValue::initWithString("one"))});
  ASSERT_TRUE(db().userAttributesIncludingInternal(true, nullptr));
  sqlite3_trace_v2(
      handle, SQLITE_TRACE_STMT,
      [](unsigned, void* context, void*, void* text) {
        const std::string sql = static_cast<const char*>(text);
        if (sql.rfind("--", 0) != 0) static_cast<std::vector<std::string>*>(context)->push_back(sql.substr(0, 30));
        return 0;
      },
      &statements);
  ASSERT_TRUE(db().performTransaction([&] {
    return db().updateUserAttributeWithinLimit(attribute("b", APMValue::initWithInt64(2)), 25, nullptr, nullptr) ==
               APMDatabase::UserAttributeWrite::kStored &&
           db().updateUserAttributeWithinLimit(attribute("a", APMValue::initWithInt64(3)), 25, nullptr, nullptr) ==
               APMDatabase::UserAttributeWrite::kStored &&
           db().userAttributesIncludingInternal(true, nullptr).has_value();
  }));
  sqlite3_trace_v2(handle, 0, nullptr, nullptr);
  size_t stampReads = 0;
  size_t upserts = 0;
  for (const std::string& sql : statements) {
    if (sql == "PRAGMA data_version") {
      ++stampReads;
    } else if (sql.rfind("INSERT OR REPLACE INTO user_at", 0) == 0) {
      ++upserts;
    } else {
      EXPECT_TRUE(sql == "BEGIN EXCLUSIVE TRANSACTION" || sql.rfind("END TRANSACTION", 0) == 0 ||
                  sql.rfind("COMMIT", 0) == 0)
          << sql;
    }
  }
  EXPECT_EQ(stampReads, 1u);
  EXPECT_EQ(upserts, 2u);
  EXPECT_EQ(namesOf(db().userAttributesIncludingInternal(true, nullptr)), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(shell("SELECT name, value FROM user_attributes ORDER BY rowid;"), "b|2\na|3\n");
}

// A read whose step fails is a failure, never an empty answer, with or without an error slot.
TEST_F(APMDatabaseUserAttributesTest, FailedReadsAreFailuresWithOrWithoutAnErrorSlot) {
  store({attribute("_ltv_USD", APMValue::initWithDouble(4.5)), attribute("plain", APMValue::initWithInt64(1))});
  failReadsFromNowOn();
  for (Error* slot : {static_cast<Error*>(nullptr), new Error()}) {
    SCOPED_TRACE(slot ? "with an error slot" : "without an error slot");
    EXPECT_FALSE(db().publicUserAttributeCount(slot));
    EXPECT_FALSE(db().userAttributeCountForOrigin("app", slot));
    EXPECT_FALSE(db().containsUserAttributeWithName("plain", slot));
    EXPECT_FALSE(db().userAttributeWithName("plain", slot));
    EXPECT_FALSE(db().allLifetimeValueUserAttributes(slot));
    EXPECT_FALSE(db().userAttributesIncludingInternal(true, slot));
    if (slot) {
      EXPECT_EQ(slot->code(), 3);
      EXPECT_TRUE(APMSqliteStore::isTransientError(*slot)) << slot->description();
    }
    delete slot;
  }
}

}  // namespace
