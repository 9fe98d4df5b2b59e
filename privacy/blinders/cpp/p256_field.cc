#include "privacy/blinders/cpp/p256_field.h"

#include <openssl/bn.h>

#include <cstdint>

#include "privacy/blinders/cpp/fixed_words.h"

namespace blinders::p256_field {
namespace {

using fixed_words::FromWords;
using fixed_words::ToWords;
using Element = fixed_words::Words<4>;

// p, little-endian words.
constexpr Element kPrime = {{0xffffffffffffffff, 0x00000000ffffffff, 0x0000000000000000,
                             0xffffffff00000001}};
// R² mod p for R = 2^256: multiplying by it in Montgomery form brings a number into that form.
constexpr Element kRSquared = {{0x0000000000000003, 0xfffffffbffffffff, 0xfffffffffffffffe,
                                0x00000004fffffffd}};

using u128 = fixed_words::DoubleWord;

// (c2:c1:c0) += a·b, the running sum of one column of products and the carries into the next.
inline void MultiplyAccumulate(uint64_t a, uint64_t b, uint64_t& c0, uint64_t& c1, uint64_t& c2) {
  const u128 product = static_cast<u128>(a) * b;
  const u128 sum = ((static_cast<u128>(c1) << 64) | c0) + product;
  c2 += sum < product;
  c0 = static_cast<uint64_t>(sum);
  c1 = static_cast<uint64_t>(sum >> 64);
}

// a·b·R⁻¹ mod p for a, b in [0, p), column by column: column k sums the products a[i]·b[k-i]
// and the products m[j]·p[k-j] of the multiples of p already chosen; for the low four columns
// m[k] is the column's low word itself (p ≡ -1 mod 2^64), which clears it, and the high four
// columns are the result. The sum stays below 2p, so one subtraction of p, chosen by a mask
// rather than a branch, brings it into [0, p).
Element MontgomeryMultiply(const Element& a, const Element& b) {
  uint64_t m[4];
  uint64_t c0 = 0, c1 = 0, c2 = 0;
  for (int k = 0; k < 4; ++k) {
    for (int i = 0; i <= k; ++i) MultiplyAccumulate(a[i], b[k - i], c0, c1, c2);
    for (int j = 0; j < k; ++j) MultiplyAccumulate(m[j], kPrime[k - j], c0, c1, c2);
    m[k] = c0;
    MultiplyAccumulate(m[k], kPrime[0], c0, c1, c2);  // leaves the low word zero
    c0 = c1;
    c1 = c2;
    c2 = 0;
  }
  uint64_t t[5];
  for (int k = 4; k < 8; ++k) {
    for (int i = k - 3; i < 4; ++i) MultiplyAccumulate(a[i], b[k - i], c0, c1, c2);
    for (int j = k - 3; j < 4; ++j) MultiplyAccumulate(m[j], kPrime[k - j], c0, c1, c2);
    t[k - 4] = c0;
    c0 = c1;
    c1 = c2;
    c2 = 0;
  }
  t[4] = c0;
  // t - p, kept unless it went below zero.
  Element difference;
  uint64_t borrow = 0;
  for (int j = 0; j < 4; ++j) {
    const u128 d = static_cast<u128>(t[j]) - kPrime[j] - borrow;
    difference[j] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  // Below zero exactly when the fifth word cannot pay the borrow.
  const uint64_t keep_t = 0 - (borrow & (t[4] ^ 1) & 1);
  Element result;
  for (int j = 0; j < 4; ++j) result[j] = (t[j] & keep_t) | (difference[j] & ~keep_t);
  return result;
}

Element Square(const Element& a) { return MontgomeryMultiply(a, a); }

Element SquareTimes(Element a, int times) {
  for (int i = 0; i < times; ++i) a = Square(a);
  return a;
}

// x^((p+1)/4) in Montgomery form. The exponent is 2^254 - 2^222 + 2^190 + 2^94: 32 one bits
// (253 down to 222), then bits 190 and 94, that is ((((2^32 - 1)·2^32 + 1)·2^96) + 1)·2^94. The
// run of ones comes from x^(2^k - 1) for k = 2, 4, 8, 16, 32, each from the one before.
Element PowerForRoot(const Element& x) {
  const Element x2 = MontgomeryMultiply(Square(x), x);              // 2^2 - 1
  const Element x4 = MontgomeryMultiply(SquareTimes(x2, 2), x2);    // 2^4 - 1
  const Element x8 = MontgomeryMultiply(SquareTimes(x4, 4), x4);    // 2^8 - 1
  const Element x16 = MontgomeryMultiply(SquareTimes(x8, 8), x8);   // 2^16 - 1
  const Element x32 = MontgomeryMultiply(SquareTimes(x16, 16), x16);  // 2^32 - 1
  Element t = MontgomeryMultiply(SquareTimes(x32, 32), x);
  t = MontgomeryMultiply(SquareTimes(t, 96), x);
  return SquareTimes(t, 94);
}

bool Equal(const Element& a, const Element& b) {
  uint64_t differ = 0;
  for (int j = 0; j < 4; ++j) differ |= a[j] ^ b[j];
  return differ == 0;
}

bool BelowPrime(const Element& a) {
  uint64_t borrow = 0;
  for (int j = 0; j < 4; ++j) {
    const u128 d = static_cast<u128>(a[j]) - kPrime[j] - borrow;
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  return borrow == 1;
}

}  // namespace

bool IsFieldPrime(const BIGNUM* p) {
  Element words;
  return ToWords<4>(p, &words) && Equal(words, kPrime);
}

bool SquareRoot(const BIGNUM* y2, BIGNUM* root) {
  Element value;
  if (!ToWords<4>(y2, &value) || !BelowPrime(value)) return false;
  const Element montgomery = MontgomeryMultiply(value, kRSquared);
  const Element candidate = PowerForRoot(montgomery);
  const bool is_square = Equal(Square(candidate), montgomery);
  const Element one = {{1, 0, 0, 0}};
  if (!FromWords<4>(MontgomeryMultiply(candidate, one), root)) return false;
  return is_square;
}

}  // namespace blinders::p256_field
