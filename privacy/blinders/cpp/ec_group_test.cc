#include "privacy/blinders/cpp/ec_group.h"

#include <gtest/gtest.h>
#include <openssl/bnerr.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "privacy/blinders/cpp/big_num.h"
#include "privacy/blinders/cpp/context.h"
#include "privacy/blinders/cpp/ec_point.h"
#include "privacy/blinders/cpp/p256_test_values.h"
#include "tests/support/temp_files.h"

namespace blinders {
namespace {


std::string Bytes(const std::string& hex) { return absl::HexStringToBytes(hex); }

class ECGroupTest : public testing::Test {
 protected:
  void SetUp() override {
    absl::StatusOr<ECGroup> group = ECGroup::Create(NID_X9_62_prime256v1, &context_);
    ASSERT_TRUE(group.ok()) << group.status();
    group_.emplace(*std::move(group));
  }

  BigNum N(uint64_t value) { return BigNum(context_.GetBnCtx(), value); }
  BigNum Hex(const std::string& hex) {
    return BigNum(context_.GetBnCtx(), absl::string_view(Bytes(hex)));
  }
  std::string Compressed(const absl::StatusOr<ECPoint>& point) {
    EXPECT_TRUE(point.ok()) << point.status();
    if (!point.ok()) return "";
    absl::StatusOr<std::string> bytes = point->ToBytesCompressed();
    EXPECT_TRUE(bytes.ok()) << bytes.status();
    return bytes.ok() ? absl::BytesToHexString(*bytes) : "";
  }

  Context context_;
  std::optional<ECGroup> group_;
};

TEST_F(ECGroupTest, KnowsItsCurve) {
  EXPECT_EQ(group_->GetCurveId(), 415);
  EXPECT_TRUE(group_->GetOrder() == Hex(kP256Order));
  EXPECT_TRUE(group_->GetCofactor().IsOne());
  EXPECT_TRUE(group_->GetPrimeP() == Hex(kP256Prime));
  // y² of the generator's x is the generator's y squared.
  BigNum p = Hex(kP256Prime);
  EXPECT_TRUE(group_->ComputeYSquare(Hex(kP256Gx)) == Hex(kP256Gy).Mul(Hex(kP256Gy)).Mod(p));

  Context context;
  absl::StatusOr<ECGroup> p384 = ECGroup::Create(NID_secp384r1, &context);
  ASSERT_TRUE(p384.ok()) << p384.status();
  EXPECT_EQ(p384->GetCurveId(), 715);
  EXPECT_EQ(p384->GetPrimeP().BitLength(), 384);
}

// y² = x³ + a·x + b mod p for any x: reduced or not, wider than p, negative.
TEST_F(ECGroupTest, ComputeYSquareForAnyX) {
  const BigNum p = Hex(kP256Prime);
  const BigNum a = p.Sub(N(3));
  const BigNum b = Hex("5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b");
  struct Case {
    const char* name;
    BigNum x;
  };
  Case cases[] = {
      {"zero", N(0)},
      {"one", N(1)},
      {"p - 1", p.Sub(N(1))},
      {"p", p.Add(N(0))},
      {"p + 5", p.Add(N(5))},
      {"600 bits", N(1).LShift(600).Add(N(12345))},
      {"negative", N(0).Sub(N(7))},
      {"random", context_.RandomBelow(p)},
  };
  for (const Case& c : cases) {
    const BigNum expected = c.x.Exp(N(3)).Add(a.Mul(c.x)).Add(b).Mod(p);
    EXPECT_TRUE(group_->ComputeYSquare(c.x) == expected) << c.name;
  }
}

// The same on the wider curves, whose primes have reductions of their own, and on a curve whose
// prime has none.
TEST_F(ECGroupTest, ComputeYSquareOnOtherCurves) {
  for (int curve_id : {NID_secp384r1, NID_secp521r1, NID_secp256k1, NID_brainpoolP256r1}) {
    absl::StatusOr<ECGroup> group = ECGroup::Create(curve_id, &context_);
    ASSERT_TRUE(group.ok()) << group.status();
    BignumPtr p_bn(BN_new());
    BignumPtr a_bn(BN_new());
    BignumPtr b_bn(BN_new());
    ASSERT_EQ(EC_GROUP_get_curve(group->GetECGroupPtr(), p_bn.get(), a_bn.get(), b_bn.get(),
                                 context_.GetBnCtx()),
              1);
    const BigNum p = context_.CreateBigNum(std::move(p_bn));
    const BigNum a = context_.CreateBigNum(std::move(a_bn));
    const BigNum b = context_.CreateBigNum(std::move(b_bn));
    std::vector<BigNum> xs;
    xs.push_back(N(0));
    xs.push_back(p.Sub(N(1)));
    xs.push_back(p.Add(N(2)));
    for (int i = 0; i < 20; ++i) xs.push_back(context_.RandomBelow(p));
    for (const BigNum& x : xs) {
      const BigNum expected = x.Exp(N(3)).Add(a.Mul(x)).Add(b).Mod(p);
      EXPECT_TRUE(group->ComputeYSquare(x) == expected) << curve_id;
    }
  }
}

// Groups of one curve share libcrypto's group, but each group's numbers belong to its own
// context: once the group made first in the process and its context are gone, later groups still
// work, and so do the numbers they hand out.
TEST(ECGroupSharingTest, GroupsOfACurveOutliveEachOther) {
  const EC_GROUP* shared = nullptr;
  std::string hashed;
  for (int round = 0; round < 3; ++round) {
    auto context = std::make_unique<Context>();
    absl::StatusOr<ECGroup> group = ECGroup::Create(NID_X9_62_prime256v1, context.get());
    ASSERT_TRUE(group.ok()) << group.status();
    if (round == 0) shared = group->GetECGroupPtr();
    EXPECT_EQ(group->GetECGroupPtr(), shared);
    absl::StatusOr<ECPoint> point = group->HashToCurveTryAndIncrementSha256("abc");
    ASSERT_TRUE(point.ok()) << point.status();
    absl::StatusOr<std::string> bytes = point->ToBytesCompressed();
    ASSERT_TRUE(bytes.ok());
    if (round == 0) hashed = *bytes;
    EXPECT_EQ(*bytes, hashed);
    const BigNum p(context->GetBnCtx(), absl::string_view(Bytes(kP256Prime)));
    const BigNum order(context->GetBnCtx(), absl::string_view(Bytes(kP256Order)));
    EXPECT_TRUE(group->GetPrimeP().Sub(context->One()).Add(context->One()) == p);
    EXPECT_TRUE(group->GetOrder().Mod(group->GetPrimeP()) == order);
    EXPECT_TRUE(group->GeneratePrivateKey() < order);
  }
}

TEST_F(ECGroupTest, UnknownCurveIsInvalidArgument) {
  for (int curve_id : {0, -1, 1, 99999}) {
    Context context;
    absl::StatusOr<ECGroup> group = ECGroup::Create(curve_id, &context);
    ASSERT_FALSE(group.ok());
    EXPECT_EQ(group.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_TRUE(absl::StartsWith(group.status().message(),
                                 "ECGroup::CreateGroup() - Could not create group. "))
        << group.status();
  }
}

TEST_F(ECGroupTest, PrivateKeysLieBetweenOneAndTheOrder) {
  for (int i = 0; i < 20; ++i) {
    BigNum key = group_->GeneratePrivateKey();
    EXPECT_TRUE(N(0) < key);
    EXPECT_TRUE(key < group_->GetOrder());
  }
}

// The inverse agrees with libcrypto's extended-Euclid inverse, at the ends of the range too.
TEST_F(ECGroupTest, InverseModOrder) {
  std::vector<BigNum> keys;
  keys.push_back(N(1));
  keys.push_back(N(2));
  keys.push_back(group_->GetOrder().Sub(N(1)));
  for (int i = 0; i < 5; ++i) keys.push_back(group_->GeneratePrivateKey());
  for (const BigNum& key : keys) {
    BigNum inverse = group_->InverseModOrder(key);
    BignumPtr expected(BN_mod_inverse(nullptr, key.GetConstBignumPtr(),
                                      group_->GetOrder().GetConstBignumPtr(), context_.GetBnCtx()));
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(BN_cmp(inverse.GetConstBignumPtr(), expected.get()), 0);
    EXPECT_TRUE(inverse.Mul(key).Mod(group_->GetOrder()).IsOne());
  }
}

// Keys made with their inverses lie in [1, order), differ from draw to draw, and each inverse is
// the key's; on P-521 too, whose order's bit length is not a whole number of bytes.
TEST_F(ECGroupTest, PrivateKeysWithTheirInverses) {
  for (int curve_id : {NID_X9_62_prime256v1, NID_secp384r1, NID_secp521r1}) {
    absl::StatusOr<ECGroup> group = ECGroup::Create(curve_id, &context_);
    ASSERT_TRUE(group.ok()) << group.status();
    const BigNum& order = group->GetOrder();
    std::vector<std::string> seen;
    int longest = 0;
    for (int i = 0; i < 40; ++i) {
      auto [key, inverse] = group->GeneratePrivateKeyAndInverse();
      EXPECT_TRUE(N(0) < key) << curve_id;
      EXPECT_TRUE(key < order) << curve_id;
      EXPECT_TRUE(inverse.Mul(key).Mod(order).IsOne()) << curve_id;
      EXPECT_TRUE(inverse == group->InverseModOrder(key)) << curve_id;
      for (const std::string& other : seen) EXPECT_NE(key.ToBytes(), other) << curve_id;
      seen.push_back(key.ToBytes());
      longest = std::max(longest, key.BitLength());
    }
    // Forty uniform keys all falling short of the order's top bit is a one in 2^40 chance.
    EXPECT_EQ(longest, order.BitLength()) << curve_id;
  }
}

// A forked child draws keys of its own: nothing the parent drew (or would draw next) is repeated.
TEST_F(ECGroupTest, AForkedChildDrawsOtherKeys) {
  const std::string before = group_->GeneratePrivateKeyAndInverse().first.ToBytes();
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string key = group_->GeneratePrivateKeyAndInverse().first.ToBytes();
    const bool written = write(pipe_ends[1], key.data(), key.size()) == static_cast<ssize_t>(key.size());
    _exit(written ? 0 : 1);
  }
  close(pipe_ends[1]);
  const std::string parent = group_->GeneratePrivateKeyAndInverse().first.ToBytes();
  std::string from_child;
  char buffer[128];
  for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof(buffer))) > 0;) from_child.append(buffer, static_cast<size_t>(got));
  close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_FALSE(from_child.empty());
  EXPECT_NE(from_child, parent);
  EXPECT_NE(from_child, before);
}

TEST_F(ECGroupTest, PointFromCoordinates) {
  EXPECT_EQ(Compressed(group_->CreateECPoint(Hex(kP256Gx), Hex(kP256Gy))),
            std::string("03") + kP256Gx);
}

// Coordinates off the curve are bad input: an error, never a stopped process.
TEST_F(ECGroupTest, InvalidCoordinatesAreInvalidArgument) {
  BigNum p = Hex(kP256Prime);
  struct Case {
    const char* name;
    BigNum x;
    BigNum y;
  };
  std::vector<Case> cases;
  cases.push_back({"y off by one", Hex(kP256Gx), Hex(kP256Gy).Add(N(1))});
  cases.push_back({"origin", N(0), N(0)});
  cases.push_back({"x not reduced", Hex(kP256Gx).Add(p), Hex(kP256Gy)});
  cases.push_back({"y not reduced", Hex(kP256Gx), Hex(kP256Gy).Add(p)});
  cases.push_back({"negative y", Hex(kP256Gx), N(0).Sub(Hex(kP256Gy))});
  for (const Case& c : cases) {
    absl::StatusOr<ECPoint> point = group_->CreateECPoint(c.x, c.y);
    ASSERT_FALSE(point.ok()) << c.name;
    EXPECT_EQ(point.status().code(), absl::StatusCode::kInvalidArgument) << c.name;
    EXPECT_EQ(point.status().message(), "ECGroup::CreateECPoint(x,y) - The point is not valid.")
        << c.name;
  }
}

TEST_F(ECGroupTest, DecodesCompressedAndUncompressedPoints) {
  std::string compressed = std::string("03") + kP256Gx;
  EXPECT_EQ(Compressed(group_->CreateECPoint(Bytes(compressed))), compressed);
  EXPECT_EQ(Compressed(group_->CreateECPoint(Bytes(std::string("04") + kP256Gx + kP256Gy))),
            compressed);
}

// Compressed points of either parity decode to the very point libcrypto decodes, on both
// curves.
TEST_F(ECGroupTest, CompressedPointsDecodeAsLibcryptoDecodesThem) {
  for (int curve_id : {NID_X9_62_prime256v1, NID_secp384r1}) {
    absl::StatusOr<ECGroup> group = ECGroup::Create(curve_id, &context_);
    ASSERT_TRUE(group.ok()) << group.status();
    const EC_GROUP* ec_group = group->GetECGroupPtr();
    int parities[2] = {0, 0};
    for (int i = 0; i < 64; ++i) {
      ECPointPtr expected(EC_POINT_new(ec_group));
      BigNum k = group->GeneratePrivateKey();
      ASSERT_EQ(EC_POINT_mul(ec_group, expected.get(), k.GetConstBignumPtr(), nullptr, nullptr,
                             context_.GetBnCtx()),
                1);
      std::string compressed(1 + static_cast<size_t>(BN_num_bytes(group->GetPrimeP().GetConstBignumPtr())),
                             '\0');
      ASSERT_EQ(EC_POINT_point2oct(ec_group, expected.get(), POINT_CONVERSION_COMPRESSED,
                                   reinterpret_cast<unsigned char*>(compressed.data()),
                                   compressed.size(), context_.GetBnCtx()),
                compressed.size());
      ++parities[compressed[0] == 0x03];
      absl::StatusOr<ECPoint> decoded = group->CreateECPoint(compressed);
      ASSERT_TRUE(decoded.ok()) << decoded.status();
      EXPECT_EQ(EC_POINT_cmp(ec_group, decoded->GetECPointPtr(), expected.get(), context_.GetBnCtx()),
                0)
          << "curve " << curve_id << " point " << absl::BytesToHexString(compressed);
    }
    EXPECT_GT(parities[0], 0);
    EXPECT_GT(parities[1], 0);
  }
}

// Every encoding that is not a compressed or uncompressed point of the curve is refused.
TEST_F(ECGroupTest, MalformedEncodingsAreInvalidArgument) {
  const std::string gx = kP256Gx;
  const std::string gy = kP256Gy;
  struct Case {
    const char* name;
    std::string hex;
  };
  const Case cases[] = {
      {"empty", ""},
      {"point at infinity", "00"},
      {"prefix alone", "02"},
      {"unknown prefix", "05" + gx},
      {"hybrid form of the generator", "07" + gx + gy},
      {"compressed, one byte short", "03" + gx.substr(0, 62)},
      {"compressed, one byte long", "03" + gx + "00"},
      {"uncompressed, one byte short", "04" + gx + gy.substr(0, 62)},
      {"x without a point (x = 1)", "02" + std::string(62, '0') + "01"},
      {"x equal to p", std::string("02") + kP256Prime},
      {"uncompressed, y off the curve", "04" + gx + gy.substr(0, 63) + "6"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<ECPoint> point = group_->CreateECPoint(Bytes(c.hex));
    ASSERT_FALSE(point.ok()) << c.name;
    EXPECT_EQ(point.status().code(), absl::StatusCode::kInvalidArgument) << c.name;
    EXPECT_TRUE(absl::StartsWith(point.status().message(),
                                 "ECGroup::CreateECPoint(string) - Could not decode point.\n"))
        << c.name << ": " << point.status();
  }
}

// Errors that earlier, unrelated libcrypto calls left in the queue never stand in for the
// failure being reported.
TEST_F(ECGroupTest, ReportsTheFailingCallsOwnErrorNotAStaleOne) {
  auto stale_error = [] { ERR_raise(ERR_LIB_BN, BN_R_DIV_BY_ZERO); };

  stale_error();
  absl::StatusOr<ECPoint> point = group_->CreateECPoint(Bytes("02" + std::string(62, '0') + "01"));
  ASSERT_FALSE(point.ok());
  EXPECT_TRUE(absl::StartsWith(point.status().message(),
                               "ECGroup::CreateECPoint(string) - Could not decode point.\n"));
  EXPECT_FALSE(absl::StrContains(point.status().message(), "div by zero")) << point.status();
  EXPECT_GT(point.status().message().size(),
            std::string("ECGroup::CreateECPoint(string) - Could not decode point.\n").size());

  stale_error();
  Context context;
  absl::StatusOr<ECGroup> group = ECGroup::Create(0, &context);
  ASSERT_FALSE(group.ok());
  EXPECT_FALSE(absl::StrContains(group.status().message(), "div by zero")) << group.status();

  // A call that succeeds leaves nothing behind for the next report either.
  stale_error();
  ASSERT_TRUE(group_->CreateECPoint(Bytes(std::string("03") + kP256Gx)).ok());
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(ECGroupTest, PointAtInfinity) {
  absl::StatusOr<ECPoint> infinity = group_->GetPointAtInfinity();
  ASSERT_TRUE(infinity.ok());
  EXPECT_TRUE(infinity->IsPointAtInfinity());
  EXPECT_EQ(Compressed(infinity), "00");
  // The order times the generator is the point at infinity.
  absl::StatusOr<ECPoint> g = group_->CreateECPoint(Hex(kP256Gx), Hex(kP256Gy));
  ASSERT_TRUE(g.ok());
  absl::StatusOr<ECPoint> product = g->Multiply(group_->GetOrder());
  ASSERT_TRUE(product.ok());
  EXPECT_TRUE(product->IsPointAtInfinity());
  EXPECT_FALSE(g->IsPointAtInfinity());
}

TEST_F(ECGroupTest, PointFromXTakesTheEvenRoot) {
  // On P-256, x = 0 and x = 5 have points, x = 1 has none.
  for (uint64_t x : {uint64_t{0}, uint64_t{5}}) {
    absl::StatusOr<ECPoint> point = group_->PointFromX(N(x));
    ASSERT_TRUE(point.ok()) << point.status();
    std::string hex = Compressed(point);
    EXPECT_EQ(hex.substr(0, 2), "02");
    // x is taken mod p.
    EXPECT_EQ(Compressed(group_->PointFromX(N(x).Add(Hex(kP256Prime)))), hex);
  }
  absl::StatusOr<ECPoint> none = group_->PointFromX(N(1));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(none.status().message(), "Could not hash x to the curve.");
}

// An independent Python reading of try-and-increment: x = the counter-mode oracle of the message
// onto [0, p); while x³ + ax + b is not a square, x = the oracle of x's minimal bytes; the point
// takes the even root, so its compressed form is 02 || x.
constexpr char kTryAndIncrementOracle[] = R"(
import hashlib, sys
curves = {
  'p256': (0xffffffff00000001000000000000000000000000ffffffffffffffffffffffff,
           0x5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b),
  'p384': (0xfffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff,
           0xb3312fa7e23ee7e4988e056be3f82d19181d9c6efe8141120314088f5013875ac656398d8a2ed19d2a85c8edd3ec2aef),
}
def h2r(x, mx, t):
    H, h = {1: (384, hashlib.sha384), 2: (512, hashlib.sha512)}.get(t, (256, hashlib.sha256))
    L = mx.bit_length() + H
    k = -(-L // H)
    r = 0
    for i in range(1, k + 1):
        r = (r << H) + int.from_bytes(h(i.to_bytes((i.bit_length() + 7) // 8, 'big') + x).digest(), 'big')
    return (r >> (k * H - L)) % mx
for line in sys.stdin.read().split():
    curve, hash_type, message_hex = (line.split(',') + [''])[:3]
    p, b = curves[curve]
    x = h2r(bytes.fromhex(message_hex), p, int(hash_type))
    while pow((x ** 3 - 3 * x + b) % p, (p - 1) // 2, p) != 1:
        x = h2r(x.to_bytes((x.bit_length() + 7) // 8, 'big'), p, int(hash_type))
    print('02' + x.to_bytes((p.bit_length() + 7) // 8, 'big').hex())
)";

TEST(ECGroupHashToCurveTest, TryAndIncrementMatchesAnIndependentOracle) {
  struct Case {
    std::string curve;
    int curve_id;
    int hash_type;
    std::string message;
  };
  std::vector<Case> cases;
  // "a", "d" and "g" need between 2 and 7 rounds with one digest or another on P-256.
  for (const char* message : {"", "a", "d", "g"}) {
    for (int hash_type : {0, 1, 2}) {
      cases.push_back({"p256", NID_X9_62_prime256v1, hash_type, message});
      cases.push_back({"p384", NID_secp384r1, hash_type, message});
    }
  }
  // P-256 with SHA-256 runs on words: more messages, among them "m10" and "m322", each of which
  // has a candidate without a point whose x has a zero leading byte (hashed again from 31 bytes).
  cases.push_back({"p256", NID_X9_62_prime256v1, 0, "m10"});
  cases.push_back({"p256", NID_X9_62_prime256v1, 0, "m322"});
  for (int i = 0; i < 64; ++i) {
    cases.push_back({"p256", NID_X9_62_prime256v1, 0, "user" + std::to_string(i) + "@example.com"});
    cases.push_back({"p256", NID_X9_62_prime256v1, 0, std::string(static_cast<size_t>(i), static_cast<char>(i * 37))});
  }
  std::string input;
  for (const Case& c : cases) {
    input += c.curve + "," + std::to_string(c.hash_type) + "," +
             absl::BytesToHexString(c.message) + "\n";
  }
  int status = -1;
  std::string output = vlx::test::pythonOutput(kTryAndIncrementOracle, {}, &status, input);
  ASSERT_EQ(status, 0);
  std::vector<std::string> expected = absl::StrSplit(output, '\n', absl::SkipEmpty());
  ASSERT_EQ(expected.size(), cases.size());

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Context context;
    absl::StatusOr<ECGroup> group = ECGroup::Create(c.curve_id, &context);
    ASSERT_TRUE(group.ok());
    absl::StatusOr<ECPoint> point =
        c.hash_type == 0   ? group->HashToCurveTryAndIncrementSha256(c.message)
        : c.hash_type == 1 ? group->HashToCurveTryAndIncrementSha384(c.message)
                           : group->HashToCurveTryAndIncrementSha512(c.message);
    ASSERT_TRUE(point.ok()) << point.status();
    absl::StatusOr<std::string> bytes = point->ToBytesCompressed();
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(absl::BytesToHexString(*bytes), expected[i])
        << c.curve << " hash type " << c.hash_type << " message \"" << c.message << "\"";
  }
}

TEST(ECGroupHashToCurveTest, SswuOnlyOnCurvesWithASuite) {
  Context context;
  absl::StatusOr<ECGroup> p521 = ECGroup::Create(NID_secp521r1, &context);
  ASSERT_TRUE(p521.ok());
  absl::StatusOr<ECPoint> point = p521->HashToCurveSswuRo("abc", "ECCommutativeCipher");
  ASSERT_FALSE(point.ok());
  EXPECT_EQ(point.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(point.status().message(), "Curve does not support HashToCurveSswuRo.");

  absl::StatusOr<ECGroup> p256 = ECGroup::Create(NID_X9_62_prime256v1, &context);
  ASSERT_TRUE(p256.ok());
  // A tag of no bytes is refused by RFC 9380 hashing.
  EXPECT_EQ(p256->HashToCurveSswuRo("abc", "").status().code(), absl::StatusCode::kInternal);
}

using ECPointDeathTest = ECGroupTest;

// The coordinate constructor is for coordinates this library computed; others stop the process.
TEST_F(ECPointDeathTest, ConstructorWithCoordinatesOffTheCurveStops) {
  EXPECT_DEATH(ECPoint(group_->GetECGroupPtr(), context_.GetBnCtx(), Hex(kP256Gx), N(1)),
               "Check failed: 1 == EC_POINT_set_affine_coordinates\\(");
}

}  // namespace
}  // namespace blinders
