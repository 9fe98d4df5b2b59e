// A map value: named properties in insertion order. Method calls run a function held in the
// property of that name, else "hasOwnProperty" and "toString"; subclasses (the event object) add
// methods of their own first.
#ifndef MEASUREMENT_SCRIPT_APMPMAPVALUE_H_
#define MEASUREMENT_SCRIPT_APMPMAPVALUE_H_

#include <string>
#include <string_view>
#include <vector>

#include "measurement/script/APMPObjectValue.h"

class APMPScope;

class APMPMapValue : public APMPObjectValue {
 public:
  APMPMapValue() : APMPObjectValue(APMPRuntimeValue::Kind::kMap) {}
  bool hasProperty(std::u16string_view name) const { return properties_.hasName(name); }
  void setValue(APMPRuntimeValue value, std::u16string_view name) { setProperty(std::move(value), name); }
  APMPRuntimeValue valueForProperty(std::u16string_view name) const { return properties_.valueForName(name); }
  void removeValueForProperty(std::u16string_view name) { properties_.removeValueForName(name); }
  std::vector<std::u16string> allPropertyNames() const { return properties_.allNames(); }

  // A method call on the map. Subclasses (the event object) add their own methods first.
  virtual APMPRuntimeValue applyWithName(std::u16string_view name, const APMPRuntimeValueList& arguments,
                                         APMPScope* scope, APMPError& error);
};

#endif  // MEASUREMENT_SCRIPT_APMPMAPVALUE_H_
