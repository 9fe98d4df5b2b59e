/*
 * Drives the reporter end to end. A local HTTP server is mapped to the attribution host, a
 * recording APMReporterHost captures logged events, and the answer hook counts replies under a
 * condition variable, so tests can wait for the URL session's thread. Each test starts a reporter
 * on a serial worker queue and lets due alarms fire with runUntilIdle and fastForwardBy. It then
 * checks the requests the server received, the persisted count, lookup time and stored answer, the
 * monitor lines by code, and the alarm. The persisted configuration is the shared instance, so
 * values set in one case carry into the next case of the same test.
 */
#include "measurement/reporters/APMSearchAdReporter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "measurement/base/APMAlarm.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/reporters/APMReporterHost.h"
#include "platform/adservices/attribution.h"
#include "platform/core/deployment.h"
#include "platform/foundation/class_registry.h"
#include "platform/foundation/clock.h"
#include "platform/utilities/QPLNetwork.h"
#include "platform/utilities/QPLAppEnvironmentUtil.h"
#include "tests/support/http_server.h"
#include "tests/support/platform_fixture.h"

namespace {

using platform::Dictionary;
using platform::Object;
using vlx::test::HttpResponse;

struct LoggedEvent {
  std::string origin;
  std::string name;
  Dictionary parameters;
};

// Records events under a lock, because the reporter logs from the worker queue while test code
// reads the events through events().
class SearchAdRecordingHost : public APMReporterHost {
 public:
  void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                  const Dictionary& parameters) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back({origin, name, parameters});
  }
  std::mutex mutex;
  std::vector<LoggedEvent> events;
};

class SearchAdReporterTest : public vlx::test::PlatformTest {
 protected:
  // The hook counts answers and wakes awaitAnswers. The token is reset and set, so every test
  // sends token-1 unless it changes it.
  SearchAdReporterTest() {
    APMReporterHost::set(host_);
    APMSearchAdReporter::setAnswerObserverForTesting([this] {
      std::lock_guard<std::mutex> lock(mutex_);
      ++answers_;
      changed_.notify_all();
    });
    platform::AAAttribution::resetForTesting();
    platform::AAAttribution::setTokenForTesting("token-1");
  }
  ~SearchAdReporterTest() override {
    // The reporter is released before the queues drain, so pending blocks find their weak pointer
    // expired. The hook is removed afterwards because it captures this.
    reporter_.reset();
    runUntilIdle();
    APMSearchAdReporter::setAnswerObserverForTesting(nullptr);
    APMReporterHost::set(nullptr);
  }
  std::shared_ptr<APMSearchAdReporter> make() {
    return APMSearchAdReporter::initWithWorkerQueue(worker_, APMPersistedConfig::sharedInstance());
  }
  void startReporter() {
    reporter_ = make();
    ASSERT_TRUE(reporter_);
    // Enabling comes first. Before start(), setSearchAdReporterEnabled only stores the flag, and
    // start() then schedules with collection on.
    worker_->async([this] {
      reporter_->setSearchAdReporterEnabled(true);
      reporter_->start();
    });
  }
  // Runs the queues (an attempt that is due goes out) and waits for `count` answers in all.
  void awaitAnswers(size_t count) {
    // The first run lets a due alarm send its request. The reply comes on the session's thread, so
    // the test waits on the hook's count. The last run drains the rescheduling that the reply
    // queued.
    ASSERT_TRUE(runUntilIdle());
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(60), [&] { return answers_ >= count; }))
          << answers_ << " of " << count;
    }
    ASSERT_TRUE(runUntilIdle());
  }
  size_t answers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
  }
  // Only requests on the attribution path count.
  std::vector<vlx::test::HttpRequest> attributionRequests() {
    std::vector<vlx::test::HttpRequest> result;
    for (const auto& r : server_.requests()) {
      if (r.path == kAPMSearchAdAttributionPath) result.push_back(r);
    }
    return result;
  }
  std::vector<LoggedEvent> events() {
    std::lock_guard<std::mutex> lock(host_->mutex);
    return host_->events;
  }
  static std::shared_ptr<APMPersistedConfig> persisted() { return APMPersistedConfig::sharedInstance(); }

  vlx::test::HttpServer server_;
  vlx::test::ScopedHostMap hostMap_{server_, {platform::deployment::kSearchAdsAttributionHost}};
  std::shared_ptr<platform::DispatchQueue> worker_ = platform::DispatchQueue::serial("search-ads-test-worker");
  std::shared_ptr<SearchAdRecordingHost> host_ = std::make_shared<SearchAdRecordingHost>();
  std::shared_ptr<APMSearchAdReporter> reporter_;
  APMMonitorCapture capture_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t answers_ = 0;
};

TEST_F(SearchAdReporterTest, TheFirstAttemptRunsAtOnceAndAnAttributedAnswerIsStoredOnceWithItsEvent) {
  // First open at 1000 ms should give click_timestamp 999. The numeric campaignId 1234 and
  // keywordId 55 become "1234" and "55"; adId 77 is not the test ID, and orgId is ignored.
  persisted()->setFirstOpenTimestampMilliseconds(1000);
  server_.enqueue(kAPMSearchAdAttributionPath,
                  HttpResponse::withStatus(200, R"({"attribution":true,"campaignId":1234,"adId":77,"keywordId":55,)"
                                                R"("orgId":9})"));
  const double startedAt = platform::now();
  startReporter();
  awaitAnswers(1);

  const auto requests = attributionRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "token-1");
  EXPECT_EQ(requests[0].header("cache-control"), "no-cache");
  EXPECT_EQ(requests[0].header("Content-Type"), "text/plain");
  EXPECT_EQ(persisted()->searchAdCampaignValue(), platform::Number::boolean(true));
  // One attempt is made. The assertion on startedAt expects the clock not to move while the queues
  // run.
  EXPECT_EQ(persisted()->searchAdRetryCount(), 1);
  EXPECT_DOUBLE_EQ(persisted()->lastSearchAdLookUpTimestamp(), startedAt);

  const auto logged = events();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].origin, "auto");
  EXPECT_EQ(logged[0].name, "_cmp");
  EXPECT_EQ(Object(logged[0].parameters),
            Object(Dictionary{{"source", Object("Apple")},
                              {"medium", Object("search")},
                              {"campaign", Object("1234")},
                              {"term", Object("55")},
                              {"click_timestamp", Object::integer(999)}}));

  // Done for good: no alarm, no later attempt, no reporter at the next start.
  EXPECT_FALSE(reporter_->alarm());
  // Three days later there is still only one request, because the attribution answer dropped the
  // alarm.
  ASSERT_TRUE(fastForwardBy(3 * 86400));
  EXPECT_EQ(attributionRequests().size(), 1u);
  // The stored value makes creation refuse and log 32002.
  EXPECT_FALSE(make());
  EXPECT_EQ(capture_.entriesWithCode(kAPMSearchAdCodeAlreadyReported).size(), 1u);
  // A second answer stores nothing and logs no event.
  worker_->async([this] { reporter_->logCampaignEventWithSearchAdCampaign(true, "1", "2"); });
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(capture_.entriesWithCode(kAPMSearchAdCodeAlreadyTracked).size(), 1u);
}

TEST_F(SearchAdReporterTest, AtMostTenDailyAttemptsWhileNoAnswerCounts) {
  // An error status with a JSON body that says "not attributed" is no answer.
  server_.setDefaultResponse(HttpResponse::withStatus(500, R"({"attribution":false})"));
  startReporter();
  awaitAnswers(1);
  EXPECT_EQ(attributionRequests().size(), 1u);
  const double first = persisted()->lastSearchAdLookUpTimestamp();
  // Nothing more within the day.
  ASSERT_TRUE(fastForwardBy(86400 - 1));
  EXPECT_EQ(attributionRequests().size(), 1u);
  // Each step moves the last second of a day, waits for attempt N and checks that it ran exactly
  // N-1 days after the first. For example, attempt 3 runs at first + 172800.
  for (size_t attempt = 2; attempt <= 10; ++attempt) {
    ASSERT_TRUE(fastForwardBy(1));
    awaitAnswers(attempt);
    EXPECT_EQ(attributionRequests().size(), attempt);
    EXPECT_DOUBLE_EQ(persisted()->lastSearchAdLookUpTimestamp(), first + 86400.0 * static_cast<double>(attempt - 1));
    if (attempt < 10) {
      ASSERT_TRUE(fastForwardBy(86400 - 1));
    }
  }
  // After the tenth attempt the count equals kAPMSearchAdMaxAttempts, so rescheduling logs 32007
  // and drops the alarm. Nothing is stored because every reply was a 500.
  EXPECT_EQ(persisted()->searchAdRetryCount(), 10);
  EXPECT_FALSE(persisted()->searchAdCampaignValue());
  EXPECT_EQ(capture_.entriesWithCode(kAPMSearchAdCodeUnusableAnswer).size(), 10u);
  EXPECT_GE(capture_.entriesWithCode(kAPMSearchAdCodeRetriesExceeded).size(), 1u);
  EXPECT_FALSE(reporter_->alarm());
  // Five more days bring no eleventh request and no event.
  ASSERT_TRUE(fastForwardBy(5 * 86400));
  EXPECT_EQ(attributionRequests().size(), 10u);
  EXPECT_TRUE(events().empty());
  // The next start makes no reporter.
  EXPECT_FALSE(make());
}

TEST_F(SearchAdReporterTest, Answers) {
  struct Case {
    std::string name;
    HttpResponse response;
    bool stored;          // an answer is stored (no further attempts)
    int64_t code;         // the line logged, 0 for none
  };
  // The stored case must come last: its stored false makes every later make() return null, so
  // startReporter's assertion would fail.
  const Case cases[] = {
      {"the platform's test data", HttpResponse::withStatus(200, R"({"attribution":true,"adId":1234567890,)"
                                                                  R"("campaignId":1234567890})"),
       false, kAPMSearchAdCodeTestData},
      {"not JSON", HttpResponse::withStatus(200, "<html>"), false, kAPMSearchAdCodeBadJSON},
      {"an empty object", HttpResponse::withStatus(200, "{}"), false, kAPMSearchAdCodeUnusableAnswer},
      {"attribution not a boolean", HttpResponse::withStatus(200, R"({"attribution":"false"})"), false,
       kAPMSearchAdCodeUnusableAnswer},
      {"attribution a number", HttpResponse::withStatus(200, R"({"attribution":0})"), false,
       kAPMSearchAdCodeUnusableAnswer},
      {"an error status", HttpResponse::withStatus(404, R"({"attribution":true})"), false,
       kAPMSearchAdCodeUnusableAnswer},
      // Last: a stored answer cannot be taken back.
      {"not attributed", HttpResponse::withStatus(200, R"({"attribution":false,"campaignId":5})"), true, 0},
  };
  // answered counts replies across cases, because the hook's counter is never reset.
  size_t answered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    // The attempts of a fresh install for each case.
    persisted()->setSearchAdRetryCount(0);
    persisted()->setLastSearchAdLookUpTimestamp(0);
    server_.enqueue(kAPMSearchAdAttributionPath, c.response);
    startReporter();
    awaitAnswers(++answered);
    // Every unanswered case keeps its alarm for the next day, and only the stored case drops it.
    // No case logs an event, because the only stored answer is false.
    EXPECT_EQ(persisted()->searchAdCampaignValue().has_value(), c.stored);
    EXPECT_EQ(reporter_->alarm() != nullptr, !c.stored);
    if (c.code) {
      EXPECT_EQ(capture_.entriesWithCode(c.code).size(), 1u);
    }
    EXPECT_TRUE(events().empty());
    // Drops this case's alarm, so its next-day attempt cannot fire while the next case runs.
    reporter_->cancelScheduling();
  }
  EXPECT_EQ(persisted()->searchAdCampaignValue(), platform::Number::boolean(false));
}

TEST_F(SearchAdReporterTest, ATransportFailureIsRetriedTheNextDay) {
  // Mapping the attribution host to a local port where nothing listens makes the request fail in
  // transport. That logs 32015 and leaves the next attempt one day after this lookup.
  const int port = vlx::test::unusedLocalPort();
  env().setEnvironmentValue(
      kQPLNetworkHostMapVariable, std::string("https://") + platform::deployment::kSearchAdsAttributionHost +
                                      "=http://127.0.0.1:" + std::to_string(port));
  startReporter();
  awaitAnswers(1);
  EXPECT_EQ(capture_.entriesWithCode(kAPMSearchAdCodeRequestFailed).size(), 1u);
  ASSERT_TRUE(reporter_->alarm());
  ASSERT_TRUE(reporter_->alarm()->scheduledTimestamp());
  EXPECT_DOUBLE_EQ(*reporter_->alarm()->scheduledTimestamp(), persisted()->lastSearchAdLookUpTimestamp() + 86400);
}

TEST_F(SearchAdReporterTest, TokenFailuresMissingClassAndSwitching) {
  // A token error counts as an attempt and sends nothing.
  platform::AAAttribution::setErrorForTesting(platform::Error("AAAttributionErrorDomain", 3));
  startReporter();
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(capture_.entriesWithCode(kAPMSearchAdCodeTokenFailed).size(), 1u);
  EXPECT_EQ(persisted()->searchAdRetryCount(), 1);
  EXPECT_TRUE(attributionRequests().empty());

  // Collection off: the next day's attempt does not run; on again, it is armed again.
  platform::AAAttribution::setTokenForTesting("token-2");
  server_.setDefaultResponse(HttpResponse::withStatus(200, R"({"attribution":false})"));
  // Switching off keeps the alarm object but cancels its timer, so two days pass with no attempt
  // and the count stays at 1.
  worker_->async([this] { reporter_->setSearchAdReporterEnabled(false); });
  ASSERT_TRUE(runUntilIdle());
  EXPECT_FALSE(reporter_->alarm()->hasActiveTimer());
  ASSERT_TRUE(fastForwardBy(2 * 86400));
  EXPECT_EQ(persisted()->searchAdRetryCount(), 1);
  // Switching on re-arms. The last lookup is two days old, so the delay is negative and the
  // attempt runs at once with token-2. The test waits for 1 answer because the token failure
  // produced no reply.
  worker_->async([this] { reporter_->setSearchAdReporterEnabled(true); });
  awaitAnswers(1);
  EXPECT_EQ(persisted()->searchAdRetryCount(), 2);
  EXPECT_EQ(attributionRequests().size(), 1u);
  EXPECT_EQ(attributionRequests()[0].body, "token-2");
}

TEST_F(SearchAdReporterTest, NoAttributionClassOrAnOldSystemDisablesTheReporter) {
  // With the class gone, start() logs 32014 and schedules nothing.
  ASSERT_TRUE(platform::ClassRegistry::shared().removeClass(platform::kAAAttributionClassName));
  startReporter();
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(capture_.entriesWithCode(kAPMSearchAdCodeNotLinked).size(), 1u);
  platform::registerAttributionClass();
  // 14.2 is below 14.3, so isAdClientAvailable fails too and logs 32014. The count stays 0 because
  // no attempt ran. 17.5 is set afterwards so later code sees a supported version.
  QPLAppEnvironmentUtil::setSystemVersion("14.2");
  capture_.clear();
  startReporter();
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(capture_.entriesWithCode(kAPMSearchAdCodeNotLinked).size(), 1u);
  EXPECT_EQ(persisted()->searchAdRetryCount(), 0);
  QPLAppEnvironmentUtil::setSystemVersion("17.5");
}

TEST_F(SearchAdReporterTest, CreationRefusals) {
  EXPECT_FALSE(APMSearchAdReporter::initWithWorkerQueue(nullptr, persisted()));
  EXPECT_EQ(capture_.entriesWithCode(kAPMSearchAdCodeNoQueue).size(), 1u);
  EXPECT_FALSE(APMSearchAdReporter::initWithWorkerQueue(worker_, nullptr));
  EXPECT_EQ(capture_.entriesWithCode(kAPMSearchAdCodeNoPersistedConfig).size(), 1u);
  // Ten attempts made: no reporter, without a line.
  persisted()->setSearchAdRetryCount(10);
  capture_.clear();
  EXPECT_FALSE(make());
  EXPECT_TRUE(capture_.entries().empty());
  // At 9 attempts one more is still allowed, so a reporter is made.
  persisted()->setSearchAdRetryCount(9);
  EXPECT_TRUE(make());
}

}  // namespace
