// JSON reading and writing: round trips that keep the kinds of numbers, the depth limit, refusals
// of text and values that are not JSON, and a cross-check with Python's json module.
#include "platform/foundation/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "tests/support/temp_files.h"

namespace platform {
namespace {

// Expects success without stopping the test and returns an empty string on failure, so the
// caller's comparison still reports the bad case.
std::string write(const Object& o, JSONWriteOptions options = {}) {
  Error error;
  std::optional<std::string> text = jsonFromObject(o, &error, options);
  EXPECT_TRUE(text.has_value()) << error.description();
  return text.value_or("");
}

// Like write: a failed read adds a failure naming the text and returns a default Object so the
// test can go on.
Object read(std::string_view json, JSONReadOptions options = {}) {
  Error error;
  std::optional<Object> o = objectFromJSON(json, &error, options);
  EXPECT_TRUE(o.has_value()) << json << ": " << error.description();
  return o.value_or(Object());
}

// Each input is read and written back compactly; out is the exact expected text, showing sorted
// keys, the last duplicate key kept, dropped whitespace and canonical number and string spellings.
TEST(JSONTest, RoundTripsToCanonicalText) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {R"({"b":[1,-2,3.5,true,false,null],"a":"x"})", R"({"a":"x","b":[1,-2,3.5,true,false,null]})"},
      {" [ ] ", "[]"},
      {"{ }", "{}"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {"[9223372036854775807,9223372036854775808,18446744073709551615,18446744073709551616,"
       "-9223372036854775808,-9223372036854775809]",
       "[9223372036854775807,9223372036854775808,18446744073709551615,18446744073709551616,"
       "-9223372036854775808,-9223372036854775808]"},
      {"[1.0,1e2,0.1,-0.0,1E-7,-0,2.5e-3]", "[1,100,0.1,-0,1e-07,0,0.0025]"},
      {R"(["a\"b\\c\/d\n\r\t\b\f\u00e9\ud83d\ude00\u0001\u001f"])",
       "[\"a\\\"b\\\\c\\/d\\n\\r\\t\\b\\f\xc3\xa9\xf0\x9f\x98\x80\\u0001\\u001f\"]"},
      {"[\"\xe2\x82\xac\x7f\"]", "[\"\xe2\x82\xac\x7f\"]"},
      {R"(["\u0000"])", R"(["\u0000"])"},
      {"\xef\xbb\xbf[1]", "[1]"},  // a leading byte-order mark is skipped
      {R"({"k":{"n":[[],{}]}})", R"({"k":{"n":[[],{}]}})"},
  };
  // In the integer row, 2^63 through 2^64-1 stay exact as uint64, while 18446744073709551616 and
  // -9223372036854775809 lie outside both ranges, are read as doubles and written without a
  // fraction, the latter rounding to -9223372036854775808. In the float row 1.0 becomes 1 and -0.0
  // keeps its sign as a double, but -0 is read as integer 0.
  for (const auto& c : cases) EXPECT_EQ(write(read(c.in)), c.out) << c.in;
}

// Checks the kind each literal gets: true and false are boolean numbers, integers are int64 or
// uint64, and 1.0 is a double although it has no fraction to lose.
TEST(JSONTest, NumberKindsArePreserved) {
  Object a = read("[true,false,1,-1,9223372036854775808,18446744073709551615,1.5,1.0,null]");
  const Array& v = *a.asArray();
  ASSERT_EQ(v.size(), 9u);
  EXPECT_TRUE(v[0].asNumber()->isBoolean());
  EXPECT_TRUE(v[0].boolValue());
  EXPECT_TRUE(v[1].asNumber()->isBoolean());
  EXPECT_EQ(v[2].asNumber()->kind(), Number::Kind::kInt64);
  EXPECT_EQ(v[3].asNumber()->kind(), Number::Kind::kInt64);
  EXPECT_EQ(v[4].asNumber()->kind(), Number::Kind::kUInt64);
  EXPECT_EQ(v[4].asNumber()->uint64Value(), uint64_t{1} << 63);
  EXPECT_EQ(v[5].asNumber()->uint64Value(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(v[6].asNumber()->kind(), Number::Kind::kDouble);
  EXPECT_EQ(v[7].asNumber()->kind(), Number::Kind::kDouble);
  EXPECT_TRUE(v[8].isNull());

  // Written and read again: bool stays bool, 2^63 stays uint64, values stay equal.
  Object again = read(write(a));
  // Besides equality, the kinds that carry meaning are checked: a boolean must not come back as a
  // plain number, and 2^63 must stay unsigned.
  EXPECT_EQ(again, a);
  const Array& w = *again.asArray();
  EXPECT_TRUE(w[0].asNumber()->isBoolean());
  EXPECT_EQ(w[4].asNumber()->kind(), Number::Kind::kUInt64);
  // Doubles take their shortest round-trip text: 0.1 + 0.2 needs 17 significant digits, the
  // smallest denormal is 5e-324, and 1e100 gets a signed exponent.
  EXPECT_EQ(write(Object(Array{Object::number(1e100), Object::number(0.1 + 0.2),
                               Object::number(std::numeric_limits<double>::denorm_min())})),
            "[1e+100,0.30000000000000004,5e-324]");
  // The 17-digit text must read back to exactly the same double.
  EXPECT_EQ(read(write(Object(Array{Object::number(0.1 + 0.2)}))).asArray()->at(0).asNumber()->doubleValue(), 0.1 + 0.2);
}

// `depth` containers, each holding the next; the innermost holds `inner`.
std::string nested(int depth, const char* open, const char* close, const char* inner = "") {
  // nested(2, "[", "]") gives "[[]]"; an inner "{}" adds one more container level beyond depth.
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JSONTest, DepthLimit) {
  // Exactly kJSONMaxDepth nested arrays are accepted.
  EXPECT_TRUE(objectFromJSON(nested(kJSONMaxDepth, "[", "]")).has_value());
  // kJSONMaxDepth - 1 dictionaries plus the inner {} make kJSONMaxDepth containers and are
  // accepted; the next line makes one more and is refused.
  EXPECT_TRUE(objectFromJSON(nested(kJSONMaxDepth - 1, "{\"a\":", "}", "{}")).has_value());
  EXPECT_FALSE(objectFromJSON(nested(kJSONMaxDepth, "{\"a\":", "}", "{}")).has_value());
  Error error;
  EXPECT_FALSE(objectFromJSON(nested(kJSONMaxDepth + 1, "[", "]"), &error).has_value());
  EXPECT_EQ(error.domain(), kCocoaErrorDomain);
  EXPECT_EQ(error.code(), kJSONReadCorruptError);
  // A depth bomb is refused without recursion or a crash.
  EXPECT_FALSE(objectFromJSON(std::string(2000000, '['), &error).has_value());
  EXPECT_FALSE(objectFromJSON(nested(200000, "{\"a\":", "}", "1"), &error).has_value());

  // Writing refuses an object nested deeper than can be read back.
  Object deep = Object(Array{});
  // The starting array plus kJSONMaxDepth - 1 wraps give kJSONMaxDepth levels, the most the writer
  // accepts; one more wrap is refused with the write code.
  for (int i = 1; i < kJSONMaxDepth; ++i) deep = Object(Array{deep});
  EXPECT_TRUE(jsonFromObject(deep).has_value());
  EXPECT_FALSE(jsonFromObject(Object(Array{deep}), &error).has_value());
  EXPECT_EQ(error.code(), kJSONWriteInvalidError);
}

// Each text must fail with the read code and a non-empty debug description: trailing text,
// comments, malformed or overflowing numbers, invalid or truncated UTF-8, lone surrogate escapes,
// raw control bytes, NUL bytes anywhere, and scalar top levels without the fragments option.
TEST(JSONTest, RefusesTextThatIsNotJSON) {
  const std::string cases[] = {
      "",
      "   \n",
      "[1,]",
      "{'a':1}",
      "[1] x",
      "[1][2]",
      R"({"a"})",
      R"({"a":})",
      R"({1:2})",
      "[01]",
      "[.5]",
      "[1.]",
      "[+1]",
      "[NaN]",
      "[Infinity]",
      "[1e400]",
      "[-1e400]",
      "[\"\xff\"]",
      "[\"\xc0\xaf\"]",
      "[\"\xed\xa0\x80\"]",
      "[\"\xf0\x9f\x98\"]",
      R"(["\ud800"])",
      R"(["\udc00x"])",
      R"(["\x"])",
      "[\"a\x01\"]",
      "[\"unterminated",
      "[1] // comment",
      "/* c */ [1]",
      std::string("[1]\0", 4),
      std::string("[1]\0garbage", 11),
      std::string("[\"a\0\"]", 6),
      "tru",
      "5",
      "\"text\"",
      "null",
  };
  for (const std::string& text : cases) {
    // The error starts with other content, so the checks below prove objectFromJSON replaces it.
    Error error("untouched", 0);
    EXPECT_FALSE(objectFromJSON(text, &error).has_value()) << testing::PrintToString(text);
    EXPECT_EQ(error.domain(), kCocoaErrorDomain) << testing::PrintToString(text);
    EXPECT_EQ(error.code(), kJSONReadCorruptError) << testing::PrintToString(text);
    const Object* debug = error.userInfo().count(kDebugDescriptionKey) ? &error.userInfo().at(kDebugDescriptionKey) : nullptr;
    ASSERT_TRUE(debug && debug->isString() && !debug->asString()->empty()) << testing::PrintToString(text);
    // The same call with no error pointer must fail the same way.
    EXPECT_FALSE(objectFromJSON(text).has_value());  // a null error pointer is fine
  }
  Error error;
  objectFromJSON("[1,]", &error);
  // The index is 3, the offset of the unexpected closing bracket.
  EXPECT_EQ(error.userInfo().at(kJSONErrorIndexKey), Object::integer(3)) << error.description();
  objectFromJSON("5", &error);
  // The whole description is pinned, including the index 0 set for a scalar top level when
  // fragments are off.
  EXPECT_EQ(error.description(),
            "Error Domain=NSCocoaErrorDomain Code=3840 \"JSON text did not start with array or object and option to "
            "allow fragments not set.\" UserInfo={NSDebugDescription=JSON text did not start with array or object "
            "and option to allow fragments not set., NSJSONSerializationErrorIndex=0}");
}

// With fragments on, scalars read as themselves, but text after the value still fails.
TEST(JSONTest, FragmentsWhenAllowed) {
  JSONReadOptions fragments{.allowFragments = true};
  EXPECT_EQ(read("5", fragments), Object::integer(5));
  EXPECT_EQ(read(" \"s\" ", fragments), Object("s"));
  EXPECT_TRUE(read("null", fragments).isNull());
  EXPECT_TRUE(read("true", fragments).asNumber()->isBoolean());
  EXPECT_FALSE(objectFromJSON("5 6", nullptr, fragments).has_value());

  JSONWriteOptions writeFragments{.fragmentsAllowed = true};
  // The writer's fragments option lets a string, null or number stand alone as the document.
  EXPECT_EQ(write(Object("psm"), writeFragments), "\"psm\"");
  EXPECT_EQ(write(Object::null(), writeFragments), "null");
  EXPECT_EQ(write(Object::number(2.5), writeFragments), "2.5");
}

// An Instance subclass whose class name is echoed in the write error.
class UnwritableWidget : public Instance {
 public:
  std::string className() const override { return "Widget"; }
};

// Each value must be refused with the write code and this exact message; the bad element may
// follow valid ones, sit inside a dictionary or be a key.
TEST(JSONTest, RefusesValuesThatAreNotJSON) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    Object value;
    const char* message;
  } cases[] = {
      {Object(Array{Object::integer(1), Object::number(nan)}), "Invalid number value (NaN) in JSON write."},
      {Object(Dictionary{{"a", Object::number(-inf)}}), "Invalid number value (infinite) in JSON write."},
      {Object(Array{Object::data(Data{1})}), "Invalid type in JSON write (NSData)."},
      {Object(Dictionary{{"d", Object::date(0)}}), "Invalid type in JSON write (NSDate)."},
      {Object(Array{Object(std::make_shared<const UnwritableWidget>())}), "Invalid type in JSON write (Widget)."},
      {Object(Array{Object("ok"), Object("\xff")}), "Invalid string (not UTF-8) in JSON write."},
      {Object(Dictionary{{"\xc3", Object::integer(1)}}), "Invalid string (not UTF-8) in JSON write."},
      {Object("top"), "Invalid top-level type in JSON write."},
      {Object::integer(1), "Invalid top-level type in JSON write."},
      {Object::null(), "Invalid top-level type in JSON write."},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Error error;
    EXPECT_FALSE(jsonFromObject(cases[i].value, &error).has_value()) << "case " << i;
    EXPECT_EQ(error.domain(), kCocoaErrorDomain) << "case " << i;
    EXPECT_EQ(error.code(), kJSONWriteInvalidError) << "case " << i;
    EXPECT_EQ(error.userInfo().at(kDebugDescriptionKey), Object(cases[i].message)) << "case " << i;
    // Refusal must not depend on having an error to fill.
    EXPECT_FALSE(jsonFromObject(cases[i].value).has_value()) << "case " << i;  // without an error pointer
  }
}

// Pretty output: keys sorted, two-space indentation, " : " between key and value, an empty
// dictionary kept on one line, and "/" escaped in both modes.
TEST(JSONTest, PrettyPrinting) {
  Object o(Dictionary{{"b", Object(Dictionary{})},
                      {"a", Object(Array{Object::integer(1), Object(Dictionary{{"c", Object("x/y")}})})}});
  EXPECT_EQ(write(o, {.prettyPrinted = true}),
            "{\n  \"a\" : [\n    1,\n    {\n      \"c\" : \"x\\/y\"\n    }\n  ],\n  \"b\" : {}\n}");
  EXPECT_EQ(write(o), R"({"a":[1,{"c":"x\/y"}],"b":{}})");
  // The pretty text must read back to the original object.
  EXPECT_EQ(read(write(o, {.prettyPrinted = true})), o);
}

// Runs python3 with `script` on `input` (as stdin) and returns its standard output.
std::string runPython(const std::string& script, const std::string& input) {
  int status = -1;
  std::string out = vlx::test::pythonOutput(script, {}, &status, input);
  // A non-zero exit status fails the test and shows the script's output.
  EXPECT_EQ(status, 0) << out;
  return out;
}

// The object covers escapes, control and multi-byte characters, the int64 and uint64 extremes,
// doubles of several magnitudes, booleans, null and nested empty containers, so both encoders meet
// every kind.
TEST(JSONTest, AgreesWithPythonsJSONModule) {
  Object o(Dictionary{
      {"text", Object("quote \" backslash \\ slash / newline \n tab \t nul \x01 \xc3\xa9 \xf0\x9f\x98\x80")},
      {"ints", Object(Array{Object::integer(std::numeric_limits<int64_t>::min()), Object::integer(0),
                            Object::unsignedInteger(std::numeric_limits<uint64_t>::max())})},
      {"doubles", Object(Array{Object::number(0.1), Object::number(-2.5e-8), Object::number(1e300),
                               Object::number(123456.789)})},
      {"flags", Object(Array{Object::boolean(true), Object::boolean(false), Object::null()})},
      {"nested", Object(Dictionary{{"empty", Object(Array{})}, {"\xe2\x82\xac key", Object(Dictionary{})}})},
  });
  // Python reads our text and writes it back in its own canonical form.
  const std::string script =
      "import json, sys\n"
      "v = json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
      "sys.stdout.write(json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=False))\n";
  // Python must accept both compact and pretty text, and its re-encoding must read back equal to
  // the original.
  for (bool pretty : {false, true}) {
    std::string ours = write(o, {.prettyPrinted = pretty});
    std::string theirs = runPython(script, ours);
    // Python's form differs only in not escaping "/" and in how it spells some doubles; our reader
    // must read it back to the same value.
    EXPECT_EQ(read(theirs), o) << theirs;
  }
  // For compact text the comparison is exact: Python sorts keys, uses the same separators and
  // leaves non-ASCII characters unescaped, so once our slash escapes are removed both texts must
  // match byte for byte.
  std::string ours = write(o);
  std::string theirs = runPython(script, ours);
  std::string unescaped;
  for (size_t i = 0; i < ours.size(); ++i) {
    // Only the backslash is skipped; the slash after it is copied on the next pass of the loop.
    if (ours.compare(i, 2, "\\/") == 0) continue;  // Python writes "/" bare
    unescaped += ours[i];
  }
  EXPECT_EQ(theirs, unescaped);
}

}  // namespace
}  // namespace platform
