#include "privacy/blinders/cpp/mod_inverse.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>

#include <cstdint>
#include <memory>
#include <string>

#include "privacy/blinders/cpp/bignum_test_util.h"

namespace blinders {
namespace {

using test_util::Bn;
using test_util::Hex;
using test_util::Word;

class ModInverseTest : public testing::Test {
 protected:
  // Checks ModInverseOdd against libcrypto's inverse (which also says whether there is one).
  void ExpectAgreesWithLibcrypto(const BIGNUM* a, const BIGNUM* m) {
    Bn expected(BN_mod_inverse(nullptr, a, m, ctx_.get()));
    Bn out = Word(12345);
    const bool found = ModInverseOdd(a, m, out.get());
    if (expected == nullptr) {
      EXPECT_FALSE(found) << BN_bn2hex(a) << " mod " << BN_bn2hex(m);
      EXPECT_TRUE(BN_is_word(out.get(), 12345));
      return;
    }
    ASSERT_TRUE(found) << BN_bn2hex(a) << " mod " << BN_bn2hex(m);
    EXPECT_EQ(BN_cmp(out.get(), expected.get()), 0) << BN_bn2hex(a) << " mod " << BN_bn2hex(m);
  }

  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx_{BN_CTX_new(), &BN_CTX_free};
};

// Every a in [1, m) for the small odd moduli, prime or not (no inverse where a shares a factor).
TEST_F(ModInverseTest, MatchesLibcryptoOnEverySmallPair) {
  ERR_clear_error();
  for (uint64_t m = 3; m < 300; m += 2) {
    Bn m_bn = Word(m);
    for (uint64_t a = 1; a < m; ++a) {
      ExpectAgreesWithLibcrypto(Word(a).get(), m_bn.get());
      if (HasFailure()) return;
    }
  }
  ERR_clear_error();
}

// Random values below the curve orders and primes, across one word and many, up to the widest.
TEST_F(ModInverseTest, MatchesLibcryptoOnCurveOrdersAndWideModuli) {
  const std::string moduli[] = {
      // P-256 order and field prime, P-384 order, and a 521-bit modulus (nine words).
      "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551",
      "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff",
      "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196acc"
      "c52973",
      "1ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffa51868783bf2f966b7fcc01"
      "48f709a5d03bb5c9b8899c47aebb6fb71e91386409",
      // One word, a word and a bit, and an odd composite.
      "fffffffffffffffb",
      "10000000000000001",
      "c5f3a98b1d0f7e2642bd19a7c3e1f0b5d9c7a2e4f6b8d0c2e4f6a8b0c2d4e6f9",
      // Two words: 2^127 - 1 (a prime), and three times an odd number (3 has no inverse).
      "7" + std::string(31, 'f'),
      "30000000000000000000000000000003",
  };
  for (const std::string& hex : moduli) {
    Bn m = Hex(hex);
    ExpectAgreesWithLibcrypto(Word(1).get(), m.get());
    ExpectAgreesWithLibcrypto(Word(3).get(), m.get());
    Bn m_minus_one(BN_dup(m.get()));
    BN_sub_word(m_minus_one.get(), 1);
    ExpectAgreesWithLibcrypto(m_minus_one.get(), m.get());
    // Powers of two: runs of zero bits longer than a word, and shifts past one word's reach.
    for (int shift : {1, 63, 64, 65, 127, 128, 200, 255, 300, 383, 500}) {
      Bn power = Word(1);
      BN_lshift(power.get(), power.get(), shift);
      if (BN_cmp(power.get(), m.get()) < 0) ExpectAgreesWithLibcrypto(power.get(), m.get());
    }
    for (int i = 0; i < 200; ++i) {
      Bn a(BN_new());
      ASSERT_EQ(BN_rand_range(a.get(), m.get()), 1);
      if (BN_is_zero(a.get())) continue;
      ExpectAgreesWithLibcrypto(a.get(), m.get());
    }
  }
  ERR_clear_error();
}

// What it does not take is refused, the output untouched, so that the caller falls back.
TEST_F(ModInverseTest, RefusesWhatItDoesNotTake) {
  const Bn p256_order = Hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  Bn negative = Word(5);
  BN_set_negative(negative.get(), 1);
  struct Case {
    const char* name;
    Bn a;
    Bn m;
  };
  Case cases[] = {
      {"zero", Word(0), Hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551")},
      {"a equal to m", Hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"),
       Hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551")},
      {"a above m", Hex("1ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"),
       Hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551")},
      {"negative a", std::move(negative), Word(7)},
      {"even modulus", Word(3), Word(10)},
      {"modulus one", Word(0), Word(1)},
      {"shared factor", Word(21), Word(35)},
      {"modulus wider than 576 bits", Word(3), Hex("1" + std::string(144, '0') + "1")},
  };
  for (Case& c : cases) {
    Bn out = Word(12345);
    EXPECT_FALSE(ModInverseOdd(c.a.get(), c.m.get(), out.get())) << c.name;
    EXPECT_TRUE(BN_is_word(out.get(), 12345)) << c.name;
  }
}

}  // namespace
}  // namespace blinders
