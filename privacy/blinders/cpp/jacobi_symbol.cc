#include "privacy/blinders/cpp/jacobi_symbol.h"

#include <openssl/bn.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

namespace blinders {
namespace {

constexpr int kMaxWords = kJacobiSymbolMaxBits / 64;

// A non-negative number as little-endian 64-bit words; `size` counts the words up to the highest
// non-zero one (0 for zero).
struct Words {
  std::array<uint64_t, kMaxWords> w{};
  int size = 0;

  void Trim() {
    while (size > 0 && w[size - 1] == 0) --size;
  }
  bool IsZero() const { return size == 0; }
  uint64_t Low() const { return w[0]; }
};

bool ToWords(const BIGNUM* bn, Words* out) {
  unsigned char bytes[kMaxWords * 8];
  if (BN_is_negative(bn) || BN_num_bits(bn) > kJacobiSymbolMaxBits ||
      BN_bn2lebinpad(bn, bytes, sizeof(bytes)) < 0) {
    return false;
  }
  for (int i = 0; i < kMaxWords; ++i) {
    uint64_t word = 0;
    for (int j = 7; j >= 0; --j) word = (word << 8) | bytes[i * 8 + j];
    out->w[i] = word;
  }
  out->size = kMaxWords;
  out->Trim();
  return true;
}

bool Less(const Words& a, const Words& b) {
  if (a.size != b.size) return a.size < b.size;
  for (int i = a.size - 1; i >= 0; --i) {
    if (a.w[i] != b.w[i]) return a.w[i] < b.w[i];
  }
  return false;
}

// a -= b, for a >= b.
void Subtract(Words& a, const Words& b) {
  uint64_t borrow = 0;
  for (int i = 0; i < a.size; ++i) {
    const uint64_t bi = i < b.size ? b.w[i] : 0;
    const uint64_t difference = a.w[i] - bi;
    const uint64_t result = difference - borrow;
    borrow = (a.w[i] < bi) | (difference < borrow);
    a.w[i] = result;
  }
  a.Trim();
}

// Removes the factors 2 of a non-zero a; returns how many there were.
int RemoveTwos(Words& a) {
  int zero_words = 0;
  while (a.w[zero_words] == 0) ++zero_words;
  const int bits = std::countr_zero(a.w[zero_words]);
  if (zero_words > 0) {
    for (int i = 0; i + zero_words < a.size; ++i) a.w[i] = a.w[i + zero_words];
    for (int i = a.size - zero_words; i < a.size; ++i) a.w[i] = 0;
    a.size -= zero_words;
  }
  if (bits > 0) {
    for (int i = 0; i < a.size; ++i) {
      const uint64_t high = i + 1 < a.size ? a.w[i + 1] << (64 - bits) : 0;
      a.w[i] = (a.w[i] >> bits) | high;
    }
    a.Trim();
  }
  return zero_words * 64 + bits;
}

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

}  // namespace

std::optional<int> JacobiSymbol(const BIGNUM* a_bn, const BIGNUM* n_bn) {
  Words a;
  Words n;
  if (!ToWords(a_bn, &a) || !ToWords(n_bn, &n) || n.IsZero() || (n.Low() & 1) == 0) {
    return std::nullopt;
  }
  // Invariants: n is odd. Each round halves a as often as it can (each halving multiplies by
  // (2/n)), puts the smaller odd number in n (quadratic reciprocity: a sign change when both
  // are 3 mod 4) and subtracts it from the larger, which leaves the symbol unchanged.
  int sign = 1;
  while (true) {
    if (a.IsZero()) return (n.size == 1 && n.Low() == 1) ? sign : 0;
    const int twos = RemoveTwos(a);
    if ((twos & 1) != 0 && TwoFlipsSign(n.Low())) sign = -sign;
    if (a.size == 1 && n.size == 1) return JacobiOfWords(a.Low(), n.Low(), sign);
    if (Less(a, n)) {
      std::swap(a, n);
      if ((a.Low() & 3) == 3 && (n.Low() & 3) == 3) sign = -sign;
    }
    Subtract(a, n);
  }
}

}  // namespace blinders
