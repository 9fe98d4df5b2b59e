#include "privacy/blinders/cpp/big_num.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "absl/strings/escaping.h"
#include "privacy/blinders/cpp/context.h"

namespace blinders {
namespace {

class BigNumTest : public testing::Test {
 protected:
  BigNum N(uint64_t value) { return BigNum(context_.GetBnCtx(), value); }
  BigNum Hex(const std::string& hex) {
    return BigNum(context_.GetBnCtx(), absl::string_view(absl::HexStringToBytes(hex)));
  }

  Context context_;
};

TEST_F(BigNumTest, BytesAreMinimalUnsignedBigEndian) {
  EXPECT_EQ(N(0).ToBytes(), "");
  EXPECT_EQ(N(1).ToBytes(), std::string("\x01", 1));
  EXPECT_EQ(N(256).ToBytes(), std::string("\x01\x00", 2));
  EXPECT_EQ(N(UINT64_MAX).ToBytes(), std::string(8, '\xff'));
  // Leading zero bytes of the input do not survive.
  EXPECT_EQ(Hex("0000ab").ToBytes(), "\xab");
  EXPECT_TRUE(BigNum(context_.GetBnCtx(), absl::string_view()).IsZero());
  EXPECT_EQ(N(0).BitLength(), 0);
  EXPECT_EQ(N(256).BitLength(), 9);
}

TEST_F(BigNumTest, Arithmetic) {
  EXPECT_TRUE(N(7).Add(N(5)) == N(12));
  EXPECT_TRUE(N(12).Div(N(4)) == N(3));
  EXPECT_TRUE(N(2).Exp(N(100)) == N(1).LShift(100));
  EXPECT_TRUE(N(1).LShift(100).RShift(99) == N(2));
  EXPECT_TRUE(N(3).Sub(N(10)).Mod(N(7)) == N(0));
  EXPECT_TRUE(N(3).Sub(N(11)).Mod(N(7)) == N(6));  // never negative
  EXPECT_TRUE(N(4).ModExp(N(13), N(497)) == N(445));
  EXPECT_TRUE(N(12).Gcd(N(18)) == N(6));
  EXPECT_TRUE(N(3).ModNegate(N(7)) == N(4));
  EXPECT_TRUE(N(10).ModNegate(N(7)) == N(4));
  EXPECT_TRUE(N(14).ModNegate(N(7)) == N(0));
  EXPECT_TRUE(N(0).ModNegate(N(7)) == N(0));
  BigNum root = N(2).ModSqrt(N(7));  // 3² = 9 = 2 and 4² = 16 = 2 mod 7
  EXPECT_TRUE(root == N(3) || root == N(4));
  EXPECT_EQ(N(3).Compare(N(4)), -1);
  EXPECT_EQ(N(4).Compare(N(4)), 0);
  EXPECT_EQ(N(5).Compare(N(4)), 1);
  EXPECT_EQ(N(0).Sub(N(1)).Compare(N(0)), -1);
  EXPECT_TRUE(N(1).IsOne());
  EXPECT_FALSE(N(0).IsOne());
  EXPECT_TRUE(N(5).IsBitSet(2));
  EXPECT_FALSE(N(5).IsBitSet(1));
}

TEST_F(BigNumTest, PrimalityWithTheRequestedErrorBound) {
  // The P-256 field prime; 561 is a Carmichael number (it fools the Fermat test).
  EXPECT_TRUE(Hex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff").IsPrime(1e-40));
  EXPECT_FALSE(Hex("ffffffff00000001000000000000000000000000fffffffffffffffffffffffd").IsPrime(1e-40));
  EXPECT_FALSE(N(561).IsPrime(1e-40));
  EXPECT_TRUE(N(65537).IsPrime(1e-300));
  EXPECT_FALSE(N(1).IsPrime(0.5));
}

// A number that reads a shared BIGNUM computes with it like a copy would, and neither it nor a
// number moved from it frees or changes the shared one (a free would show as a use after free
// under the address sanitizer, a change in the checks below).
TEST_F(BigNumTest, ReadingNumbersLeaveTheSharedOneAlone) {
  BIGNUM* shared = BN_new();
  ASSERT_NE(shared, nullptr);
  ASSERT_EQ(BN_set_word(shared, 1000), 1);
  {
    BigNum reading = BigNum::Reading(context_.GetBnCtx(), shared);
    EXPECT_TRUE(reading == N(1000));
    EXPECT_TRUE(reading.Add(N(24)) == N(1024));
    EXPECT_TRUE(reading.Mod(N(7)) == N(1000 % 7));
    EXPECT_EQ(reading.GetConstBignumPtr(), shared);
    BigNum moved = std::move(reading);
    EXPECT_TRUE(moved.Sub(N(1)) == N(999));
  }
  EXPECT_TRUE(BN_is_word(shared, 1000));
  BN_free(shared);
}

TEST_F(BigNumTest, MovingTransfersTheNumber) {
  BigNum a = N(42);
  BigNum b = std::move(a);
  EXPECT_TRUE(b == N(42));
  EXPECT_EQ(a.GetConstBignumPtr(), nullptr);  // NOLINT(bugprone-use-after-move)
}

using BigNumDeathTest = BigNumTest;

TEST_F(BigNumDeathTest, BrokenInvariantsStopTheProcess) {
  EXPECT_DEATH(N(1).Sub(N(2)).ToBytes(), "Cannot serialize a negative BigNum\\.");
  EXPECT_DEATH(N(7).Div(N(2)),
               "Use DivAndTruncate\\(\\) instead of Div\\(\\) if you want truncated division\\.");
  EXPECT_DEATH(N(2).ModExp(N(0).Sub(N(1)), N(7)),
               "Cannot use a negative exponent in BigNum ModExp\\.");
  // A failing library call names the call.
  EXPECT_DEATH(N(1).Mod(N(0)), "Check failed: 1 == BN_nnmod\\(");
}

}  // namespace
}  // namespace blinders
