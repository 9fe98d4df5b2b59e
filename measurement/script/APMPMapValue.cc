/*
 * Map method calls go to the shared object-method dispatch with this map as the receiver;
 * subclasses override applyWithName to take some names first.
 */
#include "measurement/script/APMPMapValue.h"

#include "measurement/script/APMPEvaluator.h"
#include "measurement/script/APMPRuntimeValue.h"

APMPRuntimeValue APMPMapValue::applyWithName(std::u16string_view name, const APMPRuntimeValueList& arguments,
                                             APMPScope* scope, APMPError& error) {
  return APMPApplyObjectMethod(APMPRuntimeValue(this), name, arguments, scope, error);
}
