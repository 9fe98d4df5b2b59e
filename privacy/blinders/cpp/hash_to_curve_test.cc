/*
 * Checks the hash-to-curve functions against RFC 9380 test vectors read as JSON. The expander runs
 * against its SHA-256 vector files. The random-oracle suites are checked element by element (u,
 * Q0, Q1) and through the group's own entry point (P), and the encode-only suites through the map
 * alone. Further tests cover the refusals of the expander and of unsupported curves, and the two
 * inputs where the map's denominator vanishes. Points are compared as zero-padded, 0x-prefixed hex
 * of their affine coordinates.
 */
#include "privacy/blinders/cpp/hash_to_curve.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "privacy/blinders/cpp/big_num.h"
#include "privacy/blinders/cpp/context.h"
#include "privacy/blinders/cpp/ec_group.h"
#include "tests/support/vectors.h"

namespace blinders::hash_to_curve {
namespace {

using nlohmann::json;

// The affine coordinates of a point as "0x"-prefixed, zero-padded hex of the field size.
std::pair<std::string, std::string> Affine(const ECGroup& group, Context& context,
                                           const ECPoint& point) {
  BignumPtr x(BN_new());
  BignumPtr y(BN_new());
  EXPECT_EQ(1, EC_POINT_get_affine_coordinates(group.GetECGroupPtr(), point.GetECPointPtr(),
                                               x.get(), y.get(), context.GetBnCtx()));
  // The field's byte width: 256 bits give 32 and 384 bits give 48. BN_bn2binpad left-pads to it,
  // so small coordinates keep the leading zeros the vectors show.
  const int field_bytes = (group.GetPrimeP().BitLength() + 7) / 8;
  auto hex = [field_bytes](const BIGNUM* n) {
    std::string bytes(static_cast<size_t>(field_bytes), '\0');
    BN_bn2binpad(n, reinterpret_cast<unsigned char*>(bytes.data()), field_bytes);
    return "0x" + absl::BytesToHexString(bytes);
  };
  return {hex(x.get()), hex(y.get())};
}

// Left-pads the bytes of n with zeros to `bytes` bytes; n must fit in that many bytes.
std::string ToHex(const BigNum& n, int bytes) {
  std::string raw = n.ToBytes();
  return "0x" + absl::BytesToHexString(std::string(static_cast<size_t>(bytes) - raw.size(), '\0') +
                                       raw);
}

// Parses the named vector file's contents as JSON; a malformed file throws from json::parse and
// fails the test.
json ReadJson(const std::string& name) { return json::parse(vlx::test::readVector(name)); }

class ExpandMessageXmdTest : public testing::TestWithParam<const char*> {};

TEST_P(ExpandMessageXmdTest, MatchesRfcVectors) {
  json suite = ReadJson(GetParam());
  // One tag serves the whole file, and each entry gives a message, a length and the expected
  // output.
  const std::string dst = suite["DST"];
  ASSERT_FALSE(suite["tests"].empty());
  for (const json& test : suite["tests"]) {
    const std::string message = test["msg"];
    // The length is hex: "0x20" reads as 32, "0x80" as 128.
    const size_t length = std::stoul(test["len_in_bytes"].get<std::string>(), nullptr, 16);
    absl::StatusOr<std::string> bytes = ExpandMessageXmd(EVP_sha256(), message, dst, length);
    ASSERT_TRUE(bytes.ok()) << bytes.status();
    EXPECT_EQ(absl::BytesToHexString(*bytes), test["uniform_bytes"].get<std::string>())
        << "message \"" << message << "\", " << length << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Rfc9380, ExpandMessageXmdTest,
                         testing::Values("hash-to-curve/expand_message_xmd_SHA256_38.json",
                                         "hash-to-curve/expand_message_xmd_SHA256_256.json"));

TEST(ExpandMessageXmdTest, RefusesWhatTheConstructionCannotProduce) {
  // An empty tag, and more than 255 digests (255 * 32 = 8160 bytes with SHA-256).
  EXPECT_EQ(ExpandMessageXmd(EVP_sha256(), "abc", "", 32).status().code(),
            absl::StatusCode::kInvalidArgument);
  // 8160 = 255 · 32 is the largest output, using every digest the one-byte counter allows.
  EXPECT_TRUE(ExpandMessageXmd(EVP_sha256(), "abc", "DST", 8160).ok());
  EXPECT_EQ(ExpandMessageXmd(EVP_sha256(), "abc", "DST", 8161).status().code(),
            absl::StatusCode::kInvalidArgument);
}

struct SuiteCase {
  const char* file;
  int curve_id;
};

// Names each parameter by its vector file in test output.
void PrintTo(const SuiteCase& c, std::ostream* os) { *os << c.file; }

class HashToCurveSuiteTest : public testing::TestWithParam<SuiteCase> {
 protected:
  void SetUp() override {
    // Creating the group can fail, so it happens here, where ASSERT stops the test; the optional
    // holds a group only once one exists.
    absl::StatusOr<ECGroup> group = ECGroup::Create(GetParam().curve_id, &context_);
    ASSERT_TRUE(group.ok()) << group.status();
    group_.emplace(*std::move(group));
    suite_ = ReadJson(GetParam().file);
    // The width for ToHex and Affine: 32 bytes on P-256, 48 on P-384.
    field_bytes_ = (group_->GetPrimeP().BitLength() + 7) / 8;
  }

  void ExpectPoint(const ECPoint& point, const json& expected, const std::string& what) {
    auto [x, y] = Affine(*group_, context_, point);
    EXPECT_EQ(x, expected["x"].get<std::string>()) << what;
    EXPECT_EQ(y, expected["y"].get<std::string>()) << what;
  }

  // Declared before group_, which is created against it, so it is destroyed after the group.
  Context context_;
  std::optional<ECGroup> group_;
  json suite_;
  int field_bytes_ = 0;
};

// The random-oracle suites: field elements, both mapped points and the result.
TEST_P(HashToCurveSuiteTest, RandomOracleSuiteMatchesRfcVectors) {
  // Guards against pairing this test with an encode-only file.
  ASSERT_TRUE(suite_["randomOracle"].get<bool>());
  const std::string dst = suite_["dst"];
  ASSERT_FALSE(suite_["vectors"].empty());
  for (const json& vector : suite_["vectors"]) {
    const std::string message = vector["msg"];
    SCOPED_TRACE("message \"" + message + "\"");
    absl::StatusOr<std::vector<BigNum>> u =
        HashToField(group_->GetECGroupPtr(), context_.GetBnCtx(), message, dst, 2);
    ASSERT_TRUE(u.ok()) << u.status();
    ASSERT_EQ(u->size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      // Each element is compared before it is mapped, so a wrong u shows up as such and not only
      // as a wrong point.
      EXPECT_EQ(ToHex((*u)[i], field_bytes_), vector["u"][i].get<std::string>());
      absl::StatusOr<ECPoint> q =
          MapToCurveSswu(group_->GetECGroupPtr(), context_.GetBnCtx(), (*u)[i]);
      ASSERT_TRUE(q.ok()) << q.status();
      ExpectPoint(*q, vector[i == 0 ? "Q0" : "Q1"], "Q" + std::to_string(i));
    }
    // The composed result goes through the group's own HashToCurveSswuRo, not HashToCurveRo
    // directly.
    absl::StatusOr<ECPoint> p = group_->HashToCurveSswuRo(message, dst);
    ASSERT_TRUE(p.ok()) << p.status();
    ExpectPoint(*p, vector["P"], "P");
  }
}

INSTANTIATE_TEST_SUITE_P(Rfc9380, HashToCurveSuiteTest,
                         testing::Values(SuiteCase{"hash-to-curve/P256_XMD_SHA-256_SSWU_RO_.json",
                                                   NID_X9_62_prime256v1},
                                         SuiteCase{"hash-to-curve/P384_XMD_SHA-384_SSWU_RO_.json",
                                                   NID_secp384r1}));

// The encode-to-curve suites check the map on its own: one field element, one mapped point.
class MapToCurveTest : public HashToCurveSuiteTest {};

TEST_P(MapToCurveTest, NonUniformSuiteMapsAsTheRfcVectors) {
  // The encode-only files carry randomOracle false, and this check keeps the two fixtures' files
  // from being swapped.
  ASSERT_FALSE(suite_["randomOracle"].get<bool>());
  const std::string dst = suite_["dst"];
  for (const json& vector : suite_["vectors"]) {
    const std::string message = vector["msg"];
    SCOPED_TRACE("message \"" + message + "\"");
    absl::StatusOr<std::vector<BigNum>> u =
        HashToField(group_->GetECGroupPtr(), context_.GetBnCtx(), message, dst, 1);
    ASSERT_TRUE(u.ok()) << u.status();
    EXPECT_EQ(ToHex((*u)[0], field_bytes_), vector["u"][0].get<std::string>());
    absl::StatusOr<ECPoint> q =
        MapToCurveSswu(group_->GetECGroupPtr(), context_.GetBnCtx(), (*u)[0]);
    ASSERT_TRUE(q.ok()) << q.status();
    ExpectPoint(*q, vector["Q"], "Q");
  }
}

INSTANTIATE_TEST_SUITE_P(Rfc9380, MapToCurveTest,
                         testing::Values(SuiteCase{"hash-to-curve/P256_XMD_SHA-256_SSWU_NU_.json",
                                                   NID_X9_62_prime256v1},
                                         SuiteCase{"hash-to-curve/P384_XMD_SHA-384_SSWU_NU_.json",
                                                   NID_secp384r1}));

// The map's exceptional inputs, where its denominator Z²u⁴ + Zu² is zero: u = 0, and a u with
// Zu² = -1 (one exists on both curves). They still give points of the curve.
TEST(MapToCurveSswuTest, ExceptionalInputsGiveCurvePoints) {
  struct Case {
    int curve_id;
    const char* root;  // u with Zu² = -1
  };
  // One u per curve, each with Zu² = -1 as the field comment states.
  for (const Case& c :
       {Case{NID_X9_62_prime256v1,
             "95d527d249c8dc5cadbf4c70bb59aaab72c14fffbad5622bd147b86a639ec6d9"},
        Case{NID_secp384r1,
             "43910f0ddc8eadb7b4295c0135a783fd1ff7684afc8b9c4b42a09950f7bba010"
             "2fabd2d478abf52cc1bd93b3bf232de4"}}) {
    // A fresh context and group for each curve.
    Context context;
    absl::StatusOr<ECGroup> group = ECGroup::Create(c.curve_id, &context);
    ASSERT_TRUE(group.ok());
    std::vector<BigNum> inputs;
    // u = 0 gives Zu² = 0 and so a zero denominator. For the other input, Zu² = -1 gives Z²u⁴ = 1
    // and 1 + (-1) = 0. Both inputs take the B / (Z·A) branch.
    inputs.emplace_back(context.GetBnCtx(), uint64_t{0});
    inputs.emplace_back(context.GetBnCtx(), absl::string_view(absl::HexStringToBytes(c.root)));
    for (const BigNum& u : inputs) {
      absl::StatusOr<ECPoint> point =
          MapToCurveSswu(group->GetECGroupPtr(), context.GetBnCtx(), u);
      ASSERT_TRUE(point.ok()) << point.status();
      // These inputs have no expected coordinates, so only membership of the curve is checked.
      EXPECT_EQ(1, EC_POINT_is_on_curve(group->GetECGroupPtr(), point->GetECPointPtr(),
                                        context.GetBnCtx()));
    }
  }
}

TEST(HashToCurveRoTest, RefusesCurvesWithoutASuite) {
  Context context;
  // P-521 builds a valid group, but SuiteFor has no suite for it.
  absl::StatusOr<ECGroup> group = ECGroup::Create(NID_secp521r1, &context);
  ASSERT_TRUE(group.ok());
  absl::StatusOr<ECPoint> point =
      HashToCurveRo(group->GetECGroupPtr(), context.GetBnCtx(), "abc", "DST");
  EXPECT_EQ(point.status().code(), absl::StatusCode::kInvalidArgument);
}

}  // namespace
}  // namespace blinders::hash_to_curve
