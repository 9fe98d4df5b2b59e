/*
 * Decides whether a name is public by its first byte, logging why whenever the name cannot be
 * checked.
 */
#include "measurement/base/APMIsPublicName.h"

#include "measurement/base/APMMonitor.h"

bool APMIsPublicName(const platform::Object* name) {
  if (name == nullptr || !name->isString()) {
    APMLog(2, kAPMValidatorCodeNameNotString, "Cannot check the name. Name is not a string");
    return false;
  }
  return APMIsPublicName(*name->asString());
}

bool APMIsPublicName(std::string_view name) {
  if (name.empty()) {
    APMLog(2, kAPMValidatorCodeNameEmpty, "Cannot check the name. Name is empty");
    return false;
  }
  // Only the first byte counts: "_x" is internal, "x_" public.
  return name[0] != '_';
}
