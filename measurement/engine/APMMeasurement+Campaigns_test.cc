// Opened URLs, deep links and the deferred deep link through the engine: campaign events in the
// database, the campaign record in the next uploaded bundle (decoded by libprotobuf), the
// deferred deep-link request and answer against the local server, the app delegate's hand-off.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "measurement/api/APMAnalytics.h"
#include "measurement/base/APMUserDefaults.h"
#include "measurement/config/APMConsentSettingsUtil.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/engine/APMUploadTestSupport.h"
#include "measurement/reporters/APMDeferredDeepLink.h"
#include "platform/adservices/advertising.h"
#include "platform/core/deployment.h"
#include "platform/foundation/process_info.h"
#include "platform/uikit/application.h"
#include "platform/utilities/QPLAppEnvironmentUtil.h"

namespace {

using platform::Dictionary;
using platform::Object;
using vlx::test::HttpResponse;

// Fixed advertising identifier; the deferred deep-link test expects it back as rdid in the request
// query.
constexpr const char* kAdvertisingID = "6D1A4E0C-1B2C-4D5E-8F90-A1B2C3D4E5F6";

// Waits (real time) for monitor lines of the given codes, which end the exchanges that the
// network's own thread answers.
class CodeCounter {
 public:
  // The sink is registered for the counter's lifetime and removed in the destructor. Lines with
  // codes outside the set return before the lock is taken.
  explicit CodeCounter(std::set<int64_t> codes) : codes_(std::move(codes)) {
    token_ = APMMonitor::addTestSink([this](int64_t, int64_t code, const std::string&, const platform::Array&) {
      if (!codes_.count(code)) return;
      std::lock_guard<std::mutex> lock(mutex_);
      ++count_;
      changed_.notify_all();
    });
  }
  ~CodeCounter() { APMMonitor::removeTestSink(token_); }
  // Waits on real time, not the test clock, and returns false on timeout. The predicate stops
  // wake-ups that arrive before the count is reached.
  bool waitFor(size_t count, double seconds = 60) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return count_ >= count; });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  const std::set<int64_t> codes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t count_ = 0;
  uint64_t token_ = 0;
};

// The app's delegate: takes opened URLs when it implements the method.
class RecordingDelegate : public platform::UIApplicationDelegate {
 public:
  // implementsOpenURL sets what respondsToOpenURL reports. The engine checks it before calling
  // openURL, so a delegate built with false records nothing.
  explicit RecordingDelegate(bool implementsOpenURL) : implementsOpenURL_(implementsOpenURL) {}
  bool respondsToOpenURL() const override { return implementsOpenURL_; }
  bool openURL(platform::UIApplication&, const platform::URL& url, const Dictionary& options) override {
    opened.emplace_back(url.absoluteString(), options);
    return true;
  }
  std::vector<std::pair<std::string, Dictionary>> opened;

 private:
  const bool implementsOpenURL_;
};

// Flattens an uploaded event's parameters to strings. Parameters without a string value are
// written from their integer value, and a repeated name keeps the last one.
std::map<std::string, std::string> parameters(const apmpb::Event& event) {
  std::map<std::string, std::string> result;
  for (const auto& param : event.params()) {
    result[param.name()] = param.has_string_value() ? param.string_value() : std::to_string(param.int_value());
  }
  return result;
}

class CampaignTest : public apm_upload_test::UploadTest {
 protected:
  // With tracking authorised, uploads go to the analytics service's twin host.
  vlx::test::ScopedHostMap trackingHostMap_{server(), {platform::deployment::kAnalyticsTrackingAuthorizedHost}};

  // Sets an advertising identifier and authorised tracking, then moves the test clock past
  // adIDCacheTime. This makes the identity reread them instead of keeping its cached value.
  void authorizeTracking() {
    platform::ASIdentifierManager::sharedManager()->setAdvertisingIdentifier(kAdvertisingID);
    platform::ASIdentifierManager::sharedManager()->setAdvertisingTrackingEnabled(true);
    platform::ATTrackingManager::setTrackingAuthorizationStatus(3);
    const auto config = APMMeasurement::remoteConfig();
    ASSERT_TRUE(config && engine_ && engine_->identity()) << "the engine did not start";
    ASSERT_TRUE(fastForwardBy(config->adIDCacheTime() + 1));
    engine_->identity()->updateIdentifiersAndWait();
    ASSERT_TRUE(engine_->identity()->resettableDeviceID());
  }
  void open(const std::string& url, const Dictionary& extra = {},
            std::optional<platform::Number> click = std::nullopt) {
    // Calls the worker-queue handler directly, with the current time as the stored seconds and no
    // click time unless one is given.
    onWorker([&] { engine_->handleOpenURLOnWorkerQueue(url, click, platform::now(), extra); });
  }
  // Returns the first stored raw event with that name, or null.
  std::shared_ptr<APMEvent> storedEvent(const std::string& name) {
    for (const auto& raw : rawEvents()) {
      if (raw->rawEvent()->name() == name) return raw->rawEvent();
    }
    return nullptr;
  }
  std::optional<Object> userProperty(const std::string& name) {
    std::optional<Object> value;
    onWorker([&] {
      // Read on the worker queue like the engine's own database calls. A missing attribute leaves
      // the result empty.
      const auto stored = engine_->database()->userAttributeWithName(name, nullptr);
      if (stored && *stored) value = (*stored)->value()->value();
    });
    return value;
  }
  // The uploaded bundle that holds an event named `name`.
  std::optional<apmpb::MeasurementBundle> uploadedBundleWith(const std::string& name) {
    for (const auto& batch : uploads()) {
      for (const auto& bundle : batch.bundles()) {
        for (const auto& event : bundle.events()) {
          if (event.name() == name) return bundle;
        }
      }
    }
    return std::nullopt;
  }
};

// The URL repeats utm_source: the first value "news" wins and "ignored" is dropped. "+" and %21
// decode to "spring sale!", and "foo" is not kept because it is not a campaign parameter.
TEST_F(CampaignTest, AnOpenedURLBecomesTheCampaignEventAndTheNextBundleCarriesItsRecord) {
  ASSERT_NO_FATAL_FAILURE(authorizeTracking());
  const double openedAt = platform::now();
  open("myapp://promo/spring?utm_source=news&utm_medium=email&utm_campaign=spring+sale%21&vclid=V1&vbraid=B1"
       "&zub_source=zs&zub_k=kv&foo=bar&utm_source=ignored");

  const auto event = storedEvent("_cmp");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->origin(), "auto");
  EXPECT_DOUBLE_EQ(event->timestamp(), openedAt);
  EXPECT_EQ(plain(*event, "source"), Object("news"));
  EXPECT_EQ(plain(*event, "medium"), Object("email"));
  EXPECT_EQ(plain(*event, "campaign"), Object("spring sale!"));
  EXPECT_EQ(plain(*event, "vclid"), Object("V1"));
  EXPECT_EQ(plain(*event, "zub_k"), Object("kv"));
  EXPECT_FALSE(plain(*event, "foo"));
  EXPECT_EQ(userProperty("_vbraid"), Object("B1"));

  // Uploads the queued bundles so the campaign record can be checked in the decoded bundle.
  schedule();
  fireAlarmAndAwait();
  const auto bundle = uploadedBundleWith("_cmp");
  ASSERT_TRUE(bundle);
  ASSERT_TRUE(bundle->has_ad_campaign_info());
  const auto& info = bundle->ad_campaign_info();
  EXPECT_EQ(info.vclid(), "V1");
  EXPECT_EQ(info.vbraid(), "B1");
  EXPECT_EQ(info.zub_source(), "zs");
  EXPECT_EQ(info.timestamp(), platform::millisecondsFromSeconds(openedAt));
  // Both zub_ parameters are in the record, ordered by key: zub_k sorts before zub_source.
  ASSERT_EQ(info.deep_link_zub_params_size(), 2);
  EXPECT_EQ(info.deep_link_zub_params(0).key(), "zub_k");
  EXPECT_EQ(info.deep_link_zub_params(0).value(), "kv");
  EXPECT_EQ(info.deep_link_zub_params(1).key(), "zub_source");
  for (const auto& e : bundle->events()) {
    if (e.name() != "_cmp") continue;
    const auto params = parameters(e);
    EXPECT_EQ(params.at("source"), "news");
    // The default event parameters of "_cmp" leave the "zub_" ones out; the event's own stay.
    EXPECT_EQ(params.at("zub_source"), "zs");
  }
  bool hasVBRAID = false;
  for (const auto& property : bundle->user_attributes()) hasVBRAID |= property.name() == "_vbraid";
  EXPECT_TRUE(hasVBRAID);
}

// Without authorizeTracking there is no advertising identifier and no authorisation, so
// shouldAllowClickID refuses.
TEST_F(CampaignTest, WithoutTrackingClickIdentifiersAreDroppedAndNoRecordIsStored) {
  // No advertising identifier and no authorisation on iOS 14 or later.
  open("myapp://x?vclid=V&utm_source=s");
  const auto event = storedEvent("_cmp");
  ASSERT_TRUE(event);
  EXPECT_EQ(plain(*event, "source"), Object("s"));
  EXPECT_FALSE(plain(*event, "vclid"));
  EXPECT_FALSE(persisted()->adCampaignInfoBuffer());
  // Below iOS 14 click identifiers are allowed.
  QPLAppEnvironmentUtil::setSystemVersion("13.7");
  open("myapp://x?vclid=V2&utm_source=s");
  EXPECT_TRUE(persisted()->adCampaignInfoBuffer());
  QPLAppEnvironmentUtil::setSystemVersion("17.5");
}

TEST_F(CampaignTest, URLsWithoutACampaignLogAndWriteNothing) {
  // No query gives 23000, a query without the required parameters gives 23001, and an unparsable
  // string counts as an empty query.
  open("myapp://x");
  EXPECT_EQ(count(23000), 1u);
  open("myapp://x?utm_content=only");
  EXPECT_EQ(count(23001), 1u);
  open("not a url");
  EXPECT_EQ(count(23000), 2u);
  EXPECT_FALSE(storedEvent("_cmp"));
  EXPECT_FALSE(storedEvent("_cmpx"));
}

TEST_F(CampaignTest, AStoredLaunchLinkNumberMakesCmpxAndAnEarlierFirstOpenWins) {
  // The launch link of a first open: "_cc" 1 as a number names "_cmpx".
  persisted()->setFirstOpenTimestampMilliseconds(platform::millisecondsFromSeconds(platform::now()) + 5000);
  // The extra dictionary supplies the launch link's parameters, and 42 becomes click_timestamp.
  open("(not set)", {{"utm_source", Object("(not set)")}, {"utm_medium", Object("(not set)")}, {"_cc", Object::integer(1)}},
       platform::Number::int64(42));
  const auto event = storedEvent("_cmpx");
  ASSERT_TRUE(event);
  EXPECT_EQ(plain(*event, "source"), Object("(not set)"));
  EXPECT_EQ(plain(*event, "_cc"), Object::integer(1));
  EXPECT_EQ(plain(*event, "click_timestamp"), Object::integer(42));
  EXPECT_DOUBLE_EQ(event->timestamp(), persisted()->firstOpenTimestampMilliseconds() / 1000.0);
}

TEST_F(CampaignTest, TheFrontEndsURLEntriesReachTheEngineOffTheWorkerQueueOnly) {
  // Goes through the public front end, which posts to the worker queue; runUntilIdle waits for
  // that work.
  APMAnalytics::handleOpenURL(*platform::URL::parse("myapp://a?utm_source=front&utm_medium=end"));
  ASSERT_TRUE(runUntilIdle());
  const auto opened = storedEvent("_cmp");
  ASSERT_TRUE(opened);
  EXPECT_EQ(plain(*opened, "source"), Object("front"));

  // A universal link.
  APMAnalytics::handleUserActivity(platform::UserActivity(
      platform::kUserActivityTypeBrowsingWeb, platform::URL::parse("https://example.com/p?utm_source=web&utm_medium=u")));
  ASSERT_TRUE(runUntilIdle());
  size_t campaigns = 0;
  for (const auto& raw : rawEvents()) campaigns += raw->rawEvent()->name() == "_cmp";
  EXPECT_EQ(campaigns, 2u);

  // Called on the worker queue itself, the URL is dropped.
  onWorker([&] { engine_->handleNonFirstOpenEventURL("myapp://a?utm_source=worker", platform::now()); });
  EXPECT_EQ(count(23163), 1u);
  campaigns = 0;
  for (const auto& raw : rawEvents()) campaigns += raw->rawEvent()->name() == "_cmp";
  EXPECT_EQ(campaigns, 2u);
}

TEST_F(CampaignTest, DeepLinksFromUserActivities) {
  const auto url = platform::URL::parse("https://example.com/x");
  // Null, a handoff activity and a browsing activity without a URL all return nothing. Only the
  // last two log 23006, which gives the count of two.
  EXPECT_EQ(APMMeasurement::deepLinkFromUserActivity(nullptr), std::nullopt);
  EXPECT_EQ(count(23003), 1u);
  const platform::UserActivity browsing(platform::kUserActivityTypeBrowsingWeb, url);
  EXPECT_EQ(APMMeasurement::deepLinkFromUserActivity(&browsing)->absoluteString(), "https://example.com/x");
  const platform::UserActivity handoff("com.example.handoff", url);
  EXPECT_FALSE(APMMeasurement::deepLinkFromUserActivity(&handoff));
  const platform::UserActivity noURL(platform::kUserActivityTypeBrowsingWeb);
  EXPECT_FALSE(APMMeasurement::deepLinkFromUserActivity(&noURL));
  EXPECT_EQ(count(23006), 2u);
}

TEST_F(CampaignTest, TheServerSideTaggingDebugSwitch) {
  struct Case {
    std::string url;
    // The expected state after each URL in turn, because the preview headers carry over between
    // cases.
    std::optional<Dictionary> headers;  // after the URL
    int64_t monitorCode;                // 24006 on, 24007 off, 0 unchanged
  };
  // The cases run in order. A URL without the switch, or with value 2, keeps "K 1"; value 1
  // without a key clears it; value 0 clears it and turns the mode off.
  const Case cases[] = {
      {"myapp://x?sqtr_debug_enable=1&sqtr_preview_key=K%201", Dictionary{{"X-Qtr-Server-Preview", Object("K 1")}}, 24006},
      {"myapp://x?utm_source=s", Dictionary{{"X-Qtr-Server-Preview", Object("K 1")}}, 0},
      {"myapp://x?sqtr_debug_enable=2&sqtr_preview_key=L", Dictionary{{"X-Qtr-Server-Preview", Object("K 1")}}, 0},
      {"myapp://x?sqtr_debug_enable=1", std::nullopt, 24006},
      {"myapp://x?sqtr_debug_enable=1&sqtr_preview_key=M", Dictionary{{"X-Qtr-Server-Preview", Object("M")}}, 24006},
      {"myapp://x?sqtr_debug_enable=0&sqtr_preview_key=N", std::nullopt, 24007},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Clears the captured monitor lines so each case counts only its own codes.
    capture_.clear();
    APMMeasurement::handleSQTRDebugModeWithURL(*platform::URL::parse(c.url));
    EXPECT_EQ(APMMeasurement::SQTRPreviewHeaders(), c.headers);
    if (c.monitorCode) {
      EXPECT_GE(count(c.monitorCode), 1u);
    } else {
      EXPECT_EQ(count(24006) + count(24007), 0u);
    }
  }
}

// With a rollout of 0, only the debug switch sends the upload to the tagging server, which
// receives the preview key as a header. The analytics host receives nothing.
TEST_F(CampaignTest, TheDebugSwitchSendsUploadsToTheTaggingServerWithThePreviewHeader) {
  vlx::test::HttpServer tagging;
  vlx::test::ScopedHostMap taggingMap(tagging, {"https://tagging.shop.example"});
  env().setInfoPlistValue(kAPMSQTRUploadEnabledPlistKey, Object::boolean(true));
  apmpb::MeasurementConfig config;
  auto* sqtr = config.mutable_sqtr_setting();
  sqtr->set_upload_url("https://tagging.shop.example/collect");
  sqtr->set_rollout_percentage(0);  // nobody is in the rollout
  applyConfig(config);
  APMAnalytics::handleOpenURL(*platform::URL::parse("myapp://x?sqtr_debug_enable=1&sqtr_preview_key=PK"));
  ASSERT_TRUE(runUntilIdle());
  queue({"e"});
  schedule();
  fireAlarmAndAwait();
  ASSERT_EQ(tagging.requestCount(), 1u);
  EXPECT_EQ(tagging.requests()[0].header("X-Qtr-Server-Preview"), "PK");
  EXPECT_TRUE(uploads().empty());
  // Turns the switch off again because the preview headers live in a process-wide static and would
  // carry into later tests.
  APMMeasurement::handleSQTRDebugModeWithURL(*platform::URL::parse("myapp://x?sqtr_debug_enable=0"));
}

// A launch link stamped within attributionCacheTTLInterval survives switching collection off. One
// stamped more than that interval in the future is removed together with its timestamp.
TEST_F(CampaignTest, SwitchingCollectionOffDropsAnExpiredLaunchLinkOnly) {
  const auto defaults = APMUserDefaults::sharedUserDefaults();
  const double ttl = APMMeasurement::remoteConfig()->attributionCacheTTLInterval();
  defaults->setObject(Object("myapp://fresh"), kAPMDeepLinkKey);
  // The key literal matches kDeepLinkTimestampKey in the engine.
  defaults->setDouble(platform::now() - ttl + 10, "/vorlix/measurement/deep_link_timestamp_seconds");
  onWorker([&] { engine_->setEnabledOnWorkerQueue(false); });
  EXPECT_TRUE(defaults->objectForKey(kAPMDeepLinkKey));
  // Older than the cache time in either direction.
  defaults->setDouble(platform::now() + ttl + 10, "/vorlix/measurement/deep_link_timestamp_seconds");
  onWorker([&] { engine_->setEnabledOnWorkerQueue(false); });
  EXPECT_FALSE(defaults->objectForKey(kAPMDeepLinkKey));
  EXPECT_FALSE(defaults->objectForKey("/vorlix/measurement/deep_link_timestamp_seconds"));
}

// ---- The deferred deep link ----

class DeferredDeepLinkTest : public CampaignTest {
 protected:
  // answers_ counts the codes that end a deferred deep-link exchange: failure 23199, success
  // 23200, and the parser's empty-response and bad-JSON codes.
  DeferredDeepLinkTest()
      : adServicesMap_(server(), std::vector<std::string>{platform::deployment::kAdServicesHost}),
        answers_({23199, 23200, kAPMDeferredDeepLinkCodeEmptyResponse, kAPMDeferredDeepLinkCodeBadJSON}) {}
  void SetUp() override {
    // The Info.plist switch is set before the base SetUp starts the engine, so the engine sees it
    // from the start.
    env().setInfoPlistValue(kAPMDeferredDeepLinkPlistKey, Object::boolean(true));
    ASSERT_NO_FATAL_FAILURE(CampaignTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(authorizeTracking());
    delegate_ = std::make_shared<RecordingDelegate>(true);
    platform::UIApplication::shared()->setDelegate(delegate_);
  }
  // Clears the delegate because the shared application outlives the fixture.
  void TearDown() override { platform::UIApplication::shared()->setDelegate(nullptr); }
  bool allowed() {
    bool answer = false;
    onWorker([&] { answer = engine_->shouldAllowRequestDeferredDeepLink(); });
    return answer;
  }
  // Sends the request and waits for its answer to be handled.
  void request() {
    // Taking the count first lets waitFor wait for exactly one more answer, whatever this test
    // logged before.
    const size_t before = answers_.count();
    onWorker([&] { engine_->requestDeferredDeepLink(); });
    ASSERT_TRUE(answers_.waitFor(before + 1));
    // After the answer is logged, runUntilIdle lets the main-queue delegate call and the
    // worker-queue campaign event run.
    ASSERT_TRUE(runUntilIdle());
  }
  std::vector<vlx::test::HttpRequest> deepLinkRequests() { return requestsTo(kAPMDeferredDeepLinkPath); }

  vlx::test::ScopedHostMap adServicesMap_;
  CodeCounter answers_;
  std::shared_ptr<RecordingDelegate> delegate_;
};

// The answer's timestamp string reaches the delegate in its options. vclid and vbraid reach the
// "_cmp" event, which also carries "_cis" set to "ddp".
TEST_F(DeferredDeepLinkTest, TheAnswersLinkGoesToTheAppDelegateAndBecomesTheCampaign) {
  server().enqueue(kAPMDeferredDeepLinkPath,
                   HttpResponse::withStatus(200, R"({"deeplink":"myapp://deferred?utm_source=ads&utm_medium=cpc",)"
                                                 R"("timestamp":"1700000000","vclid":"DV","vbraid":"DB"})"));
  ASSERT_TRUE(allowed());
  const double sentAt = platform::now();
  request();

  const auto requests = deepLinkRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The consent items as the consent state gives them (their forms are the request builder's own
  // tests).
  APMDeferredDeepLinkRequest expected;
  // Builds the expected URL from the same consent state, so only the query part needs comparing.
  expected.libraryVersion = APMIdentity::varErivuzororuLibraryVersion();
  expected.advertisingID = kAdvertisingID;
  expected.bundleID = "com.vorlix.tests";
  expected.consentSignals = APMConsentSettingsUtil::consentSignals();
  expected.dmaRegion = APMMeasurement::remoteConfig()->isDMARegion();
  expected.adUserDataDenied = APMConsentSettingsUtil::isAdUserDataDenied();
  expected.corePlatformServices = APMMeasurement::remoteConfig()->corePlatformServices();
  expected.adPersonalization = APMConsentSettingsUtil::adPersonalization();
  const std::string expectedURL = *APMDeferredDeepLinkRequestURL(expected);
  EXPECT_EQ("?" + requests[0].query, expectedURL.substr(expectedURL.find('?')));
  // rfind from position 0 checks that the query starts with the fixed fields, including retry=0
  // for a first attempt.
  EXPECT_EQ(requests[0].query.rfind(std::string("sdk_version=") +
                                        std::to_string(APMIdentity::varErivuzororuLibraryVersion()) + "&rdid=" +
                                        kAdvertisingID + "&id_type=idfa&bundleid=com.vorlix.tests&retry=0&",
                                    0),
            0u);
  EXPECT_EQ(persisted()->deferredDeepLinkRetrievalComplete(), platform::Number::int64(0));
  EXPECT_EQ(count(23200), 1u);

  ASSERT_EQ(delegate_->opened.size(), 1u);
  EXPECT_EQ(delegate_->opened[0].first, "myapp://deferred?utm_source=ads&utm_medium=cpc");
  EXPECT_EQ(Object(delegate_->opened[0].second), Object(Dictionary{{"timestamp", Object("1700000000")}}));

  const auto event = storedEvent("_cmp");
  ASSERT_TRUE(event);
  EXPECT_EQ(plain(*event, "source"), Object("ads"));
  EXPECT_EQ(plain(*event, "medium"), Object("cpc"));
  EXPECT_EQ(plain(*event, "_cis"), Object("ddp"));
  EXPECT_EQ(plain(*event, "vclid"), Object("DV"));
  EXPECT_EQ(plain(*event, "vbraid"), Object("DB"));
  EXPECT_DOUBLE_EQ(event->timestamp(), sentAt);
  EXPECT_EQ(userProperty("_vbraid"), Object("DB"));

  // Answered once: the next start does not ask again.
  EXPECT_FALSE(allowed());
  EXPECT_EQ(count(23194), 1u);
}

// Tracking is withdrawn before the request, and the gate is not consulted, so the request still
// goes out. The answer's numeric vclid must then be dropped by the click-ID check.
TEST_F(DeferredDeepLinkTest, ANumericClickIDFromTheAnswerNeverBypassesThePermission) {
  // Tracking withdrawn: no advertising identifier any more.
  platform::ATTrackingManager::setTrackingAuthorizationStatus(2);
  platform::ASIdentifierManager::sharedManager()->setAdvertisingIdentifier(platform::kZeroAdvertisingIdentifier);
  ASSERT_TRUE(fastForwardBy(APMMeasurement::remoteConfig()->adIDCacheTime() + 1));
  engine_->identity()->updateIdentifiersAndWait();
  server().enqueue(kAPMDeferredDeepLinkPath,
                   HttpResponse::withStatus(200, R"({"deeplink":"myapp://d?utm_source=ads","vclid":12345})"));
  request();
  const auto event = storedEvent("_cmp");
  ASSERT_TRUE(event);
  EXPECT_FALSE(plain(*event, "vclid"));
  EXPECT_FALSE(persisted()->adCampaignInfoBuffer());
}

TEST_F(DeferredDeepLinkTest, AnEmptyAnswerCompletesTheLookupWithoutAnEvent) {
  // A 204 marks the lookup complete with 0, logs the empty-response code, calls no delegate and
  // clears the pending flag.
  server().enqueue(kAPMDeferredDeepLinkPath, HttpResponse::withStatus(204));
  request();
  EXPECT_EQ(persisted()->deferredDeepLinkRetrievalComplete(), platform::Number::int64(0));
  EXPECT_EQ(count(kAPMDeferredDeepLinkCodeEmptyResponse), 1u);
  EXPECT_TRUE(delegate_->opened.empty());
  EXPECT_FALSE(storedEvent("_cmp"));
  EXPECT_FALSE(engine_->isNetworkRequestPending());
}

TEST_F(DeferredDeepLinkTest, FailuresCountUntilTheRetryLimitEndsTheLookup) {
  // With a limit of 2, two 500 answers raise the count to 2. The third gate check then logs 23195
  // and stores 1.
  setSettings({{"measurement.ddl.retry_count", Object("2")}});
  server().setDefaultResponse(HttpResponse::withStatus(500));
  ASSERT_TRUE(allowed());
  request();
  EXPECT_EQ(count(23199), 1u);
  EXPECT_EQ(persisted()->deferredDeepLinkRetryCount(), 1);
  EXPECT_FALSE(persisted()->deferredDeepLinkRetrievalComplete());
  ASSERT_TRUE(allowed());
  request();
  EXPECT_EQ(persisted()->deferredDeepLinkRetryCount(), 2);
  // The retry count travels with the request.
  const auto requests = deepLinkRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].query.find("&retry=1&"), std::string::npos);
  EXPECT_FALSE(allowed());
  EXPECT_EQ(count(23195), 1u);
  EXPECT_EQ(persisted()->deferredDeepLinkRetrievalComplete(), platform::Number::int64(1));
  EXPECT_FALSE(storedEvent("_cmp"));
}

TEST_F(DeferredDeepLinkTest, ADelegateWithoutOpenURLGetsNothingAndNothingIsAttributed) {
  // This delegate does not implement openURL, so 23204 is logged and no campaign is recorded.
  delegate_ = std::make_shared<RecordingDelegate>(false);
  platform::UIApplication::shared()->setDelegate(delegate_);
  server().enqueue(kAPMDeferredDeepLinkPath, HttpResponse::withStatus(200, R"({"deeplink":"myapp://d?utm_source=ads"})"));
  request();
  EXPECT_EQ(count(23204), 1u);
  EXPECT_FALSE(storedEvent("_cmp"));
}

TEST_F(DeferredDeepLinkTest, TheGate) {
  struct Case {
    std::string name;
    std::function<void()> change;
    int64_t code;  // 0: none
  };
  // Each case changes one condition and expects the gate to refuse with its code, or silently for
  // the Info.plist cases, and never log 23197. The loop then restores every condition and expects
  // the gate to allow again.
  const Case cases[] = {
      {"remote switch off", [&] { setSettings({{"measurement.ddl.enabled", Object("0")}}); }, 23193},
      {"Info.plist switch missing", [&] { env().removeInfoPlistValue(kAPMDeferredDeepLinkPlistKey); }, 0},
      {"Info.plist switch a string", [&] { env().setInfoPlistValue(kAPMDeferredDeepLinkPlistKey, Object("YES")); }, 0},
      {"ad storage denied",
       [&] { APMConsentSettingsUtil::setConsentSettings(Dictionary{{"ad_storage", Object("denied")}}); }, 23252},
      {"limited ad tracking (no advertising identifier on iOS 14 or later)",
       [&] {
         platform::ATTrackingManager::setTrackingAuthorizationStatus(2);
         platform::ASIdentifierManager::sharedManager()->setAdvertisingIdentifier(platform::kZeroAdvertisingIdentifier);
         ASSERT_TRUE(fastForwardBy(APMMeasurement::remoteConfig()->adIDCacheTime() + 1));
         engine_->identity()->updateIdentifiersAndWait();
       },
       23196},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    c.change();
    EXPECT_FALSE(allowed());
    if (c.code) {
      EXPECT_EQ(count(c.code), 1u);
    }
    EXPECT_EQ(count(23197), 0u);
    // Back to the allowing state for the next case.
    setSettings({});
    env().setInfoPlistValue(kAPMDeferredDeepLinkPlistKey, Object::boolean(true));
    APMConsentSettingsUtil::setConsentSettings(Dictionary{{"ad_storage", Object("granted")}});
    platform::ATTrackingManager::setTrackingAuthorizationStatus(3);
    platform::ASIdentifierManager::sharedManager()->setAdvertisingIdentifier(kAdvertisingID);
    ASSERT_TRUE(fastForwardBy(APMMeasurement::remoteConfig()->adIDCacheTime() + 1));
    engine_->identity()->updateIdentifiersAndWait();
    capture_.clear();
    EXPECT_TRUE(allowed());
    EXPECT_EQ(count(23197), 1u);
  }
}

TEST_F(DeferredDeepLinkTest, AtStartAnExpiredConfigurationSendsTheRequestAfterItsFetch) {
  // The stored configuration has expired by the next launch: the request waits for its fetch.
  onWorker([&] { ASSERT_TRUE(engine_->database()->updateRemoteConfigSuccessfulTimestamp(0, nullptr)); });
  relaunch();
  server().enqueue(kAPMDeferredDeepLinkPath, HttpResponse::withStatus(204));
  server().setDefaultResponse(HttpResponse::withStatus(304));
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(engine_->shouldRequestDeferredDeepLinkAfterConfigFetch());
  EXPECT_TRUE(deepLinkRequests().empty());
  const size_t before = answers_.count();
  onWorker([&] { engine_->fetchRemoteConfig(); });
  ASSERT_TRUE(answers_.waitFor(before + 1));
  ASSERT_TRUE(runUntilIdle());
  EXPECT_FALSE(engine_->shouldRequestDeferredDeepLinkAfterConfigFetch());
  EXPECT_EQ(deepLinkRequests().size(), 1u);
  EXPECT_EQ(persisted()->deferredDeepLinkRetrievalComplete(), platform::Number::int64(0));
}

}  // namespace
