#include "measurement/engine/APMMetadataBundle.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "measurement/base/NSData+MD5.h"
#include "measurement/base/NSError+APMAdditions.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/messages/APMPBOnDeviceMeasurementValue.h"
#include "measurement/messages/APMPBUserAttribute.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMSqliteStore.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "nano/NANOAccessors.h"
#include "nano/NANORuntime.h"
#include "nano/NANOVarint.h"
#include "platform/foundation/class_registry.h"
#include "platform/foundation/clock.h"

namespace {

// The most user attributes one read of the table answers.
constexpr size_t kUserAttributesReadLimit = 1000;

// The conversion service's version number: none when the class is missing; 0 when it has no usable
// shared instance or no version number.
// The names the flags look up for every event, made once (each too long to be made without the
// allocator). Never destroyed: the worker queue may still run while the process ends.
struct FlagNames {
  std::string psmClient = kAPMPSMClientClassName;
  std::string conversionService = kAPMConversionServiceClassName;
  std::string sharedInstance = "sharedInstance";
  std::string versionNumber = "versionNumber";
};
const FlagNames& flagNames() {
  static const FlagNames& names = *new FlagNames();
  return names;
}

std::optional<int64_t> conversionServiceVersionNumber() {
  const platform::ClassRegistry& registry = platform::ClassRegistry::shared();
  const FlagNames& names = flagNames();
  if (!registry.hasClass(names.conversionService)) return std::nullopt;
  const auto service = registry.callClassMethod(names.conversionService, names.sharedInstance);
  const auto version = registry.methodImplementation(names.conversionService, names.versionNumber, false);
  if (!service || !service->asInstance() || !version) return 0;
  const platform::Object answer = version(std::const_pointer_cast<platform::Instance>(*service->asInstance()), {});
  return answer.isNumber() ? answer.asNumber()->int64Value() : 0;
}

// The bundle's user attributes (field 3) are written after its protocol version (1) and events
// (2) and before every other field (all numbered above 3, declared after them).
constexpr uint32_t kUserAttributesField = 3;

bool readVarint(const platform::Data& bytes, size_t* at, uint64_t* value) {
  *value = 0;
  for (int shift = 0; shift < 64 && *at < bytes.size(); shift += 7) {
    const uint8_t byte = bytes[(*at)++];
    *value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return true;
  }
  return false;
}

// Where the user attributes go in the encoding of a bundle without them: after the fields
// numbered below theirs. None when the bytes do not read as fields.
std::optional<size_t> userAttributesOffset(const platform::Data& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t fieldStart = at;
    uint64_t key = 0;
    if (!readVarint(bytes, &at, &key)) return std::nullopt;
    if ((key >> 3) >= kUserAttributesField) return fieldStart;
    uint64_t length = 0;
    switch (key & 7) {
      case 0:
        if (!readVarint(bytes, &at, &length)) return std::nullopt;
        break;
      case 1:
        at += 8;
        break;
      case 2:
        if (!readVarint(bytes, &at, &length) || length > bytes.size() - std::min(at, bytes.size())) {
          return std::nullopt;
        }
        at += length;
        break;
      case 5:
        at += 4;
        break;
      default:
        return std::nullopt;
    }
    if (at > bytes.size()) return std::nullopt;
  }
  return bytes.size();
}

// One attribute's entry in the bundle's encoding as the message's encoder writes it
// (protoUserAttribute, then encoded): the field's header, the length and the attribute's message,
// its fields in tag order.
std::optional<platform::Data> encodedUserAttributeEntry(const APMUserAttribute& attribute) {
  const auto message = attribute.protoUserAttribute();
  if (!message) return std::nullopt;
  std::optional<platform::Data> encoded = message->protoBuffer();
  if (!encoded) return std::nullopt;
  platform::Data entry;
  entry.reserve(encoded->size() + 6);
  NANOAppendVarint(&entry, (kUserAttributesField << 3) | 2);
  NANOAppendVarint(&entry, encoded->size());
  entry.insert(entry.end(), encoded->begin(), encoded->end());
  return entry;
}

void appendText(platform::Data* bytes, uint8_t key, std::string_view text) {
  bytes->push_back(key);
  NANOAppendVarint(bytes, text.size());
  bytes->insert(bytes->end(), text.begin(), text.end());
}

// Texts longer than this go through the message and its encoder, which has the last word on what
// a text too long to store or send becomes.
constexpr size_t kLongestWrittenText = size_t{1} << 20;

// The same entry written straight from the attribute, without a message to fill, encode and free:
// set_timestamp (1, varint), name (2), and the value as string_value (3), int_value (4, varint) or
// double_value (6, little-endian fixed64). The user attribute message has no other fields.
std::optional<platform::Data> userAttributeEntry(const APMUserAttribute& attribute) {
  const APMValue* value = attribute.value().get();
  const std::string& name = attribute.name();
  const std::string* text = value && !value->isDouble() && !value->isInt64() ? value->stringPointer() : nullptr;
  if (!value || name.size() > kLongestWrittenText || (text && text->size() > kLongestWrittenText)) {
    return encodedUserAttributeEntry(attribute);
  }
  const auto timestamp = static_cast<uint64_t>(platform::millisecondsFromSeconds(attribute.lastSetTimestamp()));
  size_t length = 1 + NANOVarintSize(timestamp) + 1 + NANOVarintSize(name.size()) + name.size();
  uint64_t integer = 0;
  if (value->isDouble()) {
    length += 1 + 8;
  } else if (value->isInt64()) {
    integer = static_cast<uint64_t>(value->int64Value());
    length += 1 + NANOVarintSize(integer);
  } else if (text) {
    length += 1 + NANOVarintSize(text->size()) + text->size();
  }
  platform::Data entry;
  entry.reserve(1 + NANOVarintSize(length) + length);
  NANOAppendVarint(&entry, (kUserAttributesField << 3) | 2);
  NANOAppendVarint(&entry, length);
  entry.push_back((1 << 3) | 0);
  NANOAppendVarint(&entry, timestamp);
  appendText(&entry, (2 << 3) | 2, name);
  if (value->isDouble()) {
    const double number = value->doubleValue();
    uint64_t bits = 0;
    std::memcpy(&bits, &number, sizeof(bits));
    entry.push_back((6 << 3) | 1);
    for (int i = 0; i < 8; ++i) entry.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  } else if (value->isInt64()) {
    entry.push_back((4 << 3) | 0);
    NANOAppendVarint(&entry, integer);
  } else if (text) {
    appendText(&entry, (3 << 3) | 2, *text);
  }
  return entry;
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

void APMMetadataMemo::forget() {
  last_.reset();
  lastWithoutUserAttributes_.clear();
  lastUserAttributes_.clear();
  lastEntries_.clear();
}

const APMEncodedMetadata* APMMetadataMemo::encode(
    APMPBMeasurementBundle& bundleWithoutUserAttributes,
    const std::vector<std::shared_ptr<const APMUserAttribute>>& userAttributes, APMDatabase* database) {
  whole_.reset();
  // A list at the read limit may have "_npa" read from the table: no memo then.
  const bool encoded =
      userAttributes.size() < kUserAttributesReadLimit &&
      NANOEncodeMessageInfo(bundleWithoutUserAttributes.descriptor(), bundleWithoutUserAttributes.messageInfo(),
                            &withoutUserAttributes_) >= 0;
  if (encoded && last_ && userAttributes == lastUserAttributes_ && withoutUserAttributes_ == lastWithoutUserAttributes_) {
    return &*last_;
  }
  std::optional<size_t> splice;
  if (encoded) splice = userAttributesOffset(withoutUserAttributes_);
  std::vector<std::shared_ptr<const platform::Data>> entries;
  if (splice) {
    entries.reserve(userAttributes.size());
    for (size_t i = 0; i < userAttributes.size() && splice; ++i) {
      const auto& attribute = userAttributes[i];
      if (!attribute) {
        entries.emplace_back();
        continue;
      }
      // Mostly the same objects in the same places; a changed one is encoded afresh.
      const std::shared_ptr<const platform::Data>* kept = nullptr;
      if (i < lastUserAttributes_.size() && lastUserAttributes_[i] == attribute) {
        kept = &lastEntries_[i];
      } else {
        for (size_t j = 0; j < lastUserAttributes_.size() && !kept; ++j) {
          if (lastUserAttributes_[j] == attribute) kept = &lastEntries_[j];
        }
      }
      if (kept) {
        entries.push_back(*kept);
      } else if (auto entry = userAttributeEntry(*attribute)) {
        entries.push_back(std::make_shared<const platform::Data>(std::move(*entry)));
      } else {
        splice.reset();
      }
    }
  }
  if (!splice) {
    // Encoded whole, as the bundle stands with its attributes.
    forget();
    APMSetMetadataUserAttributes(bundleWithoutUserAttributes, userAttributes, database);
    whole_ = APMEncodeMetadataBundle(bundleWithoutUserAttributes);
    return whole_ ? &*whole_ : nullptr;
  }
  platform::Data bytes;
  size_t size = withoutUserAttributes_.size();
  for (const auto& entry : entries) size += entry ? entry->size() : 0;
  bytes.reserve(size);
  bytes.insert(bytes.end(), withoutUserAttributes_.begin(), withoutUserAttributes_.begin() + *splice);
  for (const auto& entry : entries) {
    if (entry) bytes.insert(bytes.end(), entry->begin(), entry->end());
  }
  bytes.insert(bytes.end(), withoutUserAttributes_.begin() + *splice, withoutUserAttributes_.end());
  if (bytes.empty()) {
    forget();
    return nullptr;
  }
  const int64_t fingerprint = apm_64LSBMD5(bytes);
  // The room of the last one serves the next event's encoding.
  withoutUserAttributes_.swap(lastWithoutUserAttributes_);
  lastUserAttributes_ = userAttributes;
  lastEntries_ = std::move(entries);
  last_ = APMEncodedMetadata{std::move(bytes), fingerprint};
  return &*last_;
}

bool APMInsertEncodedMetadataIfAbsent(APMDatabase& database, const APMEncodedMetadata& metadata,
                                      platform::Error* error) {
  // A present row already holds these bytes: the fingerprint names them.
  return database.insertRawEventMetadataIfAbsent(metadata.fingerprint, metadata.bytes, error);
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
  if (platform::ClassRegistry::shared().hasClass(flagNames().psmClient)) flags |= kAPMOnDeviceFlagPSMClientLinked;
  if (const auto version = conversionServiceVersionNumber()) {
    flags |= *version > kAPMConversionServiceCurrentVersion ? kAPMOnDeviceFlagConversionLinked
                                                             : kAPMOnDeviceFlagOlderConversionLinked;
  }
  return flags;
}
