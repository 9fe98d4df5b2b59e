/*
 * Tests the crypto utilities and protocol hashes against hand-worked byte values and against
 * SHA-256 computed directly with libcrypto, which checks that the Context digest and the prefix
 * concatenation match an independent computation.
 */
#include "privacy/private_membership/crypto_utils.h"

#include <openssl/sha.h>

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/escaping.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "privacy/blinders/cpp/context.h"
#include "privacy/private_membership/aes_ctr_256_no_auth.h"
#include "privacy/private_membership/aes_ctr_256_with_fixed_iv.h"
#include "privacy/private_membership/blinders_crypto_utils.h"
#include "privacy/private_membership/hashed_bucket_id.h"

namespace private_membership {
namespace {

// Builds a byte string from literal values, so 0x00 and high bytes survive unchanged.
std::string Bytes(std::initializer_list<uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// SHA-256 straight from libcrypto.
std::string Sha256(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

TEST(TruncateBitsTest, KeepsTheLeadingBits) {
  const std::string input = Bytes({0xFF, 0xFF, 0xAB});
  struct Case {
    int32_t bits;
    std::string expected;
  };
  // Input FF FF AB: 14 bits keeps the second byte's top 6 bits (0xFC), 20 bits keeps the top 4
  // bits of AB (0xA0), and 0 bits yields an empty string.
  const std::vector<Case> cases = {
      {0, ""},
      {1, Bytes({0x80})},
      {8, Bytes({0xFF})},
      {14, Bytes({0xFF, 0xFC})},
      {16, Bytes({0xFF, 0xFF})},
      {20, Bytes({0xFF, 0xFF, 0xA0})},
      {24, input},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    absl::StatusOr<std::string> result = TruncateBits(input, c.bits);
    ASSERT_TRUE(result.ok()) << result.status();
    EXPECT_EQ(absl::BytesToHexString(*result), absl::BytesToHexString(c.expected));
  }
  // -1 is negative, 25 exceeds the 24 bits of input, and INT32_MAX checks that the bound is
  // computed without overflow.
  for (int32_t bits : {-1, 25, INT32_MAX}) {
    EXPECT_EQ(TruncateBits(input, bits).status(),
              absl::InvalidArgumentError("Truncation bit length out of bounds."));
  }
}

TEST(ComputeBinIdTest, UsesLog2OfTheBinCountBits) {
  const std::string key = Bytes({0xDE, 0xAD, 0xBE, 0xEF});
  // One bin needs 0 bits and so an empty id; 2 and 4 bins keep 1 and 2 leading bits of 0xDE (0x80,
  // 0xC0); 4096 bins keep 12 bits, DE then 0xAD & 0xF0.
  EXPECT_EQ(*ComputeBinId(key, 1), "");
  EXPECT_EQ(*ComputeBinId(key, 2), Bytes({0x80}));
  EXPECT_EQ(*ComputeBinId(key, 4), Bytes({0xC0}));
  EXPECT_EQ(*ComputeBinId(key, 1 << 12), Bytes({0xDE, 0xA0}));
  for (int32_t bins : {0, -4, INT32_MIN}) {
    EXPECT_EQ(ComputeBinId(key, bins).status(),
              absl::InvalidArgumentError("Number of bins must be greater than 0."));
  }
  // INT32_MAX is odd and above 1, so it fails the power-of-two check.
  for (int32_t bins : {3, 6, INT32_MAX}) {
    EXPECT_EQ(ComputeBinId(key, bins).status(),
              absl::InvalidArgumentError("Number of bins that is not a power of 2 isn't supported."));
  }
  // 2^20 bins need 20 bits but the 2-byte key holds only 16.
  EXPECT_EQ(ComputeBinId(key.substr(0, 2), 1 << 20).status(),
            absl::InvalidArgumentError("Truncation bit length out of bounds."));
}

TEST(DecodeLengthPrefixedTest, ReadsALittleEndianLength) {
  EXPECT_EQ(*DecodeLengthPrefixed(Bytes({3, 0, 0, 0}) + "abcdef"), "abc");
  EXPECT_EQ(*DecodeLengthPrefixed(Bytes({0, 0, 0, 0})), "");
  std::string long_value(258, 'v');
  // Little-endian 2, 1 declares 2 + 256 = 258 bytes, so the length must read the second byte too.
  EXPECT_EQ(*DecodeLengthPrefixed(Bytes({2, 1, 0, 0}) + long_value), long_value);
  EXPECT_EQ(DecodeLengthPrefixed("abc").status(),
            absl::InvalidArgumentError("Invalid bytes does not encode length."));
  EXPECT_EQ(DecodeLengthPrefixed(Bytes({10, 0, 0, 0}) + "abcdef").status(),
            absl::InvalidArgumentError("Incorrect bytes length."));
  // A declared length of 0xFFFFFFFF exceeds the 6 payload bytes and is rejected, not wrapped.
  EXPECT_EQ(DecodeLengthPrefixed(Bytes({0xFF, 0xFF, 0xFF, 0xFF}) + "abcdef").status(),
            absl::InvalidArgumentError("Incorrect bytes length."));
}

TEST(PadOrTruncateTest, PadsWithTheDigitZero) {
  EXPECT_EQ(PadOrTruncate("abcdef", 3), "abc");
  // Padding uses the character '0', not a zero byte.
  EXPECT_EQ(PadOrTruncate("ab", 5), "ab000");
  EXPECT_EQ(PadOrTruncate("", 0), "");
  // A negative length yields an empty string.
  EXPECT_EQ(PadOrTruncate("ab", -1), "");
}

TEST(CreateCipherTest, PicksTheCipherByScheme) {
  const std::string key(32, 'k');
  auto fixed = CreateCipher(kAesCtr256WithFixedIvScheme, key);
  ASSERT_TRUE(fixed.ok());
  // dynamic_cast confirms the concrete class behind the Cipher pointer.
  EXPECT_NE(dynamic_cast<AesCtr256WithFixedIV*>(fixed->get()), nullptr);
  auto no_auth = CreateCipher(kAesCtr256NoAuthScheme, key);
  ASSERT_TRUE(no_auth.ok());
  EXPECT_NE(dynamic_cast<AesCtr256NoAuth*>(no_auth->get()), nullptr);
  EXPECT_EQ(CreateCipher(0, key).status(),
            absl::InvalidArgumentError("Unsupported encryption scheme: 0"));
  EXPECT_EQ(CreateCipher(-7, key).status(),
            absl::InvalidArgumentError("Unsupported encryption scheme: -7"));
  // A key-size error from the cipher's Create passes through CreateCipher unchanged.
  EXPECT_EQ(CreateCipher(1, "short").status(), absl::InvalidArgumentError("Key size is invalid."));
}

TEST(DecryptValueTest, UnwrapsEachScheme) {
  ::blinders::Context context;
  const std::string point = "a decrypted point";
  absl::StatusOr<std::string> key = GetValueEncryptionKey(point, &context);
  ASSERT_TRUE(key.ok());
  // The Context's digest must equal libcrypto's SHA-256 of the value-key prefix and the point.
  EXPECT_EQ(*key, Sha256(std::string(blinders::ValueKeyHashPrefix()) + point));

  auto no_auth = AesCtr256NoAuth::Create(*key);
  std::string scheme2 = *(*no_auth)->Encrypt("value two");
  EXPECT_EQ(*DecryptValue(point, scheme2, kAesCtr256NoAuthScheme, &context), "value two");

  auto fixed = AesCtr256WithFixedIV::Create(*key);
  // A scheme-1 plaintext starts with a 4-byte little-endian length; 3 keeps only abc of abcdef.
  std::string scheme1 = *(*fixed)->Encrypt(Bytes({3, 0, 0, 0}) + "abcdef");
  EXPECT_EQ(*DecryptValue(point, scheme1, kAesCtr256WithFixedIvScheme, &context), "abc");
  // A bare 3-byte plaintext is too short to hold the length prefix, so DecryptValue fails while
  // decoding.
  std::string bad_length = *(*fixed)->Encrypt("abc");
  EXPECT_EQ(DecryptValue(point, bad_length, kAesCtr256WithFixedIvScheme, &context).status(),
            absl::InvalidArgumentError("Invalid bytes does not encode length."));

  EXPECT_EQ(DecryptValueWithKey(*key, scheme2, 3).status(),
            absl::InvalidArgumentError("Unsupported encryption scheme: 3"));
  // Five bytes are fewer than the 16-byte IV that scheme 2 needs.
  EXPECT_EQ(DecryptValueWithKey(*key, "short", kAesCtr256NoAuthScheme).status(),
            absl::InternalError("Ciphertext is too short."));
}

TEST(ProtocolHashTest, PrefixesAreDistinctAndHashesUseThem) {
  ::blinders::Context context;
  const std::string prefixes[] = {std::string(blinders::BucketIdHashPrefix()),
                                  std::string(blinders::EncryptedIdHashPrefix()),
                                  std::string(blinders::ValueKeyHashPrefix())};
  // Each prefix is 32 bytes and all three differ, so the three hashes are kept apart.
  for (const std::string& prefix : prefixes) EXPECT_EQ(prefix.size(), 32u);
  EXPECT_NE(prefixes[0], prefixes[1]);
  EXPECT_NE(prefixes[1], prefixes[2]);
  EXPECT_NE(prefixes[0], prefixes[2]);

  EXPECT_EQ(*blinders::HashNonSensitiveId(1, "id", &context), Sha256(prefixes[0] + "id"));
  // Both accepted hash types give the same bucket hash.
  EXPECT_EQ(*blinders::HashNonSensitiveId(2, "id", &context), Sha256(prefixes[0] + "id"));
  EXPECT_EQ(blinders::HashEncryptedId("point", &context), Sha256(prefixes[1] + "point"));
  // 0, 3 and -1 fall outside the accepted types 1 and 2.
  for (int32_t type : {0, 3, -1}) {
    EXPECT_EQ(blinders::HashNonSensitiveId(type, "id", &context).status(),
              absl::InvalidArgumentError("Specified an invalid hash type."));
  }
}

TEST(HashedBucketIdTest, CutsTheBucketHashToThePrefixLength) {
  ::blinders::Context context;
  const std::string hash = Sha256(std::string(blinders::BucketIdHashPrefix()) + "user");
  absl::StatusOr<blinders::HashedBucketId> id =
      blinders::HashedBucketId::Create("user", 14, 1, &context);
  ASSERT_TRUE(id.ok()) << id.status();
  // 14 bits of the bucket hash take 2 bytes, the second masked with 0xFC to keep its top 6 bits.
  ASSERT_EQ(id->hashed_bucket_id().size(), 2u);
  EXPECT_EQ(id->hashed_bucket_id()[0], hash[0]);
  EXPECT_EQ(static_cast<uint8_t>(id->hashed_bucket_id()[1]), static_cast<uint8_t>(hash[1]) & 0xFC);
  EXPECT_EQ(id->hashed_bucket_id_length(), 14);
  EXPECT_EQ(id->hash_type(), 1);

  // Length 0 hashes nothing, so even an invalid hash type passes.
  absl::StatusOr<blinders::HashedBucketId> empty =
      blinders::HashedBucketId::Create("user", 0, 9, &context);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->hashed_bucket_id(), "");

  EXPECT_EQ(blinders::HashedBucketId::Create("user", -1, 1, &context).status(),
            absl::InvalidArgumentError("Hash prefix length must be non-negative."));
  // 257 bits exceed the 256 bits of a 32-byte hash.
  EXPECT_EQ(blinders::HashedBucketId::Create("user", 257, 1, &context).status(),
            absl::InvalidArgumentError("Truncation bit length out of bounds."));
  // With a nonzero length the test expects the hash-type error for type 5.
  EXPECT_EQ(blinders::HashedBucketId::Create("user", 8, 5, &context).status(),
            absl::InvalidArgumentError("Specified an invalid hash type."));
}

}  // namespace
}  // namespace private_membership
