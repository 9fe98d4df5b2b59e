#include "privacy/blinders/cpp/mod_inverse.h"

#include <openssl/bn.h>

#include <cstdint>

#include "privacy/blinders/cpp/fixed_words.h"

namespace blinders {
namespace {

using fixed_words::Add;
using fixed_words::Compare;
using fixed_words::FromWords;
using fixed_words::IsOne;
using fixed_words::IsZero;
using fixed_words::NegateUnderMask;
using fixed_words::ShiftOutTwos;
using fixed_words::Subtract;
using fixed_words::SwapUnderMask;
using fixed_words::ToWords;
using fixed_words::Words;

static_assert(fixed_words::kMaxWords * 64 == kModInverseMaxBits);

// x - y mod m, for x and y in [0, m): m is added back under a mask rather than a branch, which
// would go either way at random.
template <int N>
void SubtractMod(Words<N>& x, const Words<N>& y, const Words<N>& m) {
  const uint64_t mask = 0 - Subtract(x, y);
  uint64_t carry = 0;
  for (int i = 0; i < N; ++i) {
    const unsigned __int128 sum = static_cast<unsigned __int128>(x[i]) + (m[i] & mask) + carry;
    x[i] = static_cast<uint64_t>(sum);
    carry = static_cast<uint64_t>(sum >> 64);
  }
}

// x / 2^k mod m for x in [0, m), m odd and 0 < k < 64: with t = -x·m⁻¹ mod 2^k, x + t·m is a
// multiple of 2^k below 2^k·m, so the quotient lies in [0, m). `m_neg_inverse` is -m⁻¹ mod 2^64.
template <int N>
void DivideByPowerOfTwoMod(Words<N>& x, int k, const Words<N>& m, uint64_t m_neg_inverse) {
  const uint64_t t = (x[0] * m_neg_inverse) & ((uint64_t{1} << k) - 1);
  // x + t·m, in N words and a top word.
  uint64_t carry = 0;
  for (int i = 0; i < N; ++i) {
    const unsigned __int128 sum =
        static_cast<unsigned __int128>(t) * m[i] + x[i] + carry;
    x[i] = static_cast<uint64_t>(sum);
    carry = static_cast<uint64_t>(sum >> 64);
  }
  for (int i = 0; i < N - 1; ++i) x[i] = (x[i] >> k) | (x[i + 1] << (64 - k));
  x[N - 1] = (x[N - 1] >> k) | (carry << (64 - k));
}

// x / 2^shift mod m, in steps of at most 63 bits.
template <int N>
void DivideByTwosMod(Words<N>& x, int shift, const Words<N>& m, uint64_t m_neg_inverse) {
  while (shift > 0) {
    const int k = shift < 63 ? shift : 63;
    DivideByPowerOfTwoMod(x, k, m, m_neg_inverse);
    shift -= k;
  }
}

// -m⁻¹ mod 2^64 for odd m, by Newton's iteration (each step doubles the correct low bits; m is
// its own inverse mod 8).
uint64_t NegativeInverseMod2To64(uint64_t m) {
  uint64_t inverse = m;
  for (int i = 0; i < 5; ++i) inverse *= 2 - m * inverse;
  return ~inverse + 1;
}

template <int N>
bool ModInverseOddWords(const BIGNUM* a_bn, const BIGNUM* m_bn, BIGNUM* out) {
  Words<N> m{};
  Words<N> u{};
  if (!ToWords<N>(m_bn, &m) || !ToWords<N>(a_bn, &u) || IsZero(u) || Compare(u, m) >= 0) {
    return false;
  }
  const uint64_t m_neg_inverse = NegativeInverseMod2To64(m[0]);
  // Invariants: x1·a ≡ u and x2·a ≡ v (mod m), x1 and x2 in [0, m), v odd, and
  // gcd(u, v) = gcd(a, m). Each step makes u the difference of the two odd numbers and v the
  // smaller of them (with the same subtraction and exchange of the x's mod m), then shifts the
  // twos out of the even difference, dividing its x by the same power of two mod m. Which of
  // them was smaller goes either way at random: it selects by masks, not branches. u and v
  // shrink until u is 0; v is then their gcd, which is 1 (and x2 the inverse) or a common factor.
  Words<N> v = m;
  Words<N> x1{};
  Words<N> x2{};
  x1[0] = 1;
  DivideByTwosMod(x1, ShiftOutTwos(u), m, m_neg_inverse);
  while (true) {
    // u - v, or, when v is the larger, v - u with u and v (and x1 and x2) exchanged.
    Words<N> difference = u;
    const uint64_t smaller = 0 - Subtract(difference, v);  // all ones when u < v
    SwapUnderMask(u, v, smaller);
    SwapUnderMask(x1, x2, smaller);
    NegateUnderMask(difference, smaller);
    u = difference;
    SubtractMod(x1, x2, m);
    if (IsZero(u)) break;
    DivideByTwosMod(x1, ShiftOutTwos(u), m, m_neg_inverse);
  }
  if (!IsOne(v)) return false;  // a and m share the factor v
  return FromWords(x2, out);
}

}  // namespace

bool ModInverseOdd(const BIGNUM* a, const BIGNUM* m, BIGNUM* out) {
  const int bits = BN_num_bits(m);
  if (bits > kModInverseMaxBits || !BN_is_odd(m) || BN_is_one(m)) return false;
  switch (fixed_words::WidthFor(bits)) {
    case 4:
      return ModInverseOddWords<4>(a, m, out);
    case 6:
      return ModInverseOddWords<6>(a, m, out);
    default:
      return ModInverseOddWords<fixed_words::kMaxWords>(a, m, out);
  }
}

}  // namespace blinders
