// The engine's experiments client: the process's experiment manager (made, and its task manager
// started, on first use) with "app_measurement" registered, as the remote configuration reads
// it. Its new snapshots and fetch errors go to the engine's configuration; it wants a fetch while
// the engine exists and is enabled.
#ifndef MEASUREMENT_ENGINE_APMENGINEEXPERIMENTS_H_
#define MEASUREMENT_ENGINE_APMENGINEEXPERIMENTS_H_

#include <memory>

#include "measurement/config/APMRemoteConfigExperiments.h"

// Null when the manager refuses the registration.
std::shared_ptr<APMRemoteConfigExperiments> APMEngineExperimentsClient();

// Engine tests that count what the local server receives keep the experiments fetch out of their
// way: while not allowed, every fetch is skipped as one no client wants. Allowed unless a test
// says otherwise.
void APMEngineExperimentsSetFetchAllowedForTesting(bool allowed);

#endif  // MEASUREMENT_ENGINE_APMENGINEEXPERIMENTS_H_
