// Evaluation of statement values: a statement runs, any other value is itself.
//
// Every evaluation counts one instruction against the run's budget (a native counter of the
// object manager) and every statement one level of evaluation depth; function calls count call
// depth, and native operations count their work (see APMPObjectManager). Past any limit the
// evaluation fails with error 18, the budget error. Each statement runs through the handlers it
// was bound to when it was made (APMPStatementBinding), or, when its manager does not bind
// statements, through the reference handler of its opcode; both give the same results, errors,
// evaluation counts and variables.
//
// The evaluator's parts live in their own files: operators (APMPEvaluatorOperators.cc), control
// flow and loops (APMPEvaluatorControlFlow.cc), calls, properties and variables
// (APMPEvaluatorCallsAndProperties.cc); program entities become values in
// APMPRuntimeEntityConverter.cc.
#ifndef MEASUREMENT_SCRIPT_APMPEVALUATOR_H_
#define MEASUREMENT_SCRIPT_APMPEVALUATOR_H_

#include <string_view>

#include "measurement/script/APMPRuntimeValue.h"

class APMPScope;

class APMPEvaluator {
 public:
  // Evaluates one value in the scope: a statement runs, any other value is itself.
  static APMPRuntimeValue evaluateStatement(const APMPRuntimeValue& value, APMPScope* scope, APMPError& error);
  // Runs a list; stops at the first failure (undefined) or control marker (the result).
  static APMPRuntimeValue executeStatements(const APMPRuntimeValueList& statements, APMPScope* scope, APMPError& error);
};

// Evaluates each argument in order; stops at the first failure.
APMPRuntimeValueList APMPEvaluateArguments(const APMPRuntimeValueList& arguments, APMPScope* scope, APMPError& error);
bool APMPCheckArgumentCount(const APMPRuntimeValueList& arguments, size_t n, APMPError& error);
bool APMPCheckMinimumArgumentCount(const APMPRuntimeValueList& arguments, size_t n, APMPError& error);
bool APMPCheckMaximumArgumentCount(const APMPRuntimeValueList& arguments, size_t n, APMPError& error);

// A method call on any value: string and array methods, map and function properties,
// "hasOwnProperty", "toString"; error 7 on null and undefined, 17 for unknown names.
APMPRuntimeValue APMPApplyWithName(const APMPRuntimeValue& target, std::u16string_view name,
                                   const APMPRuntimeValueList& arguments, APMPScope* scope, APMPError& error);

// A method call on a map or function value: a function held in the property of that name (any
// other value there is error 17), else "hasOwnProperty", else "toString".
APMPRuntimeValue APMPApplyObjectMethod(const APMPRuntimeValue& target, std::u16string_view name,
                                       const APMPRuntimeValueList& arguments, APMPScope* scope, APMPError& error);

// Property read ("16", "17") and write ("43").
APMPRuntimeValue APMPGetProperty(const APMPRuntimeValue& object, const APMPRuntimeValue& key, APMPObjectManager& m,
                                 APMPError& error);
APMPRuntimeValue APMPSetProperty(const APMPRuntimeValue& object, const APMPRuntimeValue& key,
                                 const APMPRuntimeValue& value, APMPObjectManager& m, APMPError& error);

// The + operator: text when either operand is an array, function, map or string (appending an
// empty text shares the other string), else the sum of the numbers.
APMPRuntimeValue APMPAdd(const APMPRuntimeValue& a, const APMPRuntimeValue& b, APMPObjectManager& m,
                         APMPError& error);

#endif  // MEASUREMENT_SCRIPT_APMPEVALUATOR_H_
