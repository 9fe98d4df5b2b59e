/*
 * Drives the shared ad-exposure reporter through the screen-view test fixture on a manual clock,
 * moving time explicitly and reading the logged events as text lines. Each test checks the logged
 * milliseconds against the clock steps it took. The monitor capture counts the message codes of
 * dropped calls. The cases cover nesting, cuts at screen changes, engagement ticks and resign, the
 * limit of 100 open IDs, disabled reporting and calls from several threads.
 */
#include "measurement/reporters/APMAdExposureReporter.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "measurement/reporters/APMScreenViewReporter_test_util.h"
#include "measurement/reporters/APMSessionReporter.h"
#include "platform/foundation/notification_center.h"

namespace {

using apm_screen_test::appController;
using apm_screen_test::Strings;

// The real ad-exposure reporter behind the screen-view reporter, on the manual clock; the app is
// active and shows "Home" (screen 1001).
class AdExposureTest : public apm_screen_test::ScreenViewTest {
 protected:
  // Clears the listener before taking the shared reporter. events() then drains the Home screen
  // view, so each test sees only its own events.
  AdExposureTest() {
    APMScreenAdExposureListener::set(nullptr);
    ads_ = APMAdExposureReporter::sharedInstance();  // installs itself as the listener
    start();
    show(appController("Home"));
    events();
  }
  // beginAdUnitExposure only queues a block, so the helper runs until idle to have the unit open
  // before the clock moves.
  void begin(const std::string& id) {
    ads_->beginAdUnitExposure(id);
    runUntilIdle();
  }
  void advance(double seconds) { env().clock().advance(seconds); }
  // The ad-exposure events since the last call.
  Strings exposures() {
    // Keeps only lines that name _xu or _xa. The spaces around each name keep it from matching
    // text inside the parameters.
    Strings result;
    for (const auto& text : events()) {
      if (text.find(" _xu ") != std::string::npos || text.find(" _xa ") != std::string::npos) result.push_back(text);
    }
    return result;
  }

  std::shared_ptr<APMAdExposureReporter> ads_;
  APMMonitorCapture logs_;
};

TEST_F(AdExposureTest, NestedBeginsNeedAsManyEndsAndShortExposuresAreNotLogged) {
  // 0.8 s is 800 ms, under the 1000 ms minimum, so the unit closes but nothing is logged.
  begin("A");
  advance(0.8);
  ads_->endAdUnitExposure("A");
  EXPECT_TRUE(exposures().empty());
  EXPECT_EQ(ads_->openAdUnitCount(), 0u);

  begin("A");
  begin("A");
  // Both begins are at the same time. The end at 2 s only lowers the count, and the end at 3.5 s
  // logs 3500 ms for the unit and for the all-ads period.
  advance(2);
  ads_->endAdUnitExposure("A");
  EXPECT_TRUE(exposures().empty());
  EXPECT_EQ(ads_->openAdUnitCount(), 1u);
  advance(1.5);
  ads_->endAdUnitExposure("A");
  EXPECT_EQ(exposures(), (Strings{R"(am _xu {_ai="A", _sc="Home", _si=1001, _xt=3500})",
                                  R"(am _xa {_sc="Home", _si=1001, _xt=3500})"}));
  // A third end finds no open unit and is logged once as unknown (1004).
  ads_->endAdUnitExposure("A");
  EXPECT_EQ(logs_.entriesWithCode(kAPMAdExposureCodeUnknownUnit).size(), 1u);
  // Empty IDs are refused before any queue work, and each call logs its own code once.
  ads_->beginAdUnitExposure("");
  ads_->endAdUnitExposure("");
  EXPECT_EQ(logs_.entriesWithCode(kAPMAdExposureCodeEmptyBeginID).size(), 1u);
  EXPECT_EQ(logs_.entriesWithCode(kAPMAdExposureCodeEmptyEndID).size(), 1u);
}

TEST_F(AdExposureTest, AScreenChangeCutsEveryPeriodWithTheOldScreensParameters) {
  begin("A");
  advance(2);
  begin("B");
  advance(3);
  // A opened at 0 s and B at 2 s, with the change at 5 s: A logs 5000, B logs 3000 and the all-ads
  // period logs 5000, all with Home's parameters.
  show(appController("Shop"));  // screen 1002
  EXPECT_EQ(exposures(), (Strings{R"(am _xu {_ai="A", _sc="Home", _si=1001, _xt=5000})",
                                  R"(am _xu {_ai="B", _sc="Home", _si=1001, _xt=3000})",
                                  R"(am _xa {_sc="Home", _si=1001, _xt=5000})"}));
  // Every period restarted at the change.
  advance(1.25);
  // Both periods restarted at the change, so B ends after 1.25 s and A after 2.25 s. The all-ads
  // period, also restarted, matches A.
  ads_->endAdUnitExposure("B");
  advance(1);
  ads_->endAdUnitExposure("A");
  EXPECT_EQ(exposures(), (Strings{R"(am _xu {_ai="B", _sc="Shop", _si=1002, _xt=1250})",
                                  R"(am _xu {_ai="A", _sc="Shop", _si=1002, _xt=2250})",
                                  R"(am _xa {_sc="Shop", _si=1002, _xt=2250})"}));
}

TEST_F(AdExposureTest, TheEngagementTimerCutsAndBackgroundTimeNeverCounts) {
  begin("A");
  advance(4);
  // The tick cuts at 4 s with the current screen, and the next period starts there.
  platform::NotificationCenter::defaultCenter().post(kAPMSessionReporterEngagementTimerDidFire);
  EXPECT_EQ(exposures(), (Strings{R"(am _xu {_ai="A", _sc="Home", _si=1001, _xt=4000})",
                                  R"(am _xa {_sc="Home", _si=1001, _xt=4000})"}));
  advance(2);
  // Resign cuts the 2 s since the tick.
  platform::UIApplication::shared()->resignActive();
  EXPECT_EQ(exposures(), (Strings{R"(am _xu {_ai="A", _sc="Home", _si=1001, _xt=2000})",
                                  R"(am _xa {_sc="Home", _si=1001, _xt=2000})"}));
  platform::UIApplication::shared()->enterBackground();
  advance(600);
  platform::UIApplication::shared()->enterForeground();
  // Activation restarts the periods, so the 600 s in the background are not counted and the end
  // logs only 1.5 s.
  platform::UIApplication::shared()->becomeActive();
  runUntilIdle();
  advance(1.5);
  ads_->endAdUnitExposure("A");
  EXPECT_EQ(exposures(), (Strings{R"(am _xu {_ai="A", _sc="Home", _si=1001, _xt=1500})",
                                  R"(am _xa {_sc="Home", _si=1001, _xt=1500})"}));
}

TEST_F(AdExposureTest, TheLimitOfOpenUnitsDropsNewIDsOnly) {
  // The begins are queued without waiting; runUntilIdle opens all 100 before the 101st arrives.
  for (int i = 0; i < 100; ++i) ads_->beginAdUnitExposure("unit" + std::to_string(i));
  runUntilIdle();
  begin("one too many");
  EXPECT_EQ(logs_.entriesWithCode(kAPMAdExposureCodeUnitLimit).size(), 1u);
  // A nested begin of an open unit counts: it takes two ends to close it.
  begin("unit7");
  EXPECT_EQ(logs_.entriesWithCode(kAPMAdExposureCodeUnitLimit).size(), 1u);
  EXPECT_EQ(ads_->openAdUnitCount(), 100u);
  advance(2);
  ads_->endAdUnitExposure("unit7");
  EXPECT_EQ(ads_->openAdUnitCount(), 100u);
  ads_->endAdUnitExposure("unit7");
  EXPECT_EQ(ads_->openAdUnitCount(), 99u);
  // The dropped ID was never opened, so its end is the one unknown unit.
  ads_->endAdUnitExposure("one too many");
  EXPECT_EQ(logs_.entriesWithCode(kAPMAdExposureCodeUnknownUnit).size(), 1u);
  // Only unit7's event appears: 99 units stay open, so no all-ads period ends.
  EXPECT_EQ(exposures(), (Strings{R"(am _xu {_ai="unit7", _sc="Home", _si=1001, _xt=2000})"}));
}

TEST_F(AdExposureTest, NothingIsLoggedWithReportingOff) {
  // Units still open and close with reporting off. Only the logging is skipped, and each check
  // logs its code once.
  ads_->setReportingEnabled(false);
  begin("A");
  advance(5);
  ads_->endAdUnitExposure("A");
  EXPECT_TRUE(exposures().empty());
  EXPECT_EQ(logs_.entriesWithCode(kAPMAdExposureCodeUnitReportingDisabled).size(), 1u);
  EXPECT_EQ(logs_.entriesWithCode(kAPMAdExposureCodeAdsReportingDisabled).size(), 1u);
}

// Begins and ends from several threads while the screens change on the main thread: the state
// stays whole and every unit closes.
TEST_F(AdExposureTest, BeginsAndEndsFromManyThreadsWhileScreensChange) {
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread uses five IDs, distinct from the other threads' IDs, and begins and ends
        // each twice per loop.
        const std::string id = "unit" + std::to_string(t) + "-" + std::to_string(i % 5);
        ads_->beginAdUnitExposure(id);
        ads_->beginAdUnitExposure(id);
        ads_->endAdUnitExposure(id);
        ads_->endAdUnitExposure(id);
      }
    });
  }
  // Screen changes on the main thread cut whatever units are open at that moment.
  for (int i = 0; i < 10; ++i) {
    show(appController("Screen" + std::to_string(i)));
    advance(1.5);
    runUntilIdle();
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(runUntilIdle());
  // From one thread, a begin (asynchronous) reaches the queue before the end that follows it.
  EXPECT_EQ(ads_->openAdUnitCount(), 0u);
}

}  // namespace
