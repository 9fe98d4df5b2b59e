// The stored measurement configuration of the measurement database: the serialised
// configuration and the time it was last confirmed, two columns of the one app-metadata row.
#include "measurement/messages/APMPBMeasurementConfig.h"
#include "nano/NANOAccessors.h"
#include "measurement/storage/APMDatabase.h"
#include "platform/foundation/clock.h"

namespace {

using platform::Error;
using platform::Object;

// Codes used by the argument checks and by the read failures below.
constexpr int64_t kInvalidArgument = kAPMMeasurementErrorCodeInvalidArgument;
constexpr int64_t kOperationFailed = kAPMMeasurementErrorCodeOperationFailed;

constexpr const char* kRowIDColumn = "rowid";
// The metadata lives in one row addressed by rowid 1, and both updates write that row.
constexpr const char* kAppMetadataRowID = "1";
constexpr const char* kRemoteConfigDataColumn = "remote_config_data";
constexpr const char* kRemoteConfigTimestampColumn = "remote_config_timestamp";

}  // namespace

bool APMDatabase::updateRemoteConfig(const std::shared_ptr<APMPBMeasurementConfig>& config, Error* error) {
  // A null config, or one that yields no serialised bytes, leaves bytes empty and fails the first
  // check.
  std::optional<platform::Data> bytes = config ? config->protoBuffer() : std::nullopt;
  // Empty bytes and a config without the app ID string are each refused with the invalid-argument
  // code before anything is written.
  if (!APMCheckTrue(bytes && !bytes->empty(), error, kInvalidArgument, "Invalid measurement config data") ||
      !APMCheckTrue(!NANOGetString(config, APMPBMeasurementConfig::kKvqAppId).value_or("").empty(), error,
                    kInvalidArgument, "Missing Vorlix app ID in measurement configuration")) {
    return false;
  }
  // The bytes are stored together with the current wall time, so each accepted config also counts
  // as a confirmation.
  Record record = {
      {kRemoteConfigDataColumn, Object::data(std::move(*bytes))},
      {kRemoteConfigTimestampColumn, Object::number(platform::now())},
  };
  return updateDataType(record, kAPMAppMetadataTable, kRowIDColumn, Object(kAppMetadataRowID), error);
}

// Moves only the confirmation time, leaving the stored bytes untouched; the caller supplies the
// time.
bool APMDatabase::updateRemoteConfigSuccessfulTimestamp(double timestamp, Error* error) {
  return updateDataType({{kRemoteConfigTimestampColumn, Object::number(timestamp)}}, kAPMAppMetadataTable,
                        kRowIDColumn, Object(kAppMetadataRowID), error);
}

// An empty outer optional means the read failed or the stored bytes do not parse. A null pointer
// means there is no metadata row or no non-empty bytes.
std::optional<std::shared_ptr<APMPBMeasurementConfig>> APMDatabase::queryMeasurementConfigWithError(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return std::nullopt;
  std::optional<std::vector<Record>> rows =
      sqliteStore_->recordsForQuery("SELECT remote_config_data FROM app_metadata LIMIT 1", {}, error);
  if (!rows) return std::nullopt;
  if (rows->empty()) return nullptr;
  auto column = rows->front().find(kRemoteConfigDataColumn);
  // A missing column or a non-data value is treated like having no config.
  const platform::Data* bytes = column == rows->front().end() ? nullptr : column->second.asData();
  if (!bytes || bytes->empty()) return nullptr;
  // Damaged bytes are reported and left in place: the next accepted fetch replaces them.
  std::shared_ptr<APMPBMeasurementConfig> config = APMPBMeasurementConfig::initWithBuffer(*bytes);
  if (!APMCheckNotNil(config, error, kOperationFailed, "Remote config data is corrupted")) return std::nullopt;
  return config;
}

// An empty outer optional means the query failed. An empty inner value means the stored timestamp
// holds no number.
std::optional<std::optional<double>> APMDatabase::lastRemoteConfigUpdateTimestamp(Error* error) {
  if (!APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) return std::nullopt;
  std::optional<Object> timestamp =
      sqliteStore_->numberForQuery("SELECT remote_config_timestamp FROM app_metadata LIMIT 1", {}, error);
  if (!timestamp) return std::nullopt;
  if (!timestamp->asNumber()) return std::optional<double>();
  return std::optional<double>(timestamp->asNumber()->doubleValue());
}
