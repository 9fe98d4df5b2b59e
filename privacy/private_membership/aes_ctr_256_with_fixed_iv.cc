/*
 * Deterministic AES-256-CTR value cipher: Create checks the key length, the constructor copies one
 * fixed initial counter block into each instance, and Encrypt and Decrypt both run the shared
 * Transform with that block, so output length equals input length.
 */
#include "privacy/private_membership/aes_ctr_256_with_fixed_iv.h"

#include <cstdint>

#include "absl/status/status.h"
#include "privacy/private_membership/aes_ctr_256.h"

namespace private_membership {
namespace {

using aes_ctr_256_internal::kIvSize;
using aes_ctr_256_internal::kKeySize;
using aes_ctr_256_internal::Transform;

// The protocol's fixed initial counter block; whoever produces scheme-1 values uses it too.
constexpr uint8_t kFixedIv[kIvSize] = {0x5a, 0x1f, 0x93, 0x0c, 0xe4, 0x27, 0xb8, 0x61,
                                       0x3d, 0xa6, 0x72, 0xc9, 0x0e, 0x85, 0xf4, 0x4b};

}  // namespace

absl::StatusOr<std::unique_ptr<AesCtr256WithFixedIV>> AesCtr256WithFixedIV::Create(
    absl::string_view key) {
  if (key.size() != kKeySize) return absl::InvalidArgumentError("Key size is invalid.");
  return std::unique_ptr<AesCtr256WithFixedIV>(new AesCtr256WithFixedIV(key));
}

// iv_ is built from kFixedIv with an explicit length of 16, so embedded zero bytes cannot cut it
// short.
AesCtr256WithFixedIV::AesCtr256WithFixedIV(absl::string_view key)
    : key_(key), iv_(reinterpret_cast<const char*>(kFixedIv), kIvSize) {}

absl::StatusOr<std::string> AesCtr256WithFixedIV::Encrypt(absl::string_view plaintext) const {
  // No IV is prepended: a 36-byte plaintext gives a 36-byte ciphertext.
  std::string output(plaintext.size(), '\0');
  absl::Status status = Transform(/*encrypt=*/true, key_,
                                  reinterpret_cast<const uint8_t*>(iv_.data()), plaintext,
                                  reinterpret_cast<uint8_t*>(output.data()));
  if (!status.ok()) return status;
  return output;
}

absl::StatusOr<std::string> AesCtr256WithFixedIV::Decrypt(absl::string_view ciphertext) const {
  // Only null data is refused; any length, including zero, is accepted since there is no IV to
  // strip.
  if (ciphertext.data() == nullptr) return absl::InternalError("Invalid null ciphertext.");
  std::string output(ciphertext.size(), '\0');
  absl::Status status = Transform(/*encrypt=*/false, key_,
                                  reinterpret_cast<const uint8_t*>(iv_.data()), ciphertext,
                                  reinterpret_cast<uint8_t*>(output.data()));
  if (!status.ok()) return status;
  return output;
}

}  // namespace private_membership
