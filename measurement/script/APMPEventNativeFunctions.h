// The one argument every callback receives: a map whose methods getEventName, getParamValue,
// getParams, getTimestamp, setEventName and setParamValue read and change the context's output
// event; any other name behaves as for maps.
#ifndef MEASUREMENT_SCRIPT_APMPEVENTNATIVEFUNCTIONS_H_
#define MEASUREMENT_SCRIPT_APMPEVENTNATIVEFUNCTIONS_H_

#include <string_view>

#include "measurement/script/APMPEventContext.h"
#include "measurement/script/APMPMapValue.h"

// The one argument every callback receives: getEventName, getParamValue, getParams,
// getTimestamp, setEventName and setParamValue over the context's output event.
class APMPEventNativeFunctions final : public APMPMapValue {
 public:
  explicit APMPEventNativeFunctions(APMPEventContext* context) : context_(context) {}
  APMPRuntimeValue applyWithName(std::u16string_view name, const APMPRuntimeValueList& arguments, APMPScope* scope,
                                 APMPError& error) override;

 private:
  APMPEventContext* context_;
};

#endif  // MEASUREMENT_SCRIPT_APMPEVENTNATIVEFUNCTIONS_H_
