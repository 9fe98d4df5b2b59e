// The engine's answer to "has everything handed over so far been stored?". When the last block
// posted to the worker queue is an event's, the answer rides on that event and comes once it is
// stored (after its group's commit): a block of its own there would stand between that event and
// the next one and keep them from committing together. Otherwise it is a block queued behind that
// work, which runs once the work before it has committed.
#include "measurement/base/APMScheduler.h"
#include "measurement/engine/APMMeasurement.h"

void APMMeasurement::runAfterAcceptedWork(platform::Block block) {
  if (!block) return;
  if (!scheduler_) {
    block();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(waitingEventsMutex_);
    if (!waitingEvents_.empty() && waitingEvents_.back()->blockNumber == scheduler_->lastBlockNumber()) {
      waitingEvents_.back()->afterHandled.push_back(std::move(block));
      return;
    }
  }
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:acceptedWork", std::move(block));
}
