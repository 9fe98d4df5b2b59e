/*
 * Drives the experiments task manager through simulated launches against a local HTTP server and a
 * movable clock, and checks what it sends, stores and reports. Each test builds a FakeOwner
 * delegate and a task manager over one defaults suite and one database file, so a later launch()
 * sees the earlier one's timestamps and rows. fireAndAwait moves the clock to the armed alarm,
 * waits for the answer that the network thread logs, then drains the worker queue before any
 * assertion. A parameterized suite maps answer statuses and bodies to stored success, failure and
 * back-off timestamps; other tests cover request contents, response parsing and start-up pruning.
 */
#include "measurement/experiments/APMETaskManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "experiment.pb.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMStorePaths.h"
#include "measurement/base/APMUserDefaults.h"
#include "measurement/experiments/APMEExperimentRequestBuilder.h"
#include "measurement/experiments/APMExperiments_test_util.h"
#include "platform/core/deployment.h"
#include "platform/foundation/clock.h"
#include "nano/NANOAccessors.h"
#include "tests/support/http_server.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/temp_files.h"

namespace {

using platform::Object;

using apme_test::AnswerCounter;
using apme_test::gzipped;

// The clock's value at the first launch: tests expect the first alarm at kStart + 10 and the
// pending row's timestamp as kStart + 10.
constexpr double kStart = 1767225600.0;

// The manager's side, as the task manager sees it.
class FakeOwner : public APMETaskManagerDelegate {
 public:
  // Read by the task manager before each fetch; false makes it skip the request and count the skip
  // as a success.
  std::atomic<bool> wantsFetch{true};
  std::atomic<int> started{0};
  // One entry per finished fetch, pushed together with errors, so fetched[i] and errors[i]
  // describe the same answer.
  std::vector<std::vector<APMESnapshot>> fetched;
  std::vector<std::map<std::string, platform::Error>> errors;

  bool taskManagerShouldFetchExperiments(APMETaskManager&) override { return wantsFetch.load(); }
  void taskManagerDidStart(APMETaskManager&, std::vector<APMESnapshot>, std::vector<APMESnapshot>,
                           std::vector<APMESnapshot>) override {
    // Counts start callbacks; the pruning test expects exactly one per launch.
    ++started;
  }
  void taskManagerDidFinishFetching(APMETaskManager&, std::vector<APMESnapshot> snapshots,
                                    std::map<std::string, platform::Error> fetchErrors) override {
    fetched.push_back(std::move(snapshots));
    errors.push_back(std::move(fetchErrors));
  }
  void taskManagerDidUpsertPendingSnapshots(APMETaskManager&, std::vector<APMESnapshot>) override {}
};

// Builds a server answer whose body is the gzip of the serialized response, the form a real
// success takes.
vlx::test::HttpResponse answer(int status, const apmpb::ExperimentResponse& response) {
  return vlx::test::HttpResponse::withStatus(status, gzipped(response.SerializeAsString()));
}

// A response with one snapshot holding one experiment and one int flag set to 1, enough for the
// owner to receive a non-empty list.
apmpb::ExperimentResponse responseWithSnapshot(const std::string& name, int32_t id, const std::string& flag) {
  apmpb::ExperimentResponse response;
  auto* snapshot = response.add_snapshots();
  snapshot->set_sdk_name(name);
  auto* experiment = snapshot->add_experiments();
  experiment->set_experiment_id(id);
  auto* value = experiment->add_flags();
  value->set_name(flag);
  value->set_int_value(1);
  return response;
}

class APMETaskManagerTest : public vlx::test::PlatformTest {
 protected:
  // hostMap_ takes server_, so server_ must stay declared before hostMap_: members are built in
  // declaration order.
  APMETaskManagerTest()
      : hostMap_(server_, {std::string("https://") + platform::deployment::kAnalyticsHost}),
        storage_(std::make_shared<APMUserDefaults>(std::string(kAPMExperimentSuiteName))),
        owner_(std::make_shared<FakeOwner>()) {}

  // A new task manager (a new launch) over the same suite and database, started.
  void launch() {
    // Fresh queue, alarm and network each launch, but storage_ and the database path are reused,
    // which is what lets state carry across launches.
    auto queue = platform::DispatchQueue::serial(kAPMExperimentWorkerQueueLabel);
    taskManager_ = APMETaskManager::initWithQueue(queue, APMAlarm::create(queue, kAPMExperimentAlarmName),
                                                  QPLNetwork::create(platform::deployment::kAnalyticsHost), storage_,
                                                  APMMeasurementFilePath(kAPMEDatabaseFileName), platform::now());
    taskManager_->setDelegate(owner_);
    taskManager_->startTaskManager();
    // Drains the worker queue so the alarm the start arms can be read right after launch().
    ASSERT_TRUE(runUntilIdle());
  }

  std::optional<double> alarmTime() const { return taskManager_->alarm()->scheduledTimestamp(); }
  // Moves the clock to the armed alarm's time, which fetches, and waits for the answer.
  void fireAndAwait() {
    const auto at = alarmTime();
    ASSERT_TRUE(at) << "no fetch is scheduled";
    // The count is taken before the clock moves, because the answer arrives on the network thread
    // and could otherwise be counted as already seen.
    const size_t before = answers_.count();
    // Moves the clock by exactly the distance to the alarm, so timestamps stored by the fetch
    // equal the alarm time.
    ASSERT_TRUE(fastForwardBy(*at - platform::now()));
    ASSERT_TRUE(answers_.waitFor(before + 1)) << "no answer";
    // The answer is logged before the worker queue has stored timestamps and rescheduled, so the
    // queue is drained again.
    ASSERT_TRUE(runUntilIdle());
  }
  double stored(const char* key) { return storage_->doubleForKey(key); }
  // Tells an absent key apart from a stored 0, which doubleForKey alone cannot.
  bool has(const char* key) { return storage_->objectForKey(key).has_value(); }

  vlx::test::HttpServer server_;
  vlx::test::ScopedHostMap hostMap_;
  std::shared_ptr<APMUserDefaults> storage_;
  std::shared_ptr<FakeOwner> owner_;
  std::shared_ptr<APMETaskManager> taskManager_;
  AnswerCounter answers_;
  // Captures monitor log entries so tests can count them by code.
  APMMonitorCapture capture_;
};

TEST_F(APMETaskManagerTest, TheRequestCarriesTheAppAndEveryRegisteredSDKThatHasADiversionKey) {
  // The first preferred language "DE-CH" should reach the request lowercased as "de-ch".
  env().setLocale("de_CH", std::vector<std::string>{"DE-CH", "fr"});
  auto sdk = APMESDKProperty::initWithName("sdk_a");
  sdk->setVersion(7);
  sdk->setAppID("1:2:ios:3");
  sdk->setDiversionKey("abcde");
  // "shared" is also returned by the dynamic delegate below; the dynamic value is expected to win,
  // after the static "k".
  sdk->setCustomProperties({{"k", "static"}, {"shared", "static"}});
  struct Dynamic : APMESDKPropertyProviderDelegate {
    std::map<std::string, std::string> dynamicCustomPropertiesForSDKProperty(const APMESDKProperty&) override {
      return {{"shared", "dynamic"}};
    }
  };
  auto dynamic = std::make_shared<Dynamic>();
  sdk->setDelegate(dynamic);
  APMEExperimentRequestBuilder::sharedInstance()->addSDKProperty(sdk);
  APMEExperimentRequestBuilder::sharedInstance()->addSDKProperty(APMESDKProperty::initWithName("sdk_b"));
  // A 204 with no body, so the test only looks at the request.
  server_.setDefaultResponse(vlx::test::HttpResponse::withStatus(204));
  launch();
  fireAndAwait();

  ASSERT_EQ(server_.requestCount(), 1u);
  const vlx::test::HttpRequest request = server_.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/sdk-exp");
  apmpb::ExperimentRequest theirs;
  ASSERT_TRUE(theirs.ParseFromString(request.body));
  EXPECT_EQ(theirs.app_property().platform(), "ios");
  EXPECT_EQ(theirs.app_property().language(), "de-ch");
  EXPECT_EQ(theirs.app_property().bundle_id(), "com.vorlix.tests");
  EXPECT_TRUE(theirs.app_property().has_from_app_store());
  // 10000 is kAPMEVersionString "10000000" with its last three characters dropped.
  EXPECT_EQ(theirs.app_property().library_version(), 10000);
  EXPECT_FALSE(theirs.app_property().has_field_2());
  EXPECT_FALSE(theirs.app_property().has_field_3());
  // sdk_b has no key of its own and takes the identity's five-character one.
  // (Other tests of the process may have registered more SDKs with the shared builder.)
  std::map<std::string, apmpb::ClientProperty> clients;
  // Keyed by name because the shared builder may carry SDKs registered by other tests, in any
  // order.
  for (const auto& client : theirs.client_properties()) clients[client.name()] = client;
  ASSERT_EQ(clients.count("sdk_a"), 1u);
  ASSERT_EQ(clients.count("sdk_b"), 1u);
  const auto& a = clients["sdk_a"];
  EXPECT_EQ(a.name(), "sdk_a");
  EXPECT_EQ(a.diversion_id(), "abcde-sdk_a");
  EXPECT_EQ(a.version(), 7);
  EXPECT_EQ(a.app_id(), "1:2:ios:3");
  ASSERT_EQ(a.custom_properties_size(), 2);
  EXPECT_EQ(a.custom_properties(0).key() + "=" + a.custom_properties(0).value(), "k=static");
  EXPECT_EQ(a.custom_properties(1).key() + "=" + a.custom_properties(1).value(), "shared=dynamic");
  const auto& b = clients["sdk_b"];
  EXPECT_EQ(b.name(), "sdk_b");
  EXPECT_EQ(b.diversion_id().size(), std::string("abcde-sdk_b").size());
  EXPECT_EQ(b.diversion_id().substr(5), "-sdk_b");
  EXPECT_EQ(b.custom_properties_size(), 0);
  // The bytes on the wire are the builder's buffer as is, not re-encoded.
  EXPECT_EQ(request.bodyBytes(), *APMEExperimentRequestBuilder::sharedInstance()->request()->protoBuffer());
}

TEST_F(APMETaskManagerTest, ARequestWithoutPreferredLanguagesHasNoLanguage) {
  // An empty preferred-language list leaves the language field unset rather than empty.
  env().setLocale("en_US", std::vector<std::string>{});
  EXPECT_FALSE(NANOHasField(APMEExperimentRequestBuilder::sharedInstance()->appPropertyProto(),
                            APMPBAppProperty::kLanguage));
}

// The schedule as a timeline: the first fetch 10 s after start, every 4 h after a success, the
// growing waits after failures and the give-up after the sixth, the next launch starting over.
TEST_F(APMETaskManagerTest, TimelineOfSuccessesFailuresAndTheGiveUp) {
  // Every fetch in the first phase succeeds with one snapshot named "sdk".
  server_.setDefaultResponse(answer(200, responseWithSnapshot("sdk", 5, "f")));
  launch();
  EXPECT_EQ(alarmTime(), kStart + 10);
  fireAndAwait();
  const double success = kStart + 10;
  EXPECT_EQ(stored(kAPMExperimentFetchSuccessTimestampKey), success);
  // 14400 s is 4 h after the success.
  EXPECT_EQ(alarmTime(), success + 14400);
  ASSERT_EQ(owner_->fetched.size(), 1u);
  ASSERT_EQ(owner_->fetched[0].size(), 1u);
  EXPECT_EQ(owner_->fetched[0][0].SDKName(), "sdk");

  server_.setDefaultResponse(vlx::test::HttpResponse::withStatus(500));
  // The try at S + 4 h fails, then each retry: the next one comes at these offsets from S + 4 h.
  const std::vector<double> retries = {1800, 5400, 12600, 27000, 55800, 113400};
  fireAndAwait();
  EXPECT_EQ(stored(kAPMExperimentFetchFailureTimestampKey), success + 14400);
  for (double offset : retries) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(alarmTime(), success + 14400 + offset);
    fireAndAwait();
  }
  // The sixth retry failed too: nothing until the next launch, and the success is forgotten.
  EXPECT_FALSE(alarmTime());
  EXPECT_EQ(capture_.entriesWithCode(kAPMETaskManagerCodeGaveUp).size(), 1u);
  EXPECT_FALSE(has(kAPMExperimentFetchSuccessTimestampKey));
  EXPECT_FALSE(has(kAPMExperimentFetchBackoffTimestampKey));
  // Eight requests: the first success, the failed try at S + 4 h, and six retries.
  EXPECT_EQ(server_.requestCount(), 8u);

  ASSERT_TRUE(fastForwardBy(86400));
  // A full day later still nothing was sent: after giving up, only a new launch schedules again.
  EXPECT_EQ(server_.requestCount(), 8u);
  launch();
  // With the success timestamp forgotten, the new launch schedules its first fetch 10 s out, as on
  // a first run.
  EXPECT_EQ(alarmTime(), platform::now() + 10);
}

TEST_F(APMETaskManagerTest, ALaunchAnHourAfterASuccessFetchesFourHoursAfterIt) {
  storage_->setDouble(kStart - 3600, kAPMExperimentFetchSuccessTimestampKey);
  launch();
  // 4 h after the stored success is kStart - 3600 + 14400, that is kStart + 3 h.
  EXPECT_EQ(alarmTime(), kStart + 3 * 3600);
}

// 503 and 429 hold every fetch back for 12 h, even where the failure schedule says earlier; a
// success afterwards forgets the back-off.
TEST_F(APMETaskManagerTest, AnOverloadAnswerHoldsTheNextFetchForTwelveHours) {
  for (int status : {503, 429}) {
    SCOPED_TRACE(status);
    server_.setDefaultResponse(vlx::test::HttpResponse::withStatus(status));
    launch();
    // Read before firing so the stored timestamps and the new alarm can be compared to the try's
    // own time.
    const double at = *alarmTime();
    fireAndAwait();
    EXPECT_EQ(stored(kAPMExperimentFetchBackoffTimestampKey), at);
    EXPECT_EQ(stored(kAPMExperimentFetchFailureTimestampKey), at);
    // 43200 s is the 12 h hold, longer than the first 1800 s failure retry.
    EXPECT_EQ(alarmTime(), at + 43200);

    server_.setDefaultResponse(answer(200, apmpb::ExperimentResponse()));
    fireAndAwait();
    EXPECT_FALSE(has(kAPMExperimentFetchBackoffTimestampKey));
    EXPECT_FALSE(has(kAPMExperimentFetchFailureTimestampKey));
    // The success is counted at at + 43200, so the next regular fetch is 4 h after that.
    EXPECT_EQ(alarmTime(), at + 43200 + 14400);
    // Cancels this manager's armed fetch so it does not fire alongside the next iteration's newly
    // launched manager.
    taskManager_->alarm()->cancel();
  }
}

TEST_F(APMETaskManagerTest, AFetchNobodyWantsIsSkippedAsASuccessAndKeepsTheOverloadBackOff) {
  owner_->wantsFetch = false;
  launch();
  // Reaches the first alarm at kStart + 10, where the owner declines the fetch.
  fastForwardBy(10);
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_EQ(stored(kAPMExperimentFetchSuccessTimestampKey), kStart + 10);
  EXPECT_EQ(alarmTime(), kStart + 10 + 14400);

  // An overload answer a moment ago still holds after a skipped fetch.
  const double overload = platform::now() - 100;
  storage_->setDouble(overload, kAPMExperimentFetchBackoffTimestampKey);
  storage_->setDouble(overload, kAPMExperimentFetchFailureTimestampKey);
  taskManager_->alarm()->cancel();
  // postponeFetchExperiments is called on the worker queue, where the task manager's own calls
  // run.
  taskManager_->dispatchAsyncOnWorkerQueue([this] { taskManager_->postponeFetchExperiments(); });
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(stored(kAPMExperimentFetchBackoffTimestampKey), overload);
  // The skip counts as a success, so the failure timestamp is cleared while the back-off stays.
  EXPECT_FALSE(has(kAPMExperimentFetchFailureTimestampKey));
  // 12 h after the overload answer, earlier than 4 h after the skip would allow for.
  EXPECT_EQ(alarmTime(), overload + 43200);
}

// What each answer counts as: a success stores S and clears F and B; a failure stores F (and B
// for an overload answer). A body that cannot be inflated, or that inflates to bytes that do not
// decode as an answer, is a failure, never an empty success.
struct AnswerCase {
  const char* name;
  int status;
  // Not gzipped by the fixture, so cases can send broken or raw bodies.
  std::string body;  // sent as is
  bool success;
  bool backoff;
};

// Runs the same fixture once per AnswerCase below.
class APMETaskManagerAnswerTest : public APMETaskManagerTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(APMETaskManagerAnswerTest, TheAnswerDecidesWhatIsStored) {
  // A failure stored a day before start, so a success case must clear it and a failure case must
  // overwrite it with the new time.
  storage_->setDouble(kStart - 86400, kAPMExperimentFetchFailureTimestampKey);
  server_.setDefaultResponse(vlx::test::HttpResponse::withStatus(GetParam().status, GetParam().body));
  launch();
  fireAndAwait();
  const double at = kStart + 10;
  if (GetParam().success) {
    EXPECT_EQ(stored(kAPMExperimentFetchSuccessTimestampKey), at);
    EXPECT_FALSE(has(kAPMExperimentFetchFailureTimestampKey));
    ASSERT_EQ(owner_->fetched.size(), 1u);
    EXPECT_EQ(alarmTime(), at + 14400);
  } else {
    EXPECT_FALSE(has(kAPMExperimentFetchSuccessTimestampKey));
    EXPECT_EQ(stored(kAPMExperimentFetchFailureTimestampKey), at);
    EXPECT_EQ(owner_->fetched.size(), 0u);
    EXPECT_EQ(capture_.entriesWithCode(kAPMETaskManagerCodeFetchFailed).size(), 1u);
    // Retried: on the failure schedule (from the manager's creation, S being 0), or after the
    // overload back-off.
    EXPECT_EQ(alarmTime(), GetParam().backoff ? at + 43200 : kStart + 1800);
  }
  // Only 503 and 429 answers store the back-off timestamp.
  EXPECT_EQ(has(kAPMExperimentFetchBackoffTimestampKey), GetParam().backoff);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, APMETaskManagerAnswerTest,
    ::testing::Values(AnswerCase{"GzippedSnapshots", 200, gzipped(responseWithSnapshot("s", 1, "f").SerializeAsString()),
                                 true, false},
                      AnswerCase{"NoContentWithoutBody", 204, "", true, false},
                      AnswerCase{"BodyThatIsNotGzip", 200, "not gzip at all", false, false},
                      AnswerCase{"TruncatedGzip", 200,
                                 gzipped(responseWithSnapshot("s", 1, "f").SerializeAsString()).substr(0, 12), false,
                                 false},
                      // Inflates past the bound of an answer: refused, not held in memory.
                      AnswerCase{"InflatesPastTheBound", 200, gzipped(std::string(kAPMExperimentMaxAnswerBytes + 1, '\0')),
                                 false, false},
                      // Inflates, but is no experiment answer: a failure too, never stored as
                      // an empty success.
                      AnswerCase{"InflatesToATruncatedAnswer", 200, gzipped(std::string("\x0a\x05" "ab", 4)), false,
                                 false},
                      AnswerCase{"InflatesToAnInvalidWireType", 200, gzipped(std::string("\x0f", 1)), false, false},
                      AnswerCase{"ServerError", 500, "", false, false},
                      AnswerCase{"Unavailable", 503, "", false, true},
                      AnswerCase{"TooManyRequests", 429, gzipped("x"), false, true}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

TEST_F(APMETaskManagerTest, FetchedSnapshotsArePendingAndErrorsGoToTheOwner) {
  apmpb::ExperimentResponse response = responseWithSnapshot("listed", 4, "f");
  // Entries "two" with status 2, "ok" with 0 and a nameless one with 3, each carrying a snapshot
  // that the top-level list should override.
  for (auto [name, status] : std::vector<std::pair<std::string, int>>{{"two", 2}, {"ok", 0}, {"", 3}}) {
    auto* entry = response.add_sdk_responses();
    entry->set_sdk_name(name);
    entry->set_status(static_cast<apmpb::SdkResponseStatus>(status));
    entry->mutable_snapshot()->set_sdk_name("ignored");
  }
  // A status this build's enum does not name (7), written by hand: sdk_responses { sdk_name:
  // "seven" status: 7 }.
  const std::string seven = std::string("\x12\x09\x0A\x05seven\x10\x07", 11);
  server_.setDefaultResponse(
      vlx::test::HttpResponse::withStatus(200, gzipped(response.SerializeAsString() + seven)));
  launch();
  fireAndAwait();
  ASSERT_EQ(owner_->fetched.size(), 1u);
  // A "snapshots" list wins over the snapshots inside "sdk_responses"; their errors still count.
  ASSERT_EQ(owner_->fetched[0].size(), 1u);
  EXPECT_EQ(owner_->fetched[0][0].SDKName(), "listed");
  std::map<std::string, int64_t> codes;
  for (const auto& [name, error] : owner_->errors[0]) {
    EXPECT_EQ(error.domain(), kAPMExperimentErrorDomain);
    codes[name] = error.code();
  }
  // Only the unnamed-status "seven" and status 2 "two" give errors; the status 0 entry and the
  // nameless entry add none.
  EXPECT_EQ(codes, (std::map<std::string, int64_t>{{"seven", -1}, {"two", -3}}));
  // Stored as pending, not kept for manual activation.
  EXPECT_EQ(apme_test::shell(APMMeasurementFilePath(kAPMEDatabaseFileName),
                             "SELECT sdk_name, timestamp, manually_activated FROM pending_snapshot_table"),
            "listed|1767225610.0|0\n");
}

// A named entry's snapshot is renamed after the entry, an unnamed entry keeps its snapshot's own
// name, and entries with no snapshot or no name at all are dropped, leaving two.
TEST(APMETaskManagerResponseTest, SnapshotsOfSdkResponsesTakeTheirEntrysName) {
  apmpb::ExperimentResponse response;
  auto* renamed = response.add_sdk_responses();
  renamed->set_sdk_name("entry");
  renamed->mutable_snapshot()->set_sdk_name("inner");
  renamed->mutable_snapshot()->add_experiments()->set_experiment_id(3);
  auto* kept = response.add_sdk_responses();
  kept->mutable_snapshot()->set_sdk_name("own");
  response.add_sdk_responses()->set_sdk_name("without_snapshot");
  auto* nameless = response.add_sdk_responses();
  nameless->mutable_snapshot()->add_experiments()->set_experiment_id(1);
  const std::string bytes = response.SerializeAsString();
  auto snapshots = APMETaskManager::experimentSnapshotsFromData(platform::Data(bytes.begin(), bytes.end()));
  ASSERT_TRUE(snapshots);
  ASSERT_EQ(snapshots->size(), 2u);
  EXPECT_EQ((*snapshots)[0].SDKName(), "entry");
  EXPECT_EQ((*snapshots)[0].experimentsByExperimentID().count(3), 1u);
  EXPECT_EQ((*snapshots)[1].SDKName(), "own");
  // Empty bytes and bytes that do not decode both give no result, unlike a valid empty answer.
  EXPECT_FALSE(APMETaskManager::experimentSnapshotsFromData({}));
  EXPECT_FALSE(APMETaskManager::experimentSnapshotsFromData({0xFF, 0xFF}));
  // A null response yields no errors rather than failing.
  EXPECT_TRUE(APMETaskManager::errorsFromExperimentResponse(nullptr).empty());
}

TEST_F(APMETaskManagerTest, StartDropsStaleActivatedRowsAndTellsTheOwner) {
  {
    // Scoped so this database handle is closed before the task manager opens the same file.
    auto database = APMEDatabase::initWithPath(APMMeasurementFilePath(kAPMEDatabaseFileName));
    ASSERT_TRUE(database->activateSnapshot(apme_test::snapshot("old", {{1, {}}}), kStart - 259200, nullptr));
    ASSERT_TRUE(database->activateSnapshot(apme_test::snapshot("young", {{2, {}}}), kStart - 259000, nullptr));
  }
  launch();
  EXPECT_EQ(owner_->started.load(), 1);
  // The row activated 259200 s before start is dropped and the one 259000 s before is kept, so the
  // age cutoff lies between them.
  EXPECT_EQ(apme_test::shell(APMMeasurementFilePath(kAPMEDatabaseFileName),
                             "SELECT sdk_name FROM activated_snapshot_table"),
            "young\n");
  EXPECT_EQ(capture_.entriesWithCode(kAPMETaskManagerCodeStarted).size(), 1u);
}

}  // namespace
