/*
 * Checks against the fixture's local server that the engine's experiments client fetches with the
 * app_measurement client properties. A fetched snapshot must change configuration flags only once
 * activated, and the configuration's reset must drop it. Fetch errors must be logged, and a
 * disabled engine must fetch nothing. Each test queues one /sdk-exp answer before starting the
 * engine and drives time with fastForwardBy.
 */
#include "measurement/engine/APMEngineExperiments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "experiment.pb.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/config/APMIdentity.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/experiments/APMEManager.h"
#include "measurement/experiments/APMEMeasurementClient.h"
#include "measurement/experiments/APMExperiments_test_util.h"
#include "measurement/testing/engine_fixture.h"
#include "platform/foundation/clock.h"

namespace {

using apme_test::AnswerCounter;
using apme_test::gzipped;

// The engine's configuration reads its experiment flags through the real manager: the engine
// registers "app_measurement", the fetch carries it, a fetched snapshot is announced to the
// configuration and takes effect when the configuration activates it.
class APMEngineExperimentsTest : public vlx::test::EngineTest {
 protected:
  // The flag is process-wide, so each test sets it back to allowed instead of relying on an
  // earlier test to have left it so.
  APMEngineExperimentsTest() { APMEngineExperimentsSetFetchAllowedForTesting(true); }

  std::vector<apmpb::ExperimentRequest> experimentRequests() {
    std::vector<apmpb::ExperimentRequest> requests;
    for (const auto& request : server().requests()) {
      // Only experiment requests count; the engine's other traffic to the server is skipped.
      if (request.path != "/sdk-exp") continue;
      apmpb::ExperimentRequest parsed;
      EXPECT_TRUE(parsed.ParseFromString(request.body));
      requests.push_back(parsed);
    }
    return requests;
  }
  // Waits for the experiments answer that fires `seconds` from now.
  void fetchAfter(double seconds) {
    // Counting from the answers already seen means an earlier answer cannot satisfy the wait.
    const size_t before = answers_.count();
    ASSERT_TRUE(fastForwardBy(seconds));
    ASSERT_TRUE(answers_.waitFor(before + 1));
    // Draining pending work after the answer lets its effects land before the caller checks them.
    ASSERT_TRUE(runUntilIdle());
  }

  AnswerCounter answers_;
  APMMonitorCapture capture_;
};

TEST_F(APMEngineExperimentsTest, AFetchedSnapshotChangesTheConfigurationOnceActivated) {
  apmpb::ExperimentResponse response;
  auto* snapshot = response.add_snapshots();
  snapshot->set_sdk_name("app_measurement");
  auto* launched = snapshot->add_experiments();
  // This experiment sets its flag yet, as the check after activation shows, is left out of
  // experimentIDs, which holds only 42.
  launched->set_experiment_id(0);
  launched->add_flags()->set_name("session_stitching_token_feature_enabled");
  launched->mutable_flags(0)->set_int_value(1);
  auto* running = snapshot->add_experiments();
  running->set_experiment_id(42);
  running->add_flags()->set_name("customer_type_enabled");
  running->mutable_flags(0)->set_int_value(0);
  server().enqueue("/sdk-exp", vlx::test::HttpResponse::withStatus(200, gzipped(response.SerializeAsString())));

  auto engine = startEngine();
  ASSERT_TRUE(engine);
  const auto config = APMMeasurement::remoteConfig();
  ASSERT_FALSE(config->isDefaultInstance());
  // Before any fetch the configuration's own values apply: customer type on, session stitching
  // off. The snapshot inverts both.
  EXPECT_TRUE(config->customerTypeEnabled());
  EXPECT_FALSE(config->sessionStitchingTokenFeatureEnabled());

  // The first fetch, 10 s after start.
  fetchAfter(10);
  const auto requests = experimentRequests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].client_properties_size(), 1);
  const auto& client = requests[0].client_properties(0);
  EXPECT_EQ(client.name(), "app_measurement");
  EXPECT_EQ(client.version(), APMIdentity::varErivuzororuLibraryVersion());
  // The diversion ID is the identity's diversion key with "-app_measurement" appended.
  EXPECT_EQ(client.diversion_id(), APMIdentity::sharedInstance()->diversionKey() + "-app_measurement");

  // Announced, waiting for activation: the cached flag still answers the setting.
  EXPECT_TRUE(config->hasNewSnapshot());
  // Announcing the snapshot alone leaves the flags unchanged; only activateNewSnapshot swaps them
  // in.
  EXPECT_TRUE(config->customerTypeEnabled());
  EXPECT_TRUE(config->experimentIDs().empty());
  ASSERT_TRUE(config->activateNewSnapshot());
  EXPECT_FALSE(config->hasNewSnapshot());
  EXPECT_FALSE(config->customerTypeEnabled());
  EXPECT_TRUE(config->sessionStitchingTokenFeatureEnabled());
  EXPECT_EQ(config->experimentIDs(), std::vector<uint32_t>{42});

  // The configuration's reset drops the experiments: defaults apply again.
  config->reset();
  // Work queued by reset is drained before the flags are checked against their defaults.
  ASSERT_TRUE(runUntilIdle());
  EXPECT_FALSE(config->sessionStitchingTokenFeatureEnabled());
  EXPECT_TRUE(config->experimentIDs().empty());
}

TEST_F(APMEngineExperimentsTest, FetchErrorsAreLoggedByTheConfigurationAndADisabledEngineFetchesNothing) {
  apmpb::ExperimentResponse response;
  auto* entry = response.add_sdk_responses();
  entry->set_sdk_name("app_measurement");
  // A failure status for this SDK inside an HTTP 200 answer; the single logged context is expected
  // to carry Code=-3.
  entry->set_status(apmpb::SDK_RESPONSE_STATUS_FAILURE_2);
  server().enqueue("/sdk-exp", vlx::test::HttpResponse::withStatus(200, gzipped(response.SerializeAsString())));
  auto engine = startEngine();
  ASSERT_TRUE(engine);
  fetchAfter(10);
  const auto logged = capture_.entriesWithCode(kAPMRemoteConfigCodeExperimentFetch);
  ASSERT_EQ(logged.size(), 1u);
  ASSERT_EQ(logged[0].contexts.size(), 1u);
  EXPECT_NE(logged[0].contexts[0].description().find("Code=-3"), std::string::npos) << logged[0].contexts[0].description();

  // Disabled: the next fetch is skipped (counted as a success, so the one after comes 4 h later).
  engine->setEnabled(false);
  ASSERT_TRUE(runUntilIdle());
  const size_t before = experimentRequests().size();
  // 14400 s is 4 h. The skipped fetch counts as a success, so no request arrives and the alarm is
  // set a further 4 h out.
  ASSERT_TRUE(fastForwardBy(14400));
  EXPECT_EQ(experimentRequests().size(), before);
  EXPECT_EQ(APMEManager::sharedInstance()->taskManager()->alarm()->scheduledTimestamp(), platform::now() + 14400);
}

}  // namespace
