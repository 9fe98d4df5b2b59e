// The public API's test fixture: the front end's fixture, plus configuring the platform core (which
// starts analytics through the public API, as the app's launch does) and ways to see what reached
// the front end and the engine.
//
// The front end's event and user-property entry points may still be stand-ins that only report to
// the front end's call observer: handedOverEvent() accepts either sign (the stand-in's report, or
// the engine having handled the event), and frontEndEventsBuilt() tells the tests that can only
// look at the engine whether the real entry points are there.
#ifndef MEASUREMENT_API_VLXANALYTICS_TEST_UTIL_H_
#define MEASUREMENT_API_VLXANALYTICS_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "measurement/api/APMAnalytics_test_util.h"
#include "measurement/api/VLXAnalytics.h"
#include "platform/core/VLXApp.h"

namespace vlx_analytics_test {

// A Swift value without a platform form, as the platform shows it.
class SwiftValue : public platform::Instance {
 public:
  std::string className() const override { return "__SwiftValue"; }
};

class PublicAPITest : public apm_analytics_test::FrontEndTest {
 protected:
  // Configures the platform core's default app; the core then starts analytics through
  // VLXAnalytics::startWithConfiguration. Runs the queues until idle.
  void configureCore(const std::string& appID = vlx::test::kTestAppID) {
    env().writeServiceInfoPlist(appID);
    ASSERT_TRUE(VLXApp::configure());
    ASSERT_TRUE(runUntilIdle());
  }

  // Whether the front end's event entry points are built (the stand-in answers no listener token).
  static bool frontEndEventsBuilt() {
    const auto token = APMAnalytics::addLogEventListener([](const std::shared_ptr<APMEvent>&) {});
    if (!token) return false;
    APMAnalytics::removeLogEventListener(token);
    return true;
  }

  // Whether an internal event of that origin and name reached the front end: reported by the
  // stand-in, or handled by the engine.
  bool handedOverEvent(const std::string& origin, const std::string& name) {
    for (const auto& call : calls("logInternalEventWithOrigin")) {
      if (call.arguments.size() >= 2 && call.arguments[0] == platform::Object(origin) &&
          call.arguments[1] == platform::Object(name)) {
        return true;
      }
    }
    return ranStep("handleEvent:" + name);
  }

  size_t engineHandled(const std::string& name) {
    size_t count = 0;
    for (const auto& step : steps()) count += step == "handleEvent:" + name;
    return count;
  }
};

}  // namespace vlx_analytics_test

#endif  // MEASUREMENT_API_VLXANALYTICS_TEST_UTIL_H_
