/*
 * Runs engine work on one serial utility-level worker queue, either posted for later or run and
 * waited for. Every posted block runs inside a guard that catches platform::Exception and logs it
 * with the caller's block ID, so one failing block does not stop the queue. A mutex-guarded
 * counter numbers the blocks as they are handed to the queue. Failures go out as log lines with
 * codes 30000 to 30005. A static helper reports calls made on the main thread.
 */
#include "measurement/base/APMScheduler.h"

#include <utility>

#include "measurement/base/APMMonitor.h"
#include "platform/foundation/error.h"
#include "platform/foundation/format.h"

namespace {

// The codes the scheduler logs under. Tests select the scheduler's lines by this 30000 range.
constexpr int64_t kCodeAsyncException = 30000;
constexpr int64_t kCodeNotOnBackgroundThread = 30001;
constexpr int64_t kCodeSyncNilBlock = 30002;
constexpr int64_t kCodeSyncException = 30003;
constexpr int64_t kCodeSyncNotCompleted = 30004;
constexpr int64_t kCodeAsyncNilBlock = 30005;

}  // namespace

APMScheduler::APMScheduler(const std::string& workerQueueLabel)
    : workerQueue_(platform::DispatchQueue::serial(workerQueueLabel, platform::QualityOfService::kUtility)) {}

uint64_t APMScheduler::lastBlockNumber() {
  std::lock_guard<std::mutex> lock(postMutex_);
  return lastBlockNumber_;
}

uint64_t APMScheduler::scheduleOnWorkerQueueBlockID(const std::string& blockID, platform::Block block) {
  if (!block) {
    APMLog(1, kCodeAsyncNilBlock,
        platform::format("Nil block dispatched asynchronously on worker queue. Block ID=%@.", blockID));
    // 0 is never a real block number, because numbering starts at 1.
    return 0;
  }
  // The block ID is captured by value, because the caller's string may be gone by the time the
  // block runs.
  platform::Block guarded = [blockID, block = std::move(block)] { runGuardedBlockID(blockID, block); };
  std::lock_guard<std::mutex> lock(postMutex_);
  // Posting and numbering happen under one lock, so two threads cannot post in one order and
  // number in the other.
  workerQueue_->async(std::move(guarded));
  return ++lastBlockNumber_;
}

void APMScheduler::runGuardedBlockID(const std::string& blockID, const platform::Block& block) {
  try {
    block();
  } catch (const platform::Exception& exception) {
    // Whatever the block left half done stays so; the queue goes on with its next block.
    APMLog(1, kCodeAsyncException, platform::format("Exception on worker queue. Block ID=%@. Exception", blockID),
        exception.toObject());
  }
}

void APMScheduler::dispatchSyncOnWorkerQueueBlockID(const std::string& blockID, platform::Block block) {
  if (!block) {
    APMLog(1, kCodeSyncNilBlock,
        platform::format("Nil block dispatched synchronously on worker queue. Block ID=%@.", blockID));
    return;
  }
  // Read only after sync returns, so capturing it by reference cannot outlive the call.
  bool completed = false;
  {
    // Only numbered: the block is posted by the wait below, which must not hold the lock.
    std::lock_guard<std::mutex> lock(postMutex_);
    ++lastBlockNumber_;
  }
  workerQueue_->sync([&] {
    try {
      block();
      completed = true;
    } catch (const platform::Exception& exception) {
      APMLog(1, kCodeSyncException,
          platform::format("Exception on worker queue when processing sync block. Block ID=%@. Exception", blockID),
          exception.toObject());
    }
  });
  // Logged at level 4 after the exception line, because the exception sets nothing and leaves
  // completed false.
  if (!completed) APMLog(4, kCodeSyncNotCompleted, platform::format("Synchronous task failed. Block ID=%@", blockID));
}

bool APMScheduler::checkOnBackgroundThreadWithMethodName(const std::string& methodName) {
  // Off the main thread this answers true without logging anything.
  if (!platform::isMainThread()) return true;
  APMLog(1, kCodeNotOnBackgroundThread,
      platform::format("Method %@ should execute on background thread",
                       methodName.empty() ? std::string("<empty method name>") : methodName));
  return false;
}
