// The conversion SDK over real HTTP: the service runs the configuration, candidate and validation
// chain against a local server that answers with our crypto primitives, stores the results in its
// property list (read back with Python's plistlib) and answers every waiter; retries back off on
// the manual clock; the first-launch window and the stored match end further runs.
#include "conversion/sdk/ODCConversionService.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "conversion/sdk/ODCAsyncTask.h"
#include "conversion/sdk/ODCConversionStore.h"
#include "conversion/sdk/ODCLogging.h"
#include "conversion/sdk/ODCTestServer_test_util.h"
#include "platform/core/deployment.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/clock.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/temp_files.h"

namespace {

using vlx::test::HttpRequest;

// One completion's outcome: a value, an error, or neither (the first-week test expects both
// empty).
struct Answer {
  std::optional<std::string> value;
  std::optional<platform::Error> error;
};

// Collects completions, which run on the global queue.
class Answers {
 public:
  // Captures `this`, so `Answers` must outlive every completion it hands out; the multimap keeps
  // every answer, even when a name repeats.
  ODCConversionServiceProtocol::Completion completion(const std::string& name) {
    return [this, name](const std::optional<std::string>& value, const std::optional<platform::Error>& error) {
      std::lock_guard<std::mutex> lock(mutex_);
      answers_.emplace(name, Answer{value, error});
      changed_.notify_all();
    };
  }
  // Counts answers of all names together and returns false on timeout, so `waitFor(2)` after one
  // answer waits for one more.
  bool waitFor(size_t count, double seconds = 30) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return answers_.size() >= count; });
  }
  std::multimap<std::string, Answer> all() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<std::string, Answer> answers_;
};

class ConversionServiceTest : public vlx::test::PlatformTest {
 protected:
  // Maps the on-device measurement host to the local server; the test server is given the main
  // bundle's identifier and a fixed matched value that validation later must send back.
  ConversionServiceTest()
      : hosts_(server_, {platform::deployment::kOnDeviceMeasurementHost}),
        odm_(platform::Bundle::main()->bundleIdentifier(), std::string("\x07matched", 8)) {
    // Every SDK request goes to `odm_`, which applies the `failNext` rules and records validated
    // values.
    server_.setHandler([this](const HttpRequest& request) { return odm_.answer(request); });
  }

  // The shared instance and its store live for the whole process, so state such as a stored match
  // carries across tests.
  std::shared_ptr<ODCConversionService> service() {
    auto service = ODCConversionService::sharedInstance();
    EXPECT_TRUE(service->conversionStore());
    return service;
  }
  // An empty path returns every request, in arrival order.
  std::vector<HttpRequest> requests(const std::string& path = "") {
    std::vector<HttpRequest> found;
    for (const auto& request : server_.requests()) {
      if (path.empty() || request.path == path) found.push_back(request);
    }
    return found;
  }
  // Waits (real time) until `count` requests reached the server, then lets the queues settle.
  void awaitRequests(size_t count) {
    // Prints the request count on failure, showing how far the chain got.
    ASSERT_TRUE(server_.waitForRequests(count)) << server_.requestCount();
    ASSERT_TRUE(runUntilIdle());
  }
  size_t logged(int64_t code) { return loggerCapture().entriesWithCode(ODCMessageCode(code)).size(); }
  // Runs the queues until the SDK logged `code` `count` times: a try's end, which the
  // network's own thread brings about.
  void awaitLogged(int64_t code, size_t count) {
    ASSERT_TRUE(runUntil([&] { return logged(code) >= count; }));
  }
  // The store file as Python's plistlib reads it: "key=value" lines.
  std::string plistlib() {
    // Dates print through isoformat and other values through repr, so strings appear quoted
    // ('AAPS-1') and integers bare.
    const std::string script =
        "import plistlib,sys\n"
        "d=plistlib.load(open(sys.argv[1],'rb'))\n"
        "for k in sorted(d): print(k+'='+(d[k].isoformat() if hasattr(d[k],'isoformat') else repr(d[k])))\n";
    int status = -1;
    // `2>&1` folds Python's errors into the output shown when the status is nonzero.
    const std::string output = vlx::test::commandOutput(
        "python3 -c \"" + script + "\" '" + ODCConversionStoreFilePath() + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << output;
    return output;
  }

  vlx::test::HttpServer server_;
  vlx::test::ScopedHostMap hosts_;
  odc_test::ODCTestServer odm_;
  Answers answers_;
};

TEST_F(ConversionServiceTest, ARunFetchesValidatesStoresAndAnswersEveryWaiter) {
  const auto odc = service();
  // Both waiters are queued before the queue runs and are served by one run: the three requests
  // below answer both.
  odc->fetchMeasurementInfoForInteraction(0, answers_.completion("measurement"));
  odc->fetchAggregateConversionInfoForInteraction(0, answers_.completion("aggregate"));
  ASSERT_TRUE(runUntilIdle());
  ASSERT_TRUE(answers_.waitFor(2));

  // One run: config, candidates, validation.
  const auto all = requests();
  ASSERT_EQ(all.size(), 3u);
  const std::string bundleID = ODCPercentEncoded(platform::Bundle::main()->bundleIdentifier());
  const std::string appVersion = ODCPercentEncoded(platform::Bundle::main()->shortVersionString().value_or(""));
  // The source is tovk because the measurement fetch came first; the retry and odm2 counts are
  // zero on a first run.
  const std::string common = "version=1.1&bundle_id=" + bundleID + "&app_version=" + appVersion +
                             "&sdk_version=odm-sdk-i-v2.1.0&retry_count=0&odm2_count=0&source=tovk";
  EXPECT_EQ(all[0].method, "GET");
  EXPECT_EQ(all[0].path, "/odm/config");
  EXPECT_EQ(all[0].query, common);
  EXPECT_EQ(all[1].method, "POST");
  EXPECT_EQ(all[1].path, "/odm/psm");
  const double firstLaunch = *odc->conversionStore()->firstLaunchTimestamp();
  // `tfo` is the first launch truncated to seconds and moved up to the next whole minute.
  EXPECT_EQ(all[1].query, common + "&tfo=" + std::to_string((static_cast<int64_t>(firstLaunch) / 60 + 1) * 60));
  const auto candidateBody = nlohmann::json::parse(all[1].body);
  EXPECT_EQ(candidateBody.size(), 2u);
  EXPECT_EQ(candidateBody["odmed"], "ext");
  const auto request = odc_test::PSMTestServer::requestOfBody(all[1].body);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->use_case, 35);
  EXPECT_EQ(request->parameters.hashed_non_sensitive_id_prefix_bit_length, 6);
  EXPECT_EQ(all[2].path, "/odm/validate");
  EXPECT_EQ(all[2].query, common);
  EXPECT_EQ(nlohmann::json::parse(all[2].body)["odmed"], "ext");
  // Validation sends the server's matched value as one list with one entry.
  EXPECT_EQ(odm_.validatedValues(), std::vector<std::vector<std::string>>{{std::string("\x07matched", 8)}});

  const auto answered = answers_.all();
  EXPECT_EQ(answered.find("measurement")->second.value, "TOVK-1");
  EXPECT_EQ(answered.find("aggregate")->second.value, "AAPS-1");
  EXPECT_FALSE(answered.find("measurement")->second.error);

  const std::string stored = plistlib();
  EXPECT_NE(stored.find("AggregateConversionInfo='AAPS-1'"), std::string::npos) << stored;
  EXPECT_NE(stored.find("MeasurementInfo='TOVK-1'"), std::string::npos) << stored;
  EXPECT_NE(stored.find("ODM2RetryCount=0"), std::string::npos) << stored;
  EXPECT_NE(stored.find("FirstLaunchTimestamp="), std::string::npos) << stored;
  EXPECT_NE(stored.find("MatchFoundTimestamp="), std::string::npos) << stored;

  // A later fetch is refused by the stored match and answers from the store at once.
  odc->fetchAggregateConversionInfoForInteraction(0, answers_.completion("later"));
  ASSERT_TRUE(runUntilIdle());
  ASSERT_TRUE(answers_.waitFor(3));
  EXPECT_EQ(answers_.all().find("later")->second.value, "AAPS-1");
  // The stored match short-circuits the run: it is logged once and no request is added.
  EXPECT_EQ(logged(kODCLogMatchAlreadyFound), 1u);
  EXPECT_EQ(requests().size(), 3u);
}

TEST_F(ConversionServiceTest, FailedTriesBackOffAndCountEveryConfigurationRequest) {
  // The first two configuration requests answer with a failing HTTP status.
  odm_.failNext("/odm/config", 2);
  odm_.failNext("/odm/validate", 1, 200, "{}");  // no "mv_tovk": 7000
  const auto odc = service();
  odc->fetchAggregateConversionInfoForInteraction(0, answers_.completion("aggregate"));
  // The first retry waits exactly 60 seconds (nothing at 59, a request at 60); the second waits
  // 120.
  awaitLogged(kODCErrorHTTPStatus, 1);
  ASSERT_TRUE(fastForwardBy(59));
  EXPECT_EQ(requests().size(), 1u);
  ASSERT_TRUE(fastForwardBy(1));
  awaitLogged(kODCErrorHTTPStatus, 2);
  ASSERT_TRUE(fastForwardBy(119));
  EXPECT_EQ(requests().size(), 2u);
  ASSERT_TRUE(fastForwardBy(1));
  // The third configuration try succeeds, the candidates follow, and validation gets `{}` and
  // fails: five requests.
  awaitLogged(kODCErrorMeasurementInfoNotString, 1);  // config, candidates, the failed validation
  EXPECT_EQ(requests().size(), 5u);
  // Validation's first retry waits 60 seconds, because its own retry counter started at 0.
  ASSERT_TRUE(fastForwardBy(60));
  awaitRequests(6);
  ASSERT_TRUE(answers_.waitFor(1));
  const auto configs = requests("/odm/config");
  ASSERT_EQ(configs.size(), 3u);
  for (size_t k = 0; k < configs.size(); ++k) {
    // `retry_count` and `odm2_count` both equal the configuration attempt's index 0, 1, 2; the
    // source is aaps because the aggregate fetch started the run.
    EXPECT_NE(configs[k].query.find("&retry_count=" + std::to_string(k) + "&odm2_count=" + std::to_string(k) +
                                    "&source=aaps"),
              std::string::npos)
        << configs[k].query;
  }
  // Each task starts again at retry 0.
  EXPECT_NE(requests("/odm/psm")[0].query.find("&retry_count=0&"), std::string::npos);
  EXPECT_NE(requests("/odm/validate")[1].query.find("&retry_count=1&"), std::string::npos);
  EXPECT_EQ(logged(kODCErrorHTTPStatus), 2u);
  EXPECT_EQ(logged(kODCErrorMeasurementInfoNotString), 1u);
  EXPECT_EQ(answers_.all().find("aggregate")->second.value, "AAPS-1");
}

TEST_F(ConversionServiceTest, AnEmptyConfigurationIsRetriedAndNeverEndsMatching) {
  // Six empty 200 bodies: the first try and five retries all fail, with delays doubling from 60 to
  // 960 seconds.
  odm_.failNext("/odm/config", 6, 200, "");
  const auto odc = service();
  odc->fetchMeasurementInfoForInteraction(0, answers_.completion("first"));
  awaitLogged(kODCErrorEmptyConfig, 1);
  const double delays[] = {60, 120, 240, 480, 960};
  for (size_t k = 0; k < 5; ++k) {
    ASSERT_TRUE(fastForwardBy(delays[k]));
    awaitLogged(kODCErrorEmptyConfig, k + 2);
  }
  // After the sixth failed try the waiter gets the empty-configuration error and no value.
  ASSERT_TRUE(answers_.waitFor(1));
  const Answer first = answers_.all().find("first")->second;
  ASSERT_TRUE(first.error);
  EXPECT_EQ(first.error->code(), kODCErrorEmptyConfig);
  EXPECT_FALSE(first.value);
  // A failed run sets no match timestamp, so later fetches still start runs.
  EXPECT_FALSE(odc->conversionStore()->matchFoundTimestamp());
  // The next fetch runs again, and this time succeeds.
  odc->fetchMeasurementInfoForInteraction(0, answers_.completion("second"));
  ASSERT_TRUE(runUntilIdle());
  ASSERT_TRUE(answers_.waitFor(2));
  EXPECT_EQ(answers_.all().find("second")->second.value, "TOVK-1");
  // Seven configuration requests: six failed ones plus the successful one of the second run.
  EXPECT_EQ(requests("/odm/config").size(), 7u);
}

TEST_F(ConversionServiceTest, OutsideTheFirstWeekNoRunStartsAndNoneEverWill) {
  const auto odc = service();
  // Eight days ago is beyond the first-week window.
  odc->setFirstLaunchTime(platform::now() - 8 * 86400.0);
  odc->fetchAggregateConversionInfoForInteraction(0, answers_.completion("late"));
  ASSERT_TRUE(runUntilIdle());
  ASSERT_TRUE(answers_.waitFor(1));
  EXPECT_EQ(logged(kODCLogFirstLaunchTooOld), 1u);
  EXPECT_FALSE(answers_.all().find("late")->second.value);
  EXPECT_FALSE(answers_.all().find("late")->second.error);
  // A too-old first launch still sets the match timestamp, so runs stay refused after the first
  // launch is moved to now.
  EXPECT_TRUE(odc->conversionStore()->matchFoundTimestamp());
  odc->setFirstLaunchTime(platform::now());
  odc->fetchAggregateConversionInfoForInteraction(0, answers_.completion("later"));
  ASSERT_TRUE(runUntilIdle());
  ASSERT_TRUE(answers_.waitFor(2));
  EXPECT_EQ(logged(kODCLogMatchAlreadyFound), 1u);
  // No request reached the server at any point in this test.
  EXPECT_TRUE(requests().empty());
  // Another interaction type is logged and never answered.
  odc->fetchMeasurementInfoForInteraction(1, answers_.completion("never"));
  ASSERT_TRUE(runUntilIdle());
  // Type 1 is logged under the measurement code, and its completion is dropped.
  EXPECT_EQ(logged(kODCLogUnknownMeasurementInteraction), 1u);
  EXPECT_EQ(answers_.all().count("never"), 0u);
}

TEST_F(ConversionServiceTest, StoredValuesExpireNinetyDaysAfterTheMatch) {
  const auto odc = service();
  const auto& store = odc->conversionStore();
  const double now = platform::now();
  odc->serialQueue()->sync([&] {
    // 7776000 s is 90 × 86400, so the match sits exactly at the 90-day limit and the stored value
    // is still returned.
    store->setMatchFoundTimestamp(now - 7776000.0);
    store->setMeasurementInfo("kept");
  });
  odc->fetchMeasurementInfoForInteraction(0, answers_.completion("at the limit"));
  ASSERT_TRUE(runUntilIdle());
  ASSERT_TRUE(answers_.waitFor(1));
  EXPECT_EQ(answers_.all().find("at the limit")->second.value, "kept");
  // One second past the limit, the stored value reads as none.
  ASSERT_TRUE(fastForwardBy(1));
  odc->fetchMeasurementInfoForInteraction(0, answers_.completion("past it"));
  ASSERT_TRUE(runUntilIdle());
  ASSERT_TRUE(answers_.waitFor(2));
  EXPECT_FALSE(answers_.all().find("past it")->second.value);
}

TEST(ConversionTaskTest, PrefixLengthMustBeAnIntegralNumberInRange) {
  vlx::test::TestEnvironment env;
  // Null network and store: only parsing and query building are exercised.
  auto context = std::make_shared<ODCContext>(nullptr, platform::DispatchQueue::serial("t"), nullptr);
  struct Case {
    nlohmann::json prefix;
    bool accepted;
  } cases[] = {{14, true}, {0, true}, {256, true}, {14.0, true}, {"14", false}, {14.5, false}, {-1, false},
               {257, false}, {4294967310.0, false}, {true, false}, {nullptr, false}, {1e300, false}};
  // Integers 0 through 256 are accepted, including 14.0. Rejected: strings, fractions, -1, 257,
  // booleans, null, 1e300, and 4294967310.0 (14 above 2^32, so it is not taken as 14).
  for (const Case& c : cases) {
    // A fresh fetcher for each case, so no parsed state carries over.
    ODCConfigFetcher fetcher(context);
    const std::string body =
        nlohmann::json{{"matching_id", "bWF0Y2g"}, {"bucketed_date", "d"}, {"prefix_length", c.prefix}}.dump();
    platform::Error error;
    EXPECT_EQ(fetcher.parsePSMConfigData(platform::Data(body.begin(), body.end()), &error), c.accepted) << body;
    if (!c.accepted) {
      // Every rejection reports the prefix-length code.
      EXPECT_EQ(error.code(), kODCErrorPrefixLength) << body;
    }
  }
}

TEST(ConversionTaskTest, QueryValuesArePercentEncodedAndFirstLaunchRoundsUp) {
  vlx::test::TestEnvironment env;
  auto context = std::make_shared<ODCContext>(nullptr, platform::DispatchQueue::serial("t"), nullptr);
  // Spaces, `&`, `=` and parentheses must be percent-encoded so that they cannot split the query.
  context->bundleID = "com.example app&x=1";
  context->appVersion = "1.0 (2)";
  context->isSourceTOVK = false;
  ODCMatchValidator task(context);
  EXPECT_EQ(task.commonQueryParameters(),
            "version=1.1&bundle_id=com.example%20app%26x%3D1&app_version=1.0%20%282%29&sdk_version=odm-sdk-i-v2.1.0"
            "&retry_count=0&odm2_count=0&source=aaps");
  // 1699999980 is a whole minute: 28333333 × 60, plus one minute, gives 1700000040. 1700000001.9
  // truncates to 1700000001; /60 gives 28333333, and +1 then ×60 gives the same 1700000040.
  EXPECT_EQ(ODCCandidateFetcher::roundedFirstLaunch(1699999980.0), "1700000040");
  EXPECT_EQ(ODCCandidateFetcher::roundedFirstLaunch(1700000001.9), "1700000040");
}

}  // namespace
