// The engine database as the remote configuration sees it (the configuration's room lies below
// the storage it is kept in, so it declares what it needs and the engine answers it here).
#ifndef MEASUREMENT_ENGINE_APMREMOTECONFIGDATABASEADAPTER_H_
#define MEASUREMENT_ENGINE_APMREMOTECONFIGDATABASEADAPTER_H_

#include <memory>
#include <optional>

#include "measurement/config/APMRemoteConfigDatabase.h"

class APMDatabase;

class APMRemoteConfigDatabaseAdapter : public APMRemoteConfigDatabase {
 public:
  static std::shared_ptr<APMRemoteConfigDatabaseAdapter> create(std::shared_ptr<APMDatabase> database);
  explicit APMRemoteConfigDatabaseAdapter(std::shared_ptr<APMDatabase> database) : database_(std::move(database)) {}

  bool lastRemoteConfigUpdateTimestamp(std::optional<double>* timestamp, platform::Error* error) override;

 private:
  const std::shared_ptr<APMDatabase> database_;
};

#endif  // MEASUREMENT_ENGINE_APMREMOTECONFIGDATABASEADAPTER_H_
