// The raw events' latest time and real-time mark, kept between queries, against the database's own
// full-scan answers after every change of a random sequence of inserts, deletes and emptyings.
#include "measurement/engine/APMRawEventTimes.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "measurement/engine/APMPipelineTestSupport.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMSqliteStore.h"

namespace {

// Each test gets a started engine from SetUp; exec and every query run on the worker queue, where
// APMRawEventTimes belongs, and on the engine's own connection, so the cached answer and the
// database's full scans see the same uncommitted state.
class RawEventTimesTest : public apm_pipeline_test::PipelineTest {
 protected:
  void SetUp() override { start(); }
  // Captures by reference without risk, because onWorker waits until every queue is idle before it
  // returns.
  void exec(const std::string& sql) {
    onWorker([&] {
      char* message = nullptr;
      ASSERT_EQ(sqlite3_exec(engine_->database()->sqliteStore()->sqliteHandle(), sql.c_str(), nullptr, nullptr,
                             &message),
                SQLITE_OK)
          << (message ? message : "") << " in " << sql;
      sqlite3_free(message);
    });
  }
  // The rowid is left to SQLite, so each row gets one more than the largest rowid present.
  // std::to_string writes six decimals, so the stored time is rounded, but both answers read that
  // same stored value.
  void insert(double timestamp, bool realtime) {
    exec("INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) VALUES ('e', " +
         std::to_string(timestamp) + ", 1, x'00', " + (realtime ? "1" : "0") + ")");
  }
  // The cached answer beside the database's full scans; `fromDatabase`: asked through the
  // database, which may answer from its own inserts.
  void expectAnswersMatch(APMRawEventTimes& times, const std::string& step, bool fromDatabase = false) {
    onWorker([&] {
      platform::Error error;
      const auto answer = fromDatabase ? times.query(*engine_->database(), &error)
                                       : times.query(*engine_->database()->sqliteStore(), &error);
      ASSERT_TRUE(answer) << step << ": " << error.description();
      // These three database queries are the full scans that serve as the reference; all must
      // succeed before anything is compared.
      const auto latest = engine_->database()->queryLatestRawEventTime(nullptr);
      const auto realtime = engine_->database()->containsRealtimeRawEventsWithError(nullptr);
      const auto empty = engine_->database()->isRawEventsTableEmpty(nullptr);
      ASSERT_TRUE(latest && realtime && empty);
      EXPECT_EQ(answer->latest, *latest) << step;
      EXPECT_EQ(answer->realtime, *realtime) << step;
      // stored is the negation of the database's emptiness check, so an emptied table must flip it
      // back to false.
      EXPECT_EQ(answer->stored, !*empty) << step;
    });
  }
};

TEST_F(RawEventTimesTest, AnswersLikeAFullScanThroughInsertsDeletesAndEmptyings) {
  APMRawEventTimes times;
  expectAnswersMatch(times, "empty");
  // A fixed seed makes the sequence repeat on every run, so a failing step number can be
  // reproduced.
  std::mt19937 random(20260101);
  const double base = 1767225600;
  for (int step = 0; step < 400; ++step) {
    // Values 0 to 4 insert, and 5 to 9 each pick one kind of change.
    const int action = static_cast<int>(random() % 10);
    std::string label;
    if (action < 5) {
      // Mostly newer events, sometimes an older one, rarely a real-time one.
      const double timestamp = base + static_cast<double>(random() % 100000) / 7.0;
      const bool realtime = random() % 12 == 0;
      insert(timestamp, realtime);
      label = "insert " + std::to_string(timestamp) + (realtime ? " realtime" : "");
    } else if (action == 5) {
      // This removes the row catchUp checks first (lastRowID_), so the next query must fail that
      // check and scan.
      exec("DELETE FROM raw_events WHERE rowid = (SELECT MAX(rowid) FROM raw_events)");
      label = "delete the newest row";
    } else if (action == 6) {
      // There is no rowid tie-break here, so with equal times this may remove a row other than
      // latestRowID_. The answer must still match either way.
      exec("DELETE FROM raw_events WHERE rowid = (SELECT rowid FROM raw_events ORDER BY timestamp DESC LIMIT 1)");
      label = "delete the latest time";
    } else if (action == 7) {
      exec("DELETE FROM raw_events WHERE rowid IN (SELECT rowid FROM raw_events WHERE is_realtime = 1 LIMIT 1)");
      label = "delete a real-time row";
    } else if (action == 8 && random() % 3 == 0) {
      // Only the newest row is marked, because catchUp rereads that row first and sees the flag. A
      // rewrite of an older row is not seen until the next scan.
      exec("UPDATE raw_events SET is_realtime = 1 WHERE rowid = (SELECT MAX(rowid) FROM raw_events)");
      label = "mark the newest row real-time";
    } else if (action == 8) {
      // With contiguous rowids this drops the four oldest rows, like the stored-event limit does.
      exec("DELETE FROM raw_events WHERE rowid <= (SELECT MIN(rowid) + 3 FROM raw_events)");
      label = "delete the oldest rows";
    } else {
      // Emptying removes lastRowID_'s row, so the scan that follows resets stored to false.
      if (random() % 4 == 0) exec("DELETE FROM raw_events");
      label = "maybe empty the table";
    }
    expectAnswersMatch(times, "step " + std::to_string(step) + ": " + label);
  }
}

// Rows written with a rowid of their own below 1 into an empty table are seen as well.
TEST_F(RawEventTimesTest, RowsWithRowidsBelowOneInAnEmptyTableAreSeen) {
  APMRawEventTimes times;
  expectAnswersMatch(times, "empty");
  // The newest row is now under rowid 0 with stored_ true, which catchUp cannot tell from an empty
  // table, so it returns false and a scan answers.
  exec("INSERT INTO raw_events (rowid, name, timestamp, metadata_fingerprint, data, is_realtime) "
       "VALUES (0, 'e', 5, 1, x'00', 1)");
  expectAnswersMatch(times, "a row under rowid 0");
  // Nothing changed, but the state is the same, so this goes through a scan again.
  expectAnswersMatch(times, "asked again");
  exec("INSERT INTO raw_events (rowid, name, timestamp, metadata_fingerprint, data, is_realtime) "
       "VALUES (-7, 'e', 9, 1, x'00', 0)");
  expectAnswersMatch(times, "a row under a negative rowid");
  // This row gets rowid 1, one above the largest present (0). The scan then records lastRowID_ as
  // 1.
  insert(3, false);
  expectAnswersMatch(times, "a row under the next rowid");
  // Row 1 is still there unchanged, but latestRowID_ is -7 (time 9) and the real-time row is 0.
  // rowAt finds neither, so catchUp gives way to a scan.
  exec("DELETE FROM raw_events WHERE rowid <= 0");
  expectAnswersMatch(times, "the rows below 1 deleted");
  exec("DELETE FROM raw_events");
  expectAnswersMatch(times, "emptied");
}

TEST_F(RawEventTimesTest, AnotherStoreIsScannedAfresh) {
  APMRawEventTimes times;
  // This row goes into the engine's store, so the first answer rests on that store.
  insert(1767225600, false);
  expectAnswersMatch(times, "first store");
  platform::Error error;
  const std::string path = env().path("other.sql");
  auto other = APMSqliteStore::initWithDatabasePath(path, &error);
  ASSERT_TRUE(other) << error.description();
  // The other store's table has an implicit rowid and one real-time row at time 5.
  ASSERT_EQ(sqlite3_exec(other->sqliteHandle(),
                         "CREATE TABLE raw_events (name TEXT NOT NULL, timestamp REAL NOT NULL, metadata_fingerprint "
                         "INTEGER NOT NULL, data BLOB NOT NULL, is_realtime INTEGER);"
                         "INSERT INTO raw_events VALUES ('e', 5, 1, x'00', 1);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // store_ is the engine's store, so catchUp is skipped and scan reads the other store from
  // scratch.
  const auto answer = times.query(*other, &error);
  ASSERT_TRUE(answer);
  // Expecting 5 rather than the first store's time shows nothing was carried over from the earlier
  // answer.
  EXPECT_EQ(answer->latest, 5);
  EXPECT_TRUE(answer->realtime);
}

TEST_F(RawEventTimesTest, NewRowsAndTrimmingTheOldestRowsCostNoScan) {
  APMRawEventTimes times;
  for (int i = 0; i < 5; ++i) insert(1767225600, false);
  // This first query scans. The tracer below is attached afterwards, so that scan is not counted.
  expectAnswersMatch(times, "first look");
  apm_pipeline_test::StatementFaults statements(engine_->database()->sqliteStore()->sqliteHandle());
  // Events keep coming with the same or later times while the limit drops the oldest rows.
  for (int i = 0; i < 20; ++i) {
    // The oldest row is never the newest row, and never the newest row of the latest time, because
    // equal times move latestRowID_ to the newer row. The real-time row from i == 17 also stays
    // within the five-row window until the loop ends.
    exec("DELETE FROM raw_events WHERE rowid = (SELECT MIN(rowid) FROM raw_events)");
    insert(1767225600 + (i % 2), i == 17);
    onWorker([&] { ASSERT_TRUE(times.query(*engine_->database()->sqliteStore(), nullptr)); });
  }
  size_t scans = 0;
  for (const auto& sql : statements.statements()) {
    // Only scan's first query has this text, so the count is the number of scans.
    if (sql.find("ORDER BY timestamp DESC") != std::string::npos) ++scans;
  }
  EXPECT_EQ(scans, 0u);
  expectAnswersMatch(times, "after the trims");
}

// Inside a group transaction the answer follows the database's own inserts without reading the
// table, and reads it again after anything else: a member rolled back, rows written or deleted by
// hand, a savepoint returned to.
TEST_F(RawEventTimesTest, TheDatabasesOwnInsertsInAGroupAnswerLikeAFullScan) {
  APMRawEventTimes times;
  APMDatabase& database = *engine_->database();
  const auto store = [&] { return database.sqliteStore(); };
  // Rows go through insertRawEvent, the path whose inserts the database records for
  // rawEventsInsertedSince.
  const auto storeEvent = [&](double timestamp, bool realtime) {
    const auto event = APMEvent::initWithOrigin("app", false, "e", timestamp, 0, {});
    ASSERT_TRUE(event);
    EXPECT_TRUE(database.insertRawEvent(*event, 1, realtime, nullptr));
  };
  std::mt19937 random(20261214);
  const double base = 1767225600;
  for (int group = 0; group < 6; ++group) {
    onWorker([&] { ASSERT_TRUE(database.beginGroupTransaction()); });
    expectAnswersMatch(times, "group " + std::to_string(group) + " begins", true);
    for (int step = 0; step < 40; ++step) {
      const int action = static_cast<int>(random() % 12);
      std::string label;
      const double timestamp = base + static_cast<double>(random() % 100000) / 7.0;
      const bool realtime = random() % 15 == 0;
      if (action < 7) {
        // The comma expression stores the event and then returns true, so the member commits.
        onWorker([&] { database.performTransaction([&] { return storeEvent(timestamp, realtime), true; }); });
        label = "member stores " + std::to_string(timestamp);
      } else if (action == 7) {
        // Returning false rolls the member back, so its real-time row must vanish from the next
        // answer.
        onWorker([&] { database.performTransaction([&] { return storeEvent(timestamp, true), false; }); });
        label = "member rolled back";
      } else if (action == 8) {
        // A row written by exec bypasses the database's insert record, so the next answer must
        // read the table.
        insert(timestamp, realtime);
        label = "insert by hand";
      } else if (action == 9) {
        exec("DELETE FROM raw_events WHERE rowid = (SELECT MAX(rowid) FROM raw_events)");
        label = "delete the newest row by hand";
      } else if (action == 10) {
        // The answer is taken inside the savepoint, so it counts a row that the rollback below
        // removes again.
        onWorker([&] {
          ASSERT_TRUE(store()->executeSQL("SAVEPOINT by_hand", nullptr));
          storeEvent(timestamp, realtime);
        });
        expectAnswersMatch(times, "inside a savepoint", true);
        onWorker([&] {
          ASSERT_TRUE(store()->executeSQL("ROLLBACK TO by_hand", nullptr));
          ASSERT_TRUE(store()->executeSQL("RELEASE by_hand", nullptr));
        });
        label = "savepoint returned to";
      } else {
        onWorker([&] { ASSERT_TRUE(database.deleteRawEventsWithMaxRowID(0, nullptr)); });
        label = "nothing deleted";
      }
      expectAnswersMatch(times, "group " + std::to_string(group) + " step " + std::to_string(step) + ": " + label,
                         true);
    }
    onWorker([&] { ASSERT_TRUE(database.commitGroupTransaction()); });
    expectAnswersMatch(times, "group " + std::to_string(group) + " committed", true);
  }
  // Members that only store events read nothing of the table after the group's first answer.
  onWorker([&] { ASSERT_TRUE(database.beginGroupTransaction()); });
  expectAnswersMatch(times, "last group begins", true);
  // Attached after the group's first answer, so only later statements are recorded.
  apm_pipeline_test::StatementFaults statements(store()->sqliteHandle());
  for (int i = 0; i < 10; ++i) {
    onWorker([&] {
      // Every time here lies above the whole random range used earlier, and i == 6 adds the
      // real-time row.
      database.performTransaction([&] { return storeEvent(base + 100000 + i, i == 6), true; });
      ASSERT_TRUE(times.query(database, nullptr));
    });
  }
  size_t reads = 0;
  // This text matches catchUp's two reads only. Zero means every answer came from the database's
  // recorded inserts.
  for (const auto& sql : statements.statements()) {
    if (sql.find("FROM raw_events WHERE rowid") != std::string::npos) ++reads;
  }
  EXPECT_EQ(reads, 0u);
  expectAnswersMatch(times, "last group", true);
  onWorker([&] { ASSERT_TRUE(database.commitGroupTransaction()); });
}

// From one transaction to the next the answer follows the events the next one inserts without
// reading the table, when nothing else wrote it in between; after anything else (a row written or
// deleted by hand, the table emptied without WHERE, another connection's commit, the transaction
// of the answer rolled back, a savepoint of the next one returned to) it reads the table again and
// still answers like a full scan.
TEST_F(RawEventTimesTest, TheNextTransactionsOwnInsertsAnswerLikeAFullScan) {
  APMDatabase& database = *engine_->database();
  const auto storeEvent = [&](double timestamp, bool realtime) {
    const auto event = APMEvent::initWithOrigin("app", false, "e", timestamp, 0, {});
    // Returns a bool rather than asserting, so it can decide whether performTransaction commits.
    return event && database.insertRawEvent(*event, 1, realtime, nullptr);
  };
  const double base = 1767225600;
  struct Case {
    const char* name;
    // Where the first answer is taken: inside a transaction that stores an event, or outside any.
    bool answerInsideTransaction;
    // Runs between the first answer and the next transaction (or ends the first one itself).
    std::function<void()> between;
    // Runs inside the next transaction, before its event.
    std::function<void()> inside;
    // Whether the next transaction's answer must read raw_events itself.
    bool readsAgain;
  };
  const Case cases[] = {
      {"nothing between", true, [] {}, [] {}, false},
      {"the first answer outside any transaction", false, [] {}, [] {}, false},
      {"a row inserted by hand between", true, [&] { insert(base + 500, true); }, [] {}, true},
      {"the newest row deleted by hand between", true,
       [&] { exec("DELETE FROM raw_events WHERE rowid = (SELECT MAX(rowid) FROM raw_events)"); }, [] {}, true},
      {"the table emptied without WHERE between", true, [&] { exec("DELETE FROM raw_events"); }, [] {}, true},
      {"another connection commits a later row between", true,
       [&] {
         // The sqlite3 shell is another connection on the same file, so its commit falls outside
         // the database's writes mark.
         shell("INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) VALUES ('o', " +
               std::to_string(base + 900) + ", 1, x'00', 1);");
       },
       [] {}, true},
      {"a row of the next transaction inserted by hand", true, [] {},
       [&] {
         // Written straight on the engine's handle inside the transaction, so it bypasses
         // insertRawEvent and its record.
         EXPECT_EQ(sqlite3_exec(database.sqliteStore()->sqliteHandle(),
                                "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) "
                                "VALUES ('h', 1767226300, 1, x'00', 1)",
                                nullptr, nullptr, nullptr),
                   SQLITE_OK);
       },
       true},
      {"a savepoint of the next transaction returned to", true, [] {},
       [&] {
         APMSqliteStore& store = *database.sqliteStore();
         EXPECT_TRUE(store.executeSQL("SAVEPOINT by_hand", nullptr));
         EXPECT_TRUE(storeEvent(base + 800, true));
         EXPECT_TRUE(store.executeSQL("ROLLBACK TO by_hand", nullptr));
         EXPECT_TRUE(store.executeSQL("RELEASE by_hand", nullptr));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    APMRawEventTimes times;
    // Each case starts from a fresh cache and the same two rows, so no case inherits another's
    // state.
    exec("DELETE FROM raw_events");
    insert(base, false);
    insert(base + 10, false);
    expectAnswersMatch(times, "first look", true);
    if (c.answerInsideTransaction) {
      onWorker([&] {
        EXPECT_TRUE(database.performTransaction([&] {
          // If the query fails, the transaction returns false, and the case's first answer is then
          // missing.
          return storeEvent(base + 20, false) && times.query(database, nullptr).has_value();
        }));
      });
    } else {
      onWorker([&] { EXPECT_TRUE(times.query(database, nullptr)); });
    }
    c.between();
    std::optional<APMRawEventTimes::Answer> answer;
    std::vector<std::string> statements;
    onWorker([&] {
      // Only the next transaction's statements are recorded.
      apm_pipeline_test::StatementFaults faults(database.sqliteStore()->sqliteHandle());
      EXPECT_TRUE(database.performTransaction([&] {
        c.inside();
        // The second insert has an earlier time, so a carried answer must keep base + 30, or the
        // later time of a row written between.
        return storeEvent(base + 30, false) && storeEvent(base + 25, false) &&
               (answer = times.query(database, nullptr)).has_value();
      }));
      statements = faults.statements();
    });
    size_t reads = 0;
    for (const auto& sql : statements) {
      // Counts both catchUp's reads and scan's first query.
      if (sql.find("FROM raw_events WHERE rowid") != std::string::npos ||
          sql.find("ORDER BY timestamp DESC") != std::string::npos) {
        ++reads;
      }
    }
    // A read must happen exactly in the cases that expect one.
    EXPECT_EQ(reads > 0, c.readsAgain);
    ASSERT_TRUE(answer);
    onWorker([&] {
      const auto latest = database.queryLatestRawEventTime(nullptr);
      const auto realtime = database.containsRealtimeRawEventsWithError(nullptr);
      const auto empty = database.isRawEventsTableEmpty(nullptr);
      ASSERT_TRUE(latest && realtime && empty);
      EXPECT_EQ(answer->latest, *latest);
      EXPECT_EQ(answer->realtime, *realtime);
      EXPECT_EQ(answer->stored, !*empty);
    });
    expectAnswersMatch(times, "after the next transaction", true);
  }
}

// The transaction of the answer rolled back after it: the rows it counted are gone, and the next
// transaction reads the table again.
TEST_F(RawEventTimesTest, AnAnswerOfATransactionRolledBackIsNotCarriedOn) {
  APMDatabase& database = *engine_->database();
  APMRawEventTimes times;
  const double base = 1767225600;
  insert(base, false);
  expectAnswersMatch(times, "first look", true);
  onWorker([&] {
    // The lambda returns false, so the transaction rolls back and performTransaction reports
    // false.
    EXPECT_FALSE(database.performTransaction([&] {
      const auto event = APMEvent::initWithOrigin("app", false, "e", base + 100, 0, {});
      EXPECT_TRUE(event && database.insertRawEvent(*event, 1, true, nullptr));
      const auto answer = times.query(database, nullptr);
      // Inside the transaction, the answer already includes the uncommitted real-time row.
      EXPECT_TRUE(answer && answer->realtime && answer->latest == base + 100);
      return false;
    }));
  });
  onWorker([&] {
    EXPECT_TRUE(database.performTransaction([&] {
      const auto answer = times.query(database, nullptr);
      // After the rollback, the cache must not keep the rolled-back row's time or its real-time
      // mark.
      EXPECT_TRUE(answer && !answer->realtime && answer->latest == base);
      return true;
    }));
  });
}

}  // namespace
