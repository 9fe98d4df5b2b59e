/*
 * Makes a function value with no parameters, statements or defining scope, under the given name.
 */
#include "measurement/script/APMPNativeFunctionValue.h"

#include "measurement/script/APMPError.h"
#include "measurement/script/APMPFunctionValue.h"
#include "measurement/script/APMPRuntimeValue.h"
#include "measurement/script/APMPScope.h"

APMPNativeFunctionValue::APMPNativeFunctionValue(std::u16string functionName)
    : APMPFunctionValue(std::move(functionName), {}, {}, nullptr) {}

// Ignores its arguments, returns a default value and leaves error untouched.
APMPRuntimeValue APMPNativeFunctionValue::invokeWithArguments(const APMPRuntimeValueList&, APMPScope*, APMPError&) {
  return APMPRuntimeValue();
}
