/*
 * Tests the script runtime's value conversions and comparisons: number-to-text and text-to-number
 * formatting, integer truncation with wraparound or saturation, and the string, number and truth
 * conversions of each kind of value. It also covers array-index classification and strict and
 * structural equality. Further cases check three things. Text work is charged to the object
 * manager's work budget and fails once the budget is one unit short. Structural equality ends on
 * self-holding maps and on very deep nesting. Dropping a deeply nested chain frees every tracked
 * object.
 */
#include "measurement/script/APMPRuntimeValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "measurement/script/APMPArrayValue.h"
#include "measurement/script/APMPControlValue.h"
#include "measurement/script/APMPError.h"
#include "measurement/script/APMPMapValue.h"
#include "measurement/script/APMPObjectManager.h"
#include "measurement/script/APMPScriptTestSupport.h"
#include "measurement/script/APMPStatementValue.h"

namespace {

using script_test::Text;

// Rows expecting NaN are checked with std::isnan, because NaN never compares equal to itself.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Fixed notation holds from 1e-6 up to just below 1e21; outside that range the exponent form is
// used, so 1e-6 prints "0.000001" but 1e-7 prints "1e-7". Digits are the shortest that round-trip,
// as 0.30000000000000004 shows, and -0 prints as "0".
TEST(APMPRuntimeValueTest, NumberToText) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {kNaN, "NaN"},
      {kInf, "Infinity"},
      {-kInf, "-Infinity"},
      {0.0, "0"},
      {-0.0, "0"},
      {0.1, "0.1"},
      {1234.5, "1234.5"},
      {-42, "-42"},
      {1e20, "100000000000000000000"},
      {1e-6, "0.000001"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-2.5e25, "-2.5e+25"},
      {123e-20, "1.23e-18"},
      {999999999999999900000.0, "999999999999999900000"},  // the largest double below 1e21
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
      {4294967296, "4294967296"},
  };
  // Streaming the expected text labels which row failed.
  for (const auto& c : cases) EXPECT_EQ(APMPNumberToUTF8(c.value), c.text) << c.text;
  // std::nextafter(1e21, 0) is the double just below 1e21, so it must still print in fixed
  // notation, matching the table row.
  EXPECT_EQ(APMPNumberToUTF8(std::nextafter(1e21, 0)), "999999999999999900000");
}

// Leading and trailing whitespace is trimmed, including U+00A0 and U+2028. Empty or blank text
// gives 0. A hex prefix, trailing units or a comma give NaN, and only the exact spelling
// "Infinity" is accepted. An exponent too large gives infinity and one too small gives 0.
TEST(APMPRuntimeValueTest, TextToNumber) {
  struct Case {
    std::u16string text;
    double value;
  } cases[] = {
      {u" 12\n", 12},
      {u"1e3", 1000},
      {u".5", 0.5},
      {u"5.", 5},
      {u"0x10", kNaN},
      {u"12px", kNaN},
      {u"1,5", kNaN},
      {u"", 0},
      {u" ", 0},
      {u"NaN", kNaN},
      {u"Infinity", kInf},
      {u" -Infinity\t", -kInf},
      {u"infinity", kNaN},
      {u"+3", 3},
      {u"-0", -0.0},
      {u".", kNaN},
      {u"1e", kNaN},
      {u"e5", kNaN},
      {u"1e400", kInf},
      {u"1e-400", 0},
      {u"\u00a012\u2028", 12},
      {u"00012", 12},
      {u"1__0", kNaN},
      {u"-1e99999999999999999999", -kInf},
  };
  for (const auto& c : cases) {
    double d = APMPStringToNumber(c.text);
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(d)) << platform::utf16ToUTF8(c.text);
    } else {
      EXPECT_EQ(d, c.value) << platform::utf16ToUTF8(c.text);
      // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign bit is compared separately to tell
      // "-0" from "0".
      EXPECT_EQ(std::signbit(d), std::signbit(c.value)) << platform::utf16ToUTF8(c.text);
    }
  }
}

// APMPToInt32 wraps modulo 2^32: 2147483648 (2^31) becomes INT32_MIN, 4294967297 becomes 1 and
// -4294967297 becomes -1, while NaN, infinity and 1e300 give 0. APMPToInt64Saturating clamps to
// the int64 range instead, and APMPToInteger truncates toward zero but keeps infinity.
TEST(APMPRuntimeValueTest, IntegerConversionsSaturate) {
  EXPECT_EQ(APMPToInt32(2147483648.0), INT32_MIN);
  EXPECT_EQ(APMPToInt32(4294967296.0), 0);
  EXPECT_EQ(APMPToInt32(-4294967297.0), -1);
  EXPECT_EQ(APMPToInt32(4294967297.0), 1);
  EXPECT_EQ(APMPToInt32(kNaN), 0);
  EXPECT_EQ(APMPToInt32(kInf), 0);
  EXPECT_EQ(APMPToInt32(1e300), 0);
  EXPECT_EQ(APMPToUint32(-1), 4294967295u);
  EXPECT_EQ(APMPToUint32(3e9), 3000000000u);
  EXPECT_EQ(APMPToInteger(-3.7), -3);
  EXPECT_EQ(APMPToInteger(kInf), kInf);
  EXPECT_EQ(APMPToInteger(kNaN), 0);
  EXPECT_EQ(APMPToInt64Saturating(1e300), INT64_MAX);
  EXPECT_EQ(APMPToInt64Saturating(-kInf), INT64_MIN);
  EXPECT_EQ(APMPToInt64Saturating(kNaN), 0);
}

// Each row gives the expected text, number and truth of one value. An empty array reads as "", 0
// and true, and [5] reads as "5" and 5. A string of one space has number 0 yet is true, and a map
// gives "[object Object]" and NaN.
TEST(APMPRuntimeValueTest, ConversionTable) {
  APMPObjectManager manager;
  APMPError e;
  struct Case {
    APMPRuntimeValue value;
    const char* text;
    double number;
    bool truth;
  };
  APMPRuntimeValue empty = manager.makeArray();
  APMPRuntimeValue five = manager.makeArray({APMPRuntimeValue::number(5)}, e);
  Case cases[] = {
      {APMPRuntimeValue::null(), "null", 0, false},
      {APMPRuntimeValue(), "undefined", kNaN, false},
      {APMPRuntimeValue::boolean(true), "true", 1, true},
      {APMPRuntimeValue::number(-0.0), "0", -0.0, false},
      {APMPRuntimeValue::number(kNaN), "NaN", kNaN, false},
      {APMPMakeString(u" "), " ", 0, true},
      {APMPMakeString(u""), "", 0, false},
      {empty, "", 0, true},
      {five, "5", 5, true},
      {manager.makeMap(), "[object Object]", kNaN, true},
  };
  for (const auto& c : cases) {
    // A fresh error per row, so each row's final EXPECT_FALSE sees only its own conversions.
    APMPError error;
    EXPECT_EQ(Text(c.value), c.text);
    double d = APMPDoubleValueOrError(c.value, manager, error);
    if (std::isnan(c.number)) {
      EXPECT_TRUE(std::isnan(d)) << c.text;
    } else {
      // This does not tell -0.0 from 0, so the -0.0 row checks only the value.
      EXPECT_EQ(d, c.number) << c.text;
    }
    EXPECT_EQ(APMPBooleanValueOrError(c.value, error), c.truth) << c.text;
    EXPECT_FALSE(error);
  }
  // Markers and statements have no conversions.
  struct Failing {
    APMPRuntimeValue value;
  } failing[] = {{APMPControlValue::breakValue()}, {APMPRuntimeValue(new APMPStatementValue(u"15", {}))}};
  for (const auto& f : failing) {
    // Separate errors, so each conversion's code is checked without one failure masking another.
    APMPError s, n, b;
    APMPStringValueOrError(f.value, manager, s);
    APMPDoubleValueOrError(f.value, manager, n);
    APMPBooleanValueOrError(f.value, b);
    EXPECT_EQ(s.code, APMPErrorCodeNotString);
    EXPECT_EQ(n.code, APMPErrorCodeNotNumber);
    EXPECT_EQ(b.code, APMPErrorCodeNotBoolean);
  }
}

// Every number in the table is non-integral, negative or non-finite and is rejected, as are the
// boolean and null; the strings "3", "01" and "-0" are all accepted.
TEST(APMPRuntimeValueTest, ClassificationAndEquality) {
  APMPObjectManager manager;
  APMPError e;
  struct Index {
    APMPRuntimeValue value;
    bool isIndex;
  } indices[] = {
      {APMPRuntimeValue::number(1.5), false},
      {APMPRuntimeValue::number(-1), false},
      {APMPRuntimeValue::number(kNaN), false},
      {APMPRuntimeValue::number(kInf), false},
      {APMPRuntimeValue::boolean(true), false},
      {APMPRuntimeValue::null(), false},
      {APMPMakeString(u"3"), true},
      {APMPMakeString(u"01"), true},
      {APMPMakeString(u"-0"), true},
  };
  for (const auto& c : indices) EXPECT_EQ(APMPIsArrayIndex(c.value, manager, e), c.isIndex) << Text(c.value);

  APMPRuntimeValue nan = APMPRuntimeValue::number(kNaN);
  // Strict equality follows NaN != NaN, while APMPIsEqualToRuntimeValue treats two NaNs as equal;
  // 0 and -0 are strictly equal.
  EXPECT_FALSE(APMPStrictEquals(nan, nan, manager, e));
  EXPECT_TRUE(APMPIsEqualToRuntimeValue(nan, APMPRuntimeValue::number(kNaN)));
  EXPECT_TRUE(APMPStrictEquals(APMPRuntimeValue::null(), APMPRuntimeValue::null(), manager, e));
  EXPECT_FALSE(APMPStrictEquals(APMPRuntimeValue::number(1), APMPMakeString(u"1"), manager, e));
  EXPECT_TRUE(APMPStrictEquals(APMPMakeString(u"ab"), APMPMakeString(u"ab"), manager, e));
  EXPECT_TRUE(APMPStrictEquals(APMPRuntimeValue::number(0), APMPRuntimeValue::number(-0.0), manager, e));
}

TEST(APMPRuntimeValueTest, TextWorkIsCountedAndStringsAreShared) {
  // Comparing, converting and joining text spends work in proportion to the units touched;
  // sharing a string spends nothing. Past the work budget every one of them fails with 18.
  const size_t kLength = 1000;
  APMPObjectManager manager;
  APMPRuntimeValue s = APMPMakeString(std::u16string(kLength, u'a'));
  APMPRuntimeValue t = APMPMakeString(std::u16string(kLength, u'a'));
  APMPRuntimeValue shorter = APMPMakeString(std::u16string(kLength - 1, u'a'));
  APMPRuntimeValue array = manager.makeArray();
  APMPError e;
  // ASSERT stops the test if the array cannot be filled, because the join row depends on its
  // contents.
  ASSERT_TRUE(array.asArray()->appendElements({s, t}, e));
  auto yes = [](bool b) { return b ? "yes" : "no"; };
  struct Case {
    const char* what;
    std::function<std::string(APMPError&)> run;
    const char* result;
    // Expected work units. For the join, each of the 2 elements costs kAPMPElementWork + 1 + 1000.
    // The result adds one allocation and 2 * 1000 + 1 copied units (both strings and one separator
    // unit), giving 2001 units of text.
    int64_t work;
  } cases[] = {
      {"a string as a string value is itself",
       [&](APMPError& error) { return yes(APMPToStringValue(s, manager, error).isSame(s)); }, "yes", 0},
      {"one string equals itself at once", [&](APMPError& error) { return yes(APMPStrictEquals(s, s, manager, error)); },
       "yes", 0},
      {"texts of different lengths differ at once",
       [&](APMPError& error) { return yes(APMPLooseEquals(s, shorter, manager, error)); }, "no", 0},
      {"equal distinct strings compare every unit",
       [&](APMPError& error) { return yes(APMPStrictEquals(s, t, manager, error)); }, "yes", kLength},
      {"ordering compares the shorter length",
       [&](APMPError& error) { return std::to_string(APMPCompareValues(shorter, t, manager, error)); }, "-1",
       kLength - 1},
      {"text to number reads every unit",
       [&](APMPError& error) { return std::to_string(APMPDoubleValueOrError(s, manager, error)); }, "nan", kLength},
      {"a join visits the elements and copies their units and the separator, then makes the string",
       [&](APMPError& error) { return std::to_string(APMPTextOf(APMPToStringValue(array, manager, error)).size()); },
       "2001", 2 * (kAPMPElementWork + 1 + kLength) + kAPMPAllocationWork + 2 * kLength + 1},
      {"an owned copy copies",
       [&](APMPError& error) { return std::to_string(APMPStringValueOrError(s, manager, error).size()); }, "1000",
       kLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Resetting before each case makes workCount measure that case alone.
    manager.resetWork();
    APMPError error;
    EXPECT_EQ(c.run(error), c.result);
    EXPECT_FALSE(error);
    EXPECT_EQ(manager.workCount(), c.work);
    // A case that spends nothing has no budget to undercut.
    if (c.work == 0) continue;
    // With one unit less to spend, the same operation fails with the budget error.
    APMPRuntimeLimits limits;
    // A limit of exactly one unit less than the case needs must make it fail.
    limits.workLimit = c.work - 1;
    manager.setLimits(limits);
    manager.resetWork();
    APMPError budget;
    c.run(budget);
    EXPECT_EQ(budget.code, APMPErrorCodeInstructionLimit);
    // Default limits are restored so the next case runs without a budget.
    manager.setLimits(APMPRuntimeLimits());
  }
}

// Each map holds itself under "self", so a naive structural walk would never end; after "x" is
// added to b, the contents differ.
TEST(APMPRuntimeValueTest, StructuralEqualityIsCycleSafe) {
  APMPObjectManager manager;
  APMPError e;
  // Two maps that each hold themselves, and two equal contents.
  APMPRuntimeValue a = manager.makeMap();
  APMPRuntimeValue b = manager.makeMap();
  a.asMap()->setValue(a, u"self");
  b.asMap()->setValue(b, u"self");
  EXPECT_TRUE(APMPIsEqualToRuntimeValue(a, b));
  b.asMap()->setValue(APMPRuntimeValue::number(1), u"x");
  EXPECT_FALSE(APMPIsEqualToRuntimeValue(a, b));
  APMPError strict;
  // Two distinct empty maps are not strictly equal, unlike two strings with the same text.
  EXPECT_FALSE(APMPStrictEquals(manager.makeMap(), manager.makeMap(), manager, strict));
  // Deep nesting compares without recursing past a bound.
  APMPRuntimeValue x = manager.makeArray(), y = manager.makeArray();
  // Both chains are 100000 arrays deep; the comparison must answer false rather than recurse that
  // far.
  for (int i = 0; i < 100000; ++i) {
    x = manager.makeArray({x}, e);
    y = manager.makeArray({y}, e);
  }
  EXPECT_FALSE(APMPIsEqualToRuntimeValue(x, y));  // deeper than the bound: unequal, no crash
}

TEST(APMPRuntimeValueTest, DeepStructuresReleaseWithoutRecursion) {
  // Deeply nested arrays go away when the last reference does, without overflowing the stack.
  APMPObjectManager manager;
  APMPError e;
  APMPRuntimeValue chain = manager.makeArray();
  for (int i = 0; i < 200000; ++i) chain = manager.makeArray({chain}, e);
  // 200001 tracked objects: 200000 wrappers plus the innermost empty array.
  EXPECT_EQ(manager.trackedObjectCount(), 200001u);
  // Dropping the only reference must release the whole chain, leaving no tracked objects and no
  // live bytes.
  chain = APMPRuntimeValue();
  EXPECT_EQ(manager.trackedObjectCount(), 0u);
  EXPECT_EQ(manager.liveBytes(), 0);
}

}  // namespace
