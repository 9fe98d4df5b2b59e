// The upload schedule and the upload pass on the manual clock against the local server: request
// times, URLs, headers and bodies (decoded by libprotobuf), every kind of answer, retries, back-off,
// suspension, batching, and that a success leaves nothing behind and sends nothing twice.
#include <gtest/gtest.h>

#include <cmath>

#include "measurement/base/NSData+MD5.h"
#include "measurement/config/APMConsentSettingsUtil.h"
#include "measurement/engine/APMUploadTestSupport.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/process_info.h"
#include "platform/uikit/application.h"
#include "tests/support/http_server.h"

namespace apm_upload_test {
namespace {

using apm_pipeline_test::StatementFaults;
using vlx::test::HttpRequest;
using vlx::test::HttpResponse;
using vlx::test::HttpServer;

constexpr double kInitialDelay = 15;
constexpr double kRetry = 1800;
constexpr double kBackoff = 43200;

// ---------------------------------------------------------------------------------------------
// The time rule

TEST_F(UploadTest, TheNextUploadTimeFollowsTheNewestDataTheLastSuccessFailureAndDebugMode) {
  struct Case {
    const char* label;
    double dataAge;          // seconds before now (negative: in the future)
    bool realtime;
    bool debug;
    double lastSuccessAgo;   // 0: never
    double lastFailedAgo;    // 0: never
    double expected;         // seconds from now; NAN: no upload
  };
  const Case cases[] = {
      {"first data ever", 60, false, false, 0, 0, -60 + kInitialDelay},
      {"a success 100 s ago waits for the interval", 60, false, false, 100, 0, 3500},
      {"real-time data after a success 5 s ago", 60, true, false, 5, 0, 5},
      {"real-time data after a success 100 s ago", 60, true, false, 100, 0, -60 + kInitialDelay},
      {"debug mode goes 1 s after the newest data", 60, false, true, 100, 0, -59},
      {"a failure after the newest data waits one retry step", 60, false, false, 0, 10, -45 + kRetry},
      {"the second retry step", 10000, false, false, 0, 10000 - kInitialDelay - kRetry, -9985 + 3 * kRetry},
      {"all six retry steps spent", 200000, false, false, 0, 1, NAN},
      {"a failure older than the newest data does not count", 60, false, false, 0, 100, -45},
      {"data dated in the future counts as that far in the past", -100, false, false, 0, 0, -100 + kInitialDelay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    onWorker([this] { ASSERT_TRUE(engine_->database()->sqliteStore()->deleteAllRecordsFromTableWithName("queue", nullptr)); });
    const double now = platform::now();
    queue(makeBundle({"e"}, c.dataAge), c.realtime);
    APMMeasurement::monitor()->setDebugModeEnabled(c.debug);
    persisted()->setLastSuccessfulUploadTimestamp(c.lastSuccessAgo ? now - c.lastSuccessAgo : 0);
    persisted()->setLastFailedUploadTimestamp(c.lastFailedAgo ? now - c.lastFailedAgo : 0);
    double next = -1;
    onWorker([&] { next = engine_->nextUploadingTime(); });
    if (std::isnan(c.expected)) {
      EXPECT_EQ(next, 0);
    } else {
      EXPECT_NEAR(next - now, c.expected, 0.002);
    }
  }
  APMMeasurement::monitor()->setDebugModeEnabled(false);
}

// ---------------------------------------------------------------------------------------------
// One upload

TEST_F(UploadTest, TheAlarmPostsTheQueuedBundlesAtItsTimeAndASuccessLeavesNothingBehind) {
  const double start = platform::now();
  queue({"first", "second"});
  queue({"third"});
  schedule();
  ASSERT_EQ(alarmTime(), start + kInitialDelay);
  // Earlier data does not move an armed alarm that is due sooner.
  schedule();
  EXPECT_EQ(alarmTime(), start + kInitialDelay);

  fireAlarmAndAwait();
  const auto requests = server().requests();
  ASSERT_EQ(requests.size(), 1u);
  const HttpRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/a");
  EXPECT_EQ(request.query, "");
  EXPECT_FALSE(request.header(kAPMSQTRServerInfoHeader));
  EXPECT_FALSE(request.header("X-Qtr-Server-Preview"));
  const auto batches = uploads();
  ASSERT_EQ(batches.size(), 1u);
  const apmpb::MeasurementBatch& batch = batches[0];
  EXPECT_EQ(eventNames(batch), (std::vector<std::vector<std::string>>{{"first", "second"}, {"third"}}));
  EXPECT_FALSE(batch.has_upload_subdomain());
  const int64_t uploadTime = platform::millisecondsFromSeconds(start + kInitialDelay);
  for (const auto& bundle : batch.bundles()) {
    EXPECT_EQ(bundle.upload_timestamp(), uploadTime);
    EXPECT_EQ(bundle.uploading_library_version(), APMIdentity::varErivuzororuLibraryVersion());
    EXPECT_EQ(bundle.app_id(), vlx::test::kTestAppID);
    EXPECT_FALSE(bundle.has_checksum());
    EXPECT_EQ(bundle.retry_count(), 0);
  }

  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(persisted()->lastSuccessfulUploadTimestamp(), start + kInitialDelay);
  EXPECT_EQ(persisted()->lastFailedUploadTimestamp(), 0);
  EXPECT_EQ(persisted()->lastUploadedEventTimestampMillis(), platform::millisecondsFromSeconds(start));
  EXPECT_EQ(engine_->uploadingBundleIDs(), std::vector<int64_t>{});
  EXPECT_FALSE(engine_->isNetworkRequestPending());
  // Nothing left: no alarm, and later time brings no request.
  EXPECT_FALSE(alarmTime());
  ASSERT_TRUE(fastForwardBy(2 * 86400));
  EXPECT_EQ(uploads().size(), 1u);
}

TEST_F(UploadTest, TheChecksumIsTheDigestOfTheBundleAsSent) {
  setSettings({{"measurement.quality.checksum", platform::Object("1")}});
  queue({"e"});
  schedule();
  fireAlarmAndAwait();
  const auto batches = uploads();
  ASSERT_EQ(batches.size(), 1u);
  apmpb::MeasurementBundle bundle = batches[0].bundles(0);
  ASSERT_TRUE(bundle.has_checksum());
  const int64_t checksum = bundle.checksum();
  bundle.clear_checksum();
  // The digest covers the bundle with its upload fields, before the checksum itself.
  EXPECT_EQ(checksum, apm_64LSBMD5(bundle.SerializeAsString()));
}

// ---------------------------------------------------------------------------------------------
// Answers

struct AnswerCase {
  const char* label;
  int status;           // 0: the connection is refused
  bool success;
  bool backsOff;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.label; }

class UploadAnswerTest : public UploadTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(UploadAnswerTest, TheAnswerDeletesTheBundlesOrCountsTheFailureAndPlansTheNextTry) {
  const AnswerCase& c = GetParam();
  if (c.status == 0) {
    env().setEnvironmentValue(kQPLNetworkHostMapVariable, std::string("https://") + kAPMReachabilityHost +
                                                              "=http://127.0.0.1:" +
                                                              std::to_string(vlx::test::unusedLocalPort()));
  } else {
    server().setDefaultResponse(HttpResponse::withStatus(c.status));
  }
  const double start = platform::now();
  queue({"e"});
  schedule();
  fireAlarmAndAwait();
  const double answeredAt = start + kInitialDelay;
  EXPECT_EQ(server().requestCount(), c.status == 0 ? 0u : 1u);
  EXPECT_FALSE(engine_->isNetworkRequestPending());
  EXPECT_TRUE(engine_->uploadingBundleIDs().empty());
  if (c.success) {
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(persisted()->lastSuccessfulUploadTimestamp(), answeredAt);
    EXPECT_FALSE(alarmTime());
    return;
  }
  EXPECT_EQ(queued(), (std::vector<std::pair<std::string, int32_t>>{{"e", 1}}));
  EXPECT_EQ(persisted()->lastSuccessfulUploadTimestamp(), 0);
  EXPECT_EQ(persisted()->lastFailedUploadTimestamp(), answeredAt);
  EXPECT_EQ(persisted()->lastBackoffTimestamp(), c.backsOff ? answeredAt : 0);
  EXPECT_EQ(alarmTime(), c.backsOff ? answeredAt + kBackoff : answeredAt + kRetry);
  EXPECT_EQ(capture_.entriesWithCode(23043).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Answers, UploadAnswerTest,
                         ::testing::Values(AnswerCase{"ok", 200, true, false},
                                           AnswerCase{"no_content", 204, true, false},
                                           AnswerCase{"not_modified", 304, false, false},
                                           AnswerCase{"not_found", 404, false, false},
                                           AnswerCase{"server_error", 500, false, false},
                                           AnswerCase{"too_many_requests", 429, false, true},
                                           AnswerCase{"unavailable", 503, false, true},
                                           AnswerCase{"connection_refused", 0, false, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// The upload request is started with the configured network time-out (milliseconds in the
// configuration); a value outside 30 s to an hour gives the default of 60 s, so no request waits
// less than 30 s. The network client's own tests show that a request ends with the timed-out
// error once that time-out has passed.
TEST_F(UploadTest, TheUploadRequestCarriesTheConfiguredNetworkTimeOutWithinItsBounds) {
  struct Case {
    const char* label;
    std::optional<const char*> setting;
    double expected;
  };
  const Case cases[] = {
      {"no setting: the default", std::nullopt, 60},
      {"milliseconds inside the bounds", "45000", 45},
      {"the floor itself", "30000", 30},
      {"the ceiling itself", "3600000", 3600},
      {"below the floor: the default", "29999", 60},
      {"zero: the default", "0", 60},
      {"above the ceiling: the default", "3600001", 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    platform::Dictionary settings;
    if (c.setting) settings["measurement.network.network_timeout"] = platform::Object(*c.setting);
    setSettings(settings);
    // A value no configuration gives, so that only the pass can have set the one seen after it.
    engine_->network()->setTimeoutInterval(7);
    const size_t before = answers_.count();
    queue({"e"});
    uploadNow();
    await(before + 1);
    EXPECT_EQ(engine_->network()->timeoutInterval(), c.expected);
    EXPECT_TRUE(queued().empty());
  }
  EXPECT_EQ(uploads().size(), std::size(cases));
}

// A request that timed out reaches the engine as the transport's timed-out error without a
// response: it counts as a failure that keeps the data and plans the retry.
TEST_F(UploadTest, ARequestThatTimesOutCountsAsAFailure) {
  const double start = platform::now();
  queue({"e"});
  onWorker([this] {
    const auto bundles = engine_->database()->queryBundlesWithCountLimit(100, 1 << 20, nullptr);
    ASSERT_TRUE(bundles);
    ASSERT_EQ(bundles->size(), 1u);
    // The state of a pass whose request is on its way, as the pass leaves it.
    persisted()->setLastFailedUploadTimestamp(platform::now());
    engine_->setUploadInProgressWithBundleIDs({bundles->front().rowID});
    platform::Dictionary userInfo;
    userInfo[platform::kLocalizedDescriptionKey] = platform::Object("The request timed out.");
    userInfo[kQPLNetworkErrorFailingURLStringKey] = platform::Object("https://example.test/a");
    engine_->networkUploadCompletionHandlerWithResponse(
        std::nullopt, platform::Error(kQPLNetworkURLErrorDomain, kQPLNetworkURLErrorTimedOut, userInfo));
  });
  ASSERT_TRUE(runUntilIdle());
  const auto failures = capture_.entriesWithCode(23043);
  ASSERT_EQ(failures.size(), 1u);
  ASSERT_EQ(failures[0].contexts.size(), 2u);
  EXPECT_EQ(failures[0].contexts[0], platform::Object::integer(0));
  EXPECT_NE(failures[0].contexts[1].description().find(std::to_string(kQPLNetworkURLErrorTimedOut)), std::string::npos)
      << failures[0].contexts[1].description();
  EXPECT_TRUE(engine_->uploadingBundleIDs().empty());
  EXPECT_EQ(queued(), (std::vector<std::pair<std::string, int32_t>>{{"e", 1}}));
  EXPECT_EQ(persisted()->lastFailedUploadTimestamp() - start, 0);
  EXPECT_EQ(persisted()->lastBackoffTimestamp(), 0);
  // The next try: one retry step after the newest data's first upload time.
  EXPECT_EQ(alarmTime(), start + kInitialDelay + kRetry);
  EXPECT_EQ(server().requestCount(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Retries and back-off

TEST_F(UploadTest, FailuresRetryOnTheDoublingStepsSixTimesThenWaitForNewData) {
  bool failing = true;
  std::mutex mutex;
  server().setHandler([&](const HttpRequest& request) {
    std::lock_guard<std::mutex> lock(mutex);
    if (request.path != "/a") return HttpResponse::withStatus(304);
    return HttpResponse::withStatus(failing ? 500 : 200);
  });
  const double start = platform::now();
  const double first = start + kInitialDelay;
  queue({"kept"});
  schedule();
  std::vector<double> times;
  for (int attempt = 0; attempt < 7; ++attempt) {
    const auto at = alarmTime();
    ASSERT_TRUE(at) << "attempt " << attempt;
    times.push_back(*at - first);
    fireAlarmAndAwait();
  }
  EXPECT_EQ(times, (std::vector<double>{0, 1800, 5400, 12600, 27000, 55800, 113400}));
  // Each request carried the retries so far.
  std::vector<int32_t> retries;
  for (const auto& batch : uploads()) retries.push_back(batch.bundles(0).retry_count());
  EXPECT_EQ(retries, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6}));
  // Retries spent: nothing is planned until new data comes.
  EXPECT_FALSE(alarmTime());
  EXPECT_GE(capture_.entriesWithCode(23025).size(), 1u);
  ASSERT_TRUE(fastForwardBy(7 * 86400));
  EXPECT_EQ(uploads().size(), 7u);

  {
    std::lock_guard<std::mutex> lock(mutex);
    failing = false;
  }
  const double newData = platform::now();
  queue({"new"});
  schedule();
  EXPECT_EQ(alarmTime(), newData + kInitialDelay);
  // The success finds the configuration expired, so the pass that follows fetches it.
  fireAlarmAndAwait(2);
  const auto batches = uploads();
  ASSERT_EQ(batches.size(), 8u);
  EXPECT_EQ(eventNames(batches.back()), (std::vector<std::vector<std::string>>{{"kept"}, {"new"}}));
  EXPECT_EQ(batches.back().bundles(0).retry_count(), 7);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(requestsTo("/config/app/").size(), 1u);
}

class UploadBackoffTest : public UploadTest, public ::testing::WithParamInterface<int> {};

TEST_P(UploadBackoffTest, NoUploadAndNoFetchForTheBackoffTimeEvenWhenAskedDirectly) {
  std::atomic<int> status{GetParam()};
  server().setHandler([&](const HttpRequest&) { return HttpResponse::withStatus(status.load()); });
  const double start = platform::now();
  queue({"e"});
  schedule();
  fireAlarmAndAwait();
  const double backoffStart = start + kInitialDelay;
  ASSERT_EQ(alarmTime(), backoffStart + kBackoff);
  status = 200;

  // Resigning active asks for an upload at once; new data and an expired configuration change
  // nothing either.
  ASSERT_TRUE(fastForwardBy(100));
  queue({"later"});
  uploadNow();
  onWorker([this] { engine_->fetchRemoteConfig(); });
  schedule();
  ASSERT_TRUE(fastForwardBy(kBackoff - 200));
  EXPECT_EQ(server().requestCount(), 1u);
  EXPECT_GE(capture_.entriesWithCode(23148).size(), 2u);
  EXPECT_EQ(alarmTime(), backoffStart + kBackoff);

  fireAlarmAndAwait(2);  // the upload, then the fetch of the expired configuration
  EXPECT_EQ(uploads().size(), 2u);
  EXPECT_EQ(eventNames(uploads().back()), (std::vector<std::vector<std::string>>{{"e"}, {"later"}}));
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(persisted()->lastBackoffTimestamp(), 0);
}

INSTANTIATE_TEST_SUITE_P(Statuses, UploadBackoffTest, ::testing::Values(429, 503));

// The back-off ends its length after the failure in elapsed time: a wall clock set back or forward,
// by less or more than the back-off, neither stretches nor shortens it, for the alarm and for a
// pass asked for directly alike.
class UploadBackoffClockTest : public UploadTest, public ::testing::WithParamInterface<double> {
 protected:
  // A 503 for the queued bundle: the back-off starts now. Answers the time of the failure.
  double failWith503() {
    server().setHandler([this](const HttpRequest& request) {
      if (request.path != "/a") return HttpResponse::withStatus(304);
      return HttpResponse::withStatus(status_.load());
    });
    queue({"e"});
    const double failedAt = platform::now();
    const size_t answered = answers_.count();
    uploadNow();
    await(answered + 1);
    EXPECT_EQ(persisted()->lastBackoffTimestamp(), failedAt);
    status_ = 200;
    return failedAt;
  }
  // Nothing is sent until `left` seconds of elapsed time have passed, then the data goes: by the
  // alarm, or (`byAlarm` false: the retry steps, counted on the wall clock, come later) when the
  // app asks directly.
  void expectUploadAfterExactly(double left, bool byAlarm = true) {
    const size_t sent = uploads().size();
    if (left > 1) {
      ASSERT_TRUE(fastForwardBy(left - 1));
      uploadNow();  // resigning active asks directly
      EXPECT_EQ(uploads().size(), sent);
      EXPECT_EQ(queued().size(), 1u);
    }
    // A configuration of this moment, so that the pass after the upload fetches none.
    onWorker([this] { ASSERT_TRUE(engine_->database()->updateRemoteConfigSuccessfulTimestamp(platform::now() + 1, nullptr)); });
    const size_t answered = answers_.count();
    ASSERT_TRUE(fastForwardBy(std::min(left, 1.0)));
    if (!byAlarm) uploadNow();
    await(answered + 1);
    EXPECT_EQ(uploads().size(), sent + 1);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(persisted()->lastBackoffTimestamp(), 0);
  }
  std::atomic<int> status_{503};
};

TEST_P(UploadBackoffClockTest, TheBackoffEndsItsLengthAfterTheFailureWhateverTheWallClockDoes) {
  failWith503();
  const double jump = GetParam();
  clock().setWall(platform::now() + jump);
  schedule();
  // Set back by more than the back-off, the newest data lies that far in the future and counts as
  // that far in the past: the retry steps then end after the back-off.
  expectUploadAfterExactly(kBackoff, jump > -kBackoff);
}

INSTANTIATE_TEST_SUITE_P(WallClockJumps, UploadBackoffClockTest,
                         ::testing::Values(0.0, -20000.0, -50000.0, 20000.0, 50000.0),
                         [](const auto& info) {
                           const double jump = info.param;
                           return std::string(jump < 0 ? "back_" : "forward_") +
                                  std::to_string(static_cast<int64_t>(std::fabs(jump)));
                         });

// Across a relaunch only the wall-clock start is stored: the new launch takes from the wall clock
// how much of the back-off has passed, at least none and at most all of it, and counts elapsed
// time from there.
class UploadBackoffRelaunchTest : public UploadBackoffClockTest {};

TEST_F(UploadBackoffRelaunchTest, ABackoffOfAnEarlierLaunchTakesTheWallClockOnceThenCountsElapsedTime) {
  struct Case {
    const char* label;
    double elapsedBefore;  // elapsed time between the failure and the relaunch
    double wallJump;       // the wall clock set by this much before the relaunch
    double left;           // the back-off left after the relaunch
  };
  const Case cases[] = {
      {"a third passed", 10000, 0, kBackoff - 10000},
      {"clock set back before the failure: the whole length from the relaunch", 100, -5000, kBackoff},
      // Last: the upload goes during the start.
      {"clock set far ahead: over", 100, 2 * kBackoff, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    status_ = 503;
    failWith503();
    ASSERT_TRUE(fastForwardBy(c.elapsedBefore));
    clock().setWall(platform::now() + c.wallJump);
    const size_t sent = uploads().size();
    const size_t answered = answers_.count();
    relaunch();
    startUploadEngine();
    if (c.left == 0) {
      // The start plans the upload, long due, at once.
      await(answered + 1);
      EXPECT_EQ(uploads().size(), sent + 1);
      EXPECT_TRUE(queued().empty());
      EXPECT_EQ(persisted()->lastBackoffTimestamp(), 0);
      continue;
    }
    EXPECT_EQ(uploads().size(), sent);
    // The wall clock moves on its own again after the relaunch: the count stays in elapsed time.
    clock().setWall(platform::now() - 3000);
    schedule();
    expectUploadAfterExactly(c.left);
  }
}

// ---------------------------------------------------------------------------------------------
// Suspension

TEST_F(UploadTest, ASuccessWhoseBundlesCannotBeDeletedSuspendsUploadsForAnHourOfDeviceUptime) {
  queue({"e"});
  schedule();
  {
    StatementFaults faults(engine_->database()->sqliteStore()->sqliteHandle());
    faults.failStatementsContaining("DELETE FROM queue");
    fireAlarmAndAwait();
  }
  EXPECT_EQ(capture_.entriesWithCode(23045).size(), 1u);
  EXPECT_EQ(engine_->suspendedUploadTimestamp(), platform::uptime());
  EXPECT_EQ(queued().size(), 1u);
  EXPECT_FALSE(alarmTime());

  // Neither a direct request nor a clock set two hours ahead ends the suspension.
  uploadNow();
  clock().setWall(platform::now() + 7200);
  schedule();
  ASSERT_TRUE(runUntilIdle());
  EXPECT_FALSE(alarmTime());
  EXPECT_EQ(uploads().size(), 1u);
  EXPECT_GE(capture_.entriesWithCode(23023).size(), 2u);

  // An hour of uptime does: the data is long due, so the upload goes at once.
  ASSERT_TRUE(fastForwardBy(3600));
  const size_t answered = answers_.count();
  schedule();
  await(answered + 1);
  EXPECT_EQ(uploads().size(), 2u);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(engine_->suspendedUploadTimestamp(), 0);
}

// ---------------------------------------------------------------------------------------------
// Batches

TEST_F(UploadTest, AServerThatFailsForAWhileGetsEveryBundleExactlyOnceInBatchesWithinTheLimits) {
  setSettings({{"measurement.upload.max_bundles", platform::Object("2")}});
  std::atomic<int> failuresLeft{2};
  server().setHandler([&](const HttpRequest& request) {
    if (request.path != "/a") return HttpResponse::withStatus(304);
    return HttpResponse::withStatus(failuresLeft.fetch_sub(1) > 0 ? 500 : 200);
  });
  for (const char* name : {"b1", "b2", "b3", "b4", "b5"}) queue({name});
  schedule();
  fireAlarmAndAwait();
  fireAlarmAndAwait();
  // The third try succeeds, and each success starts the next pass at once; the last finds the
  // configuration expired and fetches it.
  fireAlarmAndAwait(4);
  const auto batches = uploads();
  ASSERT_EQ(batches.size(), 5u);
  std::vector<std::vector<std::string>> delivered;
  for (size_t i = 2; i < batches.size(); ++i) {
    for (const auto& names : eventNames(batches[i])) delivered.push_back(names);
    EXPECT_LE(batches[i].bundles_size(), 2);
  }
  EXPECT_EQ(delivered, (std::vector<std::vector<std::string>>{{"b1"}, {"b2"}, {"b3"}, {"b4"}, {"b5"}}));
  EXPECT_TRUE(queued().empty());
  EXPECT_FALSE(alarmTime());
}

TEST_F(UploadTest, ABatchHoldsOnlyTheLeadingRunOfOneAppAndOneConsentState) {
  const auto withConsent = [](const std::string& name, const char* signals, const std::string& appID) {
    auto bundle = makeBundle({name}, 0, appID);
    NANOSetString(bundle, APMPBMeasurementBundle::kConsentSignals, signals);
    NANOSetString(bundle, APMPBMeasurementBundle::kAppInstanceId, "stored-instance");
    return bundle;
  };
  queue(withConsent("a", "G111", vlx::test::kTestAppID));
  queue(withConsent("b", "G111", vlx::test::kTestAppID));
  queue(withConsent("c", "G111", "1:999:ios:other"));
  queue(withConsent("d", "G111", vlx::test::kTestAppID));
  queue(withConsent("e", "G100", vlx::test::kTestAppID));
  schedule();
  fireAlarmAndAwait(4);
  const auto batches = uploads();
  ASSERT_EQ(batches.size(), 4u);
  EXPECT_EQ(eventNames(batches[0]), (std::vector<std::vector<std::string>>{{"a"}, {"b"}}));
  EXPECT_EQ(eventNames(batches[1]), (std::vector<std::vector<std::string>>{{"c"}}));
  EXPECT_EQ(eventNames(batches[2]), (std::vector<std::vector<std::string>>{{"d"}}));
  EXPECT_EQ(eventNames(batches[3]), (std::vector<std::vector<std::string>>{{"e"}}));
  // Without a denial now, each bundle keeps the consent it was written with; its own denial of
  // analytics storage still removes the app instance ID.
  EXPECT_EQ(batches[0].bundles(0).consent_signals(), "G111");
  EXPECT_EQ(batches[0].bundles(0).app_instance_id(), "stored-instance");
  EXPECT_EQ(batches[3].bundles(0).consent_signals(), "G100");
  EXPECT_FALSE(batches[3].bundles(0).has_app_instance_id());
}

// A denial now joins the consent of every queued bundle, also of those stored before it, and
// removes what it forbids; a bundle's own grants are not replaced, so bundles stored under other
// consent states still travel in batches of their own.
TEST_F(UploadTest, ADenialNowRegatesEveryQueuedBundleAndRemovesWhatItForbids) {
  for (const char* signals : {"G111", "G110"}) {
    auto bundle = makeBundle({signals});
    NANOSetString(bundle, APMPBMeasurementBundle::kConsentSignals, signals);
    NANOSetString(bundle, APMPBMeasurementBundle::kAppInstanceId, "stored-instance");
    queue(bundle);
  }
  APMConsentSettingsUtil::setConsentSettings(platform::Dictionary{{"analytics_storage", platform::Object("denied")}});
  ASSERT_TRUE(runUntilIdle());
  const std::string now = APMConsentSettingsUtil::consentSignals();
  ASSERT_NE(now.find('0'), std::string::npos);
  schedule();
  fireAlarmAndAwait(2);
  const auto batches = uploads();
  ASSERT_EQ(batches.size(), 2u);
  std::vector<std::string> posted;
  for (const auto& batch : batches) {
    for (const auto& bundle : batch.bundles()) {
      posted.push_back(bundle.consent_signals());
      EXPECT_FALSE(bundle.has_app_instance_id());
    }
  }
  EXPECT_EQ(posted, (std::vector<std::string>{"G110", "G110"}));
  // The bundle the denial reached carries the consent diagnostics of the moment.
  EXPECT_EQ(batches[0].bundles(0).consent_diagnostics(), APMConsentSettingsUtil::consentDiagnostics());
  EXPECT_TRUE(queued().empty());
}

TEST_F(UploadTest, TheCompatibilityFilterKeepsTheLeadingRunOfTheAppAndTheFirstDeviceIdentifier) {
  const auto bundle = [](const std::string& appID, const char* advertising, const char* vendor) {
    auto b = makeBundle({"e"}, 0, appID);
    if (*advertising) NANOSetString(b, APMPBMeasurementBundle::kResettableDeviceId, advertising);
    if (*vendor) NANOSetString(b, APMPBMeasurementBundle::kVendorDeviceId, vendor);
    return b;
  };
  struct Case {
    const char* label;
    std::vector<std::shared_ptr<APMPBMeasurementBundle>> bundles;
    std::optional<std::string> advertising, vendor;
    size_t kept;
  };
  const std::string app = vlx::test::kTestAppID;
  const Case cases[] = {
      {"one app", {bundle(app, "", ""), bundle(app, "", "")}, std::nullopt, std::nullopt, 2},
      {"another app ends the run", {bundle(app, "", ""), bundle("x", "", ""), bundle(app, "", "")}, std::nullopt,
       std::nullopt, 1},
      {"another advertising ID ends the run", {bundle(app, "A", ""), bundle(app, "", ""), bundle(app, "B", "")}, "A",
       std::nullopt, 2},
      {"another vendor ID ends the run", {bundle(app, "", "V"), bundle(app, "", "W")}, std::nullopt, "V", 1},
      {"both identifiers are refused", {bundle(app, "A", "V")}, "A", "V", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    APMMeasurement::UploadBundles input;
    for (size_t i = 0; i < c.bundles.size(); ++i) input.emplace_back(c.bundles[i], static_cast<int64_t>(i + 1));
    APMMeasurement::UploadBundles kept;
    onWorker([&] { kept = engine_->filteredBundlesWithCompatibleAppID(app, c.advertising, c.vendor, input); });
    ASSERT_EQ(kept.size(), c.kept);
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].second, static_cast<int64_t>(i + 1));
  }
}

// ---------------------------------------------------------------------------------------------
// Passes that send nothing

TEST_F(UploadTest, ARequestTheNetworkCannotStartClearsTheRequestFlagAndPlansTheRetry) {
  // A host map that sends the upload host nowhere: the network client starts no request and never
  // answers (23040).
  const std::string working = platform::ProcessInfo::shared().environmentValue(kQPLNetworkHostMapVariable).value_or("");
  env().setEnvironmentValue(kQPLNetworkHostMapVariable, std::string("https://") + kAPMReachabilityHost + "=http://[");
  const double start = platform::now();
  queue({"e"});
  schedule();
  fireAlarmAndAwait();
  EXPECT_EQ(capture_.entriesWithCode(23040).size(), 1u);
  EXPECT_FALSE(engine_->isNetworkRequestPending());
  EXPECT_TRUE(engine_->uploadingBundleIDs().empty());
  EXPECT_EQ(queued(), (std::vector<std::pair<std::string, int32_t>>{{"e", 0}}));
  ASSERT_EQ(alarmTime(), start + kInitialDelay + kRetry);

  env().setEnvironmentValue(kQPLNetworkHostMapVariable, working);
  fireAlarmAndAwait();
  EXPECT_EQ(uploads().size(), 1u);
  EXPECT_TRUE(queued().empty());
}

TEST_F(UploadTest, APassThatCannotSendReArmsTheScheduleAsAFailedAttemptAndNeverStalls) {
  // The queue cannot be read (23036): the pass ends, the retry step is planned.
  const double start = platform::now();
  queue({"e"});
  schedule();
  {
    StatementFaults faults(engine_->database()->sqliteStore()->sqliteHandle());
    faults.failStatementsContaining("FROM queue ORDER BY");
    ASSERT_TRUE(fastForwardBy(kInitialDelay));
  }
  EXPECT_EQ(capture_.entriesWithCode(23036).size(), 1u);
  EXPECT_EQ(server().requestCount(), 0u);
  EXPECT_FALSE(engine_->isNetworkRequestPending());
  EXPECT_EQ(persisted()->lastFailedUploadTimestamp(), start + kInitialDelay);
  ASSERT_EQ(alarmTime(), start + kInitialDelay + kRetry);
  // The next try sends the data.
  fireAlarmAndAwait();
  EXPECT_EQ(uploads().size(), 1u);
  EXPECT_TRUE(queued().empty());
}

// Events of one metadata fingerprint that a fetched configuration block-lists are deleted by the
// pass's bundling; that is no failure, and the same pass goes on to the data stored after them.
TEST_F(UploadTest, APassWhoseFirstEventsAreAllBlockListedSendsTheDataAfterThemAndCountsNoFailure) {
  struct Case {
    const char* label;
    bool laterData;  // events of another fingerprint after the block-listed ones
  };
  for (const Case& c : {Case{"data after the block-listed events", true}, Case{"nothing else", false}}) {
    SCOPED_TRACE(c.label);
    onWorker([this] {
      ASSERT_TRUE(engine_->database()->sqliteStore()->deleteAllRecordsFromTableWithName("raw_events", nullptr));
    });
    persisted()->setLastFailedUploadTimestamp(0);
    const size_t uploadsBefore = uploads().size();
    const size_t dataLeftBefore = capture_.entriesWithCode(23150).size();

    log("blocked");
    log("blocked");
    if (c.laterData) {
      // Another user property: the events after it have another metadata fingerprint.
      onWorker([this] {
        engine_->setUserAttributeOnWorkerQueue(
            APMUserAttribute::initWithOrigin("app", "level", APMValue::initWithInt64(2), platform::now()));
      });
      log("kept");
    }
    apmpb::MeasurementConfig config;
    auto* blocked = config.add_event_config();
    blocked->set_name("blocked");
    blocked->set_blocklisted(true);
    applyConfig(config);

    const double passTime = platform::now();
    if (c.laterData) {
      const size_t answered = answers_.count();
      uploadNow();
      await(answered + 1);
    } else {
      uploadNow();
    }
    ASSERT_TRUE(runUntilIdle());
    const auto batches = uploads();
    ASSERT_EQ(batches.size(), uploadsBefore + (c.laterData ? 1 : 0));
    if (c.laterData) {
      EXPECT_EQ(eventNames(batches.back()), (std::vector<std::vector<std::string>>{{"kept"}}));
      EXPECT_EQ(persisted()->lastSuccessfulUploadTimestamp(), passTime);
    }
    EXPECT_EQ(capture_.entriesWithCode(23150).size(), dataLeftBefore);
    EXPECT_EQ(persisted()->lastFailedUploadTimestamp(), 0);
    EXPECT_TRUE(storedNames().empty());
    EXPECT_TRUE(queued().empty());
    EXPECT_FALSE(alarmTime());
  }
}

// ---------------------------------------------------------------------------------------------
// The background task

TEST_F(UploadTest, TheBackgroundTaskIsKeptForAnUploadDueSoonAndEndedOnceTheNextIsFarAway) {
  const auto application = platform::UIApplication::shared();
  const auto begin = [&] {
    const auto task = application->beginBackgroundTask("APMAnalyticsMeasurementBackgroundTask", [] {});
    onWorker([&] { engine_->swapBackgroundTaskWithNewTaskID(task); });
    return task;
  };
  server().setDefaultResponse(HttpResponse::withStatus(500));
  queue({"e"});
  const auto first = begin();
  // Starting another task ends the one held.
  const auto second = begin();
  ASSERT_EQ(application->backgroundTasks().size(), 1u);
  EXPECT_EQ(application->backgroundTasks()[0].identifier, second);
  EXPECT_NE(first, second);
  EXPECT_EQ(capture_.entriesWithCode(23142).size(), 1u);

  // The upload is 15 s away: the task stays for it.
  schedule();
  EXPECT_EQ(engine_->backgroundUpdateTask(), second);
  // It fails; the retry is 1800 s away: the task ends.
  fireAlarmAndAwait();
  EXPECT_EQ(engine_->backgroundUpdateTask(), platform::kUIBackgroundTaskInvalid);
  EXPECT_TRUE(application->backgroundTasks().empty());
  // Ending again is harmless.
  onWorker([this] { engine_->terminateBackgroundTask(); });
  EXPECT_EQ(capture_.entriesWithCode(23142).size(), 2u);
}

}  // namespace
}  // namespace apm_upload_test
