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
using fixed_words::FitsOneWord;
using fixed_words::IsOne;
using fixed_words::IsZero;
using fixed_words::ShiftOutTwos;
using fixed_words::Subtract;
using fixed_words::ToWords;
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

// Invariants: n is odd. Each round halves a as often as it can (each halving multiplies by
// (2/n)), puts the smaller odd number in n (quadratic reciprocity: a sign change when both are
// 3 mod 4) and subtracts it from the larger, which leaves the symbol unchanged.
template <int N>
int JacobiOfNumbers(Words<N> a, Words<N> n) {
  int sign = 1;
  while (true) {
    if (IsZero(a)) return IsOne(n) ? sign : 0;
    const int twos = ShiftOutTwos(a);
    if ((twos & 1) != 0 && TwoFlipsSign(n[0])) sign = -sign;
    if (FitsOneWord(a) && FitsOneWord(n)) return JacobiOfWords(a[0], n[0], sign);
    if (Compare(a, n) < 0) {
      std::swap(a, n);
      if ((a[0] & 3) == 3 && (n[0] & 3) == 3) sign = -sign;
    }
    Subtract(a, n);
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
