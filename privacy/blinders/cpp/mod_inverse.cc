#include "privacy/blinders/cpp/mod_inverse.h"

#include <openssl/bn.h>

#include <array>
#include <cstdint>

namespace blinders {
namespace {

constexpr int kMaxWords = kModInverseMaxBits / 64;

using Words = std::array<uint64_t, kMaxWords>;

// The first `size` little-endian words of a non-negative number that fits in them.
bool ToWords(const BIGNUM* bn, int size, Words* out) {
  unsigned char bytes[kMaxWords * 8];
  if (BN_is_negative(bn) || BN_num_bytes(bn) > size * 8 ||
      BN_bn2lebinpad(bn, bytes, size * 8) < 0) {
    return false;
  }
  out->fill(0);
  for (int i = 0; i < size; ++i) {
    uint64_t word = 0;
    for (int j = 7; j >= 0; --j) word = (word << 8) | bytes[i * 8 + j];
    (*out)[i] = word;
  }
  return true;
}

bool IsZero(const Words& a, int size) {
  uint64_t any = 0;
  for (int i = 0; i < size; ++i) any |= a[i];
  return any == 0;
}

bool IsOne(const Words& a, int size) {
  uint64_t high = 0;
  for (int i = 1; i < size; ++i) high |= a[i];
  return high == 0 && a[0] == 1;
}

bool Less(const Words& a, const Words& b, int size) {
  for (int i = size - 1; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

// a >>= 1, with `top` shifted in as the new highest bit.
void ShiftRight1(Words& a, int size, uint64_t top) {
  for (int i = 0; i < size - 1; ++i) a[i] = (a[i] >> 1) | (a[i + 1] << 63);
  a[size - 1] = (a[size - 1] >> 1) | (top << 63);
}

// a += b; answers the carry out of the top word.
uint64_t Add(Words& a, const Words& b, int size) {
  uint64_t carry = 0;
  for (int i = 0; i < size; ++i) {
    const unsigned __int128 sum = static_cast<unsigned __int128>(a[i]) + b[i] + carry;
    a[i] = static_cast<uint64_t>(sum);
    carry = static_cast<uint64_t>(sum >> 64);
  }
  return carry;
}

// a -= b; answers the borrow out of the top word.
uint64_t Subtract(Words& a, const Words& b, int size) {
  uint64_t borrow = 0;
  for (int i = 0; i < size; ++i) {
    const uint64_t bi = b[i];
    const uint64_t difference = a[i] - bi;
    const uint64_t next_borrow = (a[i] < bi) | (difference < borrow);
    a[i] = difference - borrow;
    borrow = next_borrow;
  }
  return borrow;
}

// x / 2 mod m, for x in [0, m) and m odd: x is even, or x + m is.
void HalveMod(Words& x, const Words& m, int size) {
  if ((x[0] & 1) == 0) {
    ShiftRight1(x, size, 0);
    return;
  }
  const uint64_t carry = Add(x, m, size);
  ShiftRight1(x, size, carry);
}

// x - y mod m, for x and y in [0, m).
void SubtractMod(Words& x, const Words& y, const Words& m, int size) {
  if (Subtract(x, y, size) != 0) Add(x, m, size);
}

}  // namespace

bool ModInverseOdd(const BIGNUM* a_bn, const BIGNUM* m_bn, BIGNUM* out) {
  const int bits = BN_num_bits(m_bn);
  if (bits > kModInverseMaxBits || !BN_is_odd(m_bn) || BN_is_one(m_bn)) return false;
  const int size = (bits + 63) / 64;
  Words m;
  Words u;
  if (!ToWords(m_bn, size, &m) || !ToWords(a_bn, size, &u) || IsZero(u, size) ||
      !Less(u, m, size)) {
    return false;
  }
  // Invariants: x1·a ≡ u and x2·a ≡ v (mod m), with x1 and x2 in [0, m) and gcd(u, v) =
  // gcd(a, m). Halving u or v halves its x mod m; subtracting the smaller from the larger keeps
  // both. Each step shortens u or v, until one of them is 1 (its x is the inverse) or, for a
  // common factor, u reaches 0.
  Words v = m;
  Words x1{};
  Words x2{};
  x1[0] = 1;
  while (!IsOne(u, size) && !IsOne(v, size)) {
    if (IsZero(u, size)) return false;  // gcd(a, m) = v > 1
    while ((u[0] & 1) == 0) {
      ShiftRight1(u, size, 0);
      HalveMod(x1, m, size);
    }
    while ((v[0] & 1) == 0) {
      ShiftRight1(v, size, 0);
      HalveMod(x2, m, size);
    }
    if (Less(u, v, size)) {
      Subtract(v, u, size);
      SubtractMod(x2, x1, m, size);
    } else {
      Subtract(u, v, size);
      SubtractMod(x1, x2, m, size);
    }
  }
  const Words& inverse = IsOne(u, size) ? x1 : x2;
  unsigned char bytes[kMaxWords * 8];
  for (int i = 0; i < size; ++i) {
    for (int j = 0; j < 8; ++j) bytes[i * 8 + j] = static_cast<unsigned char>(inverse[i] >> (8 * j));
  }
  return BN_lebin2bn(bytes, size * 8, out) != nullptr;
}

}  // namespace blinders
