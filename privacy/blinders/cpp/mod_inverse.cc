#include "privacy/blinders/cpp/mod_inverse.h"

#include <openssl/bn.h>

#include <cstdint>

#include "privacy/blinders/cpp/fixed_words.h"

namespace blinders {
namespace {

using fixed_words::Add;
using fixed_words::Compare;
using fixed_words::DoubleWord;
using fixed_words::FitsTwoWords;
using fixed_words::FromWords;
using fixed_words::IsZero;
using fixed_words::LowTwoWords;
using fixed_words::NegateUnderMask;
using fixed_words::ShiftOutTwos;
using fixed_words::Subtract;
using fixed_words::SwapUnderMask;
using fixed_words::ToWords;
using fixed_words::TrailingZeros;
using fixed_words::Words;

static_assert(fixed_words::kMaxWords * 64 == kModInverseMaxBits);

// The N words at `sum` plus factor·number, in place; returns the carry out of the top word.
template <int N>
uint64_t MultiplyAdd(uint64_t* sum, uint64_t factor, const Words<N>& number) {
  uint64_t carry = 0;
  for (int i = 0; i < N; ++i) {
    const unsigned __int128 next = static_cast<unsigned __int128>(factor) * number[i] + sum[i] + carry;
    sum[i] = static_cast<uint64_t>(next);
    carry = static_cast<uint64_t>(next >> 64);
  }
  return carry;
}

// x / 2^k mod m for x in [0, m), m odd and 0 < k < 64: with t = -x·m⁻¹ mod 2^k, x + t·m is a
// multiple of 2^k below 2^k·m, so the quotient lies in [0, m). `m_neg_inverse` is -m⁻¹ mod 2^64.
template <int N>
void DivideByPowerOfTwoMod(Words<N>& x, int k, const Words<N>& m, uint64_t m_neg_inverse) {
  const uint64_t t = (x[0] * m_neg_inverse) & ((uint64_t{1} << k) - 1);
  // x + t·m, in N words and a top word.
  const uint64_t carry = MultiplyAdd<N>(x.w, t, m);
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

// (|f|·x' + |g|·y') / 2^64 mod m, in [0, m), where x' is x for a non-negative f and m - x for a
// negative one (the same mod m as f·x), and likewise y'; x and y lie in [0, m) and |f|, |g| are
// at most 2^62. The sum is below 2^63·m; adding the multiple of m that clears its lowest word
// and dropping that word leaves a number below 1.5·m, which one subtraction brings into range.
template <int N>
Words<N> CombineDividedBy2To64(int64_t f, const Words<N>& x, int64_t g, const Words<N>& y,
                               const Words<N>& m, uint64_t m_neg_inverse) {
  uint64_t sum[N + 2] = {};
  const auto add = [&](uint64_t factor, const Words<N>& number) {
    const uint64_t carry = MultiplyAdd<N>(sum, factor, number);
    const unsigned __int128 next = static_cast<unsigned __int128>(sum[N]) + carry;
    sum[N] = static_cast<uint64_t>(next);
    sum[N + 1] += static_cast<uint64_t>(next >> 64);
  };
  const auto add_signed = [&](int64_t factor, const Words<N>& number) {
    if (factor >= 0) {
      add(static_cast<uint64_t>(factor), number);
      return;
    }
    Words<N> negated = m;
    Subtract(negated, number);
    add(0 - static_cast<uint64_t>(factor), negated);
  };
  add_signed(f, x);
  add_signed(g, y);
  add(sum[0] * m_neg_inverse, m);  // the lowest word becomes zero
  Words<N> result;
  for (int i = 0; i < N; ++i) result[i] = sum[i + 1];
  Words<N> reduced = result;
  const uint64_t borrow = Subtract(reduced, m);
  return (sum[N + 1] != 0 || borrow == 0) ? reduced : result;
}

template <int N>
bool ModInverseOddWords(const BIGNUM* a_bn, const BIGNUM* m_bn, BIGNUM* out) {
  Words<N> m{};
  Words<N> u{};
  if (!ToWords<N>(m_bn, &m) || !ToWords<N>(a_bn, &u) || IsZero(u) || Compare(u, m) >= 0) {
    return false;
  }
  const uint64_t m_neg_inverse = NegativeInverseMod2To64(m[0]);
  // Invariants: x1·a ≡ u and x2·a ≡ v (mod m), v odd, and gcd(u, v) = gcd(a, m). Each step
  // makes u the difference of the two odd numbers and v the smaller of them (with the same
  // subtraction and exchange of the x's mod m), then shifts the twos out of the even difference,
  // dividing its x by the same power of two mod m. Which of them was smaller goes either way at
  // random: it selects by masks, not branches. u and v shrink until u is 0; v is then their gcd,
  // which is 1 (and x2 the inverse) or a common factor.
  //
  // The x's are not touched on every step: the steps' exchanges, subtractions and halvings of
  // them are gathered into small factors, (x1, x2) = ((f0·X1 + g0·X2) / 2^shifts,
  // (f1·X1 + g1·X2) / 2^shifts) for the X's of the last update, which every factor stays within
  // 2^shifts of; before they would pass 2^62 the X's are updated at once. That update divides by
  // 2^64 rather than 2^shifts, so the X's are the x's times 2^-owed, owed counting the extra
  // halvings, which are doubled back at the end.
  Words<N> v = m;
  Words<N> x1{};
  Words<N> x2{};
  x1[0] = 1;
  DivideByTwosMod(x1, ShiftOutTwos(u), m, m_neg_inverse);
  int64_t f0 = 1, g0 = 0, f1 = 0, g1 = 1;
  int shifts = 0;
  int owed = 0;
  const auto update = [&] {
    const Words<N> next1 = CombineDividedBy2To64(f0, x1, g0, x2, m, m_neg_inverse);
    x2 = CombineDividedBy2To64(f1, x1, g1, x2, m, m_neg_inverse);
    x1 = next1;
    owed += 64 - shifts;
    f0 = 1, g0 = 0, f1 = 0, g1 = 1;
    shifts = 0;
  };
  // The factors f and g of the two rows exchanged where mask is all ones.
  const auto swap_factors = [&](uint64_t mask) {
    const uint64_t f_differ = (static_cast<uint64_t>(f0) ^ static_cast<uint64_t>(f1)) & mask;
    const uint64_t g_differ = (static_cast<uint64_t>(g0) ^ static_cast<uint64_t>(g1)) & mask;
    f0 = static_cast<int64_t>(static_cast<uint64_t>(f0) ^ f_differ);
    f1 = static_cast<int64_t>(static_cast<uint64_t>(f1) ^ f_differ);
    g0 = static_cast<int64_t>(static_cast<uint64_t>(g0) ^ g_differ);
    g1 = static_cast<int64_t>(static_cast<uint64_t>(g1) ^ g_differ);
  };
  // After u lost `twos` factors of two: x1 / 2^twos, by the factors while they have room.
  const auto halve_x1 = [&](int twos) {
    if (shifts + twos > 61) {
      update();
      if (twos > 61) {  // a run of zeros past the factors' reach: x1 halved directly
        DivideByTwosMod(x1, twos, m, m_neg_inverse);
        return;
      }
    }
    // x1 / 2^twos: the common power of two grows, and x2's factors with it.
    f1 = static_cast<int64_t>(static_cast<uint64_t>(f1) << twos);
    g1 = static_cast<int64_t>(static_cast<uint64_t>(g1) << twos);
    shifts += twos;
  };
  bool u_is_zero = false;
  while (!(N > 2 && FitsTwoWords(u) && FitsTwoWords(v))) {
    // u - v, or, when v is the larger, v - u with u and v (and the x's) exchanged.
    Words<N> difference = u;
    const uint64_t smaller = 0 - Subtract(difference, v);  // all ones when u < v
    SwapUnderMask(u, v, smaller);
    swap_factors(smaller);
    NegateUnderMask(difference, smaller);
    u = difference;
    f0 -= f1;  // within 2^(shifts + 1) <= 2^62
    g0 -= g1;
    if (IsZero(u)) {
      u_is_zero = true;
      break;
    }
    halve_x1(ShiftOutTwos(u));
  }
  // The same steps on double words once u and v both fit in two: the numbers lose bits at a
  // steady rate, so about half the steps of a curve-sized inverse run here, each a few
  // instructions instead of a pass over every word.
  DoubleWord small_u = LowTwoWords(u);
  DoubleWord small_v = LowTwoWords(v);
  while (!u_is_zero) {
    DoubleWord difference = small_u - small_v;
    // All ones when u < v.
    const DoubleWord smaller = 0 - static_cast<DoubleWord>(small_u < small_v);
    const DoubleWord differ = (small_u ^ small_v) & smaller;
    small_u ^= differ;
    small_v ^= differ;
    swap_factors(static_cast<uint64_t>(smaller));
    small_u = (difference ^ smaller) - smaller;
    f0 -= f1;
    g0 -= g1;
    if (small_u == 0) break;
    const int twos = TrailingZeros(small_u);
    small_u >>= twos;
    halve_x1(twos);
  }
  if (small_v != 1 || !FitsTwoWords(v)) return false;  // a and m share the factor v
  update();
  // x2 · 2^owed mod m, a doubling at a time.
  for (int i = 0; i < owed; ++i) {
    const uint64_t carry = x2[N - 1] >> 63;
    for (int j = N - 1; j > 0; --j) x2[j] = (x2[j] << 1) | (x2[j - 1] >> 63);
    x2[0] <<= 1;
    Words<N> reduced = x2;
    const uint64_t borrow = Subtract(reduced, m);
    if (carry != 0 || borrow == 0) x2 = reduced;
  }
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
