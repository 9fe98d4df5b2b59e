// Decimal: parsing, canonical text, exact comparison, arithmetic at the 38-digit and exponent
// edges, rounding modes and conversions.
#include "platform/foundation/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace platform {
namespace {

using CalculationError = Decimal::CalculationError;
using RoundingMode = Decimal::RoundingMode;

// Thirty-eight nines: the largest coefficient that fits in the 38 significant digits a Decimal
// keeps. With exponent 127 it is the largest value the tests expect to parse.
const char* kMax38 = "99999999999999999999999999999999999999";
// Thirty-eight digits with no repeating pattern, so any dropped or rounded digit shows up in the
// expected text.
const char* k38 = "12345678901234567890123456789012345678";

// Builds the long runs of zeros the expected texts need; "1" + zeros(39) is the text of 10^39.
std::string zeros(size_t n) { return std::string(n, '0'); }

// Each case parses text and checks three things: the canonical text from stringValue, whether the
// result is NaN, and the reported error. Canonical text drops the plus sign, leading zeros,
// trailing fraction zeros and the sign of zero, and writes exponents out in full, so "12.5e+1"
// becomes "125".
TEST(DecimalTest, ParseToCanonicalText) {
  const struct {
    std::string text;
    std::string value;  // "NaN" for refused text
    CalculationError error;
  } cases[] = {
      {"1.99", "1.99", CalculationError::kNone},
      {"-0.5", "-0.5", CalculationError::kNone},
      {"100", "100", CalculationError::kNone},
      {"1e2", "100", CalculationError::kNone},
      {"007", "7", CalculationError::kNone},
      {"1.50", "1.5", CalculationError::kNone},
      {"5.", "5", CalculationError::kNone},
      {".5", "0.5", CalculationError::kNone},
      {"-.5", "-0.5", CalculationError::kNone},
      {"+12", "12", CalculationError::kNone},
      {"-0", "0", CalculationError::kNone},
      {"0.000", "0", CalculationError::kNone},
      {"1E-3", "0.001", CalculationError::kNone},
      {"12.5e+1", "125", CalculationError::kNone},
      {"0.00012300", "0.000123", CalculationError::kNone},
      // 38 significant digits are kept exactly, wherever the point is.
      {k38, k38, CalculationError::kNone},
      {std::string("-0.") + k38, std::string("-0.") + k38, CalculationError::kNone},
      {std::string("000") + k38 + "000", std::string(k38) + "000", CalculationError::kNone},
      // More digits are rounded to 38.
      {"123456789012345678901234567890123456789", "123456789012345678901234567890123456790",
       CalculationError::kLossOfPrecision},
      {"1234567890123456789012345678901234567890", "1234567890123456789012345678901234567900",
       CalculationError::kLossOfPrecision},
      {std::string(39, '9'), "1" + zeros(39), CalculationError::kLossOfPrecision},
      {"1" + zeros(39), "1" + zeros(39), CalculationError::kNone},
      // Exponent range: down to 10^-128, up to just below 10^165.
      {"1e-128", "0." + zeros(127) + "1", CalculationError::kNone},
      {"1e164", "1" + zeros(164), CalculationError::kNone},
      {std::string(kMax38) + "e127", std::string(kMax38) + zeros(127), CalculationError::kNone},
      {"1e165", "NaN", CalculationError::kOverflow},
      {"1e999999999999999999999", "NaN", CalculationError::kOverflow},
      {"1e-129", "0", CalculationError::kUnderflow},
      {"5e-129", "0." + zeros(127) + "1", CalculationError::kUnderflow},
      {"1.5e-128", "0." + zeros(127) + "2", CalculationError::kUnderflow},
      {"1e-99999999999", "0", CalculationError::kUnderflow},
      // Refused text.
      {"", "NaN", CalculationError::kNone},
      {".", "NaN", CalculationError::kNone},
      {"+", "NaN", CalculationError::kNone},
      {"-", "NaN", CalculationError::kNone},
      {"1e", "NaN", CalculationError::kNone},
      {"1e+", "NaN", CalculationError::kNone},
      {"e5", "NaN", CalculationError::kNone},
      {"abc", "NaN", CalculationError::kNone},
      {" 1", "NaN", CalculationError::kNone},
      {"1 ", "NaN", CalculationError::kNone},
      {"1,5", "NaN", CalculationError::kNone},
      {"--1", "NaN", CalculationError::kNone},
      {"0x1A", "NaN", CalculationError::kNone},
      {"1.2.3", "NaN", CalculationError::kNone},
      {"1e5x", "NaN", CalculationError::kNone},
      {"NaN", "NaN", CalculationError::kNone},
      {"inf", "NaN", CalculationError::kNone},
  };
  for (const auto& c : cases) {
    // Preset to kOverflow, a value no accepted case expects, so a parse that never writes the
    // error cannot pass a kNone case.
    CalculationError error = CalculationError::kOverflow;
    Decimal d = Decimal::fromString(c.text, &error);
    EXPECT_EQ(d.stringValue(), c.value) << c.text;
    EXPECT_EQ(d.isNaN(), c.value == "NaN") << c.text;
    // Refused text gives NaN and its error is not examined. Overflow also gives NaN but must
    // report kOverflow, so it is checked too: "1e165" needs kOverflow, while the error for "abc"
    // is not looked at.
    if (!d.isNaN() || c.error == CalculationError::kOverflow) {
      EXPECT_EQ(error, c.error) << c.text;
    }
  }
}

// compare orders by value, not by text: "1.99" equals "1.990", and "2" is below "10" although "10"
// sorts first as text.
TEST(DecimalTest, CompareIsExact) {
  const struct {
    const char* a;
    const char* b;
    // The expected result of a.compare(b): -1, 0 or 1.
    int order;
  } cases[] = {
      {"1.99", "1.990", 0},
      {"2", "10", -1},
      {"-2", "-10", 1},
      {"0", "-0", 0},
      {"-1", "1", -1},
      {"-0.001", "0", -1},
      {"1e2", "100", 0},
      {"0.1", "0.10000000000000000000000000000000000001", -1},
      {"12345678901234567890123456789012345678", "12345678901234567890123456789012345677", 1},
      {"1e-128", "0", 1},
      {"1e164", "99999999999999999999999999999999999999e126", 1},
      {"0.5", "0.49999999999999999999999999999999999999", 1},
  };
  for (const auto& c : cases) {
    Decimal a = Decimal::fromString(c.a), b = Decimal::fromString(c.b);
    EXPECT_EQ(a.compare(b), c.order) << c.a << " vs " << c.b;
    // Every pair is also checked reversed, so the expected order must flip sign when the operands
    // swap.
    EXPECT_EQ(b.compare(a), -c.order) << c.b << " vs " << c.a;
    // For numbers, == and < must agree with compare.
    EXPECT_EQ(a == b, c.order == 0) << c.a << " vs " << c.b;
    EXPECT_EQ(a < b, c.order < 0) << c.a << " vs " << c.b;
  }
  // NaN: equal to NaN in the total order, below every number, yet never ==.
  Decimal nan = Decimal::notANumber();
  EXPECT_EQ(nan.compare(Decimal::notANumber()), 0);
  // NaN compares as 0 against NaN, yet == still answers false.
  EXPECT_FALSE(nan == Decimal::notANumber());
  EXPECT_EQ(nan.compare(Decimal::fromString("-1e164")), -1);
  EXPECT_EQ(Decimal::fromString("0").compare(nan), 1);
}

// Each case applies one operation to two parsed operands, then checks the result text and the
// error. A result needing more than 38 significant digits is rounded and reports kLossOfPrecision:
// 0.123…5678 + 1 needs 39 digits, so its final 8 is dropped and the 7 before it rounds up to 8.
TEST(DecimalTest, Arithmetic) {
  enum Op { kAdd, kSubtract, kMultiply };
  const struct {
    Op op;
    std::string a, b;
    std::string result;
    CalculationError error;
  } cases[] = {
      {kAdd, "1.1", "2.2", "3.3", CalculationError::kNone},
      {kAdd, "0.1", "0.2", "0.3", CalculationError::kNone},
      {kAdd, "-5", "5", "0", CalculationError::kNone},
      {kAdd, "-5", "3.25", "-1.75", CalculationError::kNone},
      {kAdd, kMax38, "1", "1" + zeros(38), CalculationError::kNone},
      {kAdd, "0.12345678901234567890123456789012345678", "1", "1.1234567890123456789012345678901234568",
       CalculationError::kLossOfPrecision},
      {kAdd, "1e127", "1e-128", "1" + zeros(127), CalculationError::kLossOfPrecision},
      {kAdd, std::string(kMax38) + "e127", std::string(kMax38) + "e127", "NaN", CalculationError::kOverflow},
      {kSubtract, "1", "0.0001", "0.9999", CalculationError::kNone},
      {kSubtract, "5", "7", "-2", CalculationError::kNone},
      {kSubtract, "-3", "-3", "0", CalculationError::kNone},
      {kSubtract, "0", "2.5", "-2.5", CalculationError::kNone},
      {kMultiply, "19.99", "1000000", "19990000", CalculationError::kNone},
      {kMultiply, "0.99", "3", "2.97", CalculationError::kNone},
      {kMultiply, "-1.5", "2", "-3", CalculationError::kNone},
      {kMultiply, "-1.5", "-0.5", "0.75", CalculationError::kNone},
      {kMultiply, "0", "-7", "0", CalculationError::kNone},
      {kMultiply, k38, "10", std::string(k38) + "0", CalculationError::kNone},
      {kMultiply, k38, k38, "152415787532388367504953515625666819430000000000000000000000000000000000000",
       CalculationError::kLossOfPrecision},
      {kMultiply, kMax38, kMax38, "99999999999999999999999999999999999998" + zeros(38),
       CalculationError::kLossOfPrecision},
      {kMultiply, "1e100", "1e100", "NaN", CalculationError::kOverflow},
      {kMultiply, "1e-100", "1e-100", "0", CalculationError::kUnderflow},
      {kMultiply, "NaN", "1", "NaN", CalculationError::kNone},
      {kAdd, "1", "x", "NaN", CalculationError::kNone},
  };
  for (const auto& c : cases) {
    Decimal a = Decimal::fromString(c.a), b = Decimal::fromString(c.b);
    // Preset to kOverflow for the same reason as in the parsing test. The NaN and "x" cases show
    // that a NaN operand gives NaN with kNone written.
    CalculationError error = CalculationError::kOverflow;
    Decimal r = c.op == kAdd ? a.add(b, &error) : c.op == kSubtract ? a.subtract(b, &error) : a.multiply(b, &error);
    // The operation prints as its enumerator's number: 0 add, 1 subtract, 2 multiply.
    EXPECT_EQ(r.stringValue(), c.result) << c.a << " op" << c.op << " " << c.b;
    EXPECT_EQ(error, c.error) << c.a << " op" << c.op << " " << c.b;
  }
}

// Shifts the decimal exponent: 1.5 by 6 is 1500000 and 1500 by -5 is 0.015. Beyond the exponent
// range the result is NaN with kOverflow above and zero with kUnderflow below, even at the int
// extremes.
TEST(DecimalTest, MultiplyByPowerOf10) {
  // Left uninitialised; each call that passes it is expected to write it before it is checked.
  CalculationError error;
  EXPECT_EQ(Decimal::fromString("1.5").multiplyByPowerOf10(6, &error).stringValue(), "1500000");
  EXPECT_EQ(error, CalculationError::kNone);
  EXPECT_EQ(Decimal::fromString("1500").multiplyByPowerOf10(-5, &error).stringValue(), "0.015");
  EXPECT_TRUE(Decimal::fromString("1").multiplyByPowerOf10(200, &error).isNaN());
  EXPECT_EQ(error, CalculationError::kOverflow);
  EXPECT_TRUE(Decimal::fromString("1").multiplyByPowerOf10(std::numeric_limits<int>::max(), &error).isNaN());
  EXPECT_TRUE(Decimal::fromString("1").multiplyByPowerOf10(-129, &error).isZero());
  EXPECT_EQ(error, CalculationError::kUnderflow);
  EXPECT_TRUE(Decimal::fromString("1").multiplyByPowerOf10(std::numeric_limits<int>::min(), &error).isZero());
}

// Each value is rounded to `scale` digits after the point in four modes. The cases show that plain
// rounds halves away from zero (-1.25 to -1.3), down goes toward minus infinity (-1.21 to -1.3),
// and up goes toward plus infinity (0.001 to 1). Bankers rounds exact halves to the even digit
// (1.25 to 1.2, 1.35 to 1.4) and other values to the nearest (1.2501 to 1.3).
TEST(DecimalTest, RoundingModes) {
  const struct {
    const char* value;
    // Negative scales round to tens, hundreds and so on: 15 at scale -1 is 20 in plain mode, and
    // 123.456 at -5 rounds up to 100000.
    int scale;
    const char* plain;
    const char* down;
    const char* up;
    const char* bankers;
  } cases[] = {
      {"1.2", 1, "1.2", "1.2", "1.2", "1.2"},
      {"1.21", 1, "1.2", "1.2", "1.3", "1.2"},
      {"1.25", 1, "1.3", "1.2", "1.3", "1.2"},
      {"1.35", 1, "1.4", "1.3", "1.4", "1.4"},
      {"1.27", 1, "1.3", "1.2", "1.3", "1.3"},
      {"1.2501", 1, "1.3", "1.2", "1.3", "1.3"},
      {"-1.21", 1, "-1.2", "-1.3", "-1.2", "-1.2"},
      {"-1.25", 1, "-1.3", "-1.3", "-1.2", "-1.2"},
      {"-1.35", 1, "-1.4", "-1.4", "-1.3", "-1.4"},
      {"2.5", 0, "3", "2", "3", "2"},
      {"3.5", 0, "4", "3", "4", "4"},
      {"-2.5", 0, "-3", "-3", "-2", "-2"},
      {"9.99", 1, "10", "9.9", "10", "10"},
      {"0.001", 0, "0", "0", "1", "0"},
      {"-0.001", 0, "0", "-1", "0", "0"},
      {"0.5", 0, "1", "0", "1", "0"},
      {"15", -1, "20", "10", "20", "20"},
      {"14", -1, "10", "10", "20", "10"},
      {"1.5", 2, "1.5", "1.5", "1.5", "1.5"},
      {"123.456", -5, "0", "0", "100000", "0"},
  };
  for (const auto& c : cases) {
    Decimal d = Decimal::fromString(c.value);
    EXPECT_EQ(d.round(c.scale, RoundingMode::kPlain).stringValue(), c.plain) << c.value << " plain";
    EXPECT_EQ(d.round(c.scale, RoundingMode::kDown).stringValue(), c.down) << c.value << " down";
    EXPECT_EQ(d.round(c.scale, RoundingMode::kUp).stringValue(), c.up) << c.value << " up";
    EXPECT_EQ(d.round(c.scale, RoundingMode::kBankers).stringValue(), c.bankers) << c.value << " bankers";
  }
  // Rounding up past the largest value overflows.
  CalculationError error;
  // kMax38 × 10^127 is just under 10^165. Rounding it up at scale -165 would give exactly 10^165,
  // one past the range, so the result is NaN with kOverflow.
  Decimal top = Decimal::fromString(std::string(kMax38) + "e127");
  EXPECT_TRUE(top.round(-165, RoundingMode::kUp, &error).isNaN());
  EXPECT_EQ(error, CalculationError::kOverflow);
  // NaN passes through rounding unchanged.
  EXPECT_TRUE(Decimal::notANumber().round(2, RoundingMode::kPlain).isNaN());
}

// int64Value truncates toward zero (1.99 to 1, -1.99 to -1) and clamps to the int64 range. 2^63
// (9223372036854775808) gives the maximum, and -2^63-1 gives the minimum. doubleValue must equal
// the double the same literal yields, so it is expected to round to the nearest double.
TEST(DecimalTest, Conversions) {
  const int64_t i64max = std::numeric_limits<int64_t>::max();
  const int64_t i64min = std::numeric_limits<int64_t>::min();
  const struct {
    const char* text;
    int64_t int64;
    double value;
  } cases[] = {
      {"1.99", 1, 1.99},
      {"-1.99", -1, -1.99},
      {"0.5", 0, 0.5},
      {"0.1", 0, 0.1},
      {"9223372036854775807", i64max, 9223372036854775807.0},
      {"9223372036854775808", i64max, 9223372036854775808.0},
      {"-9223372036854775808", i64min, -9223372036854775808.0},
      {"-9223372036854775809", i64min, -9223372036854775809.0},
      {"18446744073709551616", i64max, 18446744073709551616.0},
      {"1e30", i64max, 1e30},
      {"-1e-128", 0, -1e-128},
      {"1e164", i64max, 1e164},
      {"123456789012345678.9", 123456789012345678, 123456789012345678.9},
  };
  for (const auto& c : cases) {
    Decimal d = Decimal::fromString(c.text);
    EXPECT_EQ(d.int64Value(), c.int64) << c.text;
    EXPECT_EQ(d.doubleValue(), c.value) << c.text;
  }
  // NaN converts to 0 as an integer and to NaN as a double.
  EXPECT_EQ(Decimal::notANumber().int64Value(), 0);
  EXPECT_TRUE(std::isnan(Decimal::notANumber().doubleValue()));

  // The int64 minimum has no positive int64 counterpart, yet it converts to text and back
  // unchanged.
  EXPECT_EQ(Decimal::fromInt64(i64min).stringValue(), "-9223372036854775808");
  EXPECT_EQ(Decimal::fromInt64(i64min).int64Value(), i64min);
  EXPECT_EQ(Decimal::fromInt64(0).stringValue(), "0");
  // 2^64-1 lies beyond int64 but is kept exactly.
  EXPECT_EQ(Decimal::fromUInt64(std::numeric_limits<uint64_t>::max()).stringValue(), "18446744073709551615");
  // Each double's expected canonical text. 0.1 gives "0.1", not the long exact expansion of the
  // binary value. Values outside the Decimal range follow the parsing rules: 1e-300 becomes 0,
  // while 1e300, NaN and infinity become NaN. -0.0 prints as "0".
  const struct {
    double value;
    const char* text;
  } doubles[] = {
      {0.1, "0.1"}, {3.0, "3"}, {-0.0, "0"}, {1.5e-7, "0.00000015"}, {1e20, "100000000000000000000"},
      {1e-300, "0"}, {1e300, "NaN"}, {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "NaN"},
  };
  for (const auto& c : doubles) EXPECT_EQ(Decimal::fromDouble(c.value).stringValue(), c.text) << c.value;
}

// Integer micros from a price: the product is exact, then truncated by int64Value.
TEST(DecimalTest, PurchaseValueInMicros) {
  // quantity x price x 1,000,000, truncated: exact where doubles are not.
  Decimal price = Decimal::fromString("0.29");
  // 0.29 × 3 × 1000000 is exactly 870000 in decimal arithmetic.
  Decimal value = price.multiply(Decimal::fromInt64(3)).multiply(Decimal::fromInt64(1000000));
  EXPECT_EQ(value.int64Value(), 870000);
  // The double nearest 0.29 lies below it, so the double product ends under 870000 and the cast
  // truncates it to a smaller integer.
  EXPECT_NE(static_cast<int64_t>(0.29 * 3 * 1000000), 870000);  // what double arithmetic would give
  // 1.2345675 × 10^6 is 1234567.5; the conversion truncates the half to 1234567.
  EXPECT_EQ(Decimal::fromString("1.2345675").multiplyByPowerOf10(6).int64Value(), 1234567);
}

}  // namespace
}  // namespace platform
