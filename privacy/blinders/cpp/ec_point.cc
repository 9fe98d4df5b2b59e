/*
 * Wraps a libcrypto EC_POINT together with the borrowed group and scratch context that every call
 * on it needs. A point is either built from coordinates, where a failure stops the process, or
 * adopted from an EC_POINT already computed. Encoding and scalar multiplication return libcrypto
 * failures as InternalError carrying the queued error text.
 */
#include "privacy/blinders/cpp/ec_point.h"

#include <openssl/ec.h>

#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "privacy/blinders/cpp/openssl_error.h"

namespace blinders {

namespace {

// Allocation failure stops the process, so the constructors never hold a null point.
EC_POINT* NewPoint(const EC_GROUP* group) {
  EC_POINT* point = EC_POINT_new(group);
  CHECK(point != nullptr) << OpenSSLErrorString();
  return point;
}

}  // namespace

ECPoint::ECPoint(const EC_GROUP* group, BN_CTX* bn_ctx, const BigNum& x, const BigNum& y)
    : bn_ctx_(bn_ctx), group_(group), point_(NewPoint(group)) {
  // Emptying the error queue first makes OpenSSLErrorString report only this call's failure.
  ClearOpenSSLErrors();
  CHECK(1 == EC_POINT_set_affine_coordinates(group_, point_.get(), x.GetConstBignumPtr(),
                                             y.GetConstBignumPtr(), bn_ctx_))
      << OpenSSLErrorString();
}

ECPoint::ECPoint(const EC_GROUP* group, BN_CTX* bn_ctx, ECPointPtr point)
    : bn_ctx_(bn_ctx), group_(group), point_(std::move(point)) {}

absl::StatusOr<std::string> ECPoint::ToBytesCompressed() const {
  ClearOpenSSLErrors();
  // A null buffer asks only for the encoded length, and the second call fills a buffer of that
  // size. A failed first call gives length 0, so the second one also answers 0 and reaches the
  // error below.
  size_t length = EC_POINT_point2oct(group_, point_.get(), POINT_CONVERSION_COMPRESSED, nullptr,
                                     0, bn_ctx_);
  std::string bytes(length, '\0');
  size_t written = EC_POINT_point2oct(group_, point_.get(), POINT_CONVERSION_COMPRESSED,
                                      reinterpret_cast<unsigned char*>(bytes.data()), length,
                                      bn_ctx_);
  if (written == 0) {
    return absl::InternalError(absl::StrCat("EC_POINT_point2oct failed:", OpenSSLErrorString()));
  }
  bytes.resize(written);
  return bytes;
}

absl::StatusOr<ECPoint> ECPoint::Multiply(const BigNum& scalar) const {
  ECPointPtr result(EC_POINT_new(group_));
  ClearOpenSSLErrors();
  // With a null generator scalar, EC_POINT_mul computes just scalar · point_. The product keeps
  // this point's group and context.
  if (result == nullptr || 1 != EC_POINT_mul(group_, result.get(), nullptr, point_.get(),
                                             scalar.GetConstBignumPtr(), bn_ctx_)) {
    return absl::InternalError(absl::StrCat("EC_POINT_mul failed:", OpenSSLErrorString()));
  }
  return ECPoint(group_, bn_ctx_, std::move(result));
}

bool ECPoint::IsPointAtInfinity() const {
  return EC_POINT_is_at_infinity(group_, point_.get()) == 1;
}

}  // namespace blinders
