// What the remote configuration needs of the engine's database: the stored configuration, its
// time, and storing a new one. The engine answers it over its measurement database
// (APMRemoteConfigDatabaseAdapter); tests use fakes.
//
// Called from the engine's worker queue (the time also from other threads).
#ifndef MEASUREMENT_CONFIG_APMREMOTECONFIGDATABASE_H_
#define MEASUREMENT_CONFIG_APMREMOTECONFIGDATABASE_H_

#include <memory>
#include <optional>

#include "measurement/base/NSError+APMAdditions.h"
#include "platform/foundation/error.h"

class APMPBMeasurementConfig;

class APMRemoteConfigDatabase {
 public:
  virtual ~APMRemoteConfigDatabase() = default;

  // Seconds since 1970 at which the stored configuration was written; none when nothing is
  // stored. Answers false (filling `error`) when the query fails.
  virtual bool lastRemoteConfigUpdateTimestamp(std::optional<double>* timestamp, platform::Error* error) = 0;

  // Replaces the stored configuration and stamps it with the current time. False when it was not
  // stored; `error` says why when the store knows. A database that keeps no configuration answers
  // false.
  virtual bool storeMeasurementConfig(const std::shared_ptr<APMPBMeasurementConfig>& config,
                                      platform::Error* error) {
    (void)config;
    APMSetError(error, kAPMMeasurementErrorCodeOperationFailed, "This database keeps no configuration");
    return false;
  }

  // The stored configuration, or null in `config` when none is stored. False (filling `error`)
  // when it cannot be read or decoded. A database that keeps no configuration has none.
  virtual bool storedMeasurementConfig(std::shared_ptr<APMPBMeasurementConfig>* config, platform::Error* error) {
    (void)error;
    config->reset();
    return true;
  }
};

#endif  // MEASUREMENT_CONFIG_APMREMOTECONFIGDATABASE_H_
