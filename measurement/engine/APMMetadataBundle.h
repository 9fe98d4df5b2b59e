// The raw-event metadata as the event write transaction stores it: the metadata bundle encoded
// once, with the fingerprint of those bytes (apm_64LSBMD5, the low 64 bits of their MD5 digest
// read big-endian), and the pieces of the bundle that come from the on-device measurement side.
//
// Encoding is deterministic (fields in tag order), so equal bundles give equal bytes and share one
// metadata row. The bytes are made once per event and serve both the metadata row and the
// fingerprint the raw event refers to.
//
// Plain functions without state, and the memo of the last event's encoding (APMMetadataMemo).
// The database ones run on the engine's worker queue, normally inside the write transaction.
#ifndef MEASUREMENT_ENGINE_APMMETADATABUNDLE_H_
#define MEASUREMENT_ENGINE_APMMETADATABUNDLE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/object.h"

class APMDatabase;
class APMPBMeasurementBundle;
class APMPBOnDeviceMeasurementValue;
class APMUserAttribute;

struct APMEncodedMetadata {
  platform::Data bytes;
  int64_t fingerprint = 0;
};

// The bundle's bytes and their fingerprint; none when the bundle cannot be encoded or encodes to
// nothing (a metadata row needs bytes).
std::optional<APMEncodedMetadata> APMEncodeMetadataBundle(const APMPBMeasurementBundle& bundle);

// Sets the bundle's user attributes to the stored ones, in their order (none: the field stays
// unset). The list holds every stored attribute up to the read limit of 1000; only a list at that
// limit can lack a stored "_npa", which is then read from `database` (may be null) and added.
void APMSetMetadataUserAttributes(APMPBMeasurementBundle& bundle,
                                  const std::vector<std::shared_ptr<const APMUserAttribute>>& userAttributes,
                                  APMDatabase* database);

// The metadata of consecutive events is mostly the same. This keeps the last encoding: handed a
// bundle that lacks only its user attributes, it encodes that bundle (the attributes make most of
// the bytes) and, when those bytes and the attributes (the same immutable objects, so the same
// values) are the last event's, answers the last encoding. Otherwise the encoding of the whole
// bundle is put together from those bytes and each attribute's encoded entry, kept per attribute
// object, so that a changed attribute costs the encoding of that attribute alone. The answer is
// always the encoding of the bundle with its attributes (APMSetMetadataUserAttributes); a list at
// the read limit, which may have "_npa" read from the table, is encoded whole and not kept.
// The answer is held by the memo (null: no encoding) and stays valid until its next encode.
class APMMetadataMemo {
 public:
  const APMEncodedMetadata* encode(APMPBMeasurementBundle& bundleWithoutUserAttributes,
                                   const std::vector<std::shared_ptr<const APMUserAttribute>>& userAttributes,
                                   APMDatabase* database);

 private:
  void forget();

  // The encoding of the bundle without its attributes: this event's (its room kept from event to
  // event) and the last kept one's.
  platform::Data withoutUserAttributes_;
  platform::Data lastWithoutUserAttributes_;
  std::vector<std::shared_ptr<const APMUserAttribute>> lastUserAttributes_;
  // Each attribute's entry in the bundle's encoding (its field header, length and message), in
  // the order of lastUserAttributes_ (null for a null attribute); shared, so that an entry kept
  // for the next event is not copied.
  std::vector<std::shared_ptr<const platform::Data>> lastEntries_;
  std::optional<APMEncodedMetadata> last_;
  // The answer of a bundle encoded whole, which is not kept for the next event.
  std::optional<APMEncodedMetadata> whole_;
};

// Stores the encoded bundle under its fingerprint unless a row of that fingerprint exists (its
// bytes are then the same). A full metadata table refuses a new fingerprint (code 2).
bool APMInsertEncodedMetadataIfAbsent(APMDatabase& database, const APMEncodedMetadata& metadata,
                                      platform::Error* error);

// A stored on-device measurement value {"set_timestamp": seconds, "value": text} as its message
// (set_timestamp in milliseconds, truncated and saturating); null when either key is missing or
// of the wrong kind.
std::shared_ptr<APMPBOnDeviceMeasurementValue> APMOnDeviceMeasurementValueFromDictionary(
    const platform::Dictionary& dictionary);

// The bits of the bundle field on_device_flags: 1 an app-data consent status is available, 2 the
// private-set-membership client class is linked, 4 the older on-device conversion library is
// linked (its service's version number 10000 or less, or no usable service), 8 the current one
// (version number above 10000).
inline constexpr int32_t kAPMOnDeviceFlagAppDataConsentStatus = 1;
inline constexpr int32_t kAPMOnDeviceFlagPSMClientLinked = 2;
inline constexpr int32_t kAPMOnDeviceFlagOlderConversionLinked = 4;
inline constexpr int32_t kAPMOnDeviceFlagConversionLinked = 8;
int32_t APMOnDeviceFlags(bool hasAppDataConsentStatus);

// The class names and the version rule behind the flags.
inline constexpr const char* kAPMPSMClientClassName = "APMPrivateSetMembershipClient";
inline constexpr const char* kAPMConversionServiceClassName = "ODCConversionService";
inline constexpr int64_t kAPMConversionServiceCurrentVersion = 10000;

#endif  // MEASUREMENT_ENGINE_APMMETADATABUNDLE_H_
