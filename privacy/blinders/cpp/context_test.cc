/*
 * Tests the Context's digests, hash-to-range oracle and random numbers. Digests are compared with
 * FIPS 180 examples read from a vector file. HashToRange is compared with a Python program that
 * reads one case per line on standard input and prints one result per line, in order. Random draws
 * are checked for staying in range and for reaching every value of a two-value range. Death tests
 * confirm that an oversized domain, a negative byte count, an empty range and a zero bound stop
 * the process with the messages their checks print.
 */
#include "privacy/blinders/cpp/context.h"
#include "privacy/blinders/cpp/p256_test_values.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "tests/support/temp_files.h"
#include "tests/support/vectors.h"

namespace blinders {
namespace {


class ContextTest : public testing::Test {
 protected:
  // N builds a number from a 64-bit word. Hex decodes hex digits to big-endian bytes first, so
  // leading zero bytes do not survive.
  BigNum N(uint64_t value) { return BigNum(context_.GetBnCtx(), value); }
  BigNum Hex(const std::string& hex) {
    return BigNum(context_.GetBnCtx(), absl::string_view(absl::HexStringToBytes(hex)));
  }
  // 2^bits - 1: a number of exactly `bits` bits.
  BigNum AllOnes(int bits) { return N(1).LShift(bits).Sub(N(1)); }

  // Each test gets a fresh context, and all the digests within one test share its single digest
  // context.
  Context context_;
};

TEST_F(ContextTest, DigestsMatchTheStandardExamples) {
  // The expected hex digests are looked up by hash name and then by the message itself.
  nlohmann::json examples = nlohmann::json::parse(vlx::test::readVector("sha/fips180-examples.json"));
  // The 56-byte message plus SHA-256's 9 bytes of padding overflows one 64-byte block, so it takes
  // the two-block path.
  for (const char* message : {"", "abc", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"}) {
    EXPECT_EQ(absl::BytesToHexString(context_.DigestSha256(message)),
              examples["sha256"][message].get<std::string>());
  }
  // SHA-384 and SHA-512 go through AppendDigest's EVP path rather than the SHA-256 branch, so both
  // paths are exercised.
  EXPECT_EQ(absl::BytesToHexString(context_.DigestSha384("abc")),
            examples["sha384"]["abc"].get<std::string>());
  EXPECT_EQ(absl::BytesToHexString(context_.DigestSha512("abc")),
            examples["sha512"]["abc"].get<std::string>());
  // The digest context is reused: a digest after others is unaffected by them.
  EXPECT_EQ(absl::BytesToHexString(context_.DigestSha256("")),
            examples["sha256"][""].get<std::string>());
  // Only the lengths are checked here: 48 and 64 bytes.
  EXPECT_EQ(context_.DigestSha384("").size(), 48u);
  EXPECT_EQ(context_.DigestSha512("").size(), 64u);
}

// An independent Python reading of the counter-mode oracle: digests of counter || x (the counter
// in minimal big-endian bytes) are concatenated, cut to bit_length(max) + H bits and reduced.
constexpr char kHashToRangeOracle[] = R"(
import hashlib, sys
for line in sys.stdin.read().split():
    x_hex, max_hex, hash_type = line.split(',')
    x, mx, t = bytes.fromhex(x_hex), int(max_hex, 16), int(hash_type)
    H, h = {1: (384, hashlib.sha384), 2: (512, hashlib.sha512)}.get(t, (256, hashlib.sha256))
    L = mx.bit_length() + H
    k = -(-L // H)
    r = 0
    for i in range(1, k + 1):
        r = (r << H) + int.from_bytes(h(i.to_bytes((i.bit_length() + 7) // 8, 'big') + x).digest(), 'big')
    print('%x' % ((r >> (k * H - L)) % mx))
)";

// The oracle prints lowercase hex without leading zeros, and "0" for zero. Both conventions are
// undone below before comparing.
TEST_F(ContextTest, HashToRangeMatchesAnIndependentOracle) {
  struct Case {
    std::string x;
    BigNum max;
    int32_t hash_type;
  };
  std::vector<Case> cases;
  cases.push_back({"", Hex(kP256Prime), 0});
  cases.push_back({"abc", Hex(kP256Prime), 0});
  cases.push_back({"abc", Hex(kP256Prime), 1});
  cases.push_back({"abc", Hex(kP256Prime), 2});
  // The P-384 and P-521 primes: libcrypto's reduction for NIST primes takes the first digests
  // (below p²) itself and hands the longer ones to a division.
  const std::string p384 =
      "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff";
  // "1" followed by 130 f digits is 1 + 520 bits, that is 2^521 - 1.
  const std::string p521 = "1" + std::string(130, 'f');
  for (int32_t hash_type : {0, 1, 2}) {
    cases.push_back({"abc", Hex(p384), hash_type});
    // x holds a byte above 0x7f, so the input is hashed as raw bytes.
    cases.push_back({std::string("\x01\x80", 2), Hex(p521), hash_type});
  }
  // 2^300 + 7 has no NIST reduction, so the plain Mod is used. Its 301 bits plus 256 make 557,
  // which needs 3 digests and a shift of 768 - 557 = 211. x starts with a zero byte, which must be
  // hashed, not dropped.
  cases.push_back({std::string("\x00\xff", 2), N(1).LShift(300).Add(N(7)), 0});
  // Worked case: 1000 has 10 bits, so SHA-384 gives a desired length of 394 bits, ceil(394/384) =
  // 2 digests, and a right shift of 768 - 394 = 374.
  cases.push_back({"abc", N(1000), 1});
  // 65536 bits need 257 digests: the counter reaches 256, the two bytes 01 00.
  cases.push_back({"long", AllOnes(65536), 0});

  // One line per case, "x,max,type" in hex. An empty x gives an empty first field, which
  // bytes.fromhex turns into empty bytes.
  std::string input;
  for (const Case& c : cases) {
    input += absl::BytesToHexString(c.x) + "," + absl::BytesToHexString(c.max.ToBytes()) + "," +
             std::to_string(c.hash_type) + "\n";
  }
  int status = -1;
  std::string output = vlx::test::pythonOutput(kHashToRangeOracle, {}, &status, input);
  ASSERT_EQ(status, 0);
  // SkipEmpty drops the piece after the final newline, so the count matches the cases.
  std::vector<std::string> expected = absl::StrSplit(output, '\n', absl::SkipEmpty());
  ASSERT_EQ(expected.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    BigNum r = context_.HashToRange(cases[i].x, cases[i].max, cases[i].hash_type);
    EXPECT_TRUE(r < cases[i].max);
    std::string hex = absl::BytesToHexString(r.ToBytes());
    // A minimal leading byte below 0x10 still gives one "0" digit that Python omits. Zero
    // serializes to no bytes, matching "0" mapped to "".
    hex.erase(0, hex.find_first_not_of('0'));
    EXPECT_EQ(hex, expected[i] == "0" ? "" : expected[i]) << "case " << i;
  }
}

TEST_F(ContextTest, HashToRangeEdges) {
  // A bound of 1 leaves 0 as the only value in range.
  EXPECT_TRUE(context_.HashToRange("abc", N(1), 0).IsZero());
  // Deterministic; hash types other than 1 and 2 use SHA-256.
  BigNum p = Hex(kP256Prime);
  EXPECT_TRUE(context_.HashToRangeSha256("abc", p) == context_.HashToRange("abc", p, 0));
  // Any hash type other than 1 or 2 falls to SHA-256.
  EXPECT_TRUE(context_.HashToRange("abc", p, 7) == context_.HashToRange("abc", p, 0));
  EXPECT_TRUE(context_.HashToRangeSha384("abc", p) == context_.HashToRange("abc", p, 1));
  EXPECT_TRUE(context_.HashToRangeSha512("abc", p) == context_.HashToRange("abc", p, 2));
  EXPECT_FALSE(context_.HashToRange("abc", p, 1) == context_.HashToRange("abc", p, 0));
  // The largest domains each digest admits.
  EXPECT_TRUE(context_.HashToRange("x", AllOnes(129536), 0) < AllOnes(129536));
  EXPECT_TRUE(context_.HashToRange("x", AllOnes(129408), 1) < AllOnes(129408));
  EXPECT_TRUE(context_.HashToRange("x", AllOnes(129024), 2) < AllOnes(129024));
}

TEST_F(ContextTest, RandomNumbersStayInTheirRanges) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    // RandomBelow(2) + 1; with 200 draws, missing one of the two values has odds of 2^-199.
    BigNum r = context_.RandomInRange(N(1), N(3));
    ASSERT_TRUE(r == N(1) || r == N(2));
    seen.insert(r.ToBytes());
  }
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(context_.RandomBelow(N(1)).IsZero());
  // The P-256 order as a bound: never 0, never the order itself.
  BigNum order = Hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  for (int i = 0; i < 20; ++i) {
    BigNum key = context_.RandomInRange(N(1), order);
    EXPECT_TRUE(N(0) < key);
    EXPECT_TRUE(key < order);
  }
  for (int i = 0; i < 50; ++i) {
    // RandomCoprimeBelow redraws while the gcd exceeds 1. Only 8 of the 30 residues qualify, and 0
    // is redrawn because gcd(0, 30) = 30.
    EXPECT_TRUE(context_.RandomCoprimeBelow(N(30)).Gcd(N(30)).IsOne());
  }
}

TEST_F(ContextTest, RandomBytes) {
  EXPECT_EQ(context_.RandomBytes(0), "");
  std::string a = context_.RandomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two 32-byte draws coincide only with probability 2^-256.
  EXPECT_NE(a, context_.RandomBytes(32));
}

using ContextDeathTest = ContextTest;

TEST_F(ContextDeathTest, CallerErrorsStopTheProcess) {
  // One bit more than the SHA-256 maximum gives 129793 bits. That needs 508 digests, and 508 × 256
  // = 130048 is not below the limit.
  EXPECT_DEATH(context_.HashToRange("x", AllOnes(129537), 0),
               "Check failed: iter_count \\* hash_output_length < 130048.*The domain bit length "
               "must not be greater than 130048\\. Desired bit length: 129793");
  // With SHA-384, 129409 + 384 = 129793 needs 339 digests, which is 130176 bits.
  EXPECT_DEATH(context_.HashToRange("x", AllOnes(129409), 1), "Desired bit length: 129793");
  EXPECT_DEATH(context_.RandomBytes(-1),
               "Check failed: num_bytes >= 0.*num_bytes must be nonnegative, provided value was "
               "-1\\.");
  // Equal ends fail the range check before any draw.
  EXPECT_DEATH(context_.RandomInRange(N(5), N(5)), "Check failed: start < end");
  // A zero bound makes BN_rand_range fail, and the check message names that call.
  EXPECT_DEATH(context_.RandomBelow(N(0)), "Check failed: 1 == BN_rand_range");
}

}  // namespace
}  // namespace blinders
