/*
 * Value-decryption helpers: a 32-byte key derived from a point id, a cipher chosen by scheme
 * number, and decryption that strips the length prefix from scheme-1 plaintexts only; plus bit
 * truncation for bin ids and fixed-length padding.
 */
#include "privacy/private_membership/crypto_utils.h"

#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "privacy/blinders/cpp/context.h"
#include "privacy/private_membership/aes_ctr_256_no_auth.h"
#include "privacy/private_membership/aes_ctr_256_with_fixed_iv.h"
#include "privacy/private_membership/blinders_crypto_utils.h"

namespace private_membership {
namespace {

constexpr int32_t kValueKeyLength = 32;
constexpr size_t kLengthPrefixSize = 4;

}  // namespace

absl::StatusOr<std::string> GetValueEncryptionKey(absl::string_view id, ::blinders::Context* ctx) {
  std::string input(blinders::ValueKeyHashPrefix());
  input.append(id.data(), id.size());
  // If DigestSha256 returns 32 bytes, as the tests expect, PadOrTruncate returns it unchanged; a
  // shorter digest would be padded with '0' characters.
  return PadOrTruncate(ctx->DigestSha256(input), kValueKeyLength);
}

absl::StatusOr<std::unique_ptr<Cipher>> CreateCipher(int32_t encryption_scheme,
                                                     absl::string_view key) {
  switch (encryption_scheme) {
    case kAesCtr256WithFixedIvScheme: {
      auto cipher = AesCtr256WithFixedIV::Create(key);
      if (!cipher.ok()) return cipher.status();
      // Moves the concrete cipher into a unique_ptr of the base type; a key-size error from Create
      // is returned as is.
      return std::unique_ptr<Cipher>(std::move(*cipher));
    }
    case kAesCtr256NoAuthScheme: {
      auto cipher = AesCtr256NoAuth::Create(key);
      if (!cipher.ok()) return cipher.status();
      return std::unique_ptr<Cipher>(std::move(*cipher));
    }
    default:
      return absl::InvalidArgumentError(
          absl::StrCat("Unsupported encryption scheme: ", encryption_scheme));
  }
}

absl::StatusOr<std::string> DecryptValue(absl::string_view id, absl::string_view ciphertext,
                                         int32_t encryption_scheme, ::blinders::Context* ctx) {
  absl::StatusOr<std::string> key = GetValueEncryptionKey(id, ctx);
  if (!key.ok()) return key.status();
  return DecryptValueWithKey(*key, ciphertext, encryption_scheme);
}

absl::StatusOr<std::string> DecryptValueWithKey(absl::string_view key,
                                                absl::string_view ciphertext,
                                                int32_t encryption_scheme) {
  absl::StatusOr<std::unique_ptr<Cipher>> cipher = CreateCipher(encryption_scheme, key);
  if (!cipher.ok()) return cipher.status();
  absl::StatusOr<std::string> plaintext = (*cipher)->Decrypt(ciphertext);
  if (!plaintext.ok()) return plaintext.status();
  if (encryption_scheme == kAesCtr256WithFixedIvScheme) return DecodeLengthPrefixed(*plaintext);
  return plaintext;
}

absl::StatusOr<std::string> DecodeLengthPrefixed(absl::string_view bytes) {
  if (bytes.size() < kLengthPrefixSize) {
    return absl::InvalidArgumentError("Invalid bytes does not encode length.");
  }
  uint64_t length = 0;
  for (size_t i = 0; i < kLengthPrefixSize; ++i) {
    // Byte i supplies bits 8i to 8i+7: {2, 1, 0, 0} gives 2 + 256 = 258.
    length |= uint64_t{static_cast<uint8_t>(bytes[i])} << (8 * i);
  }
  // The size check above keeps the subtraction from wrapping, and the 64-bit length keeps
  // 0xFFFFFFFF from overflowing; bytes after the declared length are dropped.
  if (bytes.size() - kLengthPrefixSize < length) {
    return absl::InvalidArgumentError("Incorrect bytes length.");
  }
  return std::string(bytes.substr(kLengthPrefixSize, static_cast<size_t>(length)));
}

absl::StatusOr<std::string> TruncateBits(absl::string_view bytes, int32_t bit_length) {
  // Widening to 64 bits keeps 8 * size from overflowing; INT32_MAX against a 3-byte input is
  // rejected.
  if (bit_length < 0 || static_cast<uint64_t>(bit_length) > uint64_t{8} * bytes.size()) {
    return absl::InvalidArgumentError("Truncation bit length out of bounds.");
  }
  size_t byte_count = (static_cast<size_t>(bit_length) + 7) / 8;
  std::string result(bytes.substr(0, byte_count));
  int spare_bits = bit_length % 8;
  if (spare_bits != 0) {
    // Keeps the top spare_bits bits: 14 bits gives 2 bytes and spare_bits 6, so the mask is 0xFC.
    uint8_t mask = static_cast<uint8_t>(0xFF << (8 - spare_bits));
    result.back() = static_cast<char>(static_cast<uint8_t>(result.back()) & mask);
  }
  return result;
}

absl::StatusOr<std::string> ComputeBinId(absl::string_view key, int32_t bin_count) {
  if (bin_count <= 0) return absl::InvalidArgumentError("Number of bins must be greater than 0.");
  uint32_t count = static_cast<uint32_t>(bin_count);
  // A power of two has a single set bit, so count & (count - 1) is zero only then: 4 & 3 is 0, 6 &
  // 5 is 4.
  if ((count & (count - 1)) != 0) {
    return absl::InvalidArgumentError("Number of bins that is not a power of 2 isn't supported.");
  }
  // bits becomes log2(count), at most 30 for a positive int32, so the shift cannot overflow; 4096
  // bins gives 12 bits.
  int32_t bits = 0;
  while ((uint32_t{1} << bits) < count) ++bits;
  return TruncateBits(key, bits);
}

std::string PadOrTruncate(absl::string_view bytes, int32_t length) {
  // A negative length is treated as zero and gives an empty string.
  size_t target = length > 0 ? static_cast<size_t>(length) : 0;
  if (bytes.size() >= target) return std::string(bytes.substr(0, target));
  std::string result(bytes);
  result.resize(target, '0');
  return result;
}

}  // namespace private_membership
