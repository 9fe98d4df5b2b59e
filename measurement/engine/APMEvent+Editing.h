// The engine's bridge between its events and the event-editing scripts: an event as the scripts
// see it (public name, plain parameter values) and a script's event back as an engine event.
#ifndef MEASUREMENT_ENGINE_APMEVENT_EDITING_H_
#define MEASUREMENT_ENGINE_APMEVENT_EDITING_H_

#include <memory>

#include "measurement/script/APMPEvent.h"
#include "measurement/storage/APMEvent.h"

// The event as event-editing scripts see it: its public name where it has one, and its parameters
// as plain values (arrays inside items are left out).
APMPEvent editEvent(const APMEvent& event);
// An edited or created script event back (internal name; origin from "_o", else "app"); null when
// the event initialiser refuses it.
std::shared_ptr<APMEvent> eventFromEditEvent(const APMPEvent& editEvent);

#endif  // MEASUREMENT_ENGINE_APMEVENT_EDITING_H_
