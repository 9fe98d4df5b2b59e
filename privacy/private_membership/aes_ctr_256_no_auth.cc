/*
 * Randomized AES-256-CTR value cipher: Create checks the key length, Encrypt writes a fresh random
 * 16-byte IV ahead of the counter-mode output in one buffer, and Decrypt splits that IV off again
 * before calling the shared Transform.
 */
#include "privacy/private_membership/aes_ctr_256_no_auth.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdint>

#include "absl/status/status.h"
#include "privacy/private_membership/aes_ctr_256.h"

namespace private_membership {

using aes_ctr_256_internal::kIvSize;
using aes_ctr_256_internal::kKeySize;
using aes_ctr_256_internal::Transform;

absl::StatusOr<std::unique_ptr<AesCtr256NoAuth>> AesCtr256NoAuth::Create(absl::string_view key) {
  if (key.size() != kKeySize) return absl::InvalidArgumentError("Key size is invalid.");
  return std::unique_ptr<AesCtr256NoAuth>(new AesCtr256NoAuth(key));
}

absl::StatusOr<std::string> AesCtr256NoAuth::Encrypt(absl::string_view plaintext) const {
  std::string output(kIvSize + plaintext.size(), '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(output.data());
  // Clears libcrypto's per-thread error queue before the IV and cipher calls.
  ERR_clear_error();
  if (RAND_bytes(bytes, static_cast<int>(kIvSize)) != 1) {
    return absl::InternalError("Could not generate an IV.");
  }
  // Transform reads the IV from the first 16 bytes and writes the ciphertext after them, so a
  // 5-byte plaintext gives 21 bytes.
  absl::Status status = Transform(/*encrypt=*/true, key_, bytes, plaintext, bytes + kIvSize);
  if (!status.ok()) return status;
  return output;
}

absl::StatusOr<std::string> AesCtr256NoAuth::Decrypt(absl::string_view ciphertext) const {
  // A default string_view (null data, size 0) is reported as null before the length check; exactly
  // 16 bytes decrypt to an empty string.
  if (ciphertext.data() == nullptr) return absl::InternalError("Invalid null ciphertext.");
  if (ciphertext.size() < kIvSize) return absl::InternalError("Ciphertext is too short.");
  std::string output(ciphertext.size() - kIvSize, '\0');
  absl::Status status =
      Transform(/*encrypt=*/false, key_, reinterpret_cast<const uint8_t*>(ciphertext.data()),
                ciphertext.substr(kIvSize), reinterpret_cast<uint8_t*>(output.data()));
  if (!status.ok()) return status;
  return output;
}

}  // namespace private_membership
