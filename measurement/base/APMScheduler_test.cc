/*
 * Tests APMScheduler against a captured monitor log, using a fixture whose runUntilIdle drains the
 * worker queue. They check that the queue is serial with utility quality of service and that
 * posted blocks run in order on it. They check that thrown platform exceptions and empty blocks
 * become the documented log lines while later blocks still run. They also check that other
 * exception types pass through, and that the background-thread check logs only on the main thread.
 */
#include "measurement/base/APMScheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "platform/foundation/error.h"
#include "tests/support/platform_fixture.h"

namespace {

class APMSchedulerTest : public vlx::test::PlatformTest {
 protected:
  // The scheduler's own lines (30000s), in the order they were logged.
  std::vector<APMMonitorCapture::Entry> schedulerLines() const {
    std::vector<APMMonitorCapture::Entry> lines;
    for (auto& entry : capture_.entries()) {
      // Only codes from 30000 to 30999 are kept, so lines from other parts of the engine do not
      // disturb the counts.
      if (entry.messageCode >= 30000 && entry.messageCode < 31000) lines.push_back(entry);
    }
    return lines;
  }

  APMMonitorCapture capture_;
  APMScheduler scheduler_{"com.vorlix.vlxa.worker"};
};

TEST_F(APMSchedulerTest, WorkerQueueIsOneSerialUtilityQueue) {
  const auto& queue = scheduler_.workerQueue();
  ASSERT_TRUE(queue);
  EXPECT_EQ(queue->label(), "com.vorlix.vlxa.worker");
  EXPECT_TRUE(queue->isSerial());
  EXPECT_EQ(queue->qos(), platform::QualityOfService::kUtility);
  EXPECT_EQ(scheduler_.workerQueue(), queue);
}

TEST_F(APMSchedulerTest, AsyncBlocksRunInPostingOrderOnTheWorkerQueue) {
  // No lock is needed: a serial queue runs the blocks one at a time, and the test reads the vector
  // only after draining.
  std::vector<int> order;  // touched only on the worker queue until drained
  std::atomic<bool> allOnWorker{true};
  for (int i = 0; i < 20; ++i) {
    scheduler_.scheduleOnWorkerQueueBlockID("APMMeasurement:2582", [&, i] {
      if (!scheduler_.workerQueue()->isCurrent()) allOnWorker = false;
      order.push_back(i);
    });
  }
  // Drains the worker queue so all twenty posted blocks have run before the checks.
  ASSERT_TRUE(runUntilIdle());
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(allOnWorker);
  EXPECT_TRUE(schedulerLines().empty());
}

TEST_F(APMSchedulerTest, ThrowingAsyncBlockIsLoggedAndTheNextBlockStillRuns) {
  bool secondRan = false;
  scheduler_.scheduleOnWorkerQueueBlockID("APMMeasurement:619", [] {
    throw platform::Exception(platform::kInternalInconsistencyException, "broken state");
  });
  // Posted behind the throwing block, this one shows the queue kept going past the exception.
  scheduler_.scheduleOnWorkerQueueBlockID("APMMeasurement:998", [&] { secondRan = true; });
  ASSERT_TRUE(runUntilIdle());

  EXPECT_TRUE(secondRan);
  const auto lines = schedulerLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 1);
  EXPECT_EQ(lines[0].messageCode, 30000);
  EXPECT_EQ(lines[0].message, "Exception on worker queue. Block ID=APMMeasurement:619. Exception");
  ASSERT_EQ(lines[0].contexts.size(), 1u);
  // The caught exception is attached to the log line as its one context.
  auto exception = lines[0].contexts[0].instanceAs<platform::Exception>();
  ASSERT_TRUE(exception);
  EXPECT_EQ(exception->name(), platform::kInternalInconsistencyException);
  EXPECT_EQ(exception->reason(), "broken state");
}

TEST_F(APMSchedulerTest, SyncBlockRunsOnTheWorkerQueueBeforeTheCallReturns) {
  bool ran = false;
  bool onWorker = false;
  scheduler_.dispatchSyncOnWorkerQueueBlockID("APMMeasurement:3406", [&] {
    ran = true;
    onWorker = scheduler_.workerQueue()->isCurrent();
  });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(onWorker);
  EXPECT_TRUE(schedulerLines().empty());
}

TEST_F(APMSchedulerTest, ThrowingSyncBlockLogsTheExceptionThenTheFailedTask) {
  bool after = false;
  scheduler_.dispatchSyncOnWorkerQueueBlockID("APMMeasurement:3406", [] {
    throw platform::Exception(platform::kInvalidArgumentException, "bad");
  });
  // The queue still takes and runs work after a failed synchronous block.
  scheduler_.scheduleOnWorkerQueueBlockID("APMMeasurement:619", [&] { after = true; });
  ASSERT_TRUE(runUntilIdle());
  EXPECT_TRUE(after);

  const auto lines = schedulerLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, 1);
  EXPECT_EQ(lines[0].messageCode, 30003);
  EXPECT_EQ(lines[0].message,
            "Exception on worker queue when processing sync block. Block ID=APMMeasurement:3406. Exception");
  ASSERT_EQ(lines[0].contexts.size(), 1u);
  ASSERT_TRUE(lines[0].contexts[0].instanceAs<platform::Exception>());
  EXPECT_EQ(lines[0].contexts[0].instanceAs<platform::Exception>()->reason(), "bad");
  EXPECT_EQ(lines[1].level, 4);
  EXPECT_EQ(lines[1].messageCode, 30004);
  EXPECT_EQ(lines[1].message, "Synchronous task failed. Block ID=APMMeasurement:3406");
  EXPECT_TRUE(lines[1].contexts.empty());
}

TEST_F(APMSchedulerTest, OtherExceptionTypesAreNotCaughtByTheGuard) {
  // A non-platform exception escapes the guard and the synchronous call itself. It also skips the
  // code that logs 30004.
  EXPECT_THROW(scheduler_.dispatchSyncOnWorkerQueueBlockID("APMMeasurement:3406",
                                                           [] { throw std::runtime_error("not ours"); }),
               std::runtime_error);
  // Nothing is logged, not even the did-not-complete line.
  EXPECT_TRUE(schedulerLines().empty());
}

TEST_F(APMSchedulerTest, MissingBlocksAreLoggedAndNotRun) {
  scheduler_.scheduleOnWorkerQueueBlockID("APMMeasurement:1102", nullptr);
  scheduler_.dispatchSyncOnWorkerQueueBlockID("APMMeasurement:3406", nullptr);
  // Draining proves that no block was queued for the empty asynchronous post.
  ASSERT_TRUE(runUntilIdle());

  const auto lines = schedulerLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, 1);
  EXPECT_EQ(lines[0].messageCode, 30005);
  EXPECT_EQ(lines[0].message, "Nil block dispatched asynchronously on worker queue. Block ID=APMMeasurement:1102.");
  EXPECT_EQ(lines[1].level, 1);
  EXPECT_EQ(lines[1].messageCode, 30002);
  EXPECT_EQ(lines[1].message, "Nil block dispatched synchronously on worker queue. Block ID=APMMeasurement:3406.");
}

TEST_F(APMSchedulerTest, BackgroundThreadCheckLogsOnlyOnTheMainThread) {
  struct Case {
    std::string methodName;
    std::string message;
  };
  const Case cases[] = {
      {"logEventOnWorkerQueue:", "Method logEventOnWorkerQueue: should execute on background thread"},
      {"", "Method <empty method name> should execute on background thread"},
  };
  // The test body runs on the main thread, which the logging cases below depend on.
  ASSERT_TRUE(platform::isMainThread());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.methodName);
    capture_.clear();
    EXPECT_FALSE(APMScheduler::checkOnBackgroundThreadWithMethodName(c.methodName));
    const auto lines = schedulerLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 1);
    EXPECT_EQ(lines[0].messageCode, 30001);
    EXPECT_EQ(lines[0].message, c.message);
    EXPECT_TRUE(lines[0].contexts.empty());
  }

  capture_.clear();
  bool answer = false;
  // Inside a worker-queue block the check sees a background thread, answers true and logs nothing.
  scheduler_.dispatchSyncOnWorkerQueueBlockID("APMMeasurement:3406", [&] {
    answer = APMScheduler::checkOnBackgroundThreadWithMethodName("uploadDataOnWorkerQueue");
  });
  EXPECT_TRUE(answer);
  EXPECT_TRUE(schedulerLines().empty());
}

}  // namespace
