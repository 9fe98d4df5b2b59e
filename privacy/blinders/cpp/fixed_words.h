// Unsigned numbers of a fixed count of 64-bit words, for the binary algorithms on numbers of a
// curve's size (the modular inverse and the Jacobi symbol). The width is a compile-time constant,
// so that every loop unrolls; callers pick the narrowest width their numbers fit.
#ifndef PRIVACY_BLINDERS_CPP_FIXED_WORDS_H_
#define PRIVACY_BLINDERS_CPP_FIXED_WORDS_H_

#include <openssl/bn.h>

#include <bit>
#include <cstdint>

namespace blinders::fixed_words {

// The widest numbers handled: 576 bits, enough for every prime curve libcrypto names.
inline constexpr int kMaxWords = 9;

// The word count for numbers of `bits` bits: 4 (P-256), 6 (P-384) or kMaxWords.
constexpr int WidthFor(int bits) { return bits <= 256 ? 4 : bits <= 384 ? 6 : kMaxWords; }

// A number as N little-endian 64-bit words.
template <int N>
struct Words {
  uint64_t& operator[](int i) { return w[i]; }
  const uint64_t& operator[](int i) const { return w[i]; }
  uint64_t w[N] = {};
};

// A non-negative number that fits in N words.
template <int N>
bool ToWords(const BIGNUM* bn, Words<N>* out) {
  unsigned char bytes[N * 8];
  if (BN_is_negative(bn) || BN_num_bytes(bn) > N * 8 || BN_bn2lebinpad(bn, bytes, N * 8) < 0) {
    return false;
  }
  for (int i = 0; i < N; ++i) {
    uint64_t word = 0;
    for (int j = 7; j >= 0; --j) word = (word << 8) | bytes[i * 8 + j];
    (*out)[i] = word;
  }
  return true;
}

// Whether every word of a from word `from` up is zero: a fits in its `from` lowest words.
template <int N>
bool FitsWords(const Words<N>& a, int from) {
  uint64_t high = 0;
  for (int i = from; i < N; ++i) high |= a[i];
  return high == 0;
}

template <int N>
bool IsZero(const Words<N>& a) {
  return FitsWords(a, 0);
}

template <int N>
bool IsOne(const Words<N>& a) {
  return FitsWords(a, 1) && a[0] == 1;
}

// -1 when a < b, 0 when equal, 1 when a > b.
template <int N>
int Compare(const Words<N>& a, const Words<N>& b) {
  for (int i = N - 1; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// a += b; answers the carry out of the top word.
template <int N>
uint64_t Add(Words<N>& a, const Words<N>& b) {
  uint64_t carry = 0;
  for (int i = 0; i < N; ++i) {
    const unsigned __int128 sum = static_cast<unsigned __int128>(a[i]) + b[i] + carry;
    a[i] = static_cast<uint64_t>(sum);
    carry = static_cast<uint64_t>(sum >> 64);
  }
  return carry;
}

// a -= b; answers the borrow out of the top word.
template <int N>
uint64_t Subtract(Words<N>& a, const Words<N>& b) {
  uint64_t borrow = 0;
  for (int i = 0; i < N; ++i) {
    const unsigned __int128 difference =
        static_cast<unsigned __int128>(a[i]) - b[i] - borrow;
    a[i] = static_cast<uint64_t>(difference);
    borrow = static_cast<uint64_t>(difference >> 64) & 1;
  }
  return borrow;
}

// Swaps a and b where mask is all ones; leaves them where it is zero.
template <int N>
void SwapUnderMask(Words<N>& a, Words<N>& b, uint64_t mask) {
  for (int i = 0; i < N; ++i) {
    const uint64_t differ = (a[i] ^ b[i]) & mask;
    a[i] ^= differ;
    b[i] ^= differ;
  }
}

// a = -a (two's complement) where mask is all ones; unchanged where it is zero.
template <int N>
void NegateUnderMask(Words<N>& a, uint64_t mask) {
  uint64_t carry = mask & 1;
  for (int i = 0; i < N; ++i) {
    const unsigned __int128 sum = static_cast<unsigned __int128>(a[i] ^ mask) + carry;
    a[i] = static_cast<uint64_t>(sum);
    carry = static_cast<uint64_t>(sum >> 64);
  }
}

// Shifts the non-zero a right past its trailing zero bits; answers how many went.
template <int N>
int ShiftOutTwos(Words<N>& a) {
  int shift = 0;
  while (a[0] == 0) {  // whole zero words: a non-zero number has a set bit in a higher one
    for (int i = 0; i < N - 1; ++i) a[i] = a[i + 1];
    a[N - 1] = 0;
    shift += 64;
  }
  const int bits = std::countr_zero(a[0]);
  if (bits > 0) {
    for (int i = 0; i < N - 1; ++i) a[i] = (a[i] >> bits) | (a[i + 1] << (64 - bits));
    a[N - 1] >>= bits;
  }
  return shift + bits;
}

// Whether a fits in its lowest word.
template <int N>
bool FitsOneWord(const Words<N>& a) {
  return FitsWords(a, 1);
}

// Two words as one integer, for the last stretch of the binary algorithms, once their numbers
// fit in two words.
using DoubleWord = unsigned __int128;

// Whether a fits in its two lowest words.
template <int N>
bool FitsTwoWords(const Words<N>& a) {
  return FitsWords(a, 2);
}

// The two lowest words of a.
template <int N>
DoubleWord LowTwoWords(const Words<N>& a) {
  return (static_cast<DoubleWord>(a[1]) << 64) | a[0];
}

// The trailing zero bits of a non-zero a.
inline int TrailingZeros(DoubleWord a) {
  const auto low = static_cast<uint64_t>(a);
  return low != 0 ? std::countr_zero(low) : 64 + std::countr_zero(static_cast<uint64_t>(a >> 64));
}

// The number in `a`, into a libcrypto number; false when libcrypto cannot store it.
template <int N>
bool FromWords(const Words<N>& a, BIGNUM* out) {
  unsigned char bytes[N * 8];
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < 8; ++j) bytes[i * 8 + j] = static_cast<unsigned char>(a[i] >> (8 * j));
  }
  return BN_lebin2bn(bytes, N * 8, out) != nullptr;
}

}  // namespace blinders::fixed_words

#endif  // PRIVACY_BLINDERS_CPP_FIXED_WORDS_H_
