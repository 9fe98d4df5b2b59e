#include "privacy/blinders/cpp/p256_field.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <string>

#include "privacy/blinders/cpp/bignum_test_util.h"
#include "privacy/blinders/cpp/p256_test_values.h"

namespace blinders {
namespace {

using test_util::Bn;
using test_util::Hex;
using test_util::Word;

class P256FieldTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(ctx_, nullptr);
    ASSERT_NE(p_, nullptr);
    exponent_.reset(BN_dup(p_.get()));
    ASSERT_NE(exponent_, nullptr);
    ASSERT_EQ(BN_add_word(exponent_.get(), 1), 1);
    ASSERT_EQ(BN_rshift(exponent_.get(), exponent_.get(), 2), 1);
  }

  // libcrypto's y2^((p+1)/4) mod p, and whether it squares back to y2: the reference, for both
  // kinds of word arithmetic.
  void ExpectAsLibcrypto(const BIGNUM* y2) {
    Bn expected(BN_new());
    Bn squared(BN_new());
    ASSERT_EQ(BN_mod_exp(expected.get(), y2, exponent_.get(), p_.get(), ctx_.get()), 1);
    ASSERT_EQ(BN_mod_sqr(squared.get(), expected.get(), p_.get(), ctx_.get()), 1);
    const bool expected_square = BN_cmp(squared.get(), y2) == 0;
    for (auto square_root : {p256_field::SquareRoot, p256_field::PortableSquareRoot}) {
      Bn root(BN_new());
      EXPECT_EQ(square_root(y2, root.get()), expected_square) << BN_bn2hex(y2);
      EXPECT_EQ(BN_cmp(root.get(), expected.get()), 0) << BN_bn2hex(y2);
    }
  }

  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx_{BN_CTX_new(), &BN_CTX_free};
  Bn p_ = Hex(kP256Prime);
  Bn exponent_;
};

TEST_F(P256FieldTest, RootsAndSquaresAsLibcryptoFindsThem) {
  // Edge values of the field, then random squares and random numbers (half of them non-squares).
  const char* edges[] = {"0", "1", "2", "3", "4", "ffffffffffffffff", "10000000000000000", kP256Prime};
  for (const char* hex : edges) {
    Bn value = Hex(hex);
    if (BN_cmp(value.get(), p_.get()) == 0) {
      // p - 1, p - 2 and p - 4 in its place.
      for (BN_ULONG minus : {1, 2, 4}) {
        Bn below(BN_dup(p_.get()));
        ASSERT_EQ(BN_sub_word(below.get(), minus), 1);
        ExpectAsLibcrypto(below.get());
      }
      continue;
    }
    ExpectAsLibcrypto(value.get());
  }
  int squares = 0;
  for (int i = 0; i < 400; ++i) {
    Bn value(BN_new());
    ASSERT_EQ(BN_rand_range(value.get(), p_.get()), 1);
    if (i % 2 == 0) {
      ASSERT_EQ(BN_mod_sqr(value.get(), value.get(), p_.get(), ctx_.get()), 1);
    }
    Bn root(BN_new());
    if (p256_field::SquareRoot(value.get(), root.get())) ++squares;
    ExpectAsLibcrypto(value.get());
  }
  // Every square, and about half of the other numbers.
  EXPECT_GT(squares, 250);
  EXPECT_LT(squares, 350);
}

TEST_F(P256FieldTest, RefusesNumbersOutsideTheField) {
  Bn p_plus_one(BN_dup(p_.get()));
  ASSERT_EQ(BN_add_word(p_plus_one.get(), 1), 1);
  Bn wide(BN_new());
  ASSERT_EQ(BN_set_bit(wide.get(), 300), 1);
  Bn negative = Word(4);
  BN_set_negative(negative.get(), 1);
  const BIGNUM* outside_values[] = {p_.get(), p_plus_one.get(), wide.get(), negative.get()};
  for (const BIGNUM* outside : outside_values) {
    for (auto square_root : {p256_field::SquareRoot, p256_field::PortableSquareRoot}) {
      Bn root = Word(7);
      EXPECT_FALSE(square_root(outside, root.get())) << BN_bn2hex(outside);
      EXPECT_TRUE(BN_is_word(root.get(), 7));
    }
  }
}

TEST_F(P256FieldTest, RunsOnTheProcessorsCarryFlagWhereItHasThatCode) {
#if defined(__x86_64__)
  EXPECT_TRUE(p256_field::UsesProcessorArithmetic());
#else
  EXPECT_FALSE(p256_field::UsesProcessorArithmetic());
#endif
}

TEST_F(P256FieldTest, KnowsItsPrime) {
  EXPECT_TRUE(p256_field::IsFieldPrime(p_.get()));
  Bn p384 = Hex("fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000"
                "ffffffff");
  Bn other(BN_dup(p_.get()));
  ASSERT_EQ(BN_sub_word(other.get(), 2), 1);
  EXPECT_FALSE(p256_field::IsFieldPrime(p384.get()));
  EXPECT_FALSE(p256_field::IsFieldPrime(other.get()));
}

}  // namespace
}  // namespace blinders
