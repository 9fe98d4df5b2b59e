#include "privacy/blinders/cpp/p256_field.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

// What libcrypto makes of one round of try-and-increment: x = r mod p, and, when x³ - 3x + b is a
// non-zero square, its even root.
struct ExpectedCandidate {
  std::string x;  // 64 hex digits
  bool has_point = false;
  std::string y;
};

ExpectedCandidate CandidateByLibcrypto(const unsigned char oracle[64], BN_CTX* ctx) {
  Bn p = Hex(kP256Prime);
  Bn b = Hex("5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b");
  Bn r(BN_bin2bn(oracle, 64, nullptr));
  Bn x(BN_new());
  Bn y2(BN_new());
  Bn term(BN_new());
  Bn y(BN_new());
  ExpectedCandidate expected;
  unsigned char bytes[32];
  if (r == nullptr || x == nullptr || y2 == nullptr || term == nullptr || y == nullptr ||
      BN_nnmod(x.get(), r.get(), p.get(), ctx) != 1 ||
      // y2 = x³ - 3x + b mod p
      BN_mod_sqr(y2.get(), x.get(), p.get(), ctx) != 1 ||
      BN_mod_mul(y2.get(), y2.get(), x.get(), p.get(), ctx) != 1 ||
      BN_mod_add(term.get(), x.get(), x.get(), p.get(), ctx) != 1 ||
      BN_mod_add(term.get(), term.get(), x.get(), p.get(), ctx) != 1 ||
      BN_mod_sub(y2.get(), y2.get(), term.get(), p.get(), ctx) != 1 ||
      BN_mod_add(y2.get(), y2.get(), b.get(), p.get(), ctx) != 1 ||
      BN_bn2binpad(x.get(), bytes, 32) != 32) {
    ADD_FAILURE() << "libcrypto failed";
    return expected;
  }
  expected.x = test_util::HexOf(bytes, 32);
  if (BN_is_zero(y2.get()) || BN_kronecker(y2.get(), p.get(), ctx) != 1) return expected;
  if (BN_mod_sqrt(y.get(), y2.get(), p.get(), ctx) == nullptr ||
      (BN_is_odd(y.get()) && BN_sub(y.get(), p.get(), y.get()) != 1) ||
      BN_bn2binpad(y.get(), bytes, 32) != 32) {
    ADD_FAILURE() << "libcrypto failed";
    return expected;
  }
  expected.has_point = true;
  expected.y = test_util::HexOf(bytes, 32);
  return expected;
}

TEST_F(P256FieldTest, CandidatePointsAsLibcryptoFindsThem) {
  // Edge values of the oracle's two halves (zero, one, p - 1, p, p + 1, 2^256 - 1 in either half),
  // the x = 0 and x = 1 cases (a point and none), then random oracles.
  const std::string p_hex = kP256Prime;
  const std::string p_minus_one = p_hex.substr(0, 63) + "e";
  const std::string p_plus_one = "ffffffff00000001000000000000000000000001000000000000000000000000";
  const std::string halves[] = {std::string(64, '0'), std::string(63, '0') + "1", p_minus_one,
                                p_hex, p_plus_one, std::string(64, 'f')};
  std::vector<std::string> oracles;
  for (const std::string& high : halves) {
    for (const std::string& low : halves) oracles.push_back(high + low);
  }
  for (int i = 0; i < 600; ++i) {
    unsigned char random[64];
    ASSERT_EQ(RAND_bytes(random, sizeof(random)), 1);
    oracles.push_back(test_util::HexOf(random, sizeof(random)));
  }
  int points = 0;
  for (const std::string& hex : oracles) {
    unsigned char oracle[64];
    ASSERT_TRUE(test_util::FromHex(hex, oracle, sizeof(oracle))) << hex;
    const ExpectedCandidate expected = CandidateByLibcrypto(oracle, ctx_.get());
    if (expected.has_point) ++points;
    for (auto candidate : {p256_field::CandidatePoint, p256_field::PortableCandidatePoint}) {
      unsigned char x[32];
      unsigned char y[32] = {7};
      const bool has_point = candidate(oracle, x, y);
      EXPECT_EQ(has_point, expected.has_point) << hex;
      EXPECT_EQ(test_util::HexOf(x, 32), expected.x) << hex;
      if (expected.has_point) {
        EXPECT_EQ(test_util::HexOf(y, 32), expected.y) << hex;
      } else {
        EXPECT_EQ(y[0], 7) << hex;  // left alone
      }
    }
  }
  // About half of the candidates have a point.
  EXPECT_GT(points, 250);
  EXPECT_LT(points, 400);
}

TEST_F(P256FieldTest, DecompressedRootsAsLibcryptoFindsThem) {
  // x below p: the root of either parity when x³ - 3x + b is a non-zero square (libcrypto's root,
  // negated for the other parity), nothing otherwise; x not below p: nothing. Edge values, then
  // random ones (about half with a point).
  const std::string p_hex = kP256Prime;
  std::vector<std::string> xs = {std::string(64, '0'), std::string(63, '0') + "1",
                                 std::string(63, '0') + "5", p_hex.substr(0, 63) + "e", p_hex,
                                 "ffffffff00000001000000000000000000000001000000000000000000000000",
                                 std::string(64, 'f')};
  for (int i = 0; i < 300; ++i) {
    unsigned char random[32];
    ASSERT_EQ(RAND_bytes(random, sizeof(random)), 1);
    xs.push_back(test_util::HexOf(random, sizeof(random)));
  }
  Bn p = Hex(kP256Prime);
  int points = 0;
  for (const std::string& hex : xs) {
    unsigned char x[32];
    ASSERT_TRUE(test_util::FromHex(hex, x, sizeof(x))) << hex;
    // The candidate whose oracle is x itself as the low half: x mod p and its even root.
    unsigned char oracle[64] = {};
    std::memcpy(oracle + 32, x, sizeof(x));
    const ExpectedCandidate expected = CandidateByLibcrypto(oracle, ctx_.get());
    Bn x_bn = Hex(hex);
    const bool below_p = BN_cmp(x_bn.get(), p.get()) < 0;
    const bool has_point = below_p && expected.has_point;
    if (has_point) ++points;
    std::string odd_y;
    if (has_point) {
      Bn even_y = Hex(expected.y);
      Bn y(BN_new());
      unsigned char bytes[32];
      ASSERT_EQ(BN_sub(y.get(), p.get(), even_y.get()), 1);
      ASSERT_EQ(BN_bn2binpad(y.get(), bytes, 32), 32);
      odd_y = test_util::HexOf(bytes, 32);
    }
    for (auto decompress : {p256_field::DecompressY, p256_field::PortableDecompressY}) {
      for (bool odd : {false, true}) {
        unsigned char y[32] = {7};
        EXPECT_EQ(decompress(x, odd, y), has_point) << hex << (odd ? " odd" : " even");
        if (has_point) {
          EXPECT_EQ(test_util::HexOf(y, 32), odd ? odd_y : expected.y) << hex;
        } else {
          EXPECT_EQ(y[0], 7) << hex;  // left alone
        }
      }
    }
  }
  EXPECT_GT(points, 110);
  EXPECT_LT(points, 200);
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
