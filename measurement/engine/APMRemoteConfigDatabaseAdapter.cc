#include "measurement/engine/APMRemoteConfigDatabaseAdapter.h"

#include "measurement/storage/APMDatabase.h"

std::shared_ptr<APMRemoteConfigDatabaseAdapter> APMRemoteConfigDatabaseAdapter::create(
    std::shared_ptr<APMDatabase> database) {
  return std::make_shared<APMRemoteConfigDatabaseAdapter>(std::move(database));
}

bool APMRemoteConfigDatabaseAdapter::lastRemoteConfigUpdateTimestamp(std::optional<double>* timestamp,
                                                                     platform::Error* error) {
  const auto answer = database_->lastRemoteConfigUpdateTimestamp(error);
  if (!answer) return false;
  *timestamp = *answer;
  return true;
}
