// The alphabet-only decoding of answer text, against absl's web-safe Base64 decoder.
#include "conversion/psm/ODCWebSafeBase64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "absl/strings/escaping.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// absl's answer for `text`: its bytes, or empty where it refuses the text.
std::string abslDecoding(const std::string& text) {
  std::string bytes;
  if (!absl::WebSafeBase64Unescape(text, &bytes)) bytes.clear();
  return bytes;
}

TEST(ODCWebSafeBase64Test, AlphabetTextDecodesAsAbslDecodesIt) {
  // Every tail of up to three characters after a whole group (which covers the tails whose last
  // character carries bits that no byte holds, and the lone character absl refuses), and random
  // text of every length up to a few groups.
  std::string text = "QUJD";
  for (const char a : std::string(kAlphabet)) {
    for (const std::string& tail : {std::string(1, a), std::string("Q") + a, std::string("QU") + a, std::string(1, a) + "A"}) {
      std::string bytes;
      ASSERT_TRUE(ODCDecodeWebSafeBase64Alphabet(text + tail, &bytes)) << tail;
      ASSERT_EQ(bytes, abslDecoding(text + tail)) << tail;
    }
  }
  std::mt19937 random(11);
  for (int round = 0; round < 2000; ++round) {
    std::string sample(random() % 40, 'A');
    for (char& ch : sample) ch = kAlphabet[random() % 64];
    std::string bytes = "left over";
    ASSERT_TRUE(ODCDecodeWebSafeBase64Alphabet(sample, &bytes)) << sample;
    ASSERT_EQ(bytes, abslDecoding(sample)) << sample;
  }
  // What servers write: the escape of any bytes.
  for (size_t length = 0; length < 70; ++length) {
    std::string raw(length, '\0');
    for (char& ch : raw) ch = static_cast<char>(random());
    std::string bytes;
    ASSERT_TRUE(ODCDecodeWebSafeBase64Alphabet(absl::WebSafeBase64Escape(raw), &bytes));
    EXPECT_EQ(bytes, raw);
  }
}

TEST(ODCWebSafeBase64Test, AnyOtherCharacterIsLeftToTheCaller) {
  // Padding, the other alphabet's characters, white space, escapes and bytes outside ASCII, in a
  // whole group and in the tail.
  for (const char other : std::string("=+/ \n\\\"\x7f\x80\xff.", 12)) {
    // In the first and second group of a pair, in a last group alone, and in the tail.
    for (const size_t at : {0, 3, 5, 6, 8, 11, 12}) {
      std::string text = "QUJDREVGR0hJ";
      text.insert(at, 1, other);
      std::string bytes;
      EXPECT_FALSE(ODCDecodeWebSafeBase64Alphabet(text, &bytes)) << at << " " << static_cast<int>(other);
    }
  }
  std::string bytes;
  EXPECT_FALSE(ODCDecodeWebSafeBase64Alphabet(std::string("QUJD\0", 5), &bytes));
}

}  // namespace
