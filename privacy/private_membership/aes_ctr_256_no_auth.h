// AES-256-CTR without authentication and with a random IV in front of each ciphertext
// (encryption scheme 2): ciphertext = IV (16 random bytes) || AES-256-CTR(key, IV, plaintext).
#ifndef PRIVACY_PRIVATE_MEMBERSHIP_AES_CTR_256_NO_AUTH_H_
#define PRIVACY_PRIVATE_MEMBERSHIP_AES_CTR_256_NO_AUTH_H_

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "privacy/private_membership/cipher.h"

namespace private_membership {

class AesCtr256NoAuth : public Cipher {
 public:
  // InvalidArgument "Key size is invalid." unless the key has exactly 32 bytes.
  static absl::StatusOr<std::unique_ptr<AesCtr256NoAuth>> Create(absl::string_view key);

  // A fresh random IV followed by the ciphertext (16 bytes longer than the plaintext).
  absl::StatusOr<std::string> Encrypt(absl::string_view plaintext) const override;
  // Reads the IV from the first 16 bytes; Internal "Ciphertext is too short." below 16 bytes.
  absl::StatusOr<std::string> Decrypt(absl::string_view ciphertext) const override;

 private:
  explicit AesCtr256NoAuth(absl::string_view key) : key_(key) {}

  const std::string key_;
};

}  // namespace private_membership

#endif  // PRIVACY_PRIVATE_MEMBERSHIP_AES_CTR_256_NO_AUTH_H_
