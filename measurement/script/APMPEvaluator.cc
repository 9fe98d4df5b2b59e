#include "measurement/script/APMPEvaluator.h"

#include <cmath>
#include <limits>

#include "measurement/messages/APMPBRuntimeEntity.h"
#include "nano/NANOAccessors.h"
#include "measurement/script/APMPArrayValue.h"
#include "measurement/script/APMPControlValue.h"
#include "measurement/script/APMPDepthGuard.h"
#include "measurement/script/APMPError.h"
#include "measurement/script/APMPFunctionValue.h"
#include "measurement/script/APMPMapValue.h"
#include "measurement/script/APMPMethods.h"
#include "measurement/script/APMPObjectManager.h"
#include "measurement/script/APMPObjectValue.h"
#include "measurement/script/APMPRef.h"
#include "measurement/script/APMPRuntimeEntityConverter.h"
#include "measurement/script/APMPRuntimeLimits.h"
#include "measurement/script/APMPRuntimeValue.h"
#include "measurement/script/APMPScope.h"
#include "measurement/script/APMPStatementValue.h"
#include "measurement/script/APMPStringValue.h"
#include "platform/foundation/utf8.h"

namespace {

using Kind = APMPRuntimeValue::Kind;

// The evaluation core. Every evaluation counts one instruction; a statement also takes one level
// of evaluation depth and runs its handler, any other value is itself. Results go to an out value
// and success is the return value, so a failure needs no look at the error slot.
bool evalInto(const APMPRuntimeValue& v, APMPScope* scope, APMPObjectManager& m, APMPError& error,
              APMPRuntimeValue& out);

inline bool runStatement(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                         APMPRuntimeValue& out) {
  if (++m.evaluationDepth > m.limits().evaluationDepthLimit) [[unlikely]] {
    --m.evaluationDepth;
    error.set(APMPErrorCodeInstructionLimit);
    return false;
  }
  bool ok = st.handler()(st, scope, m, error, out);
  --m.evaluationDepth;
  return ok;
}

// Leaf statements, which evaluate nothing else, run inline and take no depth.
bool readNamedVariable(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                       APMPRuntimeValue& out);
bool undefinedStatement(const APMPStatementValue&, APMPScope*, APMPObjectManager&, APMPError&, APMPRuntimeValue& out);

// The name a statement bound to a literal-name handler reads or assigns (its first argument, a
// string: the handler is chosen only then), asked for only when its lookup cache cannot answer.
struct LiteralName {
  const APMPStatementValue& st;
  std::u16string_view operator()() const { return st.arguments()[0].asString()->text(); }
};

// "15" with a literal name: the literal counts one evaluation; the name resolves through the
// statement's lookup cache.
template <bool kCounted = true>
[[gnu::always_inline]] inline bool readNamed(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m,
                                             APMPError& error, APMPRuntimeValue& out) {
  if (kCounted && !m.countInstruction(error)) return false;
  bool writable;
  if (APMPRuntimeValue* slot = scope->cachedLookup(LiteralName{st}, st.lookupCache(), &writable)) {
    out = *slot;
  } else {
    out = APMPRuntimeValue();
  }
  return true;
}

[[gnu::always_inline]] inline bool evalInto(const APMPRuntimeValue& v, APMPScope* scope, APMPObjectManager& m,
                                            APMPError& error, APMPRuntimeValue& out) {
  if (!m.countInstruction(error)) return false;
  const APMPStatementValue* st = v.asStatement();
  if (!st) {
    out = v;
    return true;
  }
  const APMPStatementHandler handler = st->handler();
  if (handler == readNamedVariable) return readNamed(*st, scope, m, error, out);
  // A statement of fixed cost nests no evaluations of its own, so it takes no depth.
  if (st->fixedCost()) return handler(*st, scope, m, error, out);
  return runStatement(*st, scope, m, error, out);
}

// Runs a statement list: stops at the first failure or control marker (the result); otherwise the
// last result, undefined for an empty list.
bool runList(const APMPRuntimeValueList& statements, APMPScope* scope, APMPObjectManager& m, APMPError& error,
             APMPRuntimeValue& out) {
  out = APMPRuntimeValue();
  for (const APMPRuntimeValue& s : statements) {
    if (!evalInto(s, scope, m, error, out)) return false;
    if (out.isControl()) return true;
  }
  return true;
}

// The value-returning form the less frequent handlers use.
inline APMPRuntimeValue eval(const APMPRuntimeValue& v, APMPScope* scope, APMPError& error) {
  APMPObjectManager* m = scope ? scope->objectManager() : nullptr;
  if (!m) {
    // Without a manager there is no budget to count against: refuse rather than run unbounded.
    error.set(APMPErrorCodeInstructionLimit);
    return {};
  }
  APMPRuntimeValue out;
  if (!evalInto(v, scope, *m, error, out)) return {};
  return out;
}

// Evaluates every argument; true when there are exactly n of them (stored in out), else error 9
// after evaluating them all.
bool evalExactly(const APMPRuntimeValueList& args, size_t n, APMPScope* scope, APMPError& error,
                 APMPRuntimeValue* out) {
  if (args.size() != n) {
    APMPEvaluateArguments(args, scope, error);
    if (!error) error.set(APMPErrorCodeArgumentCount);
    return false;
  }
  APMPObjectManager* m = scope->objectManager();
  if (!m) {
    error.set(APMPErrorCodeInstructionLimit);
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    if (!evalInto(args[i], scope, *m, error, out[i])) return false;
  }
  return true;
}

bool requireCount(const APMPRuntimeValueList& args, size_t n, APMPError& error) {
  if (args.size() != n) {
    error.set(APMPErrorCodeArgumentCount);
    return false;
  }
  return true;
}

APMPRuntimeValue number(double d) { return APMPRuntimeValue::number(d); }

// The conversions with their common case inline.
double toDouble(const APMPRuntimeValue& v, APMPError& error) {
  return v.isNumber() ? v.numberPayload() : APMPDoubleValueOrError(v, error);
}
bool toBoolean(const APMPRuntimeValue& v, APMPError& error) {
  return v.isBoolean() ? v.booleanPayload() : APMPBooleanValueOrError(v, error);
}

std::u16string_view stringArgument(const APMPRuntimeValue& v) { return v.asString()->text(); }

// Runs a loop body; returns true to go on. `result` receives a return marker that ends the loop.
enum class BodyOutcome { kGoOn, kBreak, kReturn, kFailed };

[[gnu::always_inline]] inline BodyOutcome runBody(const APMPRuntimeValueList& body, APMPScope* scope, APMPObjectManager& m,
                           APMPError& error, APMPRuntimeValue& result) {
  APMPRuntimeValue r;
  for (const APMPRuntimeValue& statement : body) {
    if (!evalInto(statement, scope, m, error, r)) return BodyOutcome::kFailed;
    if (APMPControlValue* c = r.asControl()) {
      switch (c->type()) {
        case APMPControlValue::Type::kBreak:
          return BodyOutcome::kBreak;
        case APMPControlValue::Type::kReturn:
          result = std::move(r);
          return BodyOutcome::kReturn;
        case APMPControlValue::Type::kContinue:
          return BodyOutcome::kGoOn;
      }
    }
  }
  return BodyOutcome::kGoOn;
}

bool condition(const APMPRuntimeValue& cond, APMPScope* scope, APMPError& error) {
  APMPRuntimeValue v = eval(cond, scope, error);
  if (error) return false;
  return toBoolean(v, error);
}

// Evaluates a condition into its boolean conversion; false when either failed.
inline bool evalCondition(const APMPRuntimeValue& cond, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                          bool& truth) {
  if (cond.isBoolean()) {
    if (!m.countInstruction(error)) return false;
    truth = cond.booleanPayload();
    return true;
  }
  // A comparison on leaves gives its truth directly once all its evaluations are counted (with
  // fewer left, the general path fails where evaluating one by one does).
  if (const APMPStatementValue* st = cond.asStatement();
      st && st->binding().uncountedTest && m.countInstructions(st->fixedCost())) {
    return st->binding().uncountedTest(*st, scope, error, truth);
  }
  APMPRuntimeValue v;
  if (!evalInto(cond, scope, m, error, v)) return false;
  truth = toBoolean(v, error);
  return !error;
}

// ----- control
//
// The handlers of all but the commonest statements stay out of line, so that the dispatch every
// evaluation passes through keeps a small frame.

[[gnu::noinline]]
APMPRuntimeValue methodCall(const APMPRuntimeValueList& args, APMPScope* scope, APMPError& error) {
  APMPRuntimeValue v[3];
  if (!evalExactly(args, 3, scope, error, v)) return {};
  if (!v[1].isString() || !v[2].isArray()) {
    error.set(APMPErrorCodeArgumentType);
    return {};
  }
  return APMPApplyWithName(v[0], stringArgument(v[1]), v[2].asArray()->allElements(), scope, error);
}

[[gnu::noinline]]
APMPRuntimeValue runArray(const APMPRuntimeValueList& args, APMPScope* scope, APMPError& error) {
  APMPRuntimeValue v;
  if (!evalExactly(args, 1, scope, error, &v)) return {};
  if (!v.isArray()) {
    error.set(APMPErrorCodeArgumentType);
    return {};
  }
  return APMPEvaluator::executeStatements(v.asArray()->allElements(), scope, error);
}

[[gnu::noinline]]
APMPRuntimeValue sequence(const APMPRuntimeValueList& args, APMPScope* scope, APMPError& error) {
  if (args.empty()) {
    error.set(APMPErrorCodeArgumentCount);
    return {};
  }
  APMPRuntimeValue last;
  for (const APMPRuntimeValue& a : args) {
    last = eval(a, scope, error);
    if (error) return {};
    if (last.isControl()) {
      error.set(APMPErrorCodeArgumentType);
      return {};
    }
  }
  return last;
}

[[gnu::noinline]]
APMPRuntimeValue returnStatement(const APMPRuntimeValueList& args, APMPScope* scope, APMPError& error) {
  if (args.size() > 1) {
    error.set(APMPErrorCodeArgumentCount);
    return {};
  }
  APMPRuntimeValueList values = APMPEvaluateArguments(args, scope, error);
  if (error) return {};
  return APMPControlValue::returnValueWithData(values.empty() ? APMPRuntimeValue() : values[0]);
}

[[gnu::noinline]]
APMPRuntimeValue switchStatement(const APMPRuntimeValueList& args, APMPScope* scope, APMPError& error) {
  APMPRuntimeValue v[3];
  if (!evalExactly(args, 3, scope, error, v)) return {};
  if (!v[1].isArray() || !v[2].isArray()) {
    error.set(APMPErrorCodeArgumentCount);
    return {};
  }
  APMPRuntimeValueList cases = v[1].asArray()->allElements();
  APMPRuntimeValueList bodies = v[2].asArray()->allElements();
  bool matched = false;
  auto runBodyAt = [&](size_t i, bool* stop) -> APMPRuntimeValue {
    *stop = false;
    APMPRuntimeValue r = eval(bodies[i], scope, error);
    if (error) {
      *stop = true;
      return {};
    }
    if (APMPControlValue* c = r.asControl()) {
      *stop = true;
      return c->type() == APMPControlValue::Type::kBreak ? APMPRuntimeValue() : r;
    }
    return {};
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    if (!matched) {
      APMPRuntimeValue c = eval(cases[i], scope, error);
      if (error) return {};
      matched = APMPStrictEquals(v[0], c, error);
      if (error) return {};
      if (!matched) continue;
    }
    // A switch with fewer bodies than cases is malformed.
    if (i >= bodies.size()) {
      error.set(APMPErrorCodeArgumentCount);
      return {};
    }
    bool stop;
    APMPRuntimeValue r = runBodyAt(i, &stop);
    if (stop) return error ? APMPRuntimeValue() : r;
  }
  if (bodies.size() == cases.size() + 1) {
    bool stop;
    APMPRuntimeValue r = runBodyAt(cases.size(), &stop);
    if (stop) return error ? APMPRuntimeValue() : r;
  }
  return {};
}

[[gnu::noinline]]
APMPRuntimeValue conditional(const APMPRuntimeValueList& args, APMPScope* scope, APMPError& error) {
  if (!requireCount(args, 3, error)) return {};
  bool c = condition(args[0], scope, error);
  if (error) return {};
  return eval(args[c ? 1 : 2], scope, error);
}

[[gnu::noinline]]
APMPRuntimeValue functionExpression(const APMPRuntimeValueList& args, APMPScope* scope, bool declare,
                                    APMPError& error) {
  if (args.size() < 2) {
    error.set(APMPErrorCodeArgumentCount);
    return {};
  }
  std::u16string name = APMPStringValueOrError(args[0], error);
  if (error) return {};
  APMPRuntimeValue params = eval(args[1], scope, error);
  if (error) return {};
  APMPArrayValue* list = params.asArray();
  if (!list) {
    error.set(APMPErrorCodeArgumentType);
    return {};
  }
  std::vector<std::u16string> names;
  for (const APMPRuntimeValue& p : list->allElements()) {
    names.push_back(APMPStringValueOrError(p, error));
    if (error) return {};
  }
  APMPRuntimeValueList body(args.begin() + 2, args.end());
  APMPRuntimeValue f = scope->objectManager()->makeFunction(name, std::move(names), std::move(body), scope);
  if (declare) scope->setValue(f, name);
  return f;
}

// ----- loops

// "22": condition, then-branch, optional else-branch. A branch that evaluates to an array runs as
// a statement list in the current scope. A branch written as a block ("46", whose value is the
// array of its unevaluated arguments) counts its evaluation and runs its arguments in place,
// without making the array.
bool ifStatementHandler(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                        APMPRuntimeValue& out) {
  const APMPRuntimeValueList& args = st.arguments();
  if (args.empty() || args.size() > 3) {
    error.set(APMPErrorCodeArgumentCount);
    return false;
  }
  bool truth;
  if (!evalCondition(args[0], scope, m, error, truth)) return false;
  const size_t branch = truth ? 1 : 2;
  if (branch >= args.size()) {
    out = APMPRuntimeValue();
    return true;
  }
  const APMPStatementValue* block = args[branch].asStatement();
  if (block && block->opcode() == 46 && block->arguments().size() <= kAPMPMaxArrayLength) {
    // What evaluating the block would check: the budget, then the depth it would take.
    if (!m.countInstruction(error)) return false;
    if (m.evaluationDepth >= m.limits().evaluationDepthLimit) {
      error.set(APMPErrorCodeInstructionLimit);
      return false;
    }
    return runList(block->arguments(), scope, m, error, out);
  }
  APMPRuntimeValue value;
  if (!evalInto(args[branch], scope, m, error, value)) return false;
  if (APMPArrayValue* list = value.asArray()) {
    const APMPRuntimeValueList statements = list->allElements();
    return runList(statements, scope, m, error, out);
  }
  out = std::move(value);
  return true;
}

// Loops whose evaluations can be counted by statement. When a loop's condition, update and body
// are made only of literals, statements of fixed cost, and if statements whose condition is one
// of those and whose branches are blocks of such statements, an iteration can make at most a
// known number of evaluations and none of its statements nests other evaluations through the
// handlers. While more than that number is left, the loop counts each statement's evaluations
// at once and runs it through its uncounted handler, with no budget or depth check per
// evaluation. Results, errors and the point where the budget runs out are those of evaluating one
// by one: no check can fail inside such an iteration, except after a heap grown past its limit
// zeroed the budget, and then the next statement fails with 18 as the next evaluation would.
// With less than an iteration's worth left, the loop goes on one by one.
class PlannedIterations {
 public:
  // False when the loop has another shape, or runs too deep for its if statements' depth.
  bool plan(const APMPRuntimeValue& condition, const APMPRuntimeValue& update, const APMPRuntimeValueList& body,
            const APMPObjectManager& m) {
    if (m.evaluationDepth + 2 * kMaxNesting + 2 > m.limits().evaluationDepthLimit) return false;
    int64_t conditionCost = testCost(condition);
    if (!conditionCost) return false;
    const APMPStatementValue* st = update.asStatement();
    if (st ? !st->fixedCost() : update.isControl()) return false;
    int64_t bodyCost = listCost(body, 0);
    if (!bodyCost && !body.empty()) return false;
    condition_ = &condition;
    update_ = &update;
    body_ = &body;
    iterationCost_ = conditionCost + (st ? st->fixedCost() : 1) + bodyCost;
    return true;
  }

  // Runs iterations while more than one's worth is left in the budget. True with *go false when
  // the condition ended the loop, true with *go true when the budget is too short for another
  // iteration, false on a failure.
  bool run(APMPScope* scope, APMPObjectManager& m, APMPError& error, bool* go) {
    APMPRuntimeValue scratch;
    while (m.remainingInstructions() > iterationCost_) {
      bool truth;
      if (!test(*condition_, scope, m, error, scratch, truth)) return false;
      if (!truth) {
        *go = false;
        return true;
      }
      if (!runList(*body_, scope, m, error, scratch) || !runValue(*update_, scope, m, error, scratch)) return false;
    }
    *go = true;
    return true;
  }

 private:
  // Blocks nest in if statements at most this deep here.
  static constexpr int kMaxNesting = 4;

  // The evaluations of a condition: a boolean literal, or a statement of fixed cost other than a
  // variable read (whose value could be a control marker); 0 when it is neither.
  static int64_t testCost(const APMPRuntimeValue& v) {
    const APMPStatementValue* st = v.asStatement();
    if (!st) return v.isBoolean() ? 1 : 0;
    return st->handler() == readNamedVariable ? 0 : st->fixedCost();
  }
  // The most evaluations a statement list can make, 0 when a statement has another shape (or
  // could yield a control marker, which these iterations do not look for).
  static int64_t listCost(const APMPRuntimeValueList& statements, int nesting) {
    int64_t total = 0;
    for (const APMPRuntimeValue& v : statements) {
      int64_t cost = statementCost(v, nesting);
      if (!cost) return 0;
      total += cost;
    }
    return total;
  }
  static int64_t statementCost(const APMPRuntimeValue& v, int nesting) {
    const APMPStatementValue* st = v.asStatement();
    if (!st) return v.isControl() ? 0 : 1;
    if (st->fixedCost()) return st->handler() == readNamedVariable ? 0 : st->fixedCost();
    if (st->handler() != ifStatementHandler || nesting >= kMaxNesting) return 0;
    const APMPRuntimeValueList& args = st->arguments();
    if (args.size() < 2 || args.size() > 3) return 0;
    int64_t condition = testCost(args[0]);
    if (!condition) return 0;
    int64_t branches = 0;
    for (size_t i = 1; i < args.size(); ++i) {
      const APMPStatementValue* block = args[i].asStatement();
      if (!block || block->opcode() != 46 || block->arguments().size() > kAPMPMaxArrayLength) return 0;
      int64_t cost = listCost(block->arguments(), nesting + 1);
      if (!cost && !block->arguments().empty()) return 0;
      branches = std::max(branches, 1 + cost);
    }
    return 1 + condition + branches;
  }

  // Counts a statement's evaluations before it runs. Within an iteration this fails only when a
  // heap grown past its limit has zeroed the budget: the next statement fails with 18, as the next
  // evaluation would.
  static bool count(APMPObjectManager& m, int64_t n, APMPError& error) {
    if (!m.countInstructions(n)) [[unlikely]] {
      error.set(APMPErrorCodeInstructionLimit);
      return false;
    }
    return true;
  }
  // These run a statement, a list or a condition through the uncounted handlers. The values of
  // statements and lists are not kept (only a condition's is), so literals and the statements of
  // cost 1 (undefined, null), which only make a value, are just counted.
  static bool runValue(const APMPRuntimeValue& v, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                       APMPRuntimeValue& out) {
    const APMPStatementValue* st = v.asStatement();
    if (!st || st->fixedCost() == 1) return count(m, 1, error);
    if (st->fixedCost()) {
      return count(m, st->fixedCost(), error) && st->uncountedHandler()(*st, scope, m, error, out);
    }
    // An if statement whose branches are blocks: itself, its condition, then the block taken.
    const APMPRuntimeValueList& args = st->arguments();
    bool truth;
    if (!count(m, 1, error) || !test(args[0], scope, m, error, out, truth)) return false;
    const size_t branch = truth ? 1 : 2;
    if (branch >= args.size()) return true;
    return count(m, 1, error) && runList(args[branch].asStatement()->arguments(), scope, m, error, out);
  }
  static bool runList(const APMPRuntimeValueList& statements, APMPScope* scope, APMPObjectManager& m,
                      APMPError& error, APMPRuntimeValue& out) {
    for (const APMPRuntimeValue& v : statements) {
      if (!runValue(v, scope, m, error, out)) return false;
    }
    return true;
  }
  static bool test(const APMPRuntimeValue& condition, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                   APMPRuntimeValue& scratch, bool& truth) {
    const APMPStatementValue* st = condition.asStatement();
    if (!st) {
      truth = condition.booleanPayload();
      return count(m, 1, error);
    }
    if (!count(m, st->fixedCost(), error)) return false;
    if (APMPStatementTest t = st->binding().uncountedTest) return t(*st, scope, error, truth);
    if (!st->uncountedHandler()(*st, scope, m, error, scratch)) return false;
    truth = toBoolean(scratch, error);
    return !error;
  }

  const APMPRuntimeValue* condition_ = nullptr;
  const APMPRuntimeValue* update_ = nullptr;
  const APMPRuntimeValueList* body_ = nullptr;
  int64_t iterationCost_ = 0;
};

// "42": condition, update, first-run flag, body; everything in the current scope.
bool generalLoop(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                 APMPRuntimeValue& out) {
  const APMPRuntimeValueList& args = st.arguments();
  if (!requireCount(args, 4, error)) return false;
  bool go;
  if (!evalCondition(args[2], scope, m, error, go)) return false;
  APMPRuntimeValue bodyValue;
  if (!evalInto(args[3], scope, m, error, bodyValue)) return false;
  if (!bodyValue.isArray()) {
    error.set(APMPErrorCodeArgumentType);
    return false;
  }
  const APMPRuntimeValueList body = bodyValue.asArray()->allElements();
  out = APMPRuntimeValue();
  // A failure ends the loop with false, a break or return with true (`out` holds a return marker
  // and stays undefined otherwise).
  BodyOutcome outcome;
  // With the first-run flag, the body runs once before the first test.
  if (go && (outcome = runBody(body, scope, m, error, out)) != BodyOutcome::kGoOn) {
    return outcome != BodyOutcome::kFailed;
  }
  PlannedIterations planned;
  if (planned.plan(args[0], args[1], body, m)) {
    if (!planned.run(scope, m, error, &go)) return false;
    if (!go) return true;
  }
  APMPRuntimeValue scratch;
  while (true) {
    if (!evalCondition(args[0], scope, m, error, go)) return false;
    if (!go) return true;
    if ((outcome = runBody(body, scope, m, error, out)) != BodyOutcome::kGoOn) {
      return outcome != BodyOutcome::kFailed;
    }
    if (!evalInto(args[1], scope, m, error, scratch)) return false;
  }
}

[[gnu::noinline]]
APMPRuntimeValue perIterationLoop(const APMPRuntimeValueList& args, APMPScope* scope, APMPError& error) {
  if (!requireCount(args, 4, error)) return {};
  APMPRuntimeValue namesValue = eval(args[0], scope, error);
  if (error) return {};
  if (!namesValue.isArray()) {
    error.set(APMPErrorCodeArgumentType);
    return {};
  }
  APMPRuntimeValue bodyValue = eval(args[3], scope, error);
  if (error) return {};
  if (!bodyValue.isArray()) {
    error.set(APMPErrorCodeArgumentType);
    return {};
  }
  std::vector<std::u16string> names;
  for (const APMPRuntimeValue& n : namesValue.asArray()->allElements()) {
    names.push_back(APMPStringValueOrError(n, error));
    if (error) return {};
  }
  APMPRuntimeValueList body = bodyValue.asArray()->allElements();
  APMPRef<APMPScope> iteration = scope->createChildScope();
  for (const auto& n : names) iteration->addValue(scope->valueForName(n), n);
  APMPRuntimeValue result;
  while (true) {
    bool c = condition(args[1], iteration.get(), error);
    if (error) return {};
    if (!c) return {};
    switch (runBody(body, iteration.get(), *scope->objectManager(), error, result)) {
      case BodyOutcome::kFailed:
      case BodyOutcome::kBreak:
        return {};
      case BodyOutcome::kReturn:
        return result;
      case BodyOutcome::kGoOn:
        break;
    }
    APMPRef<APMPScope> next = scope->createChildScope();
    for (const auto& n : names) next->addValue(iteration->valueForName(n), n);
    iteration = next;
    eval(args[2], iteration.get(), error);
    if (error) return {};
  }
}

enum class Binding { kAssign, kConstant, kVariable };

[[gnu::noinline]]
APMPRuntimeValue iterate(const std::u16string& name, const APMPRuntimeValueList& items,
                         const APMPRuntimeValue& bodyValue, Binding binding, APMPScope* scope, APMPError& error) {
  if (!bodyValue.isArray()) {
    error.set(APMPErrorCodeArgumentType);
    return {};
  }
  APMPRuntimeValueList body = bodyValue.asArray()->allElements();
  APMPRuntimeValue result;
  for (const APMPRuntimeValue& item : items) {
    APMPRef<APMPScope> runScope(scope);
    switch (binding) {
      case Binding::kAssign:
        scope->setValue(item, name);
        break;
      case Binding::kConstant:
        runScope = scope->createChildScope();
        runScope->addImmutableValue(item, name);
        break;
      case Binding::kVariable:
        runScope = scope->createChildScope();
        runScope->addValue(item, name);
        break;
    }
    switch (runBody(body, runScope.get(), *scope->objectManager(), error, result)) {
      case BodyOutcome::kFailed:
      case BodyOutcome::kBreak:
        return {};
      case BodyOutcome::kReturn:
        return result;
      case BodyOutcome::kGoOn:
        break;
    }
  }
  return {};
}

[[gnu::noinline]]
APMPRuntimeValue forIn(const APMPRuntimeValueList& args, Binding binding, APMPScope* scope, APMPError& error) {
  APMPRuntimeValue v[3];
  if (!evalExactly(args, 3, scope, error, v)) return {};
  std::u16string name = APMPStringValueOrError(v[0], error);
  if (error) return {};
  std::vector<std::u16string> keys;
  if (APMPStringValue* s = v[1].asString()) {
    for (size_t i = 0; i < s->text().size(); ++i) keys.push_back(APMPNumberToString(static_cast<double>(i)));
  } else if (APMPArrayValue* a = v[1].asArray()) {
    keys = a->allPropertyNames();
  } else if (APMPMapValue* m = v[1].asMap()) {
    keys = m->allPropertyNames();
  } else if (APMPFunctionValue* f = v[1].asFunction()) {
    keys = f->allPropertyNames();
  }
  APMPObjectManager* m = scope->objectManager();
  if (!m->countWork(static_cast<int64_t>(keys.size()), error)) return {};
  APMPRuntimeValueList items;
  items.reserve(keys.size());
  for (auto& k : keys) {
    items.push_back(m->makeString(std::move(k), error));
    if (error) return {};
  }
  return iterate(name, items, v[2], binding, scope, error);
}

[[gnu::noinline]]
APMPRuntimeValue forOf(const APMPRuntimeValueList& args, Binding binding, APMPScope* scope, APMPError& error) {
  APMPRuntimeValue v[3];
  if (!evalExactly(args, 3, scope, error, v)) return {};
  std::u16string name = APMPStringValueOrError(v[0], error);
  if (error) return {};
  APMPRuntimeValueList items;
  APMPObjectManager* m = scope->objectManager();
  if (APMPStringValue* s = v[1].asString()) {
    if (!m->countWork(static_cast<int64_t>(s->text().size()), error)) return {};
    for (char16_t c : s->text()) items.push_back(m->makeString(std::u16string(1, c), error));
  } else if (APMPArrayValue* a = v[1].asArray()) {
    items = a->allElements();
  } else {
    error.set(APMPErrorCodeNotIterable);
    return {};
  }
  return iterate(name, items, v[2], binding, scope, error);
}

// ----- variables

// Assignment and reads whose name is computed; a literal name (the usual case) has its own
// handlers below.
[[gnu::noinline]]
APMPRuntimeValue assignComputed(const APMPRuntimeValueList& args, APMPScope* scope, APMPError& error) {
  APMPRuntimeValue v[2];
  if (!evalExactly(args, 2, scope, error, v)) return {};
  if (!v[0].isString()) {
    error.set(APMPErrorCodeArgumentType);
    return {};
  }
  if (!scope->assignDeclared(v[1], stringArgument(v[0]))) {
    error.set(APMPErrorCodeUndeclaredVariable);
    return {};
  }
  return v[1];
}

[[gnu::noinline]]
APMPRuntimeValue readComputedVariable(const APMPRuntimeValueList& args, APMPScope* scope, APMPError& error) {
  APMPRuntimeValue v;
  if (!evalExactly(args, 1, scope, error, &v)) return {};
  if (!v.isString()) {
    error.set(APMPErrorCodeArgumentType);
    return {};
  }
  APMPRuntimeValue* slot = scope->lookup(stringArgument(v));
  return slot ? *slot : APMPRuntimeValue();
}

[[gnu::noinline]]
APMPRuntimeValue makeMapLiteral(const APMPRuntimeValueList& args, APMPScope* scope, APMPError& error) {
  APMPRuntimeValueList values = APMPEvaluateArguments(args, scope, error);
  if (error) return {};
  if (values.size() % 2 != 0) {
    error.set(APMPErrorCodeArgumentCount);
    return {};
  }
  APMPRuntimeValue map = scope->objectManager()->makeMap();
  for (size_t i = 0; i < values.size(); i += 2) {
    std::u16string key = APMPStringValueOrError(values[i], error);
    if (error) return {};
    map.asMap()->setValue(values[i + 1], key);
  }
  return map;
}

[[gnu::noinline]]
APMPRuntimeValue declare(const APMPRuntimeValueList& args, APMPScope* scope, APMPError& error) {
  APMPRuntimeValueList values = APMPEvaluateArguments(args, scope, error);
  if (error) return {};
  for (const APMPRuntimeValue& v : values) {
    if (!v.isString()) {
      error.set(APMPErrorCodeArgumentType);
      return {};
    }
    scope->addValue(APMPRuntimeValue(), stringArgument(v));
  }
  return {};
}

[[gnu::noinline]]
APMPRuntimeValue declareConstants(const APMPRuntimeValueList& args, APMPScope* scope, APMPError& error) {
  APMPRuntimeValueList values = APMPEvaluateArguments(args, scope, error);
  if (error) return {};
  if (values.size() % 2 != 0) {
    error.set(APMPErrorCodeArgumentCount);
    return {};
  }
  for (size_t i = 0; i < values.size(); i += 2) {
    if (!values[i].isString()) {
      error.set(APMPErrorCodeArgumentType);
      return {};
    }
    scope->addImmutableValue(values[i + 1], stringArgument(values[i]));
  }
  return {};
}

// ----- operators

APMPRuntimeValue arithmetic(int op, const APMPRuntimeValueList& args, APMPScope* scope, APMPError& error) {
  size_t n = (op == 27 || op == 34 || op == 35) ? 1 : 2;
  APMPRuntimeValue v[2];
  if (!evalExactly(args, n, scope, error, v)) return {};
  if (op == 32 || op == 33 || op == 34 || op == 35) return v[0];
  if (op == 0) {
    if (v[0].isNumber() && v[1].isNumber()) return number(v[0].numberPayload() + v[1].numberPayload());
    return APMPAdd(v[0], v[1], scope, error);
  }
  double a = toDouble(v[0], error);
  if (error) return {};
  if (op == 27) return number(-a);
  double b = toDouble(v[1], error);
  if (error) return {};
  switch (op) {
    case 10:
      return number(a / b);
    case 25:
      return number(std::fmod(a, b));
    case 26:
      return number(a * b);
    case 37:
      return number(a - b);
    default:
      return {};
  }
}

[[gnu::noinline]]
APMPRuntimeValue bitwise(int op, const APMPRuntimeValueList& args, APMPScope* scope, APMPError& error) {
  APMPRuntimeValue v[2];
  size_t n = op == 58 ? 1 : 2;
  if (!evalExactly(args, n, scope, error, v)) return {};
  double a = APMPDoubleValueOrError(v[0], error);
  if (error) return {};
  if (op == 58) return number(~APMPToInt32(a));
  double b = APMPDoubleValueOrError(v[1], error);
  if (error) return {};
  uint32_t shift = APMPToUint32(b) & 31;
  switch (op) {
    case 56:
      return number(APMPToInt32(a) & APMPToInt32(b));
    case 57:
      return number(static_cast<int32_t>(static_cast<uint32_t>(APMPToInt32(a)) << shift));
    case 59:
      return number(APMPToInt32(a) | APMPToInt32(b));
    case 60:
      return number(APMPToInt32(a) >> shift);
    case 61:
      return number(APMPToUint32(a) >> shift);
    case 62:
      return number(APMPToInt32(a) ^ APMPToInt32(b));
    default:
      return {};
  }
}

// The comparison operators on evaluated operands.
[[gnu::noinline]]
bool compareOperands(int op, const APMPRuntimeValue& a, const APMPRuntimeValue& b, APMPError& error) {
  bool r = false;
  switch (op) {
    case 12:
      r = APMPLooseEquals(a, b, error);
      break;
    case 29:
      r = !APMPLooseEquals(a, b, error);
      break;
    case 18:
      r = APMPCompareValues(b, a, error) == -1;
      break;
    case 19: {
      int c = APMPCompareValues(b, a, error);
      r = c == -1 || c == 0;
      break;
    }
    case 20:
      r = APMPStrictEquals(a, b, error);
      break;
    case 21:
      r = !APMPStrictEquals(a, b, error);
      break;
    case 23:
      r = APMPCompareValues(a, b, error) == -1;
      break;
    case 24: {
      int c = APMPCompareValues(a, b, error);
      r = c == -1 || c == 0;
      break;
    }
    default:
      break;
  }
  return r;
}

[[gnu::noinline]]
APMPRuntimeValue comparison(int op, const APMPRuntimeValueList& args, APMPScope* scope, APMPError& error) {
  if (!requireCount(args, 2, error)) return {};
  APMPRuntimeValue a = eval(args[0], scope, error);
  if (error) return {};
  APMPRuntimeValue b = eval(args[1], scope, error);
  if (error) return {};
  bool r = compareOperands(op, a, b, error);
  if (error) return {};
  return APMPRuntimeValue::boolean(r);
}

[[gnu::noinline]]
APMPRuntimeValue logical(int op, const APMPRuntimeValueList& args, APMPScope* scope, APMPError& error) {
  if (!requireCount(args, op == 28 ? 1 : 2, error)) return {};
  APMPRuntimeValue a = eval(args[0], scope, error);
  if (error) return {};
  bool truth = APMPBooleanValueOrError(a, error);
  if (error) return {};
  if (op == 28) return APMPRuntimeValue::boolean(!truth);
  if ((op == 1) == truth) return eval(args[1], scope, error);
  return a;
}

[[gnu::noinline]]
APMPRuntimeValue fallback(const APMPStatementValue* st, APMPScope* scope, APMPError& error) {
  bool writable;
  APMPRuntimeValue* slot =
      scope->cachedLookup([st] { return std::u16string_view(st->functionName()); }, st->lookupCache(), &writable);
  if (!slot || !slot->isFunction()) return {};
  APMPRuntimeValue f = *slot;  // keeps the function alive while it runs
  return f.asFunction()->invokeWithArguments(st->arguments(), scope, error);
}

APMPRuntimeValue dispatch(const APMPStatementValue* st, APMPScope* scope, APMPError& error) {
  const APMPRuntimeValueList& args = st->arguments();
  switch (st->opcode()) {
    case 0:
    case 10:
    case 25:
    case 26:
    case 27:
    case 32:
    case 33:
    case 34:
    case 35:
    case 37:
      return arithmetic(st->opcode(), args, scope, error);
    case 1:
    case 28:
    case 30:
      return logical(st->opcode(), args, scope, error);
    case 2:
      return methodCall(args, scope, error);
    case 3:
      return assignComputed(args, scope, error);
    case 4:
    case 6:
      if (!requireCount(args, 0, error)) return {};
      return st->opcode() == 4 ? APMPControlValue::breakValue() : APMPControlValue::continueValue();
    case 5:
    case 9:
      return runArray(args, scope, error);
    case 7: {
      APMPRuntimeValueList values = APMPEvaluateArguments(args, scope, error);
      if (error) return {};
      return scope->objectManager()->makeArray(std::move(values), error);
    }
    case 8:
      return makeMapLiteral(args, scope, error);
    case 12:
    case 18:
    case 19:
    case 20:
    case 21:
    case 23:
    case 24:
    case 29:
      return comparison(st->opcode(), args, scope, error);
    case 13:
      return sequence(args, scope, error);
    case 15:
      return readComputedVariable(args, scope, error);
    case 16:
    case 17: {
      APMPRuntimeValue v[2];
      if (!evalExactly(args, 2, scope, error, v)) return {};
      return APMPGetProperty(v[0], v[1], error);
    }
    case 36:
      return returnStatement(args, scope, error);
    case 38:
      return switchStatement(args, scope, error);
    case 39:
      return conditional(args, scope, error);
    case 40: {
      APMPRuntimeValue v;
      if (!evalExactly(args, 1, scope, error, &v)) return {};
      return scope->objectManager()->makeString(
          [&] {
            std::string t = APMPTypeOf(v);
            return std::u16string(t.begin(), t.end());
          }(),
          error);
    }
    case 41:
      return declare(args, scope, error);
    case 42: {
      APMPRuntimeValue out;
      if (!generalLoop(*st, scope, *scope->objectManager(), error, out)) return {};
      return out;
    }
    case 43: {
      APMPRuntimeValue v[3];
      if (!evalExactly(args, 3, scope, error, v)) return {};
      return APMPSetProperty(v[0], v[1], v[2], error);
    }
    case 44:
    case 45:
      if (!args.empty()) {
        APMPEvaluateArguments(args, scope, error);
        if (error) return {};
      }
      return st->opcode() == 44 ? APMPRuntimeValue() : APMPRuntimeValue::null();
    case 46:
      return scope->objectManager()->makeArray(args, error);
    case 47:
      return forIn(args, Binding::kAssign, scope, error);
    case 54:
      return forIn(args, Binding::kConstant, scope, error);
    case 55:
      return forIn(args, Binding::kVariable, scope, error);
    case 50:
    case 51:
      return functionExpression(args, scope, st->opcode() == 50, error);
    case 52:
      return declareConstants(args, scope, error);
    case 53: {
      APMPRef<APMPScope> block = scope->createChildScope();
      return APMPEvaluator::executeStatements(args, block.get(), error);
    }
    case 56:
    case 57:
    case 58:
    case 59:
    case 60:
    case 61:
    case 62:
      return bitwise(st->opcode(), args, scope, error);
    case 63:
      return perIterationLoop(args, scope, error);
    case 64:
      return forOf(args, Binding::kAssign, scope, error);
    case 65:
      return forOf(args, Binding::kConstant, scope, error);
    case 66:
      return forOf(args, Binding::kVariable, scope, error);
    default:
      return fallback(st, scope, error);
  }
}

// Every statement not given a handler of its own below.
bool generic(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager&, APMPError& error,
             APMPRuntimeValue& out) {
  out = dispatch(&st, scope, error);
  return !error;
}

bool readNamedVariable(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                       APMPRuntimeValue& out) {
  return readNamed(st, scope, m, error, out);
}

bool readNamedUncounted(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                        APMPRuntimeValue& out) {
  return readNamed<false>(st, scope, m, error, out);
}

// Writes an assignment's value to the variable its literal name resolves to.
[[gnu::always_inline]] inline bool storeNamed(const APMPStatementValue& st, APMPScope* scope, APMPError& error,
                       const APMPRuntimeValue& value) {
  bool writable;
  APMPRuntimeValue* slot = scope->cachedLookup(LiteralName{st}, st.lookupCache(), &writable);
  if (!slot) {
    error.set(APMPErrorCodeUndeclaredVariable);
    return false;
  }
  if (writable) *slot = value;
  return true;
}

// "3" with a literal name.
bool assignNamedVariable(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                         APMPRuntimeValue& out) {
  if (!m.countInstruction(error)) return false;
  if (!evalInto(st.arguments()[1], scope, m, error, out)) return false;
  return storeNamed(st, scope, error, out);
}

// The arithmetic operators on evaluated operands; numbers are computed in place.
template <int kOp>
[[gnu::always_inline]] inline bool arithmeticOn(const APMPRuntimeValue& a, const APMPRuntimeValue& b, APMPScope* scope, APMPError& error,
                         APMPRuntimeValue& out) {
  double x;
  double y;
  if (a.isNumber() && b.isNumber()) [[likely]] {
    x = a.numberPayload();
    y = b.numberPayload();
  } else {
    if (kOp == 0) {
      out = APMPAdd(a, b, scope, error);
      return !error;
    }
    x = APMPDoubleValueOrError(a, error);
    if (error) return false;
    y = APMPDoubleValueOrError(b, error);
    if (error) return false;
  }
  switch (kOp) {
    case 0:
      out = number(x + y);
      break;
    case 10:
      out = number(x / y);
      break;
    case 25:
      out = number(std::fmod(x, y));
      break;
    case 26:
      out = number(x * y);
      break;
    default:
      out = number(x - y);
      break;
  }
  return true;
}

// Relational and strict-equality operators on evaluated operands: two numbers compare in place;
// every other pair takes the general comparison.
template <int kOp>
[[gnu::always_inline]] inline bool compareOn(const APMPRuntimeValue& a, const APMPRuntimeValue& b, APMPError& error,
                                             bool& r) {
  if (!a.isNumber() || !b.isNumber()) [[unlikely]] {
    r = compareOperands(kOp, a, b, error);
    return !error;
  }
  double x = a.numberPayload();
  double y = b.numberPayload();
  switch (kOp) {
    case 18:
      r = x > y;
      break;
    case 19:
      r = x >= y;
      break;
    case 20:
      r = x == y;
      break;
    case 21:
      r = !(x == y);
      break;
    case 23:
      r = x < y;
      break;
    default:
      r = x <= y;
      break;
  }
  return true;
}

template <int kOp>
[[gnu::always_inline]] inline bool comparisonOn(const APMPRuntimeValue& a, const APMPRuntimeValue& b, APMPError& error,
                                                APMPRuntimeValue& out) {
  bool r;
  if (!compareOn<kOp>(a, b, error, r)) return false;
  out = APMPRuntimeValue::boolean(r);
  return true;
}

// Evaluates a binary operator's two operands, in order.
[[gnu::always_inline]] inline bool evalOperands(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m,
                                                APMPError& error, APMPRuntimeValue& a, APMPRuntimeValue& b) {
  const APMPRuntimeValueList& args = st.arguments();
  return evalInto(args[0], scope, m, error, a) && evalInto(args[1], scope, m, error, b);
}

template <int kOp>
bool binaryArithmetic(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                      APMPRuntimeValue& out) {
  APMPRuntimeValue a;
  APMPRuntimeValue b;
  return evalOperands(st, scope, m, error, a, b) && arithmeticOn<kOp>(a, b, scope, error, out);
}

template <int kOp>
bool numberComparison(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                      APMPRuntimeValue& out) {
  APMPRuntimeValue a;
  APMPRuntimeValue b;
  return evalOperands(st, scope, m, error, a, b) && comparisonOn<kOp>(a, b, error, out);
}

// Leaf operands: a literal (one evaluation) or a variable read by a literal name (two, the
// statement and its name). Evaluating them runs nothing else and cannot fail once their
// evaluations are counted, so an operator whose operands are both leaves counts all of them at
// once and reads them in place. When fewer evaluations are left than that, it takes the
// one-by-one path, which fails at exactly the same evaluation.
int leafCost(const APMPRuntimeValue& v) {
  const APMPStatementValue* st = v.asStatement();
  return st ? 2 : 1;
}

bool isLeaf(const APMPRuntimeValue& v) {
  const APMPStatementValue* st = v.asStatement();
  return !st || st->handler() == readNamedVariable;
}

const APMPRuntimeValue kUndefined;

// Operand n of an operator on leaves, through the statement's binding.
[[gnu::always_inline]] inline const APMPRuntimeValue& leafValue(const APMPStatementBinding& b, int n, APMPScope* scope) {
  const APMPStatementValue* read = b.operandReads[n];
  if (!read) return *b.operandLiterals[n];
  bool writable;
  const APMPRuntimeValue* slot = scope->cachedLookup(LiteralName{*read}, read->lookupCache(), &writable);
  return slot ? *slot : kUndefined;
}

template <int kOp, bool kCounted>
bool leafArithmetic(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                    APMPRuntimeValue& out) {
  if (kCounted && !m.countInstructions(st.fixedCost() - 1)) return binaryArithmetic<kOp>(st, scope, m, error, out);
  return arithmeticOn<kOp>(leafValue(st.binding(), 0, scope), leafValue(st.binding(), 1, scope), scope, error, out);
}

template <int kOp, bool kCounted>
bool leafComparison(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                    APMPRuntimeValue& out) {
  if (kCounted && !m.countInstructions(st.fixedCost() - 1)) return numberComparison<kOp>(st, scope, m, error, out);
  return comparisonOn<kOp>(leafValue(st.binding(), 0, scope), leafValue(st.binding(), 1, scope), error, out);
}

// A comparison on leaves as a condition: its truth without making the boolean value; uncounted.
template <int kOp>
bool leafComparisonTest(const APMPStatementValue& st, APMPScope* scope, APMPError& error, bool& truth) {
  return compareOn<kOp>(leafValue(st.binding(), 0, scope), leafValue(st.binding(), 1, scope), error, truth);
}

// "3" with a literal name assigning arithmetic on two leaves (i = i + 1): the name, the operator
// statement and the operands are counted at once.
template <int kOp, bool kCounted>
bool assignLeafArithmetic(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                          APMPRuntimeValue& out) {
  if (kCounted && !m.countInstructions(st.fixedCost() - 1)) {
    return assignNamedVariable(st, scope, m, error, out);
  }
  if (!arithmeticOn<kOp>(leafValue(st.binding(), 0, scope), leafValue(st.binding(), 1, scope), scope, error, out)) {
    return false;
  }
  return storeNamed(st, scope, error, out);
}

bool undefinedStatement(const APMPStatementValue&, APMPScope*, APMPObjectManager&, APMPError&,
                        APMPRuntimeValue& out) {
  out = APMPRuntimeValue();
  return true;
}

bool nullStatement(const APMPStatementValue&, APMPScope*, APMPObjectManager&, APMPError&, APMPRuntimeValue& out) {
  out = APMPRuntimeValue::null();
  return true;
}

}  // namespace

namespace {

// The handlers of the binary operators, by opcode: general operands, leaf operands, and an
// assignment of the operator on leaves to a literal name; the last two also uncounted.
struct OperatorHandlers {
  APMPStatementHandler general;
  APMPStatementHandler leaves;
  APMPStatementHandler leavesUncounted;
  APMPStatementHandler assignLeaves;
  APMPStatementHandler assignLeavesUncounted;
  APMPStatementTest leavesTest = nullptr;
};

template <int kOp>
constexpr OperatorHandlers arithmeticHandlers() {
  return {binaryArithmetic<kOp>, leafArithmetic<kOp, true>, leafArithmetic<kOp, false>,
          assignLeafArithmetic<kOp, true>, assignLeafArithmetic<kOp, false>};
}

template <int kOp>
constexpr OperatorHandlers comparisonHandlers() {
  return {numberComparison<kOp>, leafComparison<kOp, true>, leafComparison<kOp, false>, nullptr, nullptr,
          leafComparisonTest<kOp>};
}

const OperatorHandlers* operatorHandlers(int opcode) {
  static constexpr OperatorHandlers kAdd = arithmeticHandlers<0>(), kDivide = arithmeticHandlers<10>(),
                                    kRemainder = arithmeticHandlers<25>(), kMultiply = arithmeticHandlers<26>(),
                                    kSubtract = arithmeticHandlers<37>(), kGreater = comparisonHandlers<18>(),
                                    kGreaterOrEqual = comparisonHandlers<19>(), kStrictEqual = comparisonHandlers<20>(),
                                    kStrictNotEqual = comparisonHandlers<21>(), kLess = comparisonHandlers<23>(),
                                    kLessOrEqual = comparisonHandlers<24>();
  switch (opcode) {
    case 0:
      return &kAdd;
    case 10:
      return &kDivide;
    case 25:
      return &kRemainder;
    case 26:
      return &kMultiply;
    case 37:
      return &kSubtract;
    case 18:
      return &kGreater;
    case 19:
      return &kGreaterOrEqual;
    case 20:
      return &kStrictEqual;
    case 21:
      return &kStrictNotEqual;
    case 23:
      return &kLess;
    case 24:
      return &kLessOrEqual;
    default:
      return nullptr;
  }
}

bool hasLeafOperands(const APMPStatementValue& st) {
  const APMPRuntimeValueList& args = st.arguments();
  return args.size() == 2 && isLeaf(args[0]) && isLeaf(args[1]);
}

// A binding of an operator on the leaves of `op` (the statement itself, or the operator it assigns).
APMPStatementBinding leafBinding(const APMPStatementValue& op, APMPStatementHandler handler, int fixedCost,
                                 APMPStatementHandler uncounted) {
  APMPStatementBinding b{handler, fixedCost, uncounted};
  for (int n = 0; n < 2; ++n) {
    const APMPRuntimeValue& operand = op.arguments()[n];
    b.operandReads[n] = operand.asStatement();
    b.operandLiterals[n] = &operand;
  }
  return b;
}

}  // namespace

APMPStatementBinding APMPBindStatement(const APMPStatementValue& st) {
  const APMPRuntimeValueList& args = st.arguments();
  switch (st.opcode()) {
    case 15:
      if (args.size() == 1 && args[0].isString()) return {readNamedVariable, 2, readNamedUncounted};
      break;
    case 3:
      if (args.size() == 2 && args[0].isString()) {
        const APMPStatementValue* value = args[1].asStatement();
        const OperatorHandlers* op = value ? operatorHandlers(value->opcode()) : nullptr;
        // The statement, its name, and the operator statement with its operands.
        if (op && op->assignLeaves && hasLeafOperands(*value)) {
          return leafBinding(*value, op->assignLeaves, 2 + value->fixedCost(), op->assignLeavesUncounted);
        }
        return {assignNamedVariable};
      }
      break;
    case 22:
      return {ifStatementHandler};
    case 42:
      return {generalLoop};
    case 44:
      if (args.empty()) return {undefinedStatement, 1, undefinedStatement};
      break;
    case 45:
      if (args.empty()) return {nullStatement, 1, nullStatement};
      break;
    default:
      if (const OperatorHandlers* op = operatorHandlers(st.opcode()); op && args.size() == 2) {
        if (hasLeafOperands(st)) {
          APMPStatementBinding b =
              leafBinding(st, op->leaves, 1 + leafCost(args[0]) + leafCost(args[1]), op->leavesUncounted);
          b.uncountedTest = op->leavesTest;
          return b;
        }
        return {op->general};
      }
      break;
  }
  return {generic};
}

APMPRuntimeValue APMPEvaluator::evaluateStatement(const APMPRuntimeValue& value, APMPScope* scope, APMPError& error) {
  return eval(value, scope, error);
}

APMPRuntimeValue APMPEvaluator::executeStatements(const APMPRuntimeValueList& statements, APMPScope* scope,
                                                  APMPError& error) {
  APMPObjectManager* m = scope ? scope->objectManager() : nullptr;
  if (!m) {
    if (!statements.empty()) error.set(APMPErrorCodeInstructionLimit);
    return {};
  }
  APMPRuntimeValue out;
  if (!runList(statements, scope, *m, error, out)) return {};
  return out;
}

APMPRuntimeValueList APMPEvaluateArguments(const APMPRuntimeValueList& arguments, APMPScope* scope, APMPError& error) {
  APMPRuntimeValueList values;
  values.reserve(arguments.size());
  APMPObjectManager* m = scope ? scope->objectManager() : nullptr;
  if (!m) {
    if (!arguments.empty()) error.set(APMPErrorCodeInstructionLimit);
    return values;
  }
  for (const APMPRuntimeValue& a : arguments) {
    if (!evalInto(a, scope, *m, error, values.emplace_back())) {
      values.back() = APMPRuntimeValue();
      break;
    }
  }
  return values;
}

bool APMPCheckArgumentCount(const APMPRuntimeValueList& arguments, size_t n, APMPError& error) {
  if (arguments.size() == n) return true;
  error.set(APMPErrorCodeArgumentCount);
  return false;
}

bool APMPCheckMinimumArgumentCount(const APMPRuntimeValueList& arguments, size_t n, APMPError& error) {
  if (arguments.size() >= n) return true;
  error.set(APMPErrorCodeArgumentCount);
  return false;
}

bool APMPCheckMaximumArgumentCount(const APMPRuntimeValueList& arguments, size_t n, APMPError& error) {
  if (arguments.size() <= n) return true;
  error.set(APMPErrorCodeArgumentCount);
  return false;
}

// ---------------------------------------------------------------------------------------------
// Functions and method calls.

APMPRuntimeValue APMPFunctionValue::invokeWithArguments(const APMPRuntimeValueList& arguments, APMPScope* scope,
                                                        APMPError& error) {
  APMPRuntimeValueList values = APMPEvaluateArguments(arguments, scope, error);
  if (error) return {};
  return invokeWithEvaluatedArguments(values, error);
}

APMPRuntimeValue APMPFunctionValue::invokeWithEvaluatedArguments(const APMPRuntimeValueList& values, APMPError& error) {
  // A swept function has neither body nor scope: it behaves as an empty function.
  if (!definingScope_) return {};
  APMPRef<APMPFunctionValue> self(this);  // the body may drop the last other reference
  APMPRef<APMPScope> defining = definingScope_;
  APMPObjectManager* m = defining->objectManager();
  if (!m) {
    error.set(APMPErrorCodeInstructionLimit);
    return {};
  }
  APMPDepthGuard guard(m->callDepth, m->limits().callDepthLimit, error);
  if (!guard.ok()) return {};
  APMPRef<APMPScope> call = defining->createChildScope();
  for (size_t i = 0; i < parameters_.size(); ++i) {
    call->addValue(i < values.size() ? values[i] : APMPRuntimeValue(), parameters_[i]);
  }
  APMPRuntimeValueList body = statements_;  // the body may be swept while it runs
  APMPRuntimeValue r = APMPEvaluator::executeStatements(body, call.get(), error);
  if (error) return {};
  if (APMPControlValue* c = r.asControl()) {
    if (c->type() == APMPControlValue::Type::kReturn) return c->data();
  }
  return r;
}

namespace {

APMPRuntimeValue baseApply(const APMPRuntimeValue& target, std::u16string_view name, APMPScope* scope,
                           APMPError& error) {
  if (name == u"toString") {
    std::u16string text = APMPStringValueOrError(target, error);
    if (error) return {};
    return scope->objectManager()->makeString(std::move(text), error);
  }
  error.set(APMPErrorCodeUnknownMethod);
  return {};
}

// Properties, "hasOwnProperty" and "toString" of maps and functions.
APMPRuntimeValue objectApply(const APMPRuntimeValue& target, APMPObjectValue* object, std::u16string_view name,
                             const APMPRuntimeValueList& arguments, APMPScope* scope, APMPError& error) {
  if (const APMPRuntimeValue* p = object->properties().find(name)) {
    if (!p->isFunction()) {
      error.set(APMPErrorCodeUnknownMethod);
      return {};
    }
    APMPRuntimeValue f = *p;
    return f.asFunction()->invokeWithArguments(arguments, scope, error);
  }
  if (name == u"hasOwnProperty") {
    APMPRuntimeValueList values = APMPEvaluateArguments(arguments, scope, error);
    if (error) return {};
    if (!APMPCheckArgumentCount(values, 1, error)) return {};
    std::u16string key = APMPStringValueOrError(values[0], error);
    if (error) return {};
    return APMPRuntimeValue::boolean(object->properties().hasName(key));
  }
  return baseApply(target, name, scope, error);
}

}  // namespace

APMPRuntimeValue APMPMapValue::applyWithName(std::u16string_view name, const APMPRuntimeValueList& arguments,
                                             APMPScope* scope, APMPError& error) {
  return objectApply(APMPRuntimeValue(this), this, name, arguments, scope, error);
}

APMPRuntimeValue APMPFunctionValue::applyWithName(std::u16string_view name, const APMPRuntimeValueList& arguments,
                                                  APMPScope* scope, APMPError& error) {
  return objectApply(APMPRuntimeValue(this), this, name, arguments, scope, error);
}

APMPRuntimeValue APMPApplyWithName(const APMPRuntimeValue& target, std::u16string_view name,
                                   const APMPRuntimeValueList& arguments, APMPScope* scope, APMPError& error) {
  switch (target.kind()) {
    case Kind::kUndefined:
    case Kind::kNull:
      error.set(APMPErrorCodeMethodOfNullOrUndefined);
      return {};
    case Kind::kString:
      return APMPStringMethod(name, target, arguments, scope, error);
    case Kind::kArray: {
      APMPArrayValue* array = target.asArray();
      if (const APMPRuntimeValue* p = array->properties().find(name)) {
        if (!p->isFunction()) {
          error.set(APMPErrorCodeUnknownMethod);
          return {};
        }
        APMPRuntimeValue f = *p;
        return f.asFunction()->invokeWithArguments(arguments, scope, error);
      }
      return APMPArrayMethod(name, target, arguments, scope, error);
    }
    case Kind::kMap:
      return target.asMap()->applyWithName(name, arguments, scope, error);
    case Kind::kFunction:
      return target.asFunction()->applyWithName(name, arguments, scope, error);
    default:
      return baseApply(target, name, scope, error);
  }
}

// ---------------------------------------------------------------------------------------------
// Properties and +.

APMPRuntimeValue APMPGetProperty(const APMPRuntimeValue& object, const APMPRuntimeValue& key, APMPError& error) {
  switch (object.kind()) {
    case Kind::kArray:
      return object.asArray()->valueForProperty(key, error);
    case Kind::kMap:
    case Kind::kFunction: {
      std::u16string name = APMPStringValueOrError(key, error);
      if (error) return {};
      return static_cast<APMPObjectValue*>(object.object())->properties().valueForName(name);
    }
    case Kind::kString: {
      const std::u16string& text = object.asString()->text();
      std::u16string name = APMPStringValueOrError(key, error);
      if (error) return {};
      if (name == u"length") return APMPRuntimeValue::number(static_cast<double>(text.size()));
      if (APMPIsArrayIndex(key, error)) {
        double d = APMPDoubleValueOrError(key, error);
        if (d < static_cast<double>(text.size())) {
          return APMPMakeString(std::u16string(1, text[static_cast<size_t>(d)]));
        }
      }
      return {};
    }
    default:
      return {};
  }
}

APMPRuntimeValue APMPSetProperty(const APMPRuntimeValue& object, const APMPRuntimeValue& key,
                                 const APMPRuntimeValue& value, APMPError& error) {
  switch (object.kind()) {
    case Kind::kUndefined:
    case Kind::kNull:
      error.set(APMPErrorCodePropertyOfNullOrUndefined);
      return {};
    case Kind::kArray:
      if (!object.asArray()->setValueForProperty(value, key, error)) return {};
      return value;
    case Kind::kMap:
    case Kind::kFunction: {
      std::u16string name = APMPStringValueOrError(key, error);
      if (error) return {};
      static_cast<APMPObjectValue*>(object.object())->setProperty(value, name);
      return value;
    }
    default:
      return value;
  }
}

APMPRuntimeValue APMPAdd(const APMPRuntimeValue& a, const APMPRuntimeValue& b, APMPScope* scope, APMPError& error) {
  if (a.isObjectOrString() || b.isObjectOrString()) {
    std::u16string x = APMPStringValueOrError(a, error);
    if (error) return {};
    std::u16string y = APMPStringValueOrError(b, error);
    if (error) return {};
    if (x.size() + y.size() > kAPMPMaxStringLength) {
      error.set(APMPErrorCodeInstructionLimit);
      return {};
    }
    x += y;
    return scope->objectManager()->makeString(std::move(x), error);
  }
  double x = APMPDoubleValueOrError(a, error);
  if (error) return {};
  double y = APMPDoubleValueOrError(b, error);
  if (error) return {};
  return APMPRuntimeValue::number(x + y);
}

// ---------------------------------------------------------------------------------------------
// Entities.

namespace {

APMPRuntimeValue convertEntity(const APMPBRuntimeEntity& entity, int depth, APMPError& error) {
  if (depth > APMPRuntimeEntityConverter::kMaxEntityDepth) {
    error.set(APMPErrorCodeInstructionLimit);
    return {};
  }
  switch (NANOGetInt32(entity, APMPBRuntimeEntity::kType)) {
    case APMPBRuntimeEntity::kEntityString:
      return APMPMakeString(NANOGetString(entity, APMPBRuntimeEntity::kStringValue).value_or(""));
    case APMPBRuntimeEntity::kEntityNumber:
      return APMPRuntimeValue::number(NANOHasField(entity, APMPBRuntimeEntity::kNumberValue)
                                          ? NANOGetDouble(entity, APMPBRuntimeEntity::kNumberValue)
                                          : std::numeric_limits<double>::quiet_NaN());
    case APMPBRuntimeEntity::kEntityBoolean:
      return APMPRuntimeValue::boolean(NANOGetBool(entity, APMPBRuntimeEntity::kBooleanValue));
    case APMPBRuntimeEntity::kEntityStatement: {
      std::optional<std::string> name = NANOGetString(entity, APMPBRuntimeEntity::kFunctionName);
      if (!name) {
        error.set(APMPErrorCodeMissingStatementName);
        return {};
      }
      APMPRuntimeValueList arguments;
      for (const auto& child : NANOGetArray<std::shared_ptr<APMPBRuntimeEntity>>(entity, APMPBRuntimeEntity::kValue)) {
        arguments.push_back(convertEntity(*child, depth + 1, error));
        if (error) return {};
      }
      return APMPRuntimeValue(new APMPStatementValue(platform::utf8ToUTF16(*name), std::move(arguments)));
    }
    default:
      error.set(APMPErrorCodeUnknownEntityType);
      return {};
  }
}

}  // namespace

APMPRuntimeValue APMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(const APMPBRuntimeEntity& entity,
                                                                           APMPError& error) {
  return convertEntity(entity, 0, error);
}
