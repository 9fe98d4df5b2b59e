/*
 * Implements the elliptic-curve commutative cipher. Creation builds a curve group on an owned
 * context and draws a key together with its inverse. Encrypt hashes the plaintext to a point by
 * the chosen procedure and multiplies it by the key. ReEncrypt and Decrypt decode a given point
 * and multiply it by the key or its inverse. Each entry point clears libcrypto's error queue
 * first, so a failure reports its own error, and every result is a compressed point.
 */
#include "privacy/blinders/cpp/ec_commutative_cipher.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "privacy/blinders/cpp/openssl_error.h"

namespace blinders {

namespace {

// The domain-separation tag of RFC 9380 hashing to the curve.
constexpr absl::string_view kSswuDst = "ECCommutativeCipher";

}  // namespace

// context_ is declared before group_, so the context is destroyed after the group made from it.
ECCommutativeCipher::ECCommutativeCipher(std::unique_ptr<Context> context, ECGroup group,
                                         BigNum private_key, BigNum private_key_inverse,
                                         int32_t hash_type)
    : context_(std::move(context)),
      group_(std::move(group)),
      private_key_(std::move(private_key)),
      private_key_inverse_(std::move(private_key_inverse)),
      hash_type_(hash_type) {}

absl::StatusOr<std::unique_ptr<ECCommutativeCipher>> ECCommutativeCipher::CreateWithRandomKey(
    int32_t curve_id, int32_t hash_type) {
  ClearOpenSSLErrors();
  auto context = std::make_unique<Context>();
  // The curve is checked before the hash type, so a bad curve is reported even when the hash type
  // is also bad.
  absl::StatusOr<ECGroup> group = ECGroup::Create(curve_id, context.get());
  if (!group.ok()) return group.status();
  // Comparing as unsigned also rejects negatives: -1 becomes 4294967295, which is above SSWU_RO
  // (3).
  if (static_cast<uint32_t>(hash_type) > static_cast<uint32_t>(SSWU_RO)) {
    return absl::InvalidArgumentError("Invalid hash type.");
  }
  // Decrypt undoes Encrypt and ReEncrypt only because these two scalars are generated together as
  // a key and its inverse.
  auto [private_key, private_key_inverse] = group->GeneratePrivateKeyAndInverse();
  return std::unique_ptr<ECCommutativeCipher>(
      new ECCommutativeCipher(std::move(context), *std::move(group), std::move(private_key),
                              std::move(private_key_inverse), hash_type));
}

absl::StatusOr<ECPoint> ECCommutativeCipher::HashToCurve(absl::string_view plaintext) const {
  // The number arithmetic below names libcrypto's oldest queued error if it ever fails; errors
  // left by earlier, unrelated calls must not stand in for it.
  ClearOpenSSLErrors();
  switch (hash_type_) {
    case SHA256:
      return group_.HashToCurveTryAndIncrementSha256(plaintext);
    case SHA384:
      return group_.HashToCurveTryAndIncrementSha384(plaintext);
    case SHA512:
      return group_.HashToCurveTryAndIncrementSha512(plaintext);
    case SSWU_RO:
      return group_.HashToCurveSswuRo(plaintext, kSswuDst);
    // Creation already refuses such values; this branch keeps the switch total.
    default:
      return absl::InvalidArgumentError("Invalid hash type.");
  }
}

absl::StatusOr<std::string> ECCommutativeCipher::Encrypt(absl::string_view plaintext) const {
  absl::StatusOr<ECPoint> point = HashToCurve(plaintext);
  if (!point.ok()) return point.status();
  absl::StatusOr<ECPoint> encrypted = point->Multiply(private_key_);
  if (!encrypted.ok()) return encrypted.status();
  return encrypted->ToBytesCompressed();
}

absl::StatusOr<std::string> ECCommutativeCipher::ReEncrypt(absl::string_view ciphertext) const {
  return Multiply(ciphertext, private_key_);
}

absl::StatusOr<std::string> ECCommutativeCipher::Decrypt(absl::string_view ciphertext) const {
  return Multiply(ciphertext, private_key_inverse_);
}

// Shared by ReEncrypt and Decrypt. An encoding that fails to decode returns the status from
// CreateECPoint without any multiplication.
absl::StatusOr<std::string> ECCommutativeCipher::Multiply(absl::string_view encoded_point,
                                                          const BigNum& scalar) const {
  ClearOpenSSLErrors();
  absl::StatusOr<ECPoint> point = group_.CreateECPoint(encoded_point);
  if (!point.ok()) return point.status();
  absl::StatusOr<ECPoint> result = point->Multiply(scalar);
  if (!result.ok()) return result.status();
  return result->ToBytesCompressed();
}

}  // namespace blinders
