// Group commit of APMDatabase: members of one transaction, each undone alone when it fails, one
// commit, after-commit actions only once the group has committed.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/NSData+MD5.h"
#include "measurement/storage/APMDatabase+EventStore_test_util.h"
#include "measurement/storage/APMUserAttribute.h"

namespace {

using platform::Error;
using platform::Object;
using Op = platform::FaultingFileSystem::Operation;

class APMDatabaseGroupTest : public apm_event_store_test::EventStoreTest {
 protected:
  APMDatabaseGroupTest() {
    bundle_ = metadata("1:123:ios:abc");
    fingerprint_ = apm_64LSBMD5(*bundle_->protoBuffer());
  }
  // One member as the event write transaction stores an event: metadata, the limit, the event.
  bool storeEvent(APMDatabase& database, const std::string& name) {
    return database.insertIfNotExistsRawEventMetadata(*bundle_, nullptr) &&
           database.deleteRawEventsOverAbsoluteLimit(nullptr).has_value() &&
           database.insertRawEvent(*event(name, 1767225600.0), fingerprint_, false, nullptr);
  }
  std::string storedNames() {
    return shell("SELECT group_concat(name, ',') FROM (SELECT name FROM raw_events ORDER BY rowid);");
  }

  std::shared_ptr<APMPBMeasurementBundle> bundle_;
  int64_t fingerprint_ = 0;
};

// Members that answer true are kept, one that answers false or throws is undone alone; nothing is
// visible to another connection and no after-commit action runs before the one commit.
TEST_F(APMDatabaseGroupTest, AFailingMemberRollsBackAloneAndActionsWaitForTheOneCommit) {
  ASSERT_TRUE(database_);
  int commits = 0;
  sqlite3_commit_hook(
      database_->sqliteStore()->sqliteHandle(), [](void* count) { return ++*static_cast<int*>(count), 0; }, &commits);
  std::vector<std::string> actions;
  ASSERT_TRUE(database_->beginGroupTransaction());
  EXPECT_TRUE(database_->isGroupTransactionOpen());
  struct Member {
    const char* name;
    enum { kKept, kRefused, kThrows } outcome;
  };
  const Member members[] = {{"a", Member::kKept},
                            {"refused", Member::kRefused},
                            {"b", Member::kKept},
                            {"thrown", Member::kThrows},
                            {"c", Member::kKept}};
  for (const Member& member : members) {
    SCOPED_TRACE(member.name);
    const auto block = [&] {
      const std::string name = member.name;
      database_->runAfterCommit([&actions, name] { actions.push_back(name); });
      if (!storeEvent(*database_, name)) return false;
      if (member.outcome == Member::kThrows) throw std::runtime_error("member failed");
      return member.outcome == Member::kKept;
    };
    if (member.outcome == Member::kThrows) {
      EXPECT_THROW(database_->performTransaction(block), std::runtime_error);
    } else {
      EXPECT_EQ(database_->performTransaction(block), member.outcome == Member::kKept);
    }
    EXPECT_TRUE(database_->isGroupTransactionOpen());
  }
  // A write outside the members joins the group; its after-commit action waits as well.
  ASSERT_TRUE(database_->updateDailyCounts(APMDailyCounts(7, 0, 0, 0, 0, 0, 0), nullptr));
  database_->runAfterCommit([&actions] { actions.push_back("outside"); });
  EXPECT_TRUE(actions.empty());
  EXPECT_EQ(shell("SELECT count(*) FROM raw_events;"), "0\n");
  EXPECT_EQ(commits, 0);

  ASSERT_TRUE(database_->commitGroupTransaction());
  EXPECT_FALSE(database_->isGroupTransactionOpen());
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(actions, (std::vector<std::string>{"a", "b", "c", "outside"}));
  EXPECT_EQ(storedNames(), "a,b,c\n");
  EXPECT_EQ(shell("SELECT count(*) FROM raw_events_metadata;"), "1\n");
  // After the group, transactions are their own again.
  EXPECT_TRUE(database_->performTransaction([&] { return storeEvent(*database_, "d"); }));
  EXPECT_EQ(commits, 2);
  EXPECT_EQ(storedNames(), "a,b,c,d\n");
  sqlite3_commit_hook(database_->sqliteStore()->sqliteHandle(), nullptr, nullptr);
}

// Every row of every table of the main schema, read on the connection itself (inside its open
// transaction), in rowid order.
std::string tableContents(sqlite3* handle) {
  std::string contents;
  std::vector<std::string> tables;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(handle, "SELECT name FROM main.sqlite_master WHERE type = 'table' ORDER BY name", -1,
                         &statement, nullptr) != SQLITE_OK) {
    return "<failed>";
  }
  while (sqlite3_step(statement) == SQLITE_ROW) {
    tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  }
  sqlite3_finalize(statement);
  for (const std::string& table : tables) {
    contents += table + ":\n";
    const std::string sql = "SELECT * FROM main." + table + (table == "sqlite_sequence" ? "" : " ORDER BY rowid");
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return "<failed>";
    while (sqlite3_step(statement) == SQLITE_ROW) {
      for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        const unsigned char* text = sqlite3_column_text(statement, column);
        contents += std::to_string(sqlite3_column_type(statement, column)) + "=" +
                    (text ? reinterpret_cast<const char*>(text) : "") + "|";
      }
      contents += "\n";
    }
    sqlite3_finalize(statement);
  }
  return contents;
}

// A member's savepoint opens only before a write it could not undo alone: a member that stores
// events and fails, whatever it wrote before or after its savepoint opened and however it failed,
// leaves every table as it found it, and the members around it are kept.
TEST_F(APMDatabaseGroupTest, AFailedMemberLeavesEveryTableAsItFoundItWhereverItsSavepointOpened) {
  ASSERT_TRUE(database_);
  APMSqliteStore& store = *database_->sqliteStore();
  struct Case {
    const char* name;
    std::function<bool()> writes;  // false: a write failed
    bool writesFail;
    bool throws;
  };
  const auto oneEvent = [&] { return storeEvent(*database_, "failed"); };
  const Case cases[] = {
      {"an event stored, then refused", oneEvent, false, false},
      {"an event stored, then thrown", oneEvent, false, true},
      {"two events stored, then refused", [&] { return oneEvent() && oneEvent(); }, false, false},
      {"an event stored, the day's counters written for a read of their row, then refused",
       [&] {
         return oneEvent() && database_->updateDailyCounts(APMDailyCounts(9, 1, 50, 1, 1, 1, 1), nullptr) &&
                store.recordsForQuery("SELECT * FROM app_metadata", {}, nullptr).has_value();
       },
       false, false},
      {"an event stored, another table written, an event stored, then refused",
       [&] { return oneEvent() && database_->updateODMValue("failed", "odm1_value", 1.0, nullptr) && oneEvent(); },
       false, false},
      {"an event stored, another table written, then thrown",
       [&] { return oneEvent() && database_->updateODMValue("failed", "odm1_value", 1.0, nullptr); }, false, true},
      {"an event stored, a kept member's event deleted, then refused",
       [&] { return oneEvent() && store.executeSQL("DELETE FROM raw_events WHERE name = 'a'", nullptr); }, false,
       false},
      {"an event stored, then a second write fails",
       [&] {
         return oneEvent() && store.executeSQL("INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data) "
                                               "VALUES (NULL, 1, 1, x'00')",
                                               nullptr);
       },
       true, false},
      {"another table written, then an event stored, then refused",
       [&] { return database_->updateODMValue("failed", "odm1_value", 1.0, nullptr) && oneEvent(); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(shell("DELETE FROM raw_events; DELETE FROM odm_values;").empty());
    ASSERT_TRUE(database_->beginGroupTransaction());
    ASSERT_TRUE(database_->performTransaction([&] { return storeEvent(*database_, "a"); }));
    ASSERT_TRUE(database_->updateDailyCounts(APMDailyCounts(9, 1, 40, 1, 1, 1, 1), nullptr));
    const std::string before = tableContents(store.sqliteHandle());
    const auto counts = database_->dailyCounts(nullptr);
    ASSERT_TRUE(counts && *counts);
    const int64_t countBefore = (*counts)->allEventsCount();
    const auto member = [&] {
      const bool written = c.writes();
      EXPECT_EQ(written, !c.writesFail);
      if (c.throws) throw std::runtime_error("member failed");
      return false;
    };
    if (c.throws) {
      EXPECT_THROW(database_->performTransaction(member), std::runtime_error);
    } else {
      EXPECT_FALSE(database_->performTransaction(member));
    }
    ASSERT_TRUE(database_->isGroupTransactionOpen());
    EXPECT_EQ(tableContents(store.sqliteHandle()), before);
    const auto countsAfter = database_->dailyCounts(nullptr);
    ASSERT_TRUE(countsAfter && *countsAfter);
    EXPECT_EQ((*countsAfter)->allEventsCount(), countBefore);
    // The count kept against the limit is the table's.
    configure({{"measurement.store.max_stored_events_per_app", Object("2")}});
    const auto deleted = database_->deleteRawEventsOverAbsoluteLimit(nullptr);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(*deleted, 0);
    configure({});
    ASSERT_TRUE(database_->performTransaction([&] { return storeEvent(*database_, "b"); }));
    ASSERT_TRUE(database_->commitGroupTransaction());
    EXPECT_EQ(storedNames(), "a,b\n");
    EXPECT_EQ(shell("SELECT count(*) FROM odm_values;"), "0\n");
    EXPECT_EQ(shell("SELECT daily_events_count FROM app_metadata;"), "40\n");
  }
}

// A trigger on raw_events (one that refuses the deletion of an event, or writes beside its
// insert) stops a member from undoing its insert by deleting the row. Made before the group began,
// the group sees it and every member opens its savepoint up front: the failed member still rolls
// back alone. Made inside the group, after that look, the member that cannot be undone alone takes
// the whole group with it: nothing of it is stored, and the connection is usable at once.
TEST_F(APMDatabaseGroupTest, AMemberThatCannotBeUndoneAloneLosesTheWholeGroup) {
  ASSERT_TRUE(database_);
  sqlite3* handle = database_->sqliteStore()->sqliteHandle();
  struct Case {
    const char* name;
    const char* trigger;
    bool madeInsideTheGroup;
    const char* rowsAfter;  // raw_events and odm_values counts
  };
  const char* refuse =
      "CREATE TEMP TRIGGER refuse BEFORE DELETE ON main.raw_events BEGIN SELECT RAISE(ABORT, 'kept'); END";
  const char* beside =
      "CREATE TEMP TRIGGER refuse AFTER INSERT ON main.raw_events BEGIN "
      "INSERT INTO odm_values (name, value, set_timestamp) VALUES ('beside' || new.rowid, 'x', 1); END";
  const char* besideInMain =
      "CREATE TRIGGER refuse AFTER INSERT ON raw_events BEGIN "
      "INSERT INTO odm_values (name, value, set_timestamp) VALUES ('beside' || new.rowid, 'x', 1); END";
  const Case cases[] = {
      {"the deletion refused, made before the group", refuse, false, "1\n0\n"},
      {"a write beside the insert, made before the group", beside, false, "1\n1\n"},
      {"a write beside the insert, in the schema, made before the group", besideInMain, false, "1\n1\n"},
      {"the deletion refused, made inside the group", refuse, true, "0\n0\n"},
      {"a write beside the insert, made inside the group", beside, true, "0\n0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.madeInsideTheGroup) {
      ASSERT_EQ(sqlite3_exec(handle, c.trigger, nullptr, nullptr, nullptr), SQLITE_OK);
    }
    int actions = 0;
    ASSERT_TRUE(database_->beginGroupTransaction());
    if (c.madeInsideTheGroup) {
      ASSERT_EQ(sqlite3_exec(handle, c.trigger, nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ASSERT_TRUE(database_->performTransaction([&] {
      database_->runAfterCommit([&actions] { ++actions; });
      return storeEvent(*database_, "first");
    }));
    EXPECT_FALSE(database_->performTransaction([&] { return storeEvent(*database_, "failed") && false; }));
    const bool aloneRolledBack = !c.madeInsideTheGroup;
    EXPECT_EQ(database_->isGroupTransactionOpen(), aloneRolledBack);
    EXPECT_EQ(database_->commitGroupTransaction(), aloneRolledBack);
    EXPECT_EQ(sqlite3_get_autocommit(handle), 1);
    EXPECT_EQ(actions, aloneRolledBack ? 1 : 0);
    // A trigger made inside the group went with the group's rollback.
    ASSERT_EQ(sqlite3_exec(handle, "DROP TRIGGER IF EXISTS refuse", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(shell("SELECT count(*) FROM raw_events; SELECT count(*) FROM odm_values;"), c.rowsAfter);
    EXPECT_EQ(storedNames(), aloneRolledBack ? "first\n" : "\n");
    ASSERT_TRUE(shell("DELETE FROM raw_events; DELETE FROM odm_values;").empty());
    EXPECT_TRUE(database_->performTransaction([&] { return storeEvent(*database_, "kept"); }));
    EXPECT_EQ(storedNames(), "kept\n");
    ASSERT_TRUE(shell("DELETE FROM raw_events;").empty());
  }
}

// A commit that fails (the sync of the log, a full disk) stores nothing of the group and runs none
// of its actions; the connection is usable at once.
TEST_F(APMDatabaseGroupTest, AFailedCommitLosesTheWholeGroupAndRunsNoAction) {
  struct Case {
    const char* name;
    Op op;
    int errnoValue;
  };
  const Case cases[] = {{"sync fails", Op::kSync, EIO}, {"full disk", Op::kWrite, ENOSPC}};
  database_.reset();
  auto faulting = installFaulting();
  database_ = APMDatabase::initWithDatabaseName(kAPMDatabaseName, persistedConfig_, nullptr);
  ASSERT_TRUE(database_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    APMMonitorCapture capture;
    int actions = 0;
    ASSERT_TRUE(database_->beginGroupTransaction());
    for (const char* name : {"lost1", "lost2"}) {
      EXPECT_TRUE(database_->performTransaction([&] {
        database_->runAfterCommit([&actions] { ++actions; });
        return storeEvent(*database_, name);
      }));
    }
    faulting->addFault(c.op, c.errnoValue);
    Error error;
    EXPECT_FALSE(database_->commitGroupTransaction(&error));
    faulting->clearFaults();
    EXPECT_EQ(error.code(), 3) << error.description();
    EXPECT_EQ(actions, 0);
    EXPECT_EQ(capture.entriesWithCode(kAPMDatabaseCodeTransactionFailed).size(), 1u);
    EXPECT_EQ(sqlite3_get_autocommit(database_->sqliteStore()->sqliteHandle()), 1);
    EXPECT_FALSE(database_->isGroupTransactionOpen());
    EXPECT_EQ(shell("SELECT count(*) FROM raw_events;"), "0\n");
  }
  EXPECT_TRUE(database_->performTransaction([&] { return storeEvent(*database_, "kept"); }));
  EXPECT_EQ(storedNames(), "kept\n");
}

// A group cannot open inside a transaction, nor a second one inside the first; a commit without a
// group commits nothing.
TEST_F(APMDatabaseGroupTest, GroupsDoNotNest) {
  ASSERT_TRUE(database_);
  bool nested = true;
  EXPECT_TRUE(database_->performTransaction([&] {
    nested = database_->beginGroupTransaction();
    return true;
  }));
  EXPECT_FALSE(nested);
  ASSERT_TRUE(database_->beginGroupTransaction());
  Error error;
  EXPECT_FALSE(database_->beginGroupTransaction(&error));
  EXPECT_EQ(error.code(), 2);
  ASSERT_TRUE(database_->commitGroupTransaction());
  EXPECT_FALSE(database_->commitGroupTransaction());
}

// A writer that commits its events in groups of five, one member of each refused, and is killed at
// random moments leaves a sound file holding every group it committed, whole, in order, and
// nothing of a refused member.
TEST_F(APMDatabaseGroupTest, KilledGroupWriterKeepsEveryCommittedGroupWhole) {
  database_.reset();
  const std::string emptyDatabase = fileBytes(path_);
  constexpr int64_t kPerGroup = 5;
  constexpr int64_t kRefused = 2;
  runKilledWriterTrials(
      40, 20261214, 4,
      [&] {
        platform::FileSystem::posix()->removeItem(platform::parentPath(path_), nullptr);
        writeFileBytes(path_, emptyDatabase);
      },
      [&](const std::function<bool(int64_t)>& committed) {
        auto database = APMDatabase::initWithDatabaseName(kAPMDatabaseName, nullptr, nullptr);
        if (!database) _exit(2);
        for (int64_t group = 0;; ++group) {
          if (!database->beginGroupTransaction()) return;
          for (int64_t k = 0; k < kPerGroup; ++k) {
            const int64_t n = group * kPerGroup + k;
            auto written = apm_event_store_test::numberedPaddedEvent(n);
            database->performTransaction([&] {
              return database->insertIfNotExistsRawEventMetadata(*bundle_, nullptr) &&
                     database->deleteRawEventsOverAbsoluteLimit(nullptr).has_value() &&
                     database->insertRawEvent(*written, fingerprint_, false, nullptr) && k != kRefused;
            });
          }
          if (!database->commitGroupTransaction() || !committed(group)) return;
        }
      },
      [&](int64_t committed) {
        EXPECT_EQ(shell("PRAGMA integrity_check;"), "ok\n");
        auto database = APMDatabase::initWithDatabaseName(kAPMDatabaseName, nullptr, nullptr);
        ASSERT_TRUE(database);
        auto events = database->allRawEventsWithError(nullptr);
        ASSERT_TRUE(events);
        const int64_t kept = kPerGroup - 1;
        ASSERT_GE(static_cast<int64_t>(events->size()), kept * (committed + 1));
        EXPECT_EQ(static_cast<int64_t>(events->size()) % kept, 0);
        for (size_t i = 0; i < events->size(); ++i) {
          const int64_t group = static_cast<int64_t>(i) / kept;
          int64_t k = static_cast<int64_t>(i) % kept;
          if (k >= kRefused) ++k;
          EXPECT_EQ(events->at(i)->rawEvent()->parameters().at("n"),
                    APMValue::initWithInt64(group * kPerGroup + k)->object());
        }
      });
}

// The raw event count behind the limit is known from one transaction to the next: each way a
// group or a transaction ends, and each write that comes between two of them, leaves the limit
// acting on the rows the table really holds. Two events are stored and counted first; with a
// limit of 3 the next event has room only while no more than two are stored.
TEST_F(APMDatabaseGroupTest, TheCountKeptAcrossTransactionsFollowsHowEachEnds) {
  database_.reset();
  auto faulting = installFaulting();
  database_ = APMDatabase::initWithDatabaseName(kAPMDatabaseName, persistedConfig_, nullptr);
  ASSERT_TRUE(database_);
  configure({{"measurement.store.max_stored_events_per_app", Object("3")}});
  sqlite3* handle = database_->sqliteStore()->sqliteHandle();
  const auto storeGroup = [&](std::vector<std::string> names) {
    EXPECT_TRUE(database_->beginGroupTransaction());
    for (const std::string& name : names) {
      EXPECT_TRUE(database_->performTransaction([&] { return storeEvent(*database_, name); }));
    }
  };
  struct Case {
    const char* name;
    std::function<void()> between;
    int64_t stored;  // rows after `between`
  };
  const Case cases[] = {
      {"a group commits",
       [&] {
         storeGroup({"c"});
         EXPECT_TRUE(database_->commitGroupTransaction());
       },
       3},
      {"a group whose commit fails",
       [&] {
         storeGroup({"lost1", "lost2"});
         faulting->addFault(Op::kSync, EIO);
         EXPECT_FALSE(database_->commitGroupTransaction());
         faulting->clearFaults();
       },
       2},
      {"a group whose member fails in SQLite",
       [&] {
         storeGroup({"kept"});
         EXPECT_FALSE(database_->performTransaction([&] {
           return storeEvent(*database_, "undone") &&
                  database_->sqliteStore()->executeSQL("INSERT INTO missing_table VALUES (1)", nullptr);
         }));
         EXPECT_TRUE(database_->commitGroupTransaction());
       },
       3},
      {"a transaction opened by hand rolls back",
       [&] {
         EXPECT_EQ(sqlite3_exec(handle, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
         EXPECT_TRUE(storeEvent(*database_, "undone"));
         EXPECT_EQ(sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
       },
       2},
      {"the table emptied by hand",
       [&] { EXPECT_EQ(sqlite3_exec(handle, "DELETE FROM raw_events", nullptr, nullptr, nullptr), SQLITE_OK); }, 0},
      {"another connection stores events",
       [&] {
         shell("INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data) "
               "SELECT name, timestamp, metadata_fingerprint, data FROM raw_events;");
       },
       4},
      {"an event stored outside any transaction", [&] { EXPECT_TRUE(storeEvent(*database_, "alone")); }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(database_->deleteRawEventsWithMaxRowID(INT64_MAX, nullptr));
    ASSERT_TRUE(
        database_->performTransaction([&] { return storeEvent(*database_, "a") && storeEvent(*database_, "b"); }));
    c.between();
    ASSERT_EQ(shell("SELECT count(*) FROM raw_events;"), std::to_string(c.stored) + "\n");
    std::optional<int32_t> deleted;
    ASSERT_TRUE(database_->performTransaction([&] {
      deleted = database_->deleteRawEventsOverAbsoluteLimit(nullptr);
      return deleted.has_value();
    }));
    EXPECT_EQ(deleted, std::max<int64_t>(0, c.stored - 2));
    EXPECT_EQ(shell("SELECT count(*) FROM raw_events;"), std::to_string(std::min<int64_t>(c.stored, 2)) + "\n");
  }
}

// A transaction of the group committed and begun again by hand, with another connection storing
// events between: the count the group knew is not taken for the table's.
TEST_F(APMDatabaseGroupTest, TheCountIsNotKeptAcrossATransactionEndedByHand) {
  ASSERT_TRUE(database_);
  configure({{"measurement.store.max_stored_events_per_app", Object("3")}});
  APMSqliteStore& store = *database_->sqliteStore();
  ASSERT_TRUE(database_->beginGroupTransaction());
  for (const char* name : {"a", "b"}) {
    ASSERT_TRUE(database_->performTransaction([&] { return storeEvent(*database_, name); }));
  }
  ASSERT_TRUE(store.executeSQL("COMMIT", nullptr));
  shell("INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data) "
        "SELECT name, timestamp, metadata_fingerprint, data FROM raw_events;");
  ASSERT_TRUE(store.executeSQL("BEGIN EXCLUSIVE", nullptr));
  std::optional<int32_t> deleted;
  EXPECT_TRUE(database_->performTransaction([&] {
    deleted = database_->deleteRawEventsOverAbsoluteLimit(nullptr);
    return deleted.has_value();
  }));
  EXPECT_EQ(deleted, 2);
  ASSERT_TRUE(database_->commitGroupTransaction());
  EXPECT_EQ(shell("SELECT count(*) FROM raw_events;"), "2\n");
}

// The metadata table's count is not read while it is known far below the limit; filled to the
// limit after that was known, by whatever means, the table still refuses a new fingerprint and
// keeps taking one it holds.
TEST_F(APMDatabaseGroupTest, AFullMetadataTableRefusesANewFingerprintHoweverItWasFilled) {
  ASSERT_TRUE(database_);
  APMSqliteStore& store = *database_->sqliteStore();
  sqlite3* handle = store.sqliteHandle();
  // With the two rows stored below, the table holds 100000 rows, its limit.
  const std::string fill =
      "WITH RECURSIVE n(i) AS (SELECT 1000 UNION ALL SELECT i + 1 FROM n LIMIT 99998) "
      "INSERT INTO raw_events_metadata (metadata_fingerprint, metadata) SELECT i, x'01' FROM n;";
  struct Case {
    const char* name;
    std::function<void()> fillTable;
  };
  const Case cases[] = {
      {"by this connection outside a transaction",
       [&] { EXPECT_EQ(sqlite3_exec(handle, fill.c_str(), nullptr, nullptr, nullptr), SQLITE_OK); }},
      {"by this connection in a transaction of the store",
       [&] { EXPECT_TRUE(store.performTransactionWithError(nullptr, [&] { return store.executeSQL(fill, nullptr); })); }},
      {"by another connection", [&] { shell(fill); }},
  };
  const auto insert = [&](int64_t fingerprint, Error* error) {
    return database_->performTransaction(
        [&] { return database_->insertRawEventMetadataIfAbsent(fingerprint, platform::Data{9}, error); });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sqlite3_exec(handle, "DELETE FROM raw_events_metadata WHERE 1", nullptr, nullptr, nullptr), SQLITE_OK);
    // The first write counts the table, the second goes by what it knows.
    ASSERT_TRUE(insert(1, nullptr));
    ASSERT_TRUE(insert(2, nullptr));
    c.fillTable();
    ASSERT_EQ(shell("SELECT count(*) FROM raw_events_metadata;"), "100000\n");
    Error error;
    EXPECT_FALSE(insert(3, &error));
    EXPECT_NE(error.description().find("Table is full"), std::string::npos) << error.description();
    EXPECT_TRUE(insert(2, nullptr));
    EXPECT_TRUE(insert(1000, nullptr));
    EXPECT_EQ(shell("SELECT count(*), sum(metadata_fingerprint = 3) FROM raw_events_metadata;"), "100000|0\n");
  }
}

}  // namespace

// The answers a transaction keeps (the day's counters, the raw events counted against the limit,
// the on-device values, the names' aggregates, the upload queue) always equal what the table holds
// on this connection: after a member rolled back, after writes of other code paths of the
// connection (through the store, by hand, a DELETE without WHERE), and across transactions after
// another connection committed.
class APMDatabaseKeptAnswersTest : public APMDatabaseGroupTest {
 protected:
  // A value read on the connection with SQL of its own, past every answer the database keeps.
  std::string direct(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    std::string text = "<failed>";
    if (sqlite3_prepare_v2(database_->sqliteStore()->sqliteHandle(), sql.c_str(), -1, &statement, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* value = sqlite3_column_text(statement, 0);
      text = value ? reinterpret_cast<const char*>(value) : "<null>";
    }
    sqlite3_finalize(statement);
    return text;
  }
  // Every kept answer read again, next to the table's own values.
  void expectAnswersMatchTables() {
    const auto counts = database_->dailyCounts(nullptr);
    ASSERT_TRUE(counts && *counts);
    EXPECT_EQ(std::to_string((*counts)->allEventsCount()), direct("SELECT coalesce(daily_events_count, 0) FROM app_metadata"));
    if (direct("SELECT day IS NULL FROM app_metadata") == "0") {
      EXPECT_EQ(std::to_string((*counts)->day()), direct("SELECT day FROM app_metadata"));
    }
    const auto odm = database_->ODMValuesWithNames({"odm1_value", "odm2_value"}, nullptr);
    ASSERT_TRUE(odm);
    ASSERT_EQ(odm->size(), 2u);
    const Object* value = (*odm)[0] ? APMRowColumn(*(*odm)[0], "value") : nullptr;
    EXPECT_EQ(value && value->asString() ? *value->asString() : "<null>",
              direct("SELECT coalesce((SELECT value FROM odm_values WHERE name = 'odm1_value'), '<null>')"));
    // A write of an on-device value checks the table's limit and keeps the table with the row it
    // wrote: every value read next is the table's, the one written and the others.
    ++attributeValue_;
    ASSERT_TRUE(database_->updateODMValue("written " + std::to_string(attributeValue_), "odm2_value",
                                          static_cast<double>(attributeValue_) + 0.5, nullptr));
    const auto written = database_->ODMValuesWithNames({"odm2_value", "odm1_value", "odm_absent"}, nullptr);
    ASSERT_TRUE(written);
    ASSERT_EQ(written->size(), 3u);
    const char* const writtenNames[] = {"odm2_value", "odm1_value", "odm_absent"};
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(writtenNames[i]);
      const std::string row = "(SELECT %s FROM odm_values WHERE name = '" + std::string(writtenNames[i]) + "')";
      // Each cell as its kind and value: a time read back from the REAL column is a floating number.
      const auto column = [&](const char* name) {
        const Object* cell = (*written)[i] ? APMRowColumn(*(*written)[i], name) : nullptr;
        if (!cell) return std::string("<null>");
        if (const std::string* text = cell->asString()) return "text:" + *text;
        const platform::Number* number = cell->asNumber();
        if (!number) return "other:" + cell->description();
        char printed[64];
        std::snprintf(printed, sizeof printed, "%.17g", number->doubleValue());
        return std::string(number->isFloating() ? "real:" : "integer:") + printed;
      };
      const auto tableColumn = [&](const char* name) {
        std::string sql = row;
        sql.replace(sql.find("%s"), 2, std::string("typeof(") + name + ") || ':' || CASE typeof(" + name +
                                           ") WHEN 'text' THEN " + name + " ELSE printf('%.17g', " + name + ") END");
        return direct("SELECT coalesce(" + sql + ", '<null>')");
      };
      EXPECT_EQ(column("value"), tableColumn("value"));
      EXPECT_EQ(column("set_timestamp"), tableColumn("set_timestamp"));
      EXPECT_EQ((*written)[i].has_value(), direct("SELECT count(*) FROM odm_values WHERE name = '" +
                                                  std::string(writtenNames[i]) + "'") == "1");
    }
    const auto queue = database_->queryQueueSummary(nullptr);
    ASSERT_TRUE(queue);
    EXPECT_EQ(queue->empty, direct("SELECT count(*) FROM queue") == "0");
    const auto aggregates = database_->eventAggregatesWithName("level_up", nullptr);
    ASSERT_TRUE(aggregates);
    EXPECT_EQ(aggregates->has_value(), direct("SELECT count(*) FROM events WHERE name = 'level_up'") == "1");
    if (*aggregates) {
      EXPECT_EQ(std::to_string((*aggregates)->lifetimeCount()),
                direct("SELECT lifetime_count FROM events WHERE name = 'level_up'"));
    }
    // A fingerprint known present is not stored again; one that went is.
    for (const int64_t fingerprint : {fingerprint_, kOtherFingerprint}) {
      ASSERT_TRUE(database_->insertRawEventMetadataIfAbsent(fingerprint, platform::Data{1, 2, 3}, nullptr));
      EXPECT_EQ(direct("SELECT count(*) FROM raw_events_metadata WHERE metadata_fingerprint = " +
                       std::to_string(fingerprint)),
                "1");
    }
    // The user attributes and their stamps after writes of this connection: the kept list is the
    // table's, and a write goes on from the stamps the table holds.
    const auto names = [&] {
      const auto attributes = database_->userAttributesIncludingInternal(true, nullptr);
      std::string joined = attributes ? "" : "<failed>";
      for (const auto& attribute : attributes ? *attributes : std::vector<std::shared_ptr<const APMUserAttribute>>{}) {
        joined += (joined.empty() ? "" : ",") + attribute->name() + "=" + attribute->value()->object().description();
      }
      return joined;
    };
    const std::string tableNames =
        "SELECT coalesce(group_concat(name || '=' || value, ','), '') FROM (SELECT name, value FROM user_attributes "
        "ORDER BY rowid)";
    EXPECT_EQ(names(), direct(tableNames));
    ++attributeValue_;
    ASSERT_TRUE(database_->updateUserAttribute(
        APMUserAttribute::initWithOrigin("app", "checked", APMValue::initWithInt64(attributeValue_), 1.0), nullptr));
    EXPECT_EQ(names(), direct(tableNames));
    const auto stamp = database_->audienceDefinitionsStamp(nullptr);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(std::to_string(stamp->changes), direct("SELECT audience_definitions FROM temp.apm_table_changes"));
    // A name read absent goes in without a count, a name read present is replaced: the row is the
    // one written either way.
    for (int write = 0; write < 2; ++write) {
      ASSERT_TRUE(database_->eventAggregatesWithName("checked", nullptr));
      ++attributeValue_;
      const auto checked = APMEventAggregates::initWithName("checked", attributeValue_, 0, 0, 0);
      ASSERT_TRUE(checked && database_->updateEventAggregates(*checked, nullptr));
      EXPECT_EQ(direct("SELECT group_concat(lifetime_count) FROM events WHERE name = 'checked'"),
                std::to_string(attributeValue_));
    }
    // The count kept against the limit: with room for one more, nothing is trimmed below it.
    const int64_t stored = std::stoll(direct("SELECT count(*) FROM raw_events"));
    const auto deleted = database_->deleteRawEventsOverAbsoluteLimit(nullptr);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(*deleted, std::max<int64_t>(0, stored - (kLimit - 1)));
    EXPECT_EQ(direct("SELECT count(*) FROM raw_events"), std::to_string(std::min<int64_t>(stored, kLimit - 1)));
  }
  static constexpr int64_t kLimit = 4;
  static constexpr int64_t kOtherFingerprint = 4242;
  int64_t attributeValue_ = 0;
};

TEST_F(APMDatabaseKeptAnswersTest, KeptAnswersFollowEveryWriteRollbackAndOtherConnection) {
  ASSERT_TRUE(database_);
  configure({{"measurement.store.max_stored_events_per_app", Object(std::to_string(kLimit))}});
  const auto aggregates = APMEventAggregates::initWithName("level_up", 1, 0, 0, 0);
  ASSERT_TRUE(aggregates);
  // Each disturbance comes after every answer was read (and kept) inside the group.
  struct Case {
    const char* name;
    std::function<void()> disturb;
  };
  APMSqliteStore& store = *database_->sqliteStore();
  sqlite3* handle = store.sqliteHandle();
  const Case cases[] = {
      {"a member writes every table and rolls back",
       [&] {
         EXPECT_FALSE(database_->performTransaction([&] {
           return storeEvent(*database_, "rolled_back") &&
                  database_->updateDailyCounts(APMDailyCounts(9, 9, 99, 9, 9, 9, 9), nullptr) &&
                  database_->updateODMValue("rolled back", "odm1_value", 1.0, nullptr) &&
                  database_->updateEventAggregates(*APMEventAggregates::initWithName("level_up", 77, 0, 0, 0),
                                                   nullptr) &&
                  store.executeSQL("INSERT INTO queue (bundle_end_timestamp, data) VALUES (1, x'01')",
                                   nullptr) &&
                  database_->insertRawEventMetadataIfAbsent(77, platform::Data{7}, nullptr) &&
                  database_->updateUserAttribute(
                      APMUserAttribute::initWithOrigin("app", "rolled_back", APMValue::initWithInt64(1), 1.0),
                      nullptr) &&
                  database_->deleteUserAttributeWithName("checked", nullptr) &&
                  database_->updateEventAggregates(*APMEventAggregates::initWithName("new_name", 1, 0, 0, 0),
                                                   nullptr) &&
                  false;
         }));
       }},
      {"a member keeps its writes",
       [&] {
         EXPECT_TRUE(database_->performTransaction([&] {
           return storeEvent(*database_, "kept") &&
                  database_->updateDailyCounts(APMDailyCounts(9, 1, 41, 1, 1, 1, 1), nullptr) &&
                  database_->updateODMValue("kept", "odm1_value", 1.0, nullptr) &&
                  database_->updateEventAggregates(*APMEventAggregates::initWithName("level_up", 42, 0, 0, 0),
                                                   nullptr);
         }));
       }},
      {"statements through the store",
       [&] {
         EXPECT_TRUE(store.executeSQL("UPDATE app_metadata SET daily_events_count = 7, day = 3", nullptr));
         EXPECT_TRUE(store.executeSQL("DELETE FROM odm_values", nullptr));
         EXPECT_TRUE(store.executeSQL("UPDATE events SET lifetime_count = 5", nullptr));
         EXPECT_TRUE(store.executeSQL("INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data) "
                                      "VALUES ('by_hand', 1, 1, x'00')",
                                      nullptr));
       }},
      {"statements by hand on the connection",
       [&] {
         EXPECT_EQ(sqlite3_exec(handle,
                                "UPDATE app_metadata SET daily_events_count = 11; "
                                "INSERT OR REPLACE INTO odm_values (name, value, set_timestamp) VALUES ('odm1_value', 'x', 1); "
                                "DELETE FROM events; "
                                "INSERT INTO queue (bundle_end_timestamp, data) VALUES (1, x'01');",
                                nullptr, nullptr, nullptr),
                   SQLITE_OK);
       }},
      {"an on-device value written through the database, then the table changed by hand",
       [&] {
         EXPECT_TRUE(database_->updateODMValue("through the database", "odm1_value", 2.5, nullptr));
         EXPECT_EQ(sqlite3_exec(handle,
                                "UPDATE odm_values SET value = 'by hand', set_timestamp = 3.5 WHERE name = 'odm2_value'; "
                                "INSERT INTO odm_values (name, value, set_timestamp) VALUES ('odm_other', 'x', 4.5);",
                                nullptr, nullptr, nullptr),
                   SQLITE_OK);
       }},
      {"an on-device value written through the database in a member that rolls back",
       [&] {
         EXPECT_FALSE(database_->performTransaction([&] {
           return database_->updateODMValue("rolled back", "odm2_value", 5.5, nullptr) &&
                  database_->ODMValuesWithNames({"odm2_value"}, nullptr).has_value() && false;
         }));
       }},
      {"tables emptied without WHERE",
       [&] {
         EXPECT_EQ(sqlite3_exec(handle,
                                "DELETE FROM queue; DELETE FROM odm_values; DELETE FROM events; "
                                "DELETE FROM raw_events_metadata; DELETE FROM user_attributes; "
                                "DELETE FROM raw_events;",
                                nullptr, nullptr, nullptr),
                   SQLITE_OK);
       }},
      {"metadata, attributes and stamps written by hand",
       [&] {
         EXPECT_EQ(sqlite3_exec(handle,
                                ("DELETE FROM raw_events_metadata WHERE metadata_fingerprint IN (4242, " +
                                 std::to_string(fingerprint_) + "); "
                                 "UPDATE user_attributes SET value = 99 WHERE name = 'checked'; "
                                 "INSERT INTO user_attributes (name, origin, set_timestamp, value) "
                                 "VALUES ('by_hand', 'app', 1, 5);")
                                    .c_str(),
                                nullptr, nullptr, nullptr),
                   SQLITE_OK);
       }},
      {"the transaction committed and begun again by hand, another connection writing between",
       [&] {
         EXPECT_TRUE(store.executeSQL("COMMIT", nullptr));
         shell("UPDATE app_metadata SET daily_events_count = 123; DELETE FROM odm_values; "
               "INSERT INTO queue (bundle_end_timestamp, data) VALUES (2, x'02'); "
               "UPDATE events SET lifetime_count = 321;");
         EXPECT_TRUE(store.executeSQL("BEGIN EXCLUSIVE", nullptr));
       }},
      {"a stamp trigger dropped through the store, the tables then written by hand",
       [&] {
         EXPECT_TRUE(store.executeSQL("DROP TRIGGER temp.apm_change_event_filters_update", nullptr));
         EXPECT_EQ(sqlite3_exec(handle, "UPDATE user_attributes SET value = value + 1; UPDATE event_filters SET "
                                "session_scoped = 1 - session_scoped",
                                nullptr, nullptr, nullptr),
                   SQLITE_OK);
       }},
      {"stamp triggers dropped and found missing in a savepoint returned to, another dropped after",
       [&] {
         // Inside, the triggers are put back; returning takes that back with the drop, and the
         // temporary schema reaches the version it had inside with another trigger missing.
         EXPECT_TRUE(store.executeSQL("SAVEPOINT triggers", nullptr));
         EXPECT_TRUE(store.executeSQL("DROP TRIGGER temp.apm_change_event_filters_insert", nullptr));
         EXPECT_TRUE(database_->audienceDefinitionsStamp(nullptr));
         EXPECT_TRUE(database_->userAttributesIncludingInternal(true, nullptr));
         EXPECT_TRUE(store.executeSQL("ROLLBACK TO triggers", nullptr));
         EXPECT_TRUE(store.executeSQL("RELEASE triggers", nullptr));
         EXPECT_TRUE(store.executeSQL("DROP TRIGGER temp.apm_change_event_filters_update", nullptr));
         EXPECT_EQ(sqlite3_exec(handle, "UPDATE user_attributes SET value = value + 1; UPDATE event_filters SET "
                                "session_scoped = 1 - session_scoped",
                                nullptr, nullptr, nullptr),
                   SQLITE_OK);
       }},
      {"user attributes written by hand and through the database in a savepoint, read there and returned to",
       [&] {
         EXPECT_TRUE(store.executeSQL("SAVEPOINT by_hand", nullptr));
         EXPECT_EQ(sqlite3_exec(handle,
                                "INSERT INTO user_attributes (name, origin, set_timestamp, value) "
                                "VALUES ('in_savepoint', 'app', 1, 5)",
                                nullptr, nullptr, nullptr),
                   SQLITE_OK);
         EXPECT_TRUE(database_->deleteUserAttributeWithName("checked", nullptr));
         expectAnswersMatchTables();
         EXPECT_TRUE(store.executeSQL("ROLLBACK TO by_hand", nullptr));
         EXPECT_TRUE(store.executeSQL("RELEASE by_hand", nullptr));
       }},
      {"the user attributes table renamed away and back by hand, then written",
       [&] {
         // Each rename moves the triggers with the table: a schema change that leaves them whole.
         EXPECT_EQ(sqlite3_exec(handle,
                                "ALTER TABLE user_attributes RENAME TO moved_user_attributes; "
                                "ALTER TABLE moved_user_attributes RENAME TO user_attributes; "
                                "UPDATE user_attributes SET value = value + 1;",
                                nullptr, nullptr, nullptr),
                   SQLITE_OK);
       }},
      // Kept answers held across this connection's own commits: whatever it writes between its
      // transactions, through the store or by hand, is heard (or counted unheard) and ends them.
      {"the group committed, nothing written, a group begun again",
       [&] {
         EXPECT_TRUE(database_->commitGroupTransaction());
         EXPECT_TRUE(database_->beginGroupTransaction());
       }},
      {"the group committed, every table written in a transaction of the store between",
       [&] {
         EXPECT_TRUE(database_->commitGroupTransaction());
         EXPECT_TRUE(store.performTransactionWithError(nullptr, [&] {
           return store.executeSQL("UPDATE app_metadata SET daily_events_count = daily_events_count + 7", nullptr) &&
                  store.executeSQL("UPDATE events SET lifetime_count = lifetime_count + 5", nullptr) &&
                  store.executeSQL("INSERT INTO queue (bundle_end_timestamp, data) VALUES (3, x'03')", nullptr) &&
                  store.executeSQL("DELETE FROM odm_values WHERE name = 'odm1_value'", nullptr) &&
                  store.executeSQL("INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data) "
                                   "SELECT name, timestamp, metadata_fingerprint, data FROM raw_events",
                                   nullptr) &&
                  store.executeSQL("DELETE FROM raw_events_metadata WHERE metadata_fingerprint = 4242", nullptr);
         }));
         EXPECT_TRUE(database_->beginGroupTransaction());
       }},
      {"the group committed, rows written outside a transaction and tables emptied without WHERE between",
       [&] {
         EXPECT_TRUE(database_->commitGroupTransaction());
         EXPECT_EQ(sqlite3_exec(handle,
                                "UPDATE app_metadata SET daily_events_count = 55; "
                                "INSERT OR REPLACE INTO events (name, lifetime_count, current_bundle_count, "
                                "last_fire_timestamp) VALUES ('level_up', 66, 0, 0); "
                                "DELETE FROM queue; DELETE FROM odm_values; DELETE FROM raw_events_metadata; "
                                "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data) "
                                "SELECT name, timestamp, metadata_fingerprint, data FROM raw_events;",
                                nullptr, nullptr, nullptr),
                   SQLITE_OK);
         EXPECT_TRUE(database_->beginGroupTransaction());
       }},
      {"the group committed, a transaction of the store that wrote every table rolled back between",
       [&] {
         EXPECT_TRUE(database_->commitGroupTransaction());
         EXPECT_FALSE(store.performTransactionWithError(nullptr, [&] {
           store.executeSQL("UPDATE app_metadata SET daily_events_count = 77", nullptr);
           store.executeSQL("DELETE FROM events", nullptr);
           store.executeSQL("DELETE FROM queue", nullptr);
           store.executeSQL("DELETE FROM raw_events_metadata", nullptr);
           return false;
         }));
         EXPECT_TRUE(database_->beginGroupTransaction());
       }},
      {"the group committed, a transaction begun and committed by hand between with another connection's "
       "write inside it",
       [&] {
         EXPECT_TRUE(database_->commitGroupTransaction());
         EXPECT_TRUE(store.executeSQL("BEGIN", nullptr));
         EXPECT_TRUE(store.executeSQL("UPDATE queue SET retry_count = 1", nullptr));
         EXPECT_TRUE(store.executeSQL("COMMIT", nullptr));
         shell("UPDATE app_metadata SET daily_events_count = 88; DELETE FROM queue; "
               "UPDATE events SET lifetime_count = 99; DELETE FROM raw_events_metadata; "
               "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data) "
               "SELECT name, timestamp, metadata_fingerprint, data FROM raw_events;");
         EXPECT_TRUE(database_->beginGroupTransaction());
       }},
      {"a savepoint of the store returned to",
       [&] {
         EXPECT_TRUE(store.executeSQL("SAVEPOINT by_hand", nullptr));
         EXPECT_TRUE(storeEvent(*database_, "returned"));
         EXPECT_TRUE(database_->updateDailyCounts(APMDailyCounts(9, 0, 5, 0, 0, 0, 0), nullptr));
         expectAnswersMatchTables();
         EXPECT_TRUE(store.executeSQL("ROLLBACK TO by_hand", nullptr));
         EXPECT_TRUE(store.executeSQL("RELEASE by_hand", nullptr));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(database_->updateEventAggregates(*aggregates, nullptr));
    ASSERT_TRUE(database_->beginGroupTransaction());
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(database_->performTransaction([&] { return storeEvent(*database_, "level_up"); }));
    }
    expectAnswersMatchTables();
    c.disturb();
    expectAnswersMatchTables();
    // Members after the disturbance keep the answers right as they go.
    ASSERT_TRUE(database_->performTransaction([&] { return storeEvent(*database_, "after"); }));
    expectAnswersMatchTables();
    ASSERT_TRUE(database_->commitGroupTransaction());
    // Another connection commits between two transactions of this one.
    shell("UPDATE app_metadata SET daily_events_count = daily_events_count + 100; DELETE FROM raw_events; "
          "DELETE FROM raw_events_metadata; UPDATE user_attributes SET value = value + 1000; "
          "INSERT INTO odm_values (name, value, set_timestamp) VALUES ('odm1_value', 'other', 1) "
          "ON CONFLICT DO UPDATE SET value = 'other';");
    ASSERT_TRUE(database_->beginGroupTransaction());
    expectAnswersMatchTables();
    ASSERT_TRUE(database_->commitGroupTransaction());
  }
}

namespace {

// The day's counters that the members of a group write are taken by the row once; whatever the
// members do, the row the group commits, and every answer read on the way (the counters, a
// statement through the store that reads the row), are those of the same members each committed
// in a transaction of its own.
class APMDatabaseGroupCountsTest : public APMDatabaseGroupTest {
 protected:
  enum class Step {
    kCount,             // the day's counters read, one event more, written
    kCountTwice,        // the same twice in one member
    kReadThroughStore,  // the row's counter read by a statement through the store
    kReadOtherwise,     // the same by statements that name the table in other ways
    kReturnToSavepoint, // one event more inside a savepoint of the store that is returned to
    kWriteOtherColumns, // the row's other columns written through the store
    kStoreEvent,        // an event stored
  };
  enum class Outcome { kKept, kRefused, kThrows };
  struct Member {
    std::vector<Step> steps;
    Outcome outcome = Outcome::kKept;
  };

  // Runs the members, in a group or each in its own transaction, from the same row; the trace of
  // what each step read, and the row and events stored afterwards as the sqlite3 shell reads them.
  std::string run(const std::vector<Member>& members, bool grouped) {
    std::string trace;
    EXPECT_TRUE(database_->sqliteStore()->executeSQL(
        "UPDATE app_metadata SET day = 20000, daily_events_count = 5, daily_public_events_count = 1, "
        "last_bundle_index = 0",
        nullptr));
    EXPECT_TRUE(database_->sqliteStore()->executeSQL("DELETE FROM raw_events", nullptr));
    if (grouped && !database_->beginGroupTransaction()) return "<no group>";
    int member = 0;
    for (const Member& m : members) {
      const auto block = [&] {
        for (const Step step : m.steps) {
          if (!runStep(step, member, &trace)) return false;
        }
        if (m.outcome == Outcome::kThrows) throw std::runtime_error("member failed");
        return m.outcome == Outcome::kKept;
      };
      bool kept = false;
      try {
        kept = database_->performTransaction(block);
      } catch (const std::runtime_error&) {
      }
      trace += "member " + std::to_string(member++) + (kept ? " kept\n" : " undone\n");
      const auto counts = database_->dailyCounts(nullptr);
      trace += counts && *counts ? "counted " + std::to_string((*counts)->allEventsCount()) + "\n" : "<no counts>\n";
    }
    if (grouped && !database_->commitGroupTransaction()) trace += "<not committed>\n";
    return trace + shell("SELECT day, daily_events_count, daily_public_events_count, last_bundle_index "
                         "FROM app_metadata; SELECT group_concat(name) FROM raw_events;");
  }

  bool runStep(Step step, int member, std::string* trace) {
    APMSqliteStore& store = *database_->sqliteStore();
    const auto countOne = [&] {
      const auto counts = database_->dailyCounts(nullptr);
      if (!counts || !*counts) return false;
      APMDailyCounts next = **counts;
      next.incrementCountsForCurrentDay(next.day(), member % 2 == 0, false);
      return database_->updateDailyCounts(next, nullptr);
    };
    switch (step) {
      case Step::kCount:
        return countOne();
      case Step::kCountTwice:
        return countOne() && countOne();
      case Step::kReadThroughStore: {
        const auto number = store.numberForQuery("SELECT daily_events_count FROM app_metadata", {}, nullptr);
        *trace += "read " + (number ? number->description() : std::string("<failed>")) + "\n";
        return number.has_value();
      }
      case Step::kReadOtherwise: {
        for (const char* sql : {"select Daily_Events_Count from APP_METADATA",
                                "WITH m AS (SELECT * FROM \"app_metadata\") SELECT daily_events_count FROM m",
                                "\n\tSELECT (SELECT daily_events_count FROM [App_Metadata]) + 0"}) {
          const auto number = store.numberForQuery(sql, {}, nullptr);
          *trace += "read " + (number ? number->description() : std::string("<failed>")) + "\n";
          if (!number) return false;
        }
        return true;
      }
      case Step::kReturnToSavepoint:
        return store.executeSQL("SAVEPOINT inner_member", nullptr) && countOne() &&
               store.executeSQL("ROLLBACK TO inner_member", nullptr) &&
               store.executeSQL("RELEASE inner_member", nullptr);
      case Step::kWriteOtherColumns:
        return database_->updateAppMetadata(*APMAppMetadata::initWithLastBundleIndex(member + 1, 0, 0, 0), nullptr);
      case Step::kStoreEvent:
        return storeEvent(*database_, "e" + std::to_string(member));
    }
    return false;
  }
};

TEST_F(APMDatabaseGroupCountsTest, TheRowTakesWhatEachMemberOnItsOwnWouldHaveLeft) {
  ASSERT_TRUE(database_);
  using S = Step;
  struct Case {
    const char* name;
    std::vector<Member> members;
  };
  const Case cases[] = {
      {"members that count and store",
       {{{S::kCount, S::kStoreEvent}}, {{S::kCount, S::kStoreEvent}}, {{S::kCountTwice, S::kStoreEvent}}}},
      {"refused and throwing members between kept ones",
       {{{S::kCount, S::kStoreEvent}},
        {{S::kCount, S::kStoreEvent}, Outcome::kRefused},
        {{S::kCountTwice}, Outcome::kThrows},
        {{S::kCount, S::kStoreEvent}},
        {{S::kCount, S::kCount}, Outcome::kRefused}}},
      {"the row read through the store after counting, in the member and in the next",
       {{{S::kCount, S::kReadThroughStore, S::kCount}}, {{S::kReadThroughStore, S::kCount}}, {{S::kReadThroughStore}}}},
      {"the row read by statements that name it in other ways",
       {{{S::kCount, S::kReadOtherwise, S::kCount, S::kReadOtherwise}}, {{S::kCount}}, {{S::kReadOtherwise}}}},
      {"a member that read the row through the store and then was refused",
       {{{S::kCount}}, {{S::kCount, S::kReadThroughStore, S::kCount}, Outcome::kRefused}, {{S::kCount}}}},
      {"a savepoint of the store returned to inside a member",
       {{{S::kCount}}, {{S::kCount, S::kReturnToSavepoint, S::kCount}}, {{S::kReturnToSavepoint}}, {{S::kCount}}}},
      {"the row's other columns written between counts",
       {{{S::kCount, S::kWriteOtherColumns, S::kCount}},
        {{S::kWriteOtherColumns, S::kCount}, Outcome::kRefused},
        {{S::kCount, S::kWriteOtherColumns}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string alone = run(c.members, false);
    const std::string grouped = run(c.members, true);
    EXPECT_EQ(grouped, alone);
    EXPECT_EQ(alone.find("<"), std::string::npos) << alone;
  }
}

// Past the store, a write of the row by hand on the connection comes after the members' counters:
// the answers are then the row's own, and the group commits the row as it stands.
TEST_F(APMDatabaseGroupCountsTest, AWriteOfTheRowByHandStandsAndTheAnswersFollowIt) {
  ASSERT_TRUE(database_);
  run({}, false);
  ASSERT_TRUE(database_->beginGroupTransaction());
  for (int member = 0; member < 2; ++member) {
    ASSERT_TRUE(database_->performTransaction([&] {
      std::string trace;
      return runStep(Step::kCount, member, &trace);
    }));
  }
  auto counts = database_->dailyCounts(nullptr);
  ASSERT_TRUE(counts && *counts);
  EXPECT_EQ((*counts)->allEventsCount(), 7);
  ASSERT_EQ(sqlite3_exec(database_->sqliteStore()->sqliteHandle(), "UPDATE app_metadata SET daily_events_count = 40",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  counts = database_->dailyCounts(nullptr);
  ASSERT_TRUE(counts && *counts);
  EXPECT_EQ((*counts)->allEventsCount(), 40);
  ASSERT_TRUE(database_->performTransaction([&] {
    std::string trace;
    return runStep(Step::kCount, 2, &trace);
  }));
  ASSERT_TRUE(database_->commitGroupTransaction());
  EXPECT_EQ(shell("SELECT daily_events_count FROM app_metadata;"), "41\n");
}

// SQLite rolling the whole group back (a member's error) takes the members' counters with it; a
// commit that fails stores none of them.
TEST_F(APMDatabaseGroupCountsTest, CountersOfALostOrFailedGroupAreNotStored) {
  ASSERT_TRUE(database_);
  run({}, false);
  ASSERT_TRUE(database_->beginGroupTransaction());
  ASSERT_TRUE(database_->performTransaction([&] {
    std::string trace;
    return runStep(Step::kCount, 0, &trace) && runStep(Step::kCount, 0, &trace);
  }));
  // As SQLite does after an I/O error or a full disk: the transaction is gone.
  ASSERT_TRUE(database_->sqliteStore()->rollbackTransaction());
  auto counts = database_->dailyCounts(nullptr);
  ASSERT_TRUE(counts && *counts);
  EXPECT_EQ((*counts)->allEventsCount(), 5);
  EXPECT_FALSE(database_->commitGroupTransaction());
  EXPECT_EQ(shell("SELECT daily_events_count FROM app_metadata;"), "5\n");

  database_.reset();
  auto faulting = installFaulting();
  database_ = APMDatabase::initWithDatabaseName(kAPMDatabaseName, persistedConfig_, nullptr);
  ASSERT_TRUE(database_);
  ASSERT_TRUE(database_->beginGroupTransaction());
  for (int member = 0; member < 3; ++member) {
    ASSERT_TRUE(database_->performTransaction([&] {
      std::string trace;
      return runStep(Step::kCount, member, &trace);
    }));
  }
  faulting->addFault(Op::kSync, EIO);
  EXPECT_FALSE(database_->commitGroupTransaction());
  faulting->clearFaults();
  EXPECT_EQ(shell("SELECT daily_events_count FROM app_metadata;"), "5\n");
  counts = database_->dailyCounts(nullptr);
  ASSERT_TRUE(counts && *counts);
  EXPECT_EQ((*counts)->allEventsCount(), 5);
}

}  // namespace
