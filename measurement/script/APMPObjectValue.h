// The base of maps, arrays and functions: named properties (accounted against the heap budget) and
// the swept state (an object emptied by a collection behaves as empty from then on).
#ifndef MEASUREMENT_SCRIPT_APMPOBJECTVALUE_H_
#define MEASUREMENT_SCRIPT_APMPOBJECTVALUE_H_

#include <string_view>
#include <vector>

#include "measurement/script/APMPPropertyMap.h"
#include "measurement/script/APMPRuntimeValue.h"

class APMPObjectValue : public APMPHeapObject {
 public:
  using APMPHeapObject::APMPHeapObject;
  APMPPropertyMap& properties() { return properties_; }
  const APMPPropertyMap& properties() const { return properties_; }
  // Sets a named property, with heap accounting.
  void setProperty(APMPRuntimeValue value, std::u16string_view name);
  bool isSwept() const { return swept_; }

 protected:
  void markChildren(std::vector<APMPHeapObject*>& worklist) override;
  void clearContents() override;

  APMPPropertyMap properties_;
};

#endif  // MEASUREMENT_SCRIPT_APMPOBJECTVALUE_H_
