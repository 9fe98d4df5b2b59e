// A commutative cipher on an elliptic curve: bytes are hashed to a curve point and multiplied by
// a secret scalar. Scalar multiplications commute, so another party's key can be applied on top
// of this one, and Decrypt removes this key's layer again, leaving the point under the other keys.
#ifndef PRIVACY_BLINDERS_CPP_EC_COMMUTATIVE_CIPHER_H_
#define PRIVACY_BLINDERS_CPP_EC_COMMUTATIVE_CIPHER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "privacy/blinders/cpp/big_num.h"
#include "privacy/blinders/cpp/context.h"
#include "privacy/blinders/cpp/ec_group.h"
#include "privacy/blinders/cpp/ec_point.h"

namespace blinders {

class ECCommutativeCipher {
 public:
  // How bytes are mapped onto the curve.
  enum HashType : int32_t {
    SHA256 = 0,   // try-and-increment with the SHA-256 hash-to-range oracle
    SHA384 = 1,   // the same with SHA-384
    SHA512 = 2,   // the same with SHA-512
    SSWU_RO = 3,  // RFC 9380 hashing with the tag "ECCommutativeCipher"
  };

  // A cipher on the curve with libcrypto NID `curve_id` (415 P-256, 715 P-384) with a fresh
  // random key in [1, order). InvalidArgument for an unknown curve or a hash type outside 0..3.
  static absl::StatusOr<std::unique_ptr<ECCommutativeCipher>> CreateWithRandomKey(
      int32_t curve_id, int32_t hash_type);

  ECCommutativeCipher(const ECCommutativeCipher&) = delete;
  ECCommutativeCipher& operator=(const ECCommutativeCipher&) = delete;
  ~ECCommutativeCipher() = default;

  // The plaintext hashed to the curve and multiplied by the key, compressed (33 bytes on P-256).
  // Deterministic for a key and a plaintext.
  absl::StatusOr<std::string> Encrypt(absl::string_view plaintext) const;
  // A point (compressed or uncompressed encoding) that another key was applied to, with this
  // key applied on top, compressed.
  absl::StatusOr<std::string> ReEncrypt(absl::string_view ciphertext) const;
  // A point (compressed or uncompressed encoding) with this key's layer removed, compressed.
  absl::StatusOr<std::string> Decrypt(absl::string_view ciphertext) const;
  // The plaintext mapped onto the curve by this cipher's hash type.
  absl::StatusOr<ECPoint> HashToCurve(absl::string_view plaintext) const;

 private:
  ECCommutativeCipher(std::unique_ptr<Context> context, ECGroup group, BigNum private_key,
                      BigNum private_key_inverse, int32_t hash_type);

  absl::StatusOr<std::string> Multiply(absl::string_view encoded_point,
                                       const BigNum& scalar) const;

  std::unique_ptr<Context> context_;
  ECGroup group_;
  BigNum private_key_;
  BigNum private_key_inverse_;
  int32_t hash_type_;
};

}  // namespace blinders

#endif  // PRIVACY_BLINDERS_CPP_EC_COMMUTATIVE_CIPHER_H_
