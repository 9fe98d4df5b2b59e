// Test helpers (for *_test.cc files only) of the upload and the configuration fetch: an engine on
// the manual clock whose analytics host is the fixture's local server, with helpers to queue
// bundles, fire the upload alarm at its exact time, wait for the network's answers (which arrive
// on the transport thread, outside the queues the fixture runs) and read the server's requests
// back through libprotobuf.
#ifndef MEASUREMENT_ENGINE_APMUPLOADTESTSUPPORT_H_
#define MEASUREMENT_ENGINE_APMUPLOADTESTSUPPORT_H_

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "measurement/base/APMAlarm.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/config/APMIdentity.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMPipelineTestSupport.h"
#include "measurement/messages/APMPBEvent.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/messages/APMPBMeasurementConfig.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/testing/engine_fixture.h"
#include "measurement/testing/log_code_counter.h"
#include "nano/NANOAccessors.h"
#include "platform/foundation/clock.h"
#include "measurement_config.pb.h"
#include "upload.pb.h"

namespace apm_upload_test {

// Counts the log lines that end a network exchange of the engine (an upload answer, a
// configuration answer, a request that could not start), so a test can wait for answers that the
// network's own thread delivers.
class AnswerCounter : public vlx::test::LogCodeCounter {
 public:
  AnswerCounter() : LogCodeCounter({23043, 23044, 23127, 23040}) {}
};

class UploadTest : public apm_pipeline_test::PipelineTest {
 protected:
  void SetUp() override {
    if (startInSetUp_) startUploadEngine();
  }
  // Starts the engine (as the test needs it) with a configuration of this moment.
  virtual void startUploadEngine() {
    ASSERT_NO_FATAL_FAILURE(start());
    // Configurations must name the app the identity knows.
    APMIdentity::sharedInstance()->setAppIDFromKVQ(vlx::test::kTestAppID);
    // A configuration of this moment: no pass fetches one unless a test lets it expire.
    onWorker([this] { ASSERT_TRUE(engine_->database()->updateRemoteConfigSuccessfulTimestamp(platform::now(), nullptr)); });
  }

  // A bundle of `appID` holding one event per name, its events `ageSeconds` old.
  static std::shared_ptr<APMPBMeasurementBundle> makeBundle(const std::vector<std::string>& names,
                                                            double ageSeconds = 0,
                                                            const std::string& appID = vlx::test::kTestAppID) {
    auto bundle = std::make_shared<APMPBMeasurementBundle>();
    const int64_t time = platform::millisecondsFromSeconds(platform::now() - ageSeconds);
    std::vector<std::shared_ptr<APMPBEvent>> events;
    for (const auto& name : names) {
      auto event = std::make_shared<APMPBEvent>();
      NANOSetString(event, APMPBEvent::kName, name);
      NANOSetInt64(event, APMPBEvent::kTimestamp, time);
      events.push_back(event);
    }
    NANOSetArray(bundle, APMPBMeasurementBundle::kEvents, events);
    NANOSetString(bundle, APMPBMeasurementBundle::kAppId, appID);
    NANOSetString(bundle, APMPBMeasurementBundle::kPlatform, "ios");
    NANOSetInt64(bundle, APMPBMeasurementBundle::kStartTimestamp, time);
    NANOSetInt64(bundle, APMPBMeasurementBundle::kEndTimestamp, time);
    return bundle;
  }
  void queue(const std::shared_ptr<APMPBMeasurementBundle>& bundle, bool realtime = false) {
    onWorker([&] {
      platform::Error error;
      ASSERT_TRUE(engine_->database()->insertBundle(*bundle, realtime, &error)) << error.description();
    });
  }
  void queue(const std::vector<std::string>& names, double ageSeconds = 0) { queue(makeBundle(names, ageSeconds)); }
  void schedule() {
    onWorker([this] { engine_->updateSchedule(); });
  }
  void uploadNow() {
    onWorker([this] { engine_->uploadData(); });
  }

  // The wall-clock time the upload alarm is armed for, none when it is idle.
  std::optional<double> alarmTime() {
    if (!engine_->alarm()->hasActiveTimer()) return std::nullopt;
    return engine_->alarm()->scheduledTimestamp();
  }
  // Moves the clock to the armed alarm's time (which fires it) and waits for the answers that
  // follow: `answers` more network exchanges.
  void fireAlarmAndAwait(size_t answers = 1) {
    const auto at = alarmTime();
    ASSERT_TRUE(at) << "no upload is scheduled";
    const size_t before = answers_.count();
    ASSERT_TRUE(fastForwardBy(*at - platform::now()));
    ASSERT_DOUBLE_EQ(platform::now(), *at);
    await(before + answers);
  }
  // Waits until `total` answers were seen in all, then until every queue is idle.
  void await(size_t total) {
    ASSERT_TRUE(answers_.waitFor(total)) << "answers seen: " << answers_.count() << " of " << total;
    ASSERT_TRUE(runUntilIdle());
  }

  // The uploads the server received, decoded by libprotobuf.
  std::vector<apmpb::MeasurementBatch> uploads(const std::string& path = "/a") {
    std::vector<apmpb::MeasurementBatch> batches;
    for (const auto& request : server().requests()) {
      if (request.method != "POST" || request.path != path) continue;
      apmpb::MeasurementBatch batch;
      EXPECT_TRUE(batch.ParseFromString(request.body));
      batches.push_back(batch);
    }
    return batches;
  }
  std::vector<vlx::test::HttpRequest> requestsTo(const std::string& pathPrefix) {
    std::vector<vlx::test::HttpRequest> matching;
    for (const auto& request : server().requests()) {
      if (request.path.rfind(pathPrefix, 0) == 0) matching.push_back(request);
    }
    return matching;
  }
  // The event names of a batch, bundle by bundle.
  static std::vector<std::vector<std::string>> eventNames(const apmpb::MeasurementBatch& batch) {
    std::vector<std::vector<std::string>> names;
    for (const auto& bundle : batch.bundles()) {
      names.emplace_back();
      for (const auto& event : bundle.events()) names.back().push_back(event.name());
    }
    return names;
  }
  // The queue as the database reads it: each bundle's first event name and its retry count.
  std::vector<std::pair<std::string, int32_t>> queued() {
    std::vector<std::pair<std::string, int32_t>> rows;
    onWorker([&] {
      const auto bundles = engine_->database()->queryBundlesWithCountLimit(1000, 1 << 30, nullptr);
      ASSERT_TRUE(bundles);
      for (const auto& entry : *bundles) {
        const auto events = NANOGetArray<std::shared_ptr<APMPBEvent>>(entry.bundle, APMPBMeasurementBundle::kEvents);
        rows.emplace_back(events.empty() ? "" : NANOGetString(events.front(), APMPBEvent::kName).value_or(""),
                          NANOGetInt32(entry.bundle, APMPBMeasurementBundle::kRetryCount));
      }
    });
    return rows;
  }
  void setSettings(const platform::Dictionary& settings) {
    onWorker([&] { engine_->engineRemoteConfig()->replaceCachedSettings(settings); });
  }
  static std::shared_ptr<APMPersistedConfig> persisted() { return APMPersistedConfig::sharedInstance(); }
  // Applies `config` (app ID filled in) as a fetched configuration would be: stored and current.
  void applyConfig(const apmpb::MeasurementConfig& config) {
    apmpb::MeasurementConfig copy = config;
    copy.set_kvq_app_id(vlx::test::kTestAppID);
    const auto message = APMPBMeasurementConfig::initWithBuffer(copy.SerializeAsString());
    ASSERT_TRUE(message);
    onWorker([&] { ASSERT_TRUE(engine_->engineRemoteConfig()->updateMeasurementConfig(message)); });
  }

  AnswerCounter answers_;
  bool startInSetUp_ = true;
};

}  // namespace apm_upload_test

#endif  // MEASUREMENT_ENGINE_APMUPLOADTESTSUPPORT_H_
