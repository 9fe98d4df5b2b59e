#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "measurement/storage/APMDatabase+AggregatesGroups.h"
#include "measurement/storage/APMDatabase+EventStore_test_util.h"
#include "measurement/storage/APMEventAggregates.h"

namespace {

using platform::Error;

class APMDatabaseAggregatesTest : public apm_event_store_test::EventStoreTest {
 protected:
  APMEventAggregates aggregates(const std::string& name, int32_t lifetime) {
    auto made = APMEventAggregates::initWithName(name, lifetime, 0, 0, 0);
    EXPECT_TRUE(made) << name;
    return *made;
  }
  std::optional<APMEventAggregates> read(const std::string& name) {
    auto found = database_->eventAggregatesWithName(name, nullptr);
    EXPECT_TRUE(found) << name;
    return found.value_or(std::nullopt);
  }
};

TEST_F(APMDatabaseAggregatesTest, RecordsRoundTripAndNullColumnsReadAsDefaults) {
  auto full = *APMEventAggregates::initWithName("purchase", 5, 2, 1, 1767225600.5);
  full.setLastBundledTimestamp(1767225000.25);
  full.setLastSampledComplexEventID(77);
  full.setLastSamplingRate(10);
  full.setLastExemptFromSampling(true);
  full.setLastBundledDay(20454);
  ASSERT_TRUE(database_->updateEventAggregates(full, nullptr));
  EXPECT_EQ(read("purchase"), full);

  // An unset complex event ID is stored as NULL.
  full.setLastSampledComplexEventID(std::nullopt);
  ASSERT_TRUE(database_->updateEventAggregates(full, nullptr));
  EXPECT_EQ(shell("SELECT quote(last_sampled_complex_event_id) FROM events;"), "NULL\n");
  EXPECT_EQ(read("purchase"), full);

  // A row of an older version with only the elementary columns.
  ASSERT_EQ(shell("INSERT INTO events (name, lifetime_count, current_bundle_count, last_fire_timestamp) "
                  "VALUES ('_s', 3, 1, 12.5);"),
            "");
  auto old = read("_s");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->lifetimeCount(), 3);
  EXPECT_EQ(old->currentSessionCount(), 0);
  EXPECT_EQ(old->lastBundledTimestamp(), 0);
  EXPECT_EQ(old->lastSampledComplexEventID(), std::nullopt);
  EXPECT_EQ(old->lastSamplingRate(), 1);
  EXPECT_FALSE(old->lastExemptFromSampling());
  EXPECT_EQ(old->lastBundledDay(), 0);
  EXPECT_EQ(read("nothing"), std::nullopt);

  auto all = database_->allEventAggregates(nullptr);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at(0).name(), "purchase");

  ASSERT_TRUE(database_->clearCurrentSessionCounts(nullptr));
  EXPECT_EQ(shell("SELECT group_concat(current_session_count) FROM events;"), "0,0\n");
  ASSERT_TRUE(database_->deleteAllEventAggregates(nullptr));
  EXPECT_EQ(database_->allEventAggregates(nullptr)->size(), 0u);
}

TEST_F(APMDatabaseAggregatesTest, FullTableRefusesNewNamesButRewritesKnownOnes) {
  ASSERT_EQ(shell("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                  "INSERT INTO events (name, lifetime_count, current_bundle_count, last_fire_timestamp) "
                  "SELECT 'e' || i, 0, 0, 0 FROM n;"),
            "");
  Error error;
  EXPECT_FALSE(database_->updateEventAggregates(aggregates("e2001", 1), &error));
  EXPECT_FALSE(database_->updateEventAggregates(aggregates("e2001", 1), nullptr));
  EXPECT_EQ(error.localizedDescription(), "Failed to insert data type. Table is full");
  EXPECT_TRUE(database_->updateEventAggregates(aggregates("e7", 9), nullptr));
  EXPECT_EQ(read("e7")->lifetimeCount(), 9);
  EXPECT_EQ(shell("SELECT count(*) FROM events;"), "2000\n");
}

// A stored row that no longer makes an aggregates object is a failed read, never "no row": the
// event would otherwise start its counts again beside the damaged row.
TEST_F(APMDatabaseAggregatesTest, RowThatDoesNotConvertIsAFailedRead) {
  ASSERT_EQ(shell("INSERT INTO events (name, lifetime_count, current_bundle_count, last_fire_timestamp) "
                  "VALUES ('broken', -1, 0, 1), ('fine', 1, 0, 1);"),
            "");
  Error error;
  EXPECT_FALSE(database_->eventAggregatesWithName("broken", &error));
  EXPECT_EQ(error.code(), kAPMMeasurementErrorCodeOperationFailed);
  EXPECT_EQ(error.localizedDescription(), "Failed to initialize data types from dictionaries");
  EXPECT_FALSE(database_->eventAggregatesWithName("broken", nullptr));
  const auto fine = database_->eventAggregatesWithName("fine", nullptr);
  ASSERT_TRUE(fine && *fine);
  EXPECT_EQ((*fine)->lifetimeCount(), 1);
}

TEST_F(APMDatabaseAggregatesTest, AggregatesOfNamesAnswerTheStoredRowsOfThoseNamesOnly) {
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(database_->updateEventAggregates(aggregates("e" + std::to_string(i), i), nullptr));
  struct Case {
    const char* what;
    std::vector<int> asked;  // negative: a name that is not stored
  };
  const std::vector<Case> cases = {
      {"none", {}},
      {"one", {5}},
      {"only absent ones", {-1, -2}},
      {"a short group", {0, 3, 69, -4}},
      {"exactly one group", [] { std::vector<int> v; for (int i = 0; i < 32; ++i) v.push_back(i * 2); return v; }()},
      {"groups and a rest, with absent names", [] {
         std::vector<int> v;
         for (int i = 0; i < 65; ++i) v.push_back(i % 9 == 0 ? -i - 1 : i);
         return v;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> names;
    std::map<std::string, int64_t> expected;
    for (int i : c.asked) {
      names.push_back(i < 0 ? "absent" + std::to_string(-i) : "e" + std::to_string(i));
      if (i >= 0) expected[names.back()] = i;
    }
    const auto found = database_->eventAggregatesWithNames(names, nullptr);
    ASSERT_TRUE(found);
    std::map<std::string, int64_t> got;
    for (const auto& row : *found) EXPECT_TRUE(got.emplace(row.name(), row.lifetimeCount()).second) << row.name();
    EXPECT_EQ(got, expected);
    // The names are distinct: the entry point for such lists hands over the same rows, each once
    // and with the rowid it was read from.
    std::map<std::string, int64_t> handed;
    std::string pairs;  // ('name', rowid),...
    const std::vector<std::string_view> views(names.begin(), names.end());
    EXPECT_TRUE(APMEachEventAggregatesWithDistinctNames(*database_, views, nullptr, [&](APMEventAggregates&& row) {
      EXPECT_TRUE(handed.emplace(row.name(), row.lifetimeCount()).second) << row.name();
      pairs += std::string(pairs.empty() ? "" : ",") + "('" + row.name() + "', " + std::to_string(row.rowID()) + ")";
    }));
    EXPECT_EQ(handed, expected);
    // Each row comes with the rowid it was read from.
    if (!handed.empty()) {
      EXPECT_EQ(shell("SELECT count(*) FROM events WHERE (name, rowid) IN (VALUES " + pairs + ");"),
                std::to_string(handed.size()) + "\n");
    }
  }
}

// A read that fails answers false with SQLite's error, whatever rows it handed over before.
TEST_F(APMDatabaseAggregatesTest, FailedGroupedReadOfDistinctNamesIsAFailure) {
  for (const char* name : {"a", "b"}) ASSERT_TRUE(database_->updateEventAggregates(aggregates(name, 1), nullptr));
  ASSERT_EQ(shell("ALTER TABLE events RENAME TO events_gone;"), "");
  for (const std::vector<std::string_view>& names :
       {std::vector<std::string_view>{"a"}, std::vector<std::string_view>{"a", "b"}}) {
    SCOPED_TRACE(names.size());
    Error error;
    EXPECT_FALSE(APMEachEventAggregatesWithDistinctNames(*database_, names, &error, [](APMEventAggregates&&) {}));
    EXPECT_NE(error.localizedDescription().find("events"), std::string::npos) << error.localizedDescription();
  }
  ASSERT_EQ(shell("ALTER TABLE events_gone RENAME TO events;"), "");
  size_t rows = 0;
  EXPECT_TRUE(
      APMEachEventAggregatesWithDistinctNames(*database_, {"a", "b"}, nullptr, [&](APMEventAggregates&&) { ++rows; }));
  EXPECT_EQ(rows, 2u);
}

// Several rows written at once end as the same rows written one by one would: every column, an
// unset complex event ID as NULL, and the table limit counting each new name as it is written.
TEST_F(APMDatabaseAggregatesTest, RowsWrittenTogetherEndAsRowsWrittenOneByOne) {
  auto sampled = *APMEventAggregates::initWithName("sampled", 5, 2, 1, 1767225600.5);
  sampled.setLastBundledTimestamp(1767225000.25);
  sampled.setLastSampledComplexEventID(77);
  sampled.setLastSamplingRate(10);
  sampled.setLastExemptFromSampling(true);
  sampled.setLastBundledDay(20454);
  auto plain = aggregates("plain", 3);
  ASSERT_TRUE(database_->updateEventAggregates(aggregates("plain", 1), nullptr));
  ASSERT_TRUE(database_->updateEventAggregates(std::vector<const APMEventAggregates*>{&sampled, &plain}, nullptr));
  EXPECT_EQ(read("sampled"), sampled);
  EXPECT_EQ(read("plain"), plain);
  EXPECT_EQ(shell("SELECT name, quote(last_sampled_complex_event_id) FROM events ORDER BY name;"),
            "plain|NULL\nsampled|77\n");
  // A row with only the elementary columns reads the same through the grouped read.
  ASSERT_EQ(shell("INSERT INTO events (name, lifetime_count, current_bundle_count, last_fire_timestamp) "
                  "VALUES ('_s', 3, 1, 12.5);"),
            "");
  const auto grouped = database_->eventAggregatesWithNames({"_s", "sampled"}, nullptr);
  ASSERT_TRUE(grouped);
  ASSERT_EQ(grouped->size(), 2u);
  for (const auto& row : *grouped) EXPECT_EQ(row, read(row.name()));

  // Room for three more names: the fourth new one is refused, after the rows before it.
  ASSERT_EQ(shell("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1994) "
                  "INSERT INTO events (name, lifetime_count, current_bundle_count, last_fire_timestamp) "
                  "SELECT 'e' || i, 0, 0, 0 FROM n;"),
            "");
  std::vector<APMEventAggregates> batch = {aggregates("e5", 9), aggregates("n1", 1), aggregates("e6", 8),
                                           aggregates("n2", 1), aggregates("n3", 1), aggregates("n4", 1),
                                           aggregates("n5", 1)};
  std::vector<const APMEventAggregates*> rows;
  for (const auto& row : batch) rows.push_back(&row);
  Error error;
  EXPECT_FALSE(database_->updateEventAggregates(rows, &error));
  EXPECT_EQ(error.localizedDescription(), "Failed to insert data type. Table is full");
  EXPECT_EQ(shell("SELECT count(*) FROM events; SELECT group_concat(name) FROM events WHERE name LIKE 'n%';"),
            "2000\nn1,n2,n3\n");
  EXPECT_EQ(read("e6")->lifetimeCount(), 8);
  // Known names are still rewritten in a full table.
  EXPECT_TRUE(database_->updateEventAggregates(std::vector<const APMEventAggregates*>{&batch[0], &sampled}, nullptr));
}

// The grouped write updates rows in place and inserts new names; what it stores is what the
// one-row write (which replaces the whole row) stores, cell for cell and type for type: for a row
// of this version, a row of an older version with NULL columns and a new name, with the complex
// event ID set and unset.
TEST_F(APMDatabaseAggregatesTest, GroupedWriteStoresWhatTheOneRowWriteStores) {
  const std::string before =
      "DELETE FROM events;"
      "INSERT INTO events (name, lifetime_count, current_bundle_count, last_fire_timestamp) VALUES ('old', 3, 1, 12);"
      "INSERT INTO events VALUES ('sampled', 5, 2, 1767225600.5, 1767225000.25, 77, 10, 0, 20454, 4);"
      "INSERT INTO events VALUES ('kept', 1, 1, 1.5, 0.0, NULL, 1, 0, 0, 1);";
  const std::string dump =
      "SELECT name, quote(lifetime_count), quote(current_bundle_count), quote(last_fire_timestamp), "
      "quote(last_bundled_timestamp), quote(last_sampled_complex_event_id), quote(last_sampling_rate), "
      "quote(last_exempt_from_sampling), quote(last_bundled_day), quote(current_session_count) "
      "FROM events ORDER BY name;";
  auto row = [](const std::string& name, int32_t lifetime, double fired, std::optional<int64_t> complexEventID,
                bool exempt) {
    auto made = *APMEventAggregates::initWithName(name, lifetime, lifetime - 1, 2, fired);
    made.setLastBundledTimestamp(fired - 0.25);
    made.setLastSampledComplexEventID(complexEventID);
    made.setLastSamplingRate(exempt ? 1 : 25);
    made.setLastExemptFromSampling(exempt);
    made.setLastBundledDay(20455);
    return made;
  };
  // An unset complex event ID follows a set one, for an update and for an insert.
  const std::vector<APMEventAggregates> written = {
      row("old", 4, 13, 9, false), row("new1", 1, 1767225800.75, 5, false),
      row("sampled", 6, 1767225700, std::nullopt, true), row("new2", 1, 0, std::nullopt, false)};
  std::vector<const APMEventAggregates*> grouped;
  for (const auto& aggregates : written) grouped.push_back(&aggregates);

  ASSERT_EQ(shell(before), "");
  for (const auto& aggregates : written) ASSERT_TRUE(database_->updateEventAggregates(aggregates, nullptr));
  const std::string oneByOne = shell(dump);
  ASSERT_EQ(shell(before), "");
  ASSERT_TRUE(database_->updateEventAggregates(grouped, nullptr));
  EXPECT_EQ(shell(dump), oneByOne);
  EXPECT_EQ(oneByOne,
            "kept|1|1|1.5|0.0|NULL|1|0|0|1\n"
            "new1|1|0|1767225800.75|1767225800.5|5|25|0|20455|2\n"
            "new2|1|0|0.0|-0.25|NULL|25|0|20455|2\n"
            "old|4|3|13.0|12.75|9|25|0|20455|2\n"
            "sampled|6|5|1767225700.0|1767225699.75|NULL|1|1|20455|2\n");
  for (const auto& aggregates : written) EXPECT_EQ(read(aggregates.name()), aggregates);
}

// A statement that fails fails the write with SQLite's error, and leaves the statements ready
// for the next write.
TEST_F(APMDatabaseAggregatesTest, FailedStatementFailsTheGroupedWrite) {
  struct Case {
    const char* what;
    const char* trigger;
    bool stored;  // whether "bad" has a row before the write
  };
  const Case cases[] = {
      {"the update of a stored name", "BEFORE UPDATE ON events WHEN NEW.name = 'bad'", true},
      {"the insert of a new name", "BEFORE INSERT ON events WHEN NEW.name = 'bad'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(shell("DELETE FROM events; DROP TRIGGER IF EXISTS refuse;"), "");
    if (c.stored) {
      ASSERT_TRUE(database_->updateEventAggregates(aggregates("bad", 1), nullptr));
    }
    ASSERT_EQ(shell(std::string("CREATE TRIGGER refuse ") + c.trigger + " BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
              "");
    const auto good = aggregates("good", 2);
    const auto bad = aggregates("bad", 2);
    Error error;
    EXPECT_FALSE(database_->updateEventAggregates(std::vector<const APMEventAggregates*>{&good, &bad}, &error));
    EXPECT_NE(error.localizedDescription().find("refused"), std::string::npos) << error.localizedDescription();
    ASSERT_EQ(shell("DROP TRIGGER refuse;"), "");
    EXPECT_TRUE(database_->updateEventAggregates(std::vector<const APMEventAggregates*>{&bad, &good}, nullptr));
    EXPECT_EQ(shell("SELECT group_concat(name || ':' || lifetime_count) FROM (SELECT * FROM events ORDER BY name);"),
              "bad:2,good:2\n");
  }
}

TEST_F(APMDatabaseAggregatesTest, PublicEventCountLeavesOutNamesStartingWithAnUnderscore) {
  for (const char* name : {"purchase", "_f", "_s", "level_up", "x_"}) {
    ASSERT_TRUE(database_->updateEventAggregates(aggregates(name, 1), nullptr));
  }
  EXPECT_EQ(database_->publicEventCount(nullptr), 3);
}

TEST_F(APMDatabaseAggregatesTest, SnapshotIsTakenAndRestoredKeepingTheCurrentFirstOpen) {
  // No snapshot yet: nothing to restore or to empty.
  EXPECT_TRUE(database_->restoreFromEventsSnapshotTable(nullptr));
  EXPECT_TRUE(database_->deleteAllEventAggregatesInSnapshot(nullptr));
  auto snapshotRead = database_->eventAggregatesSnapshotWithName("purchase", nullptr);
  ASSERT_TRUE(snapshotRead);
  EXPECT_FALSE(*snapshotRead);

  ASSERT_TRUE(database_->updateEventAggregates(aggregates("purchase", 2), nullptr));
  ASSERT_TRUE(database_->createEventsSnapshotTable(nullptr));
  EXPECT_EQ(database_->eventAggregatesSnapshotWithName("purchase", nullptr)->value().lifetimeCount(), 2);

  // Counting goes on, a first open arrives; restoring brings the counts back and keeps "_f".
  ASSERT_TRUE(database_->updateEventAggregates(aggregates("purchase", 7), nullptr));
  ASSERT_TRUE(database_->updateEventAggregates(aggregates("_f", 1), nullptr));
  ASSERT_TRUE(database_->updateEventAggregates(aggregates("level_up", 1), nullptr));
  ASSERT_TRUE(database_->restoreFromEventsSnapshotTable(nullptr));
  EXPECT_EQ(read("purchase")->lifetimeCount(), 2);
  EXPECT_EQ(read("_f")->lifetimeCount(), 1);
  EXPECT_EQ(read("level_up"), std::nullopt);
  EXPECT_EQ(shell("SELECT count(*) FROM events_snapshot;"), "0\n");

  // A second snapshot replaces the first.
  ASSERT_TRUE(database_->createEventsSnapshotTable(nullptr));
  ASSERT_TRUE(database_->createEventsSnapshotTable(nullptr));
  EXPECT_EQ(shell("SELECT count(*) FROM events_snapshot;"), "2\n");
  ASSERT_TRUE(database_->deleteAllEventAggregatesInSnapshot(nullptr));
  EXPECT_EQ(shell("SELECT count(*) FROM events_snapshot;"), "0\n");
}

// A restore that fails half-way leaves both tables as they were, also outside a transaction.
TEST_F(APMDatabaseAggregatesTest, FailedRestoreChangesNothing) {
  ASSERT_TRUE(database_->updateEventAggregates(aggregates("purchase", 2), nullptr));
  ASSERT_TRUE(database_->createEventsSnapshotTable(nullptr));
  ASSERT_TRUE(database_->updateEventAggregates(aggregates("purchase", 7), nullptr));
  // A snapshot whose columns no longer match the events table cannot be copied back.
  ASSERT_EQ(shell("ALTER TABLE events_snapshot ADD COLUMN extra INTEGER;"), "");
  EXPECT_FALSE(database_->restoreFromEventsSnapshotTable(nullptr));
  EXPECT_EQ(read("purchase")->lifetimeCount(), 7);
  EXPECT_EQ(shell("SELECT count(*) FROM events_snapshot;"), "1\n");
}

TEST(APMEventAggregatesTest, CreationRefusesBadNamesAndNegativeCounts) {
  vlx::test::TestEnvironment env;
  APMMonitorCapture capture;
  EXPECT_FALSE(APMEventAggregates::initWithName("", 0, 0, 0, 0));
  EXPECT_FALSE(APMEventAggregates::initWithName("bad name!", 0, 0, 0, 0));
  EXPECT_TRUE(capture.entriesWithCode(17000).empty());
  EXPECT_FALSE(APMEventAggregates::initWithName("purchase", -1, 0, 0, 0));
  EXPECT_FALSE(APMEventAggregates::initWithName("purchase", 0, -1, 0, 0));
  EXPECT_FALSE(APMEventAggregates::initWithName("purchase", 0, 0, -1, 0));
  EXPECT_EQ(capture.entriesWithCode(17000).size(), 3u);
}

TEST(APMEventAggregatesTest, CountsStartAgainAtZeroInsteadOfOverflowing) {
  vlx::test::TestEnvironment env;
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  struct Case {
    int64_t code;
    void (APMEventAggregates::*increment)();
    int32_t (APMEventAggregates::*count)() const;
  };
  const Case cases[] = {
      {17001, &APMEventAggregates::incrementLifetimeCount, &APMEventAggregates::lifetimeCount},
      {17002, &APMEventAggregates::incrementCurrentBundleCount, &APMEventAggregates::currentBundleCount},
      {17003, &APMEventAggregates::incrementCurrentSessionCount, &APMEventAggregates::currentSessionCount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    APMMonitorCapture capture;
    auto aggregates = *APMEventAggregates::initWithName("_e", kMax - 1, kMax - 1, kMax - 1, 0);
    (aggregates.*c.increment)();
    EXPECT_EQ((aggregates.*c.count)(), kMax);
    EXPECT_TRUE(capture.entriesWithCode(c.code).empty());
    (aggregates.*c.increment)();
    EXPECT_EQ((aggregates.*c.count)(), 0);
    EXPECT_EQ(capture.entriesWithCode(c.code).size(), 1u);
  }
}

}  // namespace

namespace {

// Names that a list of names must carry through as they are: the grouped read answers the rows of
// the names it can read, whatever characters the other names hold, and each row once.
TEST_F(APMDatabaseAggregatesTest, AGroupedReadTakesAnyNamesAndAnswersEachRowOnce) {
  ASSERT_TRUE(database_->updateEventAggregates(aggregates("plain", 1), nullptr));
  ASSERT_TRUE(database_->updateEventAggregates(aggregates("other", 2), nullptr));
  const std::vector<std::string> names = {"he said \"hi\"", "back\\slash", std::string("tab\tand\x01", 8),
                                          "caf\xc3\xa9",     "]",          "plain",
                                          "other",          "plain",      "missing",
                                          std::string("not \xff\xfe" "UTF-8", 11)};
  const auto found = database_->eventAggregatesWithNames(names, nullptr);
  ASSERT_TRUE(found);
  std::map<std::string, int32_t> got;
  for (const auto& row : *found) EXPECT_TRUE(got.emplace(row.name(), row.lifetimeCount()).second) << row.name();
  EXPECT_EQ(got, (std::map<std::string, int32_t>{{"other", 2}, {"plain", 1}}));
  // The same names, each once, through the entry point for distinct names.
  const std::set<std::string_view> distinct(names.begin(), names.end());
  std::map<std::string, int32_t> handed;
  EXPECT_TRUE(APMEachEventAggregatesWithDistinctNames(
      *database_, std::vector<std::string_view>(distinct.begin(), distinct.end()), nullptr,
      [&](APMEventAggregates&& row) { EXPECT_TRUE(handed.emplace(row.name(), row.lifetimeCount()).second); }));
  EXPECT_EQ(handed, got);
}

// A record read in a transaction is written back to the row it was read from; when that row has
// gone or holds another name since, the write goes by name and never over another name's row.
TEST_F(APMDatabaseAggregatesTest, AWriteBackOfAReadRecordNeverLandsOnAnotherNamesRow) {
  for (const char* name : {"kept", "moved", "gone"}) {
    ASSERT_TRUE(database_->updateEventAggregates(aggregates(name, 1), nullptr));
  }
  const auto found = database_->eventAggregatesWithNames({"kept", "moved", "gone"}, nullptr);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 3u);
  std::map<std::string, APMEventAggregates> rows;
  for (const auto& row : *found) {
    EXPECT_GT(row.rowID(), 0) << row.name();
    rows.emplace(row.name(), row);
  }
  // "moved" now lives in another row, and its old row holds "intruder"; "gone" was deleted.
  const std::string movedRow = std::to_string(rows.at("moved").rowID());
  ASSERT_EQ(shell("DELETE FROM events WHERE name IN ('moved', 'gone');"
                  "INSERT INTO events (rowid, name, lifetime_count, current_bundle_count, last_fire_timestamp) "
                  "VALUES (" + movedRow + ", 'intruder', 7, 0, 0);"
                  "INSERT INTO events (name, lifetime_count, current_bundle_count, last_fire_timestamp) "
                  "VALUES ('moved', 1, 0, 0);"),
            "");
  std::vector<const APMEventAggregates*> batch;
  for (auto& [name, row] : rows) {
    row.incrementLifetimeCount();
    batch.push_back(&row);
  }
  ASSERT_TRUE(database_->updateEventAggregates(batch, nullptr));
  EXPECT_EQ(shell("SELECT name, lifetime_count FROM events ORDER BY name;"), "gone|2\nintruder|7\nkept|2\nmoved|2\n");
  EXPECT_EQ(shell("SELECT name FROM events WHERE rowid = " + movedRow + ";"), "intruder\n");
}

}  // namespace
