// An immutable UTF-16 string. Strings are shared, never copied to be read: assignment, toString,
// appending nothing and passing a string around all hand on the same object.
#ifndef MEASUREMENT_SCRIPT_APMPSTRINGVALUE_H_
#define MEASUREMENT_SCRIPT_APMPSTRINGVALUE_H_

#include <string>

#include "measurement/script/APMPHeapObject.h"

class APMPStringValue final : public APMPHeapObject {
 public:
  explicit APMPStringValue(std::u16string text)
      : APMPHeapObject(APMPRuntimeValue::Kind::kString), text_(std::move(text)) {}
  const std::u16string& text() const { return text_; }

 private:
  std::u16string text_;
};

inline APMPStringValue* APMPRuntimeValue::asString() const {
  return kind_ == Kind::kString ? static_cast<APMPStringValue*>(u_.object) : nullptr;
}

#endif  // MEASUREMENT_SCRIPT_APMPSTRINGVALUE_H_
