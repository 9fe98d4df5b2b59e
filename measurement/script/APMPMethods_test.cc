/*
 * Table-driven tests that build script calls on string and array receivers, run them through the
 * shared ScriptTest fixture, and compare each result's text form or error code with an expected
 * value. Per-case messages carry the receiver and method name so a failing row can be told apart.
 * Further tests cover locale-dependent case mapping, regular-expression failures, forEach over an
 * array that grows, array properties called as methods, the native work budget, and agreement of
 * APMPFindText and APMPFindLastText with the standard library's find and rfind.
 */
#include "measurement/script/APMPMethods.h"

#include <gtest/gtest.h>

#include "measurement/script/APMPError.h"
#include "measurement/script/APMPRuntimeValue.h"
#include "measurement/script/APMPScriptTestSupport.h"

#include "platform/foundation/locale.h"

namespace {

using namespace script_test;

// Adds nothing to ScriptTest; the fixture supplies Run, Eval, ErrorOf, Text and the runtime used
// by the budget test.
class APMPMethodsTest : public ScriptTest {};

TEST_F(APMPMethodsTest, StringMethods) {
  // Each row gives the receiver, the method name, the argument expressions and the expected text;
  // for example substring(4, 1) takes 1..4 and gives "bcd", and lastIndexOf("abc", 2) finds the
  // match at 0 because 3 is past 2.
  struct Case {
    const char* receiver;
    const char* method;
    std::vector<E> args;
    const char* text;
  } cases[] = {
      {"abc", "charAt", {N(5)}, ""},
      {"abc", "charAt", {N(-1)}, ""},
      {"abc", "charAt", {}, "a"},
      {"abc", "charAt", {N(1e300)}, ""},
      {"abc", "hasOwnProperty", {Str("length")}, "true"},
      {"abc", "hasOwnProperty", {N(2)}, "true"},
      {"abc", "hasOwnProperty", {N(1.5)}, "false"},
      {"abc", "hasOwnProperty", {N(3)}, "false"},
      {"a-b-c", "replace", {Str("-"), Str("+")}, "a+b-c"},
      {"abc", "replace", {Str(""), Str("x")}, "xabc"},
      {"abc", "replace", {Str("z"), Str("x")}, "abc"},
      {"abc", "replace", {Str("b")}, "aundefinedc"},
      {"abc", "replace", {Str("b"), Fn("", {"t", "p", "s"}, {Ret(Op("0", Var("p"), Var("t")))})}, "a1bc"},
      {"a,b,c", "split", {Str(","), N(2)}, "a,b"},
      {"abc", "split", {Str("")}, "a,b,c"},
      {"a,b", "split", {Str(","), N(0)}, ""},
      {"abcdef", "slice", {N(-2)}, "ef"},
      {"abcdef", "substring", {N(4), N(1)}, "bcd"},
      {"abcabc", "indexOf", {Str("c"), N(3)}, "5"},
      {"abcabc", "indexOf", {Str("")}, "-1"},
      {"abcabc", "lastIndexOf", {Str("abc")}, "3"},
      {"abcabc", "lastIndexOf", {Str("abc"), N(2)}, "0"},
      {"abc", "concat", {N(1), Null()}, "abc1null"},
      {"abc", "match", {Str("x+")}, "null"},
      {"aXXb", "match", {Str("X+")}, "XX"},
      {"abc", "match", {Str("")}, ""},
      {"abc", "search", {Str("[bc]")}, "1"},
      {"abc", "search", {Str("")}, "0"},
      {"  a b \n", "trim", {}, "a b"},
      {"Straße", "toUpperCase", {}, "STRASSE"},
      {"ÀB", "toLowerCase", {}, "àb"},
      {"x", "toString", {}, "x"},
  };
  // A fresh error per row keeps a failure in one case from leaking into the next.
  for (auto& c : cases) {
    APMPError error;
    APMPRuntimeValue v = Run(Call(Str(c.receiver), c.method, c.args), error);
    EXPECT_FALSE(error) << c.receiver << "." << c.method << " " << error.code;
    EXPECT_EQ(Text(v), c.text) << c.receiver << "." << c.method;
  }
  // The empty string splits into one empty piece.
  EXPECT_EQ(Eval(Get(Call(Str(""), "split", {Str(",")}), Str("length"))), "1");
}

TEST_F(APMPMethodsTest, LocaleCaseMapping) {
  platform::Locale::setCurrentForTesting("tr_TR");
  EXPECT_EQ(Eval(Call(Str("i"), "toLocaleUpperCase")), "İ");
  EXPECT_EQ(Eval(Call(Str("i"), "toUpperCase")), "I");
  // EXPECT_EQ does not abort the test, so this reset still runs after a failure and later tests
  // see the default locale.
  platform::Locale::resetForTesting();
}

TEST_F(APMPMethodsTest, StringMethodErrors) {
  struct Case {
    E call;
    int64_t code;
  } cases[] = {
      {Call(Str("a"), "nope"), APMPErrorCodeUnknownMethod},
      {Call(Str("a"), "charAt", {N(1), N(2)}), APMPErrorCodeArgumentCount},
      {Call(Str("a"), "trim", {N(1)}), APMPErrorCodeArgumentCount},
      {Call(Str("a"), "hasOwnProperty"), APMPErrorCodeArgumentCount},
      {Call(Str("a"), "concat", {S("4")}), APMPErrorCodeNotString},
  };
  // Each row checks only the error code; the result value is ignored.
  for (auto& c : cases) EXPECT_EQ(ErrorOf(c.call), c.code);
  // A pattern that does not compile fails with the regular-expression engine's error.
  APMPError error;
  // An unbalanced parenthesis fails to compile, so the error carries the regular-expression domain
  // instead of a script code.
  Run(Call(Str("abc"), "match", {Str("(")}), error);
  EXPECT_EQ(error.domain, kAPMPRegularExpressionErrorDomain);
  // Catastrophic backtracking stops at the engine's time limit.
  error.clear();
  // Forty 'a's followed by '!' make the nested quantifier backtrack exponentially; the expected
  // code is the instruction limit, not a regular-expression error.
  Run(Call(Str(std::string(40, 'a') + "!"), "search", {Str("^(a+)+$")}), error);
  EXPECT_EQ(error.code, APMPErrorCodeInstructionLimit);
}

TEST_F(APMPMethodsTest, ArrayMethods) {
  // Shared reducer for the reduce rows; with initial value 0 on an empty array the callback is
  // never called and the result is 0.
  E add = Fn("", {"a", "b"}, {Ret(Op("0", Var("a"), Var("b")))});
  struct Case {
    std::vector<E> items;
    const char* method;
    std::vector<E> args;
    const char* text;
  } cases[] = {
      {{N(1), N(2), N(3)}, "join", {}, "1,2,3"},
      {{N(1), N(2), N(3)}, "join", {Null()}, "123"},
      {{N(1), Null(), N(3)}, "toString", {}, "1,,3"},
      {{N(1), N(2), N(3)}, "lastIndexOf", {N(3), N(NAN)}, "2"},
      {{N(1), N(2), N(3)}, "indexOf", {Str("1")}, "-1"},
      {{N(NAN)}, "indexOf", {N(NAN)}, "-1"},
      {{N(1), N(2), N(1)}, "indexOf", {N(1), N(-1)}, "2"},
      {{}, "reduce", {add, N(0)}, "0"},
      {{N(4)}, "reduce", {Fn("", {}, {Call(Null(), "x")})}, "4"},
      {{Str("a"), Str("b"), Str("c")}, "reduceRight", {add}, "cba"},
      {{N(1), N(2), N(3)}, "splice", {N(1)}, "2,3"},
      {{N(1), N(2), N(3)}, "splice", {N(-1), N(5), Str("x")}, "3"},
      {{N(1), N(2), N(3)}, "slice", {N(-2)}, "2,3"},
      {{N(1), N(2)}, "concat", {Arr({N(3)}), N(4)}, "1,2,3,4"},
      {{N(1), N(2), N(3)}, "filter", {Fn("", {"v"}, {Ret(Op("18", Var("v"), N(1)))})}, "2,3"},
      {{N(1), N(2), N(3)}, "map", {Fn("", {"v", "i"}, {Ret(Op("26", Var("v"), Var("i")))})}, "0,2,6"},
      {{N(1), N(2), N(3)}, "every", {Fn("", {"v"}, {Ret(Op("18", Var("v"), N(0)))})}, "true"},
      {{N(1), N(2), N(3)}, "some", {Fn("", {"v"}, {Ret(Op("18", Var("v"), N(2)))})}, "true"},
      {{}, "every", {Fn("", {}, {})}, "true"},
      {{N(1), N(2)}, "reverse", {}, "2,1"},
      {{N(1), N(2)}, "push", {N(3), N(4)}, "4"},
      {{N(1), N(2)}, "unshift", {N(0)}, "3"},
      {{N(1), N(2)}, "pop", {}, "2"},
      {{N(1), N(2)}, "shift", {}, "1"},
      {{}, "pop", {}, "undefined"},
      {{N(5)}, "sort", {N(5)}, "5"},
      {{N(1)}, "hasOwnProperty", {Str("length")}, "true"},
      {{N(1)}, "hasOwnProperty", {N(1)}, "false"},
  };
  // As in the string table: splice(-1, 5, "x") on [1,2,3] starts at index 2, can remove only one
  // element, and returns [3].
  for (auto& c : cases) {
    APMPError error;
    APMPRuntimeValue v = Run(Call(Arr(c.items), c.method, c.args), error);
    EXPECT_FALSE(error) << c.method << " " << error.code;
    EXPECT_EQ(Text(v), c.text) << c.method;
  }
}

TEST_F(APMPMethodsTest, ArrayMethodErrorsAndIteration) {
  E add = Fn("", {"a", "b"}, {Ret(Op("0", Var("a"), Var("b")))});
  struct Case {
    E call;
    int64_t code;
  } cases[] = {
      {Call(Arr({}), "reduce", {add}), APMPErrorCodeReduceOfEmptyArray},
      {Call(Arr({N(1), N(2)}), "sort", {N(5)}), APMPErrorCodeArgumentType},
      {Call(Arr({}), "map", {N(1)}), APMPErrorCodeArgumentType},
      {Call(Arr({}), "map", {}), APMPErrorCodeArgumentCount},
      {Call(Arr({}), "pop", {N(1)}), APMPErrorCodeArgumentCount},
      {Call(Arr({}), "reduce", {add, S("4")}), APMPErrorCodeArgumentType},
      {Call(Arr({}), "frobnicate"), APMPErrorCodeUnknownMethod},
  };
  // After the table, the array bound to "a" persists across the following Eval calls; the later
  // Put and Call rows rely on it.
  for (auto& c : cases) EXPECT_EQ(ErrorOf(c.call), c.code);
  // A forEach callback that pushes is not called for the new elements.
  EXPECT_EQ(Eval({LetInit("a", Arr({N(1), N(2)})), LetInit("calls", N(0)),
                  Call(Var("a"), "forEach",
                       {Fn("", {"v"}, {Call(Var("a"), "push", {N(0)}), Assign("calls", Op("0", Var("calls"), N(1)))})}),
                  Var("calls")}),
            "2");
  // A named function property of an array is called as a method; another value is error 17.
  EXPECT_EQ(Eval({Put(Var("a"), Str("twice"), Fn("", {"x"}, {Ret(Op("26", Var("x"), N(2)))})),
                  Call(Var("a"), "twice", {N(4)})}),
            "8");
  // Stores a number under "plain" so the next call finds a property that is not a function and
  // must fail as an unknown method.
  Eval(Put(Var("a"), Str("plain"), N(1)));
  EXPECT_EQ(ErrorOf(Call(Var("a"), "plain")), APMPErrorCodeUnknownMethod);
}

TEST_F(APMPMethodsTest, NativeWorkIsBudgeted) {
  // A huge string searched over and over stops on the work budget, not after hours.
  runtime_->resetInstructionCount();
  // A string of 1 << 20 code units makes every failed indexOf scan the whole string.
  Eval(LetInit("s", Str(std::string(1 << 20, 'a'))));
  // The while condition is constant true, so the loop can end only through the budget error.
  EXPECT_EQ(ErrorOf(While(B(true), {Call(Var("s"), "indexOf", {Str("b")})})), APMPErrorCodeInstructionLimit);
  // The count was reset above, so this bounds the instructions recorded for this test alone.
  EXPECT_LT(runtime_->getInstructionCount(), 1000);
}

TEST(APMPFindTextTest, MatchesNaiveSearch) {
  std::u16string hay = u"abababcabababcab";
  // "bab" and "cab" overlap the repeating prefix, and the last needle equals the whole haystack,
  // so partial-match fallbacks, an absent needle and a full-length match are all covered.
  for (std::u16string needle : {u"ab", u"abc", u"bab", u"cab", u"x", u"abababcabababcab"}) {
    // from runs up to and including the haystack size, where only an empty needle could match
    // forward.
    for (size_t from = 0; from <= hay.size(); ++from) {
      EXPECT_EQ(APMPFindText(hay, needle, from), hay.find(needle, from));
      EXPECT_EQ(APMPFindLastText(hay, needle, from), hay.rfind(needle, from));
    }
  }
}

}  // namespace
