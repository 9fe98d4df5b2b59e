// The engine's lifecycle through the front end: the upload that resigning active queues behind the
// front end's work runs while the background task is held and ends it, and update events go
// through the front end's internal-event entry.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "measurement/api/APMAnalytics.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMStorePaths.h"
#include "measurement/config/APMIdentity.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMUploadTestSupport.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMEventParameters.h"
#include "measurement/storage/APMRawEventData.h"
#include "measurement/storage/APMValue.h"
#include "platform/foundation/clock.h"
#include "platform/uikit/application.h"
#include "platform/utilities/QPLNetwork.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_files.h"

namespace {

std::shared_ptr<platform::UIApplication> app() { return platform::UIApplication::shared(); }

class BackgroundUploadTest : public apm_upload_test::UploadTest {
 protected:
  BackgroundUploadTest() {
    setStartsWithFirstOpenDone(false);
    startInSetUp_ = false;
    // Internal events go through the front end, as the start-up registrations set it up (the
    // pipeline fixture records error events instead).
    APMSetInternalEventLogger(
        [](const std::string& origin, const std::string& name, const platform::Dictionary& parameters) {
          APMAnalytics::logInternalEventWithOrigin(origin, name, parameters);
        });
  }
  // The app's own start, then a configuration of this moment (no fetch gets in the way).
  void startApp() {
    engine_ = startAnalytics();
    ASSERT_TRUE(engine_);
    APMIdentity::sharedInstance()->setAppIDFromKVQ(vlx::test::kTestAppID);
    onWorker(
        [this] { ASSERT_TRUE(engine_->database()->updateRemoteConfigSuccessfulTimestamp(platform::now(), nullptr)); });
  }
};

TEST_F(BackgroundUploadTest, ResigningActiveUploadsInTheBackgroundAndThenEndsTheTask) {
  ASSERT_NO_FATAL_FAILURE(startApp());
  app()->becomeActive();
  ASSERT_TRUE(runUntilIdle());
  EXPECT_TRUE(server().requests().empty());

  // The server holds its answer until the test has changed the persisted configuration, so the
  // change is made while the task is held.
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  server().setHandler([gate](const vlx::test::HttpRequest&) {
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->opened.wait_for(lock, std::chrono::seconds(30), [&] { return gate->open; });
    return vlx::test::HttpResponse{};
  });

  const size_t before = answers_.count();
  app()->resignActive();
  ASSERT_EQ(app()->backgroundTasks().size(), 1u);
  ASSERT_TRUE(server().waitForRequests(1));
  APMPersistedConfig::sharedInstance()->setLastMonitorDataSampledTimestamp(222);
  {
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->open = true;
  }
  gate->opened.notify_all();
  await(before + 1);

  // The first launch's events went up while the task was held, and the task ended after the
  // answer, writing the persisted configuration (the clock did not move, so no delayed write).
  const auto batches = uploads();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(eventNames(batches[0]), (std::vector<std::vector<std::string>>{{"_f", "_e"}, {"_s"}}));
  EXPECT_TRUE(app()->backgroundTasks().empty());
  EXPECT_EQ(engine_->backgroundUpdateTask(), platform::kUIBackgroundTaskInvalid);
  EXPECT_EQ(count(23142), 1u);
  const std::string file = vlx::test::commandOutput(
      "/usr/bin/python3 -c \"import plistlib,sys\nd=plistlib.load(open(sys.argv[1],'rb'))\n"
      "print(d.get('/vorlix/measurement/last_monitor_data_sampled_timestamp'))\" '" +
      APMMeasurementPlistPath(kAPMPersistedConfigSuiteName) + "' 2>&1");
  EXPECT_EQ(file, "222.0\n");
}

TEST_F(BackgroundUploadTest, AnAppUpdateIsLoggedThroughTheFrontEndAsAnAutoEvent) {
  APMPersistedConfig::sharedInstance()->setAppVersion(std::string("1.0.0"));
  // Offline, so that the events stay stored for the test to read.
  QPLNetwork::setReachabilityForTesting(false);
  ASSERT_NO_FATAL_FAILURE(startApp());
  std::shared_ptr<APMEvent> update;
  for (const auto& raw : rawEvents()) {
    if (raw->rawEvent()->name() == "_au") update = raw->rawEvent();
  }
  ASSERT_TRUE(update);
  EXPECT_EQ(update->origin(), "auto");
  const auto previous = APMParameterValue(update->parameters(), "_pv");
  ASSERT_TRUE(previous);
  EXPECT_EQ(previous->stringValue(), std::optional<std::string>("1.0.0"));
}

}  // namespace
