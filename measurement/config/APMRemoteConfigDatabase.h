// What the remote configuration needs of the engine's database: the time of the stored
// configuration. The measurement database answers it; tests use a fake.
#ifndef MEASUREMENT_CONFIG_APMREMOTECONFIGDATABASE_H_
#define MEASUREMENT_CONFIG_APMREMOTECONFIGDATABASE_H_

#include <optional>

#include "platform/foundation/error.h"

class APMRemoteConfigDatabase {
 public:
  virtual ~APMRemoteConfigDatabase() = default;

  // Seconds since 1970 at which the stored configuration was written; none when nothing is
  // stored. Answers false (filling `error`) when the query fails.
  virtual bool lastRemoteConfigUpdateTimestamp(std::optional<double>* timestamp, platform::Error* error) = 0;
};

#endif  // MEASUREMENT_CONFIG_APMREMOTECONFIGDATABASE_H_
