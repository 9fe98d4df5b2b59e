/*
 * Implements closure calls and the collector hooks for closures. A call evaluates its arguments in
 * the caller's scope. invokeWithEvaluatedArguments then checks the depth and work limits, binds
 * each parameter in a fresh child of the defining scope and runs the shared body there.
 * markChildren keeps the defining scope reachable. After clearContents a call finds no defining
 * scope, does nothing and yields undefined.
 */
#include "measurement/script/APMPFunctionValue.h"

#include "measurement/script/APMPControlValue.h"
#include "measurement/script/APMPDepthGuard.h"
#include "measurement/script/APMPError.h"
#include "measurement/script/APMPEvaluator.h"
#include "measurement/script/APMPHeapObject.h"
#include "measurement/script/APMPObjectManager.h"
#include "measurement/script/APMPRuntimeLimits.h"
#include "measurement/script/APMPObjectValue.h"
#include "measurement/script/APMPRef.h"
#include "measurement/script/APMPRuntimeValue.h"
#include "measurement/script/APMPScope.h"

APMPFunctionValue::APMPFunctionValue(std::u16string functionName, std::vector<std::u16string> parameterNames,
                                     APMPRuntimeValueList statements, APMPScope* definingScope)
    : APMPObjectValue(APMPRuntimeValue::Kind::kFunction),
      functionName_(std::move(functionName)),
      parameters_(std::move(parameterNames)),
      statements_(std::make_shared<const APMPRuntimeValueList>(std::move(statements))),
      definingScope_(definingScope) {}

APMPFunctionValue::~APMPFunctionValue() = default;

void APMPFunctionValue::markChildren(std::vector<APMPHeapObject*>& worklist) {
  APMPObjectValue::markChildren(worklist);
  // A null scope, left by clearContents, is skipped.
  if (definingScope_) worklist.push_back(definingScope_.get());
}

void APMPFunctionValue::clearContents() {
  APMPObjectValue::clearContents();
  // Replaced with an empty list rather than reset to null, so statements() can still dereference
  // it.
  statements_ = std::make_shared<const APMPRuntimeValueList>();
  definingScope_ = APMPRef<APMPScope>();
}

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
  // Held locally as well, so the scope the call hangs from stays alive if the body clears this
  // function and drops definingScope_.
  APMPRef<APMPScope> defining = definingScope_;
  APMPObjectManager* m = defining->objectManager();
  // A defining scope without a manager cannot count work, so the call stops with the
  // instruction-limit error before anything runs.
  if (!m) {
    error.set(APMPErrorCodeInstructionLimit);
    return {};
  }
  // Once callDepthLimit is passed, the guard sets error, ok() is false and the body never runs.
  APMPDepthGuard guard(m->callDepth, m->limits().callDepthLimit, error);
  if (!guard.ok()) return {};
  // One work unit per declared parameter, charged before the call scope is made.
  if (!m->countWork(static_cast<int64_t>(parameters_.size()), error)) return {};
  APMPRef<APMPScope> call = defining->createChildScope();
  // Missing arguments bind undefined and extra ones are ignored: a function with parameters (a, b)
  // called with one value gets b undefined.
  for (size_t i = 0; i < parameters_.size(); ++i) {
    call->addValue(i < values.size() ? values[i] : APMPRuntimeValue(), parameters_[i]);
  }
  // A local copy of the shared pointer keeps the body alive even if the body's own code causes
  // clearContents to replace statements_.
  std::shared_ptr<const APMPRuntimeValueList> body = statements_;
  APMPRuntimeValue r = APMPEvaluator::executeStatements(*body, call.get(), error);
  if (error) return {};
  // A return marker is unwrapped into its data. Any other value, other control markers included,
  // is returned unchanged.
  if (APMPControlValue* c = r.asControl()) {
    if (c->type() == APMPControlValue::Type::kReturn) return c->data();
  }
  return r;
}

APMPRuntimeValue APMPFunctionValue::applyWithName(std::u16string_view name, const APMPRuntimeValueList& arguments,
                                                  APMPScope* scope, APMPError& error) {
  // Method calls on a function go to the shared object-method dispatch, with this function as the
  // receiver.
  return APMPApplyObjectMethod(APMPRuntimeValue(this), name, arguments, scope, error);
}
