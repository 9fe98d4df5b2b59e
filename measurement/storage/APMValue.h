// APMValue: the immutable tagged value of every event parameter and user property. Its kind
// (APMValueType) always matches what it wraps: a double, a signed 64-bit integer, a string, or an
// array (of item dictionaries, for items parameters). There is no conversion between kinds: the
// integer 5 reads 0.0 through doubleValue() and is not equal to the double 5.0.
//
// Values travel inside platform dictionaries as platform::Object instances of the class
// "APMValue"; APMValue::fromObject() recovers one from such an object. Immutable once made, so a
// value may be shared and read from any thread.
#ifndef MEASUREMENT_STORAGE_APMVALUE_H_
#define MEASUREMENT_STORAGE_APMVALUE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/allocator.h"
#include "platform/foundation/object.h"

enum APMValueType : int64_t {
  kAPMValueTypeDouble = 0,
  kAPMValueTypeInt64 = 1,
  kAPMValueTypeString = 2,
  kAPMValueTypeArray = 3,
};

// Message codes of this class.
enum APMValueMessageCode : int64_t {
  kAPMValueCodeNilValue = 35000,
  kAPMValueCodeUnsupportedValue = 35001,
  kAPMValueCodeNilString = 35002,
  kAPMValueCodeNonStringValue = 35003,
  kAPMValueCodeNilArray = 35004,
  kAPMValueCodeNonArrayValue = 35005,
};

class APMValue : public platform::Instance, public std::enable_shared_from_this<APMValue> {
 public:
  // valueFromObject:allowArray:, by the first rule that applies: nil (a null pointer) logs 35000
  // and gives null; a tagged value comes back as the same object; a string becomes a string
  // value; a number a double value when it is floating, otherwise an integer value of its 64-bit
  // value (so a boolean becomes 1 or 0); an array an array value when allowArray is set; anything
  // else logs 35001 with the object and gives null.
  static std::shared_ptr<const APMValue> valueFromObject(const platform::Object* object, bool allowArray = false);
  static std::shared_ptr<const APMValue> valueFromObject(const platform::Object& object, bool allowArray = false) {
    return valueFromObject(&object, allowArray);
  }

  static std::shared_ptr<const APMValue> initWithDouble(double value);
  static std::shared_ptr<const APMValue> initWithInt64(int64_t value);
  static std::shared_ptr<const APMValue> initWithString(std::string_view value);
  // Checked forms for values of unknown kind: nil logs 35002 (35004), another kind logs 35003
  // (35005) with the object; both give null. Array elements are not examined here.
  static std::shared_ptr<const APMValue> initWithString(const platform::Object* value);
  static std::shared_ptr<const APMValue> initWithArray(const platform::Object* value);
  static std::shared_ptr<const APMValue> initWithArray(platform::Array value);

  // The tagged value held by a platform object, or null when it holds something else.
  static std::shared_ptr<const APMValue> fromObject(const platform::Object& object);
  static std::shared_ptr<const APMValue> fromObject(const platform::Object* object) {
    return object ? fromObject(*object) : nullptr;
  }
  // The same without taking a share of it: the value lives as long as `object` holds it.
  static const APMValue* borrowFromObject(const platform::Object& object);
  // This value as a platform object (sharing it).
  platform::Object object() const;

  APMValueType valueType() const { return valueType_; }
  bool isDouble() const { return valueType_ == kAPMValueTypeDouble; }
  bool isInt64() const { return valueType_ == kAPMValueTypeInt64; }
  bool isString() const { return valueType_ == kAPMValueTypeString; }
  bool isArray() const { return valueType_ == kAPMValueTypeArray; }

  // Readers answer the zero value (0.0, 0, none) for every other kind.
  double doubleValue() const;
  int64_t int64Value() const;
  std::optional<std::string> stringValue() const;
  std::optional<platform::Array> arrayValue() const;
  // The string or array without a copy; null for other kinds.
  const std::string* stringPointer() const { return value_.asString(); }
  const platform::Array* arrayPointer() const { return value_.asArray(); }

  // The wrapped platform object.
  const platform::Object& value() const { return value_; }

  // copyWithZone:: a value of class APMValue (also when copied from a subclass) of the same kind
  // sharing the same wrapped object.
  std::shared_ptr<const APMValue> copy() const;

  std::string className() const override { return "APMValue"; }
  std::string description() const override { return value_.description(); }
  // Equal only when both are exactly of class APMValue, the kinds are equal and the wrapped
  // objects are equal.
  bool isEqual(const platform::Instance& other) const override;

 protected:
  // initWithValueType:value: stores both without any check.
  APMValue(APMValueType valueType, platform::Object value) : valueType_(valueType), value_(std::move(value)) {}

 private:
  // A value and its share count in one allocation (values are made for every event parameter).
  template <typename>
  friend struct platform::PrivateConstructionAllocator;
  static std::shared_ptr<const APMValue> make(APMValueType valueType, platform::Object value);

  const APMValueType valueType_;
  const platform::Object value_;
};

// The value as the connector hands it to sibling libraries: an APMValue with a class of its own and
// no behaviour of its own. Never equal to an APMValue nor to another VLXAValue.
class VLXAValue final : public APMValue {
 public:
  static std::shared_ptr<const VLXAValue> initWithValue(const APMValue& value);
  std::string className() const override { return "VLXAValue"; }

 private:
  using APMValue::APMValue;
};

// The platform class name of an object for log lines: "NSString", "NSNumber", "NSNull", "NSData",
// "NSDate", "NSArray", "NSDictionary", or an instance's own class name.
std::string APMObjectClassName(const platform::Object& object);

// "==" on shared values: both null, or both present and isEqual.
bool APMValueEqual(const std::shared_ptr<const APMValue>& a, const std::shared_ptr<const APMValue>& b);

#endif  // MEASUREMENT_STORAGE_APMVALUE_H_
