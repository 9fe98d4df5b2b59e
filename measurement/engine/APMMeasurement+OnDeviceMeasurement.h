// The engine as the host of on-device measurement (measurement/odm), for callers that run a step
// of it on the worker queue with the engine's own database, configuration and event path.
#ifndef MEASUREMENT_ENGINE_APMMEASUREMENT_ONDEVICEMEASUREMENT_H_
#define MEASUREMENT_ENGINE_APMMEASUREMENT_ONDEVICEMEASUREMENT_H_

#include <memory>

#include "measurement/engine/APMMeasurement.h"
#include "measurement/odm/APMOnDeviceMeasurementHost.h"

// Null without an engine. Use it on the worker queue only, while the engine lives.
std::unique_ptr<APMOnDeviceMeasurementHost> APMOnDeviceMeasurementHostForEngine(
    std::shared_ptr<APMMeasurement> engine);

#endif  // MEASUREMENT_ENGINE_APMMEASUREMENT_ONDEVICEMEASUREMENT_H_
