// The records of the private-membership protocol that cross between the mini client and the
// message layer: the client's input pairs and parameters, the request it builds, the server's
// answer and the membership results.
//
// All byte strings hold arbitrary bytes (no text encoding).
#ifndef PRIVACY_PRIVATE_MEMBERSHIP_PRIVATE_MEMBERSHIP_BLINDERS_H_
#define PRIVACY_PRIVATE_MEMBERSHIP_PRIVATE_MEMBERSHIP_BLINDERS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"

namespace private_membership::blinders {

// One identifier of the caller's.
struct IdValuePair {
  // Opaque to the client: carried into the request entry and the result (empty for dummies).
  std::string id;
  // Hashed into the bucket id; also the first part of the encrypted plaintext.
  std::string non_sensitive_id;
  // Appended to non_sensitive_id before encryption; never part of the bucket id.
  std::string sensitive_id;

  friend bool operator==(const IdValuePair&, const IdValuePair&) = default;
};

struct PrivateMembershipBlindersParameters {
  // Leading bits of the bucket hash that form the bucket id (0: empty bucket ids).
  int32_t hashed_non_sensitive_id_prefix_bit_length = 0;
  // 1 or 2; both select the SHA-256 bucket hash.
  int32_t hash_type = 0;
  // Distinct bucket ids the request is padded up to with dummy entries; 0 or less: no dummies
  // and no sorting.
  int32_t max_hash_prefixes_count = 0;

  friend bool operator==(const PrivateMembershipBlindersParameters&,
                         const PrivateMembershipBlindersParameters&) = default;
};

// One request entry.
struct EncryptedRequest {
  std::string id;
  std::string hashed_bucket_id;
  // The commutative encryption of non_sensitive_id + sensitive_id under the client's key
  // (a compressed P-256 point, 33 bytes).
  std::string encrypted_id;

  friend bool operator==(const EncryptedRequest&, const EncryptedRequest&) = default;
};

struct PrivateMembershipBlindersRequest {
  int32_t use_case = 0;
  std::string request_tag;     // empty as built; not serialised
  int32_t request_number = 0;  // 0 as built
  PrivateMembershipBlindersParameters parameters;
  std::vector<EncryptedRequest> encrypted_request;
};

// The server's answer for one encrypted id.
struct DoublyEncryptedId {
  std::string encrypted_id;         // as the client sent it
  std::string doubly_encrypted_id;  // the same point with the server's key applied on top
};

struct PrivateMembershipBlindersIdValuePairMetadata {
  std::string unencrypted_metadata;           // message tag 1
  std::optional<std::string> metadata_key;    // message tag 3
  std::optional<std::string> extra_metadata;  // no message field

  friend bool operator==(const PrivateMembershipBlindersIdValuePairMetadata&,
                         const PrivateMembershipBlindersIdValuePairMetadata&) = default;
};

// Parallel lists: entry i is encrypted_id[i] (a byte prefix matched against the key), its value
// encrypted_value[i] (may be empty) and, when the metadata list is not empty, metadata[i].
struct EncryptedBucket {
  std::vector<std::string> encrypted_id;
  std::vector<std::string> encrypted_value;
  std::vector<PrivateMembershipBlindersIdValuePairMetadata> metadata;
};

struct EncryptedResponseMetadata {
  int32_t bin_count = 0;          // 0: no binning; otherwise a power of two
  int32_t encryption_scheme = 0;  // 1: AES-256-CTR, fixed IV, length prefix; 2: random IV
};

struct EncryptedResponse {
  std::vector<DoublyEncryptedId> doubly_encrypted_id;
  EncryptedBucket encrypted_bucket;         // message tag 2: searched when bin_count <= 0
  EncryptedBucket binned_encrypted_bucket;  // message tag 5: searched when bin_count >= 1
  int32_t response_number = 0;              // message tag 6; not used by the client
  EncryptedResponseMetadata response_metadata;
};

struct PrivateMembershipBlindersResponse {
  std::vector<EncryptedResponse> encrypted_response;
};

// The same answer as views of the bytes it was read from, for a reader of the wire form that
// copies no entry: valid while those bytes live. A metadata key absent on the wire is empty, as
// the wire reading of the owning records has it.
struct IdValuePairMetadataView {
  absl::string_view unencrypted_metadata;
  absl::string_view metadata_key;
};

struct EncryptedBucketView {
  std::vector<absl::string_view> encrypted_id;
  std::vector<absl::string_view> encrypted_value;
  std::vector<IdValuePairMetadataView> metadata;
};

struct DoublyEncryptedIdView {
  absl::string_view encrypted_id;
  absl::string_view doubly_encrypted_id;
};

struct EncryptedResponseView {
  std::vector<DoublyEncryptedIdView> doubly_encrypted_id;
  EncryptedBucketView encrypted_bucket;
  EncryptedBucketView binned_encrypted_bucket;
  EncryptedResponseMetadata response_metadata;
};

struct PrivateMembershipBlindersResponseView {
  std::vector<EncryptedResponseView> encrypted_response;
};

// The outcome for one answered real entry.
struct MembershipResult {
  IdValuePair id_value_pair;
  bool is_member = false;
  std::string value;                // the first decrypted value (empty when none)
  std::vector<std::string> values;  // every decrypted value, in bucket order
  // The metadata of the matching entries whose values were decrypted, parallel to `values` when
  // the bucket carries metadata (empty when it does not).
  std::vector<PrivateMembershipBlindersIdValuePairMetadata> metadata;
};

}  // namespace private_membership::blinders

#endif  // PRIVACY_PRIVATE_MEMBERSHIP_PRIVATE_MEMBERSHIP_BLINDERS_H_
