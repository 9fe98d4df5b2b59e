#include "measurement/engine/APMMetadataBundle.h"

#include <utility>

#include "measurement/base/NSData+MD5.h"
#include "measurement/base/NSError+APMAdditions.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/messages/APMPBOnDeviceMeasurementValue.h"
#include "measurement/storage/APMDatabase.h"
#include "nano/NANOAccessors.h"
#include "platform/foundation/class_registry.h"
#include "platform/foundation/clock.h"

namespace {

// The metadata table: one row per fingerprint, at most this many rows.
constexpr const char* kFingerprintColumn = "metadata_fingerprint";
constexpr const char* kMetadataColumn = "metadata";
constexpr int64_t kMetadataTableLimit = 100000;

// The conversion service's version number: none when the class is missing; 0 when it has no usable
// shared instance or no version number.
std::optional<int64_t> conversionServiceVersionNumber() {
  const platform::ClassRegistry& registry = platform::ClassRegistry::shared();
  if (!registry.hasClass(kAPMConversionServiceClassName)) return std::nullopt;
  const auto service = registry.callClassMethod(kAPMConversionServiceClassName, "sharedInstance");
  const auto version = registry.methodImplementation(kAPMConversionServiceClassName, "versionNumber", false);
  if (!service || !service->asInstance() || !version) return 0;
  const platform::Object answer = version(std::const_pointer_cast<platform::Instance>(*service->asInstance()), {});
  return answer.isNumber() ? answer.asNumber()->int64Value() : 0;
}

}  // namespace

std::optional<APMEncodedMetadata> APMEncodeMetadataBundle(const APMPBMeasurementBundle& bundle) {
  std::optional<platform::Data> bytes = bundle.protoBuffer();
  if (!bytes || bytes->empty()) return std::nullopt;
  APMEncodedMetadata encoded;
  encoded.fingerprint = apm_64LSBMD5(*bytes);
  encoded.bytes = std::move(*bytes);
  return encoded;
}

bool APMInsertEncodedMetadataIfAbsent(APMDatabase& database, const APMEncodedMetadata& metadata,
                                      platform::Error* error) {
  const auto& store = database.sqliteStore();
  if (!APMCheckNotNil(store, error, kAPMMeasurementErrorCodeOperationFailed, "Database not open")) return false;
  const platform::Object key = platform::Object::integer(metadata.fingerprint);
  // A present row already holds these bytes: the fingerprint names them.
  std::optional<platform::Object> exists = store->numberForQuery(
      "SELECT EXISTS (SELECT 1 FROM raw_events_metadata WHERE metadata_fingerprint = ? LIMIT 1)", {key}, error);
  if (!exists) return false;
  if (exists->asNumber() && exists->asNumber()->boolValue()) return true;
  APMDatabase::Record row{{kFingerprintColumn, key}, {kMetadataColumn, platform::Object::data(metadata.bytes)}};
  return database.upsertDataType(row, kAPMRawEventsMetadataTable, kFingerprintColumn, key, kMetadataTableLimit, error);
}

std::shared_ptr<APMPBOnDeviceMeasurementValue> APMOnDeviceMeasurementValueFromDictionary(
    const platform::Dictionary& dictionary) {
  const auto timestamp = dictionary.find("set_timestamp");
  const auto value = dictionary.find("value");
  if (timestamp == dictionary.end() || value == dictionary.end() || !timestamp->second.isNumber() ||
      !value->second.isString()) {
    return nullptr;
  }
  auto message = std::make_shared<APMPBOnDeviceMeasurementValue>();
  NANOSetInt64(message, APMPBOnDeviceMeasurementValue::kSetTimestamp,
               platform::millisecondsFromSeconds(timestamp->second.asNumber()->doubleValue()));
  NANOSetString(message, APMPBOnDeviceMeasurementValue::kValue, *value->second.asString());
  return message;
}

int32_t APMOnDeviceFlags(bool hasAppDataConsentStatus) {
  int32_t flags = hasAppDataConsentStatus ? kAPMOnDeviceFlagAppDataConsentStatus : 0;
  if (platform::ClassRegistry::shared().hasClass(kAPMPSMClientClassName)) flags |= kAPMOnDeviceFlagPSMClientLinked;
  if (const auto version = conversionServiceVersionNumber()) {
    flags |= *version > kAPMConversionServiceCurrentVersion ? kAPMOnDeviceFlagConversionLinked
                                                             : kAPMOnDeviceFlagOlderConversionLinked;
  }
  return flags;
}
