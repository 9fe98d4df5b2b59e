#include "security/util/sha256.h"

#include <openssl/sha.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <string>

#include "absl/strings/escaping.h"
#include "base/runtime_hooks.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "tests/support/vectors.h"

namespace security {
namespace {

std::string Hex(const std::string& bytes) { return absl::BytesToHexString(bytes); }

std::string DigestOf(const std::string& data) {
  SHA256 hasher;
  hasher.Update(data.data(), data.size());
  return Hex(hasher.DigestString());
}

TEST(SHA256Test, MatchesTheFips180Examples) {
  nlohmann::json vectors = nlohmann::json::parse(vlx::test::readVector("sha/fips180-examples.json"));
  int checked = 0;
  for (const auto& [message, digest] : vectors.at("sha256").items()) {
    SCOPED_TRACE(message);
    std::string input = message == "a*1000000" ? std::string(1000000, 'a') : message;
    EXPECT_EQ(DigestOf(input), digest.get<std::string>());
    ++checked;
  }
  EXPECT_GE(checked, 4);
}

TEST(SHA256Test, PiecewiseUpdatesEqualOneUpdate) {
  const std::string message = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  SHA256 hasher;
  for (size_t at = 0; at < message.size(); at += 5) {
    int length = static_cast<int>(std::min<size_t>(5, message.size() - at));
    hasher.Update(message.data() + at, length);
  }
  EXPECT_EQ(Hex(hasher.DigestString()), DigestOf(message));
}

TEST(SHA256Test, DigestIsStableAndResetStartsANewMessage) {
  SHA256 hasher;
  EXPECT_EQ(Hex(hasher.DigestString()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const uint8_t* first = hasher.Digest();
  std::string again = hasher.DigestString();
  EXPECT_EQ(first, hasher.Digest());
  EXPECT_EQ(Hex(again), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  hasher.Reset();
  hasher.Update("abc", 3);
  EXPECT_EQ(Hex(hasher.DigestString()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SHA256Test, DescribesItself) {
  SHA256 hasher;
  EXPECT_STREQ(hasher.Name(), "SHA256");
  EXPECT_EQ(hasher.DigestSize(), 32);
  const int* size = hasher.DigestSizeAddress();
  EXPECT_EQ(*size, 32);
  EXPECT_EQ(SHA256().DigestSizeAddress(), size);  // one process-wide integer
}

TEST(SHA256Test, CloneAndCopyFromCarryTheRunningState) {
  SHA256 hasher;
  hasher.Update("ab", 2);
  std::unique_ptr<MerkleDamgaard> clone = hasher.Clone();
  clone->Update("c", 1);
  EXPECT_EQ(Hex(clone->DigestString()), DigestOf("abc"));

  SHA256 copy;
  copy.Update("unrelated", 9);
  copy.CopyFrom(hasher);
  copy.Update("cd", 2);
  EXPECT_EQ(Hex(copy.DigestString()), DigestOf("abcd"));

  // A finalised hasher copies its digest and stays finalised.
  SHA256 finalized_copy;
  finalized_copy.CopyFrom(copy);
  EXPECT_EQ(Hex(finalized_copy.DigestString()), DigestOf("abcd"));

  hasher.Update("x", 1);  // the original is unaffected by its clones
  EXPECT_EQ(Hex(hasher.DigestString()), DigestOf("abx"));
}

// Maps `length` zero bytes without committing memory for them.
class ZeroPages {
 public:
  explicit ZeroPages(size_t length) : length_(length) {
    data_ = mmap(nullptr, length_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~ZeroPages() {
    if (data_ != MAP_FAILED) munmap(data_, length_);
  }
  const void* data() const { return data_ == MAP_FAILED ? nullptr : data_; }

 private:
  size_t length_;
  void* data_;
};

TEST(SHA256Test, InputsAboveOneGibibyteAreFedInPieces) {
  constexpr size_t kGiB = size_t{1} << 30;
  ZeroPages zeros(kGiB + 1);
  ASSERT_NE(zeros.data(), nullptr);
  // Expected digests from libcrypto's one-shot SHA256 over the same bytes.
  for (size_t length : {kGiB, kGiB + 1}) {
    SCOPED_TRACE(length);
    unsigned char expected[SHA256_DIGEST_LENGTH];
    ::SHA256(static_cast<const unsigned char*>(zeros.data()), length, expected);
    SHA256 hasher;
    hasher.Update(zeros.data(), length);
    EXPECT_EQ(Hex(hasher.DigestString()),
              Hex(std::string(reinterpret_cast<const char*>(expected), sizeof(expected))));
  }
}

class OtherHash : public MerkleDamgaard {
 public:
  void Reset() override {}
  void Update(const void*, int) override {}
  void Update(const void*, size_t) override {}
  const uint8_t* Digest() override { return nullptr; }
  int DigestSize() const override { return 0; }
  std::string DigestString() override { return ""; }
  const int* DigestSizeAddress() const override { return nullptr; }
  void CopyFrom(const MerkleDamgaard&) override {}
  std::unique_ptr<MerkleDamgaard> Clone() const override { return nullptr; }
  const char* Name() const override { return "other"; }
};

TEST(SHA256DeathTest, MisuseStopsTheProcess) {
  SHA256 finalized;
  finalized.Digest();
  EXPECT_DEATH(finalized.Update("a", 1),
               "Calling Update on a MerkleDamgaard hash function after finalization \\(a call to "
               "Digest\\) is undefined\\.(.|\n)*Check failed: !finalized This behavior is "
               "unsupported except for potential legacy implementations\\.");
  EXPECT_DEATH(finalized.Clone(), "Check failed: !h_->finalized\\(\\)");
  OtherHash other;
  SHA256 hasher;
  EXPECT_DEATH(hasher.CopyFrom(other),
               "To down_cast\\(From \\*\\) \\[To = const security::SHA256 \\*, From = const "
               "security::MerkleDamgaard\\]: down_cast failed \\(actual type = "
               "security::\\(anonymous namespace\\)::OtherHash\\)");
}

TEST(SHA256DeathTest, TheUpdateAfterDigestMessageFollowsItsSeveritySetting) {
  SHA256 finalized;
  finalized.Digest();
  base::update_after_finalization_log_severity.Set(7);  // out of range: error
  EXPECT_DEATH(finalized.Update("a", 1), "E[0-9]{4} [^\n]*\\] Calling Update");
  base::update_after_finalization_log_severity.Set(-1);  // below range: info
  EXPECT_DEATH(finalized.Update("a", 1), "I[0-9]{4} [^\n]*\\] Calling Update");
}

}  // namespace
}  // namespace security
