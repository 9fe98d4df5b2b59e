/*
 * Checks both forms of JacobiSymbol against libcrypto's BN_kronecker as the reference:
 * exhaustively for small odd moduli, on random tops below curve primes and odd composites, on
 * four-word inputs, and on the inputs the BIGNUM form must refuse. One BN_CTX in the fixture
 * serves every reference call.
 */
#include "privacy/blinders/cpp/jacobi_symbol.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "privacy/blinders/cpp/bignum_test_util.h"

namespace blinders {
namespace {

using test_util::Bn;
using test_util::Hex;
using test_util::Word;

class JacobiSymbolTest : public testing::Test {
 protected:
  // libcrypto's own Jacobi symbol, the reference.
  int Kronecker(const BIGNUM* a, const BIGNUM* n) { return BN_kronecker(a, n, ctx_.get()); }

  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx_{BN_CTX_new(), &BN_CTX_free};
};

TEST_F(JacobiSymbolTest, MatchesLibcryptoOnEverySmallPair) {
  for (uint64_t n = 1; n < 400; n += 2) {
    Bn n_bn = Word(n);
    // The top runs up to 2n + 2, so values past the modulus are covered, including a = n and a =
    // 2n, whose symbol is 0. For n = 3 the tops run 0 to 8: (0/3) = 0, (1/3) = 1, (2/3) = -1,
    // (3/3) = 0.
    for (uint64_t a = 0; a < 2 * n + 3; ++a) {
      Bn a_bn = Word(a);
      std::optional<int> symbol = JacobiSymbol(a_bn.get(), n_bn.get());
      ASSERT_TRUE(symbol.has_value());
      ASSERT_EQ(*symbol, Kronecker(a_bn.get(), n_bn.get())) << "(" << a << "/" << n << ")";
    }
  }
}

TEST_F(JacobiSymbolTest, MatchesLibcryptoOnCurvePrimesAndWideNumbers) {
  const std::string moduli[] = {
      // P-256, P-384 and P-521 field primes.
      "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff",
      "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000"
      "ffffffff",
      "1" + std::string(130, 'f'),  // 2^521 - 1
      // Odd composites, so that 0 (a shared factor) comes up too.
      "c5f3a98b1d0f7e2642bd19a7c3e1f0b5d9c7a2e4f6b8d0c2e4f6a8b0c2d4e6f9",
      "3" + std::string(120, '0') + "3",
      // Two-word numbers, the last stretch before single words: 2^127 - 1 (a prime) and an odd
      // composite just past one word.
      "7" + std::string(31, 'f'),
      "1" + std::string(15, '0') + "3",
  };
  int shared_factors = 0;
  for (const std::string& hex : moduli) {
    Bn n = Hex(hex);
    for (int i = 0; i < 300; ++i) {
      Bn a(BN_new());
      ASSERT_EQ(BN_rand_range(a.get(), n.get()), 1);
      // This happens six times per modulus. Against a modulus divisible by 3 the symbol is then 0,
      // and the product may exceed n, so tops above the modulus get tested as well.
      if (i % 50 == 0) BN_mul_word(a.get(), 3);  // sometimes shares the factor 3
      std::optional<int> symbol = JacobiSymbol(a.get(), n.get());
      ASSERT_TRUE(symbol.has_value()) << hex;
      int expected = Kronecker(a.get(), n.get());
      ASSERT_EQ(*symbol, expected) << BN_bn2hex(a.get()) << " / " << hex;
      if (expected == 0) ++shared_factors;
    }
  }
  // Fails if no random pair ever shared a factor, so the 0 result has actually been exercised.
  EXPECT_GT(shared_factors, 0);
}

TEST_F(JacobiSymbolTest, WordsGiveLibcryptosSymbol) {
  // The four-word form: the P-256 prime, an odd composite and a one-word prime as moduli, edge
  // values and random numbers below 2^256 (some of them above the modulus) as the top.
  const char* moduli[] = {"ffffffff00000001000000000000000000000000ffffffffffffffffffffffff",
                          "c5f3a98b1d0f7e2642bd19a7c3e1f0b5d9c7a2e4f6b8d0c2e4f6a8b0c2d4e6f9",
                          "ffffffffffffffc5"};
  for (const char* hex : moduli) {
    Bn n = Hex(hex);
    fixed_words::Words<4> n_words;
    ASSERT_TRUE(fixed_words::ToWords<4>(n.get(), &n_words));
    std::vector<Bn> tops;
    // Small fixed tops: zero, one, and the first even and odd values past one.
    for (uint64_t word : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{3}}) tops.push_back(Word(word));
    tops.push_back(Hex(std::string(64, 'f')));
    // The modulus itself as the top, whose symbol is 0.
    tops.push_back(Hex(hex));
    for (int i = 0; i < 200; ++i) {
      Bn a(BN_new());
      // Even i draws up to 256 bits, often above the modulus. Odd i draws up to 1 + i bits (2 to
      // 200), which leaves the upper words zero. Every value stays below 2^256, so ToWords<4> must
      // succeed.
      ASSERT_EQ(BN_rand(a.get(), i % 2 == 0 ? 256 : 1 + i, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), 1);
      tops.push_back(std::move(a));
    }
    for (const Bn& a : tops) {
      fixed_words::Words<4> a_words;
      ASSERT_TRUE(fixed_words::ToWords<4>(a.get(), &a_words));
      ASSERT_EQ(JacobiSymbol(a_words, n_words), Kronecker(a.get(), n.get()))
          << BN_bn2hex(a.get()) << " / " << hex;
    }
  }
}

TEST_F(JacobiSymbolTest, RefusesWhatItCannotAnswer) {
  Bn seven = Word(7);
  Bn even = Word(8);
  Bn zero = Word(0);
  Bn negative = Word(3);
  BN_set_negative(negative.get(), 1);
  Bn too_wide(BN_new());
  BN_set_bit(too_wide.get(), kJacobiSymbolMaxBits);  // kJacobiSymbolMaxBits + 1 bits
  BN_set_bit(too_wide.get(), 0);
  Bn widest(BN_new());
  // Odd and exactly kJacobiSymbolMaxBits bits long: the widest modulus that must still be
  // answered.
  BN_set_bit(widest.get(), kJacobiSymbolMaxBits - 1);
  BN_set_bit(widest.get(), 0);

  // Each refusal covers one broken rule: an even modulus, a zero modulus, a negative top, and a
  // modulus or top one bit too wide.
  EXPECT_FALSE(JacobiSymbol(seven.get(), even.get()).has_value());
  EXPECT_FALSE(JacobiSymbol(seven.get(), zero.get()).has_value());
  EXPECT_FALSE(JacobiSymbol(negative.get(), seven.get()).has_value());
  EXPECT_FALSE(JacobiSymbol(seven.get(), too_wide.get()).has_value());
  EXPECT_FALSE(JacobiSymbol(too_wide.get(), seven.get()).has_value());
  std::optional<int> symbol = JacobiSymbol(seven.get(), widest.get());
  ASSERT_TRUE(symbol.has_value());
  EXPECT_EQ(*symbol, Kronecker(seven.get(), widest.get()));
}

}  // namespace
}  // namespace blinders
