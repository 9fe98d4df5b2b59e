// The module "internal.eventLogger": a function of three arguments (name, timestamp in seconds,
// parameter map) that adds a created event to the event context. Script error 9 for another
// count, 10 when the parameters are not a map; the context refuses events past its limit.
#ifndef MEASUREMENT_SCRIPT_APMPEVENTLOGGER_H_
#define MEASUREMENT_SCRIPT_APMPEVENTLOGGER_H_

#include "measurement/script/APMPEventContext.h"
#include "measurement/script/APMPNativeFunctionValue.h"

class APMPEventLogger final : public APMPNativeFunctionValue {
 public:
  explicit APMPEventLogger(APMPEventContext* context)
      : APMPNativeFunctionValue(u"internal.eventLogger"), context_(context) {}
  APMPRuntimeValue invokeWithArguments(const APMPRuntimeValueList& arguments, APMPScope* scope,
                                       APMPError& error) override;

 private:
  APMPEventContext* context_;
};

#endif  // MEASUREMENT_SCRIPT_APMPEVENTLOGGER_H_
