// Calls, properties and variables: method calls ("2"), calls by name (statements without opcode),
// function invocation, property reads and writes ("16", "17", "43"), variable reads, assignments
// and declarations ("15", "3", "41", "52"), and the literals that make values ("7", "8", "40",
// "44", "45").
//
// Reads and assignments whose name is a literal are bound to handlers that resolve the name
// through the statement's lookup cache; the reference handlers search the scope chain each time.
// The reserved counter name reads as the evaluation count and ignores assignment.
#include <string>

#include "measurement/script/APMPArrayValue.h"
#include "measurement/script/APMPControlValue.h"
#include "measurement/script/APMPDepthGuard.h"
#include "measurement/script/APMPError.h"
#include "measurement/script/APMPEvaluator.h"
#include "measurement/script/APMPEvaluatorCore.h"
#include "measurement/script/APMPFunctionValue.h"
#include "measurement/script/APMPMapValue.h"
#include "measurement/script/APMPMethods.h"
#include "measurement/script/APMPObjectManager.h"
#include "measurement/script/APMPObjectValue.h"
#include "measurement/script/APMPRef.h"
#include "measurement/script/APMPRuntimeLimits.h"
#include "measurement/script/APMPRuntimeValue.h"
#include "measurement/script/APMPScope.h"
#include "measurement/script/APMPStatementValue.h"
#include "measurement/script/APMPStringValue.h"

namespace apmp_eval {
namespace {

using Kind = APMPRuntimeValue::Kind;

// The value a read of the reserved counter name yields: the manager's instruction count at that
// moment, as a number. In readCounter the read's own instruction is counted first, so the value
// includes it.
APMPRuntimeValue counterValue(const APMPObjectManager& m) {
  return APMPRuntimeValue::number(static_cast<double>(m.instructionCount()));
}

// A name given by a value that is not a literal of the program costs its length to look up.
bool countComputedName(const APMPRuntimeValue& argument, std::u16string_view name, APMPObjectManager& m,
                       APMPError& error) {
  // A string argument is a literal of the program that was itself the name, so it costs nothing
  // more. Any other argument is a statement that computed the name and costs one unit of work per
  // UTF-16 unit; a computed "abc" costs 3. False means countWork set error.
  return argument.isString() || m.countWork(static_cast<int64_t>(name.size()), error);
}

// ----- variables: reference handlers

// "3": name, value.
bool assignComputed(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                    APMPRuntimeValue& out) {
  // v[0] receives the evaluated name and v[1] the evaluated value, name first, so a failing value
  // expression fails before the name's type is checked.
  APMPRuntimeValue v[2];
  if (!evalExactly(st.arguments(), 2, scope, m, error, v)) return false;
  if (!v[0].isString()) {
    error.set(APMPErrorCodeArgumentType);
    return false;
  }
  std::u16string_view name = APMPTextOf(v[0]);
  if (!countComputedName(st.arguments()[0], name, m, error)) return false;
  // The counter name is accepted but nothing is stored, so the assignment still yields the value.
  // Any other name must already be declared where assignDeclared finds it, else error
  // UndeclaredVariable.
  if (name != kAPMPCounterName && !scope->assignDeclared(v[1], name)) {
    error.set(APMPErrorCodeUndeclaredVariable);
    return false;
  }
  // The result is the assigned value itself, so assignments can chain.
  out = std::move(v[1]);
  return true;
}

// "15": name.
bool readComputed(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                  APMPRuntimeValue& out) {
  APMPRuntimeValue name;
  if (!evalExactly(st.arguments(), 1, scope, m, error, &name)) return false;
  if (!name.isString()) {
    error.set(APMPErrorCodeArgumentType);
    return false;
  }
  std::u16string_view text = APMPTextOf(name);
  if (!countComputedName(st.arguments()[0], text, m, error)) return false;
  // The counter name is tested before the scope is searched, so a variable declared with that name
  // is never read through this path.
  if (text == kAPMPCounterName) {
    out = counterValue(m);
    return true;
  }
  // An undeclared name reads as undefined, not as an error; the slot's value is copied into out.
  APMPRuntimeValue* slot = scope->lookup(text);
  out = slot ? *slot : APMPRuntimeValue();
  return true;
}

// "41": names, each declared undefined in this scope.
bool declare(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
             APMPRuntimeValue& out) {
  // All names are evaluated before any is declared, so a failing name expression declares none of
  // them.
  APMPRuntimeValueList values = APMPEvaluateArguments(st.arguments(), scope, error);
  if (error) return false;
  for (size_t i = 0; i < values.size(); ++i) {
    // A non-string name stops with ArgumentType, but the names before it have already been
    // declared.
    if (!values[i].isString()) {
      error.set(APMPErrorCodeArgumentType);
      return false;
    }
    if (!countComputedName(st.arguments()[i], APMPTextOf(values[i]), m, error)) return false;
    // Each name starts undefined in this scope, not in an enclosing one.
    scope->addValue(APMPRuntimeValue(), APMPTextOf(values[i]));
  }
  out = APMPRuntimeValue();
  return true;
}

// "52": name, value, name, value ...: constants of this scope.
bool declareConstants(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                      APMPRuntimeValue& out) {
  APMPRuntimeValueList values = APMPEvaluateArguments(st.arguments(), scope, error);
  if (error) return false;
  // The list alternates name and value; an odd count, e.g. 3 values, is ArgumentCount before
  // anything is declared.
  if (values.size() % 2 != 0) {
    error.set(APMPErrorCodeArgumentCount);
    return false;
  }
  // Names sit at even positions with their values right after them. Only names are type-checked
  // and charged; a value may be anything.
  for (size_t i = 0; i < values.size(); i += 2) {
    if (!values[i].isString()) {
      error.set(APMPErrorCodeArgumentType);
      return false;
    }
    if (!countComputedName(st.arguments()[i], APMPTextOf(values[i]), m, error)) return false;
    scope->addImmutableValue(values[i + 1], APMPTextOf(values[i]));
  }
  out = APMPRuntimeValue();
  return true;
}

// ----- variables: bound handlers

// "15" by a literal name (fixed cost: the statement and its name).
bool readNamed(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager&, APMPError&,
               APMPRuntimeValue& out) {
  // The name comes from the statement's literal through LiteralName and is resolved by the
  // statement's own lookup cache. Nothing is counted here because the binding carries a fixed
  // cost. As in readComputed, a missing name reads as undefined.
  const APMPRuntimeValue* slot = scope->cachedRead(LiteralName{st}, st.lookupCache());
  out = slot ? *slot : APMPRuntimeValue();
  return true;
}

// "15" of the reserved counter name: its literal counts, then the count is read.
bool readCounter(const APMPStatementValue& st, APMPScope*, APMPObjectManager& m, APMPError& error,
                 APMPRuntimeValue& out) {
  // requireCount demands exactly the one literal argument. The literal's instruction is counted
  // before the count is read, so the value matches the reference path's.
  if (!requireCount(st.arguments(), 1, error) || !m.countInstruction(error)) return false;
  out = counterValue(m);
  return true;
}

// "3" to a literal name: the name counts, the value is evaluated, then stored.
bool assignNamed(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                 APMPRuntimeValue& out) {
  // Counting the name first mirrors assignComputed, which evaluates the name literal before the
  // value, so a budget error arises at the same point on both paths.
  if (!m.countInstruction(error)) return false;
  if (!evalInto(st.arguments()[1], scope, m, error, out)) return false;
  return storeNamed(st, scope, error, out);
}

// "3" to the reserved counter name: evaluated as any assignment, stored nowhere.
bool assignCounter(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                   APMPRuntimeValue& out) {
  // Counted as assignNamed is, but the value is only evaluated and returned, just as
  // assignComputed skips storing to the counter name.
  if (!m.countInstruction(error)) return false;
  return evalInto(st.arguments()[1], scope, m, error, out);
}

// "3" to a literal name of a leaf (fixed cost).
bool assignLeaf(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager&, APMPError& error,
                APMPRuntimeValue& out) {
  // The value is either a statement, read here as a variable by its literal name through that
  // statement's cache, or a plain value taken as it stands. Nothing is counted, since the
  // binding's cost covers the whole assignment.
  const APMPRuntimeValue& value = st.arguments()[1];
  if (const APMPStatementValue* read = value.asStatement()) {
    const APMPRuntimeValue* slot = scope->cachedRead(LiteralName{*read}, read->lookupCache());
    out = slot ? *slot : APMPRuntimeValue();
  } else {
    out = value;
  }
  return storeNamed(st, scope, error, out);
}

// "44" and "45" without arguments (fixed cost 1).
bool undefinedLiteral(const APMPStatementValue&, APMPScope*, APMPObjectManager&, APMPError&, APMPRuntimeValue& out) {
  // Bound only when the statement has no arguments, so there is nothing to evaluate.
  out = APMPRuntimeValue();
  return true;
}
bool nullLiteral(const APMPStatementValue&, APMPScope*, APMPObjectManager&, APMPError&, APMPRuntimeValue& out) {
  out = APMPRuntimeValue::null();
  return true;
}

// ----- values

// "44" and "45": any arguments are evaluated and dropped.
bool undefinedOrNull(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager&, APMPError& error,
                     APMPRuntimeValue& out) {
  // Arguments run only for their effects and failures; their values are dropped, and the opcode
  // alone picks undefined or null.
  if (!st.arguments().empty()) {
    APMPEvaluateArguments(st.arguments(), scope, error);
    if (error) return false;
  }
  out = st.opcode() == APMPOpcode::kUndefined ? APMPRuntimeValue() : APMPRuntimeValue::null();
  return true;
}

// "7": a new array of the values.
bool arrayLiteral(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                  APMPRuntimeValue& out) {
  // The arguments become the elements in order; makeArray reports failure through error, hence the
  // result is !error.
  APMPRuntimeValueList values = APMPEvaluateArguments(st.arguments(), scope, error);
  if (error) return false;
  out = m.makeArray(std::move(values), error);
  return !error;
}

// "8": key, value, key, value ...
bool mapLiteral(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                APMPRuntimeValue& out) {
  APMPRuntimeValueList values = APMPEvaluateArguments(st.arguments(), scope, error);
  if (error) return false;
  // An odd count of keys and values is ArgumentCount before the map is made.
  if (values.size() % 2 != 0) {
    error.set(APMPErrorCodeArgumentCount);
    return false;
  }
  // The map is made before the loop; if a later key fails, it is simply dropped and the statement
  // fails.
  APMPRuntimeValue map = m.makeMap();
  for (size_t i = 0; i < values.size(); i += 2) {
    // Keys are converted to strings, so keys 1 and "1" name the same property. Each key costs its
    // length in work.
    APMPRuntimeValue key = APMPToStringValue(values[i], m, error);
    if (error) return false;
    std::u16string_view name = APMPTextOf(key);
    if (!m.countWork(static_cast<int64_t>(name.size()), error)) return false;
    map.asMap()->setValue(values[i + 1], name);
  }
  out = std::move(map);
  return true;
}

// "40": the type's name.
bool typeOf(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
            APMPRuntimeValue& out) {
  APMPRuntimeValue v;
  if (!evalExactly(st.arguments(), 1, scope, m, error, &v)) return false;
  // APMPTypeOf gives narrow text, which is widened one char per UTF-16 unit to make the string
  // value.
  std::string_view type = APMPTypeOf(v);
  out = m.makeString(std::u16string(type.begin(), type.end()), error);
  return !error;
}

// ----- properties and method calls

bool getProperty(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                 APMPRuntimeValue& out) {
  // Serves both get opcodes: object then key are evaluated, and APMPGetProperty decides by the
  // object's kind.
  APMPRuntimeValue v[2];
  if (!evalExactly(st.arguments(), 2, scope, m, error, v)) return false;
  out = APMPGetProperty(v[0], v[1], m, error);
  return !error;
}

// Object, key and value are evaluated in that order; the result is what APMPSetProperty returns,
// the value on success.
bool setProperty(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                 APMPRuntimeValue& out) {
  APMPRuntimeValue v[3];
  if (!evalExactly(st.arguments(), 3, scope, m, error, v)) return false;
  out = APMPSetProperty(v[0], v[1], v[2], m, error);
  return !error;
}

// "2": target, method name, argument array.
bool methodCall(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager& m, APMPError& error,
                APMPRuntimeValue& out) {
  APMPRuntimeValue v[3];
  if (!evalExactly(st.arguments(), 3, scope, m, error, v)) return false;
  // The name must be a string and the arguments an array; the target may be any value, and
  // APMPApplyWithName decides what it supports.
  if (!v[1].isString() || !v[2].isArray()) {
    error.set(APMPErrorCodeArgumentType);
    return false;
  }
  std::u16string_view name = APMPTextOf(v[1]);
  APMPArrayValue* arguments = v[2].asArray();
  // The work is the name's length plus the number of arguments; method "push" with 2 arguments
  // costs 6.
  if (!m.countWork(static_cast<int64_t>(name.size() + arguments->count()), error)) return false;
  // The array's elements go to the method as its argument list; objectApply evaluates them itself
  // for hasOwnProperty.
  out = APMPApplyWithName(v[0], name, arguments->allElements(), scope, error);
  return !error;
}

bool invokeFound(const APMPRuntimeValue* slot, const APMPStatementValue& st, APMPScope* scope, APMPError& error,
                 APMPRuntimeValue& out) {
  // A missing name, or a name holding anything but a function, makes the call yield undefined
  // rather than fail.
  if (!slot || !slot->isFunction()) {
    out = APMPRuntimeValue();
    return true;
  }
  APMPRuntimeValue f = *slot;  // keeps the function alive while it runs
  // The statement's own arguments are passed as they stand, together with the calling scope.
  out = f.asFunction()->invokeWithArguments(st.arguments(), scope, error);
  return !error;
}

// A call by name, through the statement's lookup cache.
bool callByNameCached(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager&, APMPError& error,
                      APMPRuntimeValue& out) {
  // The name is supplied as a callable, as LiteralName supplies it for reads, and resolved through
  // the statement's lookup cache.
  const APMPRuntimeValue* slot =
      scope->cachedRead([&st] { return std::u16string_view(st.functionName()); }, st.lookupCache());
  return invokeFound(slot, st, scope, error, out);
}

// toString is the one method every value has; any other name is error 17. Kinds that
// APMPApplyWithName does not list end here.
APMPRuntimeValue baseApply(const APMPRuntimeValue& target, std::u16string_view name, APMPScope* scope,
                           APMPError& error) {
  if (name == u"toString") return APMPToStringValue(target, *scope->objectManager(), error);
  error.set(APMPErrorCodeUnknownMethod);
  return {};
}

// Properties, "hasOwnProperty" and "toString" of maps and functions.
APMPRuntimeValue objectApply(const APMPRuntimeValue& target, APMPObjectValue* object, std::u16string_view name,
                             const APMPRuntimeValueList& arguments, APMPScope* scope, APMPError& error) {
  // An own property shadows the built-in methods. A function there is called even when it is named
  // toString. A non-function there is error 17 instead of a fallback to hasOwnProperty or
  // toString.
  if (const APMPRuntimeValue* p = object->properties().find(name)) {
    if (!p->isFunction()) {
      error.set(APMPErrorCodeUnknownMethod);
      return {};
    }
    // The copy keeps the function alive while it runs, as in invokeFound.
    APMPRuntimeValue f = *p;
    return f.asFunction()->invokeWithArguments(arguments, scope, error);
  }
  // hasOwnProperty evaluates its arguments here, needs exactly one, converts it to a string and
  // charges the string's length. hasOwnProperty(12) looks up "12" for 2 units.
  if (name == u"hasOwnProperty") {
    APMPRuntimeValueList values = APMPEvaluateArguments(arguments, scope, error);
    if (error) return {};
    if (!APMPCheckArgumentCount(values, 1, error)) return {};
    APMPObjectManager& m = *scope->objectManager();
    APMPRuntimeValue key = APMPToStringValue(values[0], m, error);
    if (error || !m.countWork(static_cast<int64_t>(APMPTextOf(key).size()), error)) return {};
    return APMPRuntimeValue::boolean(object->properties().hasName(APMPTextOf(key)));
  }
  return baseApply(target, name, scope, error);
}

}  // namespace

// True for a read whose only argument is a literal string other than the counter name; only these
// reads can use the lookup cache.
bool isNamedRead(const APMPStatementValue& st) {
  const APMPRuntimeValueList& args = st.arguments();
  return st.opcode() == APMPOpcode::kReadVariable && args.size() == 1 && args[0].isString() &&
         args[0].asString()->text() != kAPMPCounterName;
}

// The call by name of the reference path: the chain is searched each time.
bool callByName(const APMPStatementValue& st, APMPScope* scope, APMPObjectManager&, APMPError& error,
                APMPRuntimeValue& out) {
  // Same outcome as callByNameCached, including undefined for a missing or non-function name.
  return invokeFound(scope->lookup(st.functionName()), st, scope, error, out);
}

// Handlers that take any argument shapes for the opcodes of this file; nullptr for every other
// opcode.
APMPStatementHandler referenceCallOrVariable(APMPOpcode opcode) {
  switch (opcode) {
    case APMPOpcode::kMethodCall:
      return methodCall;
    case APMPOpcode::kAssign:
      return assignComputed;
    case APMPOpcode::kArrayLiteral:
      return arrayLiteral;
    case APMPOpcode::kMapLiteral:
      return mapLiteral;
    case APMPOpcode::kReadVariable:
      return readComputed;
    case APMPOpcode::kGetProperty:
    case APMPOpcode::kGetPropertyToo:
      return getProperty;
    case APMPOpcode::kTypeOf:
      return typeOf;
    case APMPOpcode::kDeclare:
      return declare;
    case APMPOpcode::kSetProperty:
      return setProperty;
    case APMPOpcode::kUndefined:
    case APMPOpcode::kNull:
      return undefinedOrNull;
    case APMPOpcode::kDeclareConstants:
      return declareConstants;
    default:
      return nullptr;
  }
}

APMPStatementBinding bindVariable(const APMPStatementValue& st) {
  const APMPRuntimeValueList& args = st.arguments();
  switch (st.opcode()) {
    // A statement without opcode is a call by name, bound to the cached lookup.
    case APMPOpcode::kNone:
      return {callByNameCached};
    case APMPOpcode::kReadVariable:
      // A literal name other than the counter gets the cached read; the literal counter name gets
      // readCounter. A computed name is left unbound.
      if (isNamedRead(st)) return {readComputed, readNamed, 2, 1};
      if (args.size() == 1 && args[0].isString()) return {readCounter};
      return {};
    case APMPOpcode::kAssign: {
      // Only a two-argument assignment to a literal name is bound.
      if (args.size() != 2 || !args[0].isString()) return {};
      if (args[0].asString()->text() == kAPMPCounterName) return {assignCounter};
      // A leaf value (nonzero leafCost) is assigned by assignLeaf without further evaluation. Any
      // other value takes the operator binding, with assignNamed as its counted handler.
      if (int cost = leafCost(args[1])) return {assignNamed, assignLeaf, 2 + cost, cost == 2 ? 2 : 1};
      APMPStatementBinding binding = bindAssignmentOfOperator(st);
      binding.counted = assignNamed;
      return binding;
    }
    case APMPOpcode::kUndefined:
      // Only the argument-free form has a fixed-cost handler; with arguments, they must still be
      // evaluated.
      if (args.empty()) return {undefinedOrNull, undefinedLiteral, 1, 1};
      return {};
    case APMPOpcode::kNull:
      if (args.empty()) return {undefinedOrNull, nullLiteral, 1, 1};
      return {};
    default:
      return {};
  }
}

}  // namespace apmp_eval

// ---------------------------------------------------------------------------------------------
// Method calls.

APMPRuntimeValue APMPApplyObjectMethod(const APMPRuntimeValue& target, std::u16string_view name,
                                       const APMPRuntimeValueList& arguments, APMPScope* scope, APMPError& error) {
  // The target must hold a map or function, since objectApply reads it as an object with
  // properties.
  return apmp_eval::objectApply(target, static_cast<APMPObjectValue*>(target.object()), name, arguments, scope, error);
}

APMPRuntimeValue APMPApplyWithName(const APMPRuntimeValue& target, std::u16string_view name,
                                   const APMPRuntimeValueList& arguments, APMPScope* scope, APMPError& error) {
  switch (target.kind()) {
    case APMPRuntimeValue::Kind::kUndefined:
    case APMPRuntimeValue::Kind::kNull:
      error.set(APMPErrorCodeMethodOfNullOrUndefined);
      return {};
    case APMPRuntimeValue::Kind::kString:
      return APMPStringMethod(name, target, arguments, scope, error);
    case APMPRuntimeValue::Kind::kArray: {
      APMPArrayValue* array = target.asArray();
      // Arrays check their own properties first, as maps do; only absent names fall through to the
      // array methods.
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
    case APMPRuntimeValue::Kind::kMap:
      // Maps and functions dispatch through their own applyWithName.
      return target.asMap()->applyWithName(name, arguments, scope, error);
    case APMPRuntimeValue::Kind::kFunction:
      return target.asFunction()->applyWithName(name, arguments, scope, error);
    default:
      return apmp_eval::baseApply(target, name, scope, error);
  }
}

// ---------------------------------------------------------------------------------------------
// Properties.

APMPRuntimeValue APMPGetProperty(const APMPRuntimeValue& object, const APMPRuntimeValue& key, APMPObjectManager& m,
                                 APMPError& error) {
  switch (object.kind()) {
    case APMPRuntimeValue::Kind::kArray:
      return object.asArray()->valueForProperty(key, m, error);
    case APMPRuntimeValue::Kind::kMap:
    case APMPRuntimeValue::Kind::kFunction: {
      // The key is converted to a string and charged its length; a missing property gives what
      // valueForName gives for it.
      APMPRuntimeValue name = APMPToStringValue(key, m, error);
      if (error || !m.countWork(static_cast<int64_t>(APMPTextOf(name).size()), error)) return {};
      return static_cast<APMPObjectValue*>(object.object())->properties().valueForName(APMPTextOf(name));
    }
    case APMPRuntimeValue::Kind::kString: {
      const std::u16string& text = object.asString()->text();
      APMPRuntimeValue name = APMPToStringValue(key, m, error);
      if (error) return {};
      // length is tested before indices. "abc"[1] gives "b", and "abc"[3] gives undefined.
      if (APMPTextOf(name) == u"length") return APMPRuntimeValue::number(static_cast<double>(text.size()));
      if (APMPIsArrayIndex(key, m, error)) {
        double d = APMPDoubleValueOrError(key, m, error);
        // Only an index below the length yields a one-unit string; anything else falls through to
        // undefined.
        if (d < static_cast<double>(text.size())) {
          return m.makeString(std::u16string(1, text[static_cast<size_t>(d)]), error);
        }
      }
      return {};
    }
    default:
      // Reading from any other kind, null and undefined included, gives undefined, unlike
      // APMPSetProperty, which fails on them.
      return {};
  }
}

APMPRuntimeValue APMPSetProperty(const APMPRuntimeValue& object, const APMPRuntimeValue& key,
                                 const APMPRuntimeValue& value, APMPObjectManager& m, APMPError& error) {
  switch (object.kind()) {
    case APMPRuntimeValue::Kind::kUndefined:
    case APMPRuntimeValue::Kind::kNull:
      error.set(APMPErrorCodePropertyOfNullOrUndefined);
      return {};
    case APMPRuntimeValue::Kind::kArray:
      // The array decides how the key maps to an element or property; a failure returns undefined
      // with error set.
      if (!object.asArray()->setValueForProperty(value, key, m, error)) return {};
      return value;
    case APMPRuntimeValue::Kind::kMap:
    case APMPRuntimeValue::Kind::kFunction: {
      APMPRuntimeValue name = APMPToStringValue(key, m, error);
      if (error || !m.countWork(static_cast<int64_t>(APMPTextOf(name).size()), error)) return {};
      static_cast<APMPObjectValue*>(object.object())->setProperty(value, APMPTextOf(name));
      return value;
    }
    default:
      // Writes to strings, numbers and other kinds store nothing but still yield the value.
      return value;
  }
}
