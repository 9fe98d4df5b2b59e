// The server side of the private-set-membership endpoint for tests and benchmarks: reads a
// request body {"psm_request": <web-safe Base64>} with libprotobuf's classes (an implementation
// nobody here wrote), answers it with the private-membership test server built from the same
// crypto primitives as the client, and writes {"psm_response": <web-safe Base64>}.
#ifndef CONVERSION_PSM_PSMTESTSERVER_TEST_UTIL_H_
#define CONVERSION_PSM_PSMTESTSERVER_TEST_UTIL_H_

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "absl/strings/escaping.h"
#include "nlohmann/json.hpp"
#include "privacy/private_membership/membership_test_server.h"
#include "psm.pb.h"
#include "security/util/sha256.h"

namespace odc_test {

namespace pm = private_membership::blinders;

// The helpers' own steps cannot fail with well-formed input: a failure is a broken harness.
inline void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "PSM test server: %s failed\n", what);
    std::abort();
  }
}

inline std::string sha256(const std::string& bytes) {
  security::SHA256 hasher;
  hasher.Update(bytes.data(), bytes.size());
  return hasher.DigestString();
}

// The client input of a normalised identifier (or of a 32-byte digest when `hashed`).
inline std::string PSMInputFor(const std::string& identifier, const std::string& appID, bool hashed = false) {
  return sha256((hashed ? identifier : sha256(identifier)) + appID);
}

class PSMTestServer {
 public:
  explicit PSMTestServer(pm::test_server::MembershipTestServer::Options options = {}) {
    server_ = std::move(*pm::test_server::MembershipTestServer::Create(options));
  }

  // A record matching the client input `input` with the given value bytes.
  void addMatch(const std::string& input, const std::string& value) {
    require(server_->Add(input, input, value).ok(), "a server record");
  }
  // A record of the given identifier pair, value and metadata.
  void add(const std::string& nonSensitiveID, const std::string& sensitiveID, const std::string& value,
           pm::PrivateMembershipBlindersIdValuePairMetadata metadata = {}) {
    require(server_->Add(nonSensitiveID, sensitiveID, value, std::move(metadata)).ok(), "a server record");
  }

  // The decoded request of a body; none when the body is not a PSM request.
  static std::optional<pm::PrivateMembershipBlindersRequest> requestOfBody(const std::string& body) {
    const nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_object() || !json.contains("psm_request") || !json["psm_request"].is_string()) return std::nullopt;
    std::string bytes;
    if (!absl::WebSafeBase64Unescape(json["psm_request"].get<std::string>(), &bytes)) return std::nullopt;
    psm::PrivateMembershipBlindersRequest wire;
    if (!wire.ParseFromString(bytes)) return std::nullopt;
    pm::PrivateMembershipBlindersRequest request;
    request.use_case = wire.use_case();
    request.request_number = static_cast<int32_t>(wire.request_number());
    request.parameters.hash_type = wire.parameters().hash_type();
    request.parameters.hashed_non_sensitive_id_prefix_bit_length =
        wire.parameters().hashed_non_sensitive_id_prefix_bit_length();
    for (const auto& entry : wire.encrypted_request()) {
      request.encrypted_request.push_back({entry.id(), entry.hashed_bucket_id(), entry.encrypted_id()});
    }
    return request;
  }

  // The encoded answer to a request.
  std::string answerBytes(const pm::PrivateMembershipBlindersRequest& request) {
    auto response = server_->Answer(request);
    require(response.ok(), "the server's answer");
    psm::PrivateMembershipBlindersResponse wire;
    for (const pm::EncryptedResponse& item : response->encrypted_response) {
      auto* out = wire.add_encrypted_response();
      for (const pm::DoublyEncryptedId& id : item.doubly_encrypted_id) {
        auto* pair = out->add_doubly_encrypted_id();
        pair->set_encrypted_id(id.encrypted_id);
        pair->set_doubly_encrypted_id(id.doubly_encrypted_id);
      }
      auto fill = [](const pm::EncryptedBucket& bucket, psm::EncryptedBucket* target) {
        for (const std::string& id : bucket.encrypted_id) target->add_encrypted_id(id);
        for (const std::string& value : bucket.encrypted_value) target->add_encrypted_value(value);
        for (const auto& metadata : bucket.metadata) {
          auto* entry = target->add_metadata();
          entry->set_unencrypted_metadata(metadata.unencrypted_metadata);
          if (metadata.metadata_key) entry->set_metadata_key(*metadata.metadata_key);
        }
      };
      if (item.response_metadata.bin_count >= 1) {
        fill(item.binned_encrypted_bucket, out->mutable_binned_encrypted_bucket());
      } else {
        fill(item.encrypted_bucket, out->mutable_encrypted_bucket());
      }
      out->mutable_response_metadata()->set_bin_count(item.response_metadata.bin_count);
      out->mutable_response_metadata()->set_encryption_scheme(
          static_cast<psm::EncryptionScheme>(item.response_metadata.encryption_scheme));
    }
    return wire.SerializeAsString();
  }

  // The JSON answer to a request body; none when the body is not a PSM request.
  std::optional<std::string> answerBody(const std::string& body) {
    auto request = requestOfBody(body);
    if (!request) return std::nullopt;
    return nlohmann::json{{"psm_response", absl::WebSafeBase64Escape(answerBytes(*request))}}.dump();
  }

 private:
  std::unique_ptr<pm::test_server::MembershipTestServer> server_;
};

}  // namespace odc_test

#endif  // CONVERSION_PSM_PSMTESTSERVER_TEST_UTIL_H_
