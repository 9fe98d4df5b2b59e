// Group commit of the events the front end hands over: events that wait on the worker queue one
// right behind the other are handled by the first one's block in one database transaction, each
// of their transactions a savepoint of it, and made durable by one commit (one sync) instead of
// one each. A lone event goes the way it always went.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include "measurement/base/APMScheduler.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMRawEventTimes.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMEvent.h"

namespace {

std::atomic<size_t>& maxEventsPerGroup() {
  static std::atomic<size_t> value{APMMeasurement::kMaxEventsPerGroup};
  return value;
}

std::atomic<double>& maxGroupSeconds() {
  static std::atomic<double> value{APMMeasurement::kMaxGroupSeconds};
  return value;
}

// A group's lists (its events, their listener events, their schedule reads) are kept for the next
// group with their room, emptied: allocated anew for every group, lists that large take the
// allocator's slow path, which first merges every small block the group's events freed. Per
// thread, a few of each kind; a nested user takes its own.
template <typename T>
std::vector<std::vector<T>>& spareLists() {
  thread_local std::vector<std::vector<T>> spares;
  return spares;
}

template <typename T>
std::vector<T> takeSpareList() {
  auto& spares = spareLists<T>();
  if (spares.empty()) return {};
  std::vector<T> list = std::move(spares.back());
  spares.pop_back();
  return list;
}

template <typename T>
void keepSpareList(std::vector<T>&& list) {
  auto& spares = spareLists<T>();
  if (spares.size() >= 2 || list.capacity() == 0) return;
  list.clear();
  spares.push_back(std::move(list));
}

}  // namespace

void APMMeasurement::setMaxEventsPerGroupForTesting(size_t count) {
  maxEventsPerGroup().store(std::max<size_t>(count, 1));
}

void APMMeasurement::setMaxGroupSecondsForTesting(double seconds) { maxGroupSeconds().store(std::max(seconds, 0.0)); }

std::vector<std::shared_ptr<APMMeasurement::WaitingEvent>> APMMeasurement::takeWaitingEvents(
    const std::shared_ptr<WaitingEvent>& event) {
  std::vector<std::shared_ptr<WaitingEvent>> taken = takeSpareList<std::shared_ptr<WaitingEvent>>();
  std::lock_guard<std::mutex> lock(waitingEventsMutex_);
  if (event->taken) return taken;
  // Blocks run in hand-over order and each takes its event or finds it taken, so the event is the
  // first one waiting.
  const auto it = std::find(waitingEvents_.begin(), waitingEvents_.end(), event);
  if (it == waitingEvents_.end()) return taken;
  const bool first = it == waitingEvents_.begin();
  const size_t limit = maxEventsPerGroup().load();
  // One allocation for the group, not one per doubling of the list.
  taken.reserve(first ? std::min(limit, waitingEvents_.size()) : 1);
  event->taken = true;
  taken.push_back(event);
  waitingEvents_.erase(it);
  if (!first) return taken;
  // Only events whose blocks follow without a gap: a block of the scheduler between two events
  // (a user property, a consent change, a synchronous question) runs between them, as posted.
  while (!waitingEvents_.empty() && taken.size() < limit &&
         waitingEvents_.front()->blockNumber == taken.back()->blockNumber + 1) {
    waitingEvents_.front()->taken = true;
    taken.push_back(std::move(waitingEvents_.front()));
    waitingEvents_.pop_front();
  }
  return taken;
}

void APMMeasurement::handleWaitingEvent(WaitingEvent& event) {
  // Each event keeps the guard its own block would have had: an exception ends that event only.
  APMScheduler::runGuardedBlockID(kAPMLogEventBlockID, [this, &event] {
    logEventOnWorkerQueueWithOrigin(event.origin, event.isPublicEvent, event.name, std::move(event.parameters),
                                    event.timestamp, event.enabled, event.ignoreEnabled, event.ignoreInterceptor,
                                    event.interceptor, event.addedScreenParameters);
  });
}

namespace {

// What a handled event was handed over with is needed no more (the engine made its own event of
// it), though the event itself lives on until its own block has run, after its group. Freed at
// once, its parameters' room serves the next event's on this thread, instead of a whole group's
// worth being freed together at the end.
template <typename Event>
void releaseHandedOver(Event& event) {
  platform::Dictionary().swap(event.parameters);
  event.addedScreenParameters.reset();
  event.interceptor = nullptr;
}

}  // namespace

void APMMeasurement::handleWaitingEventsOnWorkerQueue(const std::shared_ptr<WaitingEvent>& event) {
  std::vector<std::shared_ptr<WaitingEvent>> events = takeWaitingEvents(event);
  size_t next = 0;
  while (next < events.size()) {
    // A group needs two events and a database that can open one; otherwise the event goes alone.
    if (events.size() - next >= 2 && !inEventGroup_ && database_ && database_->beginGroupTransaction()) {
      handleEventGroup(events, &next);
    } else {
      handleWaitingEvent(*events[next]);
      releaseHandedOver(*events[next++]);
    }
  }
  // Taken events gain no more blocks (only waiting ones do), so these are all of them.
  for (const auto& taken : events) {
    for (const auto& block : taken->afterHandled) {
      APMScheduler::runGuardedBlockID("APMMeasurement:acceptedWork", block);
    }
  }
  keepSpareList(std::move(events));
}

void APMMeasurement::handleEventGroup(const std::vector<std::shared_ptr<WaitingEvent>>& events, size_t* next) {
  // Kept alive for the whole group: an event cannot replace it, but the group must commit on the
  // connection it began on.
  const std::shared_ptr<APMDatabase> database = database_;
  inEventGroup_ = true;
  endEventGroup_ = false;
  groupListenerEvents_ = takeSpareList<std::shared_ptr<APMEvent>>();
  groupScheduleReads_ = takeSpareList<std::shared_ptr<const ScheduleAnswers>>();
  groupListenerEvents_.reserve(events.size() - *next);
  groupScheduleReads_.reserve(events.size() - *next);
  // What an acknowledged event can lose at a crash or a bounded exit is the group it is in: the
  // group ends by time as well as by count, the rest of the events going on in the next one.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(maxGroupSeconds().load());
  do {
    handleWaitingEvent(*events[*next]);
    releaseHandedOver(*events[(*next)++]);
  } while (*next < events.size() && !endEventGroup_ && database->isGroupTransactionOpen() &&
           std::chrono::steady_clock::now() < deadline);
  inEventGroup_ = false;
  endEventGroup_ = false;
  std::vector<std::shared_ptr<APMEvent>> listenerEvents = std::exchange(groupListenerEvents_, {});
  std::vector<std::shared_ptr<const ScheduleAnswers>> scheduleReads = std::exchange(groupScheduleReads_, {});
  // The after-commit actions of every event run here, in order, once the group has committed.
  const bool committed = database->commitGroupTransaction();
  if (committed) {
    // The schedule as each event's own commit would have planned it, from the read taken inside
    // its write transaction.
    for (const auto& read : scheduleReads) updateScheduleWithRead(read);
  } else {
    // Nothing of the group is stored: what was read inside it is dropped, and the schedule is
    // planned once from what the database holds.
    if (rawEventTimes_) rawEventTimes_->invalidate();
    scheduleReadCommitted_.reset();
    if (!scheduleReads.empty()) updateSchedule();
  }
  for (const auto& event : listenerEvents) notifyEventListeners(event);
  keepSpareList(std::move(scheduleReads));
  keepSpareList(std::move(listenerEvents));
}
