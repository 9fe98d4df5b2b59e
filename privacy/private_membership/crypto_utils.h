// Small crypto utilities of the private-membership protocol: bit truncation, bin ids, value keys,
// cipher choice by encryption scheme and length-prefixed plaintexts.
#ifndef PRIVACY_PRIVATE_MEMBERSHIP_CRYPTO_UTILS_H_
#define PRIVACY_PRIVATE_MEMBERSHIP_CRYPTO_UTILS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "privacy/private_membership/cipher.h"

namespace blinders {
class Context;
}  // namespace blinders

namespace private_membership {

// Encryption schemes of answer values.
inline constexpr int32_t kAesCtr256WithFixedIvScheme = 1;  // length-prefixed plaintext
inline constexpr int32_t kAesCtr256NoAuthScheme = 2;       // random IV prefix

// The 32-byte AES key of the values attached to a matched point: the SHA-256 of the value-key
// prefix followed by `id`.
absl::StatusOr<std::string> GetValueEncryptionKey(absl::string_view id, ::blinders::Context* ctx);

// Scheme 1: AesCtr256WithFixedIV; scheme 2: AesCtr256NoAuth; otherwise InvalidArgument
// "Unsupported encryption scheme: <scheme>".
absl::StatusOr<std::unique_ptr<Cipher>> CreateCipher(int32_t encryption_scheme,
                                                     absl::string_view key);

// Decrypts a value attached to the point `id` (key from GetValueEncryptionKey).
absl::StatusOr<std::string> DecryptValue(absl::string_view id, absl::string_view ciphertext,
                                         int32_t encryption_scheme, ::blinders::Context* ctx);
// Decrypts a value with the key; a scheme-1 plaintext is unwrapped with DecodeLengthPrefixed.
absl::StatusOr<std::string> DecryptValueWithKey(absl::string_view key,
                                                absl::string_view ciphertext,
                                                int32_t encryption_scheme);

// The payload of a 4-byte little-endian length followed by that many bytes (trailing bytes are
// ignored). InvalidArgument "Invalid bytes does not encode length." below 4 bytes, "Incorrect
// bytes length." when the payload is shorter than declared.
absl::StatusOr<std::string> DecodeLengthPrefixed(absl::string_view bytes);

// The leading `bit_length` bits of `bytes`: ceil(bit_length / 8) bytes, the unused low bits of
// the last byte cleared. InvalidArgument "Truncation bit length out of bounds." when bit_length
// is negative or longer than the input.
absl::StatusOr<std::string> TruncateBits(absl::string_view bytes, int32_t bit_length);

// The bin of `key` among `bin_count` bins (a power of two): its leading log2(bin_count) bits.
absl::StatusOr<std::string> ComputeBinId(absl::string_view key, int32_t bin_count);

// Exactly `length` bytes: the input cut, or padded with '0' characters (0x30).
std::string PadOrTruncate(absl::string_view bytes, int32_t length);

}  // namespace private_membership

#endif  // PRIVACY_PRIVATE_MEMBERSHIP_CRYPTO_UTILS_H_
