// The engine's private-set-membership run over real HTTP with a scripted client class: the gate,
// the request and its URL, retries with their back-off on the manual clock, the network slot,
// what a match stores, and the start-up expiry. The real client runs end to end in the
// conversion library's tests.
#include "measurement/odm/APMOnDeviceMeasurement.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <map>
#include <mutex>

#include "measurement/base/APMPersistedConfig.h"
#include "measurement/odm/APMODMTestSupport_test_util.h"
#include "measurement/odm/APMPSMContext.h"
#include "measurement/odm/APMPrivateSetMembershipClient.h"
#include "measurement/odm/ODCConversionServiceProtocol.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/class_registry.h"
#include "platform/foundation/process_info.h"

namespace apm_odm_test {
namespace {

using platform::Object;
using vlx::test::HttpResponse;

// What the scripted clients were made with, in order ("email:<address>", ...).
std::mutex gMadeMutex;
// Each init call appends one entry here, refused ones included, so a test can see which keys the
// engine tried and in what order. Every access takes gMadeMutex, and made() hands back a copy.
std::vector<std::string> gMade;
// The app ID passed to the latest init call, refused or not.
std::string gLastAppID;

// A client whose request body names its identifier and whose answer parser takes a body
// "match:<value>" as a match.
class ScriptedClient final : public APMPrivateSetMembershipClient {
 public:
  // Reports the registered client class name, the same name registerScriptedClient registers
  // under.
  std::string className() const override { return kODCPrivateSetMembershipClientClassName; }
  bool initWithEmailAddress(const std::string& email, const std::string& appID) override {
    return init("email", email, appID, -1, kAPMPSMInputTypeEmailAddress);
  }
  bool initWithPhoneNumber(const std::string& phone, const std::string& appID) override {
    return init("phone", phone, appID, -1, kAPMPSMInputTypePhoneNumber);
  }
  bool initWithEmailAddress(const std::string& email, const std::string& appID, int32_t prefix) override {
    return init("email", email, appID, prefix, kAPMPSMInputTypeEmailAddress);
  }
  bool initWithPhoneNumber(const std::string& phone, const std::string& appID, int32_t prefix) override {
    return init("phone", phone, appID, prefix, kAPMPSMInputTypePhoneNumber);
  }
  // The hashed forms record the digest's size, not its bytes. A 32-byte digest with prefix 11
  // gives "hashed_phone:32/11".
  bool initWithHashedEmailAddress(const platform::Data& digest, const std::string& appID, int32_t prefix) override {
    return init("hashed_email", std::to_string(digest.size()), appID, prefix, kAPMPSMInputTypeHashedEmailAddress);
  }
  bool initWithHashedPhoneNumber(const platform::Data& digest, const std::string& appID, int32_t prefix) override {
    return init("hashed_phone", std::to_string(digest.size()), appID, prefix, kAPMPSMInputTypeHashedPhoneNumber);
  }
  // The body names the identifier the client was made for, so a test can read which key the run
  // chose from the request alone. It is never empty.
  std::optional<platform::Data> payloadWithPSMRequest() override {
    const std::string body = "{\"psm_request\":\"" + identifier_ + "\"}";
    return platform::Data(body.begin(), body.end());
  }
  int32_t prefixBitLength() const override { return prefix_; }
  int64_t inputType() const override { return inputType_; }
  // Only version and retry_count come from here. The tests' queries show the engine adding
  // psm_count, psm_phone_count, timestamp_first_open and debug_psm_key to this URL.
  std::string PSMRequestURLWithRetryCount(int32_t retryCount) const override {
    return "https://conversion.vorlix.example/pagead/conversion/app/psm?version=1.1&retry_count=" +
           std::to_string(retryCount);
  }
  // Only a body starting with "match:" is a match, and its value is everything after those six
  // characters: "match:V4lue_-" gives "V4lue_-". A 204 with no body, or a 503 page, gives nullopt.
  std::optional<std::string> parsedPSMValueFromResponse(const platform::Data& body) override {
    const std::string text(body.begin(), body.end());
    if (text.rfind("match:", 0) != 0) return std::nullopt;
    return text.substr(6);
  }
  std::optional<std::string> debugKey() const override { return "key+/" + identifier_; }

 private:
  // Records the attempt before deciding, so refusals still show in made(). An identifier
  // containing "refused", or an empty app ID, makes it answer false with the fields left at their
  // defaults.
  bool init(const std::string& kind, const std::string& identifier, const std::string& appID, int32_t prefix,
            int64_t inputType) {
    {
      std::lock_guard<std::mutex> lock(gMadeMutex);
      gMade.push_back(kind + ":" + identifier + (prefix >= 0 ? "/" + std::to_string(prefix) : ""));
      gLastAppID = appID;
    }
    if (identifier.find("refused") != std::string::npos || appID.empty()) return false;
    identifier_ = kind + ":" + identifier;
    prefix_ = prefix;
    inputType_ = inputType;
    return true;
  }
  std::string identifier_;
  int32_t prefix_ = 0;
  int64_t inputType_ = 0;
};

// By default the class answers to all six initialisers and debugKey. A test passes a shorter set
// to see how the engine treats a class that lacks an initialiser for a key.
void registerScriptedClient(const std::string& name = kODCPrivateSetMembershipClientClassName,
                            std::set<std::string> selectors = {
                                kAPMPSMInitWithEmailAddress, kAPMPSMInitWithPhoneNumber,
                                kAPMPSMInitWithEmailAddressPrefix, kAPMPSMInitWithPhoneNumberPrefix,
                                kAPMPSMInitWithHashedEmailAddress, kAPMPSMInitWithHashedPhoneNumber, kAPMPSMDebugKey}) {
  platform::ClassInfo info;
  info.name = name;
  info.factory = [] { return std::make_shared<ScriptedClient>(); };
  info.instanceSelectors = std::move(selectors);
  info.protocols = {kAPMPrivateSetMembershipClientProtocol};
  platform::ClassRegistry::shared().registerClass(std::move(info));
}

// Returns a snapshot taken under the lock, so the caller compares a stable vector.
std::vector<std::string> made() {
  std::lock_guard<std::mutex> lock(gMadeMutex);
  return gMade;
}

// The query of a request as a map.
std::map<std::string, std::string> queryOf(const vlx::test::HttpRequest& request) {
  // Splits on '&' and then on the first '=', with no percent-decoding, so encoded values stay as
  // sent. Items without '=' are skipped, and a repeated key keeps its last value.
  // "version=1.1&retry_count=0" gives {version: 1.1, retry_count: 0}. An empty query visits one
  // empty item and returns an empty map, because the loop runs while start <= size.
  std::map<std::string, std::string> items;
  size_t start = 0;
  while (start <= request.query.size()) {
    size_t end = request.query.find('&', start);
    if (end == std::string::npos) end = request.query.size();
    const std::string item = request.query.substr(start, end - start);
    const size_t equals = item.find('=');
    if (equals != std::string::npos) items[item.substr(0, equals)] = item.substr(equals + 1);
    start = end + 1;
  }
  return items;
}

const Object kEmail("user@example.com");

class OnDeviceMeasurementTest : public ODMTest {
 protected:
  // Clears the record so made() sees only this test's clients. The class is registered before the
  // engine starts, since start-up reports Ready only when a client class exists.
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(gMadeMutex);
      gMade.clear();
    }
    registerScriptedClient();
    ASSERT_NO_FATAL_FAILURE(startODMEngine());
  }
  size_t codeCount(int64_t code) const { return count(code); }
};

// One 200 answer carrying a match drives the whole successful path: client, request, stored value,
// properties, the _fx event, and the end of the run.
TEST_F(OnDeviceMeasurementTest, AMatchStoresTheValueThePropertyAndTheEventAndCountsTheRequest) {
  server().enqueue("/pagead/conversion/app/psm", HttpResponse::withStatus(200, "match:V4lue_-"));
  // Both an e-mail address and a phone number are given, but only one client is made.
  setUserData({{"email_address", kEmail}, {"phone_number", Object("+16505550100")}});
  awaitAnswers(1);

  // The e-mail address wins; the phone number is ignored.
  EXPECT_EQ(made(), std::vector<std::string>{"email:user@example.com/14"});
  // The client is made for the app's bundle identifier.
  EXPECT_FALSE(gLastAppID.empty());
  // The client is made for the main bundle's identifier, which init also requires to be non-empty.
  EXPECT_EQ(gLastAppID, platform::Bundle::main()->bundleIdentifier());
  const auto requests = psmRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "{\"psm_request\":\"email:user@example.com\"}");
  // The first attempt carries retry_count 0 and psm_count 0, the counter before this request is
  // counted.
  EXPECT_EQ(queryOf(requests[0]), (std::map<std::string, std::string>{
                                      {"version", "1.1"}, {"retry_count", "0"}, {"psm_count", "0"}}));

  // After the match, _psmcount reads 1 and a single _fx event with source "psm" is logged.
  EXPECT_EQ(storedODMValue("odm1_value"), "V4lue_-");
  ASSERT_TRUE(property("_psmvalue"));
  EXPECT_EQ(property("_psmvalue")->value()->stringValue(), "V4lue_-");
  ASSERT_TRUE(property("_psmcount"));
  EXPECT_EQ(property("_psmcount")->value()->int64Value(), 1);
  EXPECT_EQ(fxSources(), std::vector<std::string>{"psm"});
  EXPECT_EQ(codeCount(kAPMODMCodeInitiated), 1u);
  EXPECT_EQ(codeCount(kAPMODMCodeFoundMatch), 1u);
  // The finished run releases the client, clears the in-progress flag and frees the network slot.
  EXPECT_EQ(engine_->ODM1Context()->PSMClient(), nullptr);
  EXPECT_FALSE(engine_->ODM1Context()->isPSMRequestInProgress());
  EXPECT_FALSE(engine_->isNetworkRequestPending());

  // A second run is refused by the stored match.
  setUserData({{"email_address", kEmail}});
  // The second setUserData makes no request. The stored match refuses it at the gate with
  // ExistingMatch.
  EXPECT_EQ(codeCount(kAPMODMCodeExistingMatch), 1u);
  EXPECT_EQ(psmRequests().size(), 1u);
}

TEST_F(OnDeviceMeasurementTest, AnAnswerWithoutAMatchEndsTheRunAndStillCounts) {
  // An empty 204 parses as no match. The run still counts, under the hashed-phone counter
  // _psmcounthph, and the query counts phone attempts in psm_phone_count.
  server().enqueue("/pagead/conversion/app/psm", HttpResponse::withStatus(204));
  // A 32-byte digest of 7s. The record shows its size with the expected prefix 11.
  setUserData({{"hashed_phone_number", Object::data(platform::Data(32, 7))}});
  awaitAnswers(1);
  EXPECT_EQ(made(), std::vector<std::string>{"hashed_phone:32/11"});
  EXPECT_EQ(codeCount(kAPMODMCodeNoMatch), 1u);
  EXPECT_EQ(property("_psmcounthph")->value()->int64Value(), 1);
  EXPECT_FALSE(storedODMValue("odm1_value"));
  EXPECT_FALSE(property("_psmvalue"));
  EXPECT_TRUE(fxSources().empty());
  EXPECT_EQ(engine_->ODM1Context()->PSMClient(), nullptr);
  EXPECT_EQ(queryOf(psmRequests()[0])["psm_phone_count"], "0");
}

TEST_F(OnDeviceMeasurementTest, ARefusedAddressFallsThroughToTheNextKey) {
  server().enqueue("/pagead/conversion/app/psm", HttpResponse::withStatus(204));
  // The refused e-mail client answers false from init, so the engine goes on to the phone number.
  // The request body then names the phone client.
  setUserData({{"email_address", Object("refused@example.com")}, {"phone_number", Object("+16505550100")}});
  awaitAnswers(1);
  EXPECT_EQ(made(), (std::vector<std::string>{"email:refused@example.com/14", "phone:+16505550100/11"}));
  EXPECT_EQ(psmRequests()[0].body, "{\"psm_request\":\"phone:+16505550100\"}");
}

TEST_F(OnDeviceMeasurementTest, ClassesWithoutTheInitialisersOfAKeyRefuseIt) {
  // Re-registers the class with only the two-argument e-mail initialiser.
  registerScriptedClient(kODCPrivateSetMembershipClientClassName, {kAPMPSMInitWithEmailAddress});
  setUserData({{"phone_number", Object("+16505550100")}});
  setUserData({{"hashed_email_address", Object::data(platform::Data(32, 1))}});
  setUserData({{"email_address", Object("")}});
  setUserData({{"hashed_phone_number", Object::data(platform::Data())}});
  // Each of the four calls is refused with its own code, and none makes a client. The empty
  // address and the empty digest are refused before any class is asked.
  EXPECT_EQ(codeCount(kAPMODMCodePhoneUnsupported), 1u);
  EXPECT_EQ(codeCount(kAPMODMCodeHashedUnsupported), 1u);
  EXPECT_EQ(codeCount(kAPMODMCodeEmptyEmail), 1u);
  EXPECT_EQ(codeCount(kAPMODMCodeEmptyHashedIdentifier), 1u);
  EXPECT_TRUE(made().empty());
  // Without the prefix initialiser the two-argument one is used.
  server().enqueue("/pagead/conversion/app/psm", HttpResponse::withStatus(204));
  // Lacking the prefix initialiser, the engine uses the two-argument form, so the entry has no
  // "/prefix" part.
  setUserData({{"email_address", kEmail}});
  awaitAnswers(1);
  EXPECT_EQ(made(), std::vector<std::string>{"email:user@example.com"});
}

// Each case gets a freshly launched engine with one refusing condition. It must report exactly its
// code once and never Initiated, and no case reaches the server.
TEST_F(OnDeviceMeasurementTest, TheGateRefusesEachCondition) {
  struct Case {
    const char* label;
    std::function<void()> setUp;
    int64_t code;
  } cases[] = {
      {"no client class",
       [] { platform::ClassRegistry::shared().removeClass(kODCPrivateSetMembershipClientClassName); },
       kAPMODMCodeNotLinked},
      {"first open 61 days ago", [this] { clock().setWall(engine_->initTimestamp() + 61 * 86400.0 + 1); },
       kAPMODMCodeOutsideFirstOpenWindow},
      {"first open 61 days ahead", [this] { clock().setWall(engine_->initTimestamp() - 61 * 86400.0 - 1); },
       kAPMODMCodeOutsideFirstOpenWindow},
      {"a request in progress", [this] { engine_->ODM1Context()->setIsPSMRequestInProgress(true); },
       kAPMODMCodeInProgress},
      {"start limit", [this] { settings({{"measurement.psm_start_count", Object("0")}}); },
       kAPMODMCodeStartLimit},
      {"retry limit 0", [this] { settings({{"measurement.psm_retry_count", Object("0")}}); },
       kAPMODMCodeRetryLimit},
      // Last: the property stays for the cases after it.
      {"an existing match property",
       [this] { setProperty("_psmvalue", APMValue::initWithString("old"), platform::now()); },
       kAPMODMCodeExistingMatch},
      {"a stored value without its property",
       [this] {
         // Only the odm1_value row is written, with no _psmvalue property, and that alone refuses
         // the run.
         onWorker([this] { ASSERT_TRUE(engine_->database()->updateODMValue("old", "odm1_value", platform::now(), nullptr)); });
       },
       kAPMODMCodeExistingMatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Relaunching, re-registering and restarting give each case a fresh engine. Clearing capture_
    // makes codeCount count only this case's codes.
    relaunch();
    registerScriptedClient();
    ASSERT_NO_FATAL_FAILURE(startODMEngine());
    capture_.clear();
    c.setUp();
    setUserData({{"email_address", kEmail}});
    EXPECT_EQ(codeCount(c.code), 1u);
    EXPECT_EQ(codeCount(kAPMODMCodeInitiated), 0u);
    // The value row is deleted and the clock reset so the next case does not meet this case's
    // refusal. The _psmvalue property set by the last-but-one case stays, which is why that case
    // comes last.
    onWorker([this] { ASSERT_TRUE(engine_->database()->deleteODMValueWithName("odm1_value", nullptr)); });
    clock().setWall(engine_->initTimestamp() + 60);
  }
  EXPECT_TRUE(psmRequests().empty());
}

TEST_F(OnDeviceMeasurementTest, FailedAttemptsRetryWithDoublingDelaysAndTheSameRequest) {
  // A retry count of 4 leaves room for three 503 failures and the fourth attempt's match.
  settings({{"measurement.psm_retry_count", Object("4")}});
  for (int i = 0; i < 3; ++i) server().enqueue("/pagead/conversion/app/psm", HttpResponse::withStatus(503));
  server().enqueue("/pagead/conversion/app/psm", HttpResponse::withStatus(200, "match:late"));
  setUserData({{"email_address", kEmail}});
  awaitAnswers(1);
  // Delays 300, 600, 1200 s: nothing goes a second early.
  const double delays[] = {300, 600, 1200};
  for (size_t attempt = 0; attempt < 3; ++attempt) {
    ASSERT_TRUE(fastForwardBy(delays[attempt] - 1));
    EXPECT_EQ(psmRequests().size(), attempt + 1);
    ASSERT_TRUE(fastForwardBy(1));
    awaitAnswers(attempt + 2);
    ASSERT_EQ(psmRequests().size(), attempt + 2);
  }
  const auto requests = psmRequests();
  for (size_t k = 0; k < requests.size(); ++k) {
    EXPECT_EQ(requests[k].body, requests[0].body);
    const auto query = queryOf(requests[k]);
    // Both counters equal the attempt's index. Each failed attempt increments the count, so the
    // fourth request reports 3 and the final _psmcount is 4.
    EXPECT_EQ(query.at("retry_count"), std::to_string(k));
    EXPECT_EQ(query.at("psm_count"), std::to_string(k));  // the counter after the earlier attempts
  }
  EXPECT_EQ(codeCount(kAPMODMCodeRequestFailed), 3u);
  EXPECT_EQ(storedODMValue("odm1_value"), "late");
  EXPECT_EQ(property("_psmcount")->value()->int64Value(), 4);
  // Retries reuse the run's one client and its same request body.
  EXPECT_EQ(made().size(), 1u);  // one client for the run
}

TEST_F(OnDeviceMeasurementTest, TheRetryLimitEndsTheRun) {
  // With a retry count of 1, the single 500 ends the run with RetryLimitReached. An hour later
  // there is still one request.
  settings({{"measurement.psm_retry_count", Object("1")}});
  server().enqueue("/pagead/conversion/app/psm", HttpResponse::withStatus(500));
  setUserData({{"email_address", kEmail}});
  awaitAnswers(1);
  EXPECT_EQ(codeCount(kAPMODMCodeRetryLimitReached), 1u);
  ASSERT_TRUE(fastForwardBy(3600));
  EXPECT_EQ(psmRequests().size(), 1u);
}

TEST_F(OnDeviceMeasurementTest, ABusyNetworkSlotPostponesTheRequestUntilTheSlotFrees) {
  // A busy slot postpones the run and sets the postponed flag, without sending.
  engine_->setIsNetworkRequestPending(true);
  setUserData({{"email_address", kEmail}});
  EXPECT_EQ(codeCount(kAPMODMCodePostponed), 1u);
  EXPECT_TRUE(engine_->ODM1Context()->isPSMRequestPostponed());
  EXPECT_TRUE(psmRequests().empty());
  // What the upload's completion does once the slot is free.
  engine_->setIsNetworkRequestPending(false);
  server().enqueue("/pagead/conversion/app/psm", HttpResponse::withStatus(204));
  // The postponed flag is cleared before retrievePSMResponse is called on the worker queue, in the
  // order the upload's completion uses.
  onWorker([this] {
    engine_->ODM1Context()->setIsPSMRequestPostponed(false);
    engine_->retrievePSMResponse();
  });
  awaitAnswers(1);
  EXPECT_EQ(psmRequests().size(), 1u);
}

TEST_F(OnDeviceMeasurementTest, AnUploadInFlightHoldsTheRequestUntilItsAnswer) {
  // The upload's answer comes late (real time), so the PSM request meets a busy slot.
  vlx::test::HttpResponse slow = HttpResponse::withStatus(204);
  // The 2000 ms delay is real time, so the upload is still in flight when setUserData runs.
  slow.delayMs = 2000;
  server().enqueue("/a", slow);
  server().enqueue("/pagead/conversion/app/psm", HttpResponse::withStatus(200, "match:after upload"));
  log("level_up");
  // The logged event gives the upload something to send. Waiting for its request makes sure the
  // slot is busy before the PSM run starts.
  onWorker([this] { engine_->uploadData(); });
  ASSERT_TRUE(server().waitForRequests(1));
  setUserData({{"email_address", kEmail}});
  EXPECT_EQ(codeCount(kAPMODMCodePostponed), 1u);
  EXPECT_TRUE(psmRequests().empty());
  // The upload's completion sends the held request.
  awaitAnswers(1);
  const auto requests = server().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/a");
  EXPECT_EQ(requests[1].path, "/pagead/conversion/app/psm");
  EXPECT_EQ(storedODMValue("odm1_value"), "after upload");
  EXPECT_FALSE(engine_->ODM1Context()->isPSMRequestPostponed());
}

TEST_F(OnDeviceMeasurementTest, AValueThePropertyCannotHoldIsRefusedBeforeAnythingIsWritten) {
  // "_psmvalue" holds at most 512 code points.
  server().enqueue("/pagead/conversion/app/psm", HttpResponse::withStatus(200, "match:" + std::string(513, 'v')));
  setUserData({{"email_address", kEmail}});
  awaitAnswers(1);
  EXPECT_EQ(codeCount(kAPMODMCodeValueTooLong), 1u);
  EXPECT_FALSE(storedODMValue("odm1_value"));
  EXPECT_FALSE(property("_psmvalue"));
  EXPECT_TRUE(fxSources().empty());
  EXPECT_EQ(property("_psmcount")->value()->int64Value(), 1);
}

// A match is committed as one with its "_fx" event: the count, the value row, its property and
// the event. A write that fails (a trigger refuses it), the event's own included, leaves none of
// them.
class OnDeviceMeasurementStoreTest : public OnDeviceMeasurementTest {
 protected:
  // guard is the trigger's timing and condition, for example "BEFORE INSERT ON odm_values". The
  // temporary trigger is created through the store's SQLite handle on the worker queue and aborts
  // the matching insert. The match is still reported as found, but the count, the value row, the
  // property and the _fx event must all be absent, and the client released.
  void expectMatchLeavesNothingWhenRefused(const std::string& guard) {
    onWorker([&] {
      const std::string sql = "CREATE TEMP TRIGGER guard " + guard + " BEGIN SELECT RAISE(ABORT, 'refused'); END;";
      ASSERT_EQ(sqlite3_exec(engine_->database()->sqliteStore()->sqliteHandle(), sql.c_str(), nullptr, nullptr,
                             nullptr),
                SQLITE_OK);
    });
    server().enqueue("/pagead/conversion/app/psm", HttpResponse::withStatus(200, "match:V4lue_-"));
    setUserData({{"email_address", kEmail}});
    awaitAnswers(1);
    EXPECT_EQ(codeCount(kAPMODMCodeFoundMatch), 1u);
    EXPECT_FALSE(storedODMValue("odm1_value"));
    EXPECT_FALSE(property("_psmvalue"));
    EXPECT_FALSE(property("_psmcount"));
    EXPECT_TRUE(fxSources().empty());
    EXPECT_EQ(engine_->ODM1Context()->PSMClient(), nullptr);
  }
};

TEST_F(OnDeviceMeasurementStoreTest, AFailedPropertyWriteRollsBackTheCountAndTheValue) {
  // Refusing the _psmvalue insert also takes back the count and the value row written before it.
  expectMatchLeavesNothingWhenRefused("BEFORE INSERT ON user_attributes WHEN NEW.name = '_psmvalue'");
}

TEST_F(OnDeviceMeasurementStoreTest, AFailedValueWriteRollsBackTheCount) {
  expectMatchLeavesNothingWhenRefused("BEFORE INSERT ON odm_values");
  // A refused value row also reports UpdateValueFailed.
  EXPECT_EQ(codeCount(kAPMODMCodeUpdateValueFailed), 1u);
}

TEST_F(OnDeviceMeasurementStoreTest, AFailedEventWriteRollsBackTheMatch) {
  // Refusing the _fx event's insert rolls back the whole match, since all the writes share the
  // event's transaction.
  expectMatchLeavesNothingWhenRefused("BEFORE INSERT ON raw_events WHEN NEW.name = '_fx'");
}

TEST_F(OnDeviceMeasurementStoreTest, ABlockedEventLeavesTheMatchToCommitAlone) {
  // Turning on blacklist_internal blocks the _fx event. With no event transaction to join, the
  // count, the value and the property commit on their own.
  settings({{"measurement.upload.blacklist_internal", Object("1")}});
  server().enqueue("/pagead/conversion/app/psm", HttpResponse::withStatus(200, "match:V4lue_-"));
  setUserData({{"email_address", kEmail}});
  awaitAnswers(1);
  EXPECT_EQ(storedODMValue("odm1_value"), "V4lue_-");
  ASSERT_TRUE(property("_psmvalue"));
  EXPECT_EQ(property("_psmvalue")->value()->stringValue(), "V4lue_-");
  ASSERT_TRUE(property("_psmcount"));
  EXPECT_EQ(property("_psmcount")->value()->int64Value(), 1);
  EXPECT_TRUE(fxSources().empty());
}

TEST_F(OnDeviceMeasurementTest, TheURLCarriesTheFirstOpenMinuteAndOnRequestTheDebugKey) {
  // First open 40 s past a whole minute: the minute plus 60 s.
  const double firstOpen = std::floor(platform::now() / 60) * 60 - 3600 + 40;
  engine_->persistedConfig()->setFirstOpenTimestampMilliseconds(static_cast<int64_t>(firstOpen * 1000));
  // The launch argument and debug mode are both set before the request is expected to carry
  // debug_psm_key. Its value is the client's debug key percent-encoded: '+' as %2B, '/' as %2F,
  // ':' as %3A, '@' as %40.
  platform::ProcessInfo::shared().setArguments({"app", "-DebugOnDeviceConversionMeasurement",
                                                "-VLXAnalyticsDebugEnabled"});
  APMMonitor::sharedMonitor()->setDebugModeEnabled(true);
  server().enqueue("/pagead/conversion/app/psm", HttpResponse::withStatus(204));
  setUserData({{"email_address", kEmail}});
  awaitAnswers(1);
  const auto query = queryOf(psmRequests()[0]);
  EXPECT_EQ(query.at("timestamp_first_open"), std::to_string(static_cast<int64_t>(firstOpen) - 40 + 60));
  EXPECT_EQ(query.at("debug_psm_key"), "key%2B%2Femail%3Auser%40example.com");
}

TEST_F(OnDeviceMeasurementTest, StartUpExpiresAMatchAfterNinetyDaysAndRestoresALiveOne) {
  const double now = platform::now();
  // The value and its row are 91 days old, while the counters are current. Start-up still removes
  // the row, the property and both counters.
  setProperty("_psmvalue", APMValue::initWithString("old"), now - 91 * 86400.0);
  setProperty("_psmcount", APMValue::initWithInt64(2), now);
  setProperty("_psmcounth", APMValue::initWithInt64(1), now);
  onWorker([&] { ASSERT_TRUE(engine_->database()->updateODMValue("old", "odm1_value", now - 91 * 86400.0, nullptr)); });
  relaunch();
  registerScriptedClient();
  ASSERT_NO_FATAL_FAILURE(startODMEngine());
  EXPECT_FALSE(storedODMValue("odm1_value"));
  EXPECT_FALSE(property("_psmvalue"));
  EXPECT_FALSE(property("_psmcount"));
  EXPECT_FALSE(property("_psmcounth"));

  // A 30-day-old property with no value row: after relaunch, start-up restores the row from the
  // property, keeping the property's set time.
  setProperty("_psmvalue", APMValue::initWithString("live"), now - 30 * 86400.0);
  relaunch();
  ASSERT_NO_FATAL_FAILURE(startODMEngine());
  double setTimestamp = 0;
  EXPECT_EQ(storedODMValue("odm1_value", &setTimestamp), "live");
  EXPECT_DOUBLE_EQ(setTimestamp, now - 30 * 86400.0);
}

TEST_F(OnDeviceMeasurementTest, StartUpReadiesTheRunOnlyWithAClientClass) {
  // SetUp's start reported Ready once. After a relaunch without the client class, with a _psmcount
  // property stored, the engine reports DependencyMissing instead.
  EXPECT_EQ(codeCount(kAPMODMCodeReady), 1u);
  setProperty("_psmcount", APMValue::initWithInt64(1), platform::now());
  platform::ClassRegistry::shared().removeClass(kODCPrivateSetMembershipClientClassName);
  relaunch();
  capture_.clear();
  ASSERT_NO_FATAL_FAILURE(startODMEngine());
  EXPECT_EQ(codeCount(kAPMODMCodeReady), 0u);
  EXPECT_EQ(codeCount(kAPMODMCodeDependencyMissing), 1u);
}

}  // namespace
}  // namespace apm_odm_test

namespace apm_odm_test {
namespace {

// A conversion service of a given version whose answer the test scripts.
class ScriptedService final : public ODCConversionServiceProtocol {
 public:
  // Answers whatever answer and error are set to at the time of each fetch.
  explicit ScriptedService(int64_t version) : version_(version) {}
  std::string className() const override { return kODCConversionServiceClassName; }
  void setFirstLaunchTime(std::optional<double> time) override { firstLaunch = time; }
  // Records the interaction type, then calls the completion on the global queue with copies of
  // answer and error taken now. Later changes made by the test do not reach a fetch already sent.
  void fetchMeasurementInfoForInteraction(int64_t type, Completion completion) override {
    interaction = type;
    platform::DispatchQueue::global()->async([completion, answer = answer, error = error] { completion(answer, error); });
  }
  void fetchAggregateConversionInfoForInteraction(int64_t, Completion) override {}
  int64_t versionNumber() const override { return version_; }
  std::string versionString() const override { return "test"; }

  std::optional<std::string> answer;
  std::optional<platform::Error> error;
  std::optional<double> firstLaunch;
  std::optional<int64_t> interaction;

 private:
  int64_t version_;
};

// The registered class's shared-instance class method hands back this very service, so the test
// keeps control of the object the engine uses.
void registerService(const std::shared_ptr<ScriptedService>& service) {
  platform::ClassInfo info;
  info.name = kODCConversionServiceClassName;
  info.classMethods[kODCConversionServiceSharedInstanceSelector] = [service](const platform::Array&) {
    return platform::Object(std::shared_ptr<const platform::Instance>(service));
  };
  info.protocols = {kODCConversionServiceProtocolName};
  platform::ClassRegistry::shared().registerClass(std::move(info));
}

TEST(ConversionServiceLinkTest, TheVersionNumberTellsTheOlderServiceFromTheCurrentOne) {
  struct Case {
    std::optional<int64_t> version;  // none: no class
    bool usable;
    bool older;
    bool current;
  } cases[] = {{std::nullopt, true, false, false}, {10000, true, true, false}, {10001, true, false, true},
               {20100, false, true, false}};
  for (const Case& c : cases) {
    // Removing the class on every pass keeps one case's registration from reaching the next.
    platform::ClassRegistry::shared().removeClass(kODCConversionServiceClassName);
    if (c.version && c.usable) registerService(std::make_shared<ScriptedService>(*c.version));
    if (c.version && !c.usable) {
      platform::ClassInfo info;  // a class without a shared instance
      info.name = kODCConversionServiceClassName;
      platform::ClassRegistry::shared().registerClass(std::move(info));
    }
    EXPECT_EQ(APMOnDeviceMeasurement::isZeduzAppAdsOnDeviceConversionLinked(), c.older) << c.version.value_or(-1);
    EXPECT_EQ(APMOnDeviceMeasurement::isVorlixAdsOnDeviceConversionLinked(), c.current) << c.version.value_or(-1);
  }
}

class ConversionServiceEngineTest : public ODMTest {
 protected:
  void SetUp() override {
    // The service is registered before the engine starts, and odm2_enabled is set after.
    service_ = std::make_shared<ScriptedService>(20100);
    registerService(service_);
    ASSERT_NO_FATAL_FAILURE(startODMEngine());
    settings({{"measurement.odm2_enabled", Object("1")}});
  }
  // Asks the service and waits for its answer to be handled on the worker queue.
  void update(int64_t expectedCode) {
    // Counting first makes update wait for one more report of the code, so it also works when that
    // code has already been reported earlier.
    const size_t before = count(expectedCode);
    onWorker([this] { engine_->updateAdsOnDeviceConversionMeasurement(); });
    ASSERT_TRUE(runUntil([&] { return count(expectedCode) > before; }));
  }
  std::shared_ptr<ScriptedService> service_;
};

TEST_F(ConversionServiceEngineTest, AnswersAreStoredOnceClearedWhenEmptyAndKeptOnError) {
  // 1767225600123 ms reaches the service as a first-launch time of 1767225600.123 s.
  engine_->persistedConfig()->setFirstOpenTimestampMilliseconds(1767225600123);
  service_->answer = "info";
  update(kAPMODMCodeServiceEnabled);
  ASSERT_TRUE(runUntilIdle());
  // The engine asks with interaction type 0. The answer is stored as odm2_value and logged once as
  // an _fx event with source "psm_zubs".
  EXPECT_EQ(service_->interaction, 0);
  EXPECT_EQ(service_->firstLaunch, 1767225600.123);
  EXPECT_EQ(storedODMValue("odm2_value"), "info");
  EXPECT_EQ(fxSources(), std::vector<std::string>{"psm_zubs"});

  // A failed fetch leaves the stored answer as it was.
  service_->error = platform::Error("test", 1);
  update(kAPMODMCodeServiceFetchFailed);
  EXPECT_EQ(storedODMValue("odm2_value"), "info");

  service_->error.reset();
  // An empty answer clears both the stored value and its property.
  service_->answer = "";
  update(kAPMODMCodeServiceEmptyValue);
  EXPECT_FALSE(storedODMValue("odm2_value"));
  EXPECT_FALSE(property("_psmvalue_zubs"));

  // Denied by the configuration: cleared without asking.
  service_->answer = "again";
  // With the feature turned off, the engine reports RemoteConfigDisabled and the value stays
  // cleared, though the service now holds "again".
  settings({{"measurement.odm2_enabled", Object("0")}});
  update(kAPMODMCodeServiceRemoteConfigDisabled);
  EXPECT_FALSE(storedODMValue("odm2_value"));
}

}  // namespace
}  // namespace apm_odm_test
