// The engine database as the remote configuration sees it (the configuration's room lies below
// the storage it is kept in, so it declares what it needs and the engine answers it here): the
// stored configuration, its time, and storing a new one.
//
// The adapter refers to the database weakly, as the configuration does: the engine owns its
// database, and a configuration that outlives it finds nothing stored and stores nothing.
#ifndef MEASUREMENT_ENGINE_APMREMOTECONFIGDATABASEADAPTER_H_
#define MEASUREMENT_ENGINE_APMREMOTECONFIGDATABASEADAPTER_H_

#include <memory>
#include <optional>

#include "measurement/config/APMRemoteConfigDatabase.h"

class APMDatabase;

class APMRemoteConfigDatabaseAdapter : public APMRemoteConfigDatabase {
 public:
  static std::shared_ptr<APMRemoteConfigDatabaseAdapter> create(const std::shared_ptr<APMDatabase>& database);
  explicit APMRemoteConfigDatabaseAdapter(std::weak_ptr<APMDatabase> database) : database_(std::move(database)) {}

  bool lastRemoteConfigUpdateTimestamp(std::optional<double>* timestamp, platform::Error* error) override;
  bool storeMeasurementConfig(const std::shared_ptr<APMPBMeasurementConfig>& config, platform::Error* error) override;
  bool storedMeasurementConfig(std::shared_ptr<APMPBMeasurementConfig>* config, platform::Error* error) override;

 private:
  // The database, or null after filling `error` when it has gone.
  std::shared_ptr<APMDatabase> database(platform::Error* error) const;

  const std::weak_ptr<APMDatabase> database_;
};

#endif  // MEASUREMENT_ENGINE_APMREMOTECONFIGDATABASEADAPTER_H_
