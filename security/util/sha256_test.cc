/*
 * Tests the SHA256 wrapper against the FIPS 180 examples and against libcrypto's one-shot SHA256.
 * It checks the contract: a stable digest, Reset, piecewise updates, the transfer of state through
 * Clone and CopyFrom, and the death paths for misuse. The gibibyte splitting of UpdateInPieces is
 * checked with a recorder over reserved, unreadable address space, so none of those bytes is ever
 * touched. Death tests run the failing call in a child process and match the logged and CHECK
 * text.
 */
#include "security/util/sha256.h"

#include <openssl/sha.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/escaping.h"
#include "base/runtime_hooks.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "security/util/openssl_hash.h"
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
  // The "sha256" section maps each message to its hex digest; the key "a*1000000" stands for a
  // million 'a' bytes and is expanded below.
  nlohmann::json vectors = nlohmann::json::parse(vlx::test::readVector("sha/fips180-examples.json"));
  int checked = 0;
  for (const auto& [message, digest] : vectors.at("sha256").items()) {
    SCOPED_TRACE(message);
    std::string input = message == "a*1000000" ? std::string(1000000, 'a') : message;
    EXPECT_EQ(DigestOf(input), digest.get<std::string>());
    ++checked;
  }
  // Keeps an empty section from passing with nothing checked.
  EXPECT_GE(checked, 4);
}

TEST(SHA256Test, PiecewiseUpdatesEqualOneUpdate) {
  // The message is 56 bytes, so feeding it in fives takes 12 calls, and the last one is 1 byte
  // long.
  const std::string message = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  SHA256 hasher;
  for (size_t at = 0; at < message.size(); at += 5) {
    // The min shortens the final piece so that it never reads past the end.
    int length = static_cast<int>(std::min<size_t>(5, message.size() - at));
    hasher.Update(message.data() + at, length);
  }
  EXPECT_EQ(Hex(hasher.DigestString()), DigestOf(message));
}

TEST(SHA256Test, DigestIsStableAndResetStartsANewMessage) {
  SHA256 hasher;
  // No Update came first, so this is the digest of the empty message.
  EXPECT_EQ(Hex(hasher.DigestString()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const uint8_t* first = hasher.Digest();
  std::string again = hasher.DigestString();
  // The second Digest does not finalise again; it returns the same buffer, which the object owns.
  EXPECT_EQ(first, hasher.Digest());
  EXPECT_EQ(Hex(again), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // Reset clears finalisation, so the Update after it does not reach the death path.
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
  // DigestSizeAddress returns a function-local static of the template instantiation, shared by
  // every instance.
  EXPECT_EQ(SHA256().DigestSizeAddress(), size);  // one process-wide integer
}

TEST(SHA256Test, CloneAndCopyFromCarryTheRunningState) {
  SHA256 hasher;
  hasher.Update("ab", 2);
  // Clone needs an unfinalised source; hasher has taken no digest yet.
  std::unique_ptr<MerkleDamgaard> clone = hasher.Clone();
  clone->Update("c", 1);
  EXPECT_EQ(Hex(clone->DigestString()), DigestOf("abc"));

  SHA256 copy;
  copy.Update("unrelated", 9);
  // CopyFrom replaces the "unrelated" state entirely, so only "ab" followed by "cd" is hashed.
  copy.CopyFrom(hasher);
  copy.Update("cd", 2);
  EXPECT_EQ(Hex(copy.DigestString()), DigestOf("abcd"));

  // A finalised hasher copies its digest and stays finalised.
  SHA256 finalized_copy;
  // copy was finalised by DigestString, so the destination takes the digest and the flag and
  // returns them without finalising its own fresh state.
  finalized_copy.CopyFrom(copy);
  EXPECT_EQ(Hex(finalized_copy.DigestString()), DigestOf("abcd"));

  // Neither Clone nor CopyFrom finalised hasher, so it still accepts updates.
  hasher.Update("x", 1);  // the original is unaffected by its clones
  EXPECT_EQ(Hex(hasher.DigestString()), DigestOf("abx"));
}

// Reserves `length` bytes of address space that nothing may read (no memory is committed).
class ReservedRange {
 public:
  // PROT_NONE with MAP_NORESERVE reserves the span without committing memory, and any read would
  // fault. On failure mmap returns MAP_FAILED, which data() turns into nullptr.
  explicit ReservedRange(size_t length) : length_(length) {
    data_ = mmap(nullptr, length_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~ReservedRange() {
    if (data_ != MAP_FAILED) munmap(data_, length_);
  }
  const uint8_t* data() const { return data_ == MAP_FAILED ? nullptr : static_cast<const uint8_t*>(data_); }

 private:
  size_t length_;
  void* data_;
};

// Records the pieces UpdateInPieces hands over, without reading their bytes.
struct PieceRecorder {
  // Offsets, not pointers, so the expected cases can be written as plain numbers.
  std::vector<std::pair<size_t, int>> pieces;  // offset from the start, length
  const uint8_t* start = nullptr;
  void Update(const void* data, int length) {
    pieces.emplace_back(static_cast<size_t>(static_cast<const uint8_t*>(data) - start), length);
  }
};

TEST(SHA256Test, InputsAboveOneGibibyteAreFedInPieces) {
  // The pieces are computed, never read: no gibibytes are hashed.
  constexpr size_t kGiB = size_t{1} << 30;
  constexpr int kPiece = 1 << 30;
  struct Case {
    size_t length;
    std::vector<std::pair<size_t, int>> pieces;
  };
  // A zero length still gives one call of length 0, and exactly 1 GiB gives a single piece. For 4
  // GiB + 3 the loop runs four times, because the remaining length exceeds kPiece each time, and
  // leaves a 3-byte piece at offset 4 GiB.
  const Case cases[] = {
      {0, {{0, 0}}},
      {kGiB - 1, {{0, kPiece - 1}}},
      {kGiB, {{0, kPiece}}},
      {kGiB + 1, {{0, kPiece}, {kGiB, 1}}},
      // Above what an int holds: no length is truncated.
      {4 * kGiB + 3, {{0, kPiece}, {kGiB, kPiece}, {2 * kGiB, kPiece}, {3 * kGiB, kPiece}, {4 * kGiB, 3}}},
  };
  // Sized for the largest case, so every case stays inside the range.
  ReservedRange range(4 * kGiB + 3);
  ASSERT_NE(range.data(), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    PieceRecorder recorder;
    recorder.start = range.data();
    UpdateInPieces(recorder, range.data(), c.length);
    EXPECT_EQ(recorder.pieces, c.pieces);
  }

  // The hasher's size_t overload goes through the same feeding: it matches libcrypto's one-shot
  // SHA256 over the same bytes.
  std::string data(3 * 1024 * 1024 + 7, '\0');
  // Mixing the index bits makes dropped or reordered bytes change the digest. The 3 MiB + 7 bytes
  // stay below one piece, so this checks the size_t path end to end, not the splitting.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 9));
  unsigned char expected[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), expected);
  SHA256 hasher;
  hasher.Update(static_cast<const void*>(data.data()), data.size());
  EXPECT_EQ(Hex(hasher.DigestString()), Hex(std::string(reinterpret_cast<const char*>(expected), sizeof(expected))));
}

// A second MerkleDamgaard type, so that CopyFrom's down_cast sees a different dynamic type.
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
  // The log line and the CHECK text both go to stderr; (.|\n)* spans whatever lies between them.
  EXPECT_DEATH(finalized.Update("a", 1),
               "Calling Update on a MerkleDamgaard hash function after finalization \\(a call to "
               "Digest\\) is undefined\\.(.|\n)*Check failed: !finalized This behavior is "
               "unsupported except for potential legacy implementations\\.");
  // Clone after Digest fails the CHECK in SHA256::Clone.
  EXPECT_DEATH(finalized.Clone(), "Check failed: !h_->finalized\\(\\)");
  OtherHash other;
  SHA256 hasher;
  EXPECT_DEATH(hasher.CopyFrom(other),
               "To down_cast\\(From \\*\\) \\[To = const security::SHA256 \\*, From = const "
               "security::MerkleDamgaard\\]: down_cast failed \\(actual type = "
               "security::\\(anonymous namespace\\)::OtherHash\\)");
}

// Only the severity letter that starts the log line is matched; the CHECK still ends each child.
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
