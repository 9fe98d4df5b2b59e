// AES-256 in counter mode over libcrypto's EVP interface, shared by the two value ciphers.
#ifndef PRIVACY_PRIVATE_MEMBERSHIP_AES_CTR_256_H_
#define PRIVACY_PRIVATE_MEMBERSHIP_AES_CTR_256_H_

#include <cstddef>
#include <cstdint>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace private_membership::aes_ctr_256_internal {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kIvSize = 16;

// Runs AES-256-CTR with `key` and the initial counter block `iv` over `input` into `output`
// (room for input.size() bytes). Encryption and decryption are the same operation; `encrypt`
// picks the EVP direction and with it the failure messages. Internal on any library failure.
absl::Status Transform(bool encrypt, absl::string_view key, const uint8_t* iv,
                       absl::string_view input, uint8_t* output);

}  // namespace private_membership::aes_ctr_256_internal

#endif  // PRIVACY_PRIVATE_MEMBERSHIP_AES_CTR_256_H_
