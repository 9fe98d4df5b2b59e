// APMPEvent: an event as event-editing scripts see it: a name, a timestamp (seconds since 1970)
// and a dictionary of parameters, each a host value (text, a number that keeps its integer or
// floating-point kind, or a list).
//
// A plain value type: copies are independent (each has its own parameter dictionary; the values
// themselves are immutable and shared). The engine converts its own events to and from this record
// around each call into the editing runtime.
#ifndef MEASUREMENT_SCRIPT_APMPEVENT_H_
#define MEASUREMENT_SCRIPT_APMPEVENT_H_

#include <optional>
#include <string>

#include "platform/foundation/object.h"

class APMPEvent {
 public:
  using Parameters = platform::Object::Dictionary;

  // The empty event: empty name, timestamp 0, no parameters.
  APMPEvent() = default;
  // initWithName:timestamp:parameters: (the parameters are copied).
  APMPEvent(std::string name, double timestamp, Parameters parameters);

  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }
  double timestamp() const { return timestamp_; }
  void setTimestamp(double timestamp) { timestamp_ = timestamp; }
  const Parameters& parameters() const { return parameters_; }

  // The parameter of that name; null when absent.
  const platform::Object* parameterForName(const std::string& name) const;
  bool hasParameterName(const std::string& name) const;

  // Nothing (nullopt, or the null object) removes the parameter; any other value is normalised
  // against the parameter's current value (APMPNormalizeParameterValue) and stored.
  void setParameter(const std::optional<platform::Object>& value, const std::string& name);

  // Equal when the timestamps differ by at most DBL_EPSILON, the names are equal, both hold the
  // same parameter names and every pair of values is equal, numbers by value and of the same kind
  // (both integers or both floating-point: 1 differs from 1.0).
  bool isEqualToEvent(const APMPEvent& other) const;

 private:
  std::string name_;
  double timestamp_ = 0;
  Parameters parameters_;
};

// The value stored when `newValue` replaces `current` (null when there is none) under `name`:
//  - a value that is not a number is stored unchanged;
//  - "_syn", "_err" and "_el" always hold 64-bit integers (truncated toward zero, saturating);
//  - over a floating-point number the new number is stored unchanged;
//  - over an integer: a name beginning with "_" keeps the current value, any other name takes the
//    new number as a 64-bit integer;
//  - over text the new number is stored as its decimal text ("3", "3.5");
//  - otherwise (no current value, or a list) the new number is stored unchanged.
platform::Object APMPNormalizeParameterValue(const std::string& name, const platform::Object* current,
                                             const platform::Object& newValue);

#endif  // MEASUREMENT_SCRIPT_APMPEVENT_H_
