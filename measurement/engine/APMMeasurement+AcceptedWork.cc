// The engine's answer to "has everything handed over so far been stored?": a block queued behind
// that work on the worker queue. Each event's worker block commits its own transaction, so a block
// queued after it runs once the event is stored.
#include "measurement/base/APMScheduler.h"
#include "measurement/engine/APMMeasurement.h"

void APMMeasurement::runAfterAcceptedWork(platform::Block block) {
  if (!block) return;
  if (!scheduler_) {
    block();
    return;
  }
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:acceptedWork", std::move(block));
}
