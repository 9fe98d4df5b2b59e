/*
 * Implements the tagged value: building it from raw platform objects, unwrapping it from platform
 * instances, the typed readers and equality. Every factory ends in make, which allocates through
 * the private-construction allocator so a value and its share count sit in one block. Checked
 * factories and valueFromObject report bad input through the shared monitor at level 0 and return
 * null; fromObject and borrowFromObject lead from a platform object back to the value it wraps,
 * and object() leads the other way.
 */
#include "measurement/storage/APMValue.h"

#include <memory>
#include <typeinfo>
#include <utility>

#include "measurement/base/APMMonitor.h"

namespace {

// When there is no shared monitor the line is dropped; the caller still receives null.
void logError(int64_t code, std::string_view message) {
  if (const auto& monitor = APMMonitor::sharedMonitor()) monitor->logWithLevel(0, code, message);
}

void logError(int64_t code, std::string_view message, const platform::Object& context) {
  if (const auto& monitor = APMMonitor::sharedMonitor()) monitor->logWithLevel(0, code, message, context);
}

}  // namespace

std::shared_ptr<const APMValue> APMValue::make(APMValueType valueType, platform::Object value) {
  return std::allocate_shared<APMValue>(platform::PrivateConstructionAllocator<APMValue>(), valueType, std::move(value));
}

std::shared_ptr<const APMValue> APMValue::valueFromObject(const platform::Object* object, bool allowArray) {
  if (object == nullptr) {
    logError(kAPMValueCodeNilValue, "Cannot create Value type with nil value");
    return nullptr;
  }
  // A tagged value is returned unchanged, before any other test.
  if (auto tagged = fromObject(*object)) return tagged;
  // A string value shares the given text: both are immutable.
  if (object->isString()) return make(kAPMValueTypeString, *object);
  if (const platform::Number* number = object->asNumber()) {
    if (number->isFloating()) return initWithDouble(number->doubleValue());
    return initWithInt64(number->int64Value());
  }
  // An array with allowArray false falls through to the unsupported-value log, just as a
  // dictionary or a date would.
  if (object->isArray() && allowArray) return initWithArray(*object->asArray());
  logError(kAPMValueCodeUnsupportedValue,
           "Cannot create Value type with unsupported value. The Value has to be NSNumber, NSString or NSArray "
           "(if supported). Value",
           *object);
  return nullptr;
}

std::shared_ptr<const APMValue> APMValue::initWithDouble(double value) {
  return make(kAPMValueTypeDouble, platform::Object::number(value));
}

std::shared_ptr<const APMValue> APMValue::initWithInt64(int64_t value) {
  return make(kAPMValueTypeInt64, platform::Object::integer(value));
}

std::shared_ptr<const APMValue> APMValue::initWithString(std::string_view value) {
  return make(kAPMValueTypeString, platform::Object(value));
}

std::shared_ptr<const APMValue> APMValue::initWithString(const platform::Object* value) {
  if (value == nullptr) {
    logError(kAPMValueCodeNilString, "Cannot create String value with nil");
    return nullptr;
  }
  if (!value->isString()) {
    logError(kAPMValueCodeNonStringValue, "Cannot create String value with non-string value. Value", *value);
    return nullptr;
  }
  // Re-enters the string_view overload, so the text ends in make like every other string value.
  return initWithString(*value->asString());
}

std::shared_ptr<const APMValue> APMValue::initWithArray(const platform::Object* value) {
  if (value == nullptr) {
    logError(kAPMValueCodeNilArray, "Cannot create Array value with nil");
    return nullptr;
  }
  if (!value->isArray()) {
    logError(kAPMValueCodeNonArrayValue, "Cannot create Array value with non-array value. Value", *value);
    return nullptr;
  }
  // The array is passed by value, so the by-value overload receives a copy; its elements are
  // stored without any check.
  return initWithArray(*value->asArray());
}

std::shared_ptr<const APMValue> APMValue::initWithArray(platform::Array value) {
  return make(kAPMValueTypeArray, platform::Object(std::move(value)));
}

std::shared_ptr<const APMValue> APMValue::fromObject(const platform::Object& object) {
  const auto* instance = object.asInstance();
  // Strings, numbers, arrays and other non-instance objects give null at once.
  if (instance == nullptr) return nullptr;
  // Nearly every instance asked about is a plain value: its exact class is checked first, which
  // costs less than the general cast (the class has two bases).
  if (typeid(**instance) == typeid(APMValue)) return std::static_pointer_cast<const APMValue>(*instance);
  // The general cast catches subclasses such as VLXAValue and gives null for instances of
  // unrelated classes.
  return std::dynamic_pointer_cast<const APMValue>(*instance);
}

const APMValue* APMValue::borrowFromObject(const platform::Object& object) {
  const auto* instance = object.asInstance();
  if (instance == nullptr) return nullptr;
  // Same two-step test as fromObject, but returns the raw pointer held by the object, so no share
  // count changes.
  if (typeid(**instance) == typeid(APMValue)) return static_cast<const APMValue*>(instance->get());
  return dynamic_cast<const APMValue*>(instance->get());
}

platform::Object APMValue::object() const {
  // shared_from_this needs the value to be owned by a shared_ptr, which make and
  // VLXAValue::initWithValue both ensure; the result is converted to the Instance base so the
  // platform object holds a share.
  return platform::Object(std::shared_ptr<const platform::Instance>(shared_from_this()));
}

double APMValue::doubleValue() const {
  return isDouble() ? value_.asNumber()->doubleValue() : 0.0;
}

int64_t APMValue::int64Value() const {
  return isInt64() ? value_.asNumber()->int64Value() : 0;
}

std::optional<std::string> APMValue::stringValue() const {
  if (!isString()) return std::nullopt;
  return *value_.asString();
}

std::optional<platform::Array> APMValue::arrayValue() const {
  if (!isArray()) return std::nullopt;
  return *value_.asArray();
}

std::shared_ptr<const APMValue> APMValue::copy() const {
  return make(valueType_, value_);
}

bool APMValue::isEqual(const platform::Instance& other) const {
  // Both checks use dynamic types, so a VLXAValue on either side makes the answer false, even when
  // it is compared with itself.
  if (typeid(*this) != typeid(APMValue) || typeid(other) != typeid(APMValue)) return false;
  const auto& value = static_cast<const APMValue&>(other);
  return valueType_ == value.valueType_ && value_ == value.value_;
}

std::shared_ptr<const VLXAValue> VLXAValue::initWithValue(const APMValue& value) {
  // Built with new because the inherited constructor is private to VLXAValue and make constructs
  // only APMValue; it takes the source's kind and wrapped object unchanged.
  return std::shared_ptr<const VLXAValue>(new VLXAValue(value.valueType(), value.value()));
}

std::string APMObjectClassName(const platform::Object& object) {
  switch (object.kind()) {
    case platform::Object::Kind::kNull: return "NSNull";
    case platform::Object::Kind::kNumber: return "NSNumber";
    case platform::Object::Kind::kString: return "NSString";
    case platform::Object::Kind::kData: return "NSData";
    case platform::Object::Kind::kDate: return "NSDate";
    case platform::Object::Kind::kArray: return "NSArray";
    case platform::Object::Kind::kDictionary: return "NSDictionary";
    // Instances report their own class name, so an APMValue logs as "APMValue" and a VLXAValue as
    // "VLXAValue".
    case platform::Object::Kind::kInstance: return (*object.asInstance())->className();
  }
  // Reached only when the kind holds a value outside the listed enumerators, since every listed
  // kind returns inside the switch.
  return "NSObject";
}

bool APMValueEqual(const std::shared_ptr<const APMValue>& a, const std::shared_ptr<const APMValue>& b) {
  // A null and a present value are unequal, and two nulls are equal, before isEqual is ever
  // called.
  if (!a || !b) return !a && !b;
  return a->isEqual(*b);
}
