/*
 * Builds the event parameters that describe a screen from an APMScreen's instance ID, class name
 * and name, either as the current screen or as the previous one. Both builders share one check:
 * the string is wrapped in a platform object and passed to the screen-parameter validator.
 */
#include "measurement/reporters/APMScreen.h"

#include "measurement/base/APMMonitor.h"
#include "measurement/storage/APMDataTypeValidator.h"
#include "measurement/storage/APMEventParameters.h"

namespace {

// The validator takes platform objects, so the text is wrapped first; failureCode, when given,
// receives the validator's reason for a rejection.
bool isValidScreenValue(const std::string& text, APMDataTypeValidator::FailureCode* failureCode = nullptr) {
  const platform::Object value(text);
  return APMDataTypeValidator::isValidScreenParameterValue(&value, failureCode);
}

}  // namespace

platform::Dictionary APMScreenParametersForScreen(const APMScreen* screen) {
  platform::Dictionary parameters;
  if (!screen) return parameters;
  parameters[kAPMParameterScreenID] = platform::Object::integer(screen->instanceID());
  if (const auto& screenClass = screen->screenClassName()) {
    // An empty class name is only logged here; whether it is kept is decided by the validator
    // below.
    if (screenClass->empty()) APMLog(3, kAPMScreenCodeEmptyClassName, "Screen class name is empty");
    APMDataTypeValidator::FailureCode failureCode = 0;
    if (!isValidScreenValue(*screenClass, &failureCode)) {
      APMLog(3, kAPMScreenCodeInvalidClassName, "Screen class name is invalid. Error code",
             platform::Object::integer(failureCode));
      // Returning early also skips the name check below, so a valid name is dropped along with the
      // bad class name.
      return parameters;
    }
    parameters[kAPMParameterScreenClass] = platform::Object(*screenClass);
  }
  if (const auto& name = screen->name(); name && isValidScreenValue(*name)) {
    parameters[kAPMParameterScreenName] = platform::Object(*name);
  }
  return parameters;
}

platform::Dictionary APMPreviousScreenParameters(const APMScreen* screen) {
  platform::Dictionary parameters;
  if (!screen) return parameters;
  parameters[kAPMParameterPreviousScreenID] = platform::Object::integer(screen->instanceID());
  // Unlike the current-screen builder, an empty or failing class name is skipped silently and does
  // not stop the name from being added.
  if (const auto& screenClass = screen->screenClassName(); screenClass && !screenClass->empty() &&
                                                          isValidScreenValue(*screenClass)) {
    parameters[kAPMParameterPreviousScreenClass] = platform::Object(*screenClass);
  }
  if (const auto& name = screen->name(); name && isValidScreenValue(*name)) {
    parameters[kAPMParameterPreviousScreenName] = platform::Object(*name);
  }
  return parameters;
}
