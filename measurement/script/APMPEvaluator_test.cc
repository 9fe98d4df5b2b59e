/*
 * Exercises the script evaluator through the ScriptTest fixture. Programs built with the test
 * helpers are evaluated in the runtime's global scope, and their results are compared as text.
 * Tables of cases check results and error codes. Other tests set instruction and heap limits on
 * the runtime's object manager, reset the instruction count just before the run under test, and
 * compare where and how evaluation stops. Several tests replace runtime_ with a fresh APMPRuntime
 * so that every run starts from the same declarations and a zero count, unaffected by earlier
 * runs.
 */
#include "measurement/script/APMPEvaluator.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "measurement/script/APMPArrayValue.h"
#include "measurement/script/APMPError.h"
#include "measurement/script/APMPFunctionValue.h"
#include "measurement/script/APMPRuntimeEntityConverter.h"
#include "measurement/script/APMPRuntimeValue.h"
#include "measurement/script/APMPScriptTestSupport.h"

namespace {

using namespace script_test;

// Adds nothing of its own; runtime_ and the helpers Eval, Run, ErrorOf and Text come from
// ScriptTest.
class APMPEvaluatorTest : public ScriptTest {};

// Each entity goes through its serialized protobuf bytes before conversion, so the converter reads
// a decoded buffer rather than the helper structure. Only cases expected to convert without error
// are then evaluated and compared as text.
TEST_F(APMPEvaluatorTest, EntityConversion) {
  struct Case {
    E entity;
    int64_t error;
    const char* text;
  };
  // A statement whose hasName flag is cleared must be refused with the missing-name code, even
  // though its arguments are valid.
  E noName = S("15", {Str("x")});
  noName.hasName = false;
  E badType = N(1);
  badType.type = 0;  // any type other than 1-4
  // The bad child is the second argument of a statement, so the unknown-type code can only come
  // from the converter checking nested entities as well as the top one.
  E nestedBad = S("0", {N(1), badType});
  Case cases[] = {
      {Str(""), 0, ""},
      {N(2.5), 0, "2.5"},
      {B(true), 0, "true"},
      {noName, APMPErrorCodeMissingStatementName, ""},
      {badType, APMPErrorCodeUnknownEntityType, ""},
      {nestedBad, APMPErrorCodeUnknownEntityType, ""},
  };
  for (auto& c : cases) {
    apmpb::RuntimeEntity proto;
    toProto(c.entity, &proto);
    std::string bytes = proto.SerializeAsString();
    // A null result means the bytes did not decode; ASSERT_NE then ends the whole test, not just
    // this case.
    auto decoded = APMPBRuntimeEntity::initWithBuffer(platform::Object::Data(bytes.begin(), bytes.end()));
    ASSERT_NE(decoded, nullptr);
    APMPError error;
    APMPRuntimeValue v = APMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(*decoded, error);
    EXPECT_EQ(error.code, c.error);
    // Evaluation gets its own error object, so a conversion code already checked above cannot leak
    // into it.
    if (!c.error) {
      APMPError e2;
      EXPECT_EQ(Text(APMPEvaluator::evaluateStatement(v, runtime_->globalScope(), e2)), c.text);
    }
  }
  // An entity without a number literal is NaN; an empty entity is refused.
  apmpb::RuntimeEntity number;
  number.set_type(apmpb::RUNTIME_ENTITY_TYPE_NUMBER);
  std::string bytes = number.SerializeAsString();
  auto decoded = APMPBRuntimeEntity::initWithBuffer(platform::Object::Data(bytes.begin(), bytes.end()));
  APMPError error;
  // Only the text of the converted value is checked here; the error code of this conversion is not
  // inspected.
  EXPECT_EQ(Text(APMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(*decoded, error)), "NaN");
}

TEST_F(APMPEvaluatorTest, Operators) {
  // m is declared once as an empty map, so cases can compare one object with itself through
  // Var("m") and contrast that with two separately built MapOf values.
  Eval(LetInit("m", MapOf({})));
  struct Case {
    E expression;
    const char* text;
  } cases[] = {
      {Op("0", N(1), Str("2")), "12"},
      {Op("0", N(1), Null()), "1"},
      {Op("0", N(1), Undef()), "NaN"},
      {Op("0", B(true), B(true)), "2"},
      {Op("0", Var("m"), N(1)), "[object Object]1"},
      {Op("12", Null(), Undef()), "true"},
      {Op("12", Null(), N(0)), "false"},
      {Op("12", Str(""), N(0)), "true"},
      {Op("12", MapOf({}), MapOf({})), "false"},
      {Op("12", Var("m"), Var("m")), "true"},
      {Op("12", Str("[object Object]"), Var("m")), "true"},
      {Op("18", N(NAN), N(1)), "false"},
      {Op("24", N(NAN), N(1)), "false"},
      {Op("23", Str("a"), Str("b")), "true"},
      {Op("18", Str("2"), Str("10")), "true"},
      {Op("18", N(2), Str("10")), "false"},
      {Op("57", N(1), N(31)), "-2147483648"},
      {Op("61", N(-1), N(0)), "4294967295"},
      {Op("60", N(-8), N(1)), "-4"},
      {Op("57", N(1), N(32)), "1"},
      {Op("25", N(-7), N(2)), "-1"},
      {Op("25", N(7), N(0)), "NaN"},
      {Op("10", N(1), N(0)), "Infinity"},
      {S("40", {Null()}), "object"},
      {S("40", {Arr({})}), "object"},
      {S("40", {Var("m")}), "object"},
      {S("40", {Fn("f", {}, {})}), "function"},
      {S("40", {Var("undeclared")}), "undefined"},
      {Get(Str("abc"), N(1)), "b"},
      {Get(Str("abc"), Str("length")), "3"},
      {Get(Str("abc"), N(5)), "undefined"},
      {Get(N(5), Str("x")), "undefined"},
      {Get(Null(), Str("x")), "undefined"},
      {Put(N(5), Str("x"), N(1)), "1"},
      {S("29", {N(1), Str("1")}), "false"},
      {S("33", {N(1), N(2)}), "1"},
  };
  // Each case must evaluate without error, and its result's text must equal the expected text
  // exactly.
  for (auto& c : cases) {
    APMPError error;
    APMPRuntimeValue v = Run(c.expression, error);
    // On failure the expected text and the error code are printed, so the failing row can be found
    // in the table.
    EXPECT_FALSE(error) << c.text << " " << error.code;
    EXPECT_EQ(Text(v), c.text) << c.expression.name;
  }
}

TEST_F(APMPEvaluatorTest, OperatorErrors) {
  struct Case {
    E expression;
    int64_t code;
  } cases[] = {
      {Assign("undeclared", N(1)), APMPErrorCodeUndeclaredVariable},
      {Put(Null(), Str("x"), N(1)), APMPErrorCodePropertyOfNullOrUndefined},
      {Call(Undef(), "x"), APMPErrorCodeMethodOfNullOrUndefined},
      {Call(N(1), "x"), APMPErrorCodeUnknownMethod},
      {S("12", {N(1)}), APMPErrorCodeArgumentCount},
      {S("0", {N(1), N(2), N(3)}), APMPErrorCodeArgumentCount},
      {S("8", {Str("k")}), APMPErrorCodeArgumentCount},
      {S("15", {N(1)}), APMPErrorCodeArgumentType},
      {S("41", {Str("a"), N(1)}), APMPErrorCodeArgumentType},
      {S("13", {N(1), S("4")}), APMPErrorCodeArgumentType},
      {S("36", {N(1), N(2)}), APMPErrorCodeArgumentCount},
      {S("0", {S("4"), N(1)}), APMPErrorCodeNotNumber},
      {S("0", {S("4"), Str("a")}), APMPErrorCodeNotString},
  };
  // ErrorOf yields only the error code, so these cases check no result values; the expression name
  // is printed on a mismatch.
  for (auto& c : cases) EXPECT_EQ(ErrorOf(c.expression), c.code) << c.expression.name;
}

TEST_F(APMPEvaluatorTest, LogicalOperatorsShortCircuit) {
  // hit records whether a right-hand operand ran, because the assignments placed there would
  // change it.
  Eval(LetInit("hit", N(0)));
  EXPECT_EQ(Eval(Op("1", B(false), Assign("hit", N(1)))), "false");
  EXPECT_EQ(Eval(Op("30", N(3), Assign("hit", N(2)))), "3");
  // hit is still 0, so neither of the first two expressions evaluated its right operand; the next
  // line shows the second operator does return its right side when the left is 0.
  EXPECT_EQ(Eval(Var("hit")), "0");
  EXPECT_EQ(Eval(Op("30", N(0), Str("b"))), "b");
  // A statement named after a non-function variable evaluates none of its arguments.
  EXPECT_EQ(Eval({LetInit("n", N(1)), S("n", {Assign("hit", N(5))}), Var("hit")}), "0");
}

TEST_F(APMPEvaluatorTest, InstructionBudget) {
  // A literal costs one; after a reset a million evaluations pass and the next one fails.
  runtime_->resetInstructionCount();
  APMPError error;
  // Every call evaluates a literal and shares one error object, so a failure anywhere in the
  // million would still be visible at the check below.
  for (int i = 0; i < 1000000; ++i) {
    APMPEvaluator::evaluateStatement(APMPRuntimeValue::number(1), runtime_->globalScope(), error);
  }
  EXPECT_FALSE(error);
  EXPECT_EQ(runtime_->getInstructionCount(), 1000000);
  // The million-and-first literal fails, so the limit in effect after a reset allows exactly
  // 1000000 evaluations.
  APMPEvaluator::evaluateStatement(APMPRuntimeValue::number(1), runtime_->globalScope(), error);
  EXPECT_EQ(error.code, APMPErrorCodeInstructionLimit);
}

TEST_F(APMPEvaluatorTest, BudgetRunsOutAtTheSameEvaluationInEveryShape) {
  // Operators whose operands are literals or named variables count all their evaluations at once.
  // With too few left they must fail exactly where evaluating one by one does, write nothing and
  // leave the whole budget spent.
  struct Shape {
    // The label for SCOPED_TRACE.
    const char* what;
    E statement;
    // The exact count a complete run takes. Every budget from 0 up to this value is tried, for
    // example 0, 1 and 2 for the read of i.
    int64_t cost;
    // The expected text of the result when the budget equals the cost.
    const char* result;
  } shapes[] = {
      {"assignment of arithmetic on leaves", Assign("i", Op("0", Var("i"), N(1))), 6, "6"},
      {"assignment of arithmetic on literals", Assign("i", Op("26", N(2), N(4))), 5, "8"},
      {"assignment of arithmetic on a computed operand", Assign("i", Op("37", S("34", {Var("i")}), Var("j"))), 8, "3"},
      {"arithmetic on leaves", Op("10", Var("i"), Var("j")), 5, "2.5"},
      {"comparison on leaves", Op("23", Var("j"), Var("i")), 5, "true"},
      {"comparison on a literal", Op("19", N(5), Var("i")), 4, "true"},
      {"strict equality of a string and a number", Op("20", Str("5"), Var("i")), 4, "false"},
      {"read", Var("i"), 2, "5"},
      {"if over a block", If(Op("23", Var("j"), Var("i")), {Var("j"), Assign("i", Op("0", Var("i"), N(1)))}), 15,
       "6"},
      {"if on a string and a number", If(Op("18", Str("10"), Var("j")), {Assign("i", Op("0", Var("i"), N(1)))}), 12,
       "6"},
  };
  for (const Shape& shape : shapes) {
    // Each budget below the cost must fail with the limit code, spend exactly the budget, and
    // leave i at 5, which shows no write happened. A budget equal to the cost must succeed with
    // exactly that count and the expected result.
    for (int64_t budget = 0; budget <= shape.cost; ++budget) {
      SCOPED_TRACE(std::string(shape.what) + ", budget " + std::to_string(budget));
      // A fresh runtime per budget keeps no variable or count from the previous attempt; i=5 and
      // j=2 are declared before the limits take effect.
      runtime_ = std::make_unique<APMPRuntime>();
      Eval({LetInit("i", N(5)), LetInit("j", N(2))});
      APMPRuntimeLimits limits;
      limits.instructionLimit = budget;
      runtime_->objectManager().setLimits(limits);
      // The reset comes after the setup evaluations, so their cost is not charged against the
      // budget under test.
      runtime_->resetInstructionCount();
      APMPError error;
      APMPRuntimeValue v = Run(shape.statement, error);
      if (budget < shape.cost) {
        EXPECT_EQ(error.code, APMPErrorCodeInstructionLimit);
        EXPECT_EQ(runtime_->getInstructionCount(), budget);
        // The default limits are restored before i is read back, because that read is itself
        // charged and would otherwise fail.
        runtime_->objectManager().setLimits(APMPRuntimeLimits());
        EXPECT_EQ(Eval(Var("i")), "5");
      } else {
        EXPECT_FALSE(error);
        EXPECT_EQ(runtime_->getInstructionCount(), shape.cost);
        EXPECT_EQ(Text(v), shape.result);
      }
    }
  }
}

TEST_F(APMPEvaluatorTest, BoundStatementsEndWhereTheReferencePathDoes) {
  // Statements run through the handlers bound when they were made: a statement of fixed cost is
  // charged at once when the budget covers it. The reference path (no binding) dispatches every
  // statement by opcode, evaluates one by one and searches every name. Every loop shape must end
  // the same way on both, at every budget: same result, error, count and variables.
  struct Shape {
    const char* what;
    // The loop condition, tested before each iteration unless firstRun makes the body go first.
    E condition;
    // Evaluated after each iteration; Undef() or Null() where the shape needs no update.
    E update;
    // Passed as the third argument of "42". Loops shows that true runs the body once before the
    // first test of the condition.
    bool firstRun;
    std::vector<E> body;
    // The heap limit in bytes for the run; kNoHeapLimit for shapes that do not test heap growth.
    int64_t heapLimit;
  };
  // The default limits' heap size, used as the heap limit for shapes that are not about memory.
  const int64_t kNoHeapLimit = APMPRuntimeLimits().heapLimitBytes;
  Shape shapes[] = {
      {"while with a comparison", Op("23", Var("i"), N(3)), Undef(), false, {Assign("i", Op("0", Var("i"), N(1)))},
       kNoHeapLimit},
      {"for with an update, body first",
       Op("24", Var("i"), N(2)),
       Assign("i", Op("0", Var("i"), N(1))),
       true,
       {Assign("s", Op("0", Var("s"), Var("i")))},
       kNoHeapLimit},
      {"a number as the condition", Op("37", N(4), Var("i")), Undef(), false,
       {Assign("i", Op("0", Var("i"), N(1)))}, kNoHeapLimit},
      {"an if with both branches",
       Op("23", Var("i"), N(6)),
       Assign("i", Op("0", Var("i"), N(1))),
       false,
       {S("22", {Op("19", Var("i"), N(3)), Block({Assign("s", Op("0", Var("s"), Str("a")))}),
                 Block({Assign("s", Op("0", Str("b"), Var("s"))), N(1)})})},
       kNoHeapLimit},
      {"nested ifs, one with an empty block",
       B(true),
       Undef(),
       false,
       {S("22", {Op("24", Var("i"), N(4)),
                 Block({S("22", {Op("20", Var("i"), N(2)), Block({})}),
                        S("22", {B(false), Block({}), Block({Assign("s", Op("0", Var("s"), Var("i")))})}),
                        Assign("i", Op("0", Var("i"), N(1)))})}),
        Assign("k", Op("0", Var("k"), N(1)))},
       kNoHeapLimit},
      {"endless", B(true), Null(), false, {Assign("i", Op("26", Var("i"), N(2))), Op("19", Var("i"), N(1))},
       kNoHeapLimit},
      {"an assignment to an undeclared name",
       Op("23", Var("i"), N(3)),
       Undef(),
       false,
       {Assign("i", Op("0", Var("i"), N(1))), Assign("s", Op("0", Var("s"), Str("a"))),
        Assign("q", Op("0", Var("q"), N(1))), Assign("i", Op("26", Var("i"), N(0)))},
       kNoHeapLimit},
      {"a string outgrowing the heap",
       B(true),
       Assign("i", Op("0", Var("i"), N(1))),
       false,
       {Assign("s", Op("0", Var("s"), Var("s"))), Assign("s", Op("0", Var("s"), Var("s"))),
        Assign("s", Op("0", Var("s"), Var("s"))), Assign("s", Op("0", Var("s"), Str("ab")))},
       16384},
      {"a call of a script function with a break test",
       B(true),
       Undef(),
       false,
       {Assign("i", S("inc", {Var("i")})), Assign("k", Var("i")), If(Op("19", Var("i"), N(5)), {S("4")})},
       kNoHeapLimit},
      {"object properties read and written",
       Op("23", Var("i"), N(5)),
       Assign("i", Op("0", Var("i"), N(1))),
       false,
       {Put(Var("o"), Str("n"), Op("0", Get(Var("o"), Str("n")), Var("i"))), Assign("k", Get(Var("o"), Str("n")))},
       kNoHeapLimit},
      {"a string built with a method call",
       Op("23", Var("i"), N(4)),
       Assign("i", Op("0", Var("i"), N(1))),
       false,
       {Assign("s", Call(Var("s"), "concat", {Var("i")})), Assign("k", Get(Var("s"), Str("length")))},
       kNoHeapLimit},
      {"a variable declared in the loop shadows an outer one",
       Op("23", Var("i"), N(4)),
       Assign("i", Op("0", Var("i"), N(1))),
       false,
       {Assign("k", Op("0", Var("k"), Var("s"))), If(Op("20", Var("i"), N(2)), {LetInit("s", N(5))})},
       kNoHeapLimit},
      {"the counter read and assigned",
       Op("23", Var("i"), N(3)),
       Assign("i", Op("0", Var("i"), N(1))),
       false,
       {Assign("k", Op("0", Var("runtime.counter"), Var("i"))), Assign("runtime.counter", N(0))},
       kNoHeapLimit},
  };
  // Builds a fresh runtime with statement binding on or off and declares i=1, s="x", k=0, o={n:0}
  // and a one-parameter function inc. It then runs the loop under the given budget and heap limit.
  // Error code, count, result and every variable are folded into one string, so a single EXPECT_EQ
  // compares the bound and reference runs.
  auto run = [&](const Shape& shape, int64_t budget, bool binds) {
    runtime_ = std::make_unique<APMPRuntime>();
    runtime_->setBindsStatements(binds);
    Eval({LetInit("i", N(1)), LetInit("s", Str("x")), LetInit("k", N(0)), LetInit("o", MapOf({{"n", N(0)}})),
          Decl("inc", {"n"}, {Ret(Op("0", Var("n"), N(1)))})});
    // The arguments of "42" are ordered condition, update, firstRun flag, body block, as in Loops.
    E loop = S("42", {shape.condition, shape.update, B(shape.firstRun), Block(shape.body)});
    APMPRuntimeLimits limits;
    limits.instructionLimit = budget;
    limits.heapLimitBytes = shape.heapLimit;
    runtime_->objectManager().setLimits(limits);
    runtime_->resetInstructionCount();
    APMPError error;
    APMPRuntimeValue result = Run(loop, error);
    int64_t count = runtime_->getInstructionCount();
    // Limits are lifted before the reads that build the summary, so those reads cannot fail. Only
    // the first 40 characters of s are kept, with its full length after the slash, because some
    // shapes grow s without bound.
    runtime_->objectManager().setLimits(APMPRuntimeLimits());
    std::string s = Eval(Var("s"));
    return std::to_string(error.code) + " after " + std::to_string(count) + ": " + Text(result) + " i=" +
           Eval(Var("i")) + " k=" + Eval(Var("k")) + " s=" + s.substr(0, 40) + "/" + std::to_string(s.size()) +
           " o.n=" + Eval(Get(Var("o"), Str("n")));
  };
  for (const Shape& shape : shapes) {
    bool finished = false;
    // 151 budgets, from 0 to 150, each run twice: once bound and once on the reference path.
    for (int64_t budget = 0; budget <= 150; ++budget) {
      SCOPED_TRACE(std::string(shape.what) + ", budget " + std::to_string(budget));
      std::string bound = run(shape, budget, true);
      EXPECT_EQ(bound, run(shape, budget, false));
      // A summary beginning "0 after" carries error code 0, so the loop ended without an error at
      // this budget.
      finished = finished || bound.rfind("0 after", 0) == 0;
    }
    // The loops that can end do so within these budgets, so both ways of ending are compared.
    static const std::set<std::string> kNeverEnds = {"nested ifs, one with an empty block", "endless",
                                                     "an assignment to an undeclared name",
                                                     "a string outgrowing the heap"};
    // The names listed in kNeverEnds are exempt because they end only with an error code in this
    // range. Every other shape must reach error code 0 at some budget up to 150.
    if (!kNeverEnds.count(shape.what)) {
      EXPECT_TRUE(finished) << shape.what;
    }
  }
}

TEST_F(APMPEvaluatorTest, CounterNameIsReserved) {
  // Assigning the counter's name changes nothing and is no error, declaring it binds nothing, and
  // reading it gives the evaluation count: a program that touches it keeps running, and an
  // endless loop that resets it still stops with 18.
  runtime_->resetInstructionCount();
  // The last expression compares what "40" gives for the counter with "number". The result "true"
  // shows the earlier assignment, the "41" statement and the constant declaration left it a
  // number.
  EXPECT_EQ(Eval({Assign("runtime.counter", N(0)), S("41", {Str("runtime.counter")}), Const("runtime.counter", N(7)),
                  Op("20", S("40", {Var("runtime.counter")}), Str("number"))}),
            "true");
  runtime_->resetInstructionCount();
  // a holds the count read first; it is still less than a later read taken after assigning 0, so
  // the assignment did not reset the count.
  EXPECT_EQ(Eval({LetInit("a", Var("runtime.counter")), Assign("runtime.counter", N(0)),
                  Op("23", Var("a"), Var("runtime.counter"))}),
            "true");
  runtime_->resetInstructionCount();
  // Assigning and redeclaring the counter in every iteration does not stop the loop from
  // exhausting the budget.
  EXPECT_EQ(ErrorOf(While(B(true), {Assign("runtime.counter", N(0)), Const("runtime.counter", N(0))})),
            APMPErrorCodeInstructionLimit);
}

TEST_F(APMPEvaluatorTest, RecursionIsBounded) {
  // function f(n) { return f(n + 1); } f(0);
  runtime_->resetInstructionCount();
  // Only the error code is checked; the recursion has no base case and must end with the limit
  // code rather than by exhausting the stack.
  EXPECT_EQ(ErrorOf({Decl("f", {"n"}, {Ret(S("f", {Op("0", Var("n"), N(1))}))}), S("f", {N(0)})}),
            APMPErrorCodeInstructionLimit);
  // Deeply nested expressions (as an in-memory program could hold) fail the same way.
  E deep = N(1);
  // Each pass wraps the previous expression as the left operand, so evaluation must descend 1600
  // levels before reaching the innermost literal.
  for (int i = 0; i < 1600; ++i) deep = Op("0", std::move(deep), N(1));
  runtime_->resetInstructionCount();
  EXPECT_EQ(ErrorOf(deep), APMPErrorCodeInstructionLimit);
  // Normal recursion still works: factorial of 10.
  runtime_->resetInstructionCount();
  // The expected 3628800 is the product 10·9·…·1, so both the branch that returns 1 and the
  // recursive product must work within the default budget.
  EXPECT_EQ(Eval({Decl("fact", {"n"},
                       {S("22", {Op("24", Var("n"), N(1)), Block({Ret(N(1))})}),
                        Ret(Op("26", Var("n"), S("fact", {Op("37", Var("n"), N(1))})))}),
                  S("fact", {N(10)})}),
            "3628800");
}

TEST_F(APMPEvaluatorTest, StringGrowthIsBounded) {
  runtime_->resetInstructionCount();
  // s doubles on every iteration of an endless loop, and the expected code is the instruction
  // limit.
  EXPECT_EQ(ErrorOf({LetInit("s", Str("x")), While(B(true), {Assign("s", Op("0", Var("s"), Var("s")))})}),
            APMPErrorCodeInstructionLimit);
  // Many mid-sized strings kept alive exhaust the heap budget, not the process.
  runtime_->resetInstructionCount();
  // big starts at 1000 characters and is doubled ten times, to 1000·2^10 = 1024000 characters,
  // before the count is reset again.
  Eval(LetInit("big", Str(std::string(1000, 'y'))));
  for (int i = 0; i < 10; ++i) Eval(Assign("big", Op("0", Var("big"), Var("big"))));
  runtime_->resetInstructionCount();
  // Each push keeps a new string of big plus "z" alive in keep, so memory held grows with every
  // iteration; the code checked is still the instruction limit.
  EXPECT_EQ(
      ErrorOf({LetInit("keep", Arr({})), While(B(true), {Call(Var("keep"), "push", {Op("0", Var("big"), Str("z"))})})}),
      APMPErrorCodeInstructionLimit);
}

TEST_F(APMPEvaluatorTest, FunctionsAndClosures) {
  // Fewer arguments give undefined; a body ending in an expression yields it; break is handed on.
  EXPECT_EQ(Eval({Decl("f", {"a", "b"}, {Var("b")}), S("f", {N(1)})}), "undefined");
  EXPECT_EQ(Eval({Decl("g", {"a"}, {Op("26", Var("a"), N(2))}), S("g", {N(4)})}), "8");
  APMPError error;
  // Only whether the call's value is a control value is checked, not its text.
  APMPRuntimeValue v = Run({Decl("h", {}, {S("4")}), S("h")}, error);
  EXPECT_TRUE(v.isControl());
  // A closure sees later assignments to its defining scope.
  EXPECT_EQ(Eval({LetInit("x", N(1)), Decl("read", {}, {Var("x")}), Assign("x", N(2)), S("read")}), "2");
  // A function declared in a block replaces an outer variable of that name.
  EXPECT_EQ(Eval({LetInit("k", N(1)), S("53", {Decl("k", {}, {N(3)})}), S("40", {Var("k")})}), "function");
}

TEST_F(APMPEvaluatorTest, IfSwitchAndConditional) {
  // With only a condition the result is undefined; with a branch the branch's value is returned,
  // and a block yields its last value, 6 in the third case.
  EXPECT_EQ(Eval(S("22", {B(true)})), "undefined");
  EXPECT_EQ(Eval(S("22", {B(true), N(4)})), "4");
  EXPECT_EQ(Eval(S("22", {B(false), N(4), Block({N(5), N(6)})})), "6");
  // An if branch declares in the enclosing scope; a block does not.
  Eval(If(B(true), {Let("fromIf")}));
  // hasName on the global scope shows where each declaration landed: the if branch's Let is
  // visible there, the block's is not.
  EXPECT_TRUE(runtime_->globalScope()->hasName(u"fromIf"));
  Eval(S("53", {Let("fromBlock")}));
  EXPECT_FALSE(runtime_->globalScope()->hasName(u"fromBlock"));
  // A condition of 0 selects the third argument, "b".
  EXPECT_EQ(Eval(S("39", {N(0), Str("a"), Str("b")})), "b");

  // Bodies travel unevaluated ("46") and run through "5" when reached.
  // switch (d) { case 1: log+="a"; case 2: log+="b"; [break]; default: log+="d" }
  auto sw = [](E d, bool breakInSecond) {
    // The second body appends "b" and, when breakInSecond is set, ends with "4".
    std::vector<E> second{Assign("log", Op("0", Var("log"), Str("b")))};
    if (breakInSecond) second.push_back(S("4"));
    return std::vector<E>{
        LetInit("log", Str("")),
        S("38", {d, Arr({N(1), N(2)}),
                 Block({S("5", {Block({Assign("log", Op("0", Var("log"), Str("a")))})}), S("5", {Block(second)}),
                        S("5", {Block({Assign("log", Op("0", Var("log"), Str("d")))})})})}),
        Var("log")};
  };
  // With d=1 and no "4", execution falls through all three bodies to "abd". With the "4" it stops
  // at "ab". Values 9 and NaN match no case, so only the last body runs, giving "d".
  EXPECT_EQ(Eval(sw(N(1), false)), "abd");
  EXPECT_EQ(Eval(sw(N(1), true)), "ab");
  EXPECT_EQ(Eval(sw(N(9), true)), "d");
  EXPECT_EQ(Eval(sw(N(NAN), false)), "d");
  // Fewer bodies than cases: a missing body fails instead of reading past the list.
  EXPECT_EQ(ErrorOf(S("38", {N(2), Arr({N(1), N(2)}), Arr({N(0)})})), APMPErrorCodeArgumentCount);
  // A number in place of the case list also gives the argument-count code.
  EXPECT_EQ(ErrorOf(S("38", {N(2), N(1), Arr({})})), APMPErrorCodeArgumentCount);
}

TEST_F(APMPEvaluatorTest, Loops) {
  // while (false) never runs; do-while runs once.
  EXPECT_EQ(Eval({LetInit("n", N(0)), While(B(false), {Assign("n", N(1))}), Var("n")}), "0");
  EXPECT_EQ(Eval({S("42", {B(false), Undef(), B(true), Block({Assign("n", N(5))})}), Var("n")}), "5");
  // for (let i = 0; i < 3; i++) fs.push(() => i): per-iteration copies give 0,1,2; "42" gives 3,3,3.
  auto closures = [](const std::string& opcode) {
    // The pushed function takes no parameters and returns i as read when it is later called.
    E body = Block({Call(Var("fs"), "push", {Fn("", {}, {Ret(Var("i"))})})});
    E cond = Op("23", Var("i"), N(3));
    E update = Assign("i", Op("0", Var("i"), N(1)));
    // "63" takes the list of per-iteration variable names first; "42" takes condition, update, the
    // firstRun flag false, and body.
    E loop = opcode == "63" ? S("63", {Arr({Str("i")}), cond, update, body}) : S("42", {cond, update, B(false), body});
    return std::vector<E>{LetInit("fs", Arr({})), LetInit("i", N(0)), loop, Var("fs")};
  };
  Eval(closures("63"));
  std::string seen;
  APMPRuntimeValue fs = runtime_->globalScope()->valueForName(u"fs");
  // Each stored function is invoked directly with no arguments, and their result texts are
  // concatenated in array order.
  for (const APMPRuntimeValue& f : fs.asArray()->allElements()) {
    APMPError e;
    seen += Text(f.asFunction()->invokeWithEvaluatedArguments({}, e));
  }
  EXPECT_EQ(seen, "012");
  Eval(closures("42"));
  seen.clear();
  // fs is fetched again because the second program declares a new array under that name.
  fs = runtime_->globalScope()->valueForName(u"fs");
  for (const APMPRuntimeValue& f : fs.asArray()->allElements()) {
    APMPError e;
    seen += Text(f.asFunction()->invokeWithEvaluatedArguments({}, e));
  }
  EXPECT_EQ(seen, "333");
  // A return inside a loop inside a function ends both.
  EXPECT_EQ(Eval({Decl("first", {}, {While(B(true), {Ret(N(7))})}), S("first")}), "7");
}

TEST_F(APMPEvaluatorTest, ForInAndForOf) {
  // Declares out and k, runs the given opcode with the loop variable name "k", the value to
  // iterate and a body that appends k to out, then yields out.
  auto collect = [](const std::string& opcode, E object) {
    return std::vector<E>{
        LetInit("out", Str("")), Let("k"),
        S(opcode, {Str("k"), std::move(object), Block({Assign("out", Op("0", Var("out"), Var("k")))})}), Var("out")};
  };
  // Over the string "abc", "47" visits the indices 0, 1, 2, while "64" visits the characters.
  EXPECT_EQ(Eval(collect("47", Str("abc"))), "012");
  EXPECT_EQ(Eval(collect("64", Str("abc"))), "abc");
  EXPECT_EQ(Eval(collect("55", MapOf({{"x", N(1)}, {"y", N(2)}}))), "xy");
  // A number gives no iterations and no error, so out stays empty.
  EXPECT_EQ(Eval(collect("47", N(5))), "");
  // h has 1 at index 0 and 3 at index 2, with index 1 never set. "54" visits only 0 and 2, while
  // "66" on the next line visits all three positions and reads undefined for the hole.
  EXPECT_EQ(Eval({LetInit("h", Arr({N(1)})), Put(Var("h"), N(2), N(3)), LetInit("out", Str("")),
                  S("54", {Str("k"), Var("h"), Block({Assign("out", Op("0", Var("out"), Var("k")))})}), Var("out")}),
            "02");
  EXPECT_EQ(Eval({LetInit("out", Str("")),
                  S("66", {Str("v"), Var("h"), Block({Assign("out", Op("0", Var("out"), Var("v")))})}), Var("out")}),
            "1undefined3");
  EXPECT_EQ(ErrorOf(collect("64", MapOf({}))), APMPErrorCodeNotIterable);
  // A number where the body block belongs gives the argument-type code.
  EXPECT_EQ(ErrorOf(S("47", {Str("k"), N(5), N(1)})), APMPErrorCodeArgumentType);
  // Elements added by the body are not visited.
  EXPECT_EQ(Eval({LetInit("grow", Arr({N(1), N(2)})), LetInit("count", N(0)),
                  S("64", {Str("v"), Var("grow"),
                           Block({Call(Var("grow"), "push", {N(0)}), Assign("count", Op("0", Var("count"), N(1)))})}),
                  Var("count")}),
            "2");
}

TEST_F(APMPEvaluatorTest, RepeatedLookupsSeeNewInnerBindings) {
  // function f() { while (k < 3) { seen.push(x); if (k == 1) { let x; x = "inner"; } k = k + 1; }
  //                return x; }
  // The same read of x, repeated in one scope, switches to the inner x once it is declared; the
  // outer x keeps its value.
  runtime_->resetInstructionCount();
  E body = While(Op("23", Var("k"), N(3)),
                 {Call(Var("seen"), "push", {Var("x")}),
                  If(Op("20", Var("k"), N(1)), {Let("x"), Assign("x", Str("inner"))}),
                  Assign("k", Op("0", Var("k"), N(1)))});
  // seen ends as "1,1,inner": the third push runs after the if branch has declared x in the
  // function's scope. r is "inner", and the global x is still 1.
  EXPECT_EQ(Eval({LetInit("x", N(1)), LetInit("seen", Arr({})), LetInit("k", N(0)),
                  Decl("f", {}, {body, Ret(Var("x"))}), LetInit("r", S("f")),
                  Op("0", Op("0", Op("0", Op("0", Call(Var("seen"), "join", {Str(",")}), Str("|")), Var("r")), Str("|")),
                     Var("x"))}),
            "1,1,inner|inner|1");
}

TEST_F(APMPEvaluatorTest, RepeatedAssignmentsRespectARedefinitionAsConstant) {
  // while (k < 3) { y = k; if (k == 1) { const y = 100; } k = k + 1; } -- the constant stops the
  // assignment that has written y before.
  runtime_->resetInstructionCount();
  // The final read gives 100 rather than 2, so the assignment in the last iteration did not
  // overwrite y after the constant was declared.
  EXPECT_EQ(Eval({LetInit("y", N(-1)), LetInit("k", N(0)),
                  While(Op("23", Var("k"), N(3)),
                        {Assign("y", Var("k")), If(Op("20", Var("k"), N(1)), {Const("y", N(100))}),
                         Assign("k", Op("0", Var("k"), N(1)))}),
                  Var("y")}),
            "100");
}

}  // namespace
