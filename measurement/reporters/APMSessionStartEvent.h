// APMSessionStartEvent: the session-start event "_s" that the engine logs on its worker queue when
// it starts a session (at start-up, or for an event that extends an expired session while the app
// is in the background).
#ifndef MEASUREMENT_REPORTERS_APMSESSIONSTARTEVENT_H_
#define MEASUREMENT_REPORTERS_APMSESSIONSTARTEVENT_H_

#include <cstdint>
#include <memory>

class APMEvent;

// "_s", origin "auto", not public, at `timestamp` (seconds since 1970; previous timestamp 0), with
// "_sid" = the timestamp in whole seconds and "_sno" = `sessionNumber` (64-bit integer values);
// then "_aib" = 1 when `inBackground`, otherwise the current screen's parameters ("_si", "_sc",
// "_sn") from the session reporter's screen source. The caller decides `inBackground` (the app is
// in the background and the configuration's appInBackgroundParameterEnabled allows the flag).
std::shared_ptr<APMEvent> APMSessionStartEvent(int64_t sessionNumber, bool inBackground, double timestamp);

#endif  // MEASUREMENT_REPORTERS_APMSESSIONSTARTEVENT_H_
