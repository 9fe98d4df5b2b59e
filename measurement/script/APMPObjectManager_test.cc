#include "measurement/script/APMPObjectManager.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "measurement/script/APMPArrayValue.h"
#include "measurement/script/APMPError.h"
#include "measurement/script/APMPLookupCache.h"
#include "measurement/script/APMPEvaluator.h"
#include "measurement/script/APMPMapValue.h"
#include "measurement/script/APMPPropertyMap.h"
#include "measurement/script/APMPRef.h"
#include "measurement/script/APMPRuntimeValue.h"
#include "measurement/script/APMPScope.h"
#include "measurement/script/APMPScriptTestSupport.h"

namespace {

using namespace script_test;

class APMPObjectManagerTest : public ScriptTest {};

TEST_F(APMPObjectManagerTest, ArrayIndicesHolesAndLength) {
  EXPECT_EQ(Eval({LetInit("a", Arr({})), Put(Var("a"), N(5), Str("x")), Call(Var("a"), "join", {Str(",")})}), ",,,,,x");
  EXPECT_EQ(Eval(Get(Var("a"), Str("length"))), "6");
  EXPECT_EQ(Eval(Get(Var("a"), N(2))), "undefined");
  APMPRuntimeValue a = runtime_->globalScope()->valueForName(u"a");
  EXPECT_EQ(a.asArray()->allPropertyNames(), std::vector<std::u16string>{u"5"});
}

TEST_F(APMPObjectManagerTest, ArrayProperties) {
  Eval({LetInit("a", Arr({N(1), N(2), N(3), N(4), N(5)})), Put(Var("a"), Str("name"), Str("n")),
        Put(Var("a"), Str("01"), Str("one"))});
  // A string key 01 names element 1; a non-index key is a named property, listed first.
  EXPECT_EQ(Eval(Get(Var("a"), N(1))), "one");
  EXPECT_EQ(Eval(Get(Var("a"), Str("length"))), "5");
  APMPRuntimeValue a = runtime_->globalScope()->valueForName(u"a");
  std::vector<std::u16string> names = a.asArray()->allPropertyNames();
  ASSERT_EQ(names.size(), 6u);
  EXPECT_EQ(names[0], u"name");
  EXPECT_EQ(names[1], u"0");
  // Setting "length" truncates; a bad length fails with 11 and changes nothing.
  Eval(Put(Var("a"), Str("length"), N(2)));
  EXPECT_EQ(Eval(Call(Var("a"), "join", {})), "1,one");
  EXPECT_EQ(ErrorOf(Put(Var("a"), Str("length"), N(1.5))), APMPErrorCodeInvalidArrayLength);
  EXPECT_EQ(ErrorOf(Put(Var("a"), Str("length"), N(-1))), APMPErrorCodeInvalidArrayLength);
  // A number key is always an index, never "length".
  EXPECT_EQ(Eval(Get(Var("a"), Str("1.5"))), "undefined");
  EXPECT_EQ(Eval(Call(Var("a"), "join", {})), "1,one");
}

TEST_F(APMPObjectManagerTest, ArrayGrowthIsBounded) {
  // An element write at a huge index, a length beyond the bound, and a loop of pushes all stop.
  Eval(LetInit("a", Arr({})));
  EXPECT_EQ(ErrorOf(Put(Var("a"), N(4294967294.0), N(1))), APMPErrorCodeInvalidArrayLength);
  EXPECT_EQ(ErrorOf(Put(Var("a"), Str("length"), N(1e9))), APMPErrorCodeInvalidArrayLength);
  EXPECT_EQ(Eval(Get(Var("a"), Str("length"))), "0");
  int64_t code =
      ErrorOf({LetInit("b", Arr({N(0)})), While(B(true), {Assign("b", Call(Var("b"), "concat", {Var("b")}))})});
  EXPECT_TRUE(code == APMPErrorCodeInvalidArrayLength || code == APMPErrorCodeInstructionLimit) << code;
}

TEST_F(APMPObjectManagerTest, SortIsTotalAndSafe) {
  struct Case {
    std::vector<E> items;
    const char* sorted;
  } cases[] = {
      {{N(3), Undef(), N(1)}, "1,3,"},
      {{N(10), N(9), N(1)}, "1,10,9"},
      {{Str("b"), Str("a"), Str("B")}, "B,a,b"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(Eval(Call(Call(Arr(c.items), "sort", {}), "join", {})), c.sorted);
  }
  // [3, undefined, hole, 1]: holes last, then undefined.
  Eval({LetInit("h", Arr({N(3), Undef()})), Put(Var("h"), N(3), N(1)), Call(Var("h"), "sort", {})});
  APMPRuntimeValue h = runtime_->globalScope()->valueForName(u"h");
  ASSERT_EQ(h.asArray()->count(), 4u);
  EXPECT_TRUE(h.asArray()->slot(2).isUndefined());
  EXPECT_TRUE(h.asArray()->slot(3).isHole());
  // A comparator that answers at random (here: always 1) and one that grows the array are safe.
  EXPECT_EQ(
      Eval(Call(Call(Arr({N(5), N(4), N(3), N(2), N(1)}), "sort", {Fn("", {"a", "b"}, {Ret(N(1))})}), "join", {})),
      "5,4,3,2,1");
  Eval(LetInit("g", Arr({N(2), N(1), N(3)})));
  Eval(Call(Var("g"), "sort",
            {Fn("", {"a", "b"}, {Call(Var("g"), "push", {N(9)}), Ret(Op("37", Var("a"), Var("b")))})}));
  EXPECT_EQ(Eval(Call(Var("g"), "join", {})), "1,2,3");
  // A failing comparator stops real comparisons and reports its error.
  EXPECT_EQ(ErrorOf(Call(Arr({N(2), N(1), N(3)}), "sort", {Fn("", {"a", "b"}, {Call(Null(), "x")})})),
            APMPErrorCodeMethodOfNullOrUndefined);
}

TEST_F(APMPObjectManagerTest, CyclicJoinYieldsEmpty) {
  Eval({LetInit("a", Arr({N(1)})), Call(Var("a"), "push", {Var("a")}), Call(Var("a"), "push", {N(2)})});
  EXPECT_EQ(Eval(Call(Var("a"), "join", {Str("-")})), "1--2");
  EXPECT_EQ(Eval(Op("0", Var("a"), Str(""))), "1,,2");
  // Nesting past the bound fails instead of recursing deeper.
  Eval({LetInit("d", Arr({})), LetInit("i", N(0)),
        While(Op("23", Var("i"), N(1000)), {Assign("d", Arr({Var("d")})), Assign("i", Op("0", Var("i"), N(1)))})});
  EXPECT_EQ(ErrorOf(Call(Var("d"), "join", {})), APMPErrorCodeInstructionLimit);
}

TEST_F(APMPObjectManagerTest, ScopesAndConstants) {
  APMPRef<APMPScope> child = runtime_->globalScope()->createChildScope();
  runtime_->globalScope()->addImmutableValue(APMPRuntimeValue::number(1), u"c");
  runtime_->globalScope()->setValue(APMPRuntimeValue::number(2), u"c");
  EXPECT_EQ(Text(runtime_->globalScope()->valueForName(u"c")), "1");
  child->addValue(APMPRuntimeValue::number(3), u"c");  // shadows
  EXPECT_EQ(Text(child->valueForName(u"c")), "3");
  EXPECT_EQ(Text(runtime_->globalScope()->valueForName(u"c")), "1");
  child->setValue(APMPRuntimeValue::number(4), u"fresh");  // undeclared: declared in the child
  EXPECT_FALSE(runtime_->globalScope()->hasName(u"fresh"));
  EXPECT_EQ(ErrorOf(Const("k", N(1))), 0);
  EXPECT_EQ(Eval({Assign("k", N(2)), Var("k")}), "1");
}

TEST_F(APMPObjectManagerTest, LookupCachesHoldUntilTheirChainChanges) {
  // A lookup site searches by name only when its record cannot answer: new scopes elsewhere (a
  // call's scope, a sibling block) and writes to existing bindings leave the record valid; a new
  // binding, a constant or an emptied scope on the chain it passed through invalidates it.
  APMPScope* global = runtime_->globalScope();
  global->addValue(APMPRuntimeValue::number(1), u"x");
  APMPRef<APMPScope> run = global->createChildScope();
  APMPRef<APMPScope> block = run->createChildScope();
  APMPLookupCache cache;
  int searches = 0;
  auto lookup = [&](APMPScope* from) {
    bool writable;
    APMPRuntimeValue* slot = from->cachedLookup(
        [&] {
          ++searches;
          return std::u16string_view(u"x");
        },
        cache, &writable);
    return slot ? Text(*slot) + (writable ? "" : " (constant)") : std::string("none");
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    APMPScope* from;
    const char* value;
    int searches;
  } steps[] = {
      {"first lookup", [] {}, block.get(), "1", 1},
      {"again", [] {}, block.get(), "1", 0},
      {"another scope made and bound elsewhere",
       [&] {
         APMPRef<APMPScope> call = global->createChildScope();
         call->addValue(APMPRuntimeValue::number(9), u"x");
         run->createChildScope()->addValue(APMPRuntimeValue::number(8), u"y");
       },
       block.get(), "1", 0},
      {"the binding written", [&] { block->setValue(APMPRuntimeValue::number(2), u"x"); }, block.get(), "2", 0},
      {"a binding on the chain that is not the name",
       [&] { run->addValue(APMPRuntimeValue::number(3), u"z"); }, block.get(), "2", 1},
      {"the name bound nearer", [&] { run->addValue(APMPRuntimeValue::number(4), u"x"); }, block.get(), "4", 1},
      {"from another scope", [] {}, global, "2", 1},
      {"made a constant where found", [&] { global->addImmutableValue(APMPRuntimeValue::number(5), u"x"); },
       global, "5 (constant)", 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    searches = 0;
    EXPECT_EQ(lookup(step.from), step.value);
    EXPECT_EQ(searches, step.searches);
  }
}

TEST_F(APMPObjectManagerTest, PropertyMapKeepsInsertionOrder) {
  APMPPropertyMap map;
  std::vector<std::u16string> names;
  for (int i = 40; i > 0; --i) {
    names.push_back(APMPNumberToString(i * 7 % 41) + u"k");
    map.setValue(APMPRuntimeValue::number(i), names.back());
  }
  EXPECT_EQ(map.allNames(), names);
  map.removeValueForName(names[3]);
  names.erase(names.begin() + 3);
  EXPECT_EQ(map.allNames(), names);
  for (const auto& n : names) EXPECT_TRUE(map.hasName(n));
  map.makeImmutable();
  map.setValue(APMPRuntimeValue::number(0), u"new");
  EXPECT_FALSE(map.hasName(u"new"));
}

TEST_F(APMPObjectManagerTest, CollectionEmptiesOnlyUnreachableObjects) {
  Eval(LetInit("kept", MapOf({{"x", N(1)}})));
  Eval({Let("marker"), Assign("marker", S("36", {MapOf({{"z", N(3)}})}))});  // a stored return marker
  APMPRuntimeValue lost;
  {
    APMPRef<APMPScope> run = runtime_->getRunScope();
    APMPError e;
    lost = APMPEvaluator::evaluateStatement(toValue(MapOf({{"y", N(2)}})), run.get(), e);
    run->addValue(lost, u"local");
  }
  runtime_->collectGarbage();
  EXPECT_EQ(Eval(Get(Var("kept"), Str("x"))), "1");
  EXPECT_FALSE(lost.asMap()->hasProperty(u"y"));  // swept: behaves as empty
  APMPRuntimeValue marker = runtime_->globalScope()->valueForName(u"marker");
  ASSERT_TRUE(marker.isControl());
  EXPECT_TRUE(marker.asControl()->data().asMap()->hasProperty(u"z"));
}

TEST_F(APMPObjectManagerTest, ClosureInBlockKeepsEnclosingScope) {
  // function rule(data) { { cb = function() { return data.v; }; } }  rule({v: 7});
  Eval({Let("cb"), Decl("rule", {"data"}, {S("53", {Assign("cb", Fn("", {}, {Ret(Get(Var("data"), Str("v")))}))})}),
        S("rule", {MapOf({{"v", N(7)}})})});
  runtime_->collectGarbage();
  runtime_->collectGarbage();
  EXPECT_EQ(Eval(S("cb")), "7");
}

TEST_F(APMPObjectManagerTest, ValueOnNativeModuleSurvivesCollections) {
  Eval({LetInit("p", Require("internal.platform")), Put(Var("p"), Str("stash"), MapOf({{"v", N(5)}})),
        Assign("p", Null())});
  runtime_->collectGarbage();
  runtime_->collectGarbage();
  EXPECT_EQ(Eval(Get(Get(Require("internal.platform"), Str("stash")), Str("v"))), "5");
  // Also when the script rebinds require itself: the runtime's module cache is a root.
  APMPRuntimeValue stash = Eval(Get(Require("internal.platform"), Str("stash"))) == "[object Object]"
                        ? [&] {
                            APMPError e;
                            return Run(Get(Require("internal.platform"), Str("stash")), e);
                          }()
                        : APMPRuntimeValue();
  Eval(Assign("require", Null()));
  runtime_->collectGarbage();
  ASSERT_TRUE(stash.isMap());
  EXPECT_TRUE(stash.asMap()->hasProperty(u"v"));
}

TEST_F(APMPObjectManagerTest, TeardownFreesCyclesAndClosures) {
  // Closures held in their own defining scope, self-holding maps and modules holding themselves:
  // destroying the runtime frees all of it (LeakSanitizer checks this under SANITIZE).
  Eval({Decl("f", {}, {Ret(Var("f"))}), LetInit("m", MapOf({})), Put(Var("m"), Str("self"), Var("m")),
        LetInit("p", Require("internal.platform")), Put(Var("p"), Str("self"), Var("p")), LetInit("a", Arr({})),
        Call(Var("a"), "push", {Var("a"), Var("f")})});
  APMPRuntimeValue survivor = runtime_->globalScope()->valueForName(u"m");
  runtime_.reset();
  // A value a host still holds outlives the runtime, emptied.
  EXPECT_EQ(survivor.asMap()->properties().size(), 0u);
}

}  // namespace
