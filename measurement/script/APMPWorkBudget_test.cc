// Programs that do little per evaluation but a lot of native work on long strings. Each must end
// with the budget error (18) quickly: work on text counts in proportion to the units it touches,
// and sharing a string (assignment, toString, + "") touches none. The suite runs them with small
// budgets; bench/script_bench.cc runs the same shapes at the shipped budget and times them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "measurement/script/APMPArrayValue.h"
#include "measurement/script/APMPError.h"
#include "measurement/script/APMPObjectManager.h"
#include "measurement/script/APMPRuntimeLimits.h"
#include "measurement/script/APMPScriptTestSupport.h"

namespace {

using namespace script_test;

class APMPWorkBudgetTest : public ScriptTest {
 protected:
  static constexpr size_t kLength = size_t{1} << 16;
  static constexpr int64_t kInstructions = 20000;
  static constexpr int64_t kWork = int64_t{1} << 22;

  void SetUp() override {
    APMPObjectManager& m = runtime_->objectManager();
    APMPError error;
    std::u16string text(kLength, u'a');
    APMPRuntimeValue s = m.makeString(text, error);
    APMPRuntimeValue t = m.makeString(text, error);  // equal to s, another string
    text.back() = u'b';
    APMPRuntimeValue u = m.makeString(text, error);  // differs from s in its last unit
    APMPRuntimeValueList many, wrapped;
    for (int i = 0; i < 1024; ++i) {
      many.push_back(i % 2 ? s : t);
      wrapped.push_back(m.makeArray({i % 2 ? s : t}, error));
    }
    APMPScope* global = runtime_->globalScope();
    global->addValue(s, u"s");
    global->addValue(t, u"t");
    global->addValue(u, u"u");
    global->addValue(m.makeArray(std::move(many), error), u"many");
    global->addValue(m.makeArray(std::move(wrapped), error), u"wrapped");
    global->addValue(m.makeMap(), u"o");
    global->addValue(APMPRuntimeValue(), u"x");
    ASSERT_FALSE(error);
    APMPRuntimeLimits limits;
    limits.instructionLimit = kInstructions;
    limits.workLimit = kWork;
    m.setLimits(limits);
    runtime_->resetInstructionCount();
  }
};

TEST_F(APMPWorkBudgetTest, HostileShapesEndWithTheBudgetError) {
  enum class EndsBy { kEvaluations, kWork };
  auto loop = [](E statement) { return While(B(true), {Assign("x", std::move(statement))}); };
  struct Shape {
    const char* what;
    E program;
    EndsBy endsBy;
  } shapes[] = {
      {"x = s + \"\" in a loop", loop(Op("0", Var("s"), Str(""))), EndsBy::kEvaluations},
      {"x = s.toString() in a loop", loop(Call(Var("s"), "toString")), EndsBy::kEvaluations},
      {"x = s in a loop", loop(Var("s")), EndsBy::kEvaluations},
      {"s === t between equal distinct strings", loop(Op("20", Var("s"), Var("t"))), EndsBy::kWork},
      {"s == t between equal distinct strings", loop(Op("12", Var("s"), Var("t"))), EndsBy::kWork},
      {"s < t", loop(Op("23", Var("s"), Var("t"))), EndsBy::kWork},
      {"switch (s) { case t: }", loop(S("38", {Var("s"), Arr({Var("t")}), Arr({N(0)})})), EndsBy::kWork},
      {"[s].join()", loop(Call(Arr({Var("s")}), "join")), EndsBy::kWork},
      {"[s] - 1", loop(Op("37", Arr({Var("s")}), N(1))), EndsBy::kWork},
      {"s * 1", loop(Op("26", Var("s"), N(1))), EndsBy::kWork},
      {"one sort() of 1024 long strings", Call(Var("many"), "sort"), EndsBy::kWork},
      {"one sort() of 1024 arrays converted to long strings", Call(Var("wrapped"), "sort"), EndsBy::kWork},
      {"one a.indexOf(u) over long strings that differ from u in their last unit",
       Call(Var("many"), "indexOf", {Var("u")}), EndsBy::kWork},
      {"one a.lastIndexOf(u)", Call(Var("many"), "lastIndexOf", {Var("u")}), EndsBy::kWork},
      {"s.indexOf(u) in a loop", loop(Call(Var("s"), "indexOf", {Var("u")})), EndsBy::kWork},
      {"s.lastIndexOf(u) in a loop", loop(Call(Var("s"), "lastIndexOf", {Var("u")})), EndsBy::kWork},
      {"o[s] in a loop", loop(Get(Var("o"), Var("s"))), EndsBy::kWork},
      {"s.concat(\"x\") in a loop", loop(Call(Var("s"), "concat", {Str("x")})), EndsBy::kWork},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.what);
    runtime_->resetInstructionCount();
    EXPECT_EQ(ErrorOf(shape.program), APMPErrorCodeInstructionLimit);
    APMPObjectManager& m = runtime_->objectManager();
    if (shape.endsBy == EndsBy::kWork) {
      EXPECT_LT(runtime_->getInstructionCount(), kInstructions);
      EXPECT_GT(m.workCount(), kWork);
    } else {
      EXPECT_EQ(runtime_->getInstructionCount(), kInstructions);
      // Not one long string was copied or compared.
      EXPECT_LT(m.workCount(), static_cast<int64_t>(kLength));
    }
  }
}

}  // namespace
