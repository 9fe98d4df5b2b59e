// The conversion SDK's private-set-membership client. It turns the server's configuration (a
// matching identifier in web-safe Base64, a bucketed date) and the app's bundle ID into one
// identifier pair for the private-membership mini client, builds the request the candidate task
// posts, and turns the decrypted answer into the matched values the validation task posts.
//
// Among the decrypted values of one result, entries that share a metadata key are one value:
// the one of the larger rank wins; at equal ranks a kind-1 entry replaces a kind-2 one; otherwise
// the first stays.
#ifndef CONVERSION_ODM_ON_DEVICE_MEASUREMENT_V2_CLIENT_H_
#define CONVERSION_ODM_ON_DEVICE_MEASUREMENT_V2_CLIENT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "privacy/private_membership/private_membership_blinders.h"

namespace private_membership::blinders {
class PrivateMembershipBlindersMiniClient;
}

namespace ads::conversion_tracking::app_conversion::odm {

// The unencrypted metadata of a bucket entry ("OdmResponseUnencryptedMetadata").
struct UnencryptedMetadata {
  int64_t rank = 0;
  int32_t kind = 0;
};

using UnencryptedMetadataDeserializer = absl::StatusOr<UnencryptedMetadata> (*)(const std::string& bytes);

// SHA-256 of "<matching id>:<bucketed date>:<bundle ID>" (32 bytes).
std::string HashMatchingId(std::string_view matching_id, std::string_view bucketized_date, std::string_view bundle_id);

class OnDeviceMeasurementV2Client {
 public:
  // The use case of its requests.
  static constexpr int32_t kUseCase = 35;

  // InvalidArgument "matching_id_unescape_error" when the matching ID is not web-safe Base64; the
  // mini client's errors pass through.
  static absl::StatusOr<std::unique_ptr<OnDeviceMeasurementV2Client>> Create(
      std::string_view matching_id, std::string_view bucketized_date, std::string_view bundle_id,
      int32_t prefix_length, UnencryptedMetadataDeserializer deserializer);

  virtual ~OnDeviceMeasurementV2Client();
  OnDeviceMeasurementV2Client(const OnDeviceMeasurementV2Client&) = delete;
  OnDeviceMeasurementV2Client& operator=(const OnDeviceMeasurementV2Client&) = delete;

  absl::StatusOr<private_membership::blinders::PrivateMembershipBlindersRequest> CreateRequest();
  // The matched values of the answer (possibly none).
  absl::StatusOr<std::vector<std::string>> ProcessResponse(
      const private_membership::blinders::PrivateMembershipBlindersResponse& response);

  std::vector<std::string> CollectMatchedValues(
      const std::vector<private_membership::blinders::MembershipResult>& results) const;

 private:
  OnDeviceMeasurementV2Client(
      std::unique_ptr<private_membership::blinders::PrivateMembershipBlindersMiniClient> client,
      UnencryptedMetadataDeserializer deserializer);

  std::unique_ptr<private_membership::blinders::PrivateMembershipBlindersMiniClient> client_;
  UnencryptedMetadataDeserializer deserializer_;
};

}  // namespace ads::conversion_tracking::app_conversion::odm

#endif  // CONVERSION_ODM_ON_DEVICE_MEASUREMENT_V2_CLIENT_H_
