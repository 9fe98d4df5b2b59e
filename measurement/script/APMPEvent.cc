/*
 * Implements the parameter-carrying event record: construction, lookup by name, parameter writes
 * that normalise numbers against the stored value, and equality. setParameter sends every non-null
 * value through APMPNormalizeParameterValue, which is given the current value found by
 * parameterForName before the new one is stored. isEqualToEvent compares numbers by kind as well
 * as value through sameValue.
 */
#include "measurement/script/APMPEvent.h"

#include <cfloat>
#include <cmath>

using platform::Number;
using platform::Object;

APMPEvent::APMPEvent(std::string name, double timestamp, Parameters parameters)
    : name_(std::move(name)), timestamp_(timestamp), parameters_(std::move(parameters)) {}

const Object* APMPEvent::parameterForName(const std::string& name) const {
  auto it = parameters_.find(name);
  return it == parameters_.end() ? nullptr : &it->second;
}

bool APMPEvent::hasParameterName(const std::string& name) const { return parameters_.count(name) != 0; }

void APMPEvent::setParameter(const std::optional<Object>& value, const std::string& name) {
  if (!value || value->isNull()) {
    parameters_.erase(name);
    return;
  }
  // From C++17 the right side of an assignment runs before parameters_[name] creates an entry, so
  // a new name is normalised with no current value.
  parameters_[name] = APMPNormalizeParameterValue(name, parameterForName(name), *value);
}

namespace {

// Two numbers are equal only when both have the same integer or floating-point kind and equal
// values; integer 1 and floating 1.0 differ. A number never equals a non-number; other pairs use
// Object's own equality.
bool sameValue(const Object& a, const Object& b) {
  const Number* na = a.asNumber();
  const Number* nb = b.asNumber();
  if (na || nb) {
    if (!na || !nb) return false;
    return na->isFloating() == nb->isFloating() && *na == *nb;
  }
  return a == b;
}

}  // namespace

bool APMPEvent::isEqualToEvent(const APMPEvent& other) const {
  if (this == &other) return true;
  // Written as a negated <= so that a NaN difference, from either timestamp being NaN, counts as
  // unequal.
  if (!(std::fabs(timestamp_ - other.timestamp_) <= DBL_EPSILON)) return false;
  if (name_ != other.name_) return false;
  if (parameters_.size() != other.parameters_.size()) return false;
  // The sizes already match, so b never passes its end; names and values are compared pair by pair
  // in iteration order.
  for (auto a = parameters_.begin(), b = other.parameters_.begin(); a != parameters_.end(); ++a, ++b) {
    if (a->first != b->first || !sameValue(a->second, b->second)) return false;
  }
  return true;
}

Object APMPNormalizeParameterValue(const std::string& name, const Object* current, const Object& newValue) {
  const Number* number = newValue.asNumber();
  if (!number) return newValue;
  if (name == "_syn" || name == "_err" || name == "_el") return Object::integer(number->int64Value());
  if (!current) return newValue;
  if (const Number* now = current->asNumber()) {
    if (now->isFloating()) return newValue;
    // Writing 7.5 over the integer 2 stores 7 under "count", but under "_x" the stored 2 is kept.
    if (!name.empty() && name[0] == '_') return *current;
    return Object::integer(number->int64Value());
  }
  if (current->isString()) return Object::string(number->stringValue());
  return newValue;
}
