// UTF-8 helpers: lengths of 1- to 4-byte characters and of ill-formed bytes, cuts that never split
// a character, UTF-16 conversion, and a cross-check against ICU's converter.
#include "platform/foundation/utf8.h"

#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include <random>
#include <string>

namespace platform {
namespace {

TEST(UTF8Test, LengthsAndValidity) {
  const struct {
    std::string bytes;
    bool valid;
    size_t codePoints;
    size_t utf16Units;
  } cases[] = {
      {"", true, 0, 0},
      {"abc", true, 3, 3},
      {std::string("a\0b", 3), true, 3, 3},
      {"\xc3\xa9", true, 1, 1},                       // é, 2 bytes
      {"\xe2\x82\xac", true, 1, 1},                   // €, 3 bytes
      {"\xf0\x9f\x98\x80", true, 1, 2},               // 😀, 4 bytes, a surrogate pair
      {"\xf4\x8f\xbf\xbf", true, 1, 2},               // U+10FFFF
      {"\xef\xbf\xbf", true, 1, 1},                   // U+FFFF
      {"a\xe2\x82\xac\xf0\x9f\x98\x80\xc3\xa9", true, 4, 5},
      // Each maximal ill-formed subsequence counts as one replacement character.
      {"\x80", false, 1, 1},                          // stray continuation byte
      {"\xc3", false, 1, 1},                          // truncated 2-byte character
      {"\xc3(", false, 2, 2},
      {"\xc0\xaf", false, 2, 2},                      // overlong "/"
      {"\xc1\xbf", false, 2, 2},
      {"\xe0\x80\xaf", false, 3, 3},                  // overlong 3-byte form
      {"\xed\xa0\x80", false, 3, 3},                  // encoded surrogate U+D800
      {"\xf4\x90\x80\x80", false, 4, 4},              // above U+10FFFF
      {"\xf0\x9f\x98", false, 1, 1},                  // truncated 4-byte character
      {"\xf0\x9f\x98" "a", false, 2, 2},
      {"\xe2\x82", false, 1, 1},
      {"\xff", false, 1, 1},
      {"\xf5\x80", false, 2, 2},
      {"a\xf0\x9f\x98\x80\x80", false, 3, 4},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(isValidUTF8(c.bytes), c.valid) << "case " << i;
    EXPECT_EQ(utf32Length(c.bytes), c.codePoints) << "case " << i;
    EXPECT_EQ(utf16Length(c.bytes), c.utf16Units) << "case " << i;
  }
}

TEST(UTF8Test, CutsFallOnCharacterBoundaries) {
  const std::string s = "a\xf0\x9f\x98\x80\xc3\xa9";  // a 😀 é
  const struct {
    size_t n;
    std::string byCodePoints;
    std::string byUTF16Units;
  } cases[] = {
      {0, "", ""},
      {1, "a", "a"},
      {2, "a\xf0\x9f\x98\x80", "a"},  // the pair is dropped whole, never split
      {3, s, "a\xf0\x9f\x98\x80"},
      {4, s, s},
      {100, s, s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncateToCodePoints(s, c.n), c.byCodePoints) << c.n;
    EXPECT_EQ(truncateToUTF16Units(s, c.n), c.byUTF16Units) << c.n;
  }
  EXPECT_EQ(truncateToUTF16Units("\xf0\x9f\x98\x80", 1), "");
  // An ill-formed subsequence is kept or dropped as one unit.
  EXPECT_EQ(truncateToCodePoints("\xf0\x9f\x98" "ab", 1), "\xf0\x9f\x98");
  EXPECT_EQ(truncateToCodePoints("\xf0\x9f\x98" "ab", 2), "\xf0\x9f\x98" "a");
}

TEST(UTF8Test, UTF16Conversion) {
  EXPECT_EQ(utf8ToUTF16("a\xf0\x9f\x98\x80\xc3\xa9"), std::u16string(u"a\xD83D\xDE00\x00E9"));
  EXPECT_EQ(utf8ToUTF16("\xc3("), std::u16string(u"\xFFFD("));
  EXPECT_EQ(utf8ToUTF16("\xed\xa0\x80"), std::u16string(u"\xFFFD\xFFFD\xFFFD"));
  EXPECT_EQ(utf16ToUTF8(u"a\xD83D\xDE00\x00E9"), "a\xf0\x9f\x98\x80\xc3\xa9");
  EXPECT_EQ(utf16ToUTF8(std::u16string(u"\xD83Dx", 2)), "\xef\xbf\xbdx");  // unpaired high surrogate
  EXPECT_EQ(utf16ToUTF8(std::u16string(1, char16_t{0xDE00})), "\xef\xbf\xbd");
  EXPECT_EQ(utf16ToUTF8(std::u16string(1, char16_t{0xD83D})), "\xef\xbf\xbd");
  const std::string mixed = "x\xe2\x82\xac\xf4\x8f\xbf\xbf\xc3\xa9z";
  EXPECT_EQ(utf16ToUTF8(utf8ToUTF16(mixed)), mixed);
}

// ICU's converter, with U+FFFD substituted for ill-formed input, is an independent reference
// for the UTF-16 form and its length.
TEST(UTF8Test, AgreesWithICUOnArbitraryBytes) {
  std::mt19937 rng(20240601);
  const unsigned char pool[] = {'a', 0x00, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf,
                                0xe0, 0xe1, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf4, 0xf5, 0xfe, 0xff};
  for (int round = 0; round < 3000; ++round) {
    std::string s(rng() % 12, '\0');
    for (char& c : s) c = static_cast<char>(pool[rng() % std::size(pool)]);
    std::u16string expected(s.size() * 2 + 2, u'\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(expected.data()), static_cast<int32_t>(expected.size()), &length,
                         s.data(), static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &status);
    ASSERT_TRUE(U_SUCCESS(status));
    expected.resize(static_cast<size_t>(length));
    EXPECT_EQ(utf8ToUTF16(s), expected) << ::testing::PrintToString(s);
    EXPECT_EQ(utf16Length(s), expected.size()) << ::testing::PrintToString(s);
    EXPECT_EQ(isValidUTF8(s), expected.find(u'\xFFFD') == std::u16string::npos) << ::testing::PrintToString(s);
  }
}

}  // namespace
}  // namespace platform
