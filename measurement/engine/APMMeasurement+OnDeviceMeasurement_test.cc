// Writes that commit with an event: the engine runs a caller's database writes first inside the
// event's own write transaction, so one commit stores both, and any failure leaves neither.
#include "measurement/engine/APMMeasurement+OnDeviceMeasurement.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "measurement/config/APMRemoteConfig.h"
#include "measurement/engine/APMConditionalUserPropertyController.h"
#include "measurement/engine/APMPipelineTestSupport.h"
#include "measurement/storage/APMConditionalUserProperty.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"

namespace apm_pipeline_test {
namespace {

// Transactions of the engine's connection while `block` runs on the worker queue: those it began
// and the statements it ran outside one (each a read transaction of its own), and its commits.
struct ConnectionWork {
  int transactions = 0;
  int commits = 0;
};

class PrecedingWritesTest : public PipelineTest {
 protected:
  void SetUp() override { start(); }

  // Writes "_marker" = 1 in the caller's writes (answering `succeeds`) and then `eventName`
  // through the engine; answers what the engine answered.
  bool writeWithMarker(const std::string& eventName, bool succeeds = true) {
    bool answer = false;
    onWorker([&] {
      const auto attribute = APMUserAttribute::initWithOrigin("auto", "_marker", APMValue::initWithInt64(1),
                                                              platform::now());
      answer = engine_->writeEventWithPrecedingWritesOnWorkerQueue(makeEvent(eventName), [&] {
        return engine_->database()->updateUserAttribute(attribute, nullptr) && succeeds;
      });
    });
    return answer;
  }
  bool markerStored() {
    const auto stored = engine_->database()->userAttributeWithName("_marker", nullptr);
    EXPECT_TRUE(stored);
    return stored && *stored;
  }
  ConnectionWork connectionWorkOf(const std::function<void()>& block) {
    ConnectionWork work;
    onWorker([&] {
      sqlite3* db = engine_->database()->sqliteStore()->sqliteHandle();
      sqlite3_trace_v2(
          db, SQLITE_TRACE_STMT,
          [](unsigned, void* context, void* statement, void*) {
            sqlite3* owner = sqlite3_db_handle(static_cast<sqlite3_stmt*>(statement));
            if (sqlite3_get_autocommit(owner)) ++static_cast<ConnectionWork*>(context)->transactions;
            return 0;
          },
          &work);
      sqlite3_commit_hook(
          db, [](void* context) { return ++static_cast<ConnectionWork*>(context)->commits, 0; }, &work);
      block();
      sqlite3_trace_v2(db, 0, nullptr, nullptr);
      sqlite3_commit_hook(db, nullptr, nullptr);
    });
    return work;
  }
  void refuse(const std::string& guard) {
    onWorker([&] {
      const std::string sql = "CREATE TEMP TRIGGER guard " + guard + " BEGIN SELECT RAISE(ABORT, 'refused'); END;";
      ASSERT_EQ(sqlite3_exec(engine_->database()->sqliteStore()->sqliteHandle(), sql.c_str(), nullptr, nullptr,
                             nullptr),
                SQLITE_OK);
    });
  }
};

TEST_F(PrecedingWritesTest, TheWritesAndTheEventCommitTogetherOrNotAtAll) {
  struct Case {
    const char* name;
    const char* guard;  // a trigger that refuses a write, if any
    bool writesSucceed;
    bool committed;
  } cases[] = {
      {"both stored", nullptr, true, true},
      {"failed writes", nullptr, false, false},
      {"failed event", "BEFORE INSERT ON raw_events WHEN NEW.name = 'level_up'", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.guard) refuse(c.guard);
    EXPECT_EQ(writeWithMarker("level_up", c.writesSucceed), c.committed);
    EXPECT_EQ(markerStored(), c.committed);
    EXPECT_EQ(storedNames(), c.committed ? std::vector<std::string>{"level_up"} : std::vector<std::string>{});
    onWorker([&] {
      ASSERT_EQ(sqlite3_exec(engine_->database()->sqliteStore()->sqliteHandle(),
                             "DROP TRIGGER IF EXISTS temp.guard; DELETE FROM raw_events; "
                             "DELETE FROM user_attributes WHERE name = '_marker';",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
    });
  }
}

TEST_F(PrecedingWritesTest, ABlockedEventLeavesTheWritesToCommitAlone) {
  engine_->engineRemoteConfig()->replaceCachedSettings({{"measurement.upload.blacklist_public", platform::Object("1")}});
  EXPECT_TRUE(writeWithMarker("level_up"));
  EXPECT_TRUE(markerStored());
  EXPECT_TRUE(storedNames().empty());
}

TEST_F(PrecedingWritesTest, OnlyTheEventsOwnTransactionTakesTheWrites) {
  // A conditional property that has timed out: the event path writes its time-out event first,
  // in a transaction of its own, which a trigger refuses.
  auto property = std::make_shared<APMConditionalUserProperty>();
  property->setName("pending");
  property->setOrigin("fiam");
  property->setValue(APMValue::initWithString("on"));
  property->setTriggerEventName("purchase");
  property->setTriggerTimeout(60);
  property->setTimeToLive(3600);
  property->setTimedOutEvent(makeEvent("timed_out"));
  APMConditionalUserPropertyController::sharedInstance()->setConditionalUserProperty(property, "pending");
  ASSERT_TRUE(runUntilIdle());
  ASSERT_TRUE(fastForwardBy(61));
  refuse("BEFORE INSERT ON raw_events WHEN NEW.name = 'timed_out'");

  EXPECT_TRUE(writeWithMarker("level_up"));
  EXPECT_TRUE(markerStored());
  EXPECT_EQ(storedNames(), std::vector<std::string>{"level_up"});
}

TEST_F(PrecedingWritesTest, TheWritesTheEventAndTheScheduleTakeOneTransaction) {
  // The first event reads what the engine keeps between events (no conditional properties).
  log("level_up");
  ASSERT_TRUE(runUntilIdle());
  const ConnectionWork work = connectionWorkOf([&] {
    const auto attribute = APMUserAttribute::initWithOrigin("auto", "_marker", APMValue::initWithInt64(1),
                                                            platform::now());
    EXPECT_TRUE(engine_->writeEventWithPrecedingWritesOnWorkerQueue(
        makeEvent("level_up"), [&] { return engine_->database()->updateUserAttribute(attribute, nullptr); }));
    // What a match does next: the upload schedule is planned again.
    engine_->updateSchedule();
  });
  EXPECT_EQ(work.transactions, 1);
  EXPECT_EQ(work.commits, 1);
  EXPECT_TRUE(markerStored());
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"level_up", "level_up"}));
}

TEST_F(PrecedingWritesTest, WritesWaitForTheEventWhenAnotherConnectionStoredAConditionalProperty) {
  log("level_up");
  ASSERT_TRUE(runUntilIdle());
  onWorker([&] { ASSERT_TRUE(engine_->database()->conditionalUserPropertiesKnownAbsent()); });
  // Another connection stores a property that the event triggers: the engine's first transaction
  // finds it and writes nothing; the whole pass activates the property and then runs the writes in
  // the event's transaction, which a trigger refuses, so neither is stored.
  {
    std::string path;
    onWorker([&] { path = engine_->database()->sqliteStore()->databasePath(); });
    platform::Error error;
    auto other = APMDatabase::initWithDatabaseName(path.substr(path.rfind('/') + 1), nullptr, &error);
    ASSERT_TRUE(other) << error.description();
    ASSERT_EQ(other->sqliteStore()->databasePath(), path);
    auto property = std::make_shared<APMConditionalUserProperty>();
    property->setName("buyer");
    property->setOrigin("app");
    property->setValue(APMValue::initWithString("yes"));
    property->setCreationTimestamp(platform::now());
    property->setTriggerEventName("purchase");
    property->setTriggerTimeout(3600);
    property->setTimeToLive(3600);
    ASSERT_TRUE(other->updateConditionalUserProperty(property, &error)) << error.description();
  }
  refuse("BEFORE INSERT ON raw_events WHEN NEW.name = 'purchase'");
  EXPECT_FALSE(writeWithMarker("purchase"));
  EXPECT_FALSE(markerStored());
  EXPECT_EQ(storedNames(), std::vector<std::string>{"level_up"});
  onWorker([&] {
    const auto buyer = engine_->database()->userAttributeWithName("buyer", nullptr);
    ASSERT_TRUE(buyer);
    EXPECT_TRUE(*buyer);
  });
}

}  // namespace
}  // namespace apm_pipeline_test
