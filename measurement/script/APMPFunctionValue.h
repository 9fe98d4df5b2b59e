// A closure: name, parameter names, body statements and the scope it was made in, plus named
// properties. Calling it declares the parameters in a new child of the defining scope (not of the
// caller's) and runs the body there; a return marker gives the call's result, a body without one
// gives its last statement's value. Native functions and modules replace invokeWithArguments.
#ifndef MEASUREMENT_SCRIPT_APMPFUNCTIONVALUE_H_
#define MEASUREMENT_SCRIPT_APMPFUNCTIONVALUE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/script/APMPObjectValue.h"
#include "measurement/script/APMPRef.h"

class APMPScope;

class APMPFunctionValue : public APMPObjectValue {
 public:
  APMPFunctionValue(std::u16string functionName, std::vector<std::u16string> parameterNames,
                    APMPRuntimeValueList statements, APMPScope* definingScope);
  ~APMPFunctionValue() override;

  const std::u16string& functionName() const { return functionName_; }
  const std::vector<std::u16string>& parameterNames() const { return parameters_; }
  const APMPRuntimeValueList& statements() const { return *statements_; }
  APMPScope* definingScope() const { return definingScope_.get(); }

  bool hasProperty(std::u16string_view name) const { return properties_.hasName(name); }
  void setValue(APMPRuntimeValue value, std::u16string_view name) { setProperty(std::move(value), name); }
  APMPRuntimeValue valueForProperty(std::u16string_view name) const { return properties_.valueForName(name); }
  std::vector<std::u16string> allPropertyNames() const { return properties_.allNames(); }

  APMPRuntimeValue applyWithName(std::u16string_view name, const APMPRuntimeValueList& arguments, APMPScope* scope,
                                 APMPError& error);
  // Evaluates the arguments in the caller's scope, then calls. Natives replace this.
  virtual APMPRuntimeValue invokeWithArguments(const APMPRuntimeValueList& arguments, APMPScope* scope,
                                               APMPError& error);
  // Calls with values: a call scope under the defining scope, parameters declared (each one a unit
  // of work), body run.
  APMPRuntimeValue invokeWithEvaluatedArguments(const APMPRuntimeValueList& values, APMPError& error);

 protected:
  void markChildren(std::vector<APMPHeapObject*>& worklist) override;
  void clearContents() override;

 private:
  std::u16string functionName_;
  std::vector<std::u16string> parameters_;
  // Shared, so that a call holds its body (against a sweep) without copying it.
  std::shared_ptr<const APMPRuntimeValueList> statements_;
  APMPRef<APMPScope> definingScope_;
};

#endif  // MEASUREMENT_SCRIPT_APMPFUNCTIONVALUE_H_
