// APMScheduler: owner of the engine's one serial worker queue. All engine state is touched only
// from blocks that run on it. Work is posted under a block ID, "<class>:<number>" fixed per call
// site ("APMMeasurement:619"), which only names the call site in log lines.
//
// Each block runs inside a guard that catches the platform's exception (platform::Exception),
// logs it with the block ID and lets the queue go on; other exception types are not caught.
// Failures are log lines only (codes 30000-30005); nothing here throws.
#ifndef MEASUREMENT_BASE_APMSCHEDULER_H_
#define MEASUREMENT_BASE_APMSCHEDULER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/foundation/dispatch.h"

class APMScheduler {
 public:
  // Makes the serial worker queue, utility quality of service, named by the label (the engine
  // uses "com.vorlix.vlxa.worker").
  explicit APMScheduler(const std::string& workerQueueLabel);

  const std::shared_ptr<platform::DispatchQueue>& workerQueue() const { return workerQueue_; }

  // Runs the block later on the worker queue; returns at once. An empty block is logged (30005)
  // and not queued (the answer is then 0). Answers the block's number: the blocks posted through
  // the scheduler (these and the synchronous ones) are numbered 1, 2, 3 ... in the order they
  // run, so two blocks whose numbers follow each other have no block of the scheduler between
  // them.
  uint64_t scheduleOnWorkerQueueBlockID(const std::string& blockID, platform::Block block);
  // The number of the block posted last (0 before the first).
  uint64_t lastBlockNumber();
  // Runs the block on the worker queue and returns after it ran. An empty block is logged (30002).
  // A block that throws is logged (30003) and the call logs that it did not complete (30004).
  // Must not be called from the worker queue itself (the platform aborts: it would deadlock).
  void dispatchSyncOnWorkerQueueBlockID(const std::string& blockID, platform::Block block);
  // Runs the block at once inside the guard of the blocks posted under `blockID`: the platform's
  // exception is logged (30000) and goes no further. For work that several posted blocks hand to
  // one of them, so that each part fails alone as its own block would.
  static void runGuardedBlockID(const std::string& blockID, const platform::Block& block);

  // A diagnostic for worker-queue methods: true off the main thread; on the main thread logs
  // 30001 naming the method and answers false. Callers go on either way.
  static bool checkOnBackgroundThreadWithMethodName(const std::string& methodName);

 private:
  const std::shared_ptr<platform::DispatchQueue> workerQueue_;
  // Numbers and posts under one lock, so that the numbers follow the queue's order.
  std::mutex postMutex_;
  uint64_t lastBlockNumber_ = 0;
};

#endif  // MEASUREMENT_BASE_APMSCHEDULER_H_
