// Group commit: events that wait on the worker queue together commit in one transaction, each in a
// savepoint of its own; what tells anyone of an event follows that commit.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "measurement/base/APMScheduler.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMPipelineServices.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/messages/APMPBUserAttribute.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMRawEventData.h"
#include "measurement/storage/APMSqliteVFS.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "measurement/testing/engine_fixture.h"
#include "nano/NANOAccessors.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/dispatch.h"

namespace {

using platform::Dictionary;
using platform::Object;

class GroupCommitTest : public vlx::test::EngineTest {
 protected:
  GroupCommitTest() {
    // The app is active: no background-session clean-up adds transactions of its own.
    APMMeasurement::setAppActiveQuery([] { return true; });
    setStartsWithFirstOpenDone(true);
    engine_ = startEngine();
    APMMeasurement::setEventListenerNotifier([this](const std::shared_ptr<APMEvent>& event) {
      // On the worker queue: whether a connection of its own already sees the event stored.
      const bool stored = readerSees(event->name());
      std::lock_guard<std::mutex> lock(mutex_);
      heard_.push_back({event->name(), stored});
    });
  }
  ~GroupCommitTest() override {
    runUntilIdle();
    APMMeasurement::setEventListenerNotifier(nullptr);
    APMMeasurement::setAppActiveQuery(nullptr);
    APMMeasurement::setMaxEventsPerGroupForTesting(APMMeasurement::kMaxEventsPerGroup);
    APMMeasurement::setMaxGroupSecondsForTesting(APMMeasurement::kMaxGroupSeconds);
    if (engine_ && engine_->database()) {
      sqlite3_commit_hook(engine_->database()->sqliteStore()->sqliteHandle(), nullptr, nullptr);
    }
    if (reader_) sqlite3_close(reader_);
  }

  // Counts the engine connection's commits from now on.
  void countCommits() {
    engine_->scheduler()->dispatchSyncOnWorkerQueueBlockID("test:commitHook", [this] {
      sqlite3_commit_hook(
          engine_->database()->sqliteStore()->sqliteHandle(),
          [](void* count) { return ++*static_cast<std::atomic<int>*>(count), 0; }, &commits_);
    });
  }
  // Holds the worker queue until the answer is released, so that what is handed over meanwhile
  // waits on it together.
  platform::Semaphore holdWorker() {
    platform::Semaphore release;
    engine_->scheduler()->scheduleOnWorkerQueueBlockID("test:hold", [release]() mutable { release.wait(30); });
    return release;
  }
  void log(const std::string& name) {
    engine_->logEventWithOrigin("app", true, name, Dictionary{{"value", Object::integer(1)}}, platform::now(), true,
                                false, false, nullptr, std::nullopt);
  }
  bool readerSees(const std::string& name) {
    if (!reader_ && sqlite3_open_v2(engine_->database()->sqliteStore()->databasePath().c_str(), &reader_,
                                    SQLITE_OPEN_READONLY, APMSqliteVFS::name()) != SQLITE_OK) {
      return false;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(reader_, "SELECT count(*) FROM raw_events WHERE name = ?", -1, &statement, nullptr) !=
        SQLITE_OK) {
      return false;
    }
    sqlite3_bind_text(statement, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    const bool seen = sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_int64(statement, 0) > 0;
    sqlite3_finalize(statement);
    return seen;
  }
  // Stored raw events: name -> metadata fingerprint, and the names in rowid order.
  std::vector<std::pair<std::string, int64_t>> stored() {
    std::vector<std::pair<std::string, int64_t>> events;
    engine_->scheduler()->dispatchSyncOnWorkerQueueBlockID("test:stored", [&] {
      const auto raw = engine_->database()->allRawEventsWithError(nullptr);
      for (const auto& event : raw.value_or(std::vector<std::shared_ptr<const APMRawEventData>>{})) {
        events.emplace_back(event->rawEvent()->name(), event->metadataFingerprint());
      }
    });
    return events;
  }
  int32_t eventsCountedToday() {
    int32_t count = -1;
    engine_->scheduler()->dispatchSyncOnWorkerQueueBlockID("test:counts", [&] {
      const auto counts = engine_->database()->dailyCounts(nullptr);
      if (counts && *counts) count = (*counts)->allEventsCount();
    });
    return count;
  }
  std::vector<std::pair<std::string, bool>> heard() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_;
  }

  std::shared_ptr<APMMeasurement> engine_;
  std::atomic<int> commits_{0};
  sqlite3* reader_ = nullptr;
  std::mutex mutex_;
  std::vector<std::pair<std::string, bool>> heard_;
};

// The same three events waiting together, one of them failing in its write transaction (its raw
// event is refused), with one transaction per event and in a group: the same events and counters
// are stored, the failing event is undone alone (its counters too), the listeners hear of every
// event only once it is committed; the group takes one commit.
TEST_F(GroupCommitTest, EventsWaitingTogetherCommitOnceAndAFailingOneRollsBackAlone) {
  ASSERT_TRUE(engine_);
  ASSERT_TRUE(runUntilIdle());
  engine_->scheduler()->dispatchSyncOnWorkerQueueBlockID("test:trigger", [this] {
    ASSERT_TRUE(engine_->database()->sqliteStore()->executeSQL(
        "CREATE TRIGGER refuse BEFORE INSERT ON raw_events WHEN NEW.name LIKE 'refused%' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END",
        nullptr));
  });
  struct Case {
    const char* name;
    size_t maxPerGroup;
    int commits;
  };
  const Case cases[] = {{"one transaction per event", 1, 2}, {"group commit", APMMeasurement::kMaxEventsPerGroup, 1}};
  int32_t countedBefore = eventsCountedToday();
  size_t storedBefore = stored().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    APMMeasurement::setMaxEventsPerGroupForTesting(c.maxPerGroup);
    const std::string suffix = std::to_string(c.maxPerGroup);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      heard_.clear();
    }
    countCommits();
    commits_ = 0;
    platform::Semaphore release = holdWorker();
    for (const char* name : {"first", "refused", "second"}) log(name + suffix);
    release.signal();
    ASSERT_TRUE(runUntilIdle());
    EXPECT_EQ(commits_, c.commits);
    const auto events = stored();
    ASSERT_EQ(events.size(), storedBefore + 2);
    EXPECT_EQ(events[storedBefore].first, "first" + suffix);
    EXPECT_EQ(events[storedBefore + 1].first, "second" + suffix);
    EXPECT_EQ(eventsCountedToday(), countedBefore + 2);
    EXPECT_EQ(heard(), (std::vector<std::pair<std::string, bool>>{
                           {"first" + suffix, true}, {"refused" + suffix, false}, {"second" + suffix, true}}));
    countedBefore = eventsCountedToday();
    storedBefore = events.size();
  }
}

// A block of the scheduler between two events (a user property set) runs between them as posted:
// the events do not group across it, and the second event's metadata holds the property.
TEST_F(GroupCommitTest, ABlockBetweenEventsKeepsItsPlace) {
  ASSERT_TRUE(engine_);
  ASSERT_TRUE(runUntilIdle());
  const size_t storedBefore = stored().size();
  countCommits();
  platform::Semaphore release = holdWorker();
  log("before");
  log("together");
  engine_->setUserAttribute(
      APMUserAttribute::initWithOrigin("app", "colour", APMValue::initWithString("blue"), platform::now()));
  log("after");
  release.signal();
  ASSERT_TRUE(runUntilIdle());
  // The two events before the property commit together, the property on its own, then the last
  // event alone.
  EXPECT_EQ(commits_, 3);
  auto events = stored();
  ASSERT_EQ(events.size(), storedBefore + 3);
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(storedBefore));
  EXPECT_EQ(events[0].first, "before");
  EXPECT_EQ(events[1].first, "together");
  EXPECT_EQ(events[2].first, "after");
  EXPECT_EQ(events[0].second, events[1].second);
  EXPECT_NE(events[1].second, events[2].second);
}

// A lone event goes the way it always went: its own transaction, committed at once.
TEST_F(GroupCommitTest, ALoneEventCommitsAtOnce) {
  ASSERT_TRUE(engine_);
  ASSERT_TRUE(runUntilIdle());
  countCommits();
  log("alone");
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(commits_, 1);
  EXPECT_EQ(heard(), (std::vector<std::pair<std::string, bool>>{{"alone", true}}));
}

// A group ends once it has run its time, even with events still waiting: they go on in the next
// group, in order, and what was handled before is committed (on a starved store the events that
// came first are not held back from disk for a whole group of work). With no time at all each
// event is committed before the next is handled, as with one transaction per event.
TEST_F(GroupCommitTest, AGroupThatHasRunItsTimeCommitsAndTheRestGoOn) {
  ASSERT_TRUE(engine_);
  ASSERT_TRUE(runUntilIdle());
  APMMeasurement::setMaxGroupSecondsForTesting(0);
  countCommits();
  platform::Semaphore release = holdWorker();
  for (const char* name : {"one", "two", "three", "four"}) log(name);
  release.signal();
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(commits_, 4);
  const auto events = stored();
  ASSERT_GE(events.size(), 4u);
  std::vector<std::string> last;
  for (size_t i = events.size() - 4; i < events.size(); ++i) last.push_back(events[i].first);
  EXPECT_EQ(last, (std::vector<std::string>{"one", "two", "three", "four"}));
  // Each event was stored (seen by another connection) before anyone heard of it.
  EXPECT_EQ(heard(), (std::vector<std::pair<std::string, bool>>{
                         {"one", true}, {"two", true}, {"three", true}, {"four", true}}));
}

// The front end hands each event over and then asks to hear once everything handed over is
// stored (to give back the caller's room). That question must not stand between two events on the
// worker queue: events handed over that way still commit together, and each answer comes only
// once its event is committed.
TEST_F(GroupCommitTest, EventsHandedOverWithTheirStoredAnswerStillCommitTogether) {
  ASSERT_TRUE(engine_);
  ASSERT_TRUE(runUntilIdle());
  countCommits();
  std::mutex answersMutex;
  std::vector<std::pair<std::string, bool>> answers;
  platform::Semaphore release = holdWorker();
  for (const std::string name : {"handed_1", "handed_2", "handed_3"}) {
    log(name);
    engine_->runAfterAcceptedWork([this, name, &answersMutex, &answers] {
      const bool stored = readerSees(name);
      std::lock_guard<std::mutex> lock(answersMutex);
      answers.push_back({name, stored});
    });
  }
  release.signal();
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(commits_, 1);
  std::lock_guard<std::mutex> lock(answersMutex);
  EXPECT_EQ(answers, (std::vector<std::pair<std::string, bool>>{
                         {"handed_1", true}, {"handed_2", true}, {"handed_3", true}}));
}

// Records a lifetime value, a user property written inside the event's transaction, for events
// whose name begins with "purchase".
class PurchasesWriteAProperty : public APMLifetimeValueRecording {
 public:
  bool isPurchaseEvent(const APMEvent& event) override { return event.name().rfind("purchase", 0) == 0; }
  bool recordLifetimeValueToDatabase(APMDatabase& database, const APMEvent& event) override {
    return database.updateUserAttribute(
        APMUserAttribute::initWithOrigin("auto", "_ltv_USD", APMValue::initWithInt64(7), event.timestamp()), nullptr);
  }
};

// An event of a group writes a user property inside its savepoint and then fails: its savepoint
// rolls back, and the next event of the same group, whose metadata is made from the user
// properties the engine keeps between events, carries the stored properties only.
TEST_F(GroupCommitTest, APropertyOfAnEventRolledBackInTheGroupIsNotInTheNextEventsMetadata) {
  ASSERT_TRUE(engine_);
  ASSERT_TRUE(runUntilIdle());
  APMLifetimeValueRecording::install(std::make_shared<PurchasesWriteAProperty>());
  engine_->scheduler()->dispatchSyncOnWorkerQueueBlockID("test:trigger", [this] {
    ASSERT_TRUE(engine_->database()->sqliteStore()->executeSQL(
        "CREATE TRIGGER refuse BEFORE INSERT ON raw_events WHEN NEW.name LIKE 'purchase_refused%' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END",
        nullptr));
  });
  // The names in the metadata of a stored event and in the table, read by a connection of its own.
  const auto metadataNames = [this](int64_t fingerprint) {
    std::vector<std::string> names;
    engine_->scheduler()->dispatchSyncOnWorkerQueueBlockID("test:metadata", [&] {
      const auto bundle = engine_->database()->queryRawEventsMetadataWithFingerprint(fingerprint, nullptr);
      if (!bundle || !*bundle) return;
      for (const auto& attribute :
           NANOGetArray<std::shared_ptr<APMPBUserAttribute>>(*bundle, APMPBMeasurementBundle::kUserAttributes)) {
        names.push_back(NANOGetString(attribute, APMPBUserAttribute::kName).value_or(""));
      }
    });
    return names;
  };
  const auto tableNames = [this] {
    std::vector<std::string> names;
    sqlite3_stmt* statement = nullptr;
    readerSees("");
    if (sqlite3_prepare_v2(reader_, "SELECT name FROM user_attributes ORDER BY rowid", -1, &statement, nullptr) ==
        SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
      }
    }
    sqlite3_finalize(statement);
    return names;
  };
  engine_->setUserAttribute(
      APMUserAttribute::initWithOrigin("app", "colour", APMValue::initWithString("blue"), platform::now()));
  log("warm_up");
  ASSERT_TRUE(runUntilIdle());
  const size_t storedBefore = stored().size();
  countCommits();
  commits_ = 0;
  platform::Semaphore release = holdWorker();
  log("purchase_refused");
  log("after_refused");
  log("purchase_kept");
  log("after_kept");
  release.signal();
  ASSERT_TRUE(runUntilIdle());
  APMLifetimeValueRecording::install(nullptr);
  EXPECT_EQ(commits_, 1);
  auto events = stored();
  ASSERT_EQ(events.size(), storedBefore + 3);
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(storedBefore));
  ASSERT_EQ(events[0].first, "after_refused");
  ASSERT_EQ(events[1].first, "purchase_kept");
  ASSERT_EQ(events[2].first, "after_kept");
  const std::vector<std::string> stored = tableNames();
  ASSERT_EQ(std::count(stored.begin(), stored.end(), "_ltv_USD"), 1);
  std::vector<std::string> withoutLifetimeValue = stored;
  withoutLifetimeValue.erase(std::find(withoutLifetimeValue.begin(), withoutLifetimeValue.end(), "_ltv_USD"));
  EXPECT_EQ(metadataNames(events[0].second), withoutLifetimeValue);
  EXPECT_EQ(metadataNames(events[1].second), stored);
  EXPECT_EQ(metadataNames(events[2].second), stored);
}

}  // namespace
