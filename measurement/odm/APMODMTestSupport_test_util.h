// Test helpers of on-device measurement (for *_test.cc files only): an engine on the manual clock
// whose analytics and conversion hosts are the fixture's local server, a wait for the answers of
// PSM requests (which the network's own thread delivers), and readers of what a run stored.
#ifndef MEASUREMENT_ODM_APMODMTESTSUPPORT_TEST_UTIL_H_
#define MEASUREMENT_ODM_APMODMTESTSUPPORT_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMPipelineTestSupport.h"
#include "measurement/odm/APMOnDeviceMeasurement.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "measurement/testing/log_code_counter.h"
#include "platform/core/deployment.h"
#include "tests/support/http_server.h"

namespace apm_odm_test {

// Counts the log lines that end a PSM exchange (a match, no match, a failed request).
class PSMAnswerCounter : public vlx::test::LogCodeCounter {
 public:
  PSMAnswerCounter() : LogCodeCounter({kAPMODMCodeFoundMatch, kAPMODMCodeNoMatch, kAPMODMCodeRequestFailed}) {}
};

class ODMTest : public apm_pipeline_test::PipelineTest {
 protected:
  ODMTest()
      : conversionHosts_(server(), {platform::deployment::kConversionPSMHost,
                                    platform::deployment::kOnDeviceMeasurementHost}) {}

  // Starts the engine with a configuration of this moment, so no pass fetches one.
  void startODMEngine() {
    start();
    onWorker([this] {
      ASSERT_TRUE(engine_->database()->updateRemoteConfigSuccessfulTimestamp(platform::now(), nullptr));
    });
  }
  void settings(const platform::Dictionary& values) { engine_->engineRemoteConfig()->replaceCachedSettings(values); }

  void setUserData(const platform::Dictionary& userData) {
    onWorker([this, userData] { engine_->initiateODM1ProtocolWithUserData(userData); });
  }
  // Waits until `count` PSM exchanges ended in all, then lets the queues settle.
  void awaitAnswers(size_t count) {
    ASSERT_TRUE(answers_.waitFor(count)) << "PSM answers seen: " << answers_.count();
    ASSERT_TRUE(runUntilIdle());
  }
  std::vector<vlx::test::HttpRequest> psmRequests() {
    std::vector<vlx::test::HttpRequest> found;
    for (const auto& request : server().requests()) {
      if (request.path == "/pagead/conversion/app/psm") found.push_back(request);
    }
    return found;
  }

  std::optional<std::string> storedODMValue(const std::string& name, double* setTimestamp = nullptr) {
    std::optional<std::string> found;
    onWorker([&] {
      platform::Error error;
      const auto row = engine_->database()->ODMValueWithName(name, &error);
      ASSERT_TRUE(row) << error.description();
      if (!*row) return;
      found = *APMRowColumn(**row, "value")->asString();
      if (setTimestamp) *setTimestamp = APMRowColumn(**row, "set_timestamp")->asNumber()->doubleValue();
    });
    return found;
  }
  std::shared_ptr<const APMUserAttribute> property(const std::string& name) {
    std::shared_ptr<const APMUserAttribute> found;
    onWorker([&] {
      platform::Error error;
      const auto attribute = engine_->database()->userAttributeWithName(name, &error);
      ASSERT_TRUE(attribute) << error.description();
      found = *attribute;
    });
    return found;
  }
  void setProperty(const std::string& name, const std::shared_ptr<const APMValue>& value, double lastSet) {
    onWorker([&] {
      const auto attribute = APMUserAttribute::initWithOrigin("auto", name, value, lastSet);
      ASSERT_TRUE(attribute);
      platform::Error error;
      ASSERT_TRUE(engine_->database()->updateUserAttribute(attribute, &error)) << error.description();
    });
  }
  // The "_fx" events stored, by their "_fxs" source.
  std::vector<std::string> fxSources() {
    std::vector<std::string> sources;
    for (const auto& raw : rawEvents()) {
      if (raw->rawEvent()->name() != "_fx") continue;
      EXPECT_TRUE(raw->rawEvent()->isRealtime());
      const auto source = plain(*raw->rawEvent(), "_fxs");
      sources.push_back(source && source->isString() ? *source->asString() : "?");
    }
    return sources;
  }

  PSMAnswerCounter answers_;

 private:
  vlx::test::ScopedHostMap conversionHosts_;
};

}  // namespace apm_odm_test

#endif  // MEASUREMENT_ODM_APMODMTESTSUPPORT_TEST_UTIL_H_
