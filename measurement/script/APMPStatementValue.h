#ifndef MEASUREMENT_SCRIPT_APMPSTATEMENTVALUE_H_
#define MEASUREMENT_SCRIPT_APMPSTATEMENTVALUE_H_

#include <string>
#include <string_view>

#include "measurement/script/APMPHeapObject.h"
#include "measurement/script/APMPLookupCache.h"

class APMPStatementValue;

// Runs one statement in a scope, writing its result to the out value; false when it failed (the
// error is set). The evaluator picks a statement's handler once, when the statement is made, from
// its opcode and the shape of its arguments (for example a variable read whose name is a literal).
using APMPStatementHandler = bool (*)(const APMPStatementValue& statement, APMPScope* scope,
                                      APMPObjectManager& manager, APMPError& error, APMPRuntimeValue& out);
// The truth of a statement used as a condition, for a caller that has counted its evaluations;
// false when it failed (the error is set).
using APMPStatementTest = bool (*)(const APMPStatementValue& statement, APMPScope* scope, APMPError& error,
                                   bool& truth);
// A statement's handler, and the number of evaluations it makes (itself included) when its shape
// fixes that number (a variable read by a literal name, an operator on such reads and literals,
// ...), else 0. A statement of fixed cost evaluates nothing through other statements' handlers;
// its uncounted handler does the same work for a caller that has already counted all of its
// evaluations.
struct APMPStatementBinding {
  APMPStatementHandler handler;
  int fixedCost = 0;
  APMPStatementHandler uncounted = nullptr;
  // An operator on two leaves (or an assignment of one): for each operand, the variable read that
  // gives it, else its literal value. Both point into the statement's own arguments, which never
  // change.
  const APMPStatementValue* operandReads[2] = {nullptr, nullptr};
  const APMPRuntimeValue* operandLiterals[2] = {nullptr, nullptr};
  // A comparison on leaves: its truth as a condition, uncounted.
  APMPStatementTest uncountedTest = nullptr;
};
APMPStatementBinding APMPBindStatement(const APMPStatementValue& statement);

// A statement still to be evaluated: an opcode or function name and its argument values.
class APMPStatementValue final : public APMPHeapObject {
 public:
  APMPStatementValue(std::u16string functionName, APMPRuntimeValueList arguments);
  const std::u16string& functionName() const { return functionName_; }
  const APMPRuntimeValueList& arguments() const { return arguments_; }
  // The opcode number when the name is one of the registered opcodes, else -1.
  int opcode() const { return opcode_; }
  // The last resolution of the name this statement reads, assigns or calls.
  APMPLookupCache& lookupCache() const { return lookupCache_; }
  APMPStatementHandler handler() const { return binding_.handler; }
  int fixedCost() const { return binding_.fixedCost; }
  APMPStatementHandler uncountedHandler() const { return binding_.uncounted; }
  const APMPStatementBinding& binding() const { return binding_; }

 private:
  std::u16string functionName_;
  APMPRuntimeValueList arguments_;
  int opcode_;
  APMPStatementBinding binding_;
  mutable APMPLookupCache lookupCache_;
};

inline APMPStatementValue* APMPRuntimeValue::asStatement() const {
  return kind_ == Kind::kStatement ? static_cast<APMPStatementValue*>(u_.object) : nullptr;
}

// The opcode number of a statement name ("0" ... "66" that are registered), else -1.
int APMPOpcodeForName(std::u16string_view name);

#endif  // MEASUREMENT_SCRIPT_APMPSTATEMENTVALUE_H_
