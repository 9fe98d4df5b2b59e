// An arbitrary-precision integer over libcrypto's BIGNUM. Every operation returns a new number
// that shares the scratch BN_CTX of the context that made this one. A failing libcrypto call is a
// broken invariant here (the inputs come from this library itself) and stops the process.
#ifndef PRIVACY_BLINDERS_CPP_BIG_NUM_H_
#define PRIVACY_BLINDERS_CPP_BIG_NUM_H_

#include <openssl/bn.h>

#include <cstdint>
#include <memory>
#include <string>

#include "absl/strings/string_view.h"

namespace blinders {

class Context;

// Frees a BIGNUM, wiping its digits first (numbers may be private keys); leaves alone one that
// a number only reads (see BigNum::Reading).
struct BignumDeleter {
  bool owned = true;
  void operator()(BIGNUM* bn) const {
    if (owned) BN_clear_free(bn);
  }
};
using BignumPtr = std::unique_ptr<BIGNUM, BignumDeleter>;

class BigNum {
 public:
  // Zero.
  explicit BigNum(BN_CTX* bn_ctx);
  BigNum(BN_CTX* bn_ctx, uint64_t number);
  // The unsigned big-endian number in `bytes` (empty bytes give zero).
  BigNum(BN_CTX* bn_ctx, absl::string_view bytes);
  // Takes ownership of `bn`.
  BigNum(BN_CTX* bn_ctx, BignumPtr bn);
  // A number that reads `shared` without owning or copying it: `shared` is never changed
  // through it and must outlive it. For constants made once and read by every thread; the
  // numbers computed from it use `bn_ctx`, as any number's do.
  static BigNum Reading(BN_CTX* bn_ctx, const BIGNUM* shared);

  BigNum(const BigNum&) = delete;
  BigNum& operator=(const BigNum&) = delete;
  BigNum(BigNum&&) = default;
  BigNum& operator=(BigNum&&) = default;
  ~BigNum() = default;

  // Minimal unsigned big-endian bytes; zero gives an empty string. The number must not be
  // negative.
  std::string ToBytes() const;
  // Number of significant bits (0 for zero).
  int BitLength() const;

  BigNum Add(const BigNum& val) const;
  BigNum Sub(const BigNum& val) const;
  BigNum Mul(const BigNum& val) const;
  // Exact division: the remainder must be zero.
  BigNum Div(const BigNum& val) const;
  // this to the power `exponent`, without a modulus.
  BigNum Exp(const BigNum& exponent) const;
  // this mod m, in [0, m).
  BigNum Mod(const BigNum& m) const;
  // this to the power `exponent` mod m; the exponent must not be negative.
  BigNum ModExp(const BigNum& exponent, const BigNum& m) const;
  // A square root of this modulo the prime m; this must be a square mod m.
  BigNum ModSqrt(const BigNum& m) const;
  // (m - this mod m), or zero when this mod m is zero.
  BigNum ModNegate(const BigNum& m) const;
  BigNum LShift(int n) const;
  BigNum RShift(int n) const;
  BigNum Gcd(const BigNum& val) const;

  // -1, 0 or 1 as this is less than, equal to or greater than `val`.
  int Compare(const BigNum& val) const;
  bool operator==(const BigNum& val) const { return Compare(val) == 0; }
  bool operator<(const BigNum& val) const { return Compare(val) < 0; }
  bool operator>(const BigNum& val) const { return Compare(val) > 0; }

  bool IsZero() const;
  bool IsOne() const;
  bool IsBitSet(int n) const;
  // Whether the number is prime, with a probability of a wrong "prime" answer of at most
  // `prime_error_probability`.
  bool IsPrime(double prime_error_probability) const;

  // The number for libcrypto calls; owned by this object.
  const BIGNUM* GetConstBignumPtr() const { return bn_.get(); }

 private:
  friend class Context;

  BignumPtr bn_;
  BN_CTX* bn_ctx_;
};

}  // namespace blinders

#endif  // PRIVACY_BLINDERS_CPP_BIG_NUM_H_
