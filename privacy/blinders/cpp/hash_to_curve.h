// RFC 9380 hashing to the NIST curves: expand_message_xmd, hash_to_field and the simplified SWU
// map, giving the suites P256_XMD:SHA-256_SSWU_RO_ and P384_XMD:SHA-384_SSWU_RO_. libcrypto has
// no public hash-to-curve, so it is built here over its BN and EC_POINT calls.
#ifndef PRIVACY_BLINDERS_CPP_HASH_TO_CURVE_H_
#define PRIVACY_BLINDERS_CPP_HASH_TO_CURVE_H_

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstddef>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "privacy/blinders/cpp/big_num.h"
#include "privacy/blinders/cpp/ec_point.h"

namespace blinders::hash_to_curve {

// expand_message_xmd (RFC 9380 section 5.3.1) with the digest `md`: `length` uniform bytes from
// `message` under the domain-separation tag `dst`. Tags longer than 255 bytes are first hashed
// down (section 5.3.3). InvalidArgument for an empty tag or a length the construction cannot
// produce (more than 255 digests or 65535 bytes).
absl::StatusOr<std::string> ExpandMessageXmd(const EVP_MD* md, absl::string_view message,
                                             absl::string_view dst, size_t length);

// hash_to_field (section 5.2) onto the prime field of `group` (P-256 or P-384, m = 1):
// `count` elements, each from L bytes of expand_message_xmd with the curve's suite digest.
absl::StatusOr<std::vector<BigNum>> HashToField(const EC_GROUP* group, BN_CTX* bn_ctx,
                                                absl::string_view message, absl::string_view dst,
                                                size_t count);

// The simplified SWU map (section 6.6.2) of the field element u (in [0, p)) onto the curve.
absl::StatusOr<ECPoint> MapToCurveSswu(const EC_GROUP* group, BN_CTX* bn_ctx, const BigNum& u);

// hash_to_curve (section 3) with the random-oracle suite of the group's curve: the two field
// elements of the message are mapped and the points added (both curves have cofactor 1).
// InvalidArgument for a curve other than P-256 and P-384.
absl::StatusOr<ECPoint> HashToCurveRo(const EC_GROUP* group, BN_CTX* bn_ctx,
                                      absl::string_view message, absl::string_view dst);

}  // namespace blinders::hash_to_curve

#endif  // PRIVACY_BLINDERS_CPP_HASH_TO_CURVE_H_
