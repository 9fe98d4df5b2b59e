#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "measurement/storage/APMDatabase+EventStore_test_util.h"
#include "measurement/base/NSData+MD5.h"
#include "upload.pb.h"

namespace {

using platform::Dictionary;
using platform::Error;
using platform::Object;
using Op = platform::FaultingFileSystem::Operation;
using apm_event_store_test::bytesFromHex;

class APMDatabaseRawEventsTest : public apm_event_store_test::EventStoreTest {
 protected:
  // Stores the metadata and one event of it; answers the fingerprint.
  int64_t store(const APMEvent& event, bool realtime = false, const std::string& appID = "1:123:ios:abc") {
    auto bundle = metadata(appID);
    EXPECT_TRUE(database_->insertIfNotExistsRawEventMetadata(*bundle, nullptr));
    const int64_t fingerprint = apm_64LSBMD5(*bundle->protoBuffer());
    EXPECT_TRUE(database_->insertRawEvent(event, fingerprint, realtime, nullptr));
    return fingerprint;
  }
  std::vector<std::shared_ptr<const APMRawEventData>> group(int64_t fingerprint) {
    auto events =
        database_->rawEventsWithMetadataFingerprint(fingerprint, nullptr, [](int32_t, const APMDatabase::Record&) {
          return true;
        });
    EXPECT_TRUE(events);
    return events.value_or(std::vector<std::shared_ptr<const APMRawEventData>>{});
  }
};

TEST_F(APMDatabaseRawEventsTest, MetadataIsStoredOncePerFingerprint) {
  auto bundle = metadata("1:123:ios:abc");
  const int64_t fingerprint = apm_64LSBMD5(*bundle->protoBuffer());
  EXPECT_EQ(database_->queryRawEventsMetadataWithFingerprint(fingerprint, nullptr),
            std::shared_ptr<APMPBMeasurementBundle>());
  ASSERT_TRUE(database_->insertIfNotExistsRawEventMetadata(*bundle, nullptr));
  ASSERT_TRUE(database_->insertIfNotExistsRawEventMetadata(*metadata("1:123:ios:abc"), nullptr));
  ASSERT_TRUE(database_->insertIfNotExistsRawEventMetadata(*metadata("1:456:ios:def"), nullptr));
  EXPECT_EQ(shell("SELECT count(*) FROM raw_events_metadata WHERE metadata_fingerprint = " +
                  std::to_string(fingerprint) + "; SELECT count(*) FROM raw_events_metadata;"),
            "1\n2\n");

  auto read = database_->queryRawEventsMetadataWithFingerprint(fingerprint, nullptr);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(NANOGetString(*read, APMPBMeasurementBundle::kAppId), "1:123:ios:abc");
  // The stored bytes are a bundle libprotobuf reads.
  apmpb::MeasurementBundle theirs;
  ASSERT_TRUE(theirs.ParseFromString(
      bytesFromHex(shell("SELECT hex(metadata) FROM raw_events_metadata WHERE metadata_fingerprint = " +
                         std::to_string(fingerprint) + ";"))));
  EXPECT_EQ(theirs.app_id(), "1:123:ios:abc");

  // Metadata no event refers to is swept; metadata in use stays.
  store(*event("_e", 1767225600.0), false, "1:456:ios:def");
  ASSERT_TRUE(database_->deleteUnusedRawEventsMetadata(nullptr));
  EXPECT_EQ(shell("SELECT count(*) FROM raw_events_metadata;"), "1\n");
  EXPECT_EQ(database_->queryRawEventsMetadataWithFingerprint(fingerprint, nullptr),
            std::shared_ptr<APMPBMeasurementBundle>());
}

TEST_F(APMDatabaseRawEventsTest, EventsReadBackAsTheyWereStored) {
  Dictionary parameters{
      {"text", APMValue::initWithString("hello")->object()},
      {"count", APMValue::initWithInt64(-7)->object()},
      {"share", APMValue::initWithDouble(0.25)->object()},
      {"items", APMValue::initWithArray(platform::Array{Object(Dictionary{
                                            {"item_id", APMValue::initWithString("sku")->object()}})})
                    ->object()},
  };
  auto first = APMEvent::initWithOrigin("app", false, "purchase", 1767225600.125, 1767225500.5, parameters);
  ASSERT_TRUE(first);
  const int64_t fingerprint = store(*first, true);
  store(*event("_e", 1767225601.0));

  auto all = database_->allRawEventsWithError(nullptr);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  const APMEvent& read = *all->at(0)->rawEvent();
  EXPECT_EQ(read.name(), "purchase");
  EXPECT_EQ(read.origin(), "app");
  EXPECT_EQ(read.timestamp(), 1767225600.125);
  EXPECT_EQ(read.previousTimestamp(), 1767225500.5);
  EXPECT_EQ(read.parameters(), first->parameters());
  EXPECT_EQ(all->at(0)->metadataFingerprint(), fingerprint);
  EXPECT_EQ(all->at(0)->rowID(), 1);

  // The data column is the event message without its name, as libprotobuf reads it.
  apmpb::Event stored;
  ASSERT_TRUE(stored.ParseFromString(bytesFromHex(shell("SELECT hex(data) FROM raw_events WHERE rowid = 1;"))));
  EXPECT_FALSE(stored.has_name());
  EXPECT_EQ(stored.previous_timestamp(), 1767225500500);

  EXPECT_EQ(database_->nextMetadataFingerprintToProcess(nullptr), std::optional<int64_t>(fingerprint));
  EXPECT_EQ(database_->containsRealtimeRawEventsWithError(nullptr), true);
  EXPECT_EQ(database_->containsRawEventWithMetadataFingerprint(fingerprint, nullptr), true);
  EXPECT_EQ(database_->containsRawEventWithMetadataFingerprint(fingerprint + 1, nullptr), false);
  EXPECT_EQ(database_->isRawEventsTableEmpty(nullptr), false);
  EXPECT_EQ(database_->queryLatestRawEventTime(nullptr), std::optional<double>(1767225601.0));
  EXPECT_EQ(group(fingerprint).size(), 2u);

  ASSERT_TRUE(database_->deleteRawEventsWithMaxRowID(2, nullptr));
  EXPECT_EQ(database_->isRawEventsTableEmpty(nullptr), true);
  auto next = database_->nextMetadataFingerprintToProcess(nullptr);
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);
  auto latest = database_->queryLatestRawEventTime(nullptr);
  ASSERT_TRUE(latest);
  EXPECT_FALSE(*latest);
}

TEST_F(APMDatabaseRawEventsTest, UpdateRewritesTheRowAndItsRealtimeFlag) {
  store(*event("_e", 1767225600.0));
  auto all = database_->allRawEventsWithError(nullptr);
  ASSERT_TRUE(all && all->size() == 1);
  auto stored = all->front();
  stored->rawEvent()->setRealtime(true);
  stored->rawEvent()->applyParameters({{"plan", Object("gold")}}, true);
  ASSERT_TRUE(database_->updateRawEvent(*stored, nullptr));
  EXPECT_EQ(shell("SELECT is_realtime FROM raw_events;"), "1\n");
  auto reread = database_->allRawEventsWithError(nullptr);
  ASSERT_TRUE(reread && reread->size() == 1);
  EXPECT_TRUE(reread->front()->rawEvent()->parameters().count("plan"));

  // A row that is gone is a failure, with or without an error slot.
  auto missing = APMRawEventData::initWithRawEvent(stored->rawEvent(), 99, stored->metadataFingerprint());
  EXPECT_FALSE(database_->updateRawEvent(*missing, nullptr));
  Error error;
  EXPECT_FALSE(database_->updateRawEvent(*missing, &error));
  EXPECT_EQ(error.localizedDescription(), "Failed to update record. Item doesn't exist");
}

// A stored row that does not read back is logged and deleted; the rows around it are read, and a
// group of only such rows reads as empty, so that the next bundling pass moves on.
TEST_F(APMDatabaseRawEventsTest, UnreadableRowsAreDeletedNotLeftToStallEveryPass) {
  const int64_t fingerprint = store(*event("_e", 1767225600.0));
  const std::string f = std::to_string(fingerprint);
  // Rows 2 to 4: bytes that are no event message, an event without origin, an origin that is no string.
  ASSERT_EQ(shell("INSERT INTO raw_events VALUES ('_e', 1767225601, " + f + ", x'ffffffff', 0);"
                  "INSERT INTO raw_events VALUES ('_e', 1767225602, " + f + ", x'18e807', 0);"
                  "INSERT INTO raw_events VALUES ('_e', 1767225603, " + f + ", x'0a060a025f6f1801', 0);"),
            "");
  store(*event("_s", 1767225604.0));

  APMMonitorCapture capture;
  auto events = group(fingerprint);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->rowID(), 1);
  EXPECT_EQ(events[1]->rowID(), 5);
  EXPECT_EQ(capture.entriesWithCode(APMDatabase::kAPMDatabaseCodeUnreadableRawEventDeleted).size(), 3u);
  EXPECT_EQ(shell("SELECT group_concat(rowid) FROM raw_events;"), "1,5\n");

  // Only unreadable rows left: an empty answer, and the deletion inside the caller's transaction
  // commits with it.
  ASSERT_EQ(shell("DELETE FROM raw_events; INSERT INTO raw_events VALUES ('_e', 1767225605, " + f + ", x'ff', 0);"), "");
  std::optional<std::vector<std::shared_ptr<const APMRawEventData>>> inTransaction;
  EXPECT_TRUE(database_->performTransaction([&] {
    inTransaction = database_->rawEventsWithMetadataFingerprint(fingerprint, nullptr,
                                                                [](int32_t, const APMDatabase::Record&) { return true; });
    return inTransaction.has_value();
  }));
  ASSERT_TRUE(inTransaction);
  EXPECT_TRUE(inTransaction->empty());
  EXPECT_EQ(database_->isRawEventsTableEmpty(nullptr), true);
}

// The bundle builder's read of a run takes rows of the usual column types directly and every
// other row through a record: it must answer what the record-based read answers, show its filter
// the same columns and delete the same unreadable rows.
TEST_F(APMDatabaseRawEventsTest, TheRunReadAnswersWhatTheRecordReadAnswersWhateverTheColumnTypes) {
  const int64_t fingerprint = store(*event("_e", 1767225600.5, {{"plan", Object("gold")}}));
  const std::string f = std::to_string(fingerprint);
  const std::string origin = "0a090a025f6f1203617070";  // "_o" = "app"
  // Rows 2 to 8: a timestamp stored from an integer; a timestamp that is text; parameters out of
  // name order; an empty name; a name that is a blob; an empty data blob; data as text.
  ASSERT_EQ(shell("INSERT INTO raw_events VALUES ('_s', 1767225601, " + f + ", x'" + origin + "', 0);"
                  "INSERT INTO raw_events VALUES ('_s', 'soon', " + f + ", x'" + origin + "', 0);"
                  "INSERT INTO raw_events VALUES ('_s', 1767225603.25, " + f + ", x'0a050a017a1801" + origin +
                  "0a050a01611802', 0);"
                  "INSERT INTO raw_events VALUES ('', 1767225604, " + f + ", x'" + origin + "', 0);"
                  "INSERT INTO raw_events VALUES (x'5f73', 1767225605, " + f + ", x'" + origin + "', 0);"
                  "INSERT INTO raw_events VALUES ('_s', 1767225606, " + f + ", x'', 0);"
                  "INSERT INTO raw_events VALUES ('_s', 1767225607, " + f + ", 'text', 0);"),
            "");
  struct Seen {
    int32_t position;
    int64_t rowID;
    double timestamp;
    size_t nameSize;
    size_t dataSize;
    bool operator==(const Seen&) const = default;
  };
  auto read = [&](bool run, std::vector<Seen>* seen, std::vector<int64_t>* deleted, std::vector<std::string>* reasons,
                  size_t* logged) {
    APMMonitorCapture capture;
    std::optional<std::vector<std::shared_ptr<const APMRawEventData>>> events;
    // Rolled back, so that both reads see the same rows.
    database_->performTransaction([&] {
      if (run) {
        events = database_->rawEventRunWithMetadataFingerprint(
            fingerprint, nullptr, [&](int32_t position, const APMDatabase::RawEventRowInfo& row) {
              seen->push_back({position, row.rowID, row.timestamp, row.nameSize, row.dataSize});
              return true;
            });
      } else {
        events = database_->rawEventsWithMetadataFingerprint(
            fingerprint, nullptr, [&](int32_t position, const APMDatabase::Record& row) {
              const Object* rowID = APMRowColumn(row, "rowid");
              const Object* timestamp = APMRowColumn(row, "timestamp");
              const Object* name = APMRowColumn(row, "name");
              const Object* data = APMRowColumn(row, "data");
              seen->push_back({position, rowID && rowID->asNumber() ? rowID->asNumber()->int64Value() : 0,
                               timestamp && timestamp->asNumber() ? timestamp->asNumber()->doubleValue() : 0,
                               name && name->asString() ? name->asString()->size() : 0,
                               data && data->asData() ? data->asData()->size() : 0});
              return true;
            });
      }
      *deleted = {};
      reasons->clear();
      for (const auto& line : capture.entriesWithCode(APMDatabase::kAPMDatabaseCodeUnreadableRawEventDeleted)) {
        deleted->push_back(line.contexts.at(0).asNumber()->int64Value());
        // Each deleted row is logged with the reason its own read gave.
        reasons->push_back(line.contexts.at(1).description());
      }
      *logged = capture.entries().size();
      return false;
    });
    EXPECT_TRUE(events);
    return events.value_or(std::vector<std::shared_ptr<const APMRawEventData>>{});
  };
  std::vector<Seen> runSeen, recordSeen;
  std::vector<int64_t> runDeleted, recordDeleted;
  std::vector<std::string> runReasons, recordReasons;
  size_t runLogged = 0, recordLogged = 0;
  const auto run = read(true, &runSeen, &runDeleted, &runReasons, &runLogged);
  const auto records = read(false, &recordSeen, &recordDeleted, &recordReasons, &recordLogged);
  EXPECT_EQ(runSeen, recordSeen);
  EXPECT_EQ(runDeleted, recordDeleted);
  EXPECT_EQ(runReasons, recordReasons);
  EXPECT_EQ(runDeleted, (std::vector<int64_t>{5, 6, 7, 8}));
  EXPECT_EQ(runLogged, recordLogged);
  ASSERT_EQ(run.size(), 4u);
  ASSERT_EQ(records.size(), run.size());
  for (size_t i = 0; i < run.size(); ++i) {
    SCOPED_TRACE(i);
    const APMEvent& a = *run[i]->rawEvent();
    const APMEvent& b = *records[i]->rawEvent();
    EXPECT_EQ(run[i]->rowID(), records[i]->rowID());
    EXPECT_EQ(run[i]->metadataFingerprint(), records[i]->metadataFingerprint());
    EXPECT_EQ(a.name(), b.name());
    EXPECT_EQ(a.timestamp(), b.timestamp());
    EXPECT_EQ(a.origin(), b.origin());
    EXPECT_EQ(a.parameters(), b.parameters());
  }
  EXPECT_EQ(run[2]->rawEvent()->timestamp(), 0);
  EXPECT_EQ(run[3]->rawEvent()->parameters().size(), 3u);
  // Only the rows in the form the engine writes carry their parameters for the bundle.
  EXPECT_NE(run[0]->encodedParamsIfUnchanged(*run[0]->rawEvent()), nullptr);
  EXPECT_NE(run[1]->encodedParamsIfUnchanged(*run[1]->rawEvent()), nullptr);
  EXPECT_EQ(run[3]->encodedParamsIfUnchanged(*run[3]->rawEvent()), nullptr);
  EXPECT_EQ(run[0]->encodedParamsIfUnchanged(*records[0]->rawEvent()), nullptr);
  // A changed event no longer matches them.
  run[0]->rawEvent()->setRealtime(true);
  EXPECT_EQ(run[0]->encodedParamsIfUnchanged(*run[0]->rawEvent()), nullptr);
  run[0]->rawEvent()->setRealtime(false);
  EXPECT_NE(run[0]->encodedParamsIfUnchanged(*run[0]->rawEvent()), nullptr);
}

TEST_F(APMDatabaseRawEventsTest, AbsoluteLimitKeepsRoomForTheNextEvent) {
  struct Case {
    const char* name;
    const char* maxEventsStored;
    const char* setup;  // rows beyond the four stored ones
    int32_t deleted;
    const char* left;
  };
  const Case cases[] = {
      {"limit 3", "3", "", 2, "3,4"},
      {"limit above the count", "10", "", 0, "1,2,3,4"},
      {"limit 0 counts as 1", "0", "", 4, ""},
      // Rowids with a gap: only the count decides, not the span.
      {"gap in rowids", "3", "DELETE FROM raw_events WHERE rowid = 2;", 1, "3,4"},
      {"wide span, few rows", "3", "DELETE FROM raw_events WHERE rowid IN (2, 3);", 0, "1,4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(shell("DELETE FROM raw_events;"), "");
    for (int i = 1; i <= 4; ++i) {
      ASSERT_EQ(shell("INSERT INTO raw_events (rowid, name, timestamp, metadata_fingerprint, data) VALUES (" +
                      std::to_string(i) + ", '_e', 1, 7, x'00');"),
                "");
    }
    ASSERT_EQ(shell(c.setup), "");
    configure({{"measurement.store.max_stored_events_per_app", Object(c.maxEventsStored)}});
    EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), c.deleted);
    EXPECT_EQ(shell("SELECT ifnull(group_concat(rowid), '') FROM raw_events;"), std::string(c.left) + "\n");
  }
  // With a limit of 3 and three stored events, the next write leaves three.
  configure({{"measurement.store.max_stored_events_per_app", Object("3")}});
  ASSERT_EQ(shell("DELETE FROM raw_events;"), "");
  for (int i = 0; i < 3; ++i) store(*event("_e", 1767225600.0 + i));
  EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 1);
  store(*event("_e", 1767225610.0));
  EXPECT_EQ(shell("SELECT count(*) FROM raw_events;"), "3\n");
}

// Rows that leave the table without being counted (on this connection, so no other commit tells)
// leave the count above the table: the limit then counts the table again instead of searching past
// its end for ever, and keeps to the events really stored.
TEST_F(APMDatabaseRawEventsTest, ACountAboveTheTableIsCountedAgainAtTheLimit) {
  configure({{"measurement.store.max_stored_events_per_app", Object("2")}});
  for (int i = 0; i < 4; ++i) store(*event("_e", 1767225600.0 + i));
  EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 3);
  for (int i = 0; i < 3; ++i) store(*event("_e", 1767225610.0 + i));
  // Four rows, counted as four; three go behind the count's back.
  ASSERT_EQ(sqlite3_exec(database_->sqliteStore()->sqliteHandle(),
                         "DELETE FROM raw_events WHERE rowid IN (SELECT rowid FROM raw_events ORDER BY rowid LIMIT 3)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(shell("SELECT count(*) FROM raw_events;"), "1\n");
  // One row against room for one: nothing to delete, and the count is right again.
  EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 0);
  // Two rows: the oldest goes to make room.
  store(*event("_e", 1767225620.0));
  EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 1);
  EXPECT_EQ(shell("SELECT group_concat(timestamp) FROM raw_events;"), "1767225620.0\n");
}

// The limit counts the events that are really stored: after a rolled-back write, another
// connection's write and a reset alike.
TEST_F(APMDatabaseRawEventsTest, LimitCountsWhatIsStoredAfterRollbacksAndOtherWriters) {
  configure({{"measurement.store.max_stored_events_per_app", Object("3")}});
  store(*event("_e", 1767225600.0));
  store(*event("_e", 1767225601.0));
  EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 0);
  EXPECT_FALSE(database_->performTransaction([&] {
    store(*event("_e", 1767225602.0));
    store(*event("_e", 1767225603.0));
    return false;
  }));
  EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 0);
  EXPECT_EQ(shell("SELECT count(*) FROM raw_events;"), "2\n");

  ASSERT_EQ(shell("INSERT INTO raw_events SELECT name, timestamp, metadata_fingerprint, data, is_realtime "
                  "FROM raw_events;"),
            "");
  EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 2);
  EXPECT_EQ(shell("SELECT group_concat(rowid) FROM raw_events;"), "3,4\n");

  ASSERT_TRUE(database_->reset(nullptr));
  store(*event("_e", 1767225604.0));
  EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 0);
  store(*event("_e", 1767225605.0));
  store(*event("_e", 1767225606.0));
  EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 1);
  EXPECT_EQ(shell("SELECT group_concat(rowid) FROM raw_events;"), "2,3\n");
}

// The count behind the limit follows the rows through every way a write can be undone: a
// transaction opened on the store itself, a savepoint rolled back inside a transaction that
// commits, and a rolled-back delete. With a limit of 3 and two events stored, the limit deletes
// nothing; one more event and it deletes one.
TEST_F(APMDatabaseRawEventsTest, LimitCountFollowsStoreTransactionsAndSavepoints) {
  configure({{"measurement.store.max_stored_events_per_app", Object("3")}});
  APMSqliteStore& sqlite = *database_->sqliteStore();
  struct Case {
    const char* name;
    std::function<void()> undoneWrite;
  };
  const Case cases[] = {
      {"insert in a store transaction that rolls back",
       [&] {
         EXPECT_FALSE(sqlite.performTransactionWithError(nullptr, [&] {
           store(*event("_e", 1767225700.0));
           return false;
         }));
       }},
      {"insert in a savepoint rolled back inside a committed transaction",
       [&] {
         EXPECT_TRUE(database_->performTransaction([&] {
           EXPECT_TRUE(sqlite.executeSQL("SAVEPOINT undone", nullptr));
           store(*event("_e", 1767225700.0));
           EXPECT_TRUE(sqlite.executeSQL("ROLLBACK TO undone", nullptr));
           return sqlite.executeSQL("RELEASE undone", nullptr);
         }));
       }},
      {"delete in a store transaction that rolls back",
       [&] {
         EXPECT_FALSE(sqlite.performTransactionWithError(nullptr, [&] {
           EXPECT_TRUE(database_->deleteRawEventsWithMaxRowID(INT64_MAX, nullptr));
           return false;
         }));
       }},
      {"delete in a transaction that throws",
       [&] {
         EXPECT_THROW(database_->performTransaction([&]() -> bool {
           EXPECT_TRUE(database_->deleteRawEventsWithMaxRowID(INT64_MAX, nullptr));
           throw std::runtime_error("block failed");
         }),
                      std::runtime_error);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(database_->deleteRawEventsWithMaxRowID(INT64_MAX, nullptr));
    store(*event("_e", 1767225600.0));
    store(*event("_e", 1767225601.0));
    ASSERT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 0);
    c.undoneWrite();
    EXPECT_EQ(shell("SELECT count(*) FROM raw_events;"), "2\n");
    EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 0);
    store(*event("_e", 1767225602.0));
    EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 1);
    EXPECT_EQ(shell("SELECT count(*) FROM raw_events;"), "2\n");
  }
}

// Every way the database deletes raw events takes them off the count behind the limit. Four
// events are stored and counted; each way deletes two of them; with a limit of 3 the two left
// are kept, and one more event makes the limit delete one.
TEST_F(APMDatabaseRawEventsTest, LimitCountFollowsEveryDeletion) {
  APMSqliteStore& sqlite = *database_->sqliteStore();
  const double now = platform::now();
  struct Case {
    const char* name;
    std::function<void(int64_t otherFingerprint)> deleteTwo;
  };
  const Case cases[] = {
      {"rows up to a row ID",
       [&](int64_t) {
         const auto first = sqlite.numberForQuery("SELECT min(rowid) FROM raw_events", {}, nullptr);
         ASSERT_TRUE(first && first->asNumber());
         EXPECT_TRUE(database_->deleteRawEventsWithMaxRowID(first->asNumber()->int64Value() + 1, nullptr));
       }},
      {"rows of a fingerprint",
       [&](int64_t other) { EXPECT_TRUE(database_->deleteRawEventsWithMetadataFingerprint(other, nullptr)); }},
      {"stale rows", [&](int64_t) { EXPECT_TRUE(database_->deleteStaleRawEventsDataOlderThanMaxAge(500, nullptr)); }},
      {"rows that do not read back",
       [&](int64_t other) {
         // Changed on this connection: nothing tells the count but the deletion itself.
         ASSERT_TRUE(sqlite.executeSQL("UPDATE raw_events SET data = x'ff' WHERE metadata_fingerprint = ?",
                                       {Object::integer(other)}, nullptr));
         EXPECT_TRUE(group(other).empty());
       }},
      {"rows over the limit",
       [&](int64_t) {
         configure({{"measurement.store.max_stored_events_per_app", Object("3")}});
         EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(database_->deleteRawEventsWithMaxRowID(INT64_MAX, nullptr));
    // Two old events of another app first, then two current ones.
    const int64_t other = store(*event("_e", now - 2000), false, "1:123:ios:other");
    store(*event("_e", now - 1000), false, "1:123:ios:other");
    store(*event("_e", now));
    store(*event("_e", now + 1));
    configure({{"measurement.store.max_stored_events_per_app", Object("5")}});
    ASSERT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 0);
    c.deleteTwo(other);
    ASSERT_EQ(shell("SELECT count(*) FROM raw_events;"), "2\n");
    configure({{"measurement.store.max_stored_events_per_app", Object("3")}});
    EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 0);
    store(*event("_e", now + 2));
    EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(nullptr), 1);
    EXPECT_EQ(shell("SELECT count(*) FROM raw_events;"), "2\n");
  }
}

TEST_F(APMDatabaseRawEventsTest, StaleEventsInThePastAndTheFutureGo) {
  const double now = clock().now();
  const double day = 86400;
  store(*event("_e", now - 29 * day), false, "1:1:ios:old");
  store(*event("_e", now + 29 * day), false, "1:2:ios:future");
  store(*event("_e", now - 27 * day), false, "1:3:ios:recent");
  Error error;
  EXPECT_FALSE(database_->deleteStaleRawEventsDataOlderThanMaxAge(-1, &error));
  EXPECT_EQ(error.localizedDescription(), "Cannot delete stale raw events given negative time period");
  ASSERT_TRUE(database_->deleteStaleRawEventsDataOlderThanMaxAge(28 * day, nullptr));
  EXPECT_EQ(shell("SELECT group_concat(rowid) FROM raw_events; SELECT count(*) FROM raw_events_metadata;"), "3\n1\n");
}

// A read whose step fails is an error, never an empty answer, whether or not an error slot is
// passed.
TEST_F(APMDatabaseRawEventsTest, FailingReadsAreErrors) {
  store(*event("_e", 1767225600.0));
  database_.reset();
  auto faulting = installFaulting();
  database_ = APMDatabase::initWithDatabaseName(kAPMDatabaseName, persistedConfig_, nullptr);
  ASSERT_TRUE(database_);
  faulting->addFault(Op::kRead, EIO);
  dropPageCache(database_->sqliteStore()->sqliteHandle());
  auto filter = [](int32_t, const APMDatabase::Record&) { return true; };
  for (Error* slot : {static_cast<Error*>(nullptr), new Error()}) {
    EXPECT_FALSE(database_->allRawEventsWithError(slot));
    EXPECT_FALSE(database_->rawEventsWithMetadataFingerprint(1, slot, filter));
    EXPECT_FALSE(database_->nextMetadataFingerprintToProcess(slot));
    EXPECT_FALSE(database_->isRawEventsTableEmpty(slot));
    EXPECT_FALSE(database_->queryLatestRawEventTime(slot));
    EXPECT_FALSE(database_->deleteRawEventsOverAbsoluteLimit(slot));
    EXPECT_FALSE(database_->queryRawEventsMetadataWithFingerprint(1, slot));
    if (slot) {
      EXPECT_EQ(slot->code(), 3);
    }
    delete slot;
  }
  faulting->clearFaults();
  EXPECT_EQ(database_->isRawEventsTableEmpty(nullptr), false);
}

// A writer that stores raw events one write transaction at a time (metadata, the stored-event
// limit, the event) and is killed at random moments leaves a sound file that still holds every
// event it committed, in order.
TEST_F(APMDatabaseRawEventsTest, KilledWriterKeepsEveryCommittedEvent) {
  // Each trial starts from a new, empty database file (made once: making the tables costs far more
  // than the writes).
  database_.reset();
  const std::string emptyDatabase = fileBytes(path_);
  runKilledWriterTrials(
      50, 20261213, 4,
      [&] {
        platform::FileSystem::posix()->removeItem(platform::parentPath(path_), nullptr);
        writeFileBytes(path_, emptyDatabase);
      },
      [&](const std::function<bool(int64_t)>& committed) {
        auto database = APMDatabase::initWithDatabaseName(kAPMDatabaseName, nullptr, nullptr);
        if (!database) _exit(2);
        auto bundle = metadata("1:123:ios:abc");
        const int64_t fingerprint = apm_64LSBMD5(*bundle->protoBuffer());
        for (int64_t n = 0;; ++n) {
          auto written = apm_event_store_test::numberedPaddedEvent(n);
          bool ok = database->performTransaction([&] {
            return database->insertIfNotExistsRawEventMetadata(*bundle, nullptr) &&
                   database->deleteRawEventsOverAbsoluteLimit(nullptr).has_value() &&
                   database->insertRawEvent(*written, fingerprint, false, nullptr);
          });
          if (!ok || !committed(n)) return;
        }
      },
      [&](int64_t committed) {
        EXPECT_EQ(shell("PRAGMA integrity_check;"), "ok\n");
        Error error;
        auto database = APMDatabase::initWithDatabaseName(kAPMDatabaseName, nullptr, &error);
        ASSERT_TRUE(database) << error.description();
        EXPECT_EQ(error.code(), 0) << error.description();
        auto events = database->allRawEventsWithError(nullptr);
        ASSERT_TRUE(events);
        ASSERT_GE(static_cast<int64_t>(events->size()), committed + 1);
        for (size_t i = 0; i < events->size(); ++i) {
          EXPECT_EQ(events->at(i)->rawEvent()->parameters().at("n"), APMValue::initWithInt64(i)->object());
        }
        EXPECT_EQ(shell("SELECT count(*) FROM raw_events_metadata;"), "1\n");
      });
}

TEST(APMRawEventDataTest, RefusesAMissingEventOrANegativeRowID) {
  vlx::test::TestEnvironment env;
  // Made alone, or in a block of two (the third added beyond its capacity is made alone).
  auto block = std::make_unique<APMRawEventData::Block>(2);
  const std::vector<std::pair<const char*, std::function<std::shared_ptr<const APMRawEventData>(
                                                std::shared_ptr<APMEvent>, int64_t, int64_t)>>>
      makers = {
          {"alone", [](auto event, int64_t rowID, int64_t fingerprint) {
             return APMRawEventData::initWithRawEvent(std::move(event), rowID, fingerprint);
           }},
          {"in a block", [&block](auto event, int64_t rowID, int64_t fingerprint) {
             return block->add(std::move(event), rowID, fingerprint);
           }},
      };
  std::vector<std::shared_ptr<const APMRawEventData>> kept;
  for (const auto& [how, make] : makers) {
    SCOPED_TRACE(how);
    APMMonitorCapture capture;
    EXPECT_FALSE(make(nullptr, 1, 2));
    EXPECT_EQ(capture.entriesWithCode(28000).size(), 1u);
    auto event = APMEvent::initWithOrigin("app", false, "_e", 1, 0, {});
    EXPECT_FALSE(make(event, -1, 2));
    EXPECT_EQ(capture.entriesWithCode(28001).size(), 1u);
    for (int64_t rowID : {0, 7, 8}) {
      auto data = make(APMEvent::initWithOrigin("app", false, "_e" + std::to_string(rowID), 1, 0, {}), rowID, -5);
      ASSERT_TRUE(data);
      EXPECT_EQ(data->rowID(), rowID);
      EXPECT_EQ(data->metadataFingerprint(), -5);
      kept.push_back(std::move(data));
    }
  }
  // One made in the block stays whole while it is held, once the block and the rest of it are
  // let go.
  block.reset();
  const std::shared_ptr<const APMRawEventData> survivor = kept[4];
  kept.clear();
  EXPECT_EQ(survivor->rowID(), 7);
  EXPECT_EQ(survivor->metadataFingerprint(), -5);
  EXPECT_EQ(survivor->rawEvent()->name(), "_e7");
}

}  // namespace
