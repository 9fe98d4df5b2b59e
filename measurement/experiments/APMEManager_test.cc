#include "measurement/experiments/APMEManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "experiment.pb.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMStorePaths.h"
#include "measurement/base/APMUserDefaults.h"
#include "measurement/experiments/APMEVersion.h"
#include "measurement/experiments/APMExperiments_test_util.h"
#include "platform/core/deployment.h"
#include "platform/foundation/clock.h"
#include "tests/support/http_server.h"
#include "tests/support/platform_fixture.h"

namespace {

using apme_test::AnswerCounter;
using apme_test::gzipped;
using apme_test::shell;
using platform::Object;

// A client's delegate that says which callbacks it implements and records them.
class RecordingDelegate : public APMEExperimentObserverDelegate {
 public:
  explicit RecordingDelegate(bool takesSnapshots, std::shared_ptr<platform::DispatchQueue> queue = nullptr)
      : takesSnapshots_(takesSnapshots), queue_(std::move(queue)) {}

  bool respondsToClientDidReceiveNewSnapshot() const override { return takesSnapshots_; }
  void clientDidReceiveNewSnapshot(APMEClient& client) override {
    std::lock_guard<std::mutex> lock(mutex_);
    snapshots_.push_back(client.SDKName());
    callbackQueues_.push_back(platform::DispatchQueue::current() ? platform::DispatchQueue::current()->label() : "");
  }
  bool respondsToClientDidReceiveFetchError() const override { return true; }
  void clientDidReceiveFetchError(APMEClient& client, const platform::Error& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(client.SDKName() + ":" + std::to_string(error.code()));
  }
  bool respondsToShouldFetchExperimentsForClient() const override { return true; }
  bool shouldFetchExperimentsForClient(APMEClient&) override { return wantsFetch.load(); }
  std::shared_ptr<platform::DispatchQueue> queue() const override { return queue_; }

  std::vector<std::string> snapshots() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshots_;
  }
  std::vector<std::string> callbackQueues() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return callbackQueues_;
  }
  std::vector<std::string> errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }

  std::atomic<bool> wantsFetch{true};

 private:
  const bool takesSnapshots_;
  const std::shared_ptr<platform::DispatchQueue> queue_;
  mutable std::mutex mutex_;
  std::vector<std::string> snapshots_, callbackQueues_, errors_;
};

// A snapshot of `name` with the launched experiment 0 {b: "launched", c: 9} and the running
// experiment 5 {a: 100, e: a flag without any value}.
apmpb::Snapshot serverSnapshot(const std::string& name) {
  apmpb::Snapshot snapshot;
  snapshot.set_sdk_name(name);
  auto* launched = snapshot.add_experiments();
  launched->set_experiment_id(0);
  launched->add_flags()->set_name("b");
  launched->mutable_flags(0)->set_string_value("launched");
  launched->add_flags()->set_name("c");
  launched->mutable_flags(1)->set_int_value(9);
  auto* running = snapshot.add_experiments();
  running->set_experiment_id(5);
  running->add_flags()->set_name("a");
  running->mutable_flags(0)->set_int_value(100);
  running->add_flags()->set_name("e");
  return snapshot;
}

class APMEManagerTest : public vlx::test::PlatformTest {
 protected:
  APMEManagerTest() : hostMap_(server_, {std::string("https://") + platform::deployment::kAnalyticsHost}) {}

  // A new launch: a manager over a new task manager (same suite and database), started.
  void launch() {
    auto queue = platform::DispatchQueue::serial(kAPMExperimentWorkerQueueLabel);
    auto taskManager = APMETaskManager::initWithQueue(
        queue, APMAlarm::create(queue, kAPMExperimentAlarmName), QPLNetwork::create(platform::deployment::kAnalyticsHost),
        std::make_shared<APMUserDefaults>(std::string(kAPMExperimentSuiteName)),
        APMMeasurementFilePath(kAPMEDatabaseFileName), platform::now());
    if (manager_) manager_->taskManager()->alarm()->cancel();
    manager_ = APMEManager::initWithTaskManager(taskManager);
    taskManager->startTaskManager();
    ASSERT_TRUE(runUntilIdle());
  }

  std::shared_ptr<APMEClient> registerSDK(const std::string& name, const platform::Dictionary& defaults,
                                          const std::shared_ptr<APMEExperimentObserverDelegate>& delegate = nullptr,
                                          const std::string& diversionKey = "") {
    auto property = APMESDKProperty::initWithName(name);
    property->setDiversionKey(diversionKey);
    auto client = manager_->registerSDKProperty(property, defaults);
    if (client && delegate) client->setDelegate(delegate);
    return client;
  }

  // Runs the pending fetch with the server answering `body` (gzipped) and waits for it.
  void fetch(const std::string& body) {
    server_.setDefaultResponse(vlx::test::HttpResponse::withStatus(200, gzipped(body)));
    const auto at = manager_->taskManager()->alarm()->scheduledTimestamp();
    ASSERT_TRUE(at);
    const size_t before = answers_.count();
    ASSERT_TRUE(fastForwardBy(*at - platform::now()));
    ASSERT_TRUE(answers_.waitFor(before + 1));
    ASSERT_TRUE(runUntilIdle());
  }
  void fetchSnapshotOf(const std::string& name) {
    apmpb::ExperimentResponse response;
    *response.add_snapshots() = serverSnapshot(name);
    fetch(response.SerializeAsString());
  }
  std::string table(const std::string& name) {
    return shell(APMMeasurementFilePath(kAPMEDatabaseFileName),
                 "SELECT sdk_name, manually_activated FROM " + name + " ORDER BY sdk_name");
  }

  vlx::test::HttpServer server_;
  vlx::test::ScopedHostMap hostMap_;
  std::shared_ptr<APMEManager> manager_;
  AnswerCounter answers_;
  APMMonitorCapture capture_;
};

// A client that takes snapshots itself: the fetched snapshot waits, marked for manual
// activation, its delegate is told on its own queue, and activation splits it.
TEST_F(APMEManagerTest, AClientWithANewSnapshotCallbackActivatesItItself) {
  launch();
  auto queue = platform::DispatchQueue::serial("delegate queue");
  auto delegate = std::make_shared<RecordingDelegate>(/*takesSnapshots=*/true, queue);
  auto client = registerSDK("sdk", {{"a", Object::integer(1)}}, delegate);
  ASSERT_TRUE(client);
  EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName("sdk"), kAPMEActivatedSnapshotStatusNone);
  fetchSnapshotOf("sdk");

  EXPECT_EQ(delegate->snapshots(), std::vector<std::string>{"sdk"});
  EXPECT_EQ(delegate->callbackQueues(), std::vector<std::string>{"delegate queue"});
  EXPECT_EQ(table(kAPMEPendingSnapshotTable), "sdk|1\n");
  // Until activation the defaults answer.
  EXPECT_EQ(client->valueForFlag("a"), Object::integer(1));

  ASSERT_TRUE(client->activateLatestSnapshot(nullptr));
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(client->valueForFlag("a"), Object::integer(100));
  EXPECT_EQ(manager_->experimentIDs(), std::vector<int32_t>{5});
  EXPECT_EQ(table(kAPMEPendingSnapshotTable), "");
  EXPECT_EQ(table(kAPMEActivatedSnapshotTable), "sdk|\n");
  EXPECT_EQ(table(kAPMELaunchedSnapshotTable), "sdk|\n");
  EXPECT_EQ(apme_test::describe(apme_test::storedSnapshots(APMMeasurementFilePath(kAPMEDatabaseFileName),
                                                           kAPMEActivatedSnapshotTable)["sdk"]),
            "sdk/5:a=100,e=,;");
  // Nothing more to activate.
  EXPECT_FALSE(client->activateLatestSnapshot(nullptr));

  // Ageing: fresh now, stale after three days and a second.
  EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName("sdk"), kAPMEActivatedSnapshotStatusFresh);
  // (No fetch meanwhile: one launch at a time uses the database.)
  manager_->taskManager()->alarm()->cancel();
  clock().advance(259201);
  EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName("sdk"), kAPMEActivatedSnapshotStatusStale);
  EXPECT_TRUE(client->hasStaleSnapshot());
  EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName("unknown"), kAPMEActivatedSnapshotStatusUnknownSDK);
  // The next launch drops the stale row: the launched flags and the defaults answer again.
  launch();
  client = registerSDK("sdk", {{"a", Object::integer(1)}}, delegate);
  EXPECT_EQ(client->valueForFlag("a"), Object::integer(1));
  EXPECT_EQ(client->valueForFlag("b"), Object("launched"));
  EXPECT_EQ(table(kAPMEActivatedSnapshotTable), "");
}

// A client without the callback never gets its snapshots marked: they wait for the next start,
// which activates them.
TEST_F(APMEManagerTest, AClientWithoutTheCallbackGetsItsSnapshotActivatedAtTheNextStart) {
  launch();
  auto delegate = std::make_shared<RecordingDelegate>(/*takesSnapshots=*/false);
  auto client = registerSDK("sdk", {{"a", Object::integer(1)}}, delegate);
  fetchSnapshotOf("sdk");
  EXPECT_TRUE(delegate->snapshots().empty());
  EXPECT_EQ(table(kAPMEPendingSnapshotTable), "sdk|0\n");
  EXPECT_EQ(client->valueForFlag("a"), Object::integer(1));

  launch();
  client = registerSDK("sdk", {{"a", Object::integer(1)}}, delegate);
  EXPECT_EQ(client->valueForFlag("a"), Object::integer(100));
  EXPECT_EQ(client->valueForFlag("c"), Object::integer(9));
  EXPECT_EQ(table(kAPMEPendingSnapshotTable), "");
  EXPECT_EQ(manager_->experimentIDs(), std::vector<int32_t>{5});
}

// Lookups go activated, launched, default; a flag without a value counts as absent. Two threads
// read through two client objects of the same SDK at once.
TEST_F(APMEManagerTest, LookupOrderFromTwoClientThreads) {
  launch();
  auto delegate = std::make_shared<RecordingDelegate>(/*takesSnapshots=*/true);
  auto first = registerSDK("sdk", {{"a", Object::integer(1)}, {"b", Object("default")}, {"d", Object::boolean(true)},
                                   {"e", Object::number(0.5)}},
                           delegate);
  fetchSnapshotOf("sdk");
  ASSERT_TRUE(first->activateLatestSnapshot(nullptr));
  auto second = manager_->clientForSDKName("sdk");
  ASSERT_EQ(second, first);

  const std::vector<std::pair<std::string, std::optional<Object>>> expected = {
      {"a", Object::integer(100)},   // activated over default
      {"b", Object("launched")},     // launched over default
      {"c", Object::integer(9)},     // launched only
      {"d", Object::integer(1)},     // default: a boolean default is kept as the integer 1
      {"e", Object::number(0.5)},    // the activated flag has no value: the default answers
      {"unknown", std::nullopt},
  };
  std::atomic<int> mismatches{0};
  auto reader = [&](const std::shared_ptr<APMEClient>& client) {
    for (int round = 0; round < 200; ++round) {
      for (const auto& [name, value] : expected) {
        const auto got = client->valueForFlag(name);
        if (got != value || (got && got->asNumber() && value->asNumber() &&
                             got->asNumber()->isFloating() != value->asNumber()->isFloating())) {
          ++mismatches;
        }
      }
    }
  };
  std::thread one(reader, first);
  std::thread two(reader, second);
  one.join();
  two.join();
  EXPECT_EQ(mismatches.load(), 0);
  for (const auto& [name, value] : expected) EXPECT_EQ(first->valueForFlag(name), value) << name;

  // Resetting to defaults drops the activated snapshot; launched values stay.
  first->resetToDefaults();
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(first->valueForFlag("a"), Object::integer(1));
  EXPECT_EQ(first->valueForFlag("b"), Object("launched"));
  EXPECT_EQ(table(kAPMEActivatedSnapshotTable), "");
}

// Flag and experiment look-ups read what the queue last published: they answer at once while the
// queue is busy with work that changes nothing, and wait for a change queued before them.
TEST_F(APMEManagerTest, LookupsWaitOnlyForChangesQueuedBeforeThem) {
  launch();
  auto delegate = std::make_shared<RecordingDelegate>(/*takesSnapshots=*/true);
  auto client = registerSDK("sdk", {{"a", Object::integer(1)}}, delegate);
  fetchSnapshotOf("sdk");
  ASSERT_TRUE(client->activateLatestSnapshot(nullptr));

  platform::Semaphore entered;
  platform::Semaphore release;
  manager_->queue()->async([entered, release]() mutable {
    entered.signal();
    release.wait(60);
  });
  ASSERT_TRUE(entered.wait(30));
  auto lookup = std::async(std::launch::async, [&] {
    return std::make_pair(client->valueForFlag("a"), manager_->experimentIDs());
  });
  const bool answered = lookup.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // A registration queued behind the held work: a look-up after it waits for it.
  auto other = registerSDK("other", {{"x", Object::integer(7)}});
  ASSERT_TRUE(other);
  auto afterRegistration = std::async(std::launch::async, [&] { return other->valueForFlag("x"); });
  release.signal();
  ASSERT_TRUE(answered);
  const auto [value, ids] = lookup.get();
  EXPECT_EQ(value, Object::integer(100));
  EXPECT_EQ(ids, std::vector<int32_t>{5});
  ASSERT_EQ(afterRegistration.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(afterRegistration.get(), Object::integer(7));

  // A synchronous change is seen by the next look-up.
  client->resetToDefaults();
  EXPECT_EQ(client->valueForFlag("a"), Object::integer(1));
  EXPECT_TRUE(manager_->experimentIDs().empty());
}

TEST_F(APMEManagerTest, RegisteringAgainReplacesTheDefaultsForEveryClientObject) {
  launch();
  auto old = registerSDK("sdk", {{"a", Object::integer(1)}});
  auto renewed = registerSDK("sdk", {{"a", Object::integer(2)}});
  EXPECT_EQ(old->valueForFlag("a"), Object::integer(2));
  EXPECT_EQ(renewed->valueForFlag("a"), Object::integer(2));
  EXPECT_EQ(manager_->clientForSDKName("sdk"), renewed);
  EXPECT_EQ(capture_.entriesWithCode(kAPMEManagerCodeRegisteredAgain).size(), 1u);

  // Refused registrations.
  EXPECT_EQ(manager_->registerSDKProperty(nullptr, {}), nullptr);
  EXPECT_EQ(registerSDK("bad", {{"a", Object(platform::Array{})}}), nullptr);
  EXPECT_EQ(capture_.entriesWithCode(kAPMEManagerCodeInvalidDefaultFlag).size(), 1u);
  EXPECT_EQ(manager_->flagValueForFlagName("a", "bad"), std::nullopt);
  EXPECT_EQ(capture_.entriesWithCode(kAPMEManagerCodeNotRegistered).size(), 1u);
}

TEST_F(APMEManagerTest, FetchErrorsReachTheClientsAndFetchesRunOnlyWhenSomeClientWantsOne) {
  launch();
  // Nobody registered: the first fetch is skipped.
  ASSERT_TRUE(fastForwardBy(10));
  EXPECT_EQ(server_.requestCount(), 0u);

  auto unwilling = std::make_shared<RecordingDelegate>(true);
  unwilling->wantsFetch = false;
  registerSDK("no", {}, unwilling);
  ASSERT_TRUE(fastForwardBy(14400));
  EXPECT_EQ(server_.requestCount(), 0u);

  // A client without a delegate wants every fetch.
  registerSDK("yes", {});
  apmpb::ExperimentResponse response;
  auto* entry = response.add_sdk_responses();
  entry->set_sdk_name("no");
  entry->set_status(apmpb::SDK_RESPONSE_STATUS_FAILURE_1);
  fetch(response.SerializeAsString());
  EXPECT_EQ(server_.requestCount(), 1u);
  EXPECT_EQ(unwilling->errors(), std::vector<std::string>{"no:-2"});
}

// An answer that inflates but does not decode reaches no client and is retried on the failure
// schedule (30 minutes after the launch), not 4 hours later as a success would be; the retry's
// answer is then taken.
TEST_F(APMEManagerTest, AnAnswerThatDoesNotDecodeIsRetriedByTheBackOff) {
  const double launchedAt = platform::now();
  launch();
  auto delegate = std::make_shared<RecordingDelegate>(/*takesSnapshots=*/true);
  registerSDK("sdk", {{"a", Object::integer(1)}}, delegate);
  APMUserDefaults suite{std::string(kAPMExperimentSuiteName)};

  fetch(std::string("\x0a\x05" "ab", 4));  // a snapshot field cut short
  EXPECT_EQ(server_.requestCount(), 1u);
  EXPECT_TRUE(delegate->snapshots().empty());
  EXPECT_EQ(table(kAPMEPendingSnapshotTable), "");
  EXPECT_FALSE(suite.objectForKey(kAPMExperimentFetchSuccessTimestampKey).has_value());
  EXPECT_EQ(suite.doubleForKey(kAPMExperimentFetchFailureTimestampKey), launchedAt + 10);
  EXPECT_EQ(manager_->taskManager()->alarm()->scheduledTimestamp(), launchedAt + 1800);

  fetchSnapshotOf("sdk");
  EXPECT_EQ(server_.requestCount(), 2u);
  EXPECT_EQ(delegate->snapshots(), std::vector<std::string>{"sdk"});
  EXPECT_EQ(table(kAPMEPendingSnapshotTable), "sdk|1\n");
  EXPECT_FALSE(suite.objectForKey(kAPMExperimentFetchFailureTimestampKey).has_value());
}

TEST_F(APMEManagerTest, ResetEmptiesMemoryTheDatabaseAndTheStoredTimes) {
  launch();
  auto delegate = std::make_shared<RecordingDelegate>(true);
  auto client = registerSDK("sdk", {{"a", Object::integer(1)}}, delegate);
  fetchSnapshotOf("sdk");
  ASSERT_TRUE(client->activateLatestSnapshot(nullptr));
  ASSERT_TRUE(runUntilIdle());
  manager_->reset();
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(client->valueForFlag("a"), Object::integer(1));
  EXPECT_EQ(client->valueForFlag("b"), std::nullopt);
  EXPECT_EQ(table(kAPMEActivatedSnapshotTable), "");
  EXPECT_EQ(table(kAPMELaunchedSnapshotTable), "");
  EXPECT_FALSE(APMUserDefaults(std::string(kAPMExperimentSuiteName))
                   .objectForKey(kAPMExperimentFetchSuccessTimestampKey)
                   .has_value());
}

TEST(APMEManagerVersionTest, TheVersionDropsTheLastThreeCharacters) {
  EXPECT_EQ(APMEManager::version(), 10000);
  EXPECT_EQ(APMEVersionFromString("123"), 0);
  EXPECT_EQ(APMEVersionFromString("1234"), 1);
  EXPECT_EQ(APMEVersionFromString("abc1234"), 0);
}

}  // namespace
