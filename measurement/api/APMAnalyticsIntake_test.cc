// The front end's intake bound, seen through the real engine with its worker queue held: what is
// accepted and refused past the bound on the main thread and on another thread, that the engine's
// own calls pass, that room comes back only once the engine has stored the events, and the
// drained exit (waitUntilAcceptedCallsStored) with and without time to finish.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "measurement/api/APMAnalytics.h"
#include "measurement/api/APMAnalytics_test_util.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMRawEventData.h"
#include "platform/foundation/dispatch.h"
#include "platform/utilities/QPLLogger.h"

namespace {

using apm_analytics_test::FrontEndTest;
using platform::Dictionary;
using platform::Object;

class APMAnalyticsIntakeTest : public FrontEndTest {
 protected:
  ~APMAnalyticsIntakeTest() override {
    openWorker();
    runUntilIdle();
  }

  // Starts analytics and lets start-up finish, then holds the engine's worker queue until
  // openWorker(): nothing accepted after this is stored until then.
  void startAndHoldWorker() {
    start();
    ASSERT_TRUE(runUntilIdle());
    ASSERT_TRUE(engine());
    ASSERT_EQ(APMAnalytics::acceptedCallCount(), 0u);
    platform::Semaphore held;
    engine()->scheduler()->scheduleOnWorkerQueueBlockID("test", [gate = gate_, held]() mutable {
      held.signal();
      gate.wait(120);
    });
    ASSERT_TRUE(held.wait(60));
  }
  void openWorker() {
    if (!open_.exchange(true)) gate_.signal();
  }
  static void logNumbered(int64_t n) { APMAnalytics::logEventWithName("numbered", {{"n", Object::integer(n)}}); }

  // The stored events named "numbered".
  size_t storedNumbered() {
    if (!engine() || !engine()->database()) return 0;
    size_t count = 0;
    for (const auto& raw : engine()->database()->allRawEventsWithError(nullptr).value_or(
             std::vector<std::shared_ptr<const APMRawEventData>>{})) {
      count += raw->rawEvent()->name() == "numbered";
    }
    return count;
  }

 private:
  platform::Semaphore gate_;
  std::atomic<bool> open_{false};
};

TEST_F(APMAnalyticsIntakeTest, TheMainThreadIsRefusedAtOncePastTheBoundAndEveryAcceptedEventIsStored) {
  startAndHoldWorker();
  ASSERT_TRUE(platform::isMainThread());
  for (size_t i = 0; i < kAPMMaxAcceptedCalls; ++i) logNumbered(static_cast<int64_t>(i));
  EXPECT_TRUE(monitor().entriesWithCode(kAPMAnalyticsCodeIntakeFull).empty());
  // The serial queue has handed every event on; they wait on the held worker, still counted.
  EXPECT_EQ(APMAnalytics::acceptedCallCount(), kAPMMaxAcceptedCalls);

  logNumbered(-1);
  logNumbered(-2);
  EXPECT_EQ(APMAnalytics::refusedCallCount(), 2u);
  const auto refusals = monitor().entriesWithCode(kAPMAnalyticsCodeIntakeFull);
  ASSERT_EQ(refusals.size(), 2u);
  EXPECT_EQ(refusals[0].level, 1);
  ASSERT_EQ(refusals[1].contexts.size(), 1u);
  EXPECT_EQ(refusals[1].contexts[0], Object::integer(2));
  EXPECT_EQ(APMAnalytics::acceptedCallCount(), kAPMMaxAcceptedCalls);

  openWorker();
  EXPECT_EQ(APMAnalytics::waitUntilAcceptedCallsStored(60), 0u);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(storedNumbered(), kAPMMaxAcceptedCalls);
  EXPECT_EQ(APMAnalytics::acceptedCallBytes(), 0u);
  // Room is back.
  logNumbered(kAPMMaxAcceptedCalls);
  EXPECT_EQ(APMAnalytics::refusedCallCount(), 2u);
}

TEST_F(APMAnalyticsIntakeTest, ACallerOffTheMainThreadWaitsForRoomAndIsRefusedWhenNoneComesInTime) {
  startAndHoldWorker();
  // The first call held writes one property: its room comes back as soon as the worker has run it,
  // however slow the machine, while held events give theirs back only when their group commits.
  APMAnalytics::setUserID(Object("user-1"));
  for (size_t i = 1; i < kAPMMaxAcceptedCalls; ++i) logNumbered(static_cast<int64_t>(i));
  ASSERT_EQ(APMAnalytics::acceptedCallCount(), kAPMMaxAcceptedCalls);
  const auto started = std::chrono::steady_clock::now();
  std::thread([] { logNumbered(-1); }).join();
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(waited, kAPMAcceptWaitSeconds * 0.9);
  EXPECT_EQ(APMAnalytics::refusedCallCount(), 1u);
  EXPECT_EQ(monitor().entriesWithCode(kAPMAnalyticsCodeIntakeFull).size(), 1u);

  // With room coming back while it waits, the same caller is taken, not refused.
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    logNumbered(-2);
    returned = true;
  });
  openWorker();
  caller.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(APMAnalytics::waitUntilAcceptedCallsStored(60), 0u);
  ASSERT_TRUE(runUntilIdle());
  // The 499 held events and the caller's; the refused one is not stored.
  EXPECT_EQ(storedNumbered(), kAPMMaxAcceptedCalls);
}

TEST_F(APMAnalyticsIntakeTest, TheEnginesOwnQueuesAreNeverRefusedNorCounted) {
  startAndHoldWorker();
  for (size_t i = 0; i < kAPMMaxAcceptedCalls; ++i) logNumbered(static_cast<int64_t>(i));
  // A call the serial queue makes while the bound is full (as listener notifications are made).
  apm_analytics_test::Recorder ran;
  platform::Semaphore madeIt;
  APMAnalytics::dispatchAsyncOnSerialQueue([&ran, madeIt]() mutable {
    APMAnalytics::queueOperationWithBlock([&ran] { ran.add("from the serial queue"); });
    madeIt.signal();
  });
  ASSERT_TRUE(madeIt.wait(60));
  EXPECT_EQ(APMAnalytics::refusedCallCount(), 0u);
  EXPECT_EQ(APMAnalytics::acceptedCallCount(), kAPMMaxAcceptedCalls);
  openWorker();
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(ran.count("from the serial queue"), 1u);
}

TEST_F(APMAnalyticsIntakeTest, CallsHeldBeforeStartAreCountedOnceReleased) {
  for (int i = 0; i < 3; ++i) logNumbered(i);
  EXPECT_EQ(APMAnalytics::acceptedCallCount(), 0u);
  start();
  EXPECT_EQ(APMAnalytics::waitUntilAcceptedCallsStored(60), 0u);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(storedNumbered(), 3u);
  EXPECT_EQ(APMAnalytics::refusedCallCount(), 0u);
}

TEST_F(APMAnalyticsIntakeTest, TheDrainedExitStoresWhatWasAcceptedOrSaysHowManyAreLeft) {
  startAndHoldWorker();
  for (int i = 0; i < 10; ++i) logNumbered(i);
  APMAnalytics::setUserID(Object("user-1"));
  // The worker is held: the time runs out and the calls left are logged, and the line is written
  // out (not only queued) by the time the call returns: the process ends right after it.
  QPLLogCapture written;
  EXPECT_EQ(APMAnalytics::waitUntilAcceptedCallsStored(0.05), 11u);
  const auto lines = written.entries();
  const bool wroteTheCount = std::any_of(lines.begin(), lines.end(), [](const QPLLogEntry& line) {
    return line.message.find("Calls left: 11") != std::string::npos;
  });
  EXPECT_TRUE(wroteTheCount);
  const auto left = monitor().entriesWithCode(kAPMAnalyticsCodeAcceptedCallsLeftAtExit);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].level, 1);
  ASSERT_EQ(left[0].contexts.size(), 1u);
  EXPECT_EQ(left[0].contexts[0], Object::integer(11));

  openWorker();
  EXPECT_EQ(APMAnalytics::waitUntilAcceptedCallsStored(60), 0u);
  EXPECT_EQ(monitor().entriesWithCode(kAPMAnalyticsCodeAcceptedCallsLeftAtExit).size(), 1u);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(storedNumbered(), 10u);
}

TEST(APMEstimatedBytesOfCallTest, GrowsWithWhatTheCallCarries) {
  const size_t bare = APMEstimatedBytesOfCall("e", {});
  EXPECT_EQ(bare, kAPMCallBytes + 1);
  const size_t small = APMEstimatedBytesOfCall("e", {{"s", Object("x")}});
  const size_t longer = APMEstimatedBytesOfCall("e", {{"s", Object(std::string(1000, 'x'))}});
  EXPECT_GT(small, bare);
  EXPECT_EQ(longer - small, 999u);
  // Items: every element and entry is charged.
  platform::Array items(10, Object(Dictionary{{"item_id", Object("sku")}}));
  EXPECT_GT(APMEstimatedBytesOfCall("e", {{"items", Object(items)}}), bare + 10 * (7 + 3));
  // Nesting far beyond what any caller sends stays bounded in time.
  Object nested = Object::integer(1);
  for (int i = 0; i < 1000; ++i) nested = Object(platform::Array{nested});
  EXPECT_GT(APMEstimatedBytesOfCall("e", {{"deep", nested}}), bare);
}

}  // namespace
