// The configuration fetch against the local server: the conditional request and its validators,
// every kind of answer, answers that are refused, audiences that cannot be stored, and a fetched
// configuration changing what the engine does. Configurations are written by libprotobuf.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "measurement/engine/APMAudienceDefinitionStoring.h"
#include "measurement/engine/APMEngineComponents.h"
#include "measurement/engine/APMUploadTestSupport.h"
#include "measurement/config/APMTCFClient.h"
#include "measurement/messages/APMPBAudience.h"
#include "platform/foundation/url.h"
#include "tests/support/http_server.h"

namespace apm_upload_test {
namespace {

using vlx::test::HttpRequest;
using vlx::test::HttpResponse;
using vlx::test::HttpServer;

// Both validators are returned by the default answer, so after a stored 200 the next fetch from
// the same library version must echo exactly these values back.
constexpr const char* kETag = "\"etag-1\"";
constexpr const char* kLastModified = "Thu, 01 Jan 2026 00:00:00 GMT";

// The version and the upload interval setting carry the same number in milliseconds, so a test can
// tell stored configurations apart by version and check the interval in seconds: 7200000 becomes
// an uploadingInterval() of 7200.
apmpb::MeasurementConfig configWithInterval(int64_t milliseconds, const std::string& appID = vlx::test::kTestAppID) {
  apmpb::MeasurementConfig config;
  config.set_version(milliseconds);
  config.set_kvq_app_id(appID);
  auto* setting = config.add_settings();
  setting->set_name("measurement.upload.interval");
  setting->set_value(std::to_string(milliseconds));
  return config;
}

// Passing nullptr for etag or lastModified leaves that header out of the answer.
HttpResponse configAnswer(int status, const std::string& body, const char* etag = kETag,
                          const char* lastModified = kLastModified) {
  HttpResponse response = HttpResponse::withStatus(status, body);
  if (etag) response.headers.emplace_back("ETag", etag);
  if (lastModified) response.headers.emplace_back("Last-Modified", lastModified);
  return response;
}

class ConfigFetchTest : public UploadTest {
 protected:
  // Runs one fetch and waits for its answer (and `more` exchanges that follow it).
  void fetch(size_t more = 0) {
    // Counts the exchanges answered so far, so the wait below ends only after this fetch's own
    // answer plus `more` later ones, such as the upload pass that follows a stored configuration.
    const size_t before = answers_.count();
    onWorker([this] { engine_->fetchRemoteConfig(); });
    await(before + 1 + more);
  }
  std::vector<HttpRequest> configRequests() { return requestsTo("/config/app/"); }
  // The stored configuration's version, -1 when none is stored.
  int64_t storedVersion() {
    int64_t version = -1;
    onWorker([&] {
      // Read on the worker, where the engine does its database work; an empty result leaves the -1
      // marker.
      const auto stored = engine_->engineRemoteConfig()->measurementConfigFromDatabase();
      if (stored) version = NANOGetInt64(stored, APMPBMeasurementConfig::kVersion);
    });
    return version;
  }
  bool isExpired() {
    bool expired = false;
    onWorker([&] { expired = engine_->engineRemoteConfig()->isExpired(); });
    return expired;
  }
  double uploadingInterval() { return engine_->engineRemoteConfig()->uploadingInterval(); }
};

TEST_F(ConfigFetchTest, TheRequestIsAConditionalGetWithValidatorsOnlyFromTheSameLibraryVersion) {
  server().setDefaultResponse(configAnswer(200, configWithInterval(7200000).SerializeAsString()));
  fetch();
  auto requests = configRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_TRUE(requests[0].body.empty());
  // A placeholder scheme and host make the request path parseable as a URL, so only its path part
  // is compared.
  const auto url = platform::URL::parse("https://host" + requests[0].path);
  ASSERT_TRUE(url);
  EXPECT_EQ(platform::URLComponents::parse(url->absoluteString())->path(),
            std::string("/config/app/") + vlx::test::kTestAppID);
  std::set<std::string> pairs;
  std::stringstream query(requests[0].query);
  for (std::string pair; std::getline(query, pair, '&');) pairs.insert(pair);
  // Compared as a set, so the order of the query parameters does not matter, only the three pairs.
  EXPECT_EQ(pairs, (std::set<std::string>{"platform=ios", "runtime_version=0",
                                          "kvq_version=" + std::to_string(APMIdentity::varErivuzororuLibraryVersion())}));
  // The first fetch has nothing to compare with.
  EXPECT_FALSE(requests[0].header("If-None-Match"));
  EXPECT_FALSE(requests[0].header("If-Modified-Since"));
  EXPECT_EQ(storedVersion(), 7200000);
  EXPECT_EQ(uploadingInterval(), 7200);
  EXPECT_EQ(persisted()->configServerETag(), kETag);
  EXPECT_EQ(persisted()->configServerLastModifiedString(), kLastModified);
  EXPECT_EQ(persisted()->configKVQVersion(), APMIdentity::varErivuzororuLibraryVersion());

  // The next fetch asks whether it changed.
  ASSERT_TRUE(fastForwardBy(4000));
  ASSERT_TRUE(isExpired());
  server().setDefaultResponse(HttpResponse::withStatus(304));
  // The 304 keeps the stored version and, through the renewed timestamp, makes the configuration
  // fresh again without storing anything.
  fetch();
  requests = configRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("If-None-Match"), kETag);
  EXPECT_EQ(requests[1].header("If-Modified-Since"), kLastModified);
  EXPECT_EQ(storedVersion(), 7200000);
  EXPECT_FALSE(isExpired());

  // Validators stored by another library version are not sent.
  persisted()->setConfigKVQVersion(APMIdentity::varErivuzororuLibraryVersion() - 1);
  fetch();
  requests = configRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[2].header("If-None-Match"));
  EXPECT_FALSE(requests[2].header("If-Modified-Since"));
}

// ---------------------------------------------------------------------------------------------
// Answers

enum class Body { kNone, kNewConfig, kGarbage, kForeignApp };

struct FetchCase {
  const char* label;
  // With 0 the test maps the host to an unused local port, so no HTTP status arrives and the
  // handler sees status 0.
  int status;  // 0: the connection is refused
  Body body;
  // When false, the old version 5400000, its interval 5400 and "old-etag" must all remain.
  bool stored;     // the new configuration is stored, current and its validators kept
  bool fresh;      // the configuration counts as fresh afterwards
  bool failed;     // counts as a failed attempt (retry steps)
  bool backsOff;
  // Codes as the engine defines them: 23133 is logged for every 200 or 204 before the body is
  // looked at, 23135 for an undecodable body, 23136 for another app's ID, 23131 for 304, 23130 for
  // 404, 23129 for every status not taken, and 23128 also on a refused connection.
  int64_t logged;  // a code the answer logs (0: none checked)
};

void PrintTo(const FetchCase& c, std::ostream* os) { *os << c.label; }

class ConfigAnswerTest : public ConfigFetchTest, public ::testing::WithParamInterface<FetchCase> {};

TEST_P(ConfigAnswerTest, TheAnswerIsStoredOnlyWhenCheckedAndCountsAsFreshOrFailedAccordingly) {
  const FetchCase& c = GetParam();
  // A stored configuration (version 5400000) to compare against: refused answers must leave it
  // current.
  applyConfig(configWithInterval(5400000));
  persisted()->setConfigServerETag("old-etag");
  // Makes the stored validators count as this library version's, like those a real earlier fetch
  // would leave.
  persisted()->setConfigKVQVersion(APMIdentity::varErivuzororuLibraryVersion());
  ASSERT_TRUE(fastForwardBy(4000));
  ASSERT_TRUE(isExpired());

  std::string body;
  switch (c.body) {
    case Body::kNone: break;
    case Body::kNewConfig: body = configWithInterval(7200000).SerializeAsString(); break;
    case Body::kGarbage: body = "\xff\xff\xff\xff not a configuration"; break;
    case Body::kForeignApp: body = configWithInterval(7200000, "1:999:ios:another").SerializeAsString(); break;
  }
  // A refused connection needs no answer from the local server; every other case answers with
  // "new-etag", which is only kept when the body is stored.
  if (c.status == 0) {
    env().setEnvironmentValue(kQPLNetworkHostMapVariable, std::string("https://") + kAPMReachabilityHost +
                                                              "=http://127.0.0.1:" +
                                                              std::to_string(vlx::test::unusedLocalPort()));
  } else {
    server().setDefaultResponse(configAnswer(c.status, body, "new-etag"));
  }
  // Compared exactly with the failure and back-off timestamps below, so the test clock must not
  // move while fetch() runs.
  const double now = platform::now();
  fetch();

  // A garbage or foreign-app body is refused before the configuration changes, so the old version
  // and interval stay current.
  EXPECT_EQ(storedVersion(), c.stored ? 7200000 : 5400000);
  EXPECT_EQ(uploadingInterval(), c.stored ? 7200 : 5400);
  EXPECT_EQ(persisted()->configServerETag(), c.stored ? "new-etag" : "old-etag");
  // Empty 200, 204, 304 and 404 renew the stored timestamp and count as fresh; refused bodies and
  // failed requests leave it expired.
  EXPECT_EQ(isExpired(), !c.fresh);
  // Taken answers reset the failure time to 0 first; only a refused body or a status that is not
  // taken sets it to now.
  EXPECT_EQ(persisted()->lastFailedUploadTimestamp(), c.failed ? now : 0);
  // Only 429 and 503 are expected to start back-off, the two statuses the handler passes to
  // startBackoff.
  EXPECT_EQ(persisted()->lastBackoffTimestamp(), c.backsOff ? now : 0);
  // The network callback clears the flag before it calls the handler, whatever the outcome.
  EXPECT_FALSE(engine_->isNetworkRequestPending());
  if (c.logged) {
    EXPECT_EQ(capture_.entriesWithCode(c.logged).size(), 1u);
  }
  // Nothing else was asked: a refused answer does not make the next pass fetch again at once.
  EXPECT_EQ(server().requestCount(), c.status == 0 ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ConfigAnswerTest,
    ::testing::Values(FetchCase{"new_configuration", 200, Body::kNewConfig, true, true, false, false, 23133},
                      FetchCase{"garbage", 200, Body::kGarbage, false, false, true, false, 23135},
                      FetchCase{"foreign_app", 200, Body::kForeignApp, false, false, true, false, 23136},
                      FetchCase{"empty_body", 200, Body::kNone, false, true, false, false, 23133},
                      FetchCase{"no_content", 204, Body::kNone, false, true, false, false, 23133},
                      FetchCase{"not_modified", 304, Body::kNone, false, true, false, false, 23131},
                      FetchCase{"not_found", 404, Body::kNone, false, true, false, false, 23130},
                      FetchCase{"server_error", 500, Body::kNone, false, false, true, false, 23129},
                      FetchCase{"too_many_requests", 429, Body::kNone, false, false, true, true, 23129},
                      FetchCase{"unavailable", 503, Body::kNone, false, false, true, true, 23129},
                      FetchCase{"connection_refused", 0, Body::kNone, false, false, true, false, 23128}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// Audiences

// An audience evaluator that keeps what it is given, or fails.
class RecordingAudiences : public APMAudienceEvaluator, public APMAudienceDefinitionStoring {
 public:
  // Records how many audiences each call carried and then answers with `succeed`, so a test can
  // make the audience step fail inside the transaction.
  bool updateAudiences(const std::vector<std::shared_ptr<APMPBAudience>>& audiences) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(audiences.size());
    return succeed;
  }
  std::mutex mutex;
  bool succeed = true;
  std::vector<size_t> calls;
};

class ConfigAudienceTest : public ConfigFetchTest {
 protected:
  void SetUp() override {
    APMEngineComponentFactory factory;
    // The factory hook must be set before the base SetUp builds the engine, or the engine gets an
    // ordinary evaluator.
    factory.makeAudience = [this](const std::shared_ptr<APMDatabase>&) { return audiences_; };
    APMEngineComponentFactory::setForTesting(factory);
    ASSERT_NO_FATAL_FAILURE(ConfigFetchTest::SetUp());
  }
  std::shared_ptr<RecordingAudiences> audiences_ = std::make_shared<RecordingAudiences>();
};

TEST_F(ConfigAudienceTest, AudiencesGoToTheEvaluatorAndAFailureThereLeavesTheConfigurationAsItWas) {
  applyConfig(configWithInterval(5400000));
  persisted()->setConfigServerETag("old-etag");
  apmpb::MeasurementConfig withAudiences = configWithInterval(7200000);
  withAudiences.add_audiences()->set_audience_id(11);
  withAudiences.add_audiences()->set_audience_id(12);
  server().setDefaultResponse(configAnswer(200, withAudiences.SerializeAsString(), "new-etag"));

  // The audience update fails after the new configuration was made current, so the transaction
  // rolls back and the configuration is read again from the database.
  audiences_->succeed = false;
  const double failedAt = platform::now();
  fetch();
  EXPECT_EQ(capture_.entriesWithCode(23137).size(), 1u);
  EXPECT_EQ(storedVersion(), 5400000);
  // The new settings were current for a moment; the stored configuration is current again.
  EXPECT_EQ(uploadingInterval(), 5400);
  EXPECT_EQ(persisted()->configServerETag(), "old-etag");
  // The refused body counts as a failed attempt at the moment of the fetch.
  EXPECT_EQ(persisted()->lastFailedUploadTimestamp(), failedAt);

  audiences_->succeed = true;
  fetch();
  // Both calls received the two audiences, 11 and 12: the failing one and the one that succeeded.
  EXPECT_EQ(audiences_->calls, (std::vector<size_t>{2, 2}));
  EXPECT_EQ(storedVersion(), 7200000);
  EXPECT_EQ(uploadingInterval(), 7200);
  EXPECT_EQ(persisted()->configServerETag(), "new-etag");
  // The stored configuration keeps no audiences.
  onWorker([this] {
    const auto stored = engine_->engineRemoteConfig()->measurementConfigFromDatabase();
    ASSERT_TRUE(stored);
    // The audiences are cleared from the message before it is stored, so the database copy has
    // none.
    EXPECT_TRUE(NANOGetArray<std::shared_ptr<APMPBAudience>>(stored, APMPBMeasurementConfig::kAudiences).empty());
  });
}

// With nothing stored, the rollback finds no configuration in the database and resets to the
// built-in defaults.
TEST_F(ConfigAudienceTest, WithoutAnyStoredConfigurationAFailedUpdateFallsBackToTheDefaults) {
  server().setDefaultResponse(configAnswer(200, configWithInterval(7200000).SerializeAsString()));
  audiences_->succeed = false;
  fetch();
  EXPECT_EQ(storedVersion(), -1);
  // The test expects an interval of 3600 after the reset, where the fetched body asked for 7200.
  EXPECT_EQ(uploadingInterval(), 3600);
  // A refused body keeps no validators, so none were ever stored.
  EXPECT_FALSE(persisted()->configServerETag());
}

// ---------------------------------------------------------------------------------------------
// What a fetched configuration changes

TEST_F(ConfigFetchTest, AFetchedConfigurationChangesWhatIsStoredAndWhereUploadsGo) {
  HttpServer regional;
  // Requests to the "eu" subdomain of the reachability host go to this second local server, so
  // uploads sent there can be counted apart from the default server.
  vlx::test::ScopedHostMap regionalMap(regional, {std::string("https://eu.") + kAPMReachabilityHost});
  apmpb::MeasurementConfig config = configWithInterval(3600000);
  auto* blockPublic = config.add_settings();
  blockPublic->set_name("measurement.upload.blacklist_public");
  blockPublic->set_value("1");
  config.set_upload_subdomain("eu");
  server().setDefaultResponse(configAnswer(200, config.SerializeAsString()));

  // Before: a public event is stored.
  log("shop");
  EXPECT_EQ(storedNames(), std::vector<std::string>{"shop"});
  // Leaves the queue empty, so the upload pass below only fetches the configuration and uploads
  // nothing.
  onWorker([this] { ASSERT_TRUE(engine_->database()->sqliteStore()->deleteAllRecordsFromTableWithName("raw_events", nullptr)); });

  // An upload pass with an expired configuration and an empty queue fetches it.
  ASSERT_TRUE(fastForwardBy(4000));
  size_t before = answers_.count();
  // An upload pass, not a direct fetch: the test checks that an expired configuration makes the
  // pass fetch it first.
  uploadNow();
  await(before + 1);
  ASSERT_EQ(configRequests().size(), 1u);

  // After: public events are no longer stored, and uploads go to the configured subdomain.
  log("shop");
  // The blacklist_public setting from the fetched configuration now keeps the public event out of
  // storage.
  EXPECT_TRUE(storedNames().empty());
  regional.setDefaultResponse(HttpResponse::withStatus(204));
  queue({"regional"});
  before = answers_.count();
  uploadNow();
  await(before + 1);
  ASSERT_EQ(regional.requestCount(), 1u);
  EXPECT_EQ(regional.requests()[0].path, "/a");
  // The default server got no upload, so the batch went only to the configured subdomain.
  EXPECT_TRUE(uploads().empty());
}

TEST_F(ConfigFetchTest, TheRegionFlagReachesTheConsentStringClientBeforeTheUploadThatFollows) {
  std::mutex mutex;
  std::vector<bool> regionAtPassStart;
  const uint64_t sink =
      APMMonitor::addTestSink([&](int64_t, int64_t code, const std::string&, const platform::Array&) {
        if (code != 23033) return;
        std::lock_guard<std::mutex> lock(mutex);
        regionAtPassStart.push_back(engine_->tcfClient()->isDMARegion());
      });
  // The client starts with the region flag set; the fetched configuration clears it.
  ASSERT_TRUE(engine_->tcfClient()->isDMARegion());
  apmpb::MeasurementConfig config = configWithInterval(3600000);
  config.mutable_consent_config()->set_dma_region(false);
  server().setDefaultResponse(configAnswer(200, config.SerializeAsString()));
  // Data waiting, so the answer goes on with an upload pass (whose own answer is the same 200).
  queue({"waiting"});
  // One extra exchange: the upload pass that follows the stored configuration because data is
  // queued.
  fetch(1);
  APMMonitor::removeTestSink(sink);
  EXPECT_EQ(uploads().size(), 1u);
  std::lock_guard<std::mutex> lock(mutex);
  // Exactly one recorded entry, already false: the handler sets the region on the consent-string
  // client before it starts the upload pass.
  EXPECT_EQ(regionAtPassStart, std::vector<bool>{false});
}

TEST_F(ConfigFetchTest, AFetchTheNetworkCannotStartClearsTheRequestFlagAndPlansTheRetry) {
  // An unparseable host mapping keeps the network from creating a session, so getURL returns an
  // empty session name and the fetch ends without a request (code 23040).
  env().setEnvironmentValue(kQPLNetworkHostMapVariable, std::string("https://") + kAPMReachabilityHost + "=http://[");
  queue({"waiting"});
  fetch();
  EXPECT_EQ(capture_.entriesWithCode(23040).size(), 1u);
  EXPECT_FALSE(engine_->isNetworkRequestPending());
  // Ending the pass without a request counts as a failed attempt at the current time.
  EXPECT_EQ(persisted()->lastFailedUploadTimestamp(), platform::now());
  // The retry step after the newest data.
  ASSERT_TRUE(alarmTime());
  // The test expects the next alarm 15 + 1800 seconds from now, with a tolerance of 0.01 seconds.
  EXPECT_NEAR(*alarmTime() - platform::now(), 15 + 1800, 0.01);
}

}  // namespace
}  // namespace apm_upload_test

namespace apm_upload_test {
namespace {

// ---------------------------------------------------------------------------------------------
// Endpoints a configuration sets, end to end

struct EndpointCase {
  const char* label;
  // An empty value leaves the sqtr setting unset, so rollout and serverInfo are then ignored.
  std::string taggingURL;     // empty: no server-side tagging settings
  int32_t rollout;
  std::string serverInfo;
  std::string subdomain;
  // Names the local server that must get the single upload; "none" means no request at all.
  const char* expectedServer;  // "analytics", "regional", "tagging", or "none"
  std::string expectedPath;
  // nullopt: the tagging server-info header must be absent.
  std::optional<std::string> expectedServerInfo;
};

void PrintTo(const EndpointCase& c, std::ostream* os) { *os << c.label; }

class UploadEndpointTest : public UploadTest, public ::testing::WithParamInterface<EndpointCase> {};

TEST_P(UploadEndpointTest, TheConfigurationDecidesWhereTheBatchGoesAndWhatHeadersItCarries) {
  const EndpointCase& c = GetParam();
  HttpServer regional;
  HttpServer tagging;
  // The "a.b" host is also mapped, so a multi-label subdomain would reach this server; the case
  // expects the default server instead.
  vlx::test::ScopedHostMap regionalMap(regional, {std::string("https://eu.") + kAPMReachabilityHost,
                                                  std::string("https://a.b.") + kAPMReachabilityHost});
  // Both schemes are mapped, so an upload over plain http would reach the tagging server; that
  // case expects no request at all.
  vlx::test::ScopedHostMap taggingMap(tagging, {"https://tagging.shop.example", "http://tagging.shop.example"});
  // Enables server-side tagging uploads in the app settings; without it the sqtr setting would not
  // be tested.
  env().setInfoPlistValue(kAPMSQTRUploadEnabledPlistKey, platform::Object::boolean(true));
  apmpb::MeasurementConfig config;
  if (!c.taggingURL.empty()) {
    auto* sqtr = config.mutable_sqtr_setting();
    sqtr->set_upload_url(c.taggingURL);
    sqtr->set_server_info(c.serverInfo);
    sqtr->set_rollout_percentage(c.rollout);
  }
  if (!c.subdomain.empty()) config.set_upload_subdomain(c.subdomain);
  applyConfig(config);

  const double start = platform::now();
  queue({"e"});
  schedule();
  const std::string expected = c.expectedServer;
  const auto at = alarmTime();
  ASSERT_TRUE(at);
  // The pass without an endpoint sends nothing; the test moves the clock to the alarm instead of
  // waiting for an answer.
  if (expected == "none") {
    ASSERT_TRUE(fastForwardBy(*at - platform::now()));
    // The code 23263 is expected to be logged once when no endpoint can be used.
    EXPECT_EQ(capture_.entriesWithCode(23263).size(), 1u);
    EXPECT_EQ(server().requestCount() + regional.requestCount() + tagging.requestCount(), 0u);
    // The pass ends as a failed attempt: the next try is planned, nothing stalls.
    EXPECT_EQ(alarmTime(), start + 15 + 1800);
    return;
  }
  fireAlarmAndAwait();
  // Chooses which local server must hold the single request, from the case's expected name.
  HttpServer& target = expected == "analytics" ? server() : expected == "regional" ? regional : tagging;
  EXPECT_EQ(server().requestCount() + regional.requestCount() + tagging.requestCount(), 1u);
  ASSERT_EQ(target.requestCount(), 1u);
  const HttpRequest request = target.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, c.expectedPath);
  // The header carries serverInfo only for a tagging upload; for a value containing a line break
  // the test expects no header at all.
  EXPECT_EQ(request.header(kAPMSQTRServerInfoHeader), c.expectedServerInfo);
  apmpb::MeasurementBatch batch;
  ASSERT_TRUE(batch.ParseFromString(request.body));
  // Only a server-side tagging batch names the subdomain.
  EXPECT_EQ(batch.has_upload_subdomain(), expected == "tagging" && !c.subdomain.empty());
  if (batch.has_upload_subdomain()) {
    EXPECT_EQ(batch.upload_subdomain(), c.subdomain);
  }
  // The queue is empty after the upload, so the batch was taken.
  EXPECT_TRUE(queued().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, UploadEndpointTest,
    ::testing::Values(
        EndpointCase{"default", "", 0, "", "", "analytics", "/a", std::nullopt},
        EndpointCase{"subdomain", "", 0, "", "eu", "regional", "/a", std::nullopt},
        EndpointCase{"subdomain_that_is_not_one_label", "", 0, "", "a.b", "analytics", "/a", std::nullopt},
        EndpointCase{"tagging", "https://tagging.shop.example/collect", 100, "srv-1", "eu", "tagging", "/collect",
                     "srv-1"},
        EndpointCase{"tagging_rollout_zero", "https://tagging.shop.example/collect", 0, "srv-1", "", "analytics", "/a",
                     std::nullopt},
        EndpointCase{"tagging_rollout_negative", "https://tagging.shop.example/collect", -5, "srv-1", "", "analytics",
                     "/a", std::nullopt},
        EndpointCase{"tagging_over_plain_http", "http://tagging.shop.example/collect", 100, "srv-1", "", "none", "",
                     std::nullopt},
        EndpointCase{"tagging_without_host", "https:///collect", 100, "srv-1", "", "none", "", std::nullopt},
        EndpointCase{"tagging_header_with_a_line_break", "https://tagging.shop.example/collect", 100,
                     "srv-1\r\nX-Forged: 1", "", "tagging", "/collect", std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace apm_upload_test
