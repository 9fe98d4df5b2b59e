/*
 * Arbitrary-precision integer operations over libcrypto's BIGNUM. Each operation allocates a new
 * result that shares this number's BN_CTX, calls one libcrypto function and CHECKs its status, so
 * any failure stops the process. Reading wraps a shared constant without owning it, using a
 * deleter whose flag skips the free. IsPrime turns a requested error bound into repeated
 * BN_check_prime calls.
 */
#include "privacy/blinders/cpp/big_num.h"

#include <openssl/bn.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "base/logging.h"
#include "privacy/blinders/cpp/openssl_error.h"

namespace blinders {

// Lets the uint64_t constructor hand its value to BN_set_word without truncation.
static_assert(sizeof(BN_ULONG) >= sizeof(uint64_t), "BN_set_word must take a 64-bit word");

namespace {

// Miller-Rabin rounds that libcrypto's BN_check_prime runs for numbers of fewer than 2048 bits;
// larger numbers get more.
constexpr int kMillerRabinRoundsPerCheck = 64;

}  // namespace

BigNum::BigNum(BN_CTX* bn_ctx) : bn_ctx_(bn_ctx) {
  BIGNUM* temp = BN_new();
  // BN_new gives zero; a failed allocation stops the process with libcrypto's error text.
  CHECK(temp != nullptr) << OpenSSLErrorString();
  bn_.reset(temp);
}

// Starts from the zero made by the delegated constructor, then sets the word.
BigNum::BigNum(BN_CTX* bn_ctx, uint64_t number) : BigNum(bn_ctx) {
  CHECK(1 == BN_set_word(bn_.get(), number)) << OpenSSLErrorString();
}

BigNum::BigNum(BN_CTX* bn_ctx, absl::string_view bytes) : BigNum(bn_ctx) {
  CHECK(nullptr != BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                             static_cast<int>(bytes.size()), bn_.get()))
      << OpenSSLErrorString();
}

// Member order puts bn_ before bn_ctx_, matching the declaration order.
BigNum::BigNum(BN_CTX* bn_ctx, BignumPtr bn) : bn_(std::move(bn)), bn_ctx_(bn_ctx) {}

BigNum BigNum::Reading(BN_CTX* bn_ctx, const BIGNUM* shared) {
  // Every use of a number's own BIGNUM reads it (operations write only the numbers they make),
  // so the pointer loses its const only to be held.
  return BigNum(bn_ctx, BignumPtr(const_cast<BIGNUM*>(shared), BignumDeleter{/*owned=*/false}));
}

std::string BigNum::ToBytes() const {
  // BN_bn2bin writes only the magnitude, so a negative sign would be lost silently.
  CHECK(BN_is_negative(bn_.get()) == 0) << "Cannot serialize a negative BigNum.";
  // For example, 256 takes 2 bytes (01 00) and zero takes none.
  std::string bytes(static_cast<size_t>(BN_num_bytes(bn_.get())), '\0');
  BN_bn2bin(bn_.get(), reinterpret_cast<unsigned char*>(bytes.data()));
  return bytes;
}

int BigNum::BitLength() const { return BN_num_bits(bn_.get()); }

BigNum BigNum::Add(const BigNum& val) const {
  // The result uses this number's context, not val's.
  BigNum r(bn_ctx_);
  CHECK(1 == BN_add(r.bn_.get(), bn_.get(), val.bn_.get())) << OpenSSLErrorString();
  return r;
}

BigNum BigNum::Sub(const BigNum& val) const {
  BigNum r(bn_ctx_);
  CHECK(1 == BN_sub(r.bn_.get(), bn_.get(), val.bn_.get())) << OpenSSLErrorString();
  return r;
}

BigNum BigNum::Mul(const BigNum& val) const {
  BigNum r(bn_ctx_);
  CHECK(1 == BN_mul(r.bn_.get(), bn_.get(), val.bn_.get(), bn_ctx_)) << OpenSSLErrorString();
  return r;
}

BigNum BigNum::Div(const BigNum& val) const {
  BigNum r(bn_ctx_);
  // The remainder is computed only to check exactness: 6/2 gives 3, while 7/2 stops the process.
  BigNum rem(bn_ctx_);
  CHECK(1 == BN_div(r.bn_.get(), rem.bn_.get(), bn_.get(), val.bn_.get(), bn_ctx_))
      << OpenSSLErrorString();
  CHECK(BN_is_zero(rem.bn_.get()))
      << "Use DivAndTruncate() instead of Div() if you want truncated division.";
  return r;
}

BigNum BigNum::Exp(const BigNum& exponent) const {
  BigNum r(bn_ctx_);
  CHECK(1 == BN_exp(r.bn_.get(), bn_.get(), exponent.bn_.get(), bn_ctx_))
      << OpenSSLErrorString();
  return r;
}

BigNum BigNum::Mod(const BigNum& m) const {
  BigNum r(bn_ctx_);
  // BN_nnmod keeps the result non-negative: -3 mod 5 is 2.
  CHECK(1 == BN_nnmod(r.bn_.get(), bn_.get(), m.bn_.get(), bn_ctx_)) << OpenSSLErrorString();
  return r;
}

BigNum BigNum::ModExp(const BigNum& exponent, const BigNum& m) const {
  CHECK(BN_is_negative(exponent.bn_.get()) == 0)
      << "Cannot use a negative exponent in BigNum ModExp.";
  BigNum r(bn_ctx_);
  CHECK(1 == BN_mod_exp(r.bn_.get(), bn_.get(), exponent.bn_.get(), m.bn_.get(), bn_ctx_))
      << OpenSSLErrorString();
  return r;
}

BigNum BigNum::ModSqrt(const BigNum& m) const {
  BigNum r(bn_ctx_);
  // BN_mod_sqrt returns null on failure, for example when this number is not a square mod m.
  CHECK(nullptr != BN_mod_sqrt(r.bn_.get(), bn_.get(), m.bn_.get(), bn_ctx_))
      << OpenSSLErrorString();
  return r;
}

BigNum BigNum::ModNegate(const BigNum& m) const {
  // For 3 mod 5, r is 3 and the result is 5 - 3 = 2; for 10 mod 5, r is 0 and 0 is returned
  // instead of 5.
  BigNum r = Mod(m);
  if (r.IsZero()) return r;
  return m.Sub(r);
}

BigNum BigNum::LShift(int n) const {
  BigNum r(bn_ctx_);
  CHECK(1 == BN_lshift(r.bn_.get(), bn_.get(), n)) << OpenSSLErrorString();
  return r;
}

BigNum BigNum::RShift(int n) const {
  BigNum r(bn_ctx_);
  CHECK(1 == BN_rshift(r.bn_.get(), bn_.get(), n)) << OpenSSLErrorString();
  return r;
}

BigNum BigNum::Gcd(const BigNum& val) const {
  BigNum r(bn_ctx_);
  CHECK(1 == BN_gcd(r.bn_.get(), bn_.get(), val.bn_.get(), bn_ctx_)) << OpenSSLErrorString();
  return r;
}

int BigNum::Compare(const BigNum& val) const {
  int c = BN_cmp(bn_.get(), val.bn_.get());
  // Normalises BN_cmp's sign to exactly -1, 0 or 1.
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool BigNum::IsZero() const { return BN_is_zero(bn_.get()) != 0; }

bool BigNum::IsOne() const { return BN_is_one(bn_.get()) != 0; }

bool BigNum::IsBitSet(int n) const { return BN_is_bit_set(bn_.get(), n) != 0; }

bool BigNum::IsPrime(double prime_error_probability) const {
  // Each Miller-Rabin round lets a composite pass with probability at most 1/4, so the rounds
  // needed are ceil(ln(probability) / ln(1/4)): 67 for 1e-40. BN_check_prime runs a fixed number
  // of rounds per call; it is called as often as the requested bound needs.
  double probability = std::clamp(prime_error_probability, DBL_MIN, 1.0);
  int rounds = static_cast<int>(std::ceil(std::log(probability) / std::log(0.25)));
  // Ceiling division: 67 rounds give (67 + 63) / 64 = 2 calls.
  int calls = std::max(1, (rounds + kMillerRabinRoundsPerCheck - 1) / kMillerRabinRoundsPerCheck);
  for (int i = 0; i < calls; ++i) {
    int result = BN_check_prime(bn_.get(), bn_ctx_, nullptr);
    // A negative result is a libcrypto error, not a verdict.
    CHECK(result >= 0) << OpenSSLErrorString();
    // A single composite verdict is final, so the remaining calls are skipped.
    if (result == 0) return false;
  }
  return true;
}

}  // namespace blinders
