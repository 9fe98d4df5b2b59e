// The conversion SDK's own conversions between its records and the PSM messages: the matched
// values it sends for validation, and the unencrypted metadata of a bucket entry it reads.
#ifndef CONVERSION_ODM_ODCSERIALIZATIONUTIL_H_
#define CONVERSION_ODM_ODCSERIALIZATIONUTIL_H_

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "conversion/odm/on_device_measurement_v2_client.h"

// InvalidArgument "Failed to deserialize the unencrypted Metadata." when the bytes do not decode;
// absent fields read 0.
absl::StatusOr<ads::conversion_tracking::app_conversion::odm::UnencryptedMetadata> ODCDeserializeUnencryptedMetadata(
    const std::string& bytes);

// The encoded "MVs" message of the values ("" for none, or when encoding fails).
std::string ODCSerializeMVs(const std::vector<std::string>& values);

#endif  // CONVERSION_ODM_ODCSERIALIZATIONUTIL_H_
