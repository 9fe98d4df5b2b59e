/*
 * Holds the events for one handled event: the input, an output copy that callbacks edit, and the
 * events created while handling it. setInputEvent resets all three, and logEventWithName appends
 * created events up to kMaxCreatedEvents.
 */
#include "measurement/script/APMPEventContext.h"

#include <string>

#include "measurement/script/APMPError.h"
#include "measurement/script/APMPEvent.h"

void APMPEventContext::setInputEvent(const APMPEvent& event) {
  inputEvent_ = event;
  // The output starts equal to the input, so hasEdits stays false until a callback changes it.
  outputEvent_ = event;
  // Drops the events created for the previous event.
  loggedEvents_.clear();
}

bool APMPEventContext::logEventWithName(const std::string& name, double timestamp,
                                        const APMPEvent::Parameters& parameters, APMPError& error) {
  // The check runs before appending, so events 1 to 100 succeed and the 101st fails.
  if (loggedEvents_.size() >= kMaxCreatedEvents) {
    error.set(APMPErrorCodeInstructionLimit);
    return false;
  }
  APMPEvent::Parameters normalised;
  for (const auto& [key, value] : parameters) {
    // Each value is normalised against the input event's parameter of the same name, not the
    // edited output's.
    normalised[key] = APMPNormalizeParameterValue(key, inputEvent_.parameterForName(key), value);
  }
  loggedEvents_.emplace_back(name, timestamp, std::move(normalised));
  return true;
}
