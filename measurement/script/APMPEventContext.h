// The events of the current handled event: the input, the working copy the edit callbacks change,
// and the events the create callbacks log (at most kMaxCreatedEvents).
#ifndef MEASUREMENT_SCRIPT_APMPEVENTCONTEXT_H_
#define MEASUREMENT_SCRIPT_APMPEVENTCONTEXT_H_

#include <cstddef>
#include <string>
#include <vector>

#include "measurement/script/APMPError.h"
#include "measurement/script/APMPEvent.h"

// The events of the current handleEvent: the input, the working copy and the created events.
class APMPEventContext {
 public:
  static constexpr size_t kMaxCreatedEvents = 100;

  APMPEventContext() = default;
  explicit APMPEventContext(const APMPEvent& event) { setInputEvent(event); }
  // Input = the event, output = a copy, created list emptied.
  void setInputEvent(const APMPEvent& event);
  const APMPEvent& inputEvent() const { return inputEvent_; }
  const APMPEvent& outputEvent() const { return outputEvent_; }
  APMPEvent& mutableOutputEvent() { return outputEvent_; }
  void setOutputEvent(const APMPEvent& event) { outputEvent_ = event; }
  const std::vector<APMPEvent>& eventsToLog() const { return loggedEvents_; }
  // Normalises each parameter against the input event's parameter of that name and appends a new
  // event. Fails with error 18 past kMaxCreatedEvents.
  bool logEventWithName(const std::string& name, double timestamp, const APMPEvent::Parameters& parameters,
                        APMPError& error);

 private:
  APMPEvent inputEvent_;
  APMPEvent outputEvent_;
  std::vector<APMPEvent> loggedEvents_;
};

#endif  // MEASUREMENT_SCRIPT_APMPEVENTCONTEXT_H_
