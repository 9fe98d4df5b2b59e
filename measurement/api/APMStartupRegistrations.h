// What the engine side registers before the app's main function runs, as one call: the app's
// start-up and the engine's test fixtures call it once, before anything else of the engine.
//
// The registrations run in this order:
//   1. the analytics library with the platform core (the connector);
//   2. the front end's load time; the front end as the receiver of the consent-string client's
//      consent and events, of the error events and of the engine's recorded events (listeners),
//      and its operation queue as the one the engine queues its resign-active upload on;
//   3. the engine's observer of the app's did-finish-launching notification;
//   4. the view-appearance hooks of automatic screen tracking;
//   5. the platform identity support's bridge class, which also installs the App Store install
//      check that the monitor asks before honouring the debug and verbose switches.
#ifndef MEASUREMENT_API_APMSTARTUPREGISTRATIONS_H_
#define MEASUREMENT_API_APMSTARTUPREGISTRATIONS_H_

void APMRunStartupRegistrations();

#endif  // MEASUREMENT_API_APMSTARTUPREGISTRATIONS_H_
