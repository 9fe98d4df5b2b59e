// A control marker: break and continue (one shared, immortal instance each) or return carrying a
// value. Statement lists stop at a marker and hand it upward; loops, switches and calls consume
// the markers that belong to them. Markers have no conversions.
#ifndef MEASUREMENT_SCRIPT_APMPCONTROLVALUE_H_
#define MEASUREMENT_SCRIPT_APMPCONTROLVALUE_H_

#include <cstdint>
#include <vector>

#include "measurement/script/APMPHeapObject.h"

// break, continue or return with its data.
class APMPControlValue final : public APMPHeapObject {
 public:
  enum class Type : uint8_t { kBreak, kContinue, kReturn };
  APMPControlValue(Type type, APMPRuntimeValue data)
      : APMPHeapObject(APMPRuntimeValue::Kind::kControl), type_(type), data_(std::move(data)) {}
  static APMPRuntimeValue breakValue();
  static APMPRuntimeValue continueValue();
  static APMPRuntimeValue returnValueWithData(APMPRuntimeValue data);
  Type type() const { return type_; }
  const char* typeName() const;
  const APMPRuntimeValue& data() const { return data_; }

 protected:
  // A return marker a script stored somewhere keeps its data reachable.
  void markChildren(std::vector<APMPHeapObject*>& worklist) override;

 private:
  Type type_;
  APMPRuntimeValue data_;
};

inline APMPControlValue* APMPRuntimeValue::asControl() const {
  return kind_ == Kind::kControl ? static_cast<APMPControlValue*>(u_.object) : nullptr;
}

#endif  // MEASUREMENT_SCRIPT_APMPCONTROLVALUE_H_
