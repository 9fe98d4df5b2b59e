// A point of an elliptic-curve group, over libcrypto's EC_POINT. Move-only; the group and the
// scratch context are not owned and must outlive the point.
#ifndef PRIVACY_BLINDERS_CPP_EC_POINT_H_
#define PRIVACY_BLINDERS_CPP_EC_POINT_H_

#include <openssl/ec.h>

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "privacy/blinders/cpp/big_num.h"

namespace blinders {

struct ECPointDeleter {
  void operator()(EC_POINT* point) const { EC_POINT_clear_free(point); }
};
using ECPointPtr = std::unique_ptr<EC_POINT, ECPointDeleter>;

class ECPoint {
 public:
  // The point with affine coordinates (x, y). The coordinates must name a point of the curve:
  // anything else stops the process. Outside input goes through ECGroup::CreateECPoint, which
  // validates it.
  ECPoint(const EC_GROUP* group, BN_CTX* bn_ctx, const BigNum& x, const BigNum& y);
  // Takes ownership of `point`.
  ECPoint(const EC_GROUP* group, BN_CTX* bn_ctx, ECPointPtr point);

  ECPoint(const ECPoint&) = delete;
  ECPoint& operator=(const ECPoint&) = delete;
  ECPoint(ECPoint&&) = default;
  ECPoint& operator=(ECPoint&&) = default;
  ~ECPoint() = default;

  // SEC 1 compressed encoding: 02 or 03 (parity of y) followed by x (33 bytes on P-256).
  absl::StatusOr<std::string> ToBytesCompressed() const;
  // scalar · this, as a new point.
  absl::StatusOr<ECPoint> Multiply(const BigNum& scalar) const;

  bool IsPointAtInfinity() const;
  // The point for libcrypto calls; owned by this object.
  const EC_POINT* GetECPointPtr() const { return point_.get(); }

 private:
  BN_CTX* bn_ctx_;
  const EC_GROUP* group_;
  ECPointPtr point_;
};

}  // namespace blinders

#endif  // PRIVACY_BLINDERS_CPP_EC_POINT_H_
