// Number, text and operator semantics checked against Duktape, an independent ECMAScript engine,
// on generated inputs. Only where the language agrees with ECMAScript: hexadecimal, octal and
// binary literals in text are left out (text to number accepts only decimal here).
#include <duktape.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "measurement/script/APMPError.h"
#include "measurement/script/APMPRuntimeValue.h"
#include "measurement/script/APMPScriptTestSupport.h"

namespace {

using namespace script_test;

// Each helper pushes its input onto the Duktape value stack, converts the top entry and pops it,
// so the stack stays balanced across any number of calls on one heap.
class Duktape {
 public:
  Duktape() : ctx_(duk_create_heap_default()) {}
  ~Duktape() { duk_destroy_heap(ctx_); }

  // Evaluates a script and returns its result as text ("<error>" when it throws).
  std::string eval(const std::string& source) {
    std::string result = "<error>";
    // duk_peval_string leaves either the result or the thrown error on the stack, so the pop below
    // runs in both cases. duk_safe_to_string keeps a conversion that throws from escaping.
    if (duk_peval_string(ctx_, source.c_str()) == 0) result = duk_safe_to_string(ctx_, -1);
    duk_pop(ctx_);
    return result;
  }
  std::string numberToString(double d) {
    duk_push_number(ctx_, d);
    std::string s = duk_safe_to_string(ctx_, -1);
    duk_pop(ctx_);
    return s;
  }
  double stringToNumber(const std::string& s) {
    duk_push_lstring(ctx_, s.data(), s.size());
    double d = duk_to_number(ctx_, -1);
    duk_pop(ctx_);
    return d;
  }
  int32_t toInt32(double d) {
    duk_push_number(ctx_, d);
    int32_t r = duk_to_int32(ctx_, -1);
    duk_pop(ctx_);
    return r;
  }
  uint32_t toUint32(double d) {
    duk_push_number(ctx_, d);
    uint32_t r = duk_to_uint32(ctx_, -1);
    duk_pop(ctx_);
    return r;
  }

 private:
  duk_context* ctx_;
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Duktape's own number parser and formatter are not correctly rounded in every case (long digit
// strings, ties between two shortest texts). Where it disagrees with us, the C library's
// correctly rounded strtod decides: both texts must denote the same double and ours must be no
// longer; a parse must give what strtod gives.
double cParse(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

// For example, ours "0.1" against a longer text such as "0.10000000000000001" passes, because both
// parse to the same double and ours is shorter. A longer text of ours fails even when it denotes
// the same number.
bool sameNumberText(const std::string& ours, const std::string& theirs) {
  if (ours == theirs) return true;
  return cParse(ours) == cParse(theirs) && ours.size() <= theirs.size();
}

// Exact equality also requires the same sign, so 0 against -0 falls through to the next check.
// Otherwise ours must lie exactly one step from Duktape's double, toward ours, and equal what
// strtod gives for the text.
bool sameParse(const std::string& text, double ours, double theirs) {
  if (std::isnan(theirs)) return std::isnan(ours);
  if (ours == theirs && std::signbit(ours) == std::signbit(theirs)) return true;
  // Only decimal literals with many digits are parsed differently by Duktape.
  return std::nextafter(theirs, ours) == ours && ours == cParse(text);
}

// The fixed entries sit on the edges that conversions care about: both zeros, the int32 and uint32
// bounds and their neighbours, 2^53 and one past it, the 1e21 and 1e-6/1e-7 points where
// ECMAScript's number-to-text switches between plain and exponent form, the smallest subnormal and
// the largest finite double.
std::vector<double> interestingNumbers() {
  std::vector<double> v = {0.0,
                           -0.0,
                           1,
                           -1,
                           1.5,
                           -1.5,
                           0.1,
                           -2.5,
                           kNaN,
                           kInf,
                           -kInf,
                           2147483647.0,
                           2147483648.0,
                           -2147483648.0,
                           -2147483649.0,
                           4294967295.0,
                           4294967296.0,
                           4294967297.0,
                           -4294967297.0,
                           9007199254740992.0,
                           9007199254740993.0,
                           -9007199254740992.0,
                           1e21,
                           std::nextafter(1e21, 0),
                           std::nextafter(1e21, kInf),
                           1e-6,
                           std::nextafter(1e-6, 0),
                           1e-7,
                           123456789.125,
                           5e-324,
                           1.7976931348623157e308,
                           1e300,
                           3e9,
                           -3.7};
  // A fixed seed keeps the generated inputs the same on every run, so a failure reproduces.
  std::mt19937_64 random(20260101);
  for (int i = 0; i < 400; ++i) {
    // Random bit patterns cover subnormals, extreme exponents and arbitrary mantissas. NaN
    // patterns are dropped because the list already holds a NaN.
    uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isnan(d)) v.push_back(d);
    std::uniform_real_distribution<double> exponent(-30, 30);
    // A random sign times a power of ten with an exponent between -30 and 30 lands on both sides
    // of the plain and exponent text switch.
    v.push_back((random() % 2 ? -1 : 1) * std::pow(10.0, exponent(random)));
    // Shifting right by 0 to 63 bits gives integers of every bit width. With a shift of zero and
    // the top bit set, the cast to int64 gives a negative value.
    v.push_back(static_cast<double>(static_cast<int64_t>(random() >> (random() % 64))));
  }
  return v;
}

TEST(APMPDuktapeOracleTest, NumberToTextAndBack) {
  Duktape duk;
  for (double d : interestingNumbers()) {
    // Each number goes through our formatter, is compared against Duktape's text, and is then
    // parsed back. EXPECT_EQ treats 0 and -0 as equal, so the sign of zero is not checked on the
    // way back.
    std::string ours = APMPNumberToUTF8(d);
    ASSERT_TRUE(sameNumberText(ours, duk.numberToString(d))) << ours << " vs " << duk.numberToString(d);
    double back = APMPStringToNumber(platform::utf8ToUTF16(ours));
    if (std::isnan(d)) {
      EXPECT_TRUE(std::isnan(back));
    } else {
      EXPECT_EQ(back, d) << ours;  // the text reads back as the same number
    }
  }
}

TEST(APMPDuktapeOracleTest, TextToNumber) {
  Duktape duk;
  // The cases cover whitespace of several kinds, signs, leading zeros, partial exponents, the
  // spellings of Infinity, and values that overflow, underflow or round at the subnormal edge. The
  // no-break space literal is split from "7" so that the hex escape cannot swallow the 7, which is
  // a hex digit.
  std::vector<std::string> texts = {"",
                                    " ",
                                    "12",
                                    " 12 ",
                                    "\t\n12\r\n",
                                    "1e3",
                                    ".5",
                                    "5.",
                                    "-.5e-3",
                                    "+3",
                                    "-0",
                                    "00012",
                                    "1,5",
                                    "12px",
                                    "NaN",
                                    "nan",
                                    "Infinity",
                                    "-Infinity",
                                    "+Infinity",
                                    "infinity",
                                    "1e",
                                    "e5",
                                    ".",
                                    "1e400",
                                    "-1e400",
                                    "1e-400",
                                    "1.7976931348623159e308",
                                    "4.9e-324",
                                    "2.4703282292062328e-324",
                                    "0.1e1",
                                    "1_000",
                                    "\xc2\xa0"
                                    "7",
                                    "9007199254740993",
                                    "123456789012345678901234567890"};
  std::mt19937 random(7);
  for (int i = 0; i < 500; ++i) {
    std::string s;
    // The alphabet has 16 characters, so random() % 16 reaches each of them. The strings are 1 to
    // 10 characters long.
    const char* alphabet = "0123456789.eE+- ";
    int n = 1 + random() % 10;
    for (int k = 0; k < n; ++k) s.push_back(alphabet[random() % 16]);
    texts.push_back(s);
  }
  for (const std::string& t : texts) {
    // Our parser takes UTF-16, so the text is converted first, while Duktape is given the raw
    // UTF-8 bytes.
    double ours = APMPStringToNumber(platform::utf8ToUTF16(t));
    double theirs = duk.stringToNumber(t);
    EXPECT_TRUE(sameParse(t, ours, theirs)) << "'" << t << "': " << ours << " vs " << theirs;
  }
}

// The same numbers are used, including NaN and the infinities, and the int32/uint32 edges and
// large values exercise modular wrapping.
TEST(APMPDuktapeOracleTest, Int32AndUint32) {
  Duktape duk;
  for (double d : interestingNumbers()) {
    EXPECT_EQ(APMPToInt32(d), duk.toInt32(d)) << d;
    EXPECT_EQ(APMPToUint32(d), duk.toUint32(d)) << d;
  }
}

// Operand values with their JavaScript source and their program entity.
struct Operand {
  std::string js;
  E entity;
};

// Negative zero is written as "-0" because the number text of -0 has no sign. Negative values get
// parentheses so that an expression like "a - b" never becomes "--1".
std::string jsNumber(double d) {
  if (d == 0 && std::signbit(d)) return "-0";
  if (std::isnan(d)) return "NaN";
  std::string s = APMPNumberToUTF8(d);
  return d < 0 ? "(" + s + ")" : s;
}

// The numbers include 31, 32 and 33 to probe the 5-bit masking of shift counts. The strings carry
// no quotes or backslashes, so plain single quoting is enough. The arrays convert to "", "1",
// "1,2" and "" ([null]), which exercises the conversion of objects to primitives.
std::vector<Operand> operands() {
  std::vector<Operand> out;
  for (double d : {0.0, -0.0, 1.0, -1.0, 1.5, 2.0, 10.0, kNaN, kInf, -kInf, 2147483648.0, 4294967296.0,
                   9007199254740992.0, 1e21, -2147483649.0, 31.0, 32.0, 33.0}) {
    out.push_back({jsNumber(d), N(d)});
  }
  for (const char* s : {"", " ", "1", "01", "1e3", "abc", "2", "10", "-0", "Infinity", " 12 ", "true", "null"}) {
    out.push_back({std::string("'") + s + "'", Str(s)});
  }
  out.push_back({"true", B(true)});
  out.push_back({"false", B(false)});
  out.push_back({"null", Null()});
  out.push_back({"undefined", Undef()});
  out.push_back({"[]", Arr({})});
  out.push_back({"[1]", Arr({N(1)})});
  out.push_back({"[1,2]", Arr({N(1), N(2)})});
  out.push_back({"[null]", Arr({Null()})});
  return out;
}

class APMPDuktapeOperatorTest : public ScriptTest {
 protected:
  // typeof and text of our result, as the script computes them.
  std::string ours(const std::string& opcode, const E& a, const E& b, bool unary = false) {
    APMPError error;
    APMPRuntimeValue v = Run(unary ? S(opcode, {a}) : S(opcode, {a, b}), error);
    EXPECT_FALSE(error);
    return std::string(APMPTypeOf(v)) + ":" + Text(v);
  }
  std::string theirs(const std::string& expression) {
    // Wrapping in a function keeps r local to each evaluation.
    return duk_.eval("(function(){var r = " + expression + "; return typeof r + ':' + String(r);})()");
  }
  // Results that are numbers on both sides get the lenient text comparison. Every other pair of
  // results must match exactly.
  static bool sameResult(const std::string& ours, const std::string& theirs) {
    const std::string prefix = "number:";
    if (ours.rfind(prefix, 0) == 0 && theirs.rfind(prefix, 0) == 0) {
      return sameNumberText(ours.substr(prefix.size()), theirs.substr(prefix.size()));
    }
    return ours == theirs;
  }
  Duktape duk_;
};

// Each of the 19 opcode and operator pairs runs over all 39 × 39 ordered operand pairs. ASSERT
// stops at the first mismatch instead of flooding the log.
TEST_F(APMPDuktapeOperatorTest, BinaryOperators) {
  struct Operator {
    const char* opcode;
    const char* js;
  } operators[] = {
      {"0", "+"},    {"37", "-"},   {"26", "*"},  {"10", "/"},  {"25", "%"},   {"12", "=="}, {"29", "!="},
      {"20", "==="}, {"21", "!=="}, {"23", "<"},  {"24", "<="}, {"18", ">"},   {"19", ">="}, {"56", "&"},
      {"59", "|"},   {"62", "^"},   {"57", "<<"}, {"60", ">>"}, {"61", ">>>"},
  };
  std::vector<Operand> values = operands();
  for (const auto& op : operators) {
    for (const auto& a : values) {
      for (const auto& b : values) {
        std::string expression = a.js + " " + op.js + " " + b.js;
        // On a failure, both sides are computed again only to build the message.
        ASSERT_TRUE(sameResult(ours(op.opcode, a.entity, b.entity), theirs(expression)))
            << expression << ": " << ours(op.opcode, a.entity, b.entity) << " vs " << theirs(expression);
      }
    }
  }
}

TEST_F(APMPDuktapeOperatorTest, UnaryOperators) {
  for (const auto& a : operands()) {
    // A unary statement uses only its first operand, so passing a twice is harmless. The ~ and !
    // results are an int32 and a boolean and are compared exactly, while negation may yield any
    // number and uses sameResult.
    EXPECT_EQ(ours("58", a.entity, a.entity, true), theirs("~(" + a.js + ")")) << a.js;
    EXPECT_TRUE(sameResult(ours("27", a.entity, a.entity, true), theirs("-(" + a.js + ")"))) << a.js;
    EXPECT_EQ(ours("28", a.entity, a.entity, true), theirs("!(" + a.js + ")")) << a.js;
  }
}

}  // namespace
