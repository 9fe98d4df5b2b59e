// The conversion of program entities (as the server sends them) into runtime values.
#ifndef MEASUREMENT_SCRIPT_APMPRUNTIMEENTITYCONVERTER_H_
#define MEASUREMENT_SCRIPT_APMPRUNTIMEENTITYCONVERTER_H_

#include "measurement/script/APMPRuntimeValue.h"

class APMPBRuntimeEntity;

class APMPRuntimeEntityConverter {
 public:
  // An entity as a runtime value: string (1), number (2), boolean (3), statement (4); any other
  // type is error 12; a statement without name error 14. Nesting deeper than
  // kMaxEntityDepth fails with error 18.
  static APMPRuntimeValue runtimeValueFromRuntimeEntity(const APMPBRuntimeEntity& entity, APMPError& error);
  static constexpr int kMaxEntityDepth = 256;
};

#endif  // MEASUREMENT_SCRIPT_APMPRUNTIMEENTITYCONVERTER_H_
