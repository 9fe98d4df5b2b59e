#include "measurement/engine/APMMetadataBundle.h"

#include <utility>

#include "measurement/base/NSData+MD5.h"
#include "measurement/base/NSError+APMAdditions.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/messages/APMPBOnDeviceMeasurementValue.h"
#include "measurement/messages/APMPBUserAttribute.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMUserAttribute.h"
#include "nano/NANOAccessors.h"
#include "platform/foundation/class_registry.h"
#include "platform/foundation/clock.h"

namespace {

// The metadata table: one row per fingerprint, at most this many rows.
constexpr const char* kFingerprintColumn = "metadata_fingerprint";
constexpr const char* kMetadataColumn = "metadata";
constexpr int64_t kMetadataTableLimit = 100000;
// The most user attributes one read of the table answers.
constexpr size_t kUserAttributesReadLimit = 1000;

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

void APMSetMetadataUserAttributes(APMPBMeasurementBundle& bundle,
                                  const std::vector<std::shared_ptr<const APMUserAttribute>>& userAttributes,
                                  APMDatabase* database) {
  if (userAttributes.empty()) return;
  std::vector<std::shared_ptr<APMPBUserAttribute>> protos;
  protos.reserve(userAttributes.size() + 1);
  bool hasNPA = false;
  for (const auto& attribute : userAttributes) {
    if (!attribute) continue;
    protos.push_back(attribute->protoUserAttribute());
    hasNPA = hasNPA || attribute->name() == "_npa";
  }
  if (!hasNPA && database && userAttributes.size() >= kUserAttributesReadLimit) {
    const auto npa = database->userAttributeWithName("_npa", nullptr);
    if (npa && *npa) protos.push_back((*npa)->protoUserAttribute());
  }
  NANOSetArray(bundle, APMPBMeasurementBundle::kUserAttributes, protos);
}

std::optional<APMEncodedMetadata> APMMetadataMemo::encode(
    APMPBMeasurementBundle& bundleWithoutUserAttributes,
    const std::vector<std::shared_ptr<const APMUserAttribute>>& userAttributes, APMDatabase* database) {
  // A list at the read limit may have "_npa" read from the table: no memo then.
  const bool memoable = userAttributes.size() < kUserAttributesReadLimit;
  std::optional<platform::Data> withoutUserAttributes;
  if (memoable) {
    withoutUserAttributes = bundleWithoutUserAttributes.protoBuffer();
    if (withoutUserAttributes && last_ && *withoutUserAttributes == lastWithoutUserAttributes_ &&
        userAttributes == lastUserAttributes_) {
      return last_;
    }
  }
  last_.reset();
  lastUserAttributes_.clear();
  APMSetMetadataUserAttributes(bundleWithoutUserAttributes, userAttributes, database);
  std::optional<APMEncodedMetadata> encoded = APMEncodeMetadataBundle(bundleWithoutUserAttributes);
  if (encoded && withoutUserAttributes) {
    lastWithoutUserAttributes_ = std::move(*withoutUserAttributes);
    lastUserAttributes_ = userAttributes;
    last_ = encoded;
  }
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
