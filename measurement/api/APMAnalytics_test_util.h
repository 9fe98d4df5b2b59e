// The front end's test fixture: the engine fixture, a capture of the monitor, a recorder of the
// front end's reported calls, and helpers that start the front end, queue recording blocks and
// register stand-in classes (removed again when the test ends).
#ifndef MEASUREMENT_API_APMANALYTICS_TEST_UTIL_H_
#define MEASUREMENT_API_APMANALYTICS_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "measurement/api/APMAnalytics.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMUserDefaults.h"
#include "measurement/config/APMConsentSettingsUtil.h"
#include "measurement/config/APMIdentity.h"
#include "measurement/engine/APMEngineComponents.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/testing/engine_fixture.h"
#include "platform/foundation/class_registry.h"

namespace apm_analytics_test {

// Thread-safe list of strings, appended from any queue.
class Recorder {
 public:
  void add(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  size_t count(const std::string& entry) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& e : entries_) n += e == entry;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

struct ReportedCall {
  std::string name;
  platform::Array arguments;
};

class FrontEndTest : public vlx::test::EngineTest {
 protected:
  FrontEndTest() {
    APMAnalytics::setCallObserverForTesting([this](const std::string& name, const platform::Array& arguments) {
      std::lock_guard<std::mutex> lock(callsMutex_);
      calls_.push_back({name, arguments});
    });
  }
  ~FrontEndTest() override {
    APMAnalytics::setCallObserverForTesting(nullptr);
    APMEngineComponentFactory::resetForTesting();
    for (const auto& name : registeredClasses_) platform::ClassRegistry::shared().removeClass(name);
  }

  void start(const platform::Dictionary& options = {}, const std::string& origin = kAPMOriginPublicAPIStarter,
             const std::string& appID = vlx::test::kTestAppID) {
    APMAnalytics::startWithAppID(appID, origin, options);
  }

  // A class of that name, present until the test ends.
  void registerClass(platform::ClassInfo info) {
    registeredClasses_.push_back(info.name);
    platform::ClassRegistry::shared().registerClass(std::move(info));
  }
  void registerClass(const std::string& name) {
    platform::ClassInfo info;
    info.name = name;
    registerClass(std::move(info));
  }

  // Queues a block that records `entry` when it reaches the serial queue.
  void queueRecording(const std::string& entry) {
    APMAnalytics::queueOperationWithBlock([this, entry] {
      EXPECT_TRUE(APMAnalytics::isCurrentQueueSerialQueue());
      ran_.add(entry);
    });
  }

  std::vector<ReportedCall> calls(const std::string& name) const {
    std::lock_guard<std::mutex> lock(callsMutex_);
    std::vector<ReportedCall> matching;
    for (const auto& call : calls_) {
      if (call.name == name) matching.push_back(call);
    }
    return matching;
  }

  std::vector<int64_t> codesLogged(int64_t code) const {
    std::vector<int64_t> levels;
    for (const auto& entry : monitor_.entriesWithCode(code)) levels.push_back(entry.level);
    return levels;
  }

  APMMonitorCapture& monitor() { return monitor_; }
  Recorder& ran() { return ran_; }

 private:
  APMMonitorCapture monitor_;
  Recorder ran_;
  mutable std::mutex callsMutex_;
  std::vector<ReportedCall> calls_;
  std::vector<std::string> registeredClasses_;
};

}  // namespace apm_analytics_test

#endif  // MEASUREMENT_API_APMANALYTICS_TEST_UTIL_H_
