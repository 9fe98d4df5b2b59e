/*
 * Exercises the conditional-user-property storage of the measurement database against a real
 * SQLite file. The fixture pins the wall clock to kNow and builds properties with fixed defaults.
 * Each result is checked both through the database API and through a separate sqlite3 shell
 * connection. The tests cover how every column round-trips, refusals of incomplete properties and
 * of new names in a full table, the timeout, trigger and expiry queries, literal prefix and origin
 * matching, and deletion of undecodable rows. They also cover read failures, copying, and when the
 * kept "none stored" answer may be reused rather than reading the table again.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "measurement/storage/APMConditionalUserProperty.h"
#include "measurement/storage/APMDatabase_test_util.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMValue.h"

namespace {

using platform::Error;
using platform::Object;
using Property = std::shared_ptr<APMConditionalUserProperty>;
using Properties = std::vector<Property>;

// Fixed wall-clock time used as the fixture's clock and as the base of every stored timestamp, so
// the ages in the time-query test are exact differences from it.
constexpr double kNow = 1700000000.0;

// Builds an event at kNow with origin "app". A failed construction is recorded as a non-fatal
// failure naming the event, and the null result is still returned.
std::shared_ptr<APMEvent> event(const std::string& name, const platform::Dictionary& parameters = {}) {
  auto made = APMEvent::initWithOrigin("app", false, name, kNow, 0, parameters);
  EXPECT_TRUE(made) << name;
  return made;
}

// Makes a property complete enough to store: a string value, creation at kNow, trigger timeout 60
// and time to live 3600. Tests override only the fields they examine. An empty name or origin is
// kept as given, which the refusal test relies on.
Property property(const std::string& name, const std::string& origin = "app") {
  auto made = std::make_shared<APMConditionalUserProperty>();
  made->setName(name);
  made->setOrigin(origin);
  made->setValue(APMValue::initWithString("v"));
  made->setCreationTimestamp(kNow);
  made->setTriggerTimeout(60);
  made->setTimeToLive(3600);
  return made;
}

// Sorting makes the comparison independent of query order. A failed (empty) result gives an empty
// list, so a failure shows as a mismatch instead of a crash.
std::vector<std::string> sortedNames(const std::optional<Properties>& properties) {
  std::vector<std::string> names;
  if (properties) {
    for (const Property& p : *properties) names.push_back(p->name());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class APMDatabaseConditionalPropertiesTest : public apm_database_test::DatabaseTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DatabaseTest::SetUp());
    // Pins the wall clock so the database's time queries measure distances from kNow.
    clock().setWall(kNow);
  }
  // Stores each property with no error slot and stops this helper at the first refusal, printing
  // the refused name.
  void store(const Properties& properties) {
    for (const Property& p : properties) ASSERT_TRUE(db().updateConditionalUserProperty(p, nullptr)) << p->name();
  }
};

TEST_F(APMDatabaseConditionalPropertiesTest, EveryFieldRoundTripsAndAbsentOnesAreNull) {
  Property full = property("full", "wqa");
  full->setValue(APMValue::initWithDouble(2.0));
  full->setActive(true);
  full->setTriggerEventName("_e");
  full->setTriggeredTimestamp(kNow + 5);
  full->setTriggeredEvent(event("_t", {{"p", Object::integer(3)}}));
  full->setTimedOutEvent(event("_to"));
  full->setExpiredEvent(event("_x"));
  Property bare = property("bare");
  store({full, bare});
  // Read over the shell's own connection. An unset trigger event name is stored as NULL rather
  // than as an empty string, and unset events as NULL. Durations read back as reals (60.0), and
  // the double value keeps type real while the string value stays text.
  EXPECT_EQ(shell("SELECT name, origin, typeof(value), active, trigger_timeout, time_to_live, quote(trigger_event_name), "
                  "triggered_event IS NULL, timed_out_event IS NULL, expired_event IS NULL FROM conditional_properties "
                  "ORDER BY name;"),
            "bare|app|text|0|60.0|3600.0|NULL|1|1|1\nfull|wqa|real|1|60.0|3600.0|'_e'|0|0|0\n");

  Error error;
  auto read = db().conditionalUserPropertyWithName("full", &error);
  // The outer optional is the query's success; an inner null would mean no such row.
  ASSERT_TRUE(read && *read) << error.description();
  const APMConditionalUserProperty& p = **read;
  EXPECT_EQ(p.origin(), "wqa");
  EXPECT_TRUE(p.value()->isDouble());
  EXPECT_EQ(p.value()->doubleValue(), 2.0);
  EXPECT_TRUE(p.isActive());
  EXPECT_EQ(p.triggerEventName(), "_e");
  EXPECT_EQ(p.creationTimestamp(), kNow);
  EXPECT_EQ(p.triggeredTimestamp(), kNow + 5);
  ASSERT_TRUE(p.triggeredEvent() && p.timedOutEvent() && p.expiredEvent());
  EXPECT_EQ(p.triggeredEvent()->name(), "_t");
  // Parameters survive encoding: the integer 3 reads back equal to the object of a 64-bit integer
  // value.
  EXPECT_EQ(p.triggeredEvent()->parameters().at("p"), APMValue::initWithInt64(3)->object());
  EXPECT_EQ(p.expiredEvent()->name(), "_x");

  auto bareRead = db().conditionalUserPropertyWithName("bare", nullptr);
  ASSERT_TRUE(bareRead && *bareRead);
  // A NULL trigger_event_name reads back as an empty string.
  EXPECT_EQ((*bareRead)->triggerEventName(), "");
  EXPECT_FALSE((*bareRead)->triggeredEvent() || (*bareRead)->timedOutEvent() || (*bareRead)->expiredEvent());
  // An unknown name is a successful query holding a null pointer, not a failure.
  EXPECT_EQ(db().conditionalUserPropertyWithName("none", nullptr), std::optional<Property>(nullptr));

  // Deletion removes only the named row.
  ASSERT_TRUE(db().deleteConditionalUserPropertyWithName("full", nullptr));
  EXPECT_EQ(shell("SELECT name FROM conditional_properties;"), "bare\n");
}

TEST_F(APMDatabaseConditionalPropertiesTest, UpdateRefusesIncompletePropertiesAndNewNamesInAFullTable) {
  struct Case {
    const char* name;
    Property property;
    const char* description;
  };
  // Each of an empty name, an empty origin and a null value must be refused before anything is
  // written.
  Property noName = property("");
  Property noOrigin = property("x", "");
  Property noValue = property("x");
  noValue->setValue(nullptr);
  const Case cases[] = {
      {"missing", nullptr, "Received empty conditional user property for getting dictionary representation"},
      {"no name", noName, "Received conditional user property with empty name for getting dictionary representation"},
      {"no origin", noOrigin,
       "Received conditional user property with empty origin for getting dictionary representation"},
      {"no value", noValue, "Received conditional user property with nil value for getting dictionary representation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error error;
    EXPECT_FALSE(db().updateConditionalUserProperty(c.property, &error));
    // Every refusal uses code 3, with a message specific to the missing part.
    EXPECT_EQ(error.code(), 3);
    EXPECT_EQ(description(error), c.description);
  }
  // No refused case leaves a row behind.
  EXPECT_EQ(shell("SELECT count(*) FROM conditional_properties;"), "0\n");

  // A recursive CTE inserts the 1000 rows n1 to n1000 through the shell, which prints nothing on
  // success.
  ASSERT_EQ(shell("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
                  "INSERT INTO conditional_properties (name, origin, value, creation_timestamp, active, "
                  "trigger_timeout, triggered_timestamp, time_to_live) SELECT 'n' || i, 'app', i, 0, 0, 1, 0, 1 FROM n;"),
            "");
  Error error;
  // With 1000 rows, a property with a new name is refused with a table-full message.
  EXPECT_FALSE(db().updateConditionalUserProperty(property("new_one"), &error));
  EXPECT_EQ(description(error), "Failed to insert data type. Table is full");
  // An existing name such as n7 is still accepted, so the limit stops only the insertion of new
  // names.
  EXPECT_TRUE(db().updateConditionalUserProperty(property("n7"), &error));
}

// The time queries compare the distance from now with the stored duration, so a timestamp in the
// future counts as elapsed; the trigger and time-out queries are exact complements.
TEST_F(APMDatabaseConditionalPropertiesTest, TimeQueriesMeasureTheDistanceFromNow) {
  // A property waiting for event _e, created age seconds before kNow, with the given trigger
  // timeout.
  auto pending = [](const std::string& name, double age, double timeout) {
    Property p = property(name);
    p->setTriggerEventName("_e");
    p->setCreationTimestamp(kNow - age);
    p->setTriggerTimeout(timeout);
    return p;
  };
  // An active property triggered age seconds before kNow, with the given time to live.
  auto active = [](const std::string& name, double age, double timeToLive) {
    Property p = property(name);
    p->setActive(true);
    p->setTriggeredTimestamp(kNow - age);
    p->setTimeToLive(timeToLive);
    return p;
  };
  // Still within its timeout, but it waits on _f, so the _e trigger query must skip it.
  Property otherEvent = pending("other_event", 1, 15);
  otherEvent->setTriggerEventName("_f");
  store({pending("late", 10, 5), pending("in_time", 10, 15), pending("at_limit", 15, 15), pending("future", -10, 5),
         otherEvent, active("expired", 100, 50), active("alive", 10, 50), active("future_active", -100, 50)});

  // Timed out: late (10 > 5) and future (distance 10 > 5). in_time (10 < 15) and at_limit (15 =
  // 15) are not timed out, so reaching the timeout exactly does not count; other_event (1 < 15) is
  // not either.
  EXPECT_EQ(sortedNames(db().timedOutConditionalUserPropertiesWithError(nullptr)),
            (std::vector<std::string>{"future", "late"}));
  // Triggered by _e: only properties waiting on _e that have not timed out, here in_time and
  // at_limit.
  EXPECT_EQ(sortedNames(db().triggeredConditionalUserPropertiesWithEventName("_e", nullptr)),
            (std::vector<std::string>{"at_limit", "in_time"}));
  // Expired: expired (100 > 50) and future_active (distance 100 > 50). alive (10 < 50) is not.
  EXPECT_EQ(sortedNames(db().expiredConditionalUserPropertiesWithError(nullptr)),
            (std::vector<std::string>{"expired", "future_active"}));

  Error error;
  // An empty event name is refused with a message instead of matching every property.
  EXPECT_FALSE(db().triggeredConditionalUserPropertiesWithEventName("", &error));
  EXPECT_EQ(description(error), "Received nil/empty event name for querying triggered conditional user properties");
  // The generic condition query refuses an empty condition.
  EXPECT_FALSE(db().conditionalUserPropertiesWithCondition("", {}, &error));
  EXPECT_EQ(description(error), "Received empty condition for querying a conditional user property");
}

// Prefix and origin ignore ASCII case; "%" and "_" in them are plain characters.
TEST_F(APMDatabaseConditionalPropertiesTest, PrefixAndOriginMatchLiterally) {
  // Names and origins mix letter case and contain '_', '%' and '!', so any wildcard or escape
  // interpretation would change the matches.
  store({property("abcd", "app"), property("ABC_x", "wqa"), property("xabc", "app"), property("a_b", "wqb"),
         property("axb", "wqb"), property("p100", "w%a"), property("p1000", "wqa"), property("e!x", "wqe")});
  struct Case {
    const char* prefix;
    const char* origin;
    std::vector<std::string> names;
  };
  // Empty prefix and origin match every row. "abc" matches abcd and ABC_x but not xabc. "a_"
  // excludes axb, and "p1%" and "wq_" match nothing, so pattern characters are literal. "APP"
  // matches origin app.
  const Case cases[] = {
      {"", "", {"ABC_x", "a_b", "abcd", "axb", "e!x", "p100", "p1000", "xabc"}},
      {"e!", "", {"e!x"}},
      {"abc", "", {"ABC_x", "abcd"}},
      {"abc", "APP", {"abcd"}},
      {"a_", "", {"a_b"}},
      {"", "w%a", {"p100"}},
      {"p1%", "", {}},
      {"", "wq_", {}},
      {"", "wqb", {"a_b", "axb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " / " + c.origin);
    Error error;
    auto found = db().conditionalUserPropertiesWithPrefix(c.prefix, c.origin, &error);
    // Every case must succeed; no match is a successful empty list.
    ASSERT_TRUE(found) << error.description();
    EXPECT_EQ(sortedNames(found), c.names);
  }
}

// A row that cannot be read back would make every later event's processing fail; it is logged
// and deleted, and the readable rows are answered.
TEST_F(APMDatabaseConditionalPropertiesTest, UnreadableRowIsLoggedAndDeleted) {
  Property good = property("good");
  good->setTriggerEventName("_e");
  Property bad = property("bad");
  bad->setTriggerEventName("_e");
  store({good, bad});
  // Replaces bad's triggered event with bytes that cannot be decoded, through the shell.
  ASSERT_EQ(shell("UPDATE conditional_properties SET triggered_event = x'0aff' WHERE name = 'bad';"), "");

  // Captures monitor entries so the deletion reports can be counted.
  APMMonitorCapture capture;
  // Runs the query once without and once with an error slot, reinserting the bad row after each
  // pass.
  for (bool withSlot : {false, true}) {
    Error error;
    // Without an error slot the broken event still fails the row.
    auto found = db().triggeredConditionalUserPropertiesWithEventName("_e", withSlot ? &error : nullptr);
    ASSERT_TRUE(found) << error.description();
    EXPECT_EQ(sortedNames(found), std::vector<std::string>{"good"});
    // The unreadable row was deleted from the table, not just skipped.
    EXPECT_EQ(shell("SELECT name FROM conditional_properties;"), "good\n");
    // Restores the row with the same undecodable event for the next pass and for the keyed read
    // below.
    ASSERT_EQ(shell("INSERT INTO conditional_properties (name, origin, value, creation_timestamp, active, "
                    "trigger_timeout, triggered_timestamp, time_to_live, trigger_event_name, triggered_event) "
                    "VALUES ('bad', 'app', 'v', " + std::to_string(kNow) + ", 0, 60, 0, 60, '_e', x'0aff');"),
              "");
  }
  // Two passes give two deletion reports; the first report's second context is the deleted row's
  // name.
  ASSERT_EQ(capture.entriesWithCode(APMDatabase::kAPMDatabaseCodeUndecodableRowDeleted).size(), 2u);
  EXPECT_EQ(capture.entriesWithCode(APMDatabase::kAPMDatabaseCodeUndecodableRowDeleted)[0].contexts.at(1),
            Object("bad"));

  // The keyed read drops it too and answers that there is none.
  EXPECT_EQ(db().conditionalUserPropertyWithName("bad", nullptr), std::optional<Property>(nullptr));
  // The keyed read deleted the reinserted bad row as well.
  EXPECT_EQ(shell("SELECT name FROM conditional_properties;"), "good\n");
}

TEST_F(APMDatabaseConditionalPropertiesTest, FailedReadsAreFailuresWithOrWithoutAnErrorSlot) {
  store({property("p")});
  // From here on reads fail, so each query below must report a failure rather than an empty
  // answer.
  failReadsFromNowOn();
  for (bool withSlot : {false, true}) {
    SCOPED_TRACE(withSlot ? "with an error slot" : "without an error slot");
    Error error;
    Error* slot = withSlot ? &error : nullptr;
    EXPECT_FALSE(db().conditionalUserPropertyWithName("p", slot));
    EXPECT_FALSE(db().timedOutConditionalUserPropertiesWithError(slot));
    EXPECT_FALSE(db().expiredConditionalUserPropertiesWithError(slot));
    EXPECT_FALSE(db().triggeredConditionalUserPropertiesWithEventName("_e", slot));
    EXPECT_FALSE(db().conditionalUserPropertiesWithPrefix("", "", slot));
    if (withSlot) {
      // With a slot, the filled-in error is one the store classifies as transient.
      EXPECT_TRUE(APMSqliteStore::isTransientError(error)) << error.description();
    }
  }
}

TEST(APMConditionalUserPropertyTest, CopyHoldsItsOwnEventsAndValue) {
  auto original = property("name", "wqa");
  original->setTriggerEventName("_e");
  original->setExpiredEvent(event("_x"));
  original->setActive(true);
  original->setTriggeredTimestamp(kNow + 1);
  auto copy = original->copy();
  EXPECT_EQ(copy->name(), "name");
  EXPECT_EQ(copy->origin(), "wqa");
  EXPECT_EQ(copy->triggerEventName(), "_e");
  EXPECT_TRUE(copy->isActive());
  EXPECT_EQ(copy->triggeredTimestamp(), kNow + 1);
  EXPECT_EQ(copy->timeToLive(), 3600);
  ASSERT_TRUE(copy->expiredEvent());
  // The copy holds its own expired-event object, distinct from the original's but with the same
  // name.
  EXPECT_NE(copy->expiredEvent(), original->expiredEvent());
  EXPECT_EQ(copy->expiredEvent()->name(), "_x");
  EXPECT_TRUE(APMValueEqual(copy->value(), original->value()));
}

// "None stored" is asked at every event: every way a row can come or go shows in the next answer.
TEST_F(APMDatabaseConditionalPropertiesTest, NoneStoredFollowsEveryWrite) {
  // Runs SQL on the database's own connection, bypassing the property API, so the kept answer must
  // also notice writes made this way.
  const auto sqlite = [this](const std::string& sql) {
    ASSERT_TRUE(db().sqliteStore()->executeSQL(sql, nullptr)) << sql;
  };
  // A failed check is recorded as a test failure and returned as false.
  const auto none = [this] {
    Error error;
    const std::optional<bool> answer = db().hasNoConditionalUserProperties(&error);
    EXPECT_TRUE(answer) << error.description();
    return answer.value_or(false);
  };
  // Asked twice so that a repeated, possibly kept, answer is checked as well.
  EXPECT_TRUE(none());
  EXPECT_TRUE(none());
  store({property("a")});
  EXPECT_FALSE(none());
  ASSERT_TRUE(db().deleteConditionalUserPropertyWithName("a", nullptr));
  EXPECT_TRUE(none());
  EXPECT_TRUE(none());

  // Written inside a transaction that rolls back, asked inside and after it; then written for good.
  EXPECT_FALSE(db().performTransaction([&] {
    // The uncommitted row is visible inside the transaction. Returning false rolls it back, so the
    // answer after the transaction is true again.
    store({property("undone")});
    EXPECT_FALSE(none());
    return false;
  }));
  EXPECT_TRUE(none());
  store({property("b")});
  EXPECT_FALSE(none());
  // A raw delete on the same connection must clear the earlier "not empty" answer.
  sqlite("DELETE FROM conditional_properties");
  EXPECT_TRUE(none());

  // Another connection adds a row.
  EXPECT_TRUE(none());
  // The shell is a separate connection whose insert is committed before the next check.
  shell("INSERT INTO conditional_properties (name, origin, value, creation_timestamp, active, trigger_timeout, "
        "triggered_timestamp, time_to_live) VALUES ('shell', 'app', 'v', 1, 0, 60, 0, 3600);");
  ASSERT_EQ(shell("SELECT count(*) FROM conditional_properties;"), "1\n");
  EXPECT_FALSE(none());
  sqlite("DELETE FROM conditional_properties");
  EXPECT_TRUE(none());

  // A failed read is a failure, not an answer.
  failReadsFromNowOn();
  // With reads failing, the answer is an empty optional, neither true nor false.
  EXPECT_FALSE(db().hasNoConditionalUserProperties(nullptr));
}

// "Known absent" lets a caller skip the read: it holds only from a read of the committed state
// that found none until this connection writes a row of the table.
TEST_F(APMDatabaseConditionalPropertiesTest, KnownAbsentHoldsFromAnEmptyCommittedReadUntilThisConnectionWritesARow) {
  const auto sqlite = [this](const std::string& sql) {
    ASSERT_TRUE(db().sqliteStore()->executeSQL(sql, nullptr)) << sql;
  };
  // A read that must succeed. Its value is not checked here, only its effect on the flag.
  const auto read = [this] { ASSERT_TRUE(db().hasNoConditionalUserProperties(nullptr)); };
  struct Step {
    const char* label;
    std::function<void()> action;
    bool knownAbsent;
  };
  // The flag becomes true only after an empty read and survives writes to other tables. It is
  // cleared by any write to this table on this connection, even a rolled-back or raw one, and is
  // not set by a read inside a transaction.
  const Step steps[] = {
      {"never read", [] {}, false},
      {"read empty", read, true},
      {"read again", read, true},
      {"another table written", [&] { sqlite("UPDATE app_metadata SET day = day"); }, true},
      {"a row stored", [&] { store({property("a")}); }, false},
      {"read with a row", read, false},
      {"the row deleted", [&] { ASSERT_TRUE(db().deleteConditionalUserPropertyWithName("a", nullptr)); }, false},
      {"read empty again", read, true},
      {"a row stored and rolled back",
       [&] {
         EXPECT_FALSE(db().performTransaction([&] {
           store({property("undone")});
           return false;
         }));
       },
       false},
      {"read empty after the rollback", read, true},
      {"a row stored by hand", [&] { sqlite("INSERT INTO conditional_properties (name, origin, value, "
                                            "creation_timestamp, active, trigger_timeout, triggered_timestamp, "
                                            "time_to_live) VALUES ('b', 'app', 'v', 1, 0, 60, 0, 3600)"); },
       false},
      {"read inside a transaction that deletes it and rolls back",
       [&] {
         EXPECT_FALSE(db().performTransaction([&] {
           sqlite("DELETE FROM conditional_properties");
           // Inside the transaction the delete is visible, so the check answers true. The state is
           // uncommitted, so the flag stays false and the rollback brings the row back.
           EXPECT_EQ(db().hasNoConditionalUserProperties(nullptr), std::optional<bool>(true));
           return false;
         }));
       },
       false},
      {"read with the row back", read, false},
      {"updated by hand", [&] { sqlite("UPDATE conditional_properties SET active = 1"); }, false},
      {"deleted by hand, read", [&] { sqlite("DELETE FROM conditional_properties"); read(); }, true},
      {"a row of another connection is not seen here (the caller checks again)",
       [&] { shell("INSERT INTO conditional_properties (name, origin, value, creation_timestamp, active, "
                   "trigger_timeout, triggered_timestamp, time_to_live) VALUES ('c', 'app', 'v', 1, 0, 60, 0, 3600);"); },
       true},
      {"read with that row", read, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    step.action();
    // The flag is checked after each action, so each expectation reflects every earlier step too.
    EXPECT_EQ(db().conditionalUserPropertiesKnownAbsent(), step.knownAbsent);
  }
}

// Inside the connection's own transaction the check answers from an empty committed read when
// this connection has stored no row since and no other connection has committed: whatever
// happened in between, its answer is what the sqlite3 shell finds, and the table is read exactly
// when the kept answer may no longer hold.
TEST_F(APMDatabaseConditionalPropertiesTest, InsideATransactionAnEmptyCommittedReadAnswersUntilAnyoneMayHaveStoredARow) {
  // Counts statements that read the conditional_properties table, through SQLite's trace hook.
  int tableReads = 0;
  // On the connection open now (a reset opens another).
  const auto countTableReads = [&] {
    // Resets the count each time tracing is armed.
    tableReads = 0;
    // With SQLITE_TRACE_STMT the last argument is the statement's SQL text. Matching statements
    // raise the counter passed as context. Each call replaces any earlier callback on this handle.
    sqlite3_trace_v2(
        db().sqliteStore()->sqliteHandle(), SQLITE_TRACE_STMT,
        [](unsigned, void* context, void*, void* text) {
          if (text &&
              std::string(static_cast<const char*>(text)).find("FROM conditional_properties") != std::string::npos) {
            ++*static_cast<int*>(context);
          }
          return 0;
        },
        &tableReads);
  };
  const auto sqlite = [this](const std::string& sql) {
    ASSERT_TRUE(db().sqliteStore()->executeSQL(sql, nullptr)) << sql;
  };
  // A complete row, inserted by raw SQL from either connection.
  const std::string insert =
      "INSERT INTO conditional_properties (name, origin, value, creation_timestamp, active, trigger_timeout, "
      "triggered_timestamp, time_to_live) VALUES ('x', 'app', 'v', 1, 0, 60, 0, 3600)";
  struct Case {
    const char* label;
    std::function<void()> between;  // after an empty committed read, before the transaction
    bool readsTheTable;
  };
  // Only a write to another table leaves the kept answer usable. Any row stored on either
  // connection forces a fresh read of the table, even one undone by a rollback, a delete or a
  // savepoint rollback, and so does a reset.
  const std::vector<Case> cases = {
      {"nothing", [] {}, false},
      {"another table written", [&] { sqlite("UPDATE app_metadata SET day = day"); }, false},
      {"another connection stores a row", [&] { shell(insert + ";"); }, true},
      {"another connection stores and deletes a row", [&] { shell(insert + "; DELETE FROM conditional_properties;"); },
       true},
      {"this connection stores a row", [&] { store({property("a")}); }, true},
      {"this connection stores a row and rolls it back",
       [&] {
         EXPECT_FALSE(db().performTransaction([&] {
           store({property("undone")});
           return false;
         }));
       },
       true},
      {"this connection stores a row by hand inside a savepoint it rolls back",
       [&] {
         EXPECT_TRUE(db().performTransaction([&] {
           sqlite("SAVEPOINT inner_write");
           sqlite(insert);
           sqlite("ROLLBACK TO inner_write");
           sqlite("RELEASE inner_write");
           return true;
         }));
       },
       true},
      {"the database reset", [&] { ASSERT_TRUE(db().reset(nullptr)); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from an empty table and an empty committed read, which is what the
    // transaction may reuse.
    sqlite("DELETE FROM conditional_properties");
    ASSERT_EQ(db().hasNoConditionalUserProperties(nullptr), std::optional<bool>(true));
    c.between();
    // The expected answer comes from the shell's own count, so it is correct whatever the case
    // did.
    const bool none = shell("SELECT count(*) FROM conditional_properties;") == "0\n";
    // Armed after the case's action, so after a reset it traces the newly opened connection, and
    // the setup read is not counted.
    countTableReads();
    EXPECT_TRUE(db().performTransaction([&] {
      EXPECT_EQ(db().hasNoConditionalUserProperties(nullptr), std::optional<bool>(none));
      // A second check in the same transaction answers alike.
      EXPECT_EQ(db().hasNoConditionalUserProperties(nullptr), std::optional<bool>(none));
      return true;
    }));
    // The table was read exactly when the kept answer might no longer hold.
    EXPECT_EQ(tableReads > 0, c.readsTheTable) << tableReads;
  }
  // Rows found by a committed read: an empty read after their deletion is not taken inside a
  // transaction (it took no data version), the next one is.
  store({property("a")});
  ASSERT_EQ(db().hasNoConditionalUserProperties(nullptr), std::optional<bool>(false));
  sqlite("DELETE FROM conditional_properties");
  // First pass: the empty read is not reusable, so the transaction reads the table. Second pass:
  // the repeated empty read is reusable, so no table read happens.
  for (bool readsTheTable : {true, false}) {
    ASSERT_EQ(db().hasNoConditionalUserProperties(nullptr), std::optional<bool>(true));
    countTableReads();
    EXPECT_TRUE(db().performTransaction(
        [&] { return db().hasNoConditionalUserProperties(nullptr) == std::optional<bool>(true); }));
    EXPECT_EQ(tableReads > 0, readsTheTable);
  }
  // Removes the trace callback so it stops writing to the local counter once the test returns.
  sqlite3_trace_v2(db().sqliteStore()->sqliteHandle(), 0, nullptr, nullptr);
}

}  // namespace
