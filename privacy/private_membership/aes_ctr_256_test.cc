/*
 * Tests the two AES-256-CTR value ciphers: the random-IV cipher against a published counter-mode
 * test vector read from a JSON file, both ciphers' round trips, lengths and determinism, and the
 * key-size and short-input errors they return.
 */
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/escaping.h"
#include "absl/strings/string_view.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "privacy/private_membership/aes_ctr_256_no_auth.h"
#include "privacy/private_membership/aes_ctr_256_with_fixed_iv.h"
#include "tests/support/vectors.h"

namespace private_membership {
namespace {

// A 32-byte key, the only size Create accepts.
const std::string kKey(32, 'k');

struct Sp80038aVector {
  std::string key;
  std::string counter;
  std::string plaintext;
  std::string ciphertext;
};

// Parses the vector file and hex-decodes its four fields; json.at throws if a field is missing.
Sp80038aVector LoadVector() {
  nlohmann::json json =
      nlohmann::json::parse(vlx::test::readVector("aes/sp800-38a-ctr-aes256.json"));
  return {absl::HexStringToBytes(json.at("key").get<std::string>()),
          absl::HexStringToBytes(json.at("initial_counter").get<std::string>()),
          absl::HexStringToBytes(json.at("plaintext").get<std::string>()),
          absl::HexStringToBytes(json.at("ciphertext").get<std::string>())};
}

TEST(AesCtr256NoAuthTest, MatchesSp80038aCtrAes256) {
  Sp80038aVector v = LoadVector();
  ASSERT_EQ(v.key.size(), 32u);
  ASSERT_EQ(v.counter.size(), 16u);
  auto cipher = AesCtr256NoAuth::Create(v.key);
  ASSERT_TRUE(cipher.ok()) << cipher.status();
  // The leading 16 bytes are the initial counter block.
  absl::StatusOr<std::string> plaintext = (*cipher)->Decrypt(v.counter + v.ciphertext);
  ASSERT_TRUE(plaintext.ok()) << plaintext.status();
  EXPECT_EQ(absl::BytesToHexString(*plaintext), absl::BytesToHexString(v.plaintext));
  // Counter mode is its own inverse: "decrypting" the plaintext gives the ciphertext (F.5.5).
  absl::StatusOr<std::string> ciphertext = (*cipher)->Decrypt(v.counter + v.plaintext);
  ASSERT_TRUE(ciphertext.ok());
  EXPECT_EQ(absl::BytesToHexString(*ciphertext), absl::BytesToHexString(v.ciphertext));
  // Every prefix decrypts to the plaintext's prefix (no padding, partial final block).
  for (size_t length : {0u, 1u, 15u, 17u, 33u}) {
    // Lengths 15, 17 and 33 end inside a block, 17 and 33 just past the 16- and 32-byte block
    // boundaries; a length past the vector's end is clamped by substr.
    absl::StatusOr<std::string> part = (*cipher)->Decrypt(v.counter + v.ciphertext.substr(0, length));
    ASSERT_TRUE(part.ok());
    EXPECT_EQ(*part, v.plaintext.substr(0, length));
  }
}

TEST(AesCtr256NoAuthTest, EncryptionUsesAFreshIvEachTime) {
  auto cipher = AesCtr256NoAuth::Create(kKey);
  ASSERT_TRUE(cipher.ok());
  const std::string plaintext = "attached value";
  absl::StatusOr<std::string> first = (*cipher)->Encrypt(plaintext);
  absl::StatusOr<std::string> second = (*cipher)->Encrypt(plaintext);
  ASSERT_TRUE(first.ok() && second.ok());
  // The random IV adds exactly 16 bytes, and with 16 random bytes the two ciphertexts are expected
  // to differ.
  EXPECT_EQ(first->size(), plaintext.size() + 16);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(*(*cipher)->Decrypt(*first), plaintext);
  EXPECT_EQ(*(*cipher)->Decrypt(*second), plaintext);
  // Another key does not recover the plaintext.
  auto other = AesCtr256NoAuth::Create(std::string(32, 'o'));
  // Without authentication, decryption under the wrong key still succeeds and only yields
  // different bytes, so the result is compared rather than the status.
  EXPECT_NE(*(*other)->Decrypt(*first), plaintext);
}

TEST(AesCtr256NoAuthTest, ShortOrMissingCiphertextsAreRejected) {
  auto cipher = AesCtr256NoAuth::Create(kKey);
  ASSERT_TRUE(cipher.ok());
  absl::StatusOr<std::string> short_input = (*cipher)->Decrypt(std::string(15, 'x'));
  EXPECT_EQ(short_input.status(), absl::InternalError("Ciphertext is too short."));
  // A default string_view has a null data pointer, which Decrypt checks before its length.
  absl::StatusOr<std::string> null_input = (*cipher)->Decrypt(absl::string_view());
  EXPECT_EQ(null_input.status(), absl::InternalError("Invalid null ciphertext."));
  // Exactly 16 bytes is a bare IV and decrypts to an empty plaintext.
  absl::StatusOr<std::string> iv_only = (*cipher)->Decrypt(std::string(16, 'x'));
  ASSERT_TRUE(iv_only.ok());
  EXPECT_EQ(*iv_only, "");
}

TEST(AesCtr256WithFixedIVTest, IsDeterministicLengthPreservingAndItsOwnInverse) {
  auto cipher = AesCtr256WithFixedIV::Create(kKey);
  ASSERT_TRUE(cipher.ok());
  const std::string plaintext = "a value of some thirty-odd bytes....";
  absl::StatusOr<std::string> first = (*cipher)->Encrypt(plaintext);
  absl::StatusOr<std::string> second = (*cipher)->Encrypt(plaintext);
  ASSERT_TRUE(first.ok() && second.ok());
  // The fixed IV makes equal plaintexts under one key encrypt to equal ciphertexts of the same
  // length.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(first->size(), plaintext.size());
  EXPECT_NE(*first, plaintext);
  EXPECT_EQ(*(*cipher)->Decrypt(*first), plaintext);
  // Counter mode XORs a keystream, so decrypting the plaintext yields the ciphertext.
  EXPECT_EQ(*(*cipher)->Decrypt(plaintext), *first);
  EXPECT_EQ(*(*cipher)->Encrypt(""), "");
  EXPECT_EQ(*(*cipher)->Decrypt(""), "");
  EXPECT_EQ((*cipher)->Decrypt(absl::string_view()).status(),
            absl::InternalError("Invalid null ciphertext."));
  // Every instance shares the one fixed IV.
  auto again = AesCtr256WithFixedIV::Create(kKey);
  // A second instance with the same key reproduces the first ciphertext.
  EXPECT_EQ(*(*again)->Encrypt(plaintext), *first);
}

TEST(AesCtr256Test, KeysOfAnyOtherSizeAreRejected) {
  // Sizes below, around and above 32, including an empty key, fail in both Create functions.
  for (size_t size : {0u, 16u, 31u, 33u, 64u}) {
    SCOPED_TRACE(size);
    std::string key(size, 'k');
    EXPECT_EQ(AesCtr256NoAuth::Create(key).status(),
              absl::InvalidArgumentError("Key size is invalid."));
    EXPECT_EQ(AesCtr256WithFixedIV::Create(key).status(),
              absl::InvalidArgumentError("Key size is invalid."));
  }
}

}  // namespace
}  // namespace private_membership
