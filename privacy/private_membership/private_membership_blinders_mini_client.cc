/*
 * Creation checks the parameters and draws a fresh commutative-cipher key. CreateRequest hashes
 * and encrypts each pair, pads with random dummies, and records every encrypted id in
 * encrypted_id_to_index_: real pairs with their index, dummies with none. ProcessResponse depends
 * on that map, so it has to come after a request. For each point the server answered, it removes
 * this key's layer, hashes the result into a key, and searches the answer's bucket for entries
 * that are byte prefixes of that key. Templates send owning records and string views through the
 * same code.
 */
#include "privacy/private_membership/private_membership_blinders_mini_client.h"

#include <algorithm>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "privacy/private_membership/blinders_crypto_utils.h"
#include "privacy/private_membership/crypto_utils.h"
#include "privacy/private_membership/hashed_bucket_id.h"

namespace private_membership::blinders {
namespace {

constexpr int32_t kCurveP256 = 415;  // NID_X9_62_prime256v1
constexpr int32_t kDummyIdLength = 32;

// Largest max_hash_prefixes_count accepted for a prefix bit length. Dummy entries carry random
// ids, so reaching n distinct bucket ids out of 2^bits is a coupon-collector draw: up to half of
// the space it costs at most about 1.4 n encryptions on average, while filling the whole space
// costs about n ln n. Beyond 65,536 a request is too large to build on a phone in reasonable time. One
// bucket id is always reached by the first entry, so a count of 1 passes at every length.
int64_t MaxPaddedBucketCount(int32_t bit_length) {
  constexpr int64_t kMaxCount = 65536;
  // Above 17 bits, half the space already exceeds 65,536, so only the cap applies. Returning early
  // also keeps the shift below within int64 for lengths such as 300.
  if (bit_length > 17) return kMaxCount;
  // Examples: 12 bits give 4096 / 2 = 2048; 17 bits give 65,536; 0 bits give 1 / 2 = 0, which the
  // max raises to 1.
  return std::max<int64_t>(1, std::min(kMaxCount, (int64_t{1} << bit_length) / 2));
}

// A bound on the dummies of one request: with the count within MaxPaddedBucketCount a request
// reaches it long before, so only a broken random source runs into it.
int64_t MaxDummyEntries(int32_t max_hash_prefixes_count) {
  // For a count of 20 this allows 64 * 20 + 1024 = 2304 dummies before CreateEncryptedRequests
  // gives up.
  return int64_t{64} * max_hash_prefixes_count + 1024;
}

// A matching entry's metadata for its result, from either form of an answer.
const PrivateMembershipBlindersIdValuePairMetadata& OwnedMetadata(
    const PrivateMembershipBlindersIdValuePairMetadata& metadata) {
  return metadata;
}
// A view has no extra_metadata, so it stays unset. An empty view key becomes a present but empty
// metadata_key, not an absent one.
PrivateMembershipBlindersIdValuePairMetadata OwnedMetadata(const IdValuePairMetadataView& metadata) {
  return {std::string(metadata.unencrypted_metadata), std::string(metadata.metadata_key), std::nullopt};
}

}  // namespace

absl::StatusOr<std::unique_ptr<PrivateMembershipBlindersMiniClient>>
PrivateMembershipBlindersMiniClient::Create(const std::vector<IdValuePair>& id_value_pairs,
                                            const PrivateMembershipBlindersParameters& parameters) {
  // A default context gives the dummies their randomness; CreateWithContext lets a caller replace
  // that source.
  return CreateWithContext(id_value_pairs, parameters, std::make_unique<::blinders::Context>());
}

absl::StatusOr<std::unique_ptr<PrivateMembershipBlindersMiniClient>>
PrivateMembershipBlindersMiniClient::CreateWithContext(
    const std::vector<IdValuePair>& id_value_pairs,
    const PrivateMembershipBlindersParameters& parameters,
    std::unique_ptr<::blinders::Context> context) {
  const int32_t bit_length = parameters.hashed_non_sensitive_id_prefix_bit_length;
  if (bit_length < 0) {
    return absl::InvalidArgumentError(
        "hashed_non_sensitive_id_prefix_bit_length must be non-negative.");
  }
  if (parameters.hash_type != 1 && parameters.hash_type != 2) {
    return absl::InvalidArgumentError("Hash Type must be declared.");
  }
  // 2^bit_length, taken exactly: from 31 bits on every int32 count passes.
  if (bit_length < 31 && int64_t{parameters.max_hash_prefixes_count} > (int64_t{1} << bit_length)) {
    // Examples: 3 bits allow at most 8, so a count of 9 fails here; 0 bits allow only 1, so a
    // count of 2 fails here.
    return absl::InvalidArgumentError(
        "Max hash prefixes count must be less than or equal to "
        "2^hashed_non_sensitive_id_prefix_bit_length.");
  }
  // This check is tighter than the one above. For example, 3 bits with a count of 5 passes the
  // power-of-two check but fails here, where the limit is 4.
  if (int64_t{parameters.max_hash_prefixes_count} > MaxPaddedBucketCount(bit_length)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Max hash prefixes count must be at most ", MaxPaddedBucketCount(bit_length),
        " for hashed_non_sensitive_id_prefix_bit_length ", bit_length, "."));
  }
  // Every client draws its own key, so points made by one client are not found in another client's
  // map.
  auto cipher = ::blinders::ECCommutativeCipher::CreateWithRandomKey(
      kCurveP256, ::blinders::ECCommutativeCipher::SHA256);
  if (!cipher.ok()) return cipher.status();
  return std::unique_ptr<PrivateMembershipBlindersMiniClient>(
      new PrivateMembershipBlindersMiniClient(id_value_pairs, parameters, std::move(*cipher),
                                              std::move(context)));
}

PrivateMembershipBlindersMiniClient::PrivateMembershipBlindersMiniClient(
    std::vector<IdValuePair> id_value_pairs, const PrivateMembershipBlindersParameters& parameters,
    std::unique_ptr<::blinders::ECCommutativeCipher> cipher,
    std::unique_ptr<::blinders::Context> context)
    : id_value_pairs_(std::move(id_value_pairs)),
      parameters_(parameters),
      cipher_(std::move(cipher)),
      context_(std::move(context)) {}

PrivateMembershipBlindersMiniClient::~PrivateMembershipBlindersMiniClient() = default;

// Each call encrypts the pairs again and draws new dummies. encrypted_id_to_index_ is never
// cleared, so an answer to an earlier request from this object still resolves.
absl::StatusOr<PrivateMembershipBlindersRequest> PrivateMembershipBlindersMiniClient::CreateRequest(
    int32_t use_case) {
  absl::StatusOr<std::vector<EncryptedRequest>> entries = CreateEncryptedRequests();
  if (!entries.ok()) return entries.status();
  PrivateMembershipBlindersRequest request;
  request.use_case = use_case;
  request.parameters = parameters_;
  request.encrypted_request = std::move(*entries);
  return request;
}

absl::StatusOr<EncryptedRequest> PrivateMembershipBlindersMiniClient::CreateEncryptedRequest(
    const IdValuePair& pair) {
  absl::StatusOr<HashedBucketId> bucket_id =
      HashedBucketId::Create(pair.non_sensitive_id,
                             parameters_.hashed_non_sensitive_id_prefix_bit_length,
                             parameters_.hash_type, context_.get());
  if (!bucket_id.ok()) return bucket_id.status();
  absl::StatusOr<std::string> encrypted_id =
      cipher_->Encrypt(pair.non_sensitive_id + pair.sensitive_id);
  if (!encrypted_id.ok()) return encrypted_id.status();
  // The caller's id passes through unchanged; dummies pass an empty one, and that empty id is the
  // only mark of a dummy in the request.
  return EncryptedRequest{pair.id, bucket_id->hashed_bucket_id(), std::move(*encrypted_id)};
}

absl::StatusOr<std::vector<EncryptedRequest>>
PrivateMembershipBlindersMiniClient::CreateEncryptedRequests() {
  std::vector<EncryptedRequest> entries;
  entries.reserve(id_value_pairs_.size());
  absl::flat_hash_set<std::string> bucket_ids;
  for (size_t i = 0; i < id_value_pairs_.size(); ++i) {
    absl::StatusOr<EncryptedRequest> entry = CreateEncryptedRequest(id_value_pairs_[i]);
    if (!entry.ok()) return entry.status();
    // try_emplace keeps the first index for an id already present. Identical pairs encrypt to the
    // same point, so every answer for them resolves to the first pair.
    encrypted_id_to_index_.try_emplace(entry->encrypted_id, static_cast<int32_t>(i));
    bucket_ids.insert(entry->hashed_bucket_id);
    entries.push_back(std::move(*entry));
  }
  const int32_t wanted = parameters_.max_hash_prefixes_count;
  // When the count is below 1, the entries keep pair order and are not sorted.
  if (wanted < 1) return entries;

  int64_t dummies = 0;
  // The set already holds the bucket ids of the real pairs, so real pairs that reach the count on
  // their own add no dummies.
  while (bucket_ids.size() < static_cast<size_t>(wanted)) {
    // The bound is checked before each draw, so at most MaxDummyEntries dummies are made. A random
    // source that keeps repeating one bucket ends here instead of looping forever.
    if (dummies == MaxDummyEntries(wanted)) {
      return absl::InvalidArgumentError(
          "Could not pad the request to max_hash_prefixes_count distinct hashed bucket ids.");
    }
    ++dummies;
    // Both parts of a dummy are random bytes, so its bucket id is a fresh random draw from the
    // 2^bits space.
    IdValuePair dummy{"", context_->RandomBytes(kDummyIdLength),
                      context_->RandomBytes(kDummyIdLength)};
    absl::StatusOr<EncryptedRequest> entry = CreateEncryptedRequest(dummy);
    if (!entry.ok()) return entry.status();
    // No index marks this point as a dummy. try_emplace leaves any entry already stored for the
    // same point untouched.
    encrypted_id_to_index_.try_emplace(entry->encrypted_id, std::nullopt);
    bucket_ids.insert(entry->hashed_bucket_id);
    entries.push_back(std::move(*entry));
  }
  // Sorting by encrypted id interleaves dummies with real entries in an order set only by the
  // points.
  std::sort(entries.begin(), entries.end(),
            [](const EncryptedRequest& a, const EncryptedRequest& b) {
              return a.encrypted_id < b.encrypted_id;
            });
  return entries;
}

absl::StatusOr<std::vector<MembershipResult>> PrivateMembershipBlindersMiniClient::ProcessResponse(
    const PrivateMembershipBlindersResponse& response) {
  return ProcessAnswer(response);
}

absl::StatusOr<std::vector<MembershipResult>> PrivateMembershipBlindersMiniClient::ProcessResponse(
    const PrivateMembershipBlindersResponseView& response) {
  return ProcessAnswer(response);
}

template <typename Answer>
absl::StatusOr<std::vector<MembershipResult>> PrivateMembershipBlindersMiniClient::ProcessAnswer(
    const Answer& answer) {
  std::vector<MembershipResult> results;
  for (const auto& encrypted_response : answer.encrypted_response) {
    absl::StatusOr<std::vector<MembershipResult>> part =
        ProcessEncryptedResponse(encrypted_response);
    if (!part.ok()) return part.status();
    for (MembershipResult& result : *part) results.push_back(std::move(result));
  }
  return results;
}

template <typename Response>
absl::StatusOr<std::vector<MembershipResult>>
PrivateMembershipBlindersMiniClient::ProcessEncryptedResponse(const Response& response) {
  std::vector<MembershipResult> results;
  for (const auto& id : response.doubly_encrypted_id) {
    // Decryption runs before the lookup and runs for dummies as well, so a malformed point fails
    // the whole call even when it answers a dummy.
    absl::StatusOr<std::string> decrypted = cipher_->Decrypt(id.doubly_encrypted_id);
    if (!decrypted.ok()) return decrypted.status();
    auto it = encrypted_id_to_index_.find(id.encrypted_id);
    // An id this client never sent fails the whole call instead of being skipped. That includes a
    // point made under another client's key.
    if (it == encrypted_id_to_index_.end()) {
      return absl::InvalidArgumentError("Processed response does not correspond to created request.");
    }
    if (!it->second.has_value()) continue;  // a dummy entry
    absl::StatusOr<MembershipResult> result = ProcessEncryptedBucket(*decrypted, response);
    if (!result.ok()) return result.status();
    // The pair is copied from the stored pairs by index; nothing in the answer supplies it.
    result->id_value_pair = id_value_pairs_[static_cast<size_t>(*it->second)];
    results.push_back(std::move(*result));
  }
  return results;
}

template <typename Response>
absl::StatusOr<MembershipResult> PrivateMembershipBlindersMiniClient::ProcessEncryptedBucket(
    const std::string& decrypted_id, const Response& response) {
  // The decrypted point carries only the server's layer, which is the point the test server hashes
  // for its records in Add. That is why the hashes can agree.
  std::string key = HashEncryptedId(decrypted_id, context_.get());
  const auto* bucket = &response.encrypted_bucket;
  const int32_t bin_count = response.response_metadata.bin_count;
  // Binning replaces the key with its bin id and searches the binned bucket instead. ComputeBinId
  // fails for a bin count that is not a power of two.
  if (bin_count >= 1) {
    absl::StatusOr<std::string> bin_id = ComputeBinId(key, bin_count);
    if (!bin_id.ok()) return bin_id.status();
    key = std::move(*bin_id);
    bucket = &response.binned_encrypted_bucket;
  }
  // Metadata may be missing altogether. When present, it must cover every entry, because
  // metadata[i] is read for each matching i.
  if (!bucket->metadata.empty() && bucket->metadata.size() < bucket->encrypted_id.size()) {
    return absl::InvalidArgumentError("Encrypted bucket has fewer metadata than entries.");
  }

  MembershipResult result;
  for (size_t i = 0; i < bucket->encrypted_id.size(); ++i) {
    const absl::string_view entry = bucket->encrypted_id[i];
    // An entry matches when it is a byte prefix of the key; a longer one cannot be.
    if (entry.size() > key.size() || absl::string_view(key).substr(0, entry.size()) != entry) continue;
    result.is_member = true;
    // A missing value reads as empty. An empty value adds neither a value nor metadata, so that
    // values and metadata stay paired entry by entry.
    if (i >= bucket->encrypted_value.size() || bucket->encrypted_value[i].empty()) continue;
    absl::StatusOr<std::string> value =
        DecryptValue(decrypted_id, bucket->encrypted_value[i],
                     response.response_metadata.encryption_scheme, context_.get());
    if (!value.ok()) return value.status();
    // value keeps only the first decrypted value, and values collects all of them in order. An
    // entry with an empty value never becomes value.
    if (result.values.empty()) result.value = *value;
    result.values.push_back(std::move(*value));
    if (!bucket->metadata.empty()) result.metadata.push_back(OwnedMetadata(bucket->metadata[i]));
  }
  return result;
}

}  // namespace private_membership::blinders
