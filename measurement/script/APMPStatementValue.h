// A statement value: a function name (an opcode, or the name of a function to call) and its
// argument values, code that never changes once made. Making a statement binds it to its
// handlers (APMPStatementBinding); each statement keeps the lookup cache of the name it reads,
// assigns or calls.
#ifndef MEASUREMENT_SCRIPT_APMPSTATEMENTVALUE_H_
#define MEASUREMENT_SCRIPT_APMPSTATEMENTVALUE_H_

#include <string>
#include <string_view>

#include "measurement/script/APMPHeapObject.h"
#include "measurement/script/APMPLookupCache.h"
#include "measurement/script/APMPOpcode.h"

class APMPStatementValue;

// Runs one statement in a scope, writing its result to the out value; false when it failed (the
// error is set).
using APMPStatementHandler = bool (*)(const APMPStatementValue& statement, APMPScope* scope,
                                      APMPObjectManager& manager, APMPError& error, APMPRuntimeValue& out);

// The handlers a statement is bound to when it is made, chosen from its opcode and the shape of
// its arguments (for example a variable read whose name is a literal).
//
// One rule decides between them at each evaluation: a statement of fixed cost (one whose shape
// fixes how many evaluations it makes and how deep they nest: a read by a literal name, an
// operator on such reads and literals, an assignment of one of those) is charged its whole cost
// at once and run by `fixed` when the remaining budget and depth cover it; otherwise it takes the
// counted path, `counted`, which evaluates its arguments one by one as the reference dispatch
// does, and so fails at exactly the evaluation the reference fails at.
struct APMPStatementBinding {
  APMPStatementHandler counted = nullptr;
  APMPStatementHandler fixed = nullptr;
  int fixedCost = 0;   // evaluations, the statement itself included; 0 when not fixed
  int fixedDepth = 0;  // levels of statements, the statement itself included
  // The leaf operands a fixed handler reads (of the statement, or of the operator it assigns):
  // for each, the read by a literal name that gives it, else its literal. They point into the
  // statement's own arguments, which never change.
  const APMPStatementValue* operandReads[2] = {nullptr, nullptr};
  const APMPRuntimeValue* operandLiterals[2] = {nullptr, nullptr};
};
APMPStatementBinding APMPBindStatement(const APMPStatementValue& statement);

// A statement still to be evaluated: an opcode or function name and its argument values. It is
// code, not data, and never changes once made.
class APMPStatementValue final : public APMPHeapObject {
 public:
  APMPStatementValue(std::u16string functionName, APMPRuntimeValueList arguments);
  const std::u16string& functionName() const { return functionName_; }
  const APMPRuntimeValueList& arguments() const { return arguments_; }
  APMPOpcode opcode() const { return opcode_; }
  // The last resolution of the name this statement reads, assigns or calls.
  APMPLookupCache& lookupCache() const { return lookupCache_; }
  const APMPStatementBinding& binding() const { return binding_; }

 private:
  std::u16string functionName_;
  APMPRuntimeValueList arguments_;
  APMPOpcode opcode_;
  APMPStatementBinding binding_;
  mutable APMPLookupCache lookupCache_;
};

inline APMPStatementValue* APMPRuntimeValue::asStatement() const {
  return kind_ == Kind::kStatement ? static_cast<APMPStatementValue*>(u_.object) : nullptr;
}

#endif  // MEASUREMENT_SCRIPT_APMPSTATEMENTVALUE_H_
