// APMPBRuntimeEntity ("RuntimeEntity"): A node of a program: a literal (string, number, boolean) or
// a statement (a function or operator name with argument entities, nested to any depth the decoder
// accepts).
#ifndef MEASUREMENT_MESSAGES_APMPBRUNTIMEENTITY_H_
#define MEASUREMENT_MESSAGES_APMPBRUNTIMEENTITY_H_

#include "nano/NANOMessageBase.h"

class APMPBRuntimeEntity final : public NANOMessage<APMPBRuntimeEntity> {
 public:
  using NANOMessage::NANOMessage;

  enum Field : int32_t {
    kType = 0,          // enum, tag 1; EntityType
    kValue = 1,         // repeated RuntimeEntity, tag 2; a statement's arguments
    kFunctionName = 2,  // string, tag 3
    kStringValue = 3,   // string, tag 4
    kBooleanValue = 4,  // bool, tag 5
    kNumberValue = 5,   // double, tag 6
  };

  // Values of type; any other value, or none, is not a valid entity.
  enum EntityType : int32_t {
    kEntityString = 1,
    kEntityNumber = 2,
    kEntityBoolean = 3,
    kEntityStatement = 4,
  };

  static const NANOMessageDescriptor kDescriptor;
};

#endif  // MEASUREMENT_MESSAGES_APMPBRUNTIMEENTITY_H_
