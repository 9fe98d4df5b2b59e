// APMBackwardCompatibilityUtil: switches off an older measurement class linked into the same
// process ("KVRMeasurement"), so that two engines never measure at once.
//
// The class also declares the two messages sent to the older class: its own sharedInstance()
// answers null and its setIsEnabled() does nothing. The older class, when linked, derives from it
// and is registered under its name with the class method "sharedInstance" and the instance
// selector "setIsEnabled:".
#ifndef MEASUREMENT_ENGINE_APMBACKWARDCOMPATIBILITYUTIL_H_
#define MEASUREMENT_ENGINE_APMBACKWARDCOMPATIBILITYUTIL_H_

#include <memory>
#include <string>

#include "platform/foundation/object.h"

inline constexpr const char* kAPMOlderMeasurementClassName = "KVRMeasurement";

class APMBackwardCompatibilityUtil : public platform::Instance {
 public:
  static std::shared_ptr<APMBackwardCompatibilityUtil> sharedInstance() { return nullptr; }
  virtual void setIsEnabled(bool /*isEnabled*/) {}

  // When the older class is present, answers both messages and has a shared instance: tells it
  // to stop and answers true; otherwise false.
  static bool disableKVRMeasurement();

  std::string className() const override { return "APMBackwardCompatibilityUtil"; }
};

#endif  // MEASUREMENT_ENGINE_APMBACKWARDCOMPATIBILITYUTIL_H_
