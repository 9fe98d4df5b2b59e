#ifndef MEASUREMENT_SCRIPT_APMPNATIVEFUNCTIONVALUE_H_
#define MEASUREMENT_SCRIPT_APMPNATIVEFUNCTIONVALUE_H_

#include <string>

#include "measurement/script/APMPFunctionValue.h"

// A host function or module object: no parameters, no body, a private parentless scope. Never
// swept by a collection (its properties are marked through it).
class APMPNativeFunctionValue : public APMPFunctionValue {
 public:
  explicit APMPNativeFunctionValue(std::u16string functionName);
  APMPRuntimeValue invokeWithArguments(const APMPRuntimeValueList& arguments, APMPScope* scope,
                                       APMPError& error) override;

 protected:
  bool isSweepable() const override { return false; }
};

#endif  // MEASUREMENT_SCRIPT_APMPNATIVEFUNCTIONVALUE_H_
