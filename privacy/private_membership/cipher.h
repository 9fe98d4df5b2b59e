// A symmetric cipher of the private-membership protocol's values.
#ifndef PRIVACY_PRIVATE_MEMBERSHIP_CIPHER_H_
#define PRIVACY_PRIVATE_MEMBERSHIP_CIPHER_H_

#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace private_membership {

// Interface of the value ciphers; CreateCipher in crypto_utils returns one by scheme number.
class Cipher {
 public:
  virtual ~Cipher() = default;

  virtual absl::StatusOr<std::string> Encrypt(absl::string_view plaintext) const = 0;
  virtual absl::StatusOr<std::string> Decrypt(absl::string_view ciphertext) const = 0;

 protected:
  // Construction is for subclasses only and copying is deleted, so instances are held through
  // pointers such as the unique_ptr that Create returns.
  Cipher() = default;
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
};

}  // namespace private_membership

#endif  // PRIVACY_PRIVATE_MEMBERSHIP_CIPHER_H_
