// The module "internal.registerCallback": a function of three arguments (any value, the callback
// function, an options map {type, priority}) that registers the callback with the editing
// callback handler. Script error 9 for another count, 10 when the callback is not a function or
// the options not a map; editing error 2 without "type". The priority is ToInt32 of "priority",
// 1000 when absent.
#ifndef MEASUREMENT_SCRIPT_APMPREGISTERCALLBACKNATIVEFUNCTIONVALUE_H_
#define MEASUREMENT_SCRIPT_APMPREGISTERCALLBACKNATIVEFUNCTIONVALUE_H_

#include "measurement/script/APMPEditingCallbackHandler.h"
#include "measurement/script/APMPNativeFunctionValue.h"

class APMPRegisterCallbackNativeFunctionValue final : public APMPNativeFunctionValue {
 public:
  explicit APMPRegisterCallbackNativeFunctionValue(APMPEditingCallbackHandler* handler)
      : APMPNativeFunctionValue(u"internal.registerCallback"), handler_(handler) {}
  APMPRuntimeValue invokeWithArguments(const APMPRuntimeValueList& arguments, APMPScope* scope,
                                       APMPError& error) override;

 private:
  APMPEditingCallbackHandler* handler_;
};

#endif  // MEASUREMENT_SCRIPT_APMPREGISTERCALLBACKNATIVEFUNCTIONVALUE_H_
