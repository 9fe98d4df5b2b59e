#include "privacy/blinders/cpp/p256_field.h"

#include <openssl/bn.h>

#include <cstdint>

#include "privacy/blinders/cpp/fixed_words.h"
#include "privacy/blinders/cpp/jacobi_symbol.h"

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
// 3 and the curve's b in Montgomery form (3·R mod p, b·R mod p): the curve is y² = x³ - 3x + b.
constexpr Element kThreeMontgomery = {{0x0000000000000003, 0xfffffffd00000000, 0xffffffffffffffff,
                                       0x00000002fffffffc}};
constexpr Element kBMontgomery = {{0xd89cdf6229c4bddf, 0xacf005cd78843090, 0xe5a220abf7212ed6,
                                   0xdc30061d04874834}};
constexpr Element kOne = {{1, 0, 0, 0}};

using u128 = fixed_words::DoubleWord;

// (carry, out) = x + y·z + carry: fits in two words, as (2^64 - 1)² + 2·(2^64 - 1) = 2^128 - 1.
inline uint64_t MultiplyAccumulate(uint64_t x, uint64_t y, uint64_t z, uint64_t& carry) {
  const u128 t = static_cast<u128>(y) * z + x + carry;
  carry = static_cast<uint64_t>(t >> 64);
  return static_cast<uint64_t>(t);
}

// (carry, out) = x + y + carry, the carry in and out 0 or 1.
inline uint64_t AddWithCarry(uint64_t x, uint64_t y, uint64_t& carry) {
  const u128 t = static_cast<u128>(x) + y + carry;
  carry = static_cast<uint64_t>(t >> 64);
  return static_cast<uint64_t>(t);
}

// One word of b into the running Montgomery product t (five words, below 2p):
// t = (t + a·b_i + m·p) / 2^64, with m the low word of t + a·b_i, which the multiple m·p clears
// (p ≡ -1 mod 2^64). P-256's prime makes m·p cheap: m·p[0] plus the low word m is m·2^64, so
// the next word takes m·p[1] + m = m·2^32, p[2] is zero, and only m·p[3] needs a product.
inline void PortableMultiplyStep(const Element& a, uint64_t b_i, uint64_t& t0, uint64_t& t1,
                                 uint64_t& t2, uint64_t& t3, uint64_t& t4) {
  uint64_t carry = 0;
  t0 = MultiplyAccumulate(t0, a[0], b_i, carry);
  t1 = MultiplyAccumulate(t1, a[1], b_i, carry);
  t2 = MultiplyAccumulate(t2, a[2], b_i, carry);
  t3 = MultiplyAccumulate(t3, a[3], b_i, carry);
  const uint64_t zero = 0;
  t4 = AddWithCarry(t4, zero, carry);
  const uint64_t t5 = carry;
  const uint64_t m = t0;
  carry = 0;
  t0 = AddWithCarry(t1, m << 32, carry);
  t1 = AddWithCarry(t2, m >> 32, carry);
  uint64_t high = 0;
  const uint64_t low = MultiplyAccumulate(0, m, kPrime[3], high);
  t2 = AddWithCarry(t3, low, carry);
  t3 = AddWithCarry(t4, high, carry);
  t4 = t5 + carry;
}

#if defined(__x86_64__)
// The same step with the processor's carry flag: the compiler's code for the two-word sums costs
// about three times the instructions.
inline void ProcessorMultiplyStep(const Element& a, uint64_t b_i, uint64_t& t0, uint64_t& t1,
                                  uint64_t& t2, uint64_t& t3, uint64_t& t4) {
  uint64_t t5;
  uint64_t carry;
  asm("movq 0(%[a]), %%rax\n\t"
      "mulq %[b]\n\t"
      "addq %%rax, %[t0]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[carry]\n\t"
      "movq 8(%[a]), %%rax\n\t"
      "mulq %[b]\n\t"
      "addq %[carry], %%rax\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[t1]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[carry]\n\t"
      "movq 16(%[a]), %%rax\n\t"
      "mulq %[b]\n\t"
      "addq %[carry], %%rax\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[t2]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[carry]\n\t"
      "movq 24(%[a]), %%rax\n\t"
      "mulq %[b]\n\t"
      "addq %[carry], %%rax\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[t3]\n\t"
      "adcq $0, %%rdx\n\t"
      "xorl %k[t5], %k[t5]\n\t"
      "addq %%rdx, %[t4]\n\t"
      "adcq $0, %[t5]\n\t"
      // m = t0: m·p[3] first (a product changes the flags), then the chain of sums.
      "movabsq $0xffffffff00000001, %%rax\n\t"
      "mulq %[t0]\n\t"
      "movq %[t0], %[carry]\n\t"
      "shlq $32, %[carry]\n\t"
      "shrq $32, %[t0]\n\t"
      "addq %[carry], %[t1]\n\t"
      "adcq %[t0], %[t2]\n\t"
      "adcq %%rax, %[t3]\n\t"
      "adcq %%rdx, %[t4]\n\t"
      "adcq $0, %[t5]\n\t"
      : [t0] "+&r"(t0), [t1] "+&r"(t1), [t2] "+&r"(t2), [t3] "+&r"(t3), [t4] "+&r"(t4),
        [t5] "=&r"(t5), [carry] "=&r"(carry)
      : [a] "r"(a.w), [b] "r"(b_i), "m"(a.w)
      : "rax", "rdx", "cc");
  t0 = t1;
  t1 = t2;
  t2 = t3;
  t3 = t4;
  t4 = t5;
}
constexpr bool kProcessorArithmetic = true;
#else
constexpr bool kProcessorArithmetic = false;
#endif

template <bool kPortable>
inline void MultiplyStep(const Element& a, uint64_t b_i, uint64_t& t0, uint64_t& t1, uint64_t& t2,
                         uint64_t& t3, uint64_t& t4) {
#if defined(__x86_64__)
  if constexpr (!kPortable) {
    ProcessorMultiplyStep(a, b_i, t0, t1, t2, t3, t4);
    return;
  }
#endif
  PortableMultiplyStep(a, b_i, t0, t1, t2, t3, t4);
}

// t (five words, below 2p) reduced into [0, p): t - p, kept unless it went below zero, chosen by
// a mask rather than a branch.
inline Element ReduceOnce(uint64_t t0, uint64_t t1, uint64_t t2, uint64_t t3, uint64_t t4) {
  uint64_t borrow = 0;
  const auto subtract = [&borrow](uint64_t x, uint64_t y) {
    const u128 d = static_cast<u128>(x) - y - borrow;
    borrow = static_cast<uint64_t>(d >> 64) & 1;
    return static_cast<uint64_t>(d);
  };
  const uint64_t d0 = subtract(t0, kPrime[0]);
  const uint64_t d1 = subtract(t1, kPrime[1]);
  const uint64_t d2 = subtract(t2, kPrime[2]);
  const uint64_t d3 = subtract(t3, kPrime[3]);
  // Below zero exactly when the fifth word cannot pay the borrow.
  const uint64_t keep_t = 0 - (borrow & (t4 ^ 1) & 1);
  return {{(t0 & keep_t) | (d0 & ~keep_t), (t1 & keep_t) | (d1 & ~keep_t),
           (t2 & keep_t) | (d2 & ~keep_t), (t3 & keep_t) | (d3 & ~keep_t)}};
}

// a·b·R⁻¹ mod p for a, b in [0, p): Montgomery multiplication one word of b at a time. The
// running product stays below 2p, and one subtraction brings it into [0, p). The same operations
// run whatever the numbers.
template <bool kPortable>
Element MontgomeryMultiply(const Element& a, const Element& b) {
  uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0;
  MultiplyStep<kPortable>(a, b[0], t0, t1, t2, t3, t4);
  MultiplyStep<kPortable>(a, b[1], t0, t1, t2, t3, t4);
  MultiplyStep<kPortable>(a, b[2], t0, t1, t2, t3, t4);
  MultiplyStep<kPortable>(a, b[3], t0, t1, t2, t3, t4);
  return ReduceOnce(t0, t1, t2, t3, t4);
}

#if defined(__x86_64__)
// a²·R⁻¹ mod p on the processor's carry flag, for the long runs of squarings of the root: the
// square in eight words from ten products (each product a[i]·a[j] of different words once, the
// sum doubled, the four squares added), then four reduction steps as MultiplyStep's, each adding
// the multiple m·p of the lowest remaining word m that clears it, then ReduceOnce's subtraction
// with a conditional move. The reduced square stays below 2p (the square is below p², and the
// multiples add less than p·2^256), so one subtraction of p brings it into [0, p). Squarings run
// in long chains, each waiting on the one before, so what counts is the latency of one.
Element ProcessorSquare(const Element& a) {
  // The words go in registers: loading them from memory right after the previous squaring of a
  // chain stored them would add the store's latency to every squaring. a0's register carries
  // sums once a0 has been squared, so that the whole fits in the registers a frame pointer
  // leaves.
  uint64_t a0 = a[0];
  const uint64_t a1 = a[1], a2 = a[2], a3 = a[3];
  uint64_t r0, r1, r2, r3, r4, r5, r6, r7;
  asm(// The products of different words: r1..r7.
      "movq %[a0], %%rax\n\t"
      "mulq %[a1]\n\t"
      "movq %%rax, %[r1]\n\t"
      "movq %%rdx, %[r2]\n\t"
      "movq %[a0], %%rax\n\t"
      "mulq %[a2]\n\t"
      "addq %%rax, %[r2]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[r3]\n\t"
      "movq %[a0], %%rax\n\t"
      "mulq %[a3]\n\t"
      "addq %%rax, %[r3]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[r4]\n\t"
      "movq %[a1], %%rax\n\t"
      "mulq %[a2]\n\t"
      "addq %%rax, %[r3]\n\t"
      "adcq %%rdx, %[r4]\n\t"
      "movq $0, %[r5]\n\t"
      "adcq $0, %[r5]\n\t"
      "movq %[a1], %%rax\n\t"
      "mulq %[a3]\n\t"
      "addq %%rax, %[r4]\n\t"
      "adcq %%rdx, %[r5]\n\t"
      "movq $0, %[r6]\n\t"
      "adcq $0, %[r6]\n\t"
      "movq %[a2], %%rax\n\t"
      "mulq %[a3]\n\t"
      "addq %%rax, %[r5]\n\t"
      "adcq %%rdx, %[r6]\n\t"
      "movq $0, %[r7]\n\t"
      "adcq $0, %[r7]\n\t"
      // Doubled (their sum is below 2^511).
      "addq %[r1], %[r1]\n\t"
      "adcq %[r2], %[r2]\n\t"
      "adcq %[r3], %[r3]\n\t"
      "adcq %[r4], %[r4]\n\t"
      "adcq %[r5], %[r5]\n\t"
      "adcq %[r6], %[r6]\n\t"
      "adcq %[r7], %[r7]\n\t"
      // The squares of the words, each carry kept in a0's register across the next product.
      "movq %[a0], %%rax\n\t"
      "mulq %%rax\n\t"
      "movq %%rax, %[r0]\n\t"
      "movq %%rdx, %[a0]\n\t"
      "movq %[a1], %%rax\n\t"
      "mulq %%rax\n\t"
      "addq %[a0], %[r1]\n\t"
      "adcq %%rax, %[r2]\n\t"
      "adcq %%rdx, %[r3]\n\t"
      "movq $0, %[a0]\n\t"
      "adcq $0, %[a0]\n\t"
      "movq %[a2], %%rax\n\t"
      "mulq %%rax\n\t"
      "addq %[a0], %%rax\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[r4]\n\t"
      "adcq %%rdx, %[r5]\n\t"
      "movq $0, %[a0]\n\t"
      "adcq $0, %[a0]\n\t"
      "movq %[a3], %%rax\n\t"
      "mulq %%rax\n\t"
      "addq %[a0], %%rax\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[r6]\n\t"
      "adcq %%rdx, %[r7]\n\t"
      // Reduction, m = r0: m·p[3] in rdx:rax, m·2^32 as (m >> 32):(m << 32). r0 then holds the
      // ninth word.
      "movabsq $0xffffffff00000001, %%rax\n\t"
      "mulq %[r0]\n\t"
      "movq %[r0], %[a0]\n\t"
      "shlq $32, %[a0]\n\t"
      "shrq $32, %[r0]\n\t"
      "addq %[a0], %[r1]\n\t"
      "adcq %[r0], %[r2]\n\t"
      "adcq %%rax, %[r3]\n\t"
      "adcq %%rdx, %[r4]\n\t"
      "adcq $0, %[r5]\n\t"
      "adcq $0, %[r6]\n\t"
      "adcq $0, %[r7]\n\t"
      "movq $0, %[r0]\n\t"
      "adcq $0, %[r0]\n\t"
      // m = r1.
      "movabsq $0xffffffff00000001, %%rax\n\t"
      "mulq %[r1]\n\t"
      "movq %[r1], %[a0]\n\t"
      "shlq $32, %[a0]\n\t"
      "shrq $32, %[r1]\n\t"
      "addq %[a0], %[r2]\n\t"
      "adcq %[r1], %[r3]\n\t"
      "adcq %%rax, %[r4]\n\t"
      "adcq %%rdx, %[r5]\n\t"
      "adcq $0, %[r6]\n\t"
      "adcq $0, %[r7]\n\t"
      "adcq $0, %[r0]\n\t"
      // m = r2.
      "movabsq $0xffffffff00000001, %%rax\n\t"
      "mulq %[r2]\n\t"
      "movq %[r2], %[a0]\n\t"
      "shlq $32, %[a0]\n\t"
      "shrq $32, %[r2]\n\t"
      "addq %[a0], %[r3]\n\t"
      "adcq %[r2], %[r4]\n\t"
      "adcq %%rax, %[r5]\n\t"
      "adcq %%rdx, %[r6]\n\t"
      "adcq $0, %[r7]\n\t"
      "adcq $0, %[r0]\n\t"
      // m = r3.
      "movabsq $0xffffffff00000001, %%rax\n\t"
      "mulq %[r3]\n\t"
      "movq %[r3], %[a0]\n\t"
      "shlq $32, %[a0]\n\t"
      "shrq $32, %[r3]\n\t"
      "addq %[a0], %[r4]\n\t"
      "adcq %[r3], %[r5]\n\t"
      "adcq %%rax, %[r6]\n\t"
      "adcq %%rdx, %[r7]\n\t"
      "adcq $0, %[r0]\n\t"
      // The result (r4..r7, r0 on top) is below 2p: minus p where that does not go below zero.
      "movq %[r4], %[r1]\n\t"
      "movq %[r5], %[r2]\n\t"
      "movq %[r6], %[r3]\n\t"
      "movq %[r7], %[a0]\n\t"
      "movl $0xffffffff, %%eax\n\t"
      "movabsq $0xffffffff00000001, %%rdx\n\t"
      "subq $-1, %[r1]\n\t"
      "sbbq %%rax, %[r2]\n\t"
      "sbbq $0, %[r3]\n\t"
      "sbbq %%rdx, %[a0]\n\t"
      "sbbq $0, %[r0]\n\t"
      "cmovncq %[r1], %[r4]\n\t"
      "cmovncq %[r2], %[r5]\n\t"
      "cmovncq %[r3], %[r6]\n\t"
      "cmovncq %[a0], %[r7]\n\t"
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4),
        [r5] "=&r"(r5), [r6] "=&r"(r6), [r7] "=&r"(r7), [a0] "+&r"(a0)
      : [a1] "r"(a1), [a2] "r"(a2), [a3] "r"(a3)
      : "rax", "rdx", "cc");
  return {{r4, r5, r6, r7}};
}
#endif

// a²·R⁻¹ mod p for a in [0, p).
template <bool kPortable>
Element Square(const Element& a) {
#if defined(__x86_64__)
  if constexpr (!kPortable) return ProcessorSquare(a);
#endif
  return MontgomeryMultiply<kPortable>(a, a);
}

template <bool kPortable>
Element SquareTimes(Element a, int times) {
  for (int i = 0; i < times; ++i) a = Square<kPortable>(a);
  return a;
}

// x^((p+1)/4) in Montgomery form. The exponent is 2^254 - 2^222 + 2^190 + 2^94: 32 one bits
// (253 down to 222), then bits 190 and 94, that is ((((2^32 - 1)·2^32 + 1)·2^96) + 1)·2^94. The
// run of ones comes from x^(2^k - 1) for k = 2, 4, 8, 16, 32, each from the one before.
template <bool kPortable>
Element PowerForRoot(const Element& x) {
  constexpr auto multiply = MontgomeryMultiply<kPortable>;
  constexpr auto square_times = SquareTimes<kPortable>;
  const Element x2 = multiply(square_times(x, 1), x);      // 2^2 - 1
  const Element x4 = multiply(square_times(x2, 2), x2);    // 2^4 - 1
  const Element x8 = multiply(square_times(x4, 4), x4);    // 2^8 - 1
  const Element x16 = multiply(square_times(x8, 8), x8);   // 2^16 - 1
  const Element x32 = multiply(square_times(x16, 16), x16);  // 2^32 - 1
  Element t = multiply(square_times(x32, 32), x);
  t = multiply(square_times(t, 96), x);
  return square_times(t, 94);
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

template <bool kPortable>
bool SquareRootWith(const BIGNUM* y2, BIGNUM* root) {
  Element value;
  if (!ToWords<4>(y2, &value) || !BelowPrime(value)) return false;
  const Element montgomery = MontgomeryMultiply<kPortable>(value, kRSquared);
  const Element candidate = PowerForRoot<kPortable>(montgomery);
  const bool is_square = Equal(Square<kPortable>(candidate), montgomery);
  const Element one = {{1, 0, 0, 0}};
  if (!FromWords<4>(MontgomeryMultiply<kPortable>(candidate, one), root)) return false;
  return is_square;
}

// 32 big-endian bytes as words, and back.
Element FromBigEndian(const unsigned char* bytes) {
  Element out;
  for (int i = 0; i < 4; ++i) {
    uint64_t word = 0;
    for (int j = 0; j < 8; ++j) word = (word << 8) | bytes[(3 - i) * 8 + j];
    out[i] = word;
  }
  return out;
}

void ToBigEndian(const Element& a, unsigned char* bytes) {
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 8; ++j) bytes[(3 - i) * 8 + j] = static_cast<unsigned char>(a[i] >> (56 - 8 * j));
  }
}

// (a + b) mod p for a, b in [0, p): the sum is below 2p, and ReduceOnce brings it into [0, p).
Element AddModPrime(const Element& a, const Element& b) {
  uint64_t carry = 0;
  const uint64_t s0 = AddWithCarry(a[0], b[0], carry);
  const uint64_t s1 = AddWithCarry(a[1], b[1], carry);
  const uint64_t s2 = AddWithCarry(a[2], b[2], carry);
  const uint64_t s3 = AddWithCarry(a[3], b[3], carry);
  return ReduceOnce(s0, s1, s2, s3, carry);
}

// (a - b) mod p for a, b in [0, p): p added back under a mask when the difference went below zero.
Element SubtractModPrime(const Element& a, const Element& b) {
  Element difference = a;
  const uint64_t mask = 0 - fixed_words::Subtract(difference, b);
  Element back = {{kPrime[0] & mask, kPrime[1] & mask, kPrime[2] & mask, kPrime[3] & mask}};
  fixed_words::Add(difference, back);
  return difference;
}

// (x³ - 3x + b)·R mod p for x in [0, p): (x² - 3)·x + b in Montgomery form.
template <bool kPortable>
Element CurveRightSideMontgomery(const Element& x) {
  const Element x_montgomery = MontgomeryMultiply<kPortable>(x, kRSquared);
  const Element square_minus_three =
      SubtractModPrime(Square<kPortable>(x_montgomery), kThreeMontgomery);
  return AddModPrime(MontgomeryMultiply<kPortable>(square_minus_three, x_montgomery), kBMontgomery);
}

// The root of y2 (in Montgomery form, with y2 non-zero) in [0, p), when y2 is a square: the power
// y2^((p+1)/4), which squares back to y2 exactly for the squares.
template <bool kPortable>
bool RootOfMontgomery(const Element& y2_montgomery, Element* root) {
  const Element root_montgomery = PowerForRoot<kPortable>(y2_montgomery);
  if (!Equal(Square<kPortable>(root_montgomery), y2_montgomery)) return false;
  *root = MontgomeryMultiply<kPortable>(root_montgomery, kOne);
  return true;
}

// p - a for a in (0, p): the root of the other parity.
Element Negate(const Element& a) {
  Element negated = kPrime;
  fixed_words::Subtract(negated, a);
  return negated;
}

template <bool kPortable>
bool CandidatePointWith(const unsigned char oracle[64], unsigned char x_out[32],
                        unsigned char y_out[32]) {
  // r = high·2^256 + low. Each half is below 2^256 < 2p, so one subtraction brings it into
  // [0, p); then high·2^256 mod p is the Montgomery product of high and R² (R = 2^256).
  const Element high_words = FromBigEndian(oracle);
  const Element high = ReduceOnce(high_words[0], high_words[1], high_words[2], high_words[3], 0);
  const Element low_words = FromBigEndian(oracle + 32);
  const Element low = ReduceOnce(low_words[0], low_words[1], low_words[2], low_words[3], 0);
  const Element x = AddModPrime(MontgomeryMultiply<kPortable>(high, kRSquared), low);
  ToBigEndian(x, x_out);
  const Element y2_montgomery = CurveRightSideMontgomery<kPortable>(x);
  const Element y2 = MontgomeryMultiply<kPortable>(y2_montgomery, kOne);
  // Zero has the root zero, but a point with y = 0 is not one this hashing may produce. About
  // half of the other candidates are not squares: the Jacobi symbol (the Legendre symbol, as p is
  // prime) tells them apart for a fraction of the root's cost, so only a square pays for a root.
  Element root;
  if (fixed_words::IsZero(y2) || JacobiSymbol(y2, kPrime) != 1 ||
      !RootOfMontgomery<kPortable>(y2_montgomery, &root)) {
    return false;
  }
  // Of the two roots y and p - y (one even, one odd, as p is odd and y is not zero), the even one.
  if ((root[0] & 1) != 0) root = Negate(root);
  ToBigEndian(root, y_out);
  return true;
}

template <bool kPortable>
bool DecompressYWith(const unsigned char x_bytes[32], bool odd, unsigned char y_out[32]) {
  const Element x = FromBigEndian(x_bytes);
  if (!BelowPrime(x)) return false;
  // An answer's point is on the curve, so its x has a root: the root itself tells (no symbol
  // first, which would only add to it).
  const Element y2_montgomery = CurveRightSideMontgomery<kPortable>(x);
  Element root;
  if (!RootOfMontgomery<kPortable>(y2_montgomery, &root) || fixed_words::IsZero(root)) return false;
  if (((root[0] & 1) != 0) != odd) root = Negate(root);
  ToBigEndian(root, y_out);
  return true;
}

}  // namespace

bool CandidatePoint(const unsigned char oracle[64], unsigned char x[32], unsigned char y[32]) {
  return CandidatePointWith<false>(oracle, x, y);
}

bool PortableCandidatePoint(const unsigned char oracle[64], unsigned char x[32],
                            unsigned char y[32]) {
  return CandidatePointWith<true>(oracle, x, y);
}

bool DecompressY(const unsigned char x[32], bool odd, unsigned char y[32]) {
  return DecompressYWith<false>(x, odd, y);
}

bool PortableDecompressY(const unsigned char x[32], bool odd, unsigned char y[32]) {
  return DecompressYWith<true>(x, odd, y);
}

bool IsFieldPrime(const BIGNUM* p) {
  Element words;
  return ToWords<4>(p, &words) && Equal(words, kPrime);
}

bool SquareRoot(const BIGNUM* y2, BIGNUM* root) { return SquareRootWith<false>(y2, root); }

bool PortableSquareRoot(const BIGNUM* y2, BIGNUM* root) { return SquareRootWith<true>(y2, root); }

bool UsesProcessorArithmetic() { return kProcessorArithmetic; }

}  // namespace blinders::p256_field
