#include "conversion/psm/ODCIdentifierNormalizer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "unicode/locid.h"
#include "unicode/unistr.h"

namespace {

struct Case {
  const char* input;
  std::optional<std::string> normalized;  // none: refused
};

void PrintTo(const Case& c, std::ostream* out) { *out << testing::PrintToString(std::string(c.input)); }

class EmailNormalizationTest : public testing::TestWithParam<Case> {};

TEST_P(EmailNormalizationTest, Normalizes) {
  EXPECT_EQ(ODCNormalizedEmailAddress(GetParam().input), GetParam().normalized) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    Table, EmailNormalizationTest,
    testing::Values(
        // Other domains only become lower-case: dots and digits stay.
        Case{"John.Doe01@Example.COM", "john.doe01@example.com"},
        // The provider's domain folds look-alikes; its legacy alias becomes the main domain.
        Case{"J.i.1.0.2.5@MAIL.vorlix.example", "jllozs@mail.vorlix.example"},
        Case{"Fil.Io@legacymail.vorlix.example", "flllo@mail.vorlix.example"},
        Case{"ÄBC@Example.com", "äbc@example.com"},  // Unicode-aware lower case
        Case{"", std::nullopt}, Case{"no-at.example.com", std::nullopt}, Case{"a@b@c.com", std::nullopt},
        Case{"a@localhost", std::nullopt}, Case{"a@.com", std::nullopt}, Case{"a@com.", std::nullopt},
        Case{"@example.com", std::nullopt},
        // White space anywhere is refused, a trailing line end included (the pattern holds to the
        // true end of the text).
        Case{"a@b.c\n", std::nullopt}, Case{"a b@c.de", std::nullopt}, Case{"a@b.c\t", std::nullopt},
        Case{"a@b.c\xe2\x80\x83", std::nullopt},  // an em space
        Case{"a\xff@b.com", std::nullopt}));       // not UTF-8

// Every ASCII character in the local part lowers as the root locale's Unicode lower-casing
// lowers it (the oracle here is the Unicode library's own), beside a non-ASCII letter or without.
TEST(EmailNormalizationLowerCaseTest, AsciiLowersAsTheRootLocaleLowers) {
  for (int c = 1; c < 0x80; ++c) {
    for (const std::string suffix : {"", "\xc3\x84"}) {  // none, "Ä"
      const std::string local = std::string("Q") + static_cast<char>(c) + "Z" + suffix;
      std::string lowered;
      icu::UnicodeString::fromUTF8(local).toLower(icu::Locale::getRoot()).toUTF8String(lowered);
      bool white = false;
      for (char k : lowered) white = white || k == ' ' || (k >= '\t' && k <= '\r');
      const std::optional<std::string> expected =
          white || c == '@' ? std::nullopt : std::optional<std::string>(lowered + "@example.org");
      EXPECT_EQ(ODCNormalizedEmailAddress(local + "@Example.ORG"), expected) << "character " << c;
    }
  }
}

class PhoneNormalizationTest : public testing::TestWithParam<Case> {};

TEST_P(PhoneNormalizationTest, Normalizes) {
  EXPECT_EQ(ODCNormalizedPhoneNumber(GetParam().input), GetParam().normalized) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PhoneNormalizationTest,
    testing::Values(
        Case{"(650) 555-0100", "+6505550100"}, Case{"+1 650.555/0100", "+16505550100"},
        // Every white-space character goes, line ends and no-break spaces too.
        Case{"+1 650\n555\r\n0100\t", "+16505550100"}, Case{"+44\xc2\xa0" "20 7946 0018", "+442079460018"},
        Case{"12", "+12"}, Case{"123456789012345", "+123456789012345"},
        Case{"", std::nullopt}, Case{"+", std::nullopt}, Case{"1", std::nullopt}, Case{"0650555", std::nullopt},
        Case{"1234567890123456", std::nullopt},  // sixteen digits
        Case{"+1+2", std::nullopt}, Case{"+1 650 CALL", std::nullopt},
        // Only ASCII digits are digits: full-width and Arabic-Indic ones are refused.
        Case{"+1\xef\xbc\x92\xef\xbc\x93", std::nullopt}, Case{"+1\xd9\xa2\xd9\xa3", std::nullopt},
        Case{" - ( ) ", std::nullopt}, Case{"+1\xff", std::nullopt}));

}  // namespace
