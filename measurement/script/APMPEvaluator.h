// Evaluation of statement values: dispatch by opcode, the operators, control flow and loops,
// and method calls.
//
// Every evaluation counts one instruction against the run's budget (a native counter; scripts
// cannot read or reset it) and one level of evaluation depth; function calls count call depth.
// Past any limit the evaluation fails with error 18. A statement's name is resolved to its opcode
// when the statement is made, so dispatch is one switch.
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

// Property read ("16", "17") and write ("43").
APMPRuntimeValue APMPGetProperty(const APMPRuntimeValue& object, const APMPRuntimeValue& key, APMPError& error);
APMPRuntimeValue APMPSetProperty(const APMPRuntimeValue& object, const APMPRuntimeValue& key,
                                 const APMPRuntimeValue& value, APMPError& error);

// The + operator.
APMPRuntimeValue APMPAdd(const APMPRuntimeValue& a, const APMPRuntimeValue& b, APMPScope* scope, APMPError& error);

#endif  // MEASUREMENT_SCRIPT_APMPEVALUATOR_H_
