// Control flow: break, continue and return; statement arrays ("5", "9", "46") and blocks ("53");
// if, switch, the conditional expression and sequences; function declarations and expressions;
// and the loops ("42", "63", for-in and for-of).
//
// These handlers receive their arguments unevaluated and evaluate what they need when they need
// it. A statement array's elements are copied out before they run (a unit of work each), so that a
// body that changes the array does not change the run.
#include <cstdint>
#include <string>
#include <vector>

#include "measurement/script/APMPArrayValue.h"
#include "measurement/script/APMPControlValue.h"
#include "measurement/script/APMPError.h"
#include "measurement/script/APMPEvaluator.h"
#include "measurement/script/APMPEvaluatorCore.h"
#include "measurement/script/APMPFunctionValue.h"
#include "measurement/script/APMPMapValue.h"
#include "measurement/script/APMPObjectManager.h"
#include "measurement/script/APMPRef.h"
#include "measurement/script/APMPRuntimeLimits.h"
#include "measurement/script/APMPRuntimeValue.h"
#include "measurement/script/APMPScope.h"
#include "measurement/script/APMPStatementValue.h"
#include "measurement/script/APMPStringValue.h"

namespace apmp_eval {
namespace {

// The elements of an evaluated statement array (holes as undefined); error 10 when the value is
// not an array.
bool statementsOf(const APMPRuntimeValue& value, APMPObjectManager& m, APMPError& error,
                  APMPRuntimeValueList& statements) {
  APMPArrayValue* array = value.asArray();
  if (!array) {
    error.set(APMPErrorCodeArgumentType);
    return false;
  }
  if (!m.countWork(static_cast<int64_t>(array->count()), error)) return false;
  statements = array->allElements();
  return true;
}

// Names from an evaluated array of values (their string conversions).
bool namesOf(const APMPRuntimeValue& value, APMPObjectManager& m, APMPError& error,
             std::vector<std::u16string>& names) {
  APMPRuntimeValueList items;
  if (!statementsOf(value, m, error, items)) return false;
  names.reserve(items.size());
  for (const APMPRuntimeValue& item : items) {
    names.push_back(APMPStringValueOrError(item, m, error));
    if (error) return false;
  }
  return true;
}

// "4" and "6".
bool breakOrContinue(const APMPStatementValue& st, APMPScope*, APMPObjectManager&, APMPError& error,
                     APMPRuntimeValue& out) {
  if (!requireCount(st.arguments(), 0, error)) return false;
  out = st.opcode() == APMPOpcode::kBreak ? APMPControlValue::breakValue() : APMPControlValue::continueValue();
  return true;
}

// "36": a return marker carrying the value, or undefined.
bool returnStatement(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager&, APMPError& error,
                     APMPRuntimeValue& out) {
  if (st.arguments().size() > 1) {
    error.set(APMPErrorCodeArgumentCount);
    return false;
  }
  APMPRuntimeValueList values = APMPEvaluateArguments(st.arguments(), scope, error);
  if (error) return false;
  out = APMPControlValue::returnValueWithData(values.empty() ? APMPRuntimeValue() : values[0]);
  return true;
}

// "5" and "9": runs an evaluated statement array in the current scope.
bool runStatementArray(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                       APMPRuntimeValue& out) {
  APMPRuntimeValue v;
  if (!evalExactly(st.arguments(), 1, scope, m, error, &v)) return false;
  APMPRuntimeValueList statements;
  return statementsOf(v, m, error, statements) && runList(statements, scope, m, error, out);
}

// "46": the unevaluated arguments, packed in a new array.
bool statementArray(const APMPStatementValue& st, APMPScope*, APMPObjectManager& m, APMPError& error,
                    APMPRuntimeValue& out) {
  out = m.makeArray(st.arguments(), error);
  return !error;
}

// "53": the arguments as a statement list in a new child scope.
bool block(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
           APMPRuntimeValue& out) {
  APMPRef<APMPScope> child = scope->createChildScope();
  return runList(st.arguments(), child.get(), m, error, out);
}

// "13": every argument in order; a control marker among them is error 10.
bool sequence(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
              APMPRuntimeValue& out) {
  if (st.arguments().empty()) {
    error.set(APMPErrorCodeArgumentCount);
    return false;
  }
  for (const APMPRuntimeValue& a : st.arguments()) {
    if (!evalInto(a, scope, m, error, out)) return false;
    if (out.isControl()) {
      error.set(APMPErrorCodeArgumentType);
      return false;
    }
  }
  return true;
}

// "22": condition, then-branch, optional else-branch. A branch that evaluates to an array runs as a
// statement list in the current scope.
bool ifStatement(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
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
  APMPRuntimeValue value;
  if (!evalInto(args[branch], scope, m, error, value)) return false;
  if (!value.isArray()) {
    out = std::move(value);
    return true;
  }
  APMPRuntimeValueList statements;
  return statementsOf(value, m, error, statements) && runList(statements, scope, m, error, out);
}

// "39": only the branch the condition chooses is evaluated; arrays are values here.
bool conditional(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                 APMPRuntimeValue& out) {
  const APMPRuntimeValueList& args = st.arguments();
  if (!requireCount(args, 3, error)) return false;
  bool truth;
  if (!evalCondition(args[0], scope, m, error, truth)) return false;
  return evalInto(args[truth ? 1 : 2], scope, m, error, out);
}

// "38": discriminant, case array, body array (one more body than cases: the default).
bool switchStatement(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                     APMPRuntimeValue& out) {
  APMPRuntimeValue v[3];
  if (!evalExactly(st.arguments(), 3, scope, m, error, v)) return false;
  if (!v[1].isArray() || !v[2].isArray()) {
    error.set(APMPErrorCodeArgumentCount);
    return false;
  }
  APMPRuntimeValueList cases;
  APMPRuntimeValueList bodies;
  if (!statementsOf(v[1], m, error, cases) || !statementsOf(v[2], m, error, bodies)) return false;
  out = APMPRuntimeValue();
  // Runs body i: true when the switch goes on; a break ends it with undefined, another marker with
  // the marker.
  auto runBodyAt = [&](size_t i, bool* stop) {
    APMPRuntimeValue r;
    if (!evalInto(bodies[i], scope, m, error, r)) return false;
    if (APMPControlValue* c = r.asControl()) {
      *stop = true;
      if (c->type() != APMPControlValue::Type::kBreak) out = std::move(r);
    }
    return true;
  };
  bool matched = false;
  bool stop = false;
  for (size_t i = 0; i < cases.size(); ++i) {
    if (!matched) {
      APMPRuntimeValue c;
      if (!evalInto(cases[i], scope, m, error, c)) return false;
      matched = APMPStrictEquals(v[0], c, m, error);
      if (error) return false;
      if (!matched) continue;
    }
    // A switch with fewer bodies than cases is malformed.
    if (i >= bodies.size()) {
      error.set(APMPErrorCodeArgumentCount);
      return false;
    }
    if (!runBodyAt(i, &stop)) return false;
    if (stop) return true;
  }
  if (bodies.size() == cases.size() + 1 && !runBodyAt(cases.size(), &stop)) return false;
  return true;
}

// "50" and "51": name (unevaluated), parameter array, body statements.
bool functionExpression(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                        APMPRuntimeValue& out) {
  const APMPRuntimeValueList& args = st.arguments();
  if (args.size() < 2) {
    error.set(APMPErrorCodeArgumentCount);
    return false;
  }
  std::u16string name = APMPStringValueOrError(args[0], m, error);
  if (error) return false;
  APMPRuntimeValue params;
  if (!evalInto(args[1], scope, m, error, params)) return false;
  std::vector<std::u16string> names;
  if (!namesOf(params, m, error, names)) return false;
  APMPRuntimeValueList body(args.begin() + 2, args.end());
  out = m.makeFunction(name, std::move(names), std::move(body), scope);
  if (st.opcode() == APMPOpcode::kFunctionDeclaration) scope->setValue(out, name);
  return true;
}

// Whether a body's outcome ends its loop; *ok tells the loop's own result then (false when the
// body failed; after a break or return `out` holds undefined or the return marker).
bool loopEnds(BodyOutcome outcome, bool* ok) {
  *ok = outcome != BodyOutcome::kFailed;
  return outcome != BodyOutcome::kGoOn;
}

// "42": condition, update, first-run flag, body; everything in the current scope.
bool generalLoop(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                 APMPRuntimeValue& out) {
  const APMPRuntimeValueList& args = st.arguments();
  if (!requireCount(args, 4, error)) return false;
  bool go;
  if (!evalCondition(args[2], scope, m, error, go)) return false;
  APMPRuntimeValue bodyValue;
  if (!evalInto(args[3], scope, m, error, bodyValue)) return false;
  APMPRuntimeValueList body;
  if (!statementsOf(bodyValue, m, error, body)) return false;
  out = APMPRuntimeValue();
  bool ok;
  // With the first-run flag, the body runs once before the first test.
  if (go && loopEnds(runBody(body, scope, m, error, out), &ok)) return ok;
  APMPRuntimeValue scratch;
  while (true) {
    if (!evalCondition(args[0], scope, m, error, go)) return false;
    if (!go) return true;
    if (loopEnds(runBody(body, scope, m, error, out), &ok)) return ok;
    if (!evalInto(args[1], scope, m, error, scratch)) return false;
  }
}

// "63": name array, condition, update, body; each iteration runs in a new scope holding copies of
// the named variables.
bool perIterationLoop(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                      APMPRuntimeValue& out) {
  const APMPRuntimeValueList& args = st.arguments();
  if (!requireCount(args, 4, error)) return false;
  APMPRuntimeValue namesValue;
  if (!evalInto(args[0], scope, m, error, namesValue)) return false;
  if (!namesValue.isArray()) {
    error.set(APMPErrorCodeArgumentType);
    return false;
  }
  APMPRuntimeValue bodyValue;
  if (!evalInto(args[3], scope, m, error, bodyValue)) return false;
  APMPRuntimeValueList body;
  std::vector<std::u16string> names;
  if (!statementsOf(bodyValue, m, error, body) || !namesOf(namesValue, m, error, names)) return false;
  APMPRef<APMPScope> iteration = scope->createChildScope();
  for (const auto& n : names) iteration->addValue(scope->valueForName(n), n);
  out = APMPRuntimeValue();
  APMPRuntimeValue scratch;
  bool ok;
  while (true) {
    bool go;
    if (!evalCondition(args[1], iteration.get(), m, error, go)) return false;
    if (!go) return true;
    if (loopEnds(runBody(body, iteration.get(), m, error, out), &ok)) return ok;
    if (!m.countWork(static_cast<int64_t>(names.size()), error)) return false;
    APMPRef<APMPScope> next = scope->createChildScope();
    for (const auto& n : names) next->addValue(iteration->valueForName(n), n);
    iteration = next;
    if (!evalInto(args[2], iteration.get(), m, error, scratch)) return false;
  }
}

enum class Binding { kAssign, kConstant, kVariable };

Binding bindingOf(APMPOpcode opcode) {
  switch (opcode) {
    case APMPOpcode::kForInAssign:
    case APMPOpcode::kForOfAssign:
      return Binding::kAssign;
    case APMPOpcode::kForInConstant:
    case APMPOpcode::kForOfConstant:
      return Binding::kConstant;
    default:
      return Binding::kVariable;
  }
}

// Makes the item of iteration i (the items are fixed before the first iteration); false with
// `error` set when it cannot be made.
using ItemMaker = bool (*)(const void* source, size_t i, APMPObjectManager& m, APMPError& error,
                           APMPRuntimeValue& item);

// The body of a for-in or for-of loop once per item, the variable bound as the opcode says. Each
// item is made when its iteration comes, and each iteration costs an evaluation before anything is
// made for it, so a loop over a long string or array ends with the budget error (18) however
// little its body does.
bool iterate(APMPOpcode opcode, const std::u16string& name, size_t count, const void* source, ItemMaker makeItem,
             const APMPRuntimeValue& bodyValue, APMPScope* scope, APMPObjectManager& m, APMPError& error,
             APMPRuntimeValue& out) {
  APMPRuntimeValueList body;
  if (!statementsOf(bodyValue, m, error, body)) return false;
  const Binding binding = bindingOf(opcode);
  out = APMPRuntimeValue();
  bool ok;
  APMPRuntimeValue item;
  for (size_t i = 0; i < count; ++i) {
    if (!m.countInstruction(error) || !makeItem(source, i, m, error, item)) return false;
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
    if (loopEnds(runBody(body, runScope.get(), m, error, out), &ok)) return ok;
  }
  return true;
}

// The keys of a for-in loop, fixed before its first iteration: the property names, then the
// positions of a string's units (0 to unitCount - 1) or of an array's present slots, as decimal
// texts.
struct ForInKeys {
  std::vector<std::u16string> names;
  size_t unitCount = 0;
  std::vector<uint32_t> positions;
  size_t count() const { return names.size() + unitCount + positions.size(); }
};

bool forInKey(const void* source, size_t i, APMPObjectManager& m, APMPError& error, APMPRuntimeValue& item) {
  const auto& keys = *static_cast<const ForInKeys*>(source);
  if (i < keys.names.size()) {
    item = m.makeString(keys.names[i], error);
    return !error;
  }
  i -= keys.names.size();
  const size_t position = i < keys.unitCount ? i : keys.positions[i - keys.unitCount];
  item = m.makeString(APMPNumberToString(static_cast<double>(position)), error);
  return !error;
}

// "47", "54", "55": the keys of a string, array, map or function (none for other values).
bool forIn(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
           APMPRuntimeValue& out) {
  APMPRuntimeValue v[3];
  if (!evalExactly(st.arguments(), 3, scope, m, error, v)) return false;
  std::u16string name = APMPStringValueOrError(v[0], m, error);
  if (error) return false;
  ForInKeys keys;
  if (APMPStringValue* s = v[1].asString()) {
    keys.unitCount = s->text().size();
  } else if (APMPObjectValue* object = v[1].isArray() || v[1].isMap() || v[1].isFunction()
                                           ? static_cast<APMPObjectValue*>(v[1].object())
                                           : nullptr) {
    const APMPArrayValue* array = v[1].asArray();
    size_t count = object->properties().size() + (array ? array->count() : 0);
    if (!m.countWork(static_cast<int64_t>(count) * kAPMPElementWork, error)) return false;
    keys.names = object->properties().allNames();
    if (array) {
      const APMPRuntimeValueList& slots = array->elements();
      for (size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i].isHole()) keys.positions.push_back(static_cast<uint32_t>(i));
      }
    }
  }
  return iterate(st.opcode(), name, keys.count(), &keys, forInKey, v[2], scope, m, error, out);
}

bool forOfUnit(const void* source, size_t i, APMPObjectManager& m, APMPError& error, APMPRuntimeValue& item) {
  item = m.makeString(std::u16string(1, (*static_cast<const std::u16string*>(source))[i]), error);
  return !error;
}

bool forOfElement(const void* source, size_t i, APMPObjectManager&, APMPError&, APMPRuntimeValue& item) {
  item = (*static_cast<const APMPRuntimeValueList*>(source))[i];
  return true;
}

// "64", "65", "66": the units of a string or the elements of an array; anything else is error 16.
bool forOf(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
           APMPRuntimeValue& out) {
  APMPRuntimeValue v[3];
  if (!evalExactly(st.arguments(), 3, scope, m, error, v)) return false;
  std::u16string name = APMPStringValueOrError(v[0], m, error);
  if (error) return false;
  if (APMPStringValue* s = v[1].asString()) {
    // The string value is immutable and held by v[1] for the whole loop.
    return iterate(st.opcode(), name, s->text().size(), &s->text(), forOfUnit, v[2], scope, m, error, out);
  }
  if (APMPArrayValue* a = v[1].asArray()) {
    if (!m.countWork(static_cast<int64_t>(a->count()) * kAPMPElementWork, error)) return false;
    const APMPRuntimeValueList items = a->allElements();
    return iterate(st.opcode(), name, items.size(), &items, forOfElement, v[2], scope, m, error, out);
  }
  error.set(APMPErrorCodeNotIterable);
  return false;
}

}  // namespace

APMPStatementHandler referenceControlFlow(APMPOpcode opcode) {
  switch (opcode) {
    case APMPOpcode::kBreak:
    case APMPOpcode::kContinue:
      return breakOrContinue;
    case APMPOpcode::kRunStatementArray:
    case APMPOpcode::kRunStatementArrayToo:
      return runStatementArray;
    case APMPOpcode::kSequence:
      return sequence;
    case APMPOpcode::kIf:
      return ifStatement;
    case APMPOpcode::kReturn:
      return returnStatement;
    case APMPOpcode::kSwitch:
      return switchStatement;
    case APMPOpcode::kConditional:
      return conditional;
    case APMPOpcode::kLoop:
      return generalLoop;
    case APMPOpcode::kStatementArray:
      return statementArray;
    case APMPOpcode::kForInAssign:
    case APMPOpcode::kForInConstant:
    case APMPOpcode::kForInVariable:
      return forIn;
    case APMPOpcode::kFunctionDeclaration:
    case APMPOpcode::kFunctionExpression:
      return functionExpression;
    case APMPOpcode::kBlock:
      return block;
    case APMPOpcode::kPerIterationLoop:
      return perIterationLoop;
    case APMPOpcode::kForOfAssign:
    case APMPOpcode::kForOfConstant:
    case APMPOpcode::kForOfVariable:
      return forOf;
    default:
      return nullptr;
  }
}

}  // namespace apmp_eval
