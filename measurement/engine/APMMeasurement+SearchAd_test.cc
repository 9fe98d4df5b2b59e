// The search-ads reporter as the engine makes it at start and switches it with collection; its
// campaign event reaches the database through the front end.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "measurement/api/APMAnalytics.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/reporters/APMSearchAdReporter.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMEventParameters.h"
#include "measurement/storage/APMRawEventData.h"
#include "measurement/storage/APMValue.h"
#include "measurement/testing/engine_fixture.h"
#include "platform/adservices/attribution.h"
#include "platform/core/deployment.h"
#include "platform/storekit/SKAdNetwork.h"

namespace {

using platform::Object;
using vlx::test::HttpResponse;

// Counts the search-ads reporter's answers through a process-wide observer and sends the
// attribution host to the fixture's server.
class SearchAdEngineTest : public vlx::test::EngineTest {
 protected:
  SearchAdEngineTest() {
    // Installed in the constructor, so answers to the reporter that startAnalytics starts are
    // counted.
    APMSearchAdReporter::setAnswerObserverForTesting([this] {
      std::lock_guard<std::mutex> lock(mutex_);
      ++answers_;
      changed_.notify_all();
    });
    // Gives the attribution API a token for the reporter to use.
    platform::AAAttribution::setTokenForTesting("engine-token");
  }
  ~SearchAdEngineTest() override {
    // Drains queued work before the observer, whose lambda refers to this fixture, is removed.
    runUntilIdle();
    APMSearchAdReporter::setAnswerObserverForTesting(nullptr);
  }
  void awaitAnswers(size_t total) {
    // Queued work runs first so the request that brings the answer is made; the wait then gives up
    // after 60 real seconds.
    ASSERT_TRUE(runUntilIdle());
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(60), [&] { return answers_ >= total; }));
    }
    ASSERT_TRUE(runUntilIdle());
  }
  size_t attributionRequests() {
    size_t count = 0;
    for (const auto& r : server().requests()) count += r.path == kAPMSearchAdAttributionPath;
    return count;
  }
  std::vector<std::shared_ptr<APMEvent>> campaignEvents() {
    std::vector<std::shared_ptr<APMEvent>> events;
    const auto engine = this->engine();
    // The database is read on the worker queue.
    engine->scheduler()->workerQueue()->sync([&] {
      const auto raws = engine->database()->allRawEventsWithError(nullptr);
      // A failed read counts as no events.
      for (const auto& raw : raws.value_or(std::vector<std::shared_ptr<const APMRawEventData>>{})) {
        if (raw->rawEvent()->name() == "_cmp") events.push_back(raw->rawEvent());
      }
    });
    return events;
  }

  // Sends the attribution host to the test server for the fixture's lifetime.
  vlx::test::ScopedHostMap attributionMap_{server(), {platform::deployment::kSearchAdsAttributionHost}};
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t answers_ = 0;
};

TEST_F(SearchAdEngineTest, TheEngineStartsTheReporterAndItsCampaignIsLogged) {
  server().enqueue(kAPMSearchAdAttributionPath,
                   HttpResponse::withStatus(200, R"({"attribution":true,"campaignId":42,"keywordId":7})"));
  ASSERT_TRUE(startAnalytics());
  awaitAnswers(1);
  EXPECT_EQ(attributionRequests(), 1u);
  const auto events = campaignEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->origin(), "auto");
  const auto value = [&](const char* name) {
    const auto v = APMParameterValue(events[0]->parameters(), name);
    return v ? std::optional<Object>(v->value()) : std::nullopt;
  };
  EXPECT_EQ(value("source"), Object("Apple"));
  EXPECT_EQ(value("medium"), Object("search"));
  // The campaign and keyword IDs arrive as JSON numbers and are stored as the strings "42" and
  // "7".
  EXPECT_EQ(value("campaign"), Object("42"));
  EXPECT_EQ(value("term"), Object("7"));
  // The next launch makes no reporter: nothing more is asked.
  relaunch();
  ASSERT_TRUE(startEngine());
  // Two days on the clock bring no request, so no later attempt is scheduled either.
  ASSERT_TRUE(fastForwardBy(2 * 86400));
  EXPECT_EQ(attributionRequests(), 1u);
}

TEST_F(SearchAdEngineTest, AttemptsWaitWhileCollectionIsOff) {
  // Every attribution answer is 500, so no campaign event is ever logged.
  server().setDefaultResponse(HttpResponse::withStatus(500));
  ASSERT_TRUE(startAnalytics());
  awaitAnswers(1);
  EXPECT_EQ(attributionRequests(), 1u);
  APMAnalytics::setAnalyticsEnabled(false);
  ASSERT_TRUE(runUntilIdle());
  // Three days with collection off pass without a request, although an attempt falls due in that
  // time.
  ASSERT_TRUE(fastForwardBy(3 * 86400));
  EXPECT_EQ(attributionRequests(), 1u);
  // On again: the attempt that is due goes out.
  APMAnalytics::setAnalyticsEnabled(true);
  awaitAnswers(2);
  EXPECT_EQ(attributionRequests(), 2u);
  EXPECT_TRUE(campaignEvents().empty());
}

TEST_F(SearchAdEngineTest, RegistersForAdNetworkAttributionWithTheStoreKitStandIn) {
  platform::SKAdNetwork::resetForTesting();
  const auto engine = startEngine();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(runUntilIdle());
  // First open registers once by itself.
  const auto before = platform::SKAdNetwork::registrationCountForTesting();
  engine->registerAppForAdNetworkAttribution();
  EXPECT_EQ(platform::SKAdNetwork::registrationCountForTesting(), before + 1);
}

}  // namespace
