// On-device measurement values of the measurement database (odm_values): at most ten named text
// values with the time each was set.
#include "measurement/storage/APMDatabase.h"

namespace {

using platform::Error;
using platform::Object;

constexpr int64_t kInvalidArgument = kAPMMeasurementErrorCodeInvalidArgument;
constexpr int64_t kOperationFailed = kAPMMeasurementErrorCodeOperationFailed;

constexpr int64_t kODMValueLimit = 10;
constexpr const char* kNameColumn = "name";

}  // namespace

std::optional<std::optional<APMDatabase::Record>> APMDatabase::ODMValueWithName(const std::string& name,
                                                                                Error* error) {
  if (!APMCheckNonZero(name.size(), error, kInvalidArgument, "Received ODM value with empty name for query")) {
    return std::nullopt;
  }
  CreateDataTypeBlock<Record> asIs = [](const Record& row, Error*) { return std::optional<Record>(row); };
  std::optional<std::vector<Record>> rows =
      dataTypesFromTableWithName(kAPMODMValuesTable, kNameColumn, Object(name), error, asIs);
  if (!rows) return std::nullopt;
  if (rows->empty()) return std::optional<Record>();
  return std::optional<Record>(rows->front());
}

bool APMDatabase::updateODMValue(const std::string& value, const std::string& name, double setTimestamp,
                                 Error* error) {
  if (!APMCheckNonZero(value.size(), error, kInvalidArgument, "Received empty ODM value for update") ||
      !APMCheckNonZero(name.size(), error, kInvalidArgument, "Received ODM value with empty name for update")) {
    return false;
  }
  Record record = {
      {kNameColumn, Object(name)},
      {"value", Object(value)},
      {"set_timestamp", Object::number(setTimestamp)},
  };
  return upsertDataType(record, kAPMODMValuesTable, kNameColumn, Object(name), kODMValueLimit, error);
}

bool APMDatabase::deleteODMValueWithName(const std::string& name, Error* error) {
  if (!APMCheckNonZero(name.size(), error, kInvalidArgument, "Received ODM value with empty name for delete") ||
      !APMCheckNotNil(sqliteStore_, error, kOperationFailed, "Database not open")) {
    return false;
  }
  return sqliteStore_->deleteRecordFromTableWithName(kAPMODMValuesTable, kNameColumn, Object(name), error);
}
