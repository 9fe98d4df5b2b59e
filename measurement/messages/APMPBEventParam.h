// APMPBEventParam ("EventParam"): one parameter of an event, or one nameless item of an array
// parameter value (whose own param_value lists the item's named parameters). The engine sets at
// most one value field.
#ifndef MEASUREMENT_MESSAGES_APMPBEVENTPARAM_H_
#define MEASUREMENT_MESSAGES_APMPBEVENTPARAM_H_

#include "nano/NANOMessageBase.h"

class APMPBEventParam final : public NANOMessage<APMPBEventParam> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kName = 0,         // string, tag 1; absent in the items of an array value
    kStringValue = 1,  // string, tag 2
    kIntValue = 2,     // int64, tag 3
    kFloatValue = 3,   // float, tag 4; not set by the engine (no accessor)
    kDoubleValue = 4,  // double, tag 5
    kParamValue = 5,   // repeated EventParam, tag 6: an array value
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBEVENTPARAM_H_
