/*
 * Tests APMPEventEditing end to end: programs are built from expression-tree helpers and prefixed
 * with a prelude that binds reg and logEvent to the two internal modules. Each program is encoded,
 * decoded, loaded into an instance and driven through handleEvent. The tests check the output
 * event, the created events, the callback tables, and the error domain and code of each failure.
 * Two further tests cover APMPNormalizeParameterValue and APMPEvent equality directly.
 */
#include "measurement/script/APMPEventEditing.h"

#include <gtest/gtest.h>

#include "measurement/script/APMPArrayValue.h"
#include "measurement/script/APMPError.h"
#include "measurement/script/APMPEvent.h"
#include "measurement/script/APMPEventEditingErrorCode.h"
#include "measurement/script/APMPObjectManager.h"
#include "measurement/script/APMPRuntime.h"
#include "measurement/script/APMPRuntimeLimits.h"
#include "measurement/script/APMPRuntimeValue.h"
#include "measurement/script/APMPScriptTestSupport.h"

namespace {

using namespace script_test;
using platform::Object;

// Builds a call to reg with a leading 0, the callback and an options map built from the pairs.
E Reg(E callback, std::vector<std::pair<std::string, E>> options) {
  return S("reg", {N(0), std::move(callback), MapOf(std::move(options))});
}
// Wraps the body in a one-parameter function registered as an edit callback with the given
// priority.
E Edit(std::vector<E> body, double priority) {
  return Reg(Fn("", {"e"}, std::move(body)), {{"type", Str("edit")}, {"priority", N(priority)}});
}
// Create callbacks get no priority here; RegistrationRules shows such a callback placed at 1000.
E Create(std::vector<E> body) { return Reg(Fn("", {"e"}, std::move(body)), {{"type", Str("create")}}); }
E SetParam(const std::string& name, E value) { return Call(Var("e"), "setParamValue", {Str(name), std::move(value)}); }
E GetParam(const std::string& name) { return Call(Var("e"), "getParamValue", {Str(name)}); }

// Each test program starts with these two constants, so user statements can call reg and logEvent.
const std::vector<E> kPrelude = {Const("reg", Require("internal.registerCallback")),
                                 Const("logEvent", Require("internal.eventLogger"))};

std::vector<E> WithPrelude(std::vector<E> statements) {
  // The prelude is copied first so it runs before the test's statements.
  std::vector<E> all = kPrelude;
  for (auto& s : statements) all.push_back(std::move(s));
  return all;
}

class APMPEventEditingTest : public ::testing::Test {
 protected:
  // Loads a program sent as bytes; returns the error code (0 on success).
  int64_t Load(const std::vector<E>& instructions,
               const std::vector<std::pair<std::string, std::vector<E>>>& activities = {}) {
    platform::Error error;
    // The program goes through Decode, so loading is tested from the wire form rather than from
    // the in-memory tree.
    bool ok = editing_.loadProgram(*Decode(ProgramOf(WithPrelude(instructions), activities)), &error);
    // Success and an error code of 0 must agree.
    EXPECT_EQ(ok, error.code() == 0);
    lastDomain_ = error.domain();
    return error.code();
  }
  static APMPEvent Event(Object::Dictionary parameters = {}) {
    // The fixed timestamp has a fraction of .25, which the truncation check in the first test
    // relies on.
    return APMPEvent("purchase", 1700000000.25, parameters);
  }

  APMPEventEditing editing_;
  std::string lastDomain_;
};

TEST_F(APMPEventEditingTest, ProgramEditsCreatesAndKeepsState) {
  // let count = 0;
  // function rule(data) {
  //   reg(0, e => { count++; e.setParamValue("n", count); e.setParamValue(data.key, data.value); return 0; },
  //       {type: "edit", priority: 5});
  //   reg(0, e => { if (e.getParamValue("fail")) null.x(); e.setEventName("second"); return 0; },
  //       {type: "edit", priority: 6});
  //   reg(0, e => { logEvent("made", e.getTimestamp() + 0.9, {a: 1, b: null, _o: "auto"}); }, {type: "create"});
  // }
  // activity: rule({key: "k", value: "v"})
  std::vector<E> program = {
      LetInit("count", N(0)),
      Decl("rule", {"data"},
           {Edit({Assign("count", Op("0", Var("count"), N(1))), SetParam("n", Var("count")),
                  Call(Var("e"), "setParamValue", {Get(Var("data"), Str("key")), Get(Var("data"), Str("value"))}),
                  Ret(N(0))},
                 5),
            Edit({S("22", {GetParam("fail"), Block({Call(Null(), "x")})}),
                  Call(Var("e"), "setEventName", {Str("second")}), Ret(N(0))},
                 6),
            Create({S("logEvent", {Str("made"), Op("0", Call(Var("e"), "getTimestamp"), N(0.9)),
                                   MapOf({{"a", N(1)}, {"b", Null()}, {"_o", Str("auto")}})})})})};
  // The activity calls rule once with {key: "k", value: "v"}, which registers the three callbacks.
  ASSERT_EQ(Load(program, {{"rule", {MapOf({{"key", Str("k")}, {"value", Str("v")}})}}}), 0);

  platform::Error error;
  ASSERT_TRUE(editing_.handleEvent(Event(), &error));
  const APMPEvent& out = editing_.eventContext().outputEvent();
  // The priority-6 callback runs after the priority-5 one and renames the event.
  EXPECT_EQ(out.name(), "second");
  EXPECT_EQ(*out.parameterForName("n"), Object::number(1));
  // The key and value come from the activity's data map.
  EXPECT_EQ(*out.parameterForName("k"), Object("v"));
  EXPECT_TRUE(editing_.hasEdits());
  ASSERT_TRUE(editing_.hasCreatedEvents());
  const APMPEvent& made = editing_.eventContext().eventsToLog()[0];
  EXPECT_EQ(made.name(), "made");
  // 1700000000.25 + 0.9 = 1700000001.15, and the logger keeps only the integer part.
  EXPECT_EQ(made.timestamp(), 1700000001.0);  // whole seconds, truncated
  // A parameter given as null is not stored on the created event.
  EXPECT_FALSE(made.hasParameterName("b"));
  EXPECT_EQ(*made.parameterForName("_o"), Object("auto"));

  // The second event sees the state the first left.
  ASSERT_TRUE(editing_.handleEvent(Event(), &error));
  // count is a program global, so its value carries over: the second event sees 2.
  EXPECT_EQ(*editing_.eventContext().outputEvent().parameterForName("n"), Object::number(2));

  // A failure in the second callback: the output stays as the first left it, no create runs.
  EXPECT_FALSE(editing_.handleEvent(Event({{"fail", Object::integer(1)}}), &error));
  EXPECT_EQ(error.domain(), kAPMPErrorDomain);
  EXPECT_EQ(error.code(), APMPErrorCodeMethodOfNullOrUndefined);
  // The failing callback's rename is undone, while the priority-5 callback's changes stay, with
  // count now 3.
  EXPECT_EQ(editing_.eventContext().outputEvent().name(), "purchase");
  EXPECT_EQ(*editing_.eventContext().outputEvent().parameterForName("n"), Object::number(3));
  // Create callbacks do not run once an edit callback has failed.
  EXPECT_FALSE(editing_.hasCreatedEvents());
}

TEST_F(APMPEventEditingTest, CallbackAnswersDecideWhatStays) {
  struct Case {
    E answer;
    bool kept;
  } cases[] = {{N(0), true},   {N(7), true},      {Undef(), false},        {N(2), false},
               {N(-1), false}, {Str("0"), false}, {N(4294967298.0), false}};  // ToInt32 gives 2
  for (auto& c : cases) {
    // Each case gets a fresh instance holding a single edit callback that sets x and returns the
    // answer.
    APMPEventEditing editing;
    platform::Error error;
    ASSERT_TRUE(editing.loadProgram(
        *Decode(ProgramOf(WithPrelude({Edit({SetParam("x", Str("y")), Ret(c.answer)}, 1)}))), &error));
    // With no create callback, handleEvent's result equals whether the edit was kept.
    EXPECT_EQ(editing.handleEvent(Event(), &error), c.kept);
    EXPECT_EQ(editing.eventContext().outputEvent().hasParameterName("x"), c.kept);
  }
}

TEST_F(APMPEventEditingTest, RegistrationRules) {
  // Registers two edits at 5, one at 3, one edit without a priority, one create without a priority
  // and one create at 5.
  ASSERT_EQ(Load({Edit({Ret(N(0))}, 5), Edit({Ret(N(0))}, 5), Edit({Ret(N(0))}, 3),
                  Reg(Fn("", {"e"}, {}), {{"type", Str("edit")}}), Create({}),
                  Reg(Fn("", {"e"}, {}), {{"type", Str("create")}, {"priority", N(5)}})}),
            0);
  std::vector<int64_t> edit, create;
  for (const auto& [p, f] : editing_.callbackHandler().editCallbacks()) edit.push_back(p);
  for (const auto& [p, f] : editing_.callbackHandler().createCallbacks()) create.push_back(p);
  // The second request for 5 lands at 6, and the edit without a priority lands at 1000.
  EXPECT_EQ(edit, (std::vector<int64_t>{3, 5, 6, 1000}));
  // Create callbacks keep their own ordering, so 5 comes before the default 1000.
  EXPECT_EQ(create, (std::vector<int64_t>{5, 1000}));

  struct Failing {
    E statement;
    const char* domain;
    int64_t code;
  } failing[] = {
      {Reg(Fn("", {"e"}, {}), {{"priority", N(1)}}), kAPMPEventEditingErrorDomain,
       APMPEventEditingErrorCodeMissingType},
      {Reg(Fn("", {"e"}, {}), {{"type", Str("other")}}), kAPMPEventEditingErrorDomain,
       APMPEventEditingErrorCodeInvalidType},
      {S("reg", {N(0), N(1), MapOf({{"type", Str("edit")}})}), kAPMPErrorDomain, APMPErrorCodeArgumentType},
      {S("reg", {N(0), Fn("", {}, {})}), kAPMPErrorDomain, APMPErrorCodeArgumentCount},
      {Ret(N(1)), kAPMPEventEditingErrorDomain, APMPEventEditingErrorCodeControlValueAtTopLevel},
  };
  // Each failing registration gets a fresh instance, so earlier failures cannot affect it.
  for (auto& f : failing) {
    APMPEventEditing editing;
    platform::Error error;
    EXPECT_FALSE(editing.loadProgram(*Decode(ProgramOf(WithPrelude({f.statement}))), &error));
    EXPECT_EQ(error.domain(), f.domain);
    EXPECT_EQ(error.code(), f.code);
  }
  // Priority at the top of the 32-bit range: the next one still fits (priorities are 64-bit).
  APMPEventEditing top;
  platform::Error error;
  // Both edits ask for the largest 32-bit value.
  ASSERT_TRUE(
      top.loadProgram(*Decode(ProgramOf(WithPrelude({Edit({}, 2147483647.0), Edit({}, 2147483647.0)}))), &error));
  // The second edit is moved to 2147483648, one past the 32-bit maximum, and is stored without
  // overflow.
  EXPECT_EQ(top.callbackHandler().editCallbacks().rbegin()->first, 2147483648LL);
}

TEST_F(APMPEventEditingTest, TooManyCallbacksFailTheLoad) {
  // for (i = 0; i < 1001; i++) reg(...)
  EXPECT_EQ(Load({LetInit("i", N(0)),
                  While(Op("23", Var("i"), N(1001)), {Edit({}, 1), Assign("i", Op("0", Var("i"), N(1)))})}),
            APMPEventEditingErrorCodeTooManyCallbacks);
  // The first 1000 stay registered even though the load failed.
  EXPECT_EQ(editing_.callbackHandler().editCallbacks().size(), 1000u);
}

TEST_F(APMPEventEditingTest, ActivityFailures) {
  // The activity data is an array, not a map.
  EXPECT_EQ(Load({Decl("rule", {"d"}, {})}, {{"rule", {Arr({})}}}), APMPEventEditingErrorCodeActivityDataNotMap);
  APMPEventEditing second;
  platform::Error error;
  // rule is bound to the number 1, so the activity finds no function.
  EXPECT_FALSE(
      second.loadProgram(*Decode(ProgramOf(WithPrelude({LetInit("rule", N(1))}), {{"rule", {MapOf({})}}})), &error));
  EXPECT_EQ(error.code(), APMPEventEditingErrorCodeRuleNotFunction);
  EXPECT_EQ(error.domain(), kAPMPEventEditingErrorDomain);
}

TEST_F(APMPEventEditingTest, EventObjectMethods) {
  // seen records the event name, a missing parameter, getParams().i and hasOwnProperty("x"), taken
  // before the callback edits anything.
  ASSERT_EQ(Load({Let("seen"), Edit({Assign("seen", Arr({Call(Var("e"), "getEventName"), GetParam("missing"),
                                                         Get(Call(Var("e"), "getParams"), Str("i")),
                                                         Call(Var("e"), "hasOwnProperty", {Str("x")})})),
                                     SetParam("i", N(1)), SetParam("gone", Null()), Ret(N(0))},
                                    1)}),
            0);
  platform::Error error;
  // Removing a parameter is an edit; setting an integer 1 to 1 again is none.
  EXPECT_TRUE(editing_.handleEvent(Event({{"i", Object::integer(1)}, {"gone", Object("x")}}), &error));
  EXPECT_TRUE(editing_.hasEdits());
  EXPECT_EQ(*editing_.eventContext().outputEvent().parameterForName("i"), Object::integer(1));
  APMPRuntimeValue seen = editing_.runtime().globalScope()->valueForName(u"seen");
  // The missing parameter reads as null and prints as an empty item.
  EXPECT_EQ(Text(seen), "purchase,,1,false");
  EXPECT_TRUE(seen.asArray()->slot(1).isNull());
  // Without gone, setting integer 1 again leaves the event equal to its input, so handleEvent
  // returns false.
  EXPECT_FALSE(editing_.handleEvent(Event({{"i", Object::integer(1)}}), &error));
  EXPECT_FALSE(editing_.hasEdits());
}

TEST_F(APMPEventEditingTest, EventMethodErrors) {
  struct Case {
    E statement;
    int64_t code;
  } cases[] = {
      {Call(Var("e"), "setEventName", {Undef()}), APMPErrorCodeArgumentType},
      {Call(Var("e"), "setEventName", {}), APMPErrorCodeArgumentCount},
      {Call(Var("e"), "getParamValue", {}), APMPErrorCodeArgumentCount},
      {S("logEvent", {Str("n"), N(1), N(2)}), APMPErrorCodeArgumentType},
      {S("logEvent", {Str("n"), N(1)}), APMPErrorCodeArgumentCount},
      {Call(Var("e"), "nope"), APMPErrorCodeUnknownMethod},
  };
  // Each bad call runs inside an edit callback in a fresh instance, and the handleEvent failure
  // must carry the listed code.
  for (auto& c : cases) {
    APMPEventEditing editing;
    platform::Error error;
    ASSERT_TRUE(editing.loadProgram(*Decode(ProgramOf(WithPrelude({Edit({c.statement, Ret(N(0))}, 1)}))), &error));
    EXPECT_FALSE(editing.handleEvent(Event(), &error));
    EXPECT_EQ(error.code(), c.code);
  }
}

TEST_F(APMPEventEditingTest, BudgetsPerEvent) {
  // A callback looping forever fails with 18 after the event's budget; the next event has a
  // fresh budget; creating more than 100 events fails with 18.
  ASSERT_EQ(Load({Let("spin"), Edit({S("22", {Var("spin"), Block({While(B(true), {})})}), Ret(N(0))}, 1),
                  Create({LetInit("i", N(0)),
                          While(Op("23", Var("i"), GetParam("make")),
                                {S("logEvent", {Str("c"), N(0), MapOf({})}), Assign("i", Op("0", Var("i"), N(1)))})})}),
            0);
  platform::Error error;
  // With spin true the edit callback enters an endless loop.
  editing_.runtime().globalScope()->setValue(APMPRuntimeValue::boolean(true), u"spin");
  EXPECT_FALSE(editing_.handleEvent(Event(), &error));
  EXPECT_EQ(error.code(), APMPErrorCodeInstructionLimit);
  editing_.runtime().globalScope()->setValue(APMPRuntimeValue::boolean(false), u"spin");
  // make = 100 creates exactly kMaxCreatedEvents events, which is still allowed.
  EXPECT_TRUE(editing_.handleEvent(Event({{"make", Object::integer(100)}}), &error));
  EXPECT_EQ(editing_.eventContext().eventsToLog().size(), 100u);
  // make = 101 fails on the 101st logEvent with the same code as the instruction limit.
  EXPECT_FALSE(editing_.handleEvent(Event({{"make", Object::integer(101)}}), &error));
  EXPECT_EQ(error.code(), APMPErrorCodeInstructionLimit);
}

// At the shipped budgets, a callback whose work grows with its input ends with the budget error:
// every iteration costs an evaluation and makes its item only when it comes, and every copy is
// paid for before it is made (with what the copy costs, not one unit per element).
TEST_F(APMPEventEditingTest, WorkThatGrowsWithItsInputEndsWithTheBudgetError) {
  // t: a string of 512 Ki units, made by doubling (its items fit the heap budget).
  const std::vector<E> longText = {LetInit("t", Str("a")), LetInit("i", N(0)),
                                   While(Op("23", Var("i"), N(19)), {Assign("t", Op("0", Var("t"), Var("t"))),
                                                                     Assign("i", Op("0", Var("i"), N(1)))})};
  struct Case {
    const char* what;
    std::vector<E> statements;
  } cases[] = {
      {"for (const c of t) {} with an empty body", {S("65", {Str("c"), Var("t"), Block({})})}},
      {"for (let c in t) {} with an empty body", {S("55", {Str("c"), Var("t"), Block({})})}},
      {"t.split(\"\"): a string made per unit", {Call(Var("t"), "split", {Str("")})}},
      {"g = g.concat(g) until the array length limit",
       {LetInit("g", Arr({N(1)})), While(B(true), {Assign("g", Call(Var("g"), "concat", {Var("g")}))})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    APMPEventEditing editing;
    // longText doubles "a" 19 times, giving 2^19 = 524288 units before the case's statements run.
    std::vector<E> body = longText;
    body.insert(body.end(), c.statements.begin(), c.statements.end());
    body.push_back(SetParam("done", N(1)));
    body.push_back(Ret(N(0)));
    platform::Error error;
    ASSERT_TRUE(editing.loadProgram(*Decode(ProgramOf(WithPrelude({Edit(body, 1)}))), &error));
    EXPECT_FALSE(editing.handleEvent(Event(), &error));
    EXPECT_EQ(error.code(), APMPErrorCodeInstructionLimit);
    // The budget ends the callback before it reaches the statement that sets done.
    EXPECT_FALSE(editing.eventContext().outputEvent().hasParameterName("done"));
    // Ended by the budget it counts against, not by finishing its work first.
    const APMPObjectManager& m = editing.runtime().objectManager();
    // Either the work count passed its limit or the instruction count reached its own.
    EXPECT_TRUE(m.workCount() > m.limits().workLimit || m.instructionCount() >= m.limits().instructionLimit);
  }
}

TEST_F(APMPEventEditingTest, RegistrationDuringARunWaitsForTheNextEvent) {
  // The priority-1 callback registers a priority-0 edit every time it runs.
  ASSERT_EQ(Load({LetInit("runs", N(0)), Edit({Assign("runs", Op("0", Var("runs"), N(1))),
                                               Edit({SetParam("late", N(1)), Ret(N(0))}, 0), Ret(N(0))},
                                              1)}),
            0);
  platform::Error error;
  editing_.handleEvent(Event(), &error);
  // A callback registered during a run does not run in that same event.
  EXPECT_FALSE(editing_.eventContext().outputEvent().hasParameterName("late"));
  editing_.handleEvent(Event(), &error);
  // On the next event the callback registered during the first event runs and sets late.
  EXPECT_TRUE(editing_.eventContext().outputEvent().hasParameterName("late"));
}

TEST_F(APMPEventEditingTest, GlobalsGrowingAcrossEventsHitTheHeapBudget) {
  APMPRuntimeLimits limits;
  // 4 << 20 gives a heap of 4194304 bytes.
  limits.heapLimitBytes = 4 << 20;
  APMPEventEditing editing(std::make_unique<APMPRuntime>(limits));
  platform::Error error;
  // Each event appends a 1000-unit string to a global list.
  ASSERT_TRUE(editing.loadProgram(
      *Decode(
          ProgramOf(WithPrelude({LetInit("keep", Arr({})), LetInit("chunk", Str(std::string(1000, 'x'))),
                                 Edit({Call(Var("keep"), "push", {Op("0", Var("chunk"), Str("!"))}), Ret(N(0))}, 1)}))),
      &error));
  int handled = 0;
  // Handles events until one fails with an error, stopping after at most 10000.
  while (editing.handleEvent(Event(), &error) || error.code() == 0) {
    if (++handled > 10000) break;
  }
  // Running out of heap is reported with the same code as the instruction limit.
  EXPECT_EQ(error.code(), APMPErrorCodeInstructionLimit);
  EXPECT_LT(handled, 10000);
}

TEST(APMPEventTest, NormalizeParameterValue) {
  // Every case stores the floating value 7.9 against a different current value.
  const Object f = Object::number(7.9);
  struct Case {
    std::string name;
    std::optional<Object> current;
    Object stored;
  } cases[] = {
      {"count", Object::integer(3), Object::integer(7)},   {"_c", Object::integer(3), Object::integer(3)},
      {"price", Object::number(1.5), Object::number(7.9)}, {"label", Object("old"), Object("7.9")},
      {"_err", std::nullopt, Object::integer(7)},          {"_err", Object("x"), Object::integer(7)},
      {"new", std::nullopt, Object::number(7.9)},          {"list", Object(Object::Array{}), Object::number(7.9)},
  };
  for (const auto& c : cases) {
    // An absent current value is passed as nullptr.
    Object stored = APMPNormalizeParameterValue(c.name, c.current ? &*c.current : nullptr, f);
    EXPECT_EQ(stored, c.stored) << c.name;
    // Also compares whether each result is a floating number, so integer 7 is checked apart from
    // the value itself.
    EXPECT_EQ(stored.asNumber() && stored.asNumber()->isFloating(),
              c.stored.asNumber() && c.stored.asNumber()->isFloating())
        << c.name;
  }
  // A string stays the same string whether the current value is absent or a number.
  EXPECT_EQ(APMPNormalizeParameterValue("label", nullptr, Object("t")), Object("t"));
  EXPECT_EQ(APMPNormalizeParameterValue("label", &f, Object("t")), Object("t"));
  const Object text("x");
  // A number stored over a string parameter becomes its text, "3".
  EXPECT_EQ(APMPNormalizeParameterValue("label", &text, Object::number(3)), Object("3"));
}

TEST(APMPEventTest, Equality) {
  APMPEvent a("e", 10, {{"v", Object::integer(1)}});
  APMPEvent b("e", 10, {{"v", Object::number(1.0)}});
  // Integer 1 and floating 1.0 make the events unequal.
  EXPECT_FALSE(a.isEqualToEvent(b));
  EXPECT_TRUE(a.isEqualToEvent(APMPEvent(a)));
  APMPEvent c = a;
  // 1e-17 is below double resolution at 10, so the timestamp stays 10 and the events remain equal.
  c.setTimestamp(10 + 1e-17);
  EXPECT_TRUE(a.isEqualToEvent(c));
  c.setName("f");
  EXPECT_FALSE(a.isEqualToEvent(c));
  APMPEvent d = a;
  // Removing a parameter makes the events unequal.
  d.setParameter(std::nullopt, "v");
  EXPECT_FALSE(a.isEqualToEvent(d));
  // Changing the copy d left a unchanged.
  EXPECT_TRUE(a.hasParameterName("v"));  // copies are independent
}

}  // namespace
