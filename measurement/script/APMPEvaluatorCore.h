// The evaluation core that the evaluator's parts share (operators, control flow, calls and
// properties, variables): evaluating one value, running statement lists and loop bodies, and the
// argument helpers. Not part of the runtime's interface: only the evaluator's own files include it.
//
// Every evaluation counts one instruction against the run's budget; a statement also takes one
// level of evaluation depth and runs the handler its binding chooses (APMPStatementBinding), or,
// when the manager does not bind statements, the reference handler of its opcode. Results go to an
// out value and success is the return value, so a failure needs no look at the error slot.
#ifndef MEASUREMENT_SCRIPT_APMPEVALUATORCORE_H_
#define MEASUREMENT_SCRIPT_APMPEVALUATORCORE_H_

#include <string_view>

#include "measurement/script/APMPControlValue.h"
#include "measurement/script/APMPError.h"
#include "measurement/script/APMPObjectManager.h"
#include "measurement/script/APMPRuntimeValue.h"
#include "measurement/script/APMPScope.h"
#include "measurement/script/APMPStatementValue.h"
#include "measurement/script/APMPStringValue.h"

namespace apmp_eval {

// The reference handler of a statement: its opcode's, or the call of a function by name.
APMPStatementHandler referenceHandler(APMPOpcode opcode);

inline bool evalInto(const APMPRuntimeValue& v, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                     APMPRuntimeValue& out);

// Runs a statement by the one rule of its binding (see APMPStatementBinding).
[[gnu::always_inline]] inline bool runStatement(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m,
                                                APMPError& error, APMPRuntimeValue& out) {
  const APMPStatementBinding& binding = st.binding();
  if (binding.fixedCost && m.evaluationDepth + binding.fixedDepth <= m.fixedDepthLimit() &&
      m.countInstructions(binding.fixedCost)) {
    return binding.fixed(st, scope, m, error, out);
  }
  const APMPStatementHandler handler = m.bindsStatements() ? binding.counted : referenceHandler(st.opcode());
  if (!m.countInstruction(error)) return false;
  if (++m.evaluationDepth > m.limits().evaluationDepthLimit) [[unlikely]] {
    --m.evaluationDepth;
    error.set(APMPErrorCodeInstructionLimit);
    return false;
  }
  bool ok = handler(st, scope, m, error, out);
  --m.evaluationDepth;
  return ok;
}

// Evaluates one value: a statement runs, any other value is itself (one evaluation).
[[gnu::always_inline]] inline bool evalInto(const APMPRuntimeValue& v, APMPScope* scope, APMPObjectManager& m,
                                            APMPError& error, APMPRuntimeValue& out) {
  if (const APMPStatementValue* st = v.asStatement()) return runStatement(*st, scope, m, error, out);
  if (!m.countInstruction(error)) return false;
  out = v;
  return true;
}

// Runs a statement list: stops at the first failure or control marker (the result); otherwise the
// last result, undefined for an empty list.
inline bool runList(const APMPRuntimeValueList& statements, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                    APMPRuntimeValue& out) {
  out = APMPRuntimeValue();
  for (const APMPRuntimeValue& s : statements) {
    if (!evalInto(s, scope, m, error, out)) return false;
    if (out.isControl()) return true;
  }
  return true;
}

// The value-returning form: undefined on failure.
inline APMPRuntimeValue eval(const APMPRuntimeValue& v, APMPScope* scope, APMPObjectManager& m, APMPError& error) {
  APMPRuntimeValue out;
  if (!evalInto(v, scope, m, error, out)) return {};
  return out;
}

// Evaluates every argument; true when there are exactly n of them (stored in out), else error 9
// after evaluating them all.
bool evalExactly(const APMPRuntimeValueList& args, size_t n, APMPScope* scope, APMPObjectManager& m,
                 APMPError& error, APMPRuntimeValue* out);

inline bool requireCount(const APMPRuntimeValueList& args, size_t n, APMPError& error) {
  if (args.size() == n) return true;
  error.set(APMPErrorCodeArgumentCount);
  return false;
}

// The truth of a value (a condition, evaluated here); false when either step failed.
inline bool evalCondition(const APMPRuntimeValue& condition, APMPScope* scope, APMPObjectManager& m,
                          APMPError& error, bool& truth) {
  if (condition.isBoolean()) {  // a literal: one evaluation, and its own truth
    if (!m.countInstruction(error)) return false;
    truth = condition.booleanPayload();
    return true;
  }
  APMPRuntimeValue v;
  if (!evalInto(condition, scope, m, error, v)) return false;
  truth = v.isBoolean() ? v.booleanPayload() : APMPBooleanValueOrError(v, error);
  return !error;
}

// How a loop body ended.
enum class BodyOutcome { kGoOn, kBreak, kReturn, kFailed };

// Runs a loop body; a return marker that ends the loop goes to `result`.
inline BodyOutcome runBody(const APMPRuntimeValueList& body, APMPScope* scope, APMPObjectManager& m,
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

// The name a statement with a literal name argument reads or assigns (its first argument, a
// string: such handlers are bound only then), asked for only when its lookup cache cannot answer.
struct LiteralName {
  const APMPStatementValue& st;
  std::u16string_view operator()() const { return st.arguments()[0].asString()->text(); }
};

// Writes an assignment's value to the variable its literal name resolves to; error 2 when no
// scope declares it. A constant keeps its value.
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

// True for a read ("15") whose name is a literal other than the reserved counter name.
bool isNamedRead(const APMPStatementValue& st);
// The evaluations of a leaf operand: 1 for a literal, 2 for a named read (the statement and its
// name); 0 for anything else.
inline int leafCost(const APMPRuntimeValue& operand) {
  const APMPStatementValue* st = operand.asStatement();
  if (!st) return 1;
  return isNamedRead(*st) ? 2 : 0;
}

// The reference handlers of each part of the evaluator, by opcode (null for opcodes of other
// parts).
APMPStatementHandler referenceOperator(APMPOpcode opcode);
APMPStatementHandler referenceControlFlow(APMPOpcode opcode);
APMPStatementHandler referenceCallOrVariable(APMPOpcode opcode);
// The call of the function a variable named like the statement holds (statements without opcode).
bool callByName(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                APMPRuntimeValue& out);

// The bindings each part offers APMPBindStatement; an empty binding (no counted handler) when the
// statement has none of its shapes.
APMPStatementBinding bindOperator(const APMPStatementValue& st);
// A "3" with a literal name assigning an operator on leaves: fixed handler and cost only.
APMPStatementBinding bindAssignmentOfOperator(const APMPStatementValue& st);
APMPStatementBinding bindVariable(const APMPStatementValue& st);

}  // namespace apmp_eval

#endif  // MEASUREMENT_SCRIPT_APMPEVALUATORCORE_H_
