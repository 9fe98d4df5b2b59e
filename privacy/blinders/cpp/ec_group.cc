#include "privacy/blinders/cpp/ec_group.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#if defined(__linux__)
#include <sys/random.h>
#endif

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "privacy/blinders/cpp/hash_to_curve.h"
#include "privacy/blinders/cpp/jacobi_symbol.h"
#include "privacy/blinders/cpp/mod_inverse.h"
#include "privacy/blinders/cpp/openssl_error.h"
#include "privacy/blinders/cpp/p256_field.h"

namespace blinders {

namespace {

// The largest probability of taking a composite p for a prime that group creation accepts.
constexpr double kPrimeErrorProbability = 1e-40;

// SEC 1 leading bytes of the encodings this library accepts: compressed with even y, compressed
// with odd y, uncompressed. libcrypto also decodes the single byte 00 (the point at infinity) and
// the hybrid forms 06/07; neither is a point this library ever produces.
bool HasAcceptedPrefix(absl::string_view bytes) {
  return !bytes.empty() && (bytes[0] == 0x02 || bytes[0] == 0x03 || bytes[0] == 0x04);
}

// Frees what a failed set-up of a shared curve had made.
struct ECGroupDeleter {
  void operator()(EC_GROUP* group) const { EC_GROUP_free(group); }
};
struct BnMontCtxDeleter {
  void operator()(BN_MONT_CTX* mont) const { BN_MONT_CTX_free(mont); }
};

// A copy of `bn` that uses the context's scratch space.
BigNum Copy(const BIGNUM* bn, Context* context) {
  BignumPtr copy(BN_dup(bn));
  CHECK(copy != nullptr) << OpenSSLErrorString();
  return context->CreateBigNum(std::move(copy));
}

// Fills `out` with bytes of the kernel's cryptographic generator (getrandom), which keeps no state
// in the process, so that a forked child never repeats its parent's bytes, and costs one system
// call: libcrypto's private generator makes a system call of its own for its fork check on every
// request and then runs its own generator on top. Where the kernel's generator is unavailable or
// fails, libcrypto's fills all of `out`.
void DrawPrivateBytes(unsigned char* out, size_t count) {
#if defined(__linux__)
  size_t filled = 0;
  while (filled < count) {
    const ssize_t got = getrandom(out + filled, count - filled, 0);
    if (got > 0) {
      filled += static_cast<size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (filled == count) return;
#endif
  ClearOpenSSLErrors();
  CHECK(1 == RAND_priv_bytes(out, static_cast<int>(count))) << OpenSSLErrorString();
}

// out = a⁻¹ mod the odd prime m, for a in [1, m): on words where the modulus fits, else by
// libcrypto.
bool Invert(const BIGNUM* a, const BIGNUM* m, BIGNUM* out, BN_CTX* bn_ctx) {
  return ModInverseOdd(a, m, out) || BN_mod_inverse(out, a, m, bn_ctx) != nullptr;
}

}  // namespace

// Everything here is set once, before the curve is published, and only read afterwards: libcrypto
// reads a group and a Montgomery context without changing them, so threads share them freely.
struct ECGroup::SharedCurve {
  EC_GROUP* group = nullptr;
  BIGNUM* order = nullptr;
  BIGNUM* cofactor = nullptr;
  BIGNUM* p = nullptr;
  BIGNUM* a = nullptr;
  BIGNUM* b = nullptr;
  BIGNUM* p_minus_one_over_two = nullptr;
  BIGNUM* p_plus_one_over_four = nullptr;  // the root exponent; used only when p ≡ 3 (mod 4)
  bool p_is_three_mod_four = false;
  bool p_is_p256 = false;  // the P-256 field, whose square roots p256_field takes
  BN_MONT_CTX* p_mont = nullptr;  // Montgomery arithmetic mod p
  // libcrypto's fast reduction mod p of numbers below p² for the NIST primes; null for others.
  NistModFn p_nist_mod = nullptr;
};

// The curves set up in this process, by NID. A named curve's group and constants are fixed
// public values of libcrypto: making them (the group's own Montgomery set-ups, and the field
// prime's primality test, about 67 Miller-Rabin rounds, on first use) once instead of for every
// cipher with a fresh key is what makes creating a cipher cheap. Only curves that passed are
// kept, so a failing curve is tried (and refused) every time. Never destroyed: points and groups
// on other threads may still use them while the process ends.
absl::StatusOr<const ECGroup::SharedCurve*> ECGroup::SharedCurveFor(int curve_id, Context* context) {
  // A standard mutex: thread checkers see it, while the installed abseil is not built for them.
  static std::mutex* const mu = new std::mutex();
  static auto* const curves = new absl::flat_hash_map<int, const SharedCurve*>();
  std::lock_guard<std::mutex> lock(*mu);
  if (auto it = curves->find(curve_id); it != curves->end()) return it->second;
  absl::StatusOr<const SharedCurve*> made = MakeSharedCurve(curve_id, context);
  if (made.ok()) curves->emplace(curve_id, *made);
  return made;
}

absl::StatusOr<const ECGroup::SharedCurve*> ECGroup::MakeSharedCurve(int curve_id, Context* context) {
  ClearOpenSSLErrors();
  std::unique_ptr<EC_GROUP, ECGroupDeleter> group(EC_GROUP_new_by_curve_name(curve_id));
  if (group == nullptr) {
    return absl::InvalidArgumentError(absl::StrCat(
        "ECGroup::CreateGroup() - Could not create group. ", OpenSSLErrorString()));
  }
  BN_CTX* bn_ctx = context->GetBnCtx();
  ClearOpenSSLErrors();
  BignumPtr order(BN_new());
  BignumPtr cofactor(BN_new());
  BignumPtr p(BN_new());
  BignumPtr a(BN_new());
  BignumPtr b(BN_new());
  if (order == nullptr || cofactor == nullptr || p == nullptr || a == nullptr || b == nullptr) {
    return absl::InternalError(absl::StrCat("ECGroup::Create - Could not create BIGNUM. ",
                                            OpenSSLErrorString()));
  }
  if (1 != EC_GROUP_get_order(group.get(), order.get(), bn_ctx)) {
    return absl::InternalError(
        absl::StrCat("ECGroup::CreateOrder - Could not get order. ", OpenSSLErrorString()));
  }
  if (1 != EC_GROUP_get_cofactor(group.get(), cofactor.get(), bn_ctx)) {
    return absl::InternalError(absl::StrCat("ECGroup::CreateCofactor - Could not get cofactor. ",
                                            OpenSSLErrorString()));
  }
  if (1 != EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), bn_ctx)) {
    return absl::InternalError(absl::StrCat("ECGroup::CreateCurveParams - Could not get params. ",
                                            OpenSSLErrorString()));
  }
  if (!Copy(p.get(), context).IsPrime(kPrimeErrorProbability)) {
    return absl::InternalError(absl::StrCat("ECGroup::CreateCurveParams - p is not prime. ",
                                            OpenSSLErrorString()));
  }
  ClearOpenSSLErrors();
  // Hashing to the curve takes a power mod p on every attempt; the Montgomery context made here
  // keeps each exponentiation from setting it up again.
  std::unique_ptr<BN_MONT_CTX, BnMontCtxDeleter> mont(BN_MONT_CTX_new());
  if (mont == nullptr || 1 != BN_MONT_CTX_set(mont.get(), p.get(), bn_ctx)) {
    return absl::InternalError(absl::StrCat(
        "ECGroup::CreateFieldRoots - Could not set up arithmetic mod p. ", OpenSSLErrorString()));
  }
  BigNum p_number = Copy(p.get(), context);
  BigNum p_minus_one_over_two = p_number.Sub(context->One()).Div(context->Two());
  BigNum p_plus_one_over_four = p_number.Add(context->One()).RShift(2);
  auto* curve = new SharedCurve();  // published below, never destroyed
  curve->p_minus_one_over_two = BN_dup(p_minus_one_over_two.GetConstBignumPtr());
  curve->p_plus_one_over_four = BN_dup(p_plus_one_over_four.GetConstBignumPtr());
  CHECK(curve->p_minus_one_over_two != nullptr && curve->p_plus_one_over_four != nullptr)
      << OpenSSLErrorString();
  // p is an odd prime, so bit 1 alone tells p mod 4.
  curve->p_is_three_mod_four = p_number.IsBitSet(1);
  curve->p_is_p256 = p256_field::IsFieldPrime(p.get());
  curve->group = group.release();
  curve->order = order.release();
  curve->cofactor = cofactor.release();
  curve->p = p.release();
  curve->a = a.release();
  curve->b = b.release();
  curve->p_mont = mont.release();
  curve->p_nist_mod = BN_nist_mod_func(curve->p);
  return curve;
}

// The group's numbers read the shared curve's, which are never changed nor freed: a group costs
// no copies of them, and each group's arithmetic still runs on its own context's scratch space.
ECGroup::ECGroup(Context* context, const SharedCurve& curve)
    : context_(context),
      group_(curve.group),
      order_(BigNum::Reading(context->GetBnCtx(), curve.order)),
      cofactor_(BigNum::Reading(context->GetBnCtx(), curve.cofactor)),
      p_(BigNum::Reading(context->GetBnCtx(), curve.p)),
      a_(BigNum::Reading(context->GetBnCtx(), curve.a)),
      b_(BigNum::Reading(context->GetBnCtx(), curve.b)),
      p_minus_one_over_two_(BigNum::Reading(context->GetBnCtx(), curve.p_minus_one_over_two)),
      p_plus_one_over_four_(BigNum::Reading(context->GetBnCtx(), curve.p_plus_one_over_four)),
      p_is_three_mod_four_(curve.p_is_three_mod_four),
      p_is_p256_(curve.p_is_p256),
      p_mont_(curve.p_mont),
      p_nist_mod_(curve.p_nist_mod) {}

absl::StatusOr<ECGroup> ECGroup::Create(int curve_id, Context* context) {
  absl::StatusOr<const SharedCurve*> curve = SharedCurveFor(curve_id, context);
  if (!curve.ok()) return curve.status();
  return ECGroup(context, **curve);
}

BigNum ECGroup::GeneratePrivateKey() const {
  return context_->RandomInRange(context_->One(), order_);
}

std::pair<BigNum, BigNum> ECGroup::GeneratePrivateKeyAndInverse() const {
  // The key and the inverse's blinding factor come from one request to the random generator.
  const int bits = order_.BitLength();
  const size_t length = static_cast<size_t>((bits + 7) / 8);
  std::string bytes(2 * length, '\0');
  auto* data = reinterpret_cast<unsigned char*>(bytes.data());
  DrawPrivateBytes(data, bytes.size());
  // Each half is a uniform number of the order's bit length; kept when it lies in [1, order),
  // which makes it uniform there, as GeneratePrivateKey's numbers are; drawn again otherwise
  // (for the curves here, about once in four billion).
  auto scalar = [&](size_t half) {
    unsigned char* start = data + half * length;
    if (bits % 8 != 0) start[0] &= static_cast<unsigned char>((1u << (bits % 8)) - 1);
    BigNum candidate(context_->GetBnCtx(),
                     absl::string_view(reinterpret_cast<const char*>(start), length));
    if (candidate.IsZero() || !(candidate < order_)) return GeneratePrivateKey();
    return candidate;
  };
  BigNum key = scalar(0);
  BigNum blind = scalar(1);
  OPENSSL_cleanse(data, bytes.size());
  BigNum inverse = BlindedInverseModOrder(key, blind);
  return {std::move(key), std::move(inverse)};
}

BigNum ECGroup::InverseModOrder(const BigNum& key) const {
  return BlindedInverseModOrder(key, GeneratePrivateKey());
}

BigNum ECGroup::BlindedInverseModOrder(const BigNum& key, const BigNum& blind) const {
  // key⁻¹ = r · (key · r)⁻¹ for a fresh random r in [1, order). The number inverted is uniform
  // and independent of the key, so a fast Euclidean inversion, whose running time depends on its
  // input, learns nothing about the key; the two products are Montgomery multiplications, whose
  // time does not depend on their operands. This costs a fraction of the exponentiation
  // key^(order - 2) and gives the same number.
  BN_CTX* bn_ctx = context_->GetBnCtx();
  const BIGNUM* order = order_.GetConstBignumPtr();
  BignumPtr blinded(BN_new());
  BignumPtr inverse(BN_new());
  CHECK(blinded != nullptr && inverse != nullptr) << OpenSSLErrorString();
  // The group's own Montgomery set-up mod the order (libcrypto makes it with the group and only
  // reads it here). mont(a, b) = a·b·R⁻¹, so mont(key, r) = key·r·R⁻¹, its inverse is
  // key⁻¹·r⁻¹·R, and mont(that, r) = key⁻¹.
  const BN_MONT_CTX* mont = EC_GROUP_get_mont_data(group_);
  if (mont != nullptr) {
    CHECK(1 == BN_mod_mul_montgomery(blinded.get(), key.GetConstBignumPtr(),
                                     blind.GetConstBignumPtr(), const_cast<BN_MONT_CTX*>(mont),
                                     bn_ctx) &&
          Invert(blinded.get(), order, inverse.get(), bn_ctx) &&
          1 == BN_mod_mul_montgomery(inverse.get(), inverse.get(), blind.GetConstBignumPtr(),
                                     const_cast<BN_MONT_CTX*>(mont), bn_ctx))
        << OpenSSLErrorString();
  } else {
    CHECK(1 == BN_mod_mul(blinded.get(), key.GetConstBignumPtr(), blind.GetConstBignumPtr(),
                          order, bn_ctx) &&
          Invert(blinded.get(), order, inverse.get(), bn_ctx) &&
          1 == BN_mod_mul(inverse.get(), inverse.get(), blind.GetConstBignumPtr(), order, bn_ctx))
        << OpenSSLErrorString();
  }
  return context_->CreateBigNum(std::move(inverse));
}

bool ECGroup::IsValid(const ECPoint& point) const {
  return EC_POINT_is_on_curve(group_, point.GetECPointPtr(), context_->GetBnCtx()) == 1 &&
         !point.IsPointAtInfinity();
}

// What a caller learns of coordinates that make no point of the curve.
static constexpr char kInvalidPoint[] = "ECGroup::CreateECPoint(x,y) - The point is not valid.";

absl::StatusOr<ECPoint> ECGroup::CreateECPoint(const BigNum& x, const BigNum& y) const {
  // Coordinates must be canonical field elements: libcrypto would silently reduce them.
  if (x.Compare(context_->Zero()) < 0 || !(x < p_) || y.Compare(context_->Zero()) < 0 ||
      !(y < p_)) {
    return absl::InvalidArgumentError(kInvalidPoint);
  }
  absl::StatusOr<ECPoint> result = PointFromAffine(x, y);
  if (result.ok() && !IsValid(*result)) return absl::InvalidArgumentError(kInvalidPoint);
  return result;
}

absl::StatusOr<ECPoint> ECGroup::PointFromAffine(const BigNum& x, const BigNum& y) const {
  ECPointPtr point(EC_POINT_new(group_));
  if (point == nullptr) {
    return absl::InternalError("ECGroup::CreateECPoint: Failed to create point.");
  }
  // libcrypto refuses coordinates off the curve here; that is bad input, not a broken invariant.
  ClearOpenSSLErrors();
  if (1 != EC_POINT_set_affine_coordinates(group_, point.get(), x.GetConstBignumPtr(),
                                           y.GetConstBignumPtr(), context_->GetBnCtx())) {
    ClearOpenSSLErrors();
    return absl::InvalidArgumentError(kInvalidPoint);
  }
  return ECPoint(group_, context_->GetBnCtx(), std::move(point));
}

std::optional<ECPoint> ECGroup::DecompressPoint(absl::string_view bytes) const {
  const size_t field_bytes = static_cast<size_t>(BN_num_bytes(p_.GetConstBignumPtr()));
  if (!p_is_three_mod_four_ || bytes.size() != 1 + field_bytes ||
      (bytes[0] != 0x02 && bytes[0] != 0x03)) {
    return std::nullopt;
  }
  if (p_is_p256_ && GetCurveId() == NID_X9_62_prime256v1) {
    // On P-256 the root is found on words, and squaring it back there shows that (x, y) is a
    // point of the curve (y non-zero, both below p): it is taken as (x : y : 1) without
    // libcrypto testing the curve equation once more, as PointFromX takes its points.
    const auto* x_bytes = reinterpret_cast<const unsigned char*>(bytes.data()) + 1;
    unsigned char y_bytes[32];
    if (!p256_field::DecompressY(x_bytes, bytes[0] == 0x03, y_bytes)) return std::nullopt;
    BignumPtr x_bn(BN_bin2bn(x_bytes, 32, nullptr));
    BignumPtr y_bn(BN_bin2bn(y_bytes, sizeof(y_bytes), nullptr));
    ECPointPtr point(EC_POINT_new(group_));
    ClearOpenSSLErrors();
    if (x_bn == nullptr || y_bn == nullptr || point == nullptr ||
        1 != EC_POINT_set_Jprojective_coordinates_GFp(group_, point.get(), x_bn.get(), y_bn.get(),
                                                      BN_value_one(), context_->GetBnCtx())) {
      ClearOpenSSLErrors();
      return std::nullopt;
    }
    return ECPoint(group_, context_->GetBnCtx(), std::move(point));
  }
  BigNum x(context_->GetBnCtx(), bytes.substr(1));
  if (!(x < p_)) return std::nullopt;
  const BigNum y2 = ComputeYSquare(x);
  // For p ≡ 3 (mod 4), y2^((p+1)/4) is a root of y2 whenever y2 is a square; squaring it back
  // tells. A root of zero has no odd twin, which libcrypto's checks decide.
  std::optional<BigNum> root = RootOfSquare(y2);
  if (!root.has_value() || root->IsZero()) return std::nullopt;
  BigNum y = *std::move(root);
  if (y.IsBitSet(0) != (bytes[0] == 0x03)) y = p_.Sub(y);
  ECPointPtr point(EC_POINT_new(group_));
  ClearOpenSSLErrors();
  if (point == nullptr ||
      1 != EC_POINT_set_affine_coordinates(group_, point.get(), x.GetConstBignumPtr(),
                                           y.GetConstBignumPtr(), context_->GetBnCtx())) {
    ClearOpenSSLErrors();
    return std::nullopt;
  }
  return ECPoint(group_, context_->GetBnCtx(), std::move(point));
}

absl::StatusOr<ECPoint> ECGroup::CreateECPoint(absl::string_view bytes) const {
  // A compressed point of the curve, the form every answer carries, is decoded with the group's
  // own square root mod p; anything else, or a point that does not decode so, goes to libcrypto,
  // which also names what is wrong with a bad one.
  // libcrypto takes the decompressed coordinates only as a point of the curve, and coordinates
  // never name the point at infinity: IsValid would repeat its check.
  if (std::optional<ECPoint> decompressed = DecompressPoint(bytes)) return *std::move(decompressed);
  ECPointPtr point(EC_POINT_new(group_));
  if (point == nullptr) {
    return absl::InternalError("ECGroup::CreateECPoint: Failed to create point.");
  }
  if (!HasAcceptedPrefix(bytes)) {
    return absl::InvalidArgumentError(
        "ECGroup::CreateECPoint(string) - Could not decode point.\n"
        "The encoding must begin with 02, 03 or 04.");
  }
  ClearOpenSSLErrors();
  if (1 != EC_POINT_oct2point(group_, point.get(),
                              reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                              context_->GetBnCtx())) {
    return absl::InvalidArgumentError(
        absl::StrCat("ECGroup::CreateECPoint(string) - Could not decode point.\n",
                     OpenSSLErrorString()));
  }
  ECPoint result(group_, context_->GetBnCtx(), std::move(point));
  if (!IsValid(result)) {
    return absl::InvalidArgumentError(
        "ECGroup::CreateECPoint(string) - Decoded point is not valid.");
  }
  return result;
}

absl::StatusOr<ECPoint> ECGroup::GetPointAtInfinity() const {
  ECPointPtr point(EC_POINT_new(group_));
  if (point == nullptr) {
    return absl::InternalError("ECGroup::GetPointAtInfinity() - Could not create new point.");
  }
  if (1 != EC_POINT_set_to_infinity(group_, point.get())) {
    return absl::InternalError("ECGroup::GetPointAtInfinity() - Could not get point at infinity.");
  }
  return ECPoint(group_, context_->GetBnCtx(), std::move(point));
}

template <typename HashToRangeFn>
absl::StatusOr<ECPoint> ECGroup::HashToCurveTryAndIncrement(absl::string_view bytes,
                                                            HashToRangeFn hash_to_range) const {
  BigNum x = hash_to_range(bytes);
  while (true) {
    absl::StatusOr<ECPoint> point = PointFromX(x);
    if (point.ok()) return point;
    // About half of all x have a point; the next candidate is hashed from this one.
    x = hash_to_range(x.ToBytes());
  }
}

absl::StatusOr<ECPoint> ECGroup::HashToCurveTryAndIncrementSha256(absl::string_view bytes) const {
  if (p_is_p256_ && GetCurveId() == NID_X9_62_prime256v1) return HashToP256TryAndIncrementSha256(bytes);
  return HashToCurveTryAndIncrement(
      bytes, [this](absl::string_view m) { return context_->HashToRangeSha256(m, p_); });
}

absl::StatusOr<ECPoint> ECGroup::HashToP256TryAndIncrementSha256(absl::string_view bytes) const {
  // The oracle onto [0, p) for a 256-bit p and SHA-256 covers 256 + 256 bits: the digests of
  // (01 || message) and (02 || message), one 512-bit number reduced mod p, which CandidatePoint
  // takes as it stands. A candidate without a point is hashed again from x's minimal big-endian
  // bytes (none for zero), as HashToCurveTryAndIncrement does. The buffers hold numbers derived
  // from the caller's bytes (an identifier's hash) and are wiped afterwards.
  unsigned char oracle[2 * SHA256_DIGEST_LENGTH];
  unsigned char x[32];
  unsigned char y[32];
  absl::string_view message = bytes;
  while (true) {
    for (unsigned char counter = 1; counter <= 2; ++counter) {
      SHA256_CTX sha;
      CHECK(1 == SHA256_Init(&sha) && 1 == SHA256_Update(&sha, &counter, 1) &&
            1 == SHA256_Update(&sha, message.data(), message.size()) &&
            1 == SHA256_Final(oracle + (counter - 1) * SHA256_DIGEST_LENGTH, &sha))
          << OpenSSLErrorString();
      OPENSSL_cleanse(&sha, sizeof(sha));
    }
    if (p256_field::CandidatePoint(oracle, x, y)) break;
    size_t leading_zeros = 0;
    while (leading_zeros < sizeof(x) && x[leading_zeros] == 0) ++leading_zeros;
    message = absl::string_view(reinterpret_cast<const char*>(x) + leading_zeros,
                                sizeof(x) - leading_zeros);
  }
  BignumPtr x_bn(BN_bin2bn(x, sizeof(x), nullptr));
  BignumPtr y_bn(BN_bin2bn(y, sizeof(y), nullptr));
  OPENSSL_cleanse(oracle, sizeof(oracle));
  OPENSSL_cleanse(x, sizeof(x));
  OPENSSL_cleanse(y, sizeof(y));
  // (x, y) with y² = x³ - 3x + b and y non-zero, both in [0, p): a point of the curve other than
  // the point at infinity, taken as (x : y : 1) as PointFromX takes it.
  ECPointPtr point(EC_POINT_new(group_));
  ClearOpenSSLErrors();
  if (x_bn == nullptr || y_bn == nullptr || point == nullptr ||
      1 != EC_POINT_set_Jprojective_coordinates_GFp(group_, point.get(), x_bn.get(), y_bn.get(),
                                                    BN_value_one(), context_->GetBnCtx())) {
    return absl::InternalError(absl::StrCat(
        "ECGroup::HashToCurve - Could not set coordinates. ", OpenSSLErrorString()));
  }
  return ECPoint(group_, context_->GetBnCtx(), std::move(point));
}

absl::StatusOr<ECPoint> ECGroup::HashToCurveTryAndIncrementSha384(absl::string_view bytes) const {
  return HashToCurveTryAndIncrement(
      bytes, [this](absl::string_view m) { return context_->HashToRangeSha384(m, p_); });
}

absl::StatusOr<ECPoint> ECGroup::HashToCurveTryAndIncrementSha512(absl::string_view bytes) const {
  return HashToCurveTryAndIncrement(
      bytes, [this](absl::string_view m) { return context_->HashToRangeSha512(m, p_); });
}

absl::StatusOr<ECPoint> ECGroup::HashToCurveSswuRo(absl::string_view message,
                                                   absl::string_view dst) const {
  const int curve_id = GetCurveId();
  if (curve_id != NID_X9_62_prime256v1 && curve_id != NID_secp384r1) {
    return absl::InvalidArgumentError("Curve does not support HashToCurveSswuRo.");
  }
  absl::StatusOr<ECPoint> point =
      hash_to_curve::HashToCurveRo(group_, context_->GetBnCtx(), message, dst);
  if (!point.ok()) return absl::InternalError(point.status().message());
  return point;
}

BigNum ECGroup::ModExpP(const BigNum& base, const BigNum& exponent) const {
  BignumPtr result(BN_new());
  CHECK(result != nullptr &&
        // libcrypto only reads a Montgomery context it is given.
        1 == BN_mod_exp_mont(result.get(), base.GetConstBignumPtr(), exponent.GetConstBignumPtr(),
                             p_.GetConstBignumPtr(), context_->GetBnCtx(),
                             const_cast<BN_MONT_CTX*>(p_mont_)))
      << OpenSSLErrorString();
  return context_->CreateBigNum(std::move(result));
}

std::optional<BigNum> ECGroup::RootOfSquare(const BigNum& y2) const {
  if (p_is_p256_) {
    BignumPtr root(BN_new());
    CHECK(root != nullptr) << OpenSSLErrorString();
    if (!p256_field::SquareRoot(y2.GetConstBignumPtr(), root.get())) return std::nullopt;
    return context_->CreateBigNum(std::move(root));
  }
  BigNum y = ModExpP(y2, p_plus_one_over_four_);
  if (!(y.Mul(y).Mod(p_) == y2)) return std::nullopt;
  return y;
}

std::optional<BigNum> ECGroup::SquareRootModP(const BigNum& y2) const {
  // Zero has the root zero, but a point with y = 0 is not one this hashing may produce.
  if (y2.IsZero()) return std::nullopt;
  if (p_is_three_mod_four_) {
    // About half of all candidates are not squares. The Jacobi symbol (the Legendre symbol, as
    // p is prime) tells them apart for a fraction of an exponentiation's cost, so only a square
    // pays for one.
    std::optional<int> legendre = JacobiSymbol(y2.GetConstBignumPtr(), p_.GetConstBignumPtr());
    if (legendre.has_value() && *legendre != 1) return std::nullopt;
    // On P-256 the fixed chain finds the root with about half the instructions of libcrypto's
    // exponentiation, and with the same operations whatever the number.
    if (p_is_p256_) return RootOfSquare(y2);
    // For p ≡ 3 (mod 4), y2^((p+1)/4) is a root of a square y2: one exponentiation finds it.
    // Where the symbol was not computed, squaring the result back decides whether y2 is one.
    BigNum y = ModExpP(y2, p_plus_one_over_four_);
    if (legendre.has_value()) return y;  // a square: this is its root
    if (!(y.Mul(y).Mod(p_) == y2)) return std::nullopt;
    return y;
  }
  // Other primes: Euler's criterion (y2^((p-1)/2) is 1 exactly for the non-zero squares), then
  // libcrypto's general square root.
  if (!ModExpP(y2, p_minus_one_over_two_).IsOne()) return std::nullopt;
  return y2.ModSqrt(p_);
}

absl::StatusOr<ECPoint> ECGroup::PointFromX(const BigNum& x) const {
  // The hash's candidates already lie in [0, p): only other numbers pay for a division.
  std::optional<BigNum> reduced;
  if (x.Compare(context_->Zero()) < 0 || !(x < p_)) reduced = x.Mod(p_);
  const BigNum& mod_x = reduced.has_value() ? *reduced : x;
  std::optional<BigNum> y = SquareRootModP(ComputeYSquare(mod_x));
  if (!y.has_value()) return absl::InternalError("Could not hash x to the curve.");
  // Of the two roots y and p - y (one even, one odd, as p is odd), take the even one.
  if (y->IsBitSet(0)) y = y->ModNegate(p_);
  // Both coordinates lie in [0, p) and y² = x³ + a·x + b with y non-zero (the root was checked
  // as it was found), so (x, y) is a point of the curve other than the point at infinity: it is
  // taken as the projective point (x : y : 1), which libcrypto does without testing the curve
  // equation once more, as it does for affine coordinates.
  ECPointPtr point(EC_POINT_new(group_));
  ClearOpenSSLErrors();
  if (point == nullptr ||
      1 != EC_POINT_set_Jprojective_coordinates_GFp(group_, point.get(), mod_x.GetConstBignumPtr(),
                                                    y->GetConstBignumPtr(), BN_value_one(),
                                                    context_->GetBnCtx())) {
    return absl::InternalError(
        absl::StrCat("ECGroup::PointFromX - Could not set coordinates. ", OpenSSLErrorString()));
  }
  return ECPoint(group_, context_->GetBnCtx(), std::move(point));
}

BigNum ECGroup::ComputeYSquare(const BigNum& x) const {
  BignumPtr y2(BN_new());
  BN_CTX* bn_ctx = context_->GetBnCtx();
  const BIGNUM* p = p_.GetConstBignumPtr();
  if (p_nist_mod_ != nullptr && x.Compare(context_->Zero()) >= 0 && x < p_) {
    // x·(x² + a) + b with libcrypto's reduction for the NIST primes: each product of two
    // numbers below p is below p², which that reduction takes without a division, and the sums
    // of two numbers below p need at most one subtraction.
    BignumPtr product(BN_new());
    CHECK(y2 != nullptr && product != nullptr &&
          1 == BN_sqr(product.get(), x.GetConstBignumPtr(), bn_ctx) &&
          1 == p_nist_mod_(y2.get(), product.get(), p, bn_ctx) &&
          1 == BN_mod_add_quick(y2.get(), y2.get(), a_.GetConstBignumPtr(), p) &&
          1 == BN_mul(product.get(), y2.get(), x.GetConstBignumPtr(), bn_ctx) &&
          1 == p_nist_mod_(y2.get(), product.get(), p, bn_ctx) &&
          1 == BN_mod_add_quick(y2.get(), y2.get(), b_.GetConstBignumPtr(), p))
        << OpenSSLErrorString();
    return context_->CreateBigNum(std::move(y2));
  }
  // x·(x² + a) + b, reduced mod p at every step, so that no intermediate grows past twice the
  // width of p (x³ itself would be three times as wide and need a wider division).
  CHECK(y2 != nullptr &&
        1 == BN_mod_sqr(y2.get(), x.GetConstBignumPtr(), p, bn_ctx) &&
        1 == BN_mod_add(y2.get(), y2.get(), a_.GetConstBignumPtr(), p, bn_ctx) &&
        1 == BN_mod_mul(y2.get(), y2.get(), x.GetConstBignumPtr(), p, bn_ctx) &&
        1 == BN_mod_add(y2.get(), y2.get(), b_.GetConstBignumPtr(), p, bn_ctx))
      << OpenSSLErrorString();
  return context_->CreateBigNum(std::move(y2));
}

int ECGroup::GetCurveId() const { return EC_GROUP_get_curve_name(group_); }

}  // namespace blinders
