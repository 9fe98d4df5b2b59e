/*
 * Builds a table that maps each opcode to its reference handler and offers the entry points used
 * by the rest of the runtime. Every entry point needs the scope's object manager, because
 * evaluation counts its work against that manager's budget. Argument helpers evaluate lists in
 * order and stop at the first failure, and the count checks report an argument-count error.
 */
#include "measurement/script/APMPEvaluator.h"

#include "measurement/script/APMPError.h"
#include "measurement/script/APMPEvaluatorCore.h"
#include "measurement/script/APMPObjectManager.h"
#include "measurement/script/APMPRuntimeValue.h"
#include "measurement/script/APMPScope.h"
#include "measurement/script/APMPStatementValue.h"

namespace apmp_eval {

namespace {

// The reference handler of every opcode, and of statements without one (a call by name).
struct ReferenceTable {
  // Each opcode takes the first handler found, trying the operator, then control flow, then call
  // or variable. An opcode none of them claim falls back to a call by name, so no slot is ever
  // null.
  APMPStatementHandler handlers[kAPMPOpcodeCount] = {};
  ReferenceTable() {
    for (int op = 0; op < kAPMPOpcodeCount; ++op) {
      const APMPOpcode opcode = static_cast<APMPOpcode>(op);
      APMPStatementHandler h = referenceOperator(opcode);
      if (!h) h = referenceControlFlow(opcode);
      if (!h) h = referenceCallOrVariable(opcode);
      handlers[op] = h ? h : callByName;
    }
  }
};

const ReferenceTable& referenceTable() {
  // The table is built once, on first use, and the static initialization is thread-safe.
  static const ReferenceTable table;
  return table;
}

}  // namespace

APMPStatementHandler referenceHandler(APMPOpcode opcode) {
  // kNone skips the table entirely and always calls by name.
  if (opcode == APMPOpcode::kNone) return callByName;
  return referenceTable().handlers[static_cast<int>(opcode)];
}

bool evalExactly(const APMPRuntimeValueList& args, size_t n, APMPScope* scope, APMPObjectManager& m,
                 APMPError& error, APMPRuntimeValue* out) {
  if (args.size() != n) {
    // A wrong count still evaluates every argument, so that argument effects happen. Because the
    // first error wins, an error from an argument is reported instead of the count error.
    APMPEvaluateArguments(args, scope, error);
    if (!error) error.set(APMPErrorCodeArgumentCount);
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    // Each value goes straight into the caller's out array, which must hold at least n entries.
    // Evaluation stops at the first argument that fails.
    if (!evalInto(args[i], scope, m, error, out[i])) return false;
  }
  return true;
}

}  // namespace apmp_eval

APMPStatementBinding APMPBindStatement(const APMPStatementValue& st) {
  APMPStatementBinding binding = apmp_eval::bindOperator(st);
  // A binding that has no counted handler after trying the operator falls back to the variable
  // binder, and then to the reference handler, which always supplies one.
  if (!binding.counted) binding = apmp_eval::bindVariable(st);
  if (!binding.counted) binding.counted = apmp_eval::referenceHandler(st.opcode());
  return binding;
}

APMPRuntimeValue APMPEvaluator::evaluateStatement(const APMPRuntimeValue& value, APMPScope* scope, APMPError& error) {
  APMPObjectManager* m = scope ? scope->objectManager() : nullptr;
  if (!m) {
    // Without a manager there is no budget to count against: refuse rather than run unbounded.
    error.set(APMPErrorCodeInstructionLimit);
    return {};
  }
  return apmp_eval::eval(value, scope, *m, error);
}

APMPRuntimeValue APMPEvaluator::executeStatements(const APMPRuntimeValueList& statements, APMPScope* scope,
                                                  APMPError& error) {
  APMPObjectManager* m = scope ? scope->objectManager() : nullptr;
  if (!m) {
    // An empty list succeeds even without a manager, since there is nothing to count.
    if (!statements.empty()) error.set(APMPErrorCodeInstructionLimit);
    return {};
  }
  APMPRuntimeValue out;
  // A failing run gives an empty value rather than the partial result.
  if (!apmp_eval::runList(statements, scope, *m, error, out)) return {};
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
    // A failing argument leaves its slot empty and ends the list there, so the result holds the
    // values evaluated before it plus one empty slot.
    if (!apmp_eval::evalInto(a, scope, *m, error, values.emplace_back())) {
      values.back() = APMPRuntimeValue();
      break;
    }
  }
  return values;
}

// These three checks only compare the count and set the argument-count error. They evaluate
// nothing.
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
