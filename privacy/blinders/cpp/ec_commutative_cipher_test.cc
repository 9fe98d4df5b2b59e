/*
 * Tests the commutative cipher on several curves and hash types. It checks that two keys' layers
 * commute and can be removed in either order, and that encryption depends only on the key and the
 * plaintext. It also checks that the hash type picks the group's matching procedure and that
 * ciphers created concurrently hold distinct keys. Unknown curves, out-of-range hash types and
 * malformed points must come back as InvalidArgument statuses. MakeCipher and Ok record failures
 * and return null or an empty string, so callers assert on those before going on.
 */
#include "privacy/blinders/cpp/ec_commutative_cipher.h"

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "privacy/blinders/cpp/context.h"
#include "privacy/blinders/cpp/ec_group.h"
#include "privacy/blinders/cpp/p256_test_values.h"

namespace blinders {
namespace {


// Returns null after recording the failure, so each caller asserts the pointer before use.
std::unique_ptr<ECCommutativeCipher> MakeCipher(int curve_id, int hash_type) {
  absl::StatusOr<std::unique_ptr<ECCommutativeCipher>> cipher =
      ECCommutativeCipher::CreateWithRandomKey(curve_id, hash_type);
  EXPECT_TRUE(cipher.ok()) << cipher.status();
  return cipher.ok() ? *std::move(cipher) : nullptr;
}

// An empty string stands for failure, and size or equality checks downstream then fail as well.
std::string Ok(const absl::StatusOr<std::string>& result) {
  EXPECT_TRUE(result.ok()) << result.status();
  return result.ok() ? *result : std::string();
}

struct CipherCase {
  int curve_id;
  int hash_type;
  // Compressed size is one prefix byte plus the field bytes: 1 + 32 = 33 on P-256 and 1 + 48 = 49
  // on P-384.
  size_t encoded_size;
};

// Lets gtest print each parameter as curve and hash type in failure messages.
void PrintTo(const CipherCase& c, std::ostream* os) {
  *os << "curve " << c.curve_id << ", hash type " << c.hash_type;
}

class ECCommutativeCipherTest : public testing::TestWithParam<CipherCase> {};

// For keys A and B: A.Decrypt(B.ReEncrypt(A.Encrypt(m))) == B.Encrypt(m), and applying the two
// keys in either order gives the same point.
TEST_P(ECCommutativeCipherTest, LayersCommute) {
  const CipherCase& c = GetParam();
  Context context;
  // Three rounds, each with a fresh pair of random keys.
  for (int round = 0; round < 3; ++round) {
    std::unique_ptr<ECCommutativeCipher> a = MakeCipher(c.curve_id, c.hash_type);
    std::unique_ptr<ECCommutativeCipher> b = MakeCipher(c.curve_id, c.hash_type);
    ASSERT_TRUE(a && b);
    for (const std::string& m : {std::string(), std::string("user@example.com"),
                                 context.RandomBytes(64)}) {
      std::string a_m = Ok(a->Encrypt(m));
      std::string b_m = Ok(b->Encrypt(m));
      ASSERT_EQ(a_m.size(), c.encoded_size);
      // With P the hashed point, a_m = aP, and ba_m = b(aP) = abP whichever key is applied first.
      std::string ba_m = Ok(b->ReEncrypt(a_m));
      EXPECT_EQ(ba_m, Ok(a->ReEncrypt(b_m)));
      // a^-1 · abP = bP, which is b's own encryption of m.
      EXPECT_EQ(Ok(a->Decrypt(ba_m)), b_m);
      EXPECT_EQ(Ok(b->Decrypt(ba_m)), a_m);
    }
  }
}

TEST_P(ECCommutativeCipherTest, EncryptionIsDeterministicPerKey) {
  const CipherCase& c = GetParam();
  std::unique_ptr<ECCommutativeCipher> a = MakeCipher(c.curve_id, c.hash_type);
  std::unique_ptr<ECCommutativeCipher> b = MakeCipher(c.curve_id, c.hash_type);
  ASSERT_TRUE(a && b);
  std::string first = Ok(a->Encrypt("abc"));
  EXPECT_EQ(first, Ok(a->Encrypt("abc")));
  EXPECT_NE(first, Ok(a->Encrypt("abd")));
  // Two distinct random keys map the same point to different points.
  EXPECT_NE(first, Ok(b->Encrypt("abc")));
  // A compressed encoding starts with 0x02 or 0x03, chosen by the parity of y.
  EXPECT_TRUE(first[0] == 0x02 || first[0] == 0x03);
  // Decrypting one's own encryption gives the hashed point itself.
  absl::StatusOr<ECPoint> hashed = a->HashToCurve("abc");
  ASSERT_TRUE(hashed.ok());
  // k^-1 · kP = P, so decrypting the cipher's own encryption gives back the hashed point.
  EXPECT_EQ(Ok(a->Decrypt(first)), Ok(hashed->ToBytesCompressed()));
}

// All four hash types are run on P-256. P-384 is run with try-and-increment SHA-256 and with SSWU.
INSTANTIATE_TEST_SUITE_P(
    CurvesAndHashTypes, ECCommutativeCipherTest,
    testing::Values(CipherCase{NID_X9_62_prime256v1, 0, 33}, CipherCase{NID_X9_62_prime256v1, 1, 33},
                    CipherCase{NID_X9_62_prime256v1, 2, 33}, CipherCase{NID_X9_62_prime256v1, 3, 33},
                    CipherCase{NID_secp384r1, 0, 49}, CipherCase{NID_secp384r1, 3, 49}));

// Ciphers made at once on several threads, each the first of its curve in the process for all
// the threads know, share the curves' once-tested parameters yet keep keys of their own.
TEST(ECCommutativeCipherCreateTest, CiphersMadeConcurrentlyKeepTheirOwnKeys) {
  constexpr int kThreads = 8;
  std::vector<std::string> encrypted(kThreads);
  std::vector<std::string> round_trips(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread writes only its own slot, so no lock is needed; join orders the writes before
    // the reads below.
    threads.emplace_back([i, &encrypted, &round_trips] {
      // Threads alternate between P-256 and P-384.
      const int curve_id = i % 2 == 0 ? NID_X9_62_prime256v1 : NID_secp384r1;
      absl::StatusOr<std::unique_ptr<ECCommutativeCipher>> cipher =
          ECCommutativeCipher::CreateWithRandomKey(curve_id, ECCommutativeCipher::SHA256);
      // An early return leaves the slot empty, which the main thread then reports.
      if (!cipher.ok()) return;
      absl::StatusOr<std::string> e = (*cipher)->Encrypt("user@example.com");
      absl::StatusOr<ECPoint> hashed = (*cipher)->HashToCurve("user@example.com");
      if (!e.ok() || !hashed.ok()) return;
      absl::StatusOr<std::string> d = (*cipher)->Decrypt(*e);
      absl::StatusOr<std::string> h = hashed->ToBytesCompressed();
      encrypted[i] = *e;
      // The round trip is recorded only if decrypting gives exactly the hashed point.
      if (d.ok() && h.ok() && *d == *h) round_trips[i] = *d;
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_FALSE(encrypted[i].empty()) << "thread " << i;
    EXPECT_FALSE(round_trips[i].empty()) << "thread " << i;
    // Ciphers on the same curve differ by key, and a P-256 and a P-384 result differ in length.
    for (int j = 0; j < i; ++j) EXPECT_NE(encrypted[i], encrypted[j]) << i << " and " << j;
  }
}

// The hash type picks the group's procedure; the SSWU one uses the tag "ECCommutativeCipher".
TEST(ECCommutativeCipherHashTest, HashTypeSelectsTheProcedure) {
  for (int curve_id : {NID_X9_62_prime256v1, NID_secp384r1}) {
    Context context;
    // The group is built directly on its own context to give the reference points.
    absl::StatusOr<ECGroup> group = ECGroup::Create(curve_id, &context);
    ASSERT_TRUE(group.ok());
    for (const std::string& m : {std::string(), std::string("abc")}) {
      std::vector<absl::StatusOr<ECPoint>> expected;
      expected.push_back(group->HashToCurveTryAndIncrementSha256(m));
      expected.push_back(group->HashToCurveTryAndIncrementSha384(m));
      expected.push_back(group->HashToCurveTryAndIncrementSha512(m));
      expected.push_back(group->HashToCurveSswuRo(m, "ECCommutativeCipher"));
      // The hash type indexes the expected results in the enum's order, 0 to 3.
      for (int hash_type = 0; hash_type < 4; ++hash_type) {
        std::unique_ptr<ECCommutativeCipher> cipher = MakeCipher(curve_id, hash_type);
        ASSERT_TRUE(cipher);
        absl::StatusOr<ECPoint> point = cipher->HashToCurve(m);
        ASSERT_TRUE(point.ok()) << point.status();
        ASSERT_TRUE(expected[hash_type].ok());
        EXPECT_EQ(Ok(point->ToBytesCompressed()), Ok(expected[hash_type]->ToBytesCompressed()))
            << "curve " << curve_id << " hash type " << hash_type << " message \"" << m << "\"";
      }
    }
  }
}

TEST(ECCommutativeCipherCreateTest, RefusesUnknownCurvesAndHashTypes) {
  // 4 is one past SSWU_RO; -1 and 1 << 30 test the unsigned comparison from both sides.
  for (int hash_type : {4, -1, 1 << 30}) {
    absl::StatusOr<std::unique_ptr<ECCommutativeCipher>> cipher =
        ECCommutativeCipher::CreateWithRandomKey(NID_X9_62_prime256v1, hash_type);
    ASSERT_FALSE(cipher.ok());
    EXPECT_EQ(cipher.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(cipher.status().message(), "Invalid hash type.");
  }
  // The curve is checked first.
  absl::StatusOr<std::unique_ptr<ECCommutativeCipher>> cipher =
      ECCommutativeCipher::CreateWithRandomKey(0, 4);
  ASSERT_FALSE(cipher.ok());
  EXPECT_EQ(cipher.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_TRUE(absl::StartsWith(cipher.status().message(),
                               "ECGroup::CreateGroup() - Could not create group. "));
  // A curve without an RFC 9380 suite works with try-and-increment but not with SSWU hashing.
  std::unique_ptr<ECCommutativeCipher> p521 = MakeCipher(NID_secp521r1, 3);
  ASSERT_TRUE(p521);
  absl::StatusOr<std::string> encrypted = p521->Encrypt("abc");
  EXPECT_EQ(encrypted.status().message(), "Curve does not support HashToCurveSswuRo.");
}

// Re-encrypting or decrypting anything but a valid point fails with a status.
TEST(ECCommutativeCipherMalformedTest, MalformedPointsAreInvalidArgument) {
  std::unique_ptr<ECCommutativeCipher> cipher = MakeCipher(NID_X9_62_prime256v1, 0);
  ASSERT_TRUE(cipher);
  const std::string gx = kP256Gx;
  const std::string gy = kP256Gy;
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each case breaks one rule: the length, the prefix, the encoding form, curve membership, or the
  // curve itself. "too short" drops one byte of x, "x not on the curve" uses x = 1, and the P-384
  // point is 49 bytes.
  const Case cases[] = {
      {"empty", ""},
      {"point at infinity", std::string(1, '\0')},
      {"wrong prefix", absl::HexStringToBytes("05" + gx)},
      {"hybrid encoding of a valid point", absl::HexStringToBytes("07" + gx + gy)},
      {"too short", absl::HexStringToBytes("03" + gx.substr(0, 62))},
      {"too long", absl::HexStringToBytes("03" + gx + "00")},
      {"x not on the curve", absl::HexStringToBytes("02" + std::string(62, '0') + "01")},
      {"uncompressed, y off the curve", absl::HexStringToBytes("04" + gx + std::string(64, '1'))},
      {"P-384 point", Ok(MakeCipher(NID_secp384r1, 0)->Encrypt("abc"))},
  };
  for (const Case& c : cases) {
    // Decrypt and ReEncrypt share the decoding in Multiply, so each case is tried through both.
    for (bool decrypt : {true, false}) {
      absl::StatusOr<std::string> result =
          decrypt ? cipher->Decrypt(c.bytes) : cipher->ReEncrypt(c.bytes);
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.status().code(), absl::StatusCode::kInvalidArgument) << c.name;
      // The message comes from the group's decoder, unchanged by Multiply.
      EXPECT_TRUE(absl::StartsWith(result.status().message(),
                                   "ECGroup::CreateECPoint(string) - Could not decode point."))
          << c.name << ": " << result.status();
    }
  }
  // The cipher still works afterwards.
  EXPECT_EQ(Ok(cipher->Decrypt(Ok(cipher->ReEncrypt(absl::HexStringToBytes("03" + gx))))),
            absl::HexStringToBytes("03" + gx));
}

}  // namespace
}  // namespace blinders
