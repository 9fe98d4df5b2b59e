// An elliptic-curve group over a prime field (curve y² = x³ + a·x + b mod p), over libcrypto's
// EC_GROUP, with the ways this library makes points: from coordinates, from encodings, and by
// hashing bytes onto the curve. Move-only; the context must outlive the group. The libcrypto
// group and the Montgomery set-up mod p of a curve are made once per process and shared,
// read-only, by every ECGroup of that curve on any thread; the numbers and the scratch space are
// each group's own.
#ifndef PRIVACY_BLINDERS_CPP_EC_GROUP_H_
#define PRIVACY_BLINDERS_CPP_EC_GROUP_H_

#include <openssl/ec.h>

#include <openssl/bn.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "privacy/blinders/cpp/big_num.h"
#include "privacy/blinders/cpp/context.h"
#include "privacy/blinders/cpp/ec_point.h"

namespace blinders {

// libcrypto's reduction function for a NIST prime (BN_nist_mod_func).
using NistModFn = int (*)(BIGNUM* r, const BIGNUM* a, const BIGNUM* field, BN_CTX* ctx);

class ECGroup {
 public:
  // The group of the curve with libcrypto NID `curve_id` (415 P-256, 715 P-384).
  static absl::StatusOr<ECGroup> Create(int curve_id, Context* context);

  ECGroup(const ECGroup&) = delete;
  ECGroup& operator=(const ECGroup&) = delete;
  ECGroup(ECGroup&&) = default;
  ECGroup& operator=(ECGroup&&) = default;
  ~ECGroup() = default;

  // Uniformly random in [1, order).
  BigNum GeneratePrivateKey() const;
  // key⁻¹ mod order for a key in [1, order) (the order of the curves this library works with is
  // prime), in time that does not depend on the key: the key is blinded by a fresh random factor
  // before it is inverted.
  BigNum InverseModOrder(const BigNum& key) const;
  // A fresh private key (uniformly random in [1, order), as GeneratePrivateKey) and its inverse
  // mod the order, as InverseModOrder gives it, for one request to the random generator.
  std::pair<BigNum, BigNum> GeneratePrivateKeyAndInverse() const;

  // The point (x, y); InvalidArgument unless it is a point of the curve other than the point at
  // infinity, with coordinates in [0, p).
  absl::StatusOr<ECPoint> CreateECPoint(const BigNum& x, const BigNum& y) const;
  // The point of a SEC 1 compressed (02, 03) or uncompressed (04) encoding; InvalidArgument for
  // any other encoding, for the point at infinity and for points not on the curve.
  absl::StatusOr<ECPoint> CreateECPoint(absl::string_view bytes) const;
  absl::StatusOr<ECPoint> GetPointAtInfinity() const;

  // Try-and-increment: x = HashToRange(bytes, p) with the context's SHA-256, SHA-384 or SHA-512
  // oracle, then PointFromX; while x has no point, x is hashed again from its own bytes.
  absl::StatusOr<ECPoint> HashToCurveTryAndIncrementSha256(absl::string_view bytes) const;
  absl::StatusOr<ECPoint> HashToCurveTryAndIncrementSha384(absl::string_view bytes) const;
  absl::StatusOr<ECPoint> HashToCurveTryAndIncrementSha512(absl::string_view bytes) const;
  // RFC 9380 hashing with the suite P256_XMD:SHA-256_SSWU_RO_ on P-256 or
  // P384_XMD:SHA-384_SSWU_RO_ on P-384, with `dst` as the domain-separation tag.
  absl::StatusOr<ECPoint> HashToCurveSswuRo(absl::string_view message,
                                            absl::string_view dst) const;

  // The point with x coordinate x mod p and an even y; Internal when there is none.
  absl::StatusOr<ECPoint> PointFromX(const BigNum& x) const;
  // (x³ + a·x + b) mod p.
  BigNum ComputeYSquare(const BigNum& x) const;

  int GetCurveId() const;
  const BigNum& GetOrder() const { return order_; }
  const BigNum& GetCofactor() const { return cofactor_; }
  const BigNum& GetPrimeP() const { return p_; }
  const EC_GROUP* GetECGroupPtr() const { return group_; }

 private:
  // The point (x, y) for coordinates in [0, p), libcrypto refusing any off the curve; no check of
  // its own beyond that.
  absl::StatusOr<ECPoint> PointFromAffine(const BigNum& x, const BigNum& y) const;
  // A curve's libcrypto group and the constants derived from it, made once per process.
  struct SharedCurve;

  ECGroup(Context* context, const SharedCurve& curve);

  // The shared curve with libcrypto NID `curve_id`, made on first use; an unknown curve or one
  // whose field prime fails the primality test is an error (and is tried again next time).
  static absl::StatusOr<const SharedCurve*> SharedCurveFor(int curve_id, Context* context);
  static absl::StatusOr<const SharedCurve*> MakeSharedCurve(int curve_id, Context* context);

  // key⁻¹ mod order, by way of the random factor `blind` in [1, order).
  BigNum BlindedInverseModOrder(const BigNum& key, const BigNum& blind) const;
  // base^exponent mod p with the group's Montgomery context.
  BigNum ModExpP(const BigNum& base, const BigNum& exponent) const;
  // For p ≡ 3 (mod 4) and y2 in [0, p): y2^((p+1)/4) when it squares back to y2 (y2 is a square,
  // zero included); nullopt otherwise.
  std::optional<BigNum> RootOfSquare(const BigNum& y2) const;
  // A square root of y2 (in [0, p)) mod p when y2 is a non-zero square; nullopt otherwise.
  std::optional<BigNum> SquareRootModP(const BigNum& y2) const;

  // The point of a compressed encoding with x in [0, p), by a square root mod p with the
  // group's Montgomery context (p ≡ 3 mod 4 only); nullopt for anything else, and for an x
  // without a point, for libcrypto to decode or refuse.
  std::optional<ECPoint> DecompressPoint(absl::string_view bytes) const;
  bool IsValid(const ECPoint& point) const;
  // HashToCurveTryAndIncrementSha256 on P-256, each round on words (p256_field::CandidatePoint):
  // the same points, without libcrypto numbers until the point is made.
  absl::StatusOr<ECPoint> HashToP256TryAndIncrementSha256(absl::string_view bytes) const;
  template <typename HashToRangeFn>
  absl::StatusOr<ECPoint> HashToCurveTryAndIncrement(absl::string_view bytes,
                                                     HashToRangeFn hash_to_range) const;

  Context* context_;
  const EC_GROUP* group_;  // shared, never freed
  BigNum order_;
  BigNum cofactor_;
  BigNum p_;
  BigNum a_;
  BigNum b_;
  BigNum p_minus_one_over_two_;
  BigNum p_plus_one_over_four_;
  bool p_is_three_mod_four_;
  bool p_is_p256_;  // square roots by the fixed chain of p256_field
  const BN_MONT_CTX* p_mont_;  // shared, read-only
  NistModFn p_nist_mod_;       // null unless p is a NIST prime
};

}  // namespace blinders

#endif  // PRIVACY_BLINDERS_CPP_EC_GROUP_H_
