/*
 * Records SKAdNetwork registrations and postback updates in one process-wide State behind a mutex,
 * alongside a FIFO of errors scripted by tests. Each update takes the front error, if there is
 * one, and reports it to its completion on the global dispatch queue. The test methods read and
 * clear the same State.
 */
#include "platform/storekit/SKAdNetwork.h"

#include <mutex>

#include "platform/foundation/dispatch.h"

namespace platform {

namespace {

struct State {
  std::mutex mutex;
  int64_t registrations = 0;
  std::vector<SKAdNetwork::PostbackUpdate> updates;
  std::deque<Error> scriptedErrors;
};

State& state() {
  // Allocated once and never deleted, so the State is never destroyed during static teardown at
  // exit.
  static auto* s = new State();
  return *s;
}

}  // namespace

std::string SKAdNetworkCoarseConversionValueName(SKAdNetworkCoarseConversionValue value) {
  switch (value) {
    case SKAdNetworkCoarseConversionValue::kHigh:
      return "high";
    case SKAdNetworkCoarseConversionValue::kMedium:
      return "medium";
    case SKAdNetworkCoarseConversionValue::kLow:
      break;
  }
  return "low";
}

void SKAdNetwork::registerAppForAdNetworkAttribution() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.registrations;
}

void SKAdNetwork::updatePostbackConversionValue(int64_t fineValue, SKAdNetworkCoarseConversionValue coarseValue,
                                                bool lockWindow,
                                                std::function<void(std::optional<Error>)> completion) {
  std::optional<Error> error;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.updates.push_back(PostbackUpdate{fineValue, coarseValue, lockWindow});
    if (!s.scriptedErrors.empty()) {
      error = s.scriptedErrors.front();
      s.scriptedErrors.pop_front();
    }
  }
  // When the completion is empty, the update is already recorded and any scripted error already
  // used up, so a call with no completion still spends a scripted error.
  if (!completion) return;
  // The completion runs only from the queue, after the lock above has been released.
  DispatchQueue::global()->async([completion = std::move(completion), error] { completion(error); });
}

int64_t SKAdNetwork::registrationCountForTesting() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.registrations;
}

std::vector<SKAdNetwork::PostbackUpdate> SKAdNetwork::updatesForTesting() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.updates;
}

void SKAdNetwork::failNextUpdateForTesting(Error error) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.scriptedErrors.push_back(std::move(error));
}

void SKAdNetwork::resetForTesting() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.registrations = 0;
  s.updates.clear();
  s.scriptedErrors.clear();
}

}  // namespace platform
