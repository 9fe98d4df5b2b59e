// APMPBClientProperty ("ClientProperty"): One registered SDK in an experiments request.
#ifndef MEASUREMENT_MESSAGES_APMPBCLIENTPROPERTY_H_
#define MEASUREMENT_MESSAGES_APMPBCLIENTPROPERTY_H_

#include "nano/NANOMessageBase.h"

class APMPBClientProperty final : public NANOMessage<APMPBClientProperty> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kName = 0,              // string, tag 1
    kDiversionId = 1,       // string, tag 2; diversion key and SDK name, "key-name"
    kVersion = 2,           // int64, tag 3
    kAppId = 3,             // string, tag 4
    kCustomProperties = 4,  // repeated CustomProperty, tag 5
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBCLIENTPROPERTY_H_
