/*
 * Implements the listener bookkeeping every plugin inherits. invoke routes the three listener
 * method names to their handlers. notifyListeners sends an event to the calls stored under its
 * name or, when asked, queues it until a first listener arrives. One mutex guards the listener
 * map, the total listener count and the retained-event queues, and events are sent while it is
 * held.
 */
#include "platform/capacitor/CAPPlugin.h"

#include <algorithm>

#include "platform/capacitor/console_print.h"

// Returns true only for the three listener names handled here, so a caller can tell an unknown
// method from a handled one.
bool CAPPlugin::invoke(const std::string& methodName, const std::shared_ptr<CAPPluginCall>& call) {
  if (methodName == "addListener") {
    addListener(call);
  } else if (methodName == "removeListener") {
    removeListener(call);
  } else if (methodName == "removeAllListeners") {
    removeAllListeners(call);
  } else {
    return false;
  }
  return true;
}

void CAPPlugin::addListener(const std::shared_ptr<CAPPluginCall>& call) {
  // A missing key and a non-string value both come back as nullopt, so either one is rejected.
  const auto eventName = call->getString("eventName");
  if (!eventName) {
    call->reject("addListener needs \"eventName\" as a string");
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (listenerCount_ >= kCAPMaxListeners) {
    // Answered so that the web layer learns of it; the limit keeps a runaway page bounded.
    call->reject("too many listeners (at most " + std::to_string(kCAPMaxListeners) + ")");
    return;
  }
  call->setKeepAlive(true);
  auto& list = listeners_[*eventName];
  list.push_back(call);
  ++listenerCount_;
  // The backlog goes only to a name's first listener. A second listener (list size 2) returns
  // here, because the first one already drained the queue.
  if (list.size() != 1) return;
  const auto it = retained_.find(*eventName);
  if (it == retained_.end()) return;
  // Sent before the lock is released: an event notified meanwhile on another thread waits for
  // these older ones.
  const std::vector<platform::Dictionary> pending = std::move(it->second);
  retained_.erase(it);
  for (const auto& data : pending) call->sendEvent(data);
}

void CAPPlugin::removeListener(const std::shared_ptr<CAPPluginCall>& call) {
  const auto eventName = call->getString("eventName");
  const auto callbackId = call->getString("callbackId");
  if (!eventName || !callbackId) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = listeners_.find(*eventName);
  if (it == listeners_.end()) return;
  auto& list = it->second;
  const auto end = std::remove_if(list.begin(), list.end(),
                                  [&](const auto& listener) { return listener->callbackId() == *callbackId; });
  // Subtracts the length of the removed tail before erase drops it. Several entries with the same
  // callbackId are all removed and all counted.
  listenerCount_ -= static_cast<size_t>(list.end() - end);
  list.erase(end, list.end());
  // Empty lists are erased, so that notifyListeners finds no entry for the name and retention can
  // apply to it again.
  if (list.empty()) listeners_.erase(it);
}

void CAPPlugin::removeAllListeners(const std::shared_ptr<CAPPluginCall>& call) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Retained events are left in place, so a later first listener still receives them.
    listeners_.clear();
    listenerCount_ = 0;
  }
  call->resolve();
}

void CAPPlugin::notifyListeners(const std::string& eventName, const platform::Dictionary& data,
                                bool retainUntilConsumed) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (const auto it = listeners_.find(eventName); it != listeners_.end() && !it->second.empty()) {
    // Sent under the lock, so that a listener removed on another thread hears nothing after its
    // removal returned.
    for (const auto& listener : it->second) listener->sendEvent(data);
    return;
  }
  // Without retention, an event that finds no listener is lost.
  if (!retainUntilConsumed) return;
  auto& kept = retained_[eventName];
  // A FIFO capped at kCAPMaxRetainedEvents. The 65th unconsumed event evicts the oldest, so the
  // newest 64 remain.
  if (kept.size() >= kCAPMaxRetainedEvents) {
    kept.erase(kept.begin());
    platform::printLine(jsName() + ": dropped the oldest retained \"" + eventName + "\" event: at most " +
                        std::to_string(kCAPMaxRetainedEvents) + " events wait for a listener");
  }
  kept.push_back(data);
}

bool CAPPlugin::hasListeners(const std::string& eventName) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = listeners_.find(eventName);
  return it != listeners_.end() && !it->second.empty();
}
