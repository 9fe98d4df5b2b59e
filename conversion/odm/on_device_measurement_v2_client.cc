/*
 * Wraps the private-membership mini client for a single identifier. Create decodes the web-safe
 * Base64 matching ID and pairs it with a SHA-256 of that ID joined to the date and bundle ID, then
 * builds the mini client. CreateRequest and ProcessResponse delegate to that client.
 * CollectMatchedValues then reduces the decrypted results to one value per metadata key, using the
 * injected metadata deserializer to compare ranks and kinds.
 */
#include "conversion/odm/on_device_measurement_v2_client.h"

#include <map>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/escaping.h"
#include "privacy/private_membership/private_membership_blinders_mini_client.h"
#include "security/util/sha256.h"

namespace ads::conversion_tracking::app_conversion::odm {

namespace pm = private_membership::blinders;

std::string HashMatchingId(std::string_view matching_id, std::string_view bucketized_date,
                           std::string_view bundle_id) {
  std::string joined;
  // The extra 2 is for the two ":" separators; for "abc", "2024-01-01" and "x.y" this reserves
  // 3+10+3+2 = 18 bytes.
  joined.reserve(matching_id.size() + bucketized_date.size() + bundle_id.size() + 2);
  joined.append(matching_id).append(":").append(bucketized_date).append(":").append(bundle_id);
  security::SHA256 hasher;
  hasher.Update(joined.data(), joined.size());
  return hasher.DigestString();
}

absl::StatusOr<std::unique_ptr<OnDeviceMeasurementV2Client>> OnDeviceMeasurementV2Client::Create(
    std::string_view matching_id, std::string_view bucketized_date, std::string_view bundle_id,
    int32_t prefix_length, UnencryptedMetadataDeserializer deserializer) {
  std::string decoded;
  if (!absl::WebSafeBase64Unescape(absl::string_view(matching_id.data(), matching_id.size()), &decoded)) {
    return absl::InvalidArgumentError("matching_id_unescape_error");
  }
  pm::IdValuePair pair;
  pair.non_sensitive_id = decoded;
  // The hash is taken over the decoded bytes, not the Base64 text.
  pair.sensitive_id = HashMatchingId(decoded, bucketized_date, bundle_id);
  pm::PrivateMembershipBlindersParameters parameters;
  parameters.hashed_non_sensitive_id_prefix_bit_length = prefix_length;
  parameters.hash_type = 2;
  parameters.max_hash_prefixes_count = 0;
  // Errors from the mini client, such as the negative prefix length the tests use, are returned
  // unchanged.
  auto client = pm::PrivateMembershipBlindersMiniClient::Create({pair}, parameters);
  if (!client.ok()) return client.status();
  return std::unique_ptr<OnDeviceMeasurementV2Client>(
      new OnDeviceMeasurementV2Client(std::move(*client), deserializer));
}

OnDeviceMeasurementV2Client::OnDeviceMeasurementV2Client(std::unique_ptr<pm::PrivateMembershipBlindersMiniClient> client,
                                                         UnencryptedMetadataDeserializer deserializer)
    : client_(std::move(client)), deserializer_(deserializer) {}

OnDeviceMeasurementV2Client::~OnDeviceMeasurementV2Client() = default;

absl::StatusOr<pm::PrivateMembershipBlindersRequest> OnDeviceMeasurementV2Client::CreateRequest() {
  return client_->CreateRequest(kUseCase);
}

absl::StatusOr<std::vector<std::string>> OnDeviceMeasurementV2Client::ProcessResponse(
    const pm::PrivateMembershipBlindersResponse& response) {
  // A failed decrypt returns its status as is; filtering happens only when the mini client
  // succeeds.
  absl::StatusOr<std::vector<pm::MembershipResult>> results = client_->ProcessResponse(response);
  if (!results.ok()) return results.status();
  return CollectMatchedValues(*results);
}

std::vector<std::string> OnDeviceMeasurementV2Client::CollectMatchedValues(
    const std::vector<pm::MembershipResult>& results) const {
  struct Entry {
    std::string value;
    UnencryptedMetadata metadata;
  };
  std::vector<std::string> matched;
  for (const pm::MembershipResult& result : results) {
    // Results that are not members, that carry no metadata, or that arrive when no deserializer
    // was given add nothing. Each result gets a fresh map, so keys merge only within one result.
    if (!result.is_member || result.metadata.empty() || deserializer_ == nullptr) continue;
    // Keys in byte order, so the output does not depend on a hash seed.
    std::map<std::string, Entry> byKey;
    // Values and metadata pair by index and stop at the shorter list, so extra values are dropped.
    for (size_t i = 0; i < result.values.size() && i < result.metadata.size(); ++i) {
      absl::StatusOr<UnencryptedMetadata> metadata = deserializer_(result.metadata[i].unencrypted_metadata);
      // An entry whose metadata fails to decode is skipped and never takes the key, so a later
      // readable entry with the same key can still win.
      if (!metadata.ok()) continue;
      // A missing key and an empty key fall into the same bucket.
      const std::string key = result.metadata[i].metadata_key.value_or("");
      auto [it, inserted] = byKey.try_emplace(key, Entry{result.values[i], *metadata});
      if (inserted) continue;
      const UnencryptedMetadata& old = it->second.metadata;
      // Example: an existing rank 5 kind 2 is replaced by rank 5 kind 1, but rank 5 kind 1 is kept
      // against rank 5 kind 2. Any higher rank wins whatever its kind.
      const bool replaces = metadata->rank > old.rank ||
                            (metadata->rank == old.rank && metadata->kind == 1 && old.kind == 2);
      if (replaces) it->second = Entry{result.values[i], *metadata};
    }
    // Values leave in the byte order of their keys, and results follow in input order.
    for (auto& [key, entry] : byKey) matched.push_back(std::move(entry.value));
  }
  return matched;
}

}  // namespace ads::conversion_tracking::app_conversion::odm
