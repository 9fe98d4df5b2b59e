/*
 * Constructs a statement: the opcode is looked up from the stored name, and the binding is
 * computed last, from the already-initialised name, arguments and opcode.
 */
#include "measurement/script/APMPStatementValue.h"

#include <string>

#include "measurement/script/APMPOpcode.h"
#include "measurement/script/APMPRuntimeValue.h"

APMPStatementValue::APMPStatementValue(std::u16string functionName, APMPRuntimeValueList arguments)
    : APMPHeapObject(APMPRuntimeValue::Kind::kStatement),
      functionName_(std::move(functionName)),
      arguments_(std::move(arguments)),
      opcode_(APMPOpcodeForName(functionName_)),
      binding_(APMPBindStatement(*this)) {}
