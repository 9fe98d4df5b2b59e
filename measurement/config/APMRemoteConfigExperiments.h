// What the remote configuration needs of the experiments client registered for the engine
// ("app_measurement"): live flag values, activation of the latest snapshot, the experiment IDs
// to report, and a reset. The experiments client answers it; tests use a fake.
//
// Every method may be called on any thread.
#ifndef MEASUREMENT_CONFIG_APMREMOTECONFIGEXPERIMENTS_H_
#define MEASUREMENT_CONFIG_APMREMOTECONFIGEXPERIMENTS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/object.h"

class APMRemoteConfigExperiments {
 public:
  virtual ~APMRemoteConfigExperiments() = default;

  // The current value (a number or a string) of the flag; none when it has no value.
  virtual std::optional<platform::Object> valueForFlag(const std::string& flagName) = 0;
  // Makes the latest snapshot the active one; false (filling `error`) when that fails.
  virtual bool activateLatestSnapshot(platform::Error* error) = 0;
  // Drops the experiments state (the engine's data wipe).
  virtual void reset() = 0;
  // The IDs of the running experiments, reported in bundles; none unless the client has some.
  virtual std::vector<uint32_t> experimentIDs() { return {}; }
};

#endif  // MEASUREMENT_CONFIG_APMREMOTECONFIGEXPERIMENTS_H_
