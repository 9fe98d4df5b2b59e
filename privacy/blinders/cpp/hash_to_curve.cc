/*
 * Hashes a message to a point of P-256 or P-384 following RFC 9380. HashToCurveRo drives the
 * chain. HashToField expands message and tag with ExpandMessageXmd into L bytes per field element
 * and reduces each modulo p. MapToCurveSswu then turns each element into a curve point, and the
 * two points are added. The suite is chosen from the group's curve name on every call, and the
 * prime and coefficients are read back from the group each time, so no state is kept between
 * calls.
 */
#include "privacy/blinders/cpp/hash_to_curve.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "privacy/blinders/cpp/openssl_error.h"

namespace blinders::hash_to_curve {

namespace {

// The parameters of a random-oracle suite that differ between the two curves.
struct Suite {
  // The suite digest, used both for the expansion and for hashing down long tags.
  const EVP_MD* md;
  // With p of 256 bits and k = 128 this is (256 + 128) / 8 = 48; for P-384 it is (384 + 192) / 8 =
  // 72. The extra k bits keep the bias of the later reduction modulo p negligible.
  size_t field_bytes;  // L = ceil((ceil(log2(p)) + k) / 8)
  // Kept positive and turned into p - minus_z in MapToCurveSswu, so 10 gives Z = p - 10.
  uint64_t minus_z;    // Z = -minus_z mod p
};

// Any curve but these two is refused, which is how HashToCurveRo answers InvalidArgument for
// P-521.
absl::StatusOr<Suite> SuiteFor(const EC_GROUP* group) {
  switch (EC_GROUP_get_curve_name(group)) {
    case NID_X9_62_prime256v1:  // P256_XMD:SHA-256_SSWU_RO_: k = 128, L = 48, Z = -10
      return Suite{EVP_sha256(), 48, 10};
    case NID_secp384r1:  // P384_XMD:SHA-384_SSWU_RO_: k = 192, L = 72, Z = -12
      return Suite{EVP_sha384(), 72, 12};
    default:
      return absl::InvalidArgumentError("Curve does not support HashToCurveSswuRo.");
  }
}

struct EvpMdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The digest of the concatenation of `parts`.
absl::StatusOr<std::string> Digest(const EVP_MD* md,
                                   std::initializer_list<absl::string_view> parts) {
  ClearOpenSSLErrors();
  std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (ctx == nullptr || 1 != EVP_DigestInit_ex(ctx.get(), md, nullptr)) {
    return absl::InternalError(OpenSSLErrorString());
  }
  // Feeding the parts one by one hashes their concatenation without building it.
  for (absl::string_view part : parts) {
    if (1 != EVP_DigestUpdate(ctx.get(), part.data(), part.size())) {
      return absl::InternalError(OpenSSLErrorString());
    }
  }
  // EVP_MAX_MD_SIZE bounds every digest; out_length carries the actual size, 32 for SHA-256.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_length = 0;
  if (1 != EVP_DigestFinal_ex(ctx.get(), out, &out_length)) {
    return absl::InternalError(OpenSSLErrorString());
  }
  return std::string(reinterpret_cast<const char*>(out), out_length);
}

// The field prime and the curve coefficients.
struct Curve {
  BigNum p;
  BigNum a;
  BigNum b;
};

absl::StatusOr<Curve> CurveOf(const EC_GROUP* group, BN_CTX* bn_ctx) {
  // The three allocations are checked together after the call, so a failed allocation is reported
  // the same way as a failed read of the curve.
  BignumPtr p(BN_new());
  BignumPtr a(BN_new());
  BignumPtr b(BN_new());
  ClearOpenSSLErrors();
  if (p == nullptr || a == nullptr || b == nullptr ||
      1 != EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), bn_ctx)) {
    return absl::InternalError(OpenSSLErrorString());
  }
  return Curve{BigNum(bn_ctx, std::move(p)), BigNum(bn_ctx, std::move(a)),
               BigNum(bn_ctx, std::move(b))};
}

}  // namespace

absl::StatusOr<std::string> ExpandMessageXmd(const EVP_MD* md, absl::string_view message,
                                             absl::string_view dst, size_t length) {
  // The construction needs a non-empty tag, so an empty one is refused before any hashing.
  if (dst.empty()) {
    return absl::InvalidArgumentError("expand_message_xmd: the domain-separation tag is empty.");
  }
  const size_t b_in_bytes = static_cast<size_t>(EVP_MD_get_size(md));
  const size_t s_in_bytes = static_cast<size_t>(EVP_MD_get_block_size(md));
  // ell is the digest count, rounded up: 96 bytes with SHA-256 (32-byte digests) take 3. With
  // SHA-256, 8160 bytes need 255 digests and pass, while 8161 need 256 and are refused.
  const size_t ell = (length + b_in_bytes - 1) / b_in_bytes;
  if (ell > 255 || length > 65535) {
    return absl::InvalidArgumentError(
        absl::StrCat("expand_message_xmd: cannot produce ", length, " bytes."));
  }

  // Tags longer than 255 bytes are replaced by H("H2C-OVERSIZE-DST-" || tag).
  std::string short_dst;
  // A hashed tag is a single digest of at most EVP_MAX_MD_SIZE bytes, so the one-byte length
  // appended below always fits.
  if (dst.size() > 255) {
    absl::StatusOr<std::string> hashed = Digest(md, {"H2C-OVERSIZE-DST-", dst});
    if (!hashed.ok()) return hashed.status();
    short_dst = *std::move(hashed);
    dst = short_dst;
  }
  std::string dst_prime(dst);
  // DST' is the tag followed by its length as one byte: a 38-byte tag gets 0x26 appended.
  dst_prime.push_back(static_cast<char>(dst.size()));

  // A zero block of the digest's input-block size (64 bytes for SHA-256) leads b_0's input.
  const std::string z_pad(s_in_bytes, '\0');
  // The output length as two big-endian bytes: 96 becomes 0x00 0x60.
  const char l_i_b_str[2] = {static_cast<char>(length >> 8), static_cast<char>(length & 0xff)};
  const char zero = '\0';
  absl::StatusOr<std::string> b_0 =
      Digest(md, {z_pad, message, absl::string_view(l_i_b_str, 2), absl::string_view(&zero, 1),
                  dst_prime});
  if (!b_0.ok()) return b_0.status();

  std::string uniform_bytes;
  std::string previous;  // b_(i-1)
  for (size_t i = 1; i <= ell; ++i) {
    // From i = 2 on, b_0 XOR b_(i-1) is hashed, while b_1 hashes b_0 alone. Both operands are
    // digests of equal size, so the XOR covers every byte.
    std::string chained(*b_0);
    if (i > 1) {
      for (size_t j = 0; j < chained.size(); ++j) chained[j] ^= previous[j];
    }
    // The counter is one byte, and ell ≤ 255 keeps it from wrapping.
    const char counter = static_cast<char>(i);
    absl::StatusOr<std::string> b_i =
        Digest(md, {i > 1 ? absl::string_view(chained) : absl::string_view(*b_0),
                    absl::string_view(&counter, 1), dst_prime});
    if (!b_i.ok()) return b_i.status();
    previous = *std::move(b_i);
    uniform_bytes += previous;
  }
  // The last digest is cut to fit: 40 bytes with SHA-256 take two digests (64 bytes) and keep the
  // first 40.
  uniform_bytes.resize(length);
  return uniform_bytes;
}

absl::StatusOr<std::vector<BigNum>> HashToField(const EC_GROUP* group, BN_CTX* bn_ctx,
                                                absl::string_view message, absl::string_view dst,
                                                size_t count) {
  absl::StatusOr<Suite> suite = SuiteFor(group);
  if (!suite.ok()) return suite.status();
  absl::StatusOr<Curve> curve = CurveOf(group, bn_ctx);
  if (!curve.ok()) return curve.status();
  // The two elements of P-256 need 96 bytes and those of P-384 need 144, well within the
  // 65535-byte limit.
  absl::StatusOr<std::string> uniform_bytes =
      ExpandMessageXmd(suite->md, message, dst, count * suite->field_bytes);
  if (!uniform_bytes.ok()) return uniform_bytes.status();

  std::vector<BigNum> elements;
  elements.reserve(count);
  // Element i comes from bytes [i·L, (i+1)·L) reduced modulo p, so each one lies in [0, p).
  for (size_t i = 0; i < count; ++i) {
    absl::string_view tv =
        absl::string_view(*uniform_bytes).substr(i * suite->field_bytes, suite->field_bytes);
    elements.push_back(BigNum(bn_ctx, tv).Mod(curve->p));
  }
  return elements;
}

absl::StatusOr<ECPoint> MapToCurveSswu(const EC_GROUP* group, BN_CTX* bn_ctx, const BigNum& u) {
  absl::StatusOr<Suite> suite = SuiteFor(group);
  if (!suite.ok()) return suite.status();
  absl::StatusOr<Curve> curve = CurveOf(group, bn_ctx);
  if (!curve.ok()) return curve.status();
  const BigNum& p = curve->p;
  const BigNum& a = curve->a;
  const BigNum& b = curve->b;
  const BigNum one(bn_ctx, uint64_t{1});
  // Z = p - minus_z, that is -10 on P-256 and -12 on P-384.
  const BigNum z = BigNum(bn_ctx, suite->minus_z).ModNegate(p);
  // inv0 uses Fermat's little theorem: x^(p-2) is 1/x for non-zero x and 0 for x = 0, which is the
  // inv0 behaviour the map calls for.
  const BigNum p_minus_two = p.Sub(BigNum(bn_ctx, uint64_t{2}));
  // Both primes are 3 mod 4, so a square root of a square s is s^((p + 1) / 4).
  const BigNum sqrt_exponent = p.Add(one).RShift(2);

  // mul reduces after every product, so intermediates stay below p².
  auto mul = [&p](const BigNum& x, const BigNum& y) { return x.Mul(y).Mod(p); };
  auto inv0 = [&p, &p_minus_two](const BigNum& x) { return x.ModExp(p_minus_two, p); };
  // g(x) = x³ + a·x + b mod p, the right-hand side of the curve equation.
  auto g = [&](const BigNum& x) { return mul(mul(x, x), x).Add(mul(a, x)).Add(b).Mod(p); };

  // x1 = (-B / A) * (1 + 1 / (Z^2 u^4 + Z u^2)), or B / (Z A) when the denominator is zero.
  const BigNum z_u2 = mul(z, mul(u, u));
  // Z²u⁴ + Zu² mod p. It is zero for u = 0 and for any u with Zu² = -1.
  const BigNum denominator = mul(z_u2, z_u2).Add(z_u2).Mod(p);
  // The exceptional branch B / (Z·A) avoids inverting the zero denominator. Otherwise the
  // denominator's inverse feeds the general formula.
  BigNum x1 = denominator.IsZero()
                  ? mul(b, inv0(mul(z, a)))
                  : mul(mul(b.ModNegate(p), inv0(a)), one.Add(inv0(denominator)).Mod(p));
  const BigNum gx1 = g(x1);
  // This is only a candidate root. If gx1 is not a square, y1 squares to something else, which the
  // comparison below detects.
  BigNum y1 = gx1.ModExp(sqrt_exponent, p);

  BigNum x(bn_ctx);
  BigNum y(bn_ctx);
  // y1² = gx1 exactly when gx1 is a square, and then (x1, y1) is the result.
  if (mul(y1, y1) == gx1) {
    x = std::move(x1);
    y = std::move(y1);
  } else {
    // For Z as chosen by the suites, g(x2) = Z^3 u^6 g(x1) is a square whenever g(x1) is not.
    x = mul(z_u2, x1);
    const BigNum gx2 = g(x);
    y = gx2.ModExp(sqrt_exponent, p);
    // A failed check here returns InternalError rather than setting coordinates that are off the
    // curve.
    if (!(mul(y, y) == gx2)) {
      return absl::InternalError("simplified SWU: neither candidate lies on the curve.");
    }
  }
  // sgn0 (m = 1) is the parity; y takes the sign of u.
  if (u.IsBitSet(0) != y.IsBitSet(0)) y = y.ModNegate(p);

  // The coordinates go into a fresh EC_POINT, whose ownership passes to the returned ECPoint.
  ECPointPtr point(EC_POINT_new(group));
  ClearOpenSSLErrors();
  if (point == nullptr ||
      1 != EC_POINT_set_affine_coordinates(group, point.get(), x.GetConstBignumPtr(),
                                           y.GetConstBignumPtr(), bn_ctx)) {
    return absl::InternalError(OpenSSLErrorString());
  }
  return ECPoint(group, bn_ctx, std::move(point));
}

absl::StatusOr<ECPoint> HashToCurveRo(const EC_GROUP* group, BN_CTX* bn_ctx,
                                      absl::string_view message, absl::string_view dst) {
  // Two elements, as the random-oracle suites require; the encode-only tests map a single element.
  absl::StatusOr<std::vector<BigNum>> u = HashToField(group, bn_ctx, message, dst, 2);
  if (!u.ok()) return u.status();
  absl::StatusOr<ECPoint> q0 = MapToCurveSswu(group, bn_ctx, (*u)[0]);
  if (!q0.ok()) return q0.status();
  absl::StatusOr<ECPoint> q1 = MapToCurveSswu(group, bn_ctx, (*u)[1]);
  if (!q1.ok()) return q1.status();

  // Both curves have cofactor 1: clearing it leaves the sum as it is.
  ECPointPtr sum(EC_POINT_new(group));
  ClearOpenSSLErrors();
  // The sum is a new point; q0 and q1 are left unchanged and freed on return.
  if (sum == nullptr || 1 != EC_POINT_add(group, sum.get(), q0->GetECPointPtr(),
                                          q1->GetECPointPtr(), bn_ctx)) {
    return absl::InternalError(OpenSSLErrorString());
  }
  return ECPoint(group, bn_ctx, std::move(sum));
}

}  // namespace blinders::hash_to_curve
