// SKAdNetwork conversion values through the engine: the fetch after an upload, the "/skan"
// request decoded by libprotobuf, the platform update the stand-in records, "_skan", and the
// retry and back-off with the delay and retry alarms on the manual clock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "measurement/base/APMAlarm.h"
#include "measurement/engine/APMUploadTestSupport.h"
#include "measurement/reporters/APMSKANConversionValues.h"
#include "platform/storekit/SKAdNetwork.h"
#include "platform/utilities/QPLAppEnvironmentUtil.h"
#include "platform/utilities/QPLGzip.h"
#include "skadnetwork.pb.h"

namespace {

using platform::Object;
using platform::SKAdNetwork;
using platform::SKAdNetworkCoarseConversionValue;
using vlx::test::HttpResponse;

// Milliseconds in a day, 24 × 60 × 60 × 1000. Used to move the first open back by whole days and
// as a one-day back-off.
constexpr int64_t kDayMillis = 86400000;

// Wraps a response message as a 200 answer whose body is the serialized protobuf, the form the
// engine decodes from "/skan".
HttpResponse answer(const apmpb::SkAdNetworkConversionValueResponse& message) {
  return HttpResponse::withStatus(200, message.SerializeAsString());
}

// Runs the engine against the upload fixture's server and manual clock; each test waits on handled
// "/skan" answers, counted by the observer installed in SetUp.
class SKANTest : public apm_upload_test::UploadTest {
 protected:
  void SetUp() override {
    // The update counts checked below assume the recorded platform updates start empty for each
    // test.
    SKAdNetwork::resetForTesting();
    // The observer may run on another thread than the test, so responses_ is guarded by mutex_ and
    // waiters are woken through changed_.
    APMSKANConversionValues::setResponseObserverForTesting([this] {
      std::lock_guard<std::mutex> lock(mutex_);
      ++responses_;
      changed_.notify_all();
    });
    // ASSERT_NO_FATAL_FAILURE ends SetUp here if the base fixture failed, before any settings are
    // written.
    ASSERT_NO_FATAL_FAILURE(UploadTest::SetUp());
    // Without this flag no conversion value is fetched, as TheGateAndTheNetwork shows by clearing
    // the settings.
    setSettings({{"measurement.skan.update_conversion_value_enabled", Object("1")}});
    // Installed three days ago: past the first window.
    firstOpenDaysAgo(3);
  }
  // Undoes process-wide changes: the observer captures this fixture, and some tests change the
  // reported system version.
  void TearDown() override {
    APMSKANConversionValues::setResponseObserverForTesting(nullptr);
    QPLAppEnvironmentUtil::setSystemVersion("17.5");
  }
  void firstOpenDaysAgo(double days) {
    // The first open is stored as now minus whole days in milliseconds; 3 days gives now −
    // 259200000.
    persisted()->setFirstOpenTimestampMilliseconds(platform::millisecondsFromSeconds(platform::now()) -
                                                   static_cast<int64_t>(days * kDayMillis));
  }
  std::shared_ptr<APMSKANConversionValues> skan() {
    std::shared_ptr<APMSKANConversionValues> values;
    // Read on the worker queue, where the engine's components are used.
    onWorker([&] { values = engine_->SKANConversionValues(); });
    return values;
  }
  size_t responses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return responses_;
  }
  // Waits (real time) until `total` answers of "/skan" were handled, then until every queue is idle.
  void awaitResponses(size_t total) {
    {
      // Gives up after 60 real seconds instead of hanging; the message shows how far the count
      // got.
      std::unique_lock<std::mutex> lock(mutex_);
      ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(60), [&] { return responses_ >= total; }))
          << responses_ << " of " << total;
    }
    ASSERT_TRUE(runUntilIdle());
  }
  void fetch() {
    // Starts a fetch directly on the worker queue, without an upload or the delay alarm.
    onWorker([&] { engine_->fetchSKANCV(); });
  }
  // Decodes every recorded "/skan" request and checks each one was a POST asking for gzip; a
  // request that fails a check is still returned.
  std::vector<apmpb::SkAdNetworkConversionValueRequest> skanRequests() {
    std::vector<apmpb::SkAdNetworkConversionValueRequest> result;
    for (const auto& request : requestsTo(kAPMSKANPath)) {
      apmpb::SkAdNetworkConversionValueRequest message;
      EXPECT_TRUE(message.ParseFromString(request.body));
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.header("Accept-Encoding"), "gzip");
      result.push_back(message);
    }
    return result;
  }
  // The response, handled as if the service had answered it.
  void handle(int status, const std::string& body, std::optional<std::string> encoding = std::nullopt) {
    // Builds a response and hands it straight to the handler with no network involved; the last
    // argument is always std::nullopt.
    QPLHTTPResponse response;
    response.statusCode = status;
    if (encoding) response.headers["Content-Encoding"] = *encoding;
    onWorker([&] {
      engine_->SKANConversionValues()->handleSKANFetchResponse(response, platform::Data(body.begin(), body.end()),
                                                               std::nullopt);
    });
  }
  // A valid update: event time now, result time an hour ahead.
  static apmpb::SkAdNetworkConversionValueResponse update() {
    apmpb::SkAdNetworkConversionValueResponse message;
    message.set_result(apmpb::SKAN_RESULT_UPDATE);
    message.set_fine_value(12);
    message.set_coarse_value(apmpb::SKAN_COARSE_VALUE_HIGH);
    message.set_event_time_millis(platform::millisecondsFromSeconds(platform::now()));
    message.set_expiry_time_millis(platform::millisecondsFromSeconds(platform::now() + 3600));
    return message;
  }
  // Returns the first raw event named kAPMSKANEventName, or null when there is none.
  std::shared_ptr<APMEvent> skanEvent() {
    for (const auto& raw : rawEvents()) {
      if (raw->rawEvent()->name() == kAPMSKANEventName) return raw->rawEvent();
    }
    return nullptr;
  }
  // Seconds from now until the retry alarm fires, e.g. an alarm at now + 60 gives 60; with no
  // alarm it fails an expectation and returns -1.
  double retryAlarmDelay() {
    const auto alarm = skan()->SKANRetryAlarm();
    EXPECT_TRUE(alarm && alarm->scheduledTimestamp());
    return alarm && alarm->scheduledTimestamp() ? *alarm->scheduledTimestamp() - platform::now() : -1;
  }

  // responses_ is incremented by the observer and read by the test, always under mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t responses_ = 0;
};

TEST_F(SKANTest, AfterAnUploadTheDelayedFetchUpdatesThePlatformAndLogsSkan) {
  firstOpenDaysAgo(1);  // inside the first window: its shorter delay applies
  queue({"level_up"});
  schedule();
  fireAlarmAndAwait();
  ASSERT_EQ(uploads().size(), 1u);
  // The upload arms the delay alarm rather than fetching at once, so no "/skan" request has gone
  // out yet.
  const auto delay = skan()->SKANDelayAlarm();
  ASSERT_TRUE(delay && delay->scheduledTimestamp());
  EXPECT_EQ(delay->name(), kAPMSKANDelayAlarmName);
  EXPECT_DOUBLE_EQ(*delay->scheduledTimestamp() - platform::now(),
                   APMMeasurement::remoteConfig()->SKANFirstWindowCVFetchDelay());
  EXPECT_TRUE(requestsTo(kAPMSKANPath).empty());

  auto message = update();
  message.set_skanm_value("m1");
  message.set_lock_window(true);
  message.set_backoff_millis(5000);
  // The event time equals the last uploaded event's time, so the answer is not outdated (compare
  // the "outdated event" case in Responses).
  message.set_event_time_millis(persisted()->lastUploadedEventTimestampMillis());
  server().enqueue(kAPMSKANPath, answer(message));
  // Moving the clock by exactly the delay fires the alarm, which sends the request that takes the
  // queued answer.
  ASSERT_TRUE(fastForwardBy(APMMeasurement::remoteConfig()->SKANFirstWindowCVFetchDelay()));
  awaitResponses(1);

  const auto requests = skanRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].library_version(), APMIdentity::varErivuzororuLibraryVersion());
  EXPECT_EQ(requests[0].app_id(), engine_->identity()->appID());
  EXPECT_EQ(requests[0].app_instance_id(), engine_->identity()->appInstanceID().value_or("?"));
  EXPECT_EQ(requests[0].skan_version(), "4.0");
  // Zero because no evaluation time is stored yet; this answer stores its event time, which the
  // next request carries.
  EXPECT_EQ(requests[0].evaluation_event_time_millis(), 0);
  EXPECT_EQ(requests[0].last_uploaded_event_time_millis(), persisted()->lastUploadedEventTimestampMillis());

  const auto updates = SKAdNetwork::updatesForTesting();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].fineValue, 12);
  EXPECT_EQ(updates[0].coarseValue, SKAdNetworkCoarseConversionValue::kHigh);
  EXPECT_TRUE(updates[0].lockWindow);
  EXPECT_EQ(persisted()->SKANEvaluationEventTimeMillis(), message.event_time_millis());
  EXPECT_EQ(persisted()->SKANEvaluationUpdateBackoffMillis(), 5000);
  // The pending-request flag is clear once the answer is handled, so this fetch leaves later
  // requests unblocked.
  EXPECT_FALSE(engine_->isNetworkRequestPending());

  const auto event = skanEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->origin(), "auto");
  EXPECT_EQ(plain(*event, "_skanm"), Object("m1"));
  EXPECT_EQ(plain(*event, "_skanf"), Object::integer(12));
  // Coarse "high" is logged as 3 (medium is 2 in OnlyACoarseValueAndThePlatformsOwnAnswers), and
  // the lock flag as 1.
  EXPECT_EQ(plain(*event, "_skanc"), Object::integer(3));
  EXPECT_EQ(plain(*event, "_skanl"), Object::integer(1));
  EXPECT_EQ(plain(*event, "_skane"), Object::integer(message.event_time_millis()));

  // The next request carries the evaluation time.
  server().enqueue(kAPMSKANPath, HttpResponse::withStatus(304));
  fetch();
  awaitResponses(2);
  // The 304 applies nothing; the request still carries the event time stored from the first
  // answer.
  EXPECT_EQ(skanRequests().back().evaluation_event_time_millis(), message.event_time_millis());
}

TEST_F(SKANTest, FailuresRetryOnTheRetryAlarmUpToTheLimit) {
  server().setDefaultResponse(HttpResponse::withStatus(500));
  const int32_t limit = APMMeasurement::remoteConfig()->SKANCVFetchRetryLimit();  // 4
  const double interval = APMMeasurement::remoteConfig()->SKANCVFetchRetryInterval();
  fetch();
  awaitResponses(1);
  // Each failure raises the retry count by one and arms the retry alarm one interval ahead;
  // failure n is followed by request n + 1.
  for (int32_t failure = 1; failure <= limit; ++failure) {
    EXPECT_EQ(engine_->SKANRetryCount(), failure);
    EXPECT_DOUBLE_EQ(retryAlarmDelay(), interval);
    EXPECT_EQ(skan()->SKANRetryAlarm()->name(), kAPMSKANRetryAlarmName);
    ASSERT_TRUE(fastForwardBy(interval));
    awaitResponses(static_cast<size_t>(failure) + 1);
  }
  // The fifth failure in a row gives up: nothing is armed.
  EXPECT_EQ(count(kAPMSKANCodeRetryLimit), 1u);
  // One first request plus limit retries, all answered 500: limit + 1 failures, e.g. 5 when the
  // limit is 4.
  EXPECT_EQ(count(kAPMSKANCodeRequestFailed), static_cast<size_t>(limit) + 1);
  EXPECT_FALSE(skan()->SKANRetryAlarm()->hasActiveTimer());
  // Ten more intervals pass with no new request, so nothing else is scheduled.
  ASSERT_TRUE(fastForwardBy(10 * interval));
  EXPECT_EQ(requestsTo(kAPMSKANPath).size(), static_cast<size_t>(limit) + 1);
  EXPECT_TRUE(SKAdNetwork::updatesForTesting().empty());
}

// A stored one-day back-off that started now lowers the retry limit to 1.
TEST_F(SKANTest, AStoredBackOffInForceAllowsOneRetry) {
  persisted()->setSKANEvaluationEventTimeMillis(platform::millisecondsFromSeconds(platform::now()));
  persisted()->setSKANEvaluationUpdateBackoffMillis(kDayMillis);
  EXPECT_EQ(skan()->SKANFetchRetryLimit(), 1);
  server().setDefaultResponse(HttpResponse::withStatus(503));
  fetch();
  awaitResponses(1);
  // The first failure still arms the single retry.
  EXPECT_TRUE(skan()->SKANRetryAlarm()->hasActiveTimer());
  ASSERT_TRUE(fastForwardBy(retryAlarmDelay()));
  awaitResponses(2);
  // The second failure reaches the lowered limit: no alarm is armed and the retry-limit code is
  // logged once.
  EXPECT_FALSE(skan()->SKANRetryAlarm()->hasActiveTimer());
  EXPECT_EQ(count(kAPMSKANCodeRetryLimit), 1u);
  // Once the back-off is over the usual limit applies again.
  ASSERT_TRUE(fastForwardBy(86400));
  // 86400 s is the one-day back-off; once it has passed, the limit is read from remote config
  // again.
  EXPECT_EQ(skan()->SKANFetchRetryLimit(), APMMeasurement::remoteConfig()->SKANCVFetchRetryLimit());
}

TEST_F(SKANTest, Responses) {
  enum Outcome { kApplied, kReset, kRetry };
  // Half a second into the current second: the result time counts in whole seconds.
  ASSERT_TRUE(fastForwardBy(0.5));
  const int64_t now = platform::millisecondsFromSeconds(platform::now());
  // Last millisecond of the current second: with now at 1000.500 s this is 1000.999 s, which the
  // "later in the current second" case expects to be treated as expired.
  const int64_t endOfThisSecond = now / 1000 * 1000 + 999;
  struct Case {
    std::string name;
    std::function<void(apmpb::SkAdNetworkConversionValueResponse&)> change;
    Outcome outcome;
    // The log code that must appear exactly once for the case.
    int64_t code;  // 0: none
  };
  const Case cases[] = {
      {"valid", [](auto&) {}, kApplied, kAPMSKANCodeUpdating},
      {"status stop", [](auto& m) { m.set_result(apmpb::SKAN_RESULT_STOP); }, kReset, 0},
      {"status absent", [](auto& m) { m.clear_result(); }, kRetry, 0},
      {"status unknown", [](auto& m) { m.set_result(apmpb::SKAN_RESULT_UNSPECIFIED); }, kRetry, 0},
      {"fine 70", [](auto& m) { m.set_fine_value(70); }, kReset, kAPMSKANCodeInvalidFineValue},
      {"fine -1", [](auto& m) { m.set_fine_value(-1); }, kReset, kAPMSKANCodeInvalidFineValue},
      {"no values", [](auto& m) { m.clear_fine_value(); m.clear_coarse_value(); }, kReset, kAPMSKANCodeMissingValues},
      {"no event time", [](auto& m) { m.clear_event_time_millis(); }, kRetry, kAPMSKANCodeMissingEventTime},
      {"no result time", [](auto& m) { m.clear_expiry_time_millis(); }, kRetry, kAPMSKANCodeMissingResultTime},
      {"result time a millisecond before now", [now](auto& m) { m.set_expiry_time_millis(now - 1); }, kRetry,
       kAPMSKANCodeExpired},
      {"result time later in the current second",
       [endOfThisSecond](auto& m) { m.set_expiry_time_millis(endOfThisSecond); }, kRetry, kAPMSKANCodeExpired},
      {"result time a second ahead", [now](auto& m) { m.set_expiry_time_millis(now + 1000); }, kApplied, 0},
      // Cut to 32 bits this would wrap to a date before 1970 and count as expired.
      {"result time after 2038", [](auto& m) { m.set_expiry_time_millis(int64_t{4102444800000}); }, kApplied, 0},
      {"outdated event", [now](auto& m) { m.set_event_time_millis(now - 10); }, kRetry, kAPMSKANCodeOutdated},
  };
  // The last upload was 5 ms ago: the default event time (now) is newer and passes, while
  // "outdated event" at now − 10 is older and is retried.
  persisted()->setLastUploadedEventTimestampMillis(now - 5);
  size_t applied = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    // Each case starts from retry count 2, so a retry shows as 3 and an applied or reset answer as
    // 0.
    onWorker([&] { engine_->setSKANRetryCount(2); });
    auto message = update();
    c.change(message);
    handle(200, message.SerializeAsString());
    if (c.outcome == kApplied) ++applied;
    // Only applied cases add a platform update; the count builds up over the cases.
    EXPECT_EQ(SKAdNetwork::updatesForTesting().size(), applied);
    EXPECT_EQ(engine_->SKANRetryCount(), c.outcome == kRetry ? 3 : 0);
    if (c.code) {
      EXPECT_EQ(count(c.code), 1u);
    }
  }
}

TEST_F(SKANTest, OnlyACoarseValueAndThePlatformsOwnAnswers) {
  // Only coarse 2: fine 0 and medium go to the platform; "_skanf" is left out.
  auto message = update();
  message.clear_fine_value();
  message.set_coarse_value(apmpb::SKAN_COARSE_VALUE_MEDIUM);
  // The platform says the value was already in force (its domain, code 10): still "_skan".
  SKAdNetwork::failNextUpdateForTesting(platform::Error(platform::kSKANErrorDomain, platform::kSKANErrorUnsupported));
  handle(200, message.SerializeAsString());
  auto updates = SKAdNetwork::updatesForTesting();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].fineValue, 0);
  EXPECT_EQ(updates[0].coarseValue, SKAdNetworkCoarseConversionValue::kMedium);
  EXPECT_FALSE(updates[0].lockWindow);
  auto event = skanEvent();
  ASSERT_TRUE(event);
  // Absent because the answer had no fine value and update() never sets the lock flag.
  EXPECT_FALSE(plain(*event, "_skanf"));
  EXPECT_FALSE(plain(*event, "_skanl"));
  EXPECT_EQ(plain(*event, "_skanc"), Object::integer(2));

  // Another platform error: logged, no event, no retry.
  SKAdNetwork::failNextUpdateForTesting(platform::Error(platform::kSKANErrorDomain, 3));
  handle(200, update().SerializeAsString());
  EXPECT_EQ(count(kAPMSKANCodeUpdateFailed), 1u);
  size_t skanEvents = 0;
  // Counts every "_skan" event: still only the one from the first answer.
  for (const auto& raw : rawEvents()) skanEvents += raw->rawEvent()->name() == kAPMSKANEventName;
  EXPECT_EQ(skanEvents, 1u);
  EXPECT_EQ(engine_->SKANRetryCount(), 0);
}

// Each case starts from retry count 2; only the 500 raises it to 3, while the 304, the empty body
// and the unreadable body leave it at 0.
TEST_F(SKANTest, BodiesAndStatuses) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::optional<std::string> encoding;
    bool applied;
    int32_t retryCount;
    int64_t code;
  };
  std::string valid = update().SerializeAsString();
  // A gzipped copy of a valid body; the dereference relies on compression succeeding.
  platform::Data zipped =
      *qpl_dataByGzippingData(platform::Data(valid.begin(), valid.end()), nullptr);
  // "GZip" in mixed case is still decoded, and a body marked gzip but not compressed is read as it
  // is.
  const Case cases[] = {
      {"gzip answer", 200, std::string(zipped.begin(), zipped.end()), "GZip", true, 0, kAPMSKANCodeUpdating},
      {"plain answer marked gzip", 200, valid, "gzip", true, 0, kAPMSKANCodeUpdating},
      {"not modified", 304, "", std::nullopt, false, 0, 0},
      {"server error", 500, valid, std::nullopt, false, 3, kAPMSKANCodeRequestFailed},
      {"empty body", 200, "", std::nullopt, false, 0, kAPMSKANCodeNoData},
      {"garbage", 200, std::string("\xff\xff\xff", 3), std::nullopt, false, 0, kAPMSKANCodeInvalidData},
  };
  size_t applied = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    onWorker([&] { engine_->setSKANRetryCount(2); });
    handle(c.status, c.body, c.encoding);
    if (c.applied) ++applied;
    EXPECT_EQ(SKAdNetwork::updatesForTesting().size(), applied);
    EXPECT_EQ(engine_->SKANRetryCount(), c.retryCount);
    if (c.code) {
      EXPECT_EQ(count(c.code), 1u);
    }
  }
}

TEST_F(SKANTest, TheGateAndTheNetwork) {
  // Below iOS 16.1 nothing is ever asked.
  QPLAppEnvironmentUtil::setSystemVersion("16.0.3");
  // 16.0.3 gives version 3.0, and the fetch made now sends nothing, as the empty request list
  // below confirms.
  EXPECT_EQ(APMSKANConversionValues::SKANVersion(), "3.0");
  fetch();
  QPLAppEnvironmentUtil::setSystemVersion("17.5");
  // Past all windows, or switched off.
  firstOpenDaysAgo(36);
  fetch();
  // A first-open time of zero also stops the fetch.
  persisted()->setFirstOpenTimestampMilliseconds(0);
  fetch();
  firstOpenDaysAgo(3);
  // Empty settings drop the enable flag.
  setSettings({});
  fetch();
  setSettings({{"measurement.skan.update_conversion_value_enabled", Object("1")}});
  // Another request of the engine is out.
  engine_->setIsNetworkRequestPending(true);
  fetch();
  EXPECT_EQ(count(kAPMSKANCodeNetworkPending), 1u);
  engine_->setIsNetworkRequestPending(false);
  // None of the five fetches above reached the server.
  EXPECT_TRUE(requestsTo(kAPMSKANPath).empty());

  // Offline: nothing is logged; the fetch runs once the network is back.
  QPLNetwork::setReachabilityForTesting(false);
  fetch();
  // While offline the fetch is remembered instead of being sent.
  EXPECT_TRUE(skan()->fetchSKANWhenNetworkConnected());
  EXPECT_TRUE(requestsTo(kAPMSKANPath).empty());
  server().enqueue(kAPMSKANPath, HttpResponse::withStatus(304));
  QPLNetwork::setReachabilityForTesting(true);
  // The change reaches the engine on the main queue, which the fixture runs.
  ASSERT_TRUE(runUntilIdle());
  awaitResponses(1);
  EXPECT_EQ(requestsTo(kAPMSKANPath).size(), 1u);
  // The remembered fetch is cleared once it has been sent.
  EXPECT_FALSE(skan()->fetchSKANWhenNetworkConnected());
}

TEST_F(SKANTest, VersionsAndWindows) {
  // OS version to SKAN version, including the steps at the table's edges: 13.6 gives 0 and 13.7
  // gives 1.0, 16.0 gives 3.0 and 16.1 gives 4.0.
  const std::pair<const char*, const char*> versions[] = {
      {"18.0", "4.0"}, {"16.1", "4.0"}, {"16.0", "3.0"}, {"14.6", "3.0"}, {"14.5.1", "2.2"},
      {"14.0", "2.1"}, {"13.7", "1.0"}, {"13.6", "0"},   {"12", "0"},
  };
  for (const auto& [os, version] : versions) {
    QPLAppEnvironmentUtil::setSystemVersion(os);
    EXPECT_EQ(APMSKANConversionValues::SKANVersion(), version) << os;
  }
  QPLAppEnvironmentUtil::setSystemVersion("17.5");
  const int64_t now = platform::millisecondsFromSeconds(platform::now());
  // Exactly two days after first open is still inside the first window; one millisecond more is
  // outside it.
  persisted()->setFirstOpenTimestampMilliseconds(now - 2 * kDayMillis);
  EXPECT_TRUE(skan()->isInFirstSKANPostbackWindow());
  persisted()->setFirstOpenTimestampMilliseconds(now - 2 * kDayMillis - 1);
  EXPECT_FALSE(skan()->isInFirstSKANPostbackWindow());
  // Exactly 35 days is not yet past all windows; one millisecond more is.
  persisted()->setFirstOpenTimestampMilliseconds(now - 35 * kDayMillis);
  EXPECT_FALSE(skan()->isPastAllSKANPostbackWindows());
  persisted()->setFirstOpenTimestampMilliseconds(now - 35 * kDayMillis - 1);
  EXPECT_TRUE(skan()->isPastAllSKANPostbackWindows());
}

}  // namespace
