#include "privacy/blinders/cpp/ec_group.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <optional>
#include <string>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "base/logging.h"
#include "privacy/blinders/cpp/hash_to_curve.h"
#include "privacy/blinders/cpp/jacobi_symbol.h"
#include "privacy/blinders/cpp/openssl_error.h"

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

// The curves whose field prime already passed the primality test in this process. A named
// curve's p is a fixed public constant of libcrypto, so its verdict never changes; the test
// (about 67 Miller-Rabin rounds) otherwise dominates creating a group, which every cipher with a
// fresh key does. Only passes are kept, so a failing curve is tested (and refused) every time.
class VerifiedPrimeCurves {
 public:
  bool Contains(int curve_id) const ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_);
    return curves_.contains(curve_id);
  }
  void Add(int curve_id) ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_);
    curves_.insert(curve_id);
  }

 private:
  mutable absl::Mutex mu_;
  absl::flat_hash_set<int> curves_ ABSL_GUARDED_BY(mu_);
};

VerifiedPrimeCurves& VerifiedPrimes() {
  static VerifiedPrimeCurves* const curves = new VerifiedPrimeCurves();  // never destroyed
  return *curves;
}

// Whether p, the field prime of the group, is prime; tested once per named curve and process.
bool FieldPrimeIsPrime(const EC_GROUP* group, const BigNum& p) {
  const int curve_id = EC_GROUP_get_curve_name(group);
  const bool named = curve_id != NID_undef;
  if (named && VerifiedPrimes().Contains(curve_id)) return true;
  if (!p.IsPrime(kPrimeErrorProbability)) return false;
  if (named) VerifiedPrimes().Add(curve_id);
  return true;
}

}  // namespace

ECGroup::ECGroup(Context* context, ECGroupPtr group, BigNum order, BigNum cofactor,
                 CurveParams params, FieldRoots roots)
    : context_(context),
      group_(std::move(group)),
      order_(std::move(order)),
      cofactor_(std::move(cofactor)),
      p_(std::move(params.p)),
      a_(std::move(params.a)),
      b_(std::move(params.b)),
      p_minus_one_over_two_(std::move(roots.p_minus_one_over_two)),
      p_plus_one_over_four_(std::move(roots.p_plus_one_over_four)),
      p_is_three_mod_four_(roots.p_is_three_mod_four),
      p_mont_(std::move(roots.p_mont)) {}

absl::StatusOr<ECGroup> ECGroup::Create(int curve_id, Context* context) {
  absl::StatusOr<ECGroupPtr> group = CreateGroup(curve_id);
  if (!group.ok()) return group.status();
  absl::StatusOr<BigNum> order = CreateOrder(group->get(), context);
  if (!order.ok()) return order.status();
  absl::StatusOr<BigNum> cofactor = CreateCofactor(group->get(), context);
  if (!cofactor.ok()) return cofactor.status();
  absl::StatusOr<CurveParams> params = CreateCurveParams(group->get(), context);
  if (!params.ok()) return params.status();
  absl::StatusOr<FieldRoots> roots = CreateFieldRoots(params->p, context);
  if (!roots.ok()) return roots.status();
  return ECGroup(context, *std::move(group), *std::move(order), *std::move(cofactor),
                 *std::move(params), *std::move(roots));
}

absl::StatusOr<ECGroupPtr> ECGroup::CreateGroup(int curve_id) {
  ERR_clear_error();
  ECGroupPtr group(EC_GROUP_new_by_curve_name(curve_id));
  if (group == nullptr) {
    return absl::InvalidArgumentError(absl::StrCat(
        "ECGroup::CreateGroup() - Could not create group. ", OpenSSLErrorString()));
  }
  return group;
}

absl::StatusOr<BigNum> ECGroup::CreateOrder(const EC_GROUP* group, Context* context) {
  ERR_clear_error();
  BignumPtr bn(BN_new());
  if (bn == nullptr) {
    return absl::InternalError(absl::StrCat("ECGroup::CreateOrder - Could not create BIGNUM. ",
                                            OpenSSLErrorString()));
  }
  if (1 != EC_GROUP_get_order(group, bn.get(), context->GetBnCtx())) {
    return absl::InternalError(
        absl::StrCat("ECGroup::CreateOrder - Could not get order. ", OpenSSLErrorString()));
  }
  return context->CreateBigNum(std::move(bn));
}

absl::StatusOr<BigNum> ECGroup::CreateCofactor(const EC_GROUP* group, Context* context) {
  ERR_clear_error();
  BignumPtr bn(BN_new());
  if (bn == nullptr) {
    return absl::InternalError(absl::StrCat(
        "ECGroup::CreateCofactor - Could not create BIGNUM. ", OpenSSLErrorString()));
  }
  if (1 != EC_GROUP_get_cofactor(group, bn.get(), context->GetBnCtx())) {
    return absl::InternalError(absl::StrCat("ECGroup::CreateCofactor - Could not get cofactor. ",
                                            OpenSSLErrorString()));
  }
  return context->CreateBigNum(std::move(bn));
}

absl::StatusOr<ECGroup::CurveParams> ECGroup::CreateCurveParams(const EC_GROUP* group,
                                                                Context* context) {
  ERR_clear_error();
  BignumPtr p(BN_new());
  BignumPtr a(BN_new());
  BignumPtr b(BN_new());
  if (p == nullptr || a == nullptr || b == nullptr) {
    return absl::InternalError(absl::StrCat(
        "ECGroup::CreateCurveParams - Could not create BIGNUM. ", OpenSSLErrorString()));
  }
  if (1 != EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), context->GetBnCtx())) {
    return absl::InternalError(absl::StrCat("ECGroup::CreateCurveParams - Could not get params. ",
                                            OpenSSLErrorString()));
  }
  CurveParams params{context->CreateBigNum(std::move(p)), context->CreateBigNum(std::move(a)),
                     context->CreateBigNum(std::move(b))};
  if (!FieldPrimeIsPrime(group, params.p)) {
    return absl::InternalError(absl::StrCat("ECGroup::CreateCurveParams - p is not prime. ",
                                            OpenSSLErrorString()));
  }
  return params;
}

absl::StatusOr<ECGroup::FieldRoots> ECGroup::CreateFieldRoots(const BigNum& p, Context* context) {
  ERR_clear_error();
  // Hashing to the curve takes a power mod p on every attempt; setting up the Montgomery
  // context once keeps each exponentiation from setting it up again.
  BnMontCtxPtr mont(BN_MONT_CTX_new());
  if (mont == nullptr || 1 != BN_MONT_CTX_set(mont.get(), p.GetConstBignumPtr(),
                                              context->GetBnCtx())) {
    return absl::InternalError(absl::StrCat(
        "ECGroup::CreateFieldRoots - Could not set up arithmetic mod p. ", OpenSSLErrorString()));
  }
  // p is an odd prime, so bit 1 alone tells p mod 4.
  const bool three_mod_four = p.IsBitSet(1);
  return FieldRoots{p.Sub(context->One()).Div(context->Two()), p.Add(context->One()).RShift(2),
                    three_mod_four, std::move(mont)};
}

BigNum ECGroup::GeneratePrivateKey() const {
  return context_->RandomInRange(context_->One(), order_);
}

bool ECGroup::IsValid(const ECPoint& point) const {
  return EC_POINT_is_on_curve(group_.get(), point.GetECPointPtr(), context_->GetBnCtx()) == 1 &&
         !point.IsPointAtInfinity();
}

absl::StatusOr<ECPoint> ECGroup::CreateECPoint(const BigNum& x, const BigNum& y) const {
  static constexpr char kInvalid[] = "ECGroup::CreateECPoint(x,y) - The point is not valid.";
  // Coordinates must be canonical field elements: libcrypto would silently reduce them.
  if (x.Compare(context_->Zero()) < 0 || !(x < p_) || y.Compare(context_->Zero()) < 0 ||
      !(y < p_)) {
    return absl::InvalidArgumentError(kInvalid);
  }
  ECPointPtr point(EC_POINT_new(group_.get()));
  if (point == nullptr) {
    return absl::InternalError("ECGroup::CreateECPoint: Failed to create point.");
  }
  // libcrypto refuses coordinates off the curve here; that is bad input, not a broken invariant.
  ERR_clear_error();
  if (1 != EC_POINT_set_affine_coordinates(group_.get(), point.get(), x.GetConstBignumPtr(),
                                           y.GetConstBignumPtr(), context_->GetBnCtx())) {
    ERR_clear_error();
    return absl::InvalidArgumentError(kInvalid);
  }
  ECPoint result(group_.get(), context_->GetBnCtx(), std::move(point));
  if (!IsValid(result)) return absl::InvalidArgumentError(kInvalid);
  return result;
}

absl::StatusOr<ECPoint> ECGroup::CreateECPoint(absl::string_view bytes) const {
  ECPointPtr point(EC_POINT_new(group_.get()));
  if (point == nullptr) {
    return absl::InternalError("ECGroup::CreateECPoint: Failed to create point.");
  }
  if (!HasAcceptedPrefix(bytes)) {
    return absl::InvalidArgumentError(
        "ECGroup::CreateECPoint(string) - Could not decode point.\n"
        "The encoding must begin with 02, 03 or 04.");
  }
  ERR_clear_error();
  if (1 != EC_POINT_oct2point(group_.get(), point.get(),
                              reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                              context_->GetBnCtx())) {
    return absl::InvalidArgumentError(
        absl::StrCat("ECGroup::CreateECPoint(string) - Could not decode point.\n",
                     OpenSSLErrorString()));
  }
  ECPoint result(group_.get(), context_->GetBnCtx(), std::move(point));
  if (!IsValid(result)) {
    return absl::InvalidArgumentError(
        "ECGroup::CreateECPoint(string) - Decoded point is not valid.");
  }
  return result;
}

absl::StatusOr<ECPoint> ECGroup::GetPointAtInfinity() const {
  ECPointPtr point(EC_POINT_new(group_.get()));
  if (point == nullptr) {
    return absl::InternalError("ECGroup::GetPointAtInfinity() - Could not create new point.");
  }
  if (1 != EC_POINT_set_to_infinity(group_.get(), point.get())) {
    return absl::InternalError("ECGroup::GetPointAtInfinity() - Could not get point at infinity.");
  }
  return ECPoint(group_.get(), context_->GetBnCtx(), std::move(point));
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
  return HashToCurveTryAndIncrement(
      bytes, [this](absl::string_view m) { return context_->HashToRangeSha256(m, p_); });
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
      hash_to_curve::HashToCurveRo(group_.get(), context_->GetBnCtx(), message, dst);
  if (!point.ok()) return absl::InternalError(point.status().message());
  return point;
}

BigNum ECGroup::ModExpP(const BigNum& base, const BigNum& exponent) const {
  BignumPtr result(BN_new());
  CHECK(result != nullptr &&
        1 == BN_mod_exp_mont(result.get(), base.GetConstBignumPtr(), exponent.GetConstBignumPtr(),
                             p_.GetConstBignumPtr(), context_->GetBnCtx(), p_mont_.get()))
      << OpenSSLErrorString();
  return context_->CreateBigNum(std::move(result));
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
    // For p ≡ 3 (mod 4), y2^((p+1)/4) squares back to y2 exactly when y2 is a square: one
    // exponentiation finds the root, and squaring it back decides on its own where the symbol
    // was not computed.
    BigNum y = ModExpP(y2, p_plus_one_over_four_);
    if (!(y.Mul(y).Mod(p_) == y2)) return std::nullopt;
    return y;
  }
  // Other primes: Euler's criterion (y2^((p-1)/2) is 1 exactly for the non-zero squares), then
  // libcrypto's general square root.
  if (!ModExpP(y2, p_minus_one_over_two_).IsOne()) return std::nullopt;
  return y2.ModSqrt(p_);
}

absl::StatusOr<ECPoint> ECGroup::PointFromX(const BigNum& x) const {
  BigNum mod_x = x.Mod(p_);
  std::optional<BigNum> y = SquareRootModP(ComputeYSquare(mod_x));
  if (!y.has_value()) return absl::InternalError("Could not hash x to the curve.");
  // Of the two roots y and p - y (one even, one odd, as p is odd), take the even one.
  if (y->IsBitSet(0)) y = y->ModNegate(p_);
  return CreateECPoint(mod_x, *y);
}

BigNum ECGroup::ComputeYSquare(const BigNum& x) const {
  return x.Exp(context_->Three()).Add(a_.Mul(x)).Add(b_).Mod(p_);
}

int ECGroup::GetCurveId() const { return EC_GROUP_get_curve_name(group_.get()); }

}  // namespace blinders
