/*
 * Checks the decimal-number test and the exact parse against tables of inputs, reading the
 * captured monitor entries for the code, level, message and context of each refusal. The fixture's
 * destructor clears any pattern override, so the failing-pattern test leaves the built-in
 * expression for later tests.
 */
#include "measurement/base/APMDecimalNumber.h"

#include <gtest/gtest.h>

#include "measurement/base/APMMonitor.h"
#include "tests/support/platform_fixture.h"

namespace {

class APMDecimalNumberTest : public vlx::test::PlatformTest {
 protected:
  ~APMDecimalNumberTest() override { APMSetDecimalNumberPatternForTesting(std::nullopt); }
  // Collects the lines APMMonitor logs during the test.
  APMMonitorCapture capture_;
};

TEST_F(APMDecimalNumberTest, RecognisesPlainDecimalNumbersOnly) {
  struct Case {
    std::optional<std::string> text;
    bool expected;
  } cases[] = {
      {"12", true},   {"+12", true},   {"-0", true},  {"12.", true},   {"12.50", true}, {".5", true},
      {"-.5", true},  {"007", true},   {"1e5", false}, {"1,5", false}, {"--1", false}, {" 12", false},
      {"12 ", false}, {"12\n", false}, {"0x1A", false}, {".", false},  {"", false},    {std::nullopt, false},
      {"+", false},   {"1.2.3", false}, {"١٢", false},
  };
  // Accepted forms include a trailing point ("12.") and a leading point (".5"); exponents, commas,
  // surrounding space, a newline, hex, a lone point or sign, and non-ASCII digits are refused.
  for (const auto& c : cases) {
    EXPECT_EQ(APMIsDecimalNumberString(c.text), c.expected) << c.text.value_or("(none)");
  }
}

TEST_F(APMDecimalNumberTest, ParsesExactlyOrLogsWhy) {
  struct Case {
    std::string text;
    std::optional<std::string> value;  // canonical text
    int64_t code;                      // logged code when refused
    std::string context;
  } cases[] = {
      {"-.50", "-0.5", 0, ""},
      {"007", "7", 0, ""},
      {"1.50", "1.5", 0, ""},
      {"5.", "5", 0, ""},
      {"+12", "12", 0, ""},
      {"-0", "0", 0, ""},
      {"12345678901234567890123456789012345678", "12345678901234567890123456789012345678", 0, ""},
      {"1e3", std::nullopt, kAPMDecimalNumberCodeNotNumeric, "1e3"},
      {"1234567890123456789012345678901234567890", std::nullopt, kAPMDecimalNumberCodeLossOfPrecision,
       "1234567890123456789012345678901234567890"},
      // Trailing digits beyond 38 that round away are a loss too, even though the rounded text
      // occurs inside the original.
      {"1.0000000000000000000000000000000000000001", std::nullopt, kAPMDecimalNumberCodeLossOfPrecision,
       "1.0000000000000000000000000000000000000001"},
      {"." + std::string(200, '0') + "1", std::nullopt, kAPMDecimalNumberCodeLossOfPrecision,
       "0." + std::string(200, '0') + "1"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so the size check counts only this case's logs.
    capture_.clear();
    auto number = APMDecimalNumberFromString(c.text);
    if (c.value) {
      ASSERT_TRUE(number.has_value()) << c.text;
      // stringValue() gives the canonical form: "-.50" reads "-0.5" and "007" reads "7".
      EXPECT_EQ(number->stringValue(), *c.value) << c.text;
      EXPECT_TRUE(capture_.entries().empty()) << c.text;
    } else {
      EXPECT_FALSE(number.has_value()) << c.text;
      auto logs = capture_.entriesWithCode(c.code);
      // Exactly one entry with the expected code per refused case.
      ASSERT_EQ(logs.size(), 1u) << c.text;
      EXPECT_EQ(logs[0].level, 2);
      ASSERT_EQ(logs[0].contexts.size(), 1u);
      // For the 200-zero case the context carries the added leading zero, so it differs from the
      // input text.
      EXPECT_EQ(logs[0].contexts[0], platform::Object(c.context)) << c.text;
    }
  }
  ASSERT_FALSE(capture_.entriesWithCode(kAPMDecimalNumberCodeLossOfPrecision).empty());
  EXPECT_EQ(capture_.entriesWithCode(kAPMDecimalNumberCodeLossOfPrecision).back().message,
            "Unable to create a NSDecimalNumber from string value: loss of precision. Value");
  // capture_ still holds the table's entries; this call adds a fresh not-numeric entry whose
  // message is then checked.
  APMDecimalNumberFromString(std::string("1e3"));
  ASSERT_FALSE(capture_.entriesWithCode(kAPMDecimalNumberCodeNotNumeric).empty());
  EXPECT_EQ(capture_.entriesWithCode(kAPMDecimalNumberCodeNotNumeric).back().message,
            "String value does not represent a numeric value. Value");
}

TEST_F(APMDecimalNumberTest, AFailingExpressionIsLoggedAndRetriedOnTheNextCall) {
  // "([" cannot compile, so each call answers false and logs code 26000.
  APMSetDecimalNumberPatternForTesting(std::string("(["));
  EXPECT_FALSE(APMIsDecimalNumberString(std::string("12")));
  EXPECT_FALSE(APMIsDecimalNumberString(std::string("12")));
  auto logs = capture_.entriesWithCode(kAPMDecimalNumberCodeRegexFailed);
  // Two calls give two logs, because a failed compile is not kept.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].message, "Unable to initialize decimal number regexp. Regex, error");
  ASSERT_EQ(logs[0].contexts.size(), 2u);
  // The first context is the pattern source that failed.
  EXPECT_EQ(logs[0].contexts[0], platform::Object("(["));
  APMSetDecimalNumberPatternForTesting(std::nullopt);
  // After the reset, the built-in expression compiles and accepts "12".
  EXPECT_TRUE(APMIsDecimalNumberString(std::string("12")));
}

}  // namespace
