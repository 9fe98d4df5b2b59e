#include "privacy/blinders/cpp/jacobi_symbol.h"

#include <openssl/bn.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <utility>

#include "privacy/blinders/cpp/fixed_words.h"

namespace blinders {
namespace {

using fixed_words::Compare;
using fixed_words::DoubleWord;
using fixed_words::FitsTwoWords;
using fixed_words::IsOne;
using fixed_words::IsZero;
using fixed_words::LowTwoWords;
using fixed_words::NegateUnderMask;
using fixed_words::ShiftOutTwos;
using fixed_words::Subtract;
using fixed_words::SwapUnderMask;
using fixed_words::ToWords;
using fixed_words::TrailingZeros;
using fixed_words::Words;

static_assert(fixed_words::kMaxWords * 64 == kJacobiSymbolMaxBits);

// (2/n) is -1 exactly when n ≡ 3 or 5 (mod 8).
bool TwoFlipsSign(uint64_t n_low) { return ((n_low & 7) == 3) || ((n_low & 7) == 5); }

// The same loop on single words, once both numbers fit in one.
int JacobiOfWords(uint64_t a, uint64_t n, int sign) {
  while (true) {
    if (a == 0) return n == 1 ? sign : 0;
    const int twos = std::countr_zero(a);
    a >>= twos;
    if ((twos & 1) != 0 && TwoFlipsSign(n)) sign = -sign;
    if (a < n) {
      std::swap(a, n);
      if ((a & 3) == 3 && (n & 3) == 3) sign = -sign;
    }
    a -= n;
  }
}

// The loop of JacobiOfNumbers below on double words, once both numbers fit in two, handing over
// to single words as it does once both fit in one: the numbers lose bits at a steady rate, so
// about half the rounds of a curve-sized symbol run here, each a few instructions instead of a
// round over every word. The same invariants (a odd at the top of the loop), and the same masks
// in place of branches.
int JacobiOfDoubleWords(DoubleWord a, DoubleWord n, int flips) {
  while (true) {
    if ((a >> 64) == 0 && (n >> 64) == 0) {
      return JacobiOfWords(static_cast<uint64_t>(a), static_cast<uint64_t>(n), 1 - 2 * (flips & 1));
    }
    DoubleWord difference = a - n;
    const DoubleWord smaller = 0 - static_cast<DoubleWord>(a < n);  // all ones when a < n
    flips ^= static_cast<int>(static_cast<uint64_t>(smaller) & static_cast<uint64_t>(a >> 1) &
                              static_cast<uint64_t>(n >> 1) & 1);
    const DoubleWord differ = (a ^ n) & smaller;
    a ^= differ;
    n ^= differ;
    difference = (difference ^ smaller) - smaller;
    a = difference;
    if (a == 0) return n == 1 ? 1 - 2 * (flips & 1) : 0;
    const int twos = TrailingZeros(a);
    a >>= twos;
    flips ^= twos & static_cast<int>(TwoFlipsSign(static_cast<uint64_t>(n)));
  }
}

// Invariants: n is odd, and a is odd at the top of the loop. Each round subtracts the smaller
// of the two from the larger, which leaves the symbol unchanged, keeping the smaller in n
// (quadratic reciprocity: a sign change when the two exchanged are both 3 mod 4), then halves a
// as often as it can (each halving multiplies by (2/n)). Which one is smaller, and whether the
// sign changes, go either way at random: masks and arithmetic decide them, not branches.
template <int N>
int JacobiOfNumbers(Words<N> a, Words<N> n) {
  if (IsZero(a)) return IsOne(n) ? 1 : 0;
  int flips = 0;  // sign changes, counted in the lowest bit
  const int first_twos = ShiftOutTwos(a);
  flips ^= first_twos & static_cast<int>(TwoFlipsSign(n[0]));
  while (true) {
    if (FitsTwoWords(a) && FitsTwoWords(n)) {
      return JacobiOfDoubleWords(LowTwoWords(a), LowTwoWords(n), flips);
    }
    Words<N> difference = a;
    const uint64_t smaller = 0 - Subtract(difference, n);  // all ones when a < n
    flips ^= static_cast<int>(smaller & (a[0] >> 1) & (n[0] >> 1) & 1);
    SwapUnderMask(a, n, smaller);
    NegateUnderMask(difference, smaller);
    a = difference;
    if (IsZero(a)) return IsOne(n) ? 1 - 2 * (flips & 1) : 0;
    const int twos = ShiftOutTwos(a);
    flips ^= twos & static_cast<int>(TwoFlipsSign(n[0]));
  }
}

template <int N>
std::optional<int> JacobiOfWidth(const BIGNUM* a_bn, const BIGNUM* n_bn) {
  Words<N> a;
  Words<N> n;
  if (!ToWords<N>(a_bn, &a) || !ToWords<N>(n_bn, &n)) return std::nullopt;
  return JacobiOfNumbers(a, n);
}

}  // namespace

int JacobiSymbol(const Words<4>& a, const Words<4>& n) { return JacobiOfNumbers(a, n); }

std::optional<int> JacobiSymbol(const BIGNUM* a, const BIGNUM* n) {
  if (BN_is_negative(a) || BN_is_negative(n) || !BN_is_odd(n)) return std::nullopt;
  const int bits = std::max(BN_num_bits(a), BN_num_bits(n));
  if (bits > kJacobiSymbolMaxBits) return std::nullopt;
  switch (fixed_words::WidthFor(bits)) {
    case 4:
      return JacobiOfWidth<4>(a, n);
    case 6:
      return JacobiOfWidth<6>(a, n);
    default:
      return JacobiOfWidth<fixed_words::kMaxWords>(a, n);
  }
}

}  // namespace blinders
