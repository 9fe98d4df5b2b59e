// End to end over real HTTP: the app hands an e-mail address to the public API; the engine finds
// the conversion library's private-set-membership client by class name, posts its request to the
// local server, which answers as the real server does (libprotobuf reads the request, the
// private-membership test server built from our crypto primitives answers it); the matched value
// lands as "odm1_value", "_psmvalue" and the "_fx" event, and in the next uploaded bundle, which
// libprotobuf decodes.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "absl/strings/escaping.h"
#include "conversion/ODCRegistration.h"
#include "conversion/psm/PSMTestServer_test_util.h"
#include "conversion/sdk/ODCConversionService.h"
#include "conversion/sdk/ODCConversionStore.h"
#include "conversion/sdk/ODCLogging.h"
#include "conversion/sdk/ODCTestServer_test_util.h"
#include "measurement/api/VLXAnalytics.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/odm/APMODMTestSupport_test_util.h"
#include "platform/core/VLXApp.h"
#include "platform/foundation/bundle.h"
#include "upload.pb.h"

namespace {

using vlx::test::HttpRequest;
using vlx::test::HttpResponse;

class PSMEndToEndTest : public apm_odm_test::ODMTest {
 protected:
  void SetUp() override {
    ODCRegisterConversionClasses();
    server().setHandler([this](const HttpRequest& request) {
      if (request.path.rfind("/odm/", 0) == 0) return odm_.answer(request);
      if (request.path != "/pagead/conversion/app/psm") return HttpResponse::withStatus(204);
      std::lock_guard<std::mutex> lock(psmMutex_);
      const auto answer = psm_.answerBody(request.body);
      return answer ? HttpResponse::withStatus(200, *answer) : HttpResponse::withStatus(400);
    });
    // The app's start: the core is configured, which starts analytics.
    env().writeServiceInfoPlist(vlx::test::kTestAppID);
    ASSERT_TRUE(VLXApp::configure());
    ASSERT_TRUE(runUntilIdle());
    engine_ = APMMeasurement::sharedInstance();
    ASSERT_TRUE(engine_ && engine_->database());
    onWorker([this] {
      ASSERT_TRUE(engine_->database()->updateRemoteConfigSuccessfulTimestamp(platform::now(), nullptr));
    });
    appID_ = platform::Bundle::main()->bundleIdentifier();
    ASSERT_FALSE(appID_.empty());
  }
  void addMatch(const std::string& normalizedIdentifier, const std::string& value) {
    std::lock_guard<std::mutex> lock(psmMutex_);
    psm_.addMatch(odc_test::PSMInputFor(normalizedIdentifier, appID_), value);
  }
  // The uploaded batches, decoded by libprotobuf.
  std::vector<apmpb::MeasurementBatch> uploadedBatches() {
    std::vector<apmpb::MeasurementBatch> batches;
    for (const auto& request : server().requests()) {
      if (request.path != "/a") continue;
      apmpb::MeasurementBatch batch;
      EXPECT_TRUE(batch.ParseFromString(request.body));
      batches.push_back(batch);
    }
    return batches;
  }

  // The lines the conversion library logged under `code`.
  size_t odcLogged(int64_t code) { return loggerCapture().entriesWithCode(ODCMessageCode(code)).size(); }

  std::mutex psmMutex_;
  odc_test::PSMTestServer psm_;
  odc_test::ODCTestServer odm_{platform::Bundle::main()->bundleIdentifier(), "sdk match"};
  std::string appID_;
};

TEST_F(PSMEndToEndTest, AMatchedAddressReachesTheStoreAndTheNextBundle) {
  const std::string value("\x01\x02matched conversion\xff", 21);
  const std::string expected = absl::WebSafeBase64Escape(value);
  addMatch("someone.else@example.com", "not this one");
  addMatch("j.doe@example.com", value);

  // An address with white space is refused before anything is sent.
  VLXAnalytics::initiateOnDeviceConversionMeasurementWithEmailAddress("J.Doe@Example.com\n");
  ASSERT_TRUE(runUntilIdle());
  EXPECT_TRUE(psmRequests().empty());
  // The front end pauses its queue for a moment after a call that waits.
  VLXAnalytics::initiateOnDeviceConversionMeasurementWithEmailAddress("J.Doe@Example.com");
  ASSERT_TRUE(fastForwardBy(1));
  awaitAnswers(1);
  ASSERT_EQ(count(kAPMODMCodeFoundMatch), 1u) << "requests: " << psmRequests().size();

  const auto requests = psmRequests();
  ASSERT_EQ(requests.size(), 1u);
  const auto request = odc_test::PSMTestServer::requestOfBody(requests[0].body);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->use_case, 3);
  EXPECT_EQ(request->parameters.hashed_non_sensitive_id_prefix_bit_length, 14);
  // First open ran at start: its minute, plus one, goes with the request.
  const auto engine = APMMeasurement::sharedInstance();
  ASSERT_TRUE(engine);
  const int64_t firstOpenSeconds = engine->persistedConfig()->firstOpenTimestampMilliseconds() / 1000;
  ASSERT_GT(firstOpenSeconds, 0);
  EXPECT_EQ(requests[0].query, "version=1.1&retry_count=0&psm_count=0&timestamp_first_open=" +
                                   std::to_string(firstOpenSeconds / 60 * 60 + 60));
  // The identifier itself never leaves the device.
  EXPECT_EQ(requests[0].body.find("doe"), std::string::npos);

  EXPECT_EQ(storedODMValue("odm1_value"), expected);
  ASSERT_TRUE(property("_psmvalue"));
  EXPECT_EQ(property("_psmvalue")->value()->stringValue(), expected);
  ASSERT_TRUE(property("_psmcount"));
  EXPECT_EQ(property("_psmcount")->value()->int64Value(), 1);
  EXPECT_EQ(fxSources(), std::vector<std::string>{"psm"});

  // The next bundle carries all three.
  onWorker([this] { engine_->uploadData(); });
  ASSERT_TRUE(server().waitForRequests(2));
  ASSERT_TRUE(runUntilIdle());
  const auto batches = uploadedBatches();
  ASSERT_FALSE(batches.empty());
  bool sawValue = false, sawProperty = false, sawEvent = false;
  for (const auto& batch : batches) {
    for (const auto& bundle : batch.bundles()) {
      if (bundle.has_on_device_measurement_info() && bundle.on_device_measurement_info().has_odm1_value()) {
        EXPECT_EQ(bundle.on_device_measurement_info().odm1_value().value(), expected);
        EXPECT_GT(bundle.on_device_measurement_info().odm1_value().set_timestamp(), 0);
        sawValue = true;
      }
      for (const auto& attribute : bundle.user_attributes()) {
        if (attribute.name() == "_psmvalue") {
          EXPECT_EQ(attribute.string_value(), expected);
          sawProperty = true;
        }
      }
      for (const auto& event : bundle.events()) {
        if (event.name() != "_fx") continue;
        for (const auto& param : event.params()) sawEvent |= param.name() == "_fxs" && param.string_value() == "psm";
      }
      // The library's client has its own name (not the deprecated one); its service is the current one.
      EXPECT_EQ(bundle.on_device_flags() & 14, 8);
    }
  }
  EXPECT_TRUE(sawValue);
  EXPECT_TRUE(sawProperty);
  EXPECT_TRUE(sawEvent);
}

TEST_F(PSMEndToEndTest, AHashedPhoneNumberWithoutAMatchEndsTheRun) {
  addMatch("+16505550100", "phone value");
  const std::string digest = odc_test::sha256("+16505550199");
  VLXAnalytics::initiateOnDeviceConversionMeasurementWithHashedPhoneNumber(
      platform::Data(digest.begin(), digest.end()));
  awaitAnswers(1);
  EXPECT_EQ(count(kAPMODMCodeNoMatch), 1u);
  ASSERT_TRUE(property("_psmcounthph"));
  EXPECT_EQ(property("_psmcounthph")->value()->int64Value(), 1);
  EXPECT_FALSE(storedODMValue("odm1_value"));
  ASSERT_EQ(psmRequests().size(), 1u);
  EXPECT_EQ(odc_test::PSMTestServer::requestOfBody(psmRequests()[0].body)->use_case, 7);
}

TEST_F(PSMEndToEndTest, TheConversionServicesValueReachesTheStoreAndGoesWhenTheFeatureIsOff) {
  EXPECT_EQ(count(kAPMODMCodeServiceLinked), 1u);
  settings({{"measurement.odm2_enabled", platform::Object("1")}});
  onWorker([this] { engine_->updateAdsOnDeviceConversionMeasurement(); });
  ASSERT_TRUE(runUntil([this] { return storedODMValue("odm2_value").has_value(); }));
  EXPECT_EQ(storedODMValue("odm2_value"), "TOVK-1");
  ASSERT_TRUE(property("_psmvalue_zubs"));
  EXPECT_EQ(property("_psmvalue_zubs")->value()->stringValue(), "TOVK-1");
  EXPECT_EQ(fxSources(), std::vector<std::string>{"psm_zubs"});
  EXPECT_EQ(odm_.validatedValues(), std::vector<std::vector<std::string>>{{"sdk match"}});

  // The same value again changes nothing.
  onWorker([this] { engine_->updateAdsOnDeviceConversionMeasurement(); });
  ASSERT_TRUE(runUntil([this] { return count(kAPMODMCodeServiceSameValue) == 1; }));
  EXPECT_EQ(fxSources().size(), 1u);

  // The feature switched off: the value and its property go.
  settings({{"measurement.odm2_enabled", platform::Object("0")}});
  onWorker([this] { engine_->updateAdsOnDeviceConversionMeasurement(); });
  EXPECT_FALSE(storedODMValue("odm2_value"));
  EXPECT_FALSE(property("_psmvalue_zubs"));
}

// A refusal for want of a first launch is no answer: it stores no match time, so once the engine
// knows its first open the next configuration answer's call runs and stores the value. A refusal
// for a closed window does end measurement for good.
TEST_F(PSMEndToEndTest, ARefusalForWantOfAFirstLaunchLeavesLaterRunsPossible) {
  settings({{"measurement.odm2_enabled", platform::Object("1")}});
  const auto store = ODCConversionService::sharedInstance()->conversionStore();
  ASSERT_TRUE(store);
  // Neither the engine nor the conversion store knows the first launch (the queues are idle).
  onWorker([this] { engine_->persistedConfig()->setFirstOpenTimestampMilliseconds(0); });
  store->setFirstLaunchTimestamp(std::nullopt);

  onWorker([this] { engine_->updateAdsOnDeviceConversionMeasurement(); });
  ASSERT_TRUE(runUntil([this] { return count(kAPMODMCodeServiceEmptyValue) == 1; }));
  EXPECT_EQ(odcLogged(kODCLogNoFirstLaunch), 1u);
  EXPECT_FALSE(store->matchFoundTimestamp());
  EXPECT_TRUE(odm_.validatedValues().empty());
  EXPECT_FALSE(storedODMValue("odm2_value"));

  // The engine learns its first open: the next call runs the matching and stores its value.
  const double firstOpen = platform::now() - 3600;
  onWorker([this, firstOpen] {
    engine_->persistedConfig()->setFirstOpenTimestampMilliseconds(static_cast<int64_t>(firstOpen * 1000));
    engine_->updateAdsOnDeviceConversionMeasurement();
  });
  ASSERT_TRUE(runUntil([this] { return storedODMValue("odm2_value").has_value(); }));
  EXPECT_EQ(storedODMValue("odm2_value"), "TOVK-1");
  EXPECT_EQ(odm_.validatedValues(), std::vector<std::vector<std::string>>{{"sdk match"}});
  EXPECT_EQ(odcLogged(kODCLogMatchAlreadyFound), 0u);
  EXPECT_TRUE(store->matchFoundTimestamp());
}

TEST_F(PSMEndToEndTest, ARefusalForAClosedWindowEndsMeasurementForGood) {
  settings({{"measurement.odm2_enabled", platform::Object("1")}});
  const auto store = ODCConversionService::sharedInstance()->conversionStore();
  ASSERT_TRUE(store);
  store->setFirstLaunchTimestamp(platform::now() - 8 * 86400.0);
  onWorker([this] { engine_->persistedConfig()->setFirstOpenTimestampMilliseconds(0); });

  onWorker([this] { engine_->updateAdsOnDeviceConversionMeasurement(); });
  ASSERT_TRUE(runUntil([this] { return count(kAPMODMCodeServiceEmptyValue) == 1; }));
  EXPECT_EQ(odcLogged(kODCLogFirstLaunchTooOld), 1u);
  EXPECT_TRUE(store->matchFoundTimestamp());

  onWorker([this] { engine_->updateAdsOnDeviceConversionMeasurement(); });
  ASSERT_TRUE(runUntil([this] { return count(kAPMODMCodeServiceEmptyValue) == 2; }));
  EXPECT_EQ(odcLogged(kODCLogMatchAlreadyFound), 1u);
  EXPECT_TRUE(odm_.validatedValues().empty());
}

}  // namespace
