// The function "require": exactly one argument, the module name; loads the module through the
// provider on first use and caches it, so every later require of the name in this runtime yields
// the same object (and a name without creator stays undefined).
#ifndef MEASUREMENT_SCRIPT_APMPREQUIRE_H_
#define MEASUREMENT_SCRIPT_APMPREQUIRE_H_

#include <vector>

#include "measurement/script/APMPDynamicProvider.h"
#include "measurement/script/APMPNativeFunctionValue.h"
#include "measurement/script/APMPPropertyMap.h"

class APMPRequire final : public APMPNativeFunctionValue {
 public:
  explicit APMPRequire(APMPDynamicProvider* provider);
  APMPRuntimeValue invokeWithArguments(const APMPRuntimeValueList& arguments, APMPScope* scope,
                                       APMPError& error) override;

 protected:
  void markChildren(std::vector<APMPHeapObject*>& worklist) override;
  void clearContents() override;

 private:
  APMPDynamicProvider* provider_;
  APMPPropertyMap modules_;
};

#endif  // MEASUREMENT_SCRIPT_APMPREQUIRE_H_
