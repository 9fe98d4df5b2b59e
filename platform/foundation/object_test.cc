// Number text, text-to-bool, numeric equality across kinds and the description forms of every
// kind of value.
#include "platform/foundation/object.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/error.h"

namespace platform {
namespace {

TEST(NumberToTextTest, ShortestRoundTripTextWithoutTrailingFraction) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {3.0, "3"},
      {-42.0, "-42"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.5, "1.5"},
      {1e100, "1e+100"},
      {1e-7, "1e-07"},
      {123456789.0, "123456789"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {-std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  // Example: the literal 9007199254740993.0 is 2^53 + 1, which a double cannot hold, so it rounds
  // to 2^53 and prints as 9007199254740992.
  for (const auto& c : cases) {
    EXPECT_EQ(numberToText(c.value), c.text);
    // Non-finite values are skipped: NaN never compares equal to itself.
    if (std::isfinite(c.value)) {
      // The text reads back as the same double.
      EXPECT_EQ(std::strtod(c.text, nullptr), c.value) << c.text;
    }
  }
}

// Integer kinds print exactly at their extremes, where conversion through double would lose
// digits.
TEST(NumberToTextTest, NumberStringValueOfEveryKind) {
  EXPECT_EQ(Number::boolean(true).stringValue(), "1");
  EXPECT_EQ(Number::boolean(false).stringValue(), "0");
  EXPECT_EQ(Number::int64(std::numeric_limits<int64_t>::min()).stringValue(), "-9223372036854775808");
  EXPECT_EQ(Number::int64(std::numeric_limits<int64_t>::max()).stringValue(), "9223372036854775807");
  EXPECT_EQ(Number::uint64(std::numeric_limits<uint64_t>::max()).stringValue(), "18446744073709551615");
  EXPECT_EQ(Number::floating(2.5).stringValue(), "2.5");
}

TEST(TextToBoolTest, Table) {
  const struct {
    const char* text;
    bool value;
  } cases[] = {
      {"", false},        {"YES", true},      {"yes", true},     {"y", true},       {"True", true},
      {"t", true},        {"NO", false},      {"false", false},  {"1", true},       {"9", true},
      {"0", false},       {"000", false},     {"0001", true},    {"-1", true},      {"+2", true},
      {"  \t\n7", true},  {"  0", false},     {"+0y", true},     {"00.5", false},   {".5", false},
      {"-", false},       {" ", false},       {"x", false},      {"--1", false},    {"0x1", false},
      {"N1", false},      {"  +000t", true},  {"+-1", false},
  };
  // Traces: "+0y" skips the sign and the zero and finds 'y', true; "00.5" stops at '.', false;
  // "--1" allows one sign only, so the second '-' gives false; "-" ends after the sign, false.
  for (const auto& c : cases) EXPECT_EQ(textToBool(c.text), c.value) << '"' << c.text << '"';
}

TEST(NumberEqualityTest, NumbersCompareNumericallyAcrossKinds) {
  const uint64_t u64max = std::numeric_limits<uint64_t>::max();
  const int64_t i64max = std::numeric_limits<int64_t>::max();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    Number a, b;
    bool equal;
    int order;  // a.compare(b)
  } cases[] = {
      {Number::boolean(true), Number::int64(1), true, 0},
      {Number::int64(1), Number::floating(1.0), true, 0},
      {Number::boolean(true), Number::floating(1.0), true, 0},
      {Number::boolean(false), Number::uint64(0), true, 0},
      {Number::boolean(true), Number::int64(2), false, -1},
      {Number::int64(-1), Number::uint64(u64max), false, -1},
      {Number::uint64(u64max), Number::floating(18446744073709551616.0), false, -1},
      {Number::uint64(u64max), Number::int64(i64max), false, 1},
      {Number::int64(i64max), Number::floating(9223372036854775808.0), false, -1},
      {Number::uint64(uint64_t{1} << 63), Number::floating(9223372036854775808.0), true, 0},
      {Number::int64(3), Number::floating(3.5), false, -1},
      {Number::int64(-3), Number::floating(-3.5), false, 1},
      {Number::floating(0.0), Number::floating(-0.0), true, 0},
      {Number::floating(nan), Number::floating(nan), false, 0},
      {Number::floating(nan), Number::int64(0), false, -1},
      {Number::int64(5), Number::floating(std::numeric_limits<double>::infinity()), false, -1},
  };
  // Each case runs in both directions: equality must be symmetric and compare() antisymmetric.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Example: int64 max against 2^63 would be equal after conversion to double, but exact
    // comparison gives unequal and -1.
    EXPECT_EQ(c.a == c.b, c.equal) << "case " << i;
    EXPECT_EQ(c.b == c.a, c.equal) << "case " << i;
    EXPECT_EQ(c.a.compare(c.b), c.order) << "case " << i;
    EXPECT_EQ(c.b.compare(c.a), -c.order) << "case " << i;
    // Object equality of numbers must agree with Number equality.
    EXPECT_EQ(Object(c.a) == Object(c.b), c.equal) << "case " << i;
  }
  // Equal numbers of different kinds stay distinguishable by kind.
  EXPECT_TRUE(Object::boolean(true).asNumber()->isBoolean());
  // An integer 1 equals true numerically, yet keeps its own kind.
  EXPECT_FALSE(Object::integer(1).asNumber()->isBoolean());
  // Different Object kinds are never equal, even when the text matches.
  EXPECT_NE(Object::integer(1), Object("1"));
}

// A fixed description keeps the expected text free of addresses.
class Widget : public Instance {
 public:
  std::string className() const override { return "Widget"; }
  std::string description() const override { return "<Widget: blue>"; }
};

Data bytes(size_t n) {
  Data d(n);
  // Byte values wrap at 256: for 300 bytes the last eight are 292 to 299, printed as 24 to 2b.
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i);
  return d;
}

// The date rows show seconds dropped toward the past: 86399.75 seconds into the day prints
// 23:59:59, and -1.5 prints 23:59:58.
TEST(DescriptionTest, Table) {
  const struct {
    Object value;
    const char* text;
  } cases[] = {
      {Object("hello world"), "hello world"},
      {Object(""), ""},
      {Object::boolean(true), "1"},
      {Object::boolean(false), "0"},
      {Object::integer(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Object::integer(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
      {Object::unsignedInteger(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Object::number(0.1), "0.1"},
      {Object::number(1e100), "1e+100"},
      {Object::number(-0.0), "-0"},
      {Object::number(std::numeric_limits<double>::quiet_NaN()), "nan"},
      {Object::number(3.0), "3"},
      {Object::null(), "<null>"},
      {Object::data(Data{}), "{length = 0, bytes = 0x}"},
      {Object::data(Data{1, 2, 3, 4, 5}), "{length = 5, bytes = 0x01020304 05}"},
      {Object::data(bytes(24)),
       "{length = 24, bytes = 0x00010203 04050607 08090a0b 0c0d0e0f 10111213 14151617}"},
      {Object::data(bytes(25)),
       "{length = 25, bytes = 0x00010203 04050607 08090a0b 0c0d0e0f ... 11121314 15161718}"},
      {Object::data(bytes(300)),
       "{length = 300, bytes = 0x00010203 04050607 08090a0b 0c0d0e0f ... 24252627 28292a2b}"},
      {Object::date(1767225600), "2026-01-01 00:00:00 +0000"},
      {Object::date(1767225600 + 86399.75), "2026-01-01 23:59:59 +0000"},
      {Object::date(0), "1970-01-01 00:00:00 +0000"},
      {Object::date(-1.5), "1969-12-31 23:59:58 +0000"},
      {Object::date(951782400), "2000-02-29 00:00:00 +0000"},
      {Object(Array{}), "(\n)"},
      {Object(Dictionary{}), "{\n}"},
      {Object(Array{Object::integer(1), Object("b")}), "(\n    1,\n    b\n)"},
      // Strings inside collections are quoted unless made of plain characters.
      {Object(Array{Object("a b"), Object(""), Object("x_$+/:.-9"), Object::null(), Object("<null>")}),
       "(\n    \"a b\",\n    \"\",\n    x_$+/:.-9,\n    <null>,\n    \"<null>\"\n)"},
      {Object(Array{Object("q\"b\\s\nt\tr\r"), Object("\x01\x7f"), Object("\xc3\xa9"), Object("\xf0\x9f\x98\x80")}),
       "(\n    \"q\\\"b\\\\s\\nt\\tr\\r\",\n    \"\\001\\177\",\n    \"\\U00e9\",\n    \"\\Ud83d\\Ude00\"\n)"},
      {Object(Dictionary{{"plain", Object::integer(1)}, {"with space", Object("v w")}}),
       "{\n    plain = 1;\n    \"with space\" = \"v w\";\n}"},
      // Nested collections carry their own indentation after the item's.
      {Object(Array{Object::integer(1), Object(Array{Object::integer(2), Object::integer(3)})}),
       "(\n    1,\n        (\n        2,\n        3\n    )\n)"},
      {Object(Dictionary{{"a", Object::integer(1)},
                         {"b", Object(Dictionary{{"c", Object("x y")}, {"d", Object(Array{})}})}}),
       "{\n    a = 1;\n    b =     {\n        c = \"x y\";\n        d =         (\n        );\n    };\n}"},
      {Object(Array{Object(Dictionary{{"k", Object::number(0.5)}}), Object(Dictionary{})}),
       "(\n        {\n        k = 0.5;\n    },\n        {\n    }\n)"},
      {Object(Dictionary{{"d", Object::data(Data{0xab})}, {"t", Object::date(0)}}),
       "{\n    d = {length = 1, bytes = 0xab};\n    t = 1970-01-01 00:00:00 +0000;\n}"},
      {Object(std::make_shared<const Widget>()), "<Widget: blue>"},
      {Object(Array{Object(std::make_shared<const Widget>())}), "(\n    <Widget: blue>\n)"},
  };
  // The index in the message identifies the failing row.
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].value.description(), cases[i].text) << "case " << i;
}

TEST(DescriptionTest, DefaultInstanceDescriptionNamesClassAndAddress) {
  class Plain : public Instance {
   public:
    std::string className() const override { return "APMPlain"; }
  };
  auto p = std::make_shared<const Plain>();
  // The default description contains the instance's address, which varies, so only its start and
  // end are checked.
  std::string d = Object(p).description();
  // rfind from position 0 is a prefix check.
  EXPECT_EQ(d.rfind("<APMPlain: 0x", 0), 0u) << d;
  EXPECT_EQ(d.back(), '>');
}

// Copies, moves and assignments between every pair of kinds keep the value, its kind and (for
// the heap kinds and instances) the shared payload, and release what was overwritten.
TEST(ObjectValueSemanticsTest, CopyMoveAndAssignAcrossKinds) {
  auto widget = std::make_shared<const Widget>();
  // One value per Object kind, plus int, double and bool numbers, so every source and target kind
  // meet.
  const std::vector<Object> values = {Object::null(),          Object::integer(-7),
                                      Object::number(2.5),     Object::boolean(true),
                                      Object("text"),          Object::data(Data{1, 2}),
                                      Object::date(5),         Object(Array{Object("a")}),
                                      Object(Dictionary{{"k", Object::integer(1)}}),
                                      Object(widget)};
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE("source " + std::to_string(i));
    const Object& source = values[i];
    Object copy(source);
    EXPECT_EQ(copy.kind(), source.kind());
    EXPECT_EQ(copy, source);
    // Move-constructs from the copy; the copy is not read afterwards.
    Object moved(std::move(copy));
    EXPECT_EQ(moved, source);
    for (size_t j = 0; j < values.size(); ++j) {
      SCOPED_TRACE("target " + std::to_string(j));
      // Starts as value j, so the assignment replaces each kind with each other kind and switches
      // the union member.
      Object target = values[j];
      target = source;
      EXPECT_EQ(target.kind(), source.kind());
      EXPECT_EQ(target, source);
      Object other = values[j];
      // Move assignment from a temporary.
      other = Object(source);
      EXPECT_EQ(other, source);
      if (source.isNumber()) {
        EXPECT_EQ(other.asNumber()->kind(), source.asNumber()->kind());
      }
      if (source.isInstance()) {
        EXPECT_EQ(other.asInstance()->get(), widget.get());
      }
      if (source.isString()) {
        // Equal pointers show that both objects share one payload rather than equal copies.
        EXPECT_EQ(other.asString(), source.asString());  // the same payload
      }
    }
  }
  // Every copy made above was released: only `values` and `widget` hold the instance.
  EXPECT_EQ(widget.use_count(), 2);
}

TEST(ObjectValueSemanticsTest, InstancesAreHeldSharedAndMovedFromObjectsHoldNothing) {
  auto widget = std::make_shared<const Widget>();
  Object held(widget);
  ASSERT_TRUE(held.isInstance());
  EXPECT_EQ(held.asInstance()->get(), widget.get());
  EXPECT_EQ(held.instanceAs<Widget>().get(), widget.get());
  // `widget` and `held` are the two owners.
  EXPECT_EQ(widget.use_count(), 2);
  Object moved(std::move(held));
  // Moving transfers the reference without adding an owner.
  EXPECT_EQ(widget.use_count(), 2);
  // The moved-from object keeps kind kInstance, but asInstance() answers null.
  EXPECT_EQ(held.asInstance(), nullptr);  // NOLINT(bugprone-use-after-move): the moved-from state
  Object string("s");
  Object movedString(std::move(string));
  // The moved-from string has lost its payload, so asString() is null though the kind is still
  // string.
  EXPECT_EQ(string.asString(), nullptr);  // NOLINT(bugprone-use-after-move)
  // A null instance pointer makes the null object.
  EXPECT_TRUE(Object(std::shared_ptr<const Instance>()).isNull());
  // Equality of instances goes through isEqual; identity first.
  EXPECT_EQ(moved, Object(widget));
  // A different Widget is unequal because the default isEqual compares identity.
  EXPECT_NE(moved, Object(std::make_shared<const Widget>()));
  moved = Object::null();
  // Overwriting `moved` released the last Object's reference.
  EXPECT_EQ(widget.use_count(), 1);
}

TEST(ObjectValueSemanticsTest, AssignmentFromAValueItselfHolds) {
  auto widget = std::make_shared<const Widget>();
  // The array is the only owner of its element: assigning the element to the array's object
  // releases the array only after the element was taken.
  Object object(Array{Object(widget), Object("x")});
  // The right side lives inside the array that `object` owns; copy assignment copies it into a
  // temporary, taking the instance before the array is released.
  object = (*object.asArray())[0];
  ASSERT_TRUE(object.isInstance());
  EXPECT_EQ(object.asInstance()->get(), widget.get());
  Object nested(Dictionary{{"k", Object(Array{Object("deep")})}});
  // The same with a dictionary value: the array is taken out before the dictionary holding it
  // goes.
  nested = *nested.get("k");
  ASSERT_TRUE(nested.isArray());
  EXPECT_EQ(*(*nested.asArray())[0].asString(), "deep");
  Object self("same");
  Object& alias = self;
  // Self-assignment is caught by the address check and leaves the value as it was.
  self = alias;
  // Self move-assignment returns early without releasing the payload.
  self = std::move(alias);
  EXPECT_EQ(*self.asString(), "same");
}

TEST(DescriptionTest, ErrorsInsideCollections) {
  // The instance description inside the array is printed unquoted, though it contains spaces and
  // quotes.
  Error e("com.example", 7, {{kLocalizedDescriptionKey, Object("Broken")}});
  EXPECT_EQ(Object(Array{e.toObject()}).description(),
            "(\n    Error Domain=com.example Code=7 \"Broken\" UserInfo={NSLocalizedDescription=Broken}\n)");
}

}  // namespace
}  // namespace platform
