/*
 * Forwards the remote configuration's three database calls to the engine's APMDatabase, which it
 * reaches through a weak reference that each call locks first. A call returns false when the
 * database has gone or when the database call fails. In either case the out-parameter is left as
 * it was, and only a successful call writes it.
 */
#include "measurement/engine/APMRemoteConfigDatabaseAdapter.h"

#include "measurement/base/NSError+APMAdditions.h"
#include "measurement/messages/APMPBMeasurementConfig.h"
#include "measurement/storage/APMDatabase.h"

std::shared_ptr<APMRemoteConfigDatabaseAdapter> APMRemoteConfigDatabaseAdapter::create(
    const std::shared_ptr<APMDatabase>& database) {
  return std::make_shared<APMRemoteConfigDatabaseAdapter>(database);
}

std::shared_ptr<APMDatabase> APMRemoteConfigDatabaseAdapter::database(platform::Error* error) const {
  // lock() yields null once every owner of the database has released it; the strong copy keeps the
  // database alive for the rest of the calling method.
  std::shared_ptr<APMDatabase> database = database_.lock();
  APMCheckNotNil(database, error, kAPMMeasurementErrorCodeOperationFailed, "Database not open");
  return database;
}

bool APMRemoteConfigDatabaseAdapter::lastRemoteConfigUpdateTimestamp(std::optional<double>* timestamp,
                                                                     platform::Error* error) {
  const auto database = this->database(error);
  if (!database) return false;
  // The answer wraps the time: an empty answer is a failure, while an answer holding no time means
  // nothing was stored yet (the test expects nullopt before the first store).
  const auto answer = database->lastRemoteConfigUpdateTimestamp(error);
  if (!answer) return false;
  *timestamp = *answer;
  return true;
}

bool APMRemoteConfigDatabaseAdapter::storeMeasurementConfig(const std::shared_ptr<APMPBMeasurementConfig>& config,
                                                            platform::Error* error) {
  const auto database = this->database(error);
  // Short-circuits, so updateRemoteConfig is never reached when the database has gone and `error`
  // was already filled.
  return database && database->updateRemoteConfig(config, error);
}

bool APMRemoteConfigDatabaseAdapter::storedMeasurementConfig(std::shared_ptr<APMPBMeasurementConfig>* config,
                                                             platform::Error* error) {
  const auto database = this->database(error);
  if (!database) return false;
  auto stored = database->queryMeasurementConfigWithError(error);
  if (!stored) return false;
  *config = std::move(*stored);
  return true;
}
