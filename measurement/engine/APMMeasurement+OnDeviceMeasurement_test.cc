// Writes that commit with an event: the engine runs a caller's database writes first inside the
// event's own write transaction, so one commit stores both, and any failure leaves neither.
#include "measurement/engine/APMMeasurement+OnDeviceMeasurement.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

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

}  // namespace
}  // namespace apm_pipeline_test
