// AES-256-CTR without authentication under one fixed IV of the protocol (encryption scheme 1):
// the ciphertext is as long as the plaintext, and encryption is deterministic.
#ifndef PRIVACY_PRIVATE_MEMBERSHIP_AES_CTR_256_WITH_FIXED_IV_H_
#define PRIVACY_PRIVATE_MEMBERSHIP_AES_CTR_256_WITH_FIXED_IV_H_

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "privacy/private_membership/cipher.h"

namespace private_membership {

class AesCtr256WithFixedIV : public Cipher {
 public:
  // InvalidArgument "Key size is invalid." unless the key has exactly 32 bytes.
  static absl::StatusOr<std::unique_ptr<AesCtr256WithFixedIV>> Create(absl::string_view key);

  absl::StatusOr<std::string> Encrypt(absl::string_view plaintext) const override;
  absl::StatusOr<std::string> Decrypt(absl::string_view ciphertext) const override;

 private:
  explicit AesCtr256WithFixedIV(absl::string_view key);

  const std::string key_;
  std::string iv_;
};

}  // namespace private_membership

#endif  // PRIVACY_PRIVATE_MEMBERSHIP_AES_CTR_256_WITH_FIXED_IV_H_
