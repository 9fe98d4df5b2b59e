// A host function or module object: no parameters, no body, a private parentless scope; its call
// is host code (the base yields undefined). Never swept by a collection (its properties are marked
// through it).
#ifndef MEASUREMENT_SCRIPT_APMPNATIVEFUNCTIONVALUE_H_
#define MEASUREMENT_SCRIPT_APMPNATIVEFUNCTIONVALUE_H_

#include <string>

#include "measurement/script/APMPFunctionValue.h"

class APMPNativeFunctionValue : public APMPFunctionValue {
 public:
  explicit APMPNativeFunctionValue(std::u16string functionName);
  APMPRuntimeValue invokeWithArguments(const APMPRuntimeValueList& arguments, APMPScope* scope,
                                       APMPError& error) override;

 protected:
  bool isSweepable() const override { return false; }
};

#endif  // MEASUREMENT_SCRIPT_APMPNATIVEFUNCTIONVALUE_H_
