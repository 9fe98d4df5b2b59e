// A private-membership server for tests and benchmarks, built from the same primitives as the
// client: its own commutative-cipher key, its records bucketed by hashed bucket id, each record's
// values encrypted under the key derived from its point.
//
// Answer() re-encrypts every requested id with the server key and returns one EncryptedResponse
// per distinct bucket id of the request, holding the entries of the server's records in that
// bucket: a prefix of each record's matching key (or its bin id when binning) and its value.
#ifndef PRIVACY_PRIVATE_MEMBERSHIP_MEMBERSHIP_TEST_SERVER_H_
#define PRIVACY_PRIVATE_MEMBERSHIP_MEMBERSHIP_TEST_SERVER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "privacy/blinders/cpp/context.h"
#include "privacy/blinders/cpp/ec_commutative_cipher.h"
#include "privacy/private_membership/aes_ctr_256_no_auth.h"
#include "privacy/private_membership/aes_ctr_256_with_fixed_iv.h"
#include "privacy/private_membership/blinders_crypto_utils.h"
#include "privacy/private_membership/crypto_utils.h"
#include "privacy/private_membership/hashed_bucket_id.h"
#include "privacy/private_membership/private_membership_blinders.h"

namespace private_membership::blinders::test_server {

class MembershipTestServer {
 public:
  struct Options {
    int32_t encryption_scheme = kAesCtr256NoAuthScheme;
    int32_t bin_count = 0;
    // Bytes of the matching key a bucket entry carries (unbinned answers).
    size_t entry_prefix_length = 10;
  };

  static absl::StatusOr<std::unique_ptr<MembershipTestServer>> Create(Options options) {
    auto cipher = ::blinders::ECCommutativeCipher::CreateWithRandomKey(
        415, ::blinders::ECCommutativeCipher::SHA256);
    if (!cipher.ok()) return cipher.status();
    return std::unique_ptr<MembershipTestServer>(
        new MembershipTestServer(options, std::move(*cipher)));
  }

  // One bucket entry for the identifier (several calls give several entries). An empty value
  // gives an entry without a value.
  absl::Status Add(const std::string& non_sensitive_id, const std::string& sensitive_id,
                   const std::string& value,
                   PrivateMembershipBlindersIdValuePairMetadata metadata = {}) {
    absl::StatusOr<std::string> point = cipher_->Encrypt(non_sensitive_id + sensitive_id);
    if (!point.ok()) return point.status();
    std::string key = HashEncryptedId(*point, &context_);
    std::string encrypted_value;
    if (!value.empty()) {
      absl::StatusOr<std::string> value_key = GetValueEncryptionKey(*point, &context_);
      if (!value_key.ok()) return value_key.status();
      absl::StatusOr<std::string> ciphertext = EncryptValue(*value_key, value);
      if (!ciphertext.ok()) return ciphertext.status();
      encrypted_value = std::move(*ciphertext);
    }
    records_.push_back(Record{non_sensitive_id, std::move(key), std::move(encrypted_value),
                              std::move(metadata)});
    return absl::OkStatus();
  }

  absl::StatusOr<PrivateMembershipBlindersResponse> Answer(
      const PrivateMembershipBlindersRequest& request) {
    const PrivateMembershipBlindersParameters& parameters = request.parameters;
    std::map<std::string, EncryptedResponse> by_bucket;
    for (const EncryptedRequest& entry : request.encrypted_request) {
      absl::StatusOr<std::string> doubly = cipher_->ReEncrypt(entry.encrypted_id);
      if (!doubly.ok()) return doubly.status();
      auto [it, inserted] = by_bucket.try_emplace(entry.hashed_bucket_id);
      if (inserted) {
        absl::Status filled = FillBucket(entry.hashed_bucket_id, parameters, &it->second);
        if (!filled.ok()) return filled;
      }
      it->second.doubly_encrypted_id.push_back({entry.encrypted_id, std::move(*doubly)});
    }
    PrivateMembershipBlindersResponse response;
    for (auto& [bucket_id, encrypted_response] : by_bucket) {
      response.encrypted_response.push_back(std::move(encrypted_response));
    }
    return response;
  }

  // The value ciphertext of the server's scheme under `key`.
  absl::StatusOr<std::string> EncryptValue(const std::string& key, const std::string& value) const {
    if (options_.encryption_scheme == kAesCtr256WithFixedIvScheme) {
      auto cipher = AesCtr256WithFixedIV::Create(key);
      if (!cipher.ok()) return cipher.status();
      uint32_t length = static_cast<uint32_t>(value.size());
      std::string plaintext;
      for (int i = 0; i < 4; ++i) plaintext.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
      plaintext += value;
      return (*cipher)->Encrypt(plaintext);
    }
    auto cipher = AesCtr256NoAuth::Create(key);
    if (!cipher.ok()) return cipher.status();
    return (*cipher)->Encrypt(value);
  }

 private:
  struct Record {
    std::string non_sensitive_id;
    std::string key;  // HashEncryptedId of the record's point under the server key
    std::string encrypted_value;
    PrivateMembershipBlindersIdValuePairMetadata metadata;
  };

  MembershipTestServer(Options options, std::unique_ptr<::blinders::ECCommutativeCipher> cipher)
      : options_(options), cipher_(std::move(cipher)) {}

  absl::Status FillBucket(const std::string& bucket_id,
                          const PrivateMembershipBlindersParameters& parameters,
                          EncryptedResponse* response) {
    response->response_metadata.bin_count = options_.bin_count;
    response->response_metadata.encryption_scheme = options_.encryption_scheme;
    EncryptedBucket& bucket = options_.bin_count >= 1 ? response->binned_encrypted_bucket
                                                      : response->encrypted_bucket;
    for (const Record& record : records_) {
      absl::StatusOr<HashedBucketId> record_bucket = HashedBucketId::Create(
          record.non_sensitive_id, parameters.hashed_non_sensitive_id_prefix_bit_length,
          parameters.hash_type, &context_);
      if (!record_bucket.ok()) return record_bucket.status();
      if (record_bucket->hashed_bucket_id() != bucket_id) continue;
      std::string entry = record.key.substr(0, options_.entry_prefix_length);
      if (options_.bin_count >= 1) {
        absl::StatusOr<std::string> bin = ComputeBinId(record.key, options_.bin_count);
        if (!bin.ok()) return bin.status();
        entry = std::move(*bin);
      }
      bucket.encrypted_id.push_back(std::move(entry));
      bucket.encrypted_value.push_back(record.encrypted_value);
      bucket.metadata.push_back(record.metadata);
    }
    return absl::OkStatus();
  }

  Options options_;
  std::unique_ptr<::blinders::ECCommutativeCipher> cipher_;
  ::blinders::Context context_;
  std::vector<Record> records_;
};

}  // namespace private_membership::blinders::test_server

#endif  // PRIVACY_PRIVATE_MEMBERSHIP_MEMBERSHIP_TEST_SERVER_H_
