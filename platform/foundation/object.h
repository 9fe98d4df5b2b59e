// The one dynamic value of the platform layer: what the platform's collections, property lists,
// JSON and log contexts hold.
//
// An Object is a small value type (copying it shares the immutable payload). Its kinds:
//   null        the platform's null object, distinct from "absent" (absent is std::nullopt or an
//               empty optional at the call site);
//   number      bool, int64, uint64 or double, kept apart (Number::kind), compared numerically;
//   string      UTF-8 text;
//   data        bytes;
//   date        seconds since 1970 (double);
//   array       Object::Array (std::vector<Object>);
//   dictionary  Object::Dictionary (std::map<std::string, Object>, iterated in sorted key order);
//   instance    a shared pointer to a platform::Instance (any non-property-list object).
//
// Equality follows the platform: numbers compare numerically across kinds (true == 1 == 1.0),
// other kinds compare by value, instances through Instance::isEqual.
#ifndef PLATFORM_FOUNDATION_OBJECT_H_
#define PLATFORM_FOUNDATION_OBJECT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Object;

// Any object that is not a property-list value: records, URLs, errors, configuration objects.
class Instance {
 public:
  virtual ~Instance() = default;
  // The class name the platform would report ("NSError", "NSURL", "APMValue", "__SwiftValue").
  virtual std::string className() const = 0;
  // The platform's description of the object; by default "<ClassName: 0x...>".
  virtual std::string description() const;
  // Identity by default.
  virtual bool isEqual(const Instance& other) const { return this == &other; }
};

// A platform number: bool, signed 64-bit, unsigned 64-bit or double, kept apart.
class Number {
 public:
  enum class Kind { kBool, kInt64, kUInt64, kDouble };

  Number() : kind_(Kind::kInt64), i_(0) {}
  static Number boolean(bool v);
  static Number int64(int64_t v);
  static Number uint64(uint64_t v);
  static Number floating(double v);

  Kind kind() const { return kind_; }
  bool isBoolean() const { return kind_ == Kind::kBool; }
  bool isFloating() const { return kind_ == Kind::kDouble; }
  bool isInteger() const { return kind_ == Kind::kInt64 || kind_ == Kind::kUInt64; }

  // Conversions as the platform performs them: doubles truncate toward zero (saturating at the
  // bounds, NaN gives 0), bools are 0 or 1, out-of-range integers saturate.
  bool boolValue() const;  // non-zero
  int64_t int64Value() const;
  uint64_t uint64Value() const;
  double doubleValue() const;
  int32_t int32Value() const;

  // Number to text: integers in decimal; doubles as the shortest text that round-trips, integral
  // doubles without ".0" ("1", "0.1", "1e+100", "nan", "inf", "-inf"); bools "1"/"0".
  std::string stringValue() const;

  // Numeric comparison across kinds: -1, 0 or 1 (NaN compares as equal to nothing; it orders
  // below every other number so that sorting stays total).
  int compare(const Number& other) const;
  bool operator==(const Number& other) const { return compare(other) == 0 && !isNaN() && !other.isNaN(); }

  bool isNaN() const;

 private:
  Kind kind_;
  union {
    bool b_;
    int64_t i_;
    uint64_t u_;
    double d_;
  };
};

// Shortest round-trip text of a double, integral values without ".0". Shared by every component
// that turns a platform number into text.
std::string numberToText(double value);
// The platform's text-to-bool: skip leading white space, an optional sign and leading zeros,
// then true when the next character is one of Y y T t 1-9.
bool textToBool(std::string_view text);

struct Date {
  double secondsSince1970 = 0;
  bool operator==(const Date& o) const { return secondsSince1970 == o.secondsSince1970; }
};

class Object {
 public:
  enum class Kind { kNull, kNumber, kString, kData, kDate, kArray, kDictionary, kInstance };
  using Array = std::vector<Object>;
  using Dictionary = std::map<std::string, Object>;
  using Data = std::vector<uint8_t>;

  // The null object.
  Object();
  static Object null() { return Object(); }

  // Copies share the payload; a moved-from object keeps its kind and has no payload (typed access
  // answers null), as with any moved-from shared pointer.
  Object(const Object& other);
  Object(Object&& other) noexcept;
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  ~Object();

  // Implicit where the kind is unambiguous; numbers always go through a named factory so that a
  // bool, an integer and a double can never be confused.
  Object(const char* s);         // NOLINT(google-explicit-constructor)
  Object(std::string s);         // NOLINT(google-explicit-constructor)
  Object(std::string_view s);    // NOLINT(google-explicit-constructor)
  Object(Number n);              // NOLINT(google-explicit-constructor)
  Object(Array a);               // NOLINT(google-explicit-constructor)
  Object(Dictionary d);          // NOLINT(google-explicit-constructor)
  Object(Date d);                // NOLINT(google-explicit-constructor)
  Object(std::shared_ptr<const Instance> instance);  // NOLINT(google-explicit-constructor)

  static Object boolean(bool v) { return Object(Number::boolean(v)); }
  static Object integer(int64_t v) { return Object(Number::int64(v)); }
  static Object unsignedInteger(uint64_t v) { return Object(Number::uint64(v)); }
  static Object number(double v) { return Object(Number::floating(v)); }
  static Object string(std::string s) { return Object(std::move(s)); }
  static Object data(Data bytes);
  static Object data(std::string_view bytes);
  static Object date(double secondsSince1970) { return Object(Date{secondsSince1970}); }

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::kNull; }
  bool isNumber() const { return kind_ == Kind::kNumber; }
  bool isString() const { return kind_ == Kind::kString; }
  bool isData() const { return kind_ == Kind::kData; }
  bool isDate() const { return kind_ == Kind::kDate; }
  bool isArray() const { return kind_ == Kind::kArray; }
  bool isDictionary() const { return kind_ == Kind::kDictionary; }
  bool isInstance() const { return kind_ == Kind::kInstance; }

  // Typed access: null when the object is of another kind.
  const Number* asNumber() const;
  const std::string* asString() const;
  const Data* asData() const;
  const Date* asDate() const;
  const Array* asArray() const;
  const Dictionary* asDictionary() const;
  const std::shared_ptr<const Instance>* asInstance() const;
  // The instance cast to T, or null when this is not an instance of that C++ type.
  template <typename T>
  std::shared_ptr<const T> instanceAs() const {
    auto* p = asInstance();
    return p ? std::dynamic_pointer_cast<const T>(*p) : nullptr;
  }

  // Dictionary lookup: null pointer when this is not a dictionary or the key is absent.
  const Object* get(std::string_view key) const;

  // boolValue of numbers (non-zero) and strings (textToBool); false for every other kind.
  bool boolValue() const;

  // True for the property-list kinds, recursively (null and instances are not).
  bool isPropertyList() const;

  // The platform's description (see description.cc): a string is itself, a number its text,
  // null "<null>", data "{length = N, bytes = 0x01020304 05}" (longer than 24 bytes: the first 16,
  // " ... " and the last 8), a date "2026-01-01 00:00:00 +0000", arrays "(\n    a,\n    b\n)",
  // dictionaries "{\n    key = value;\n}" (keys in order), instances their own description().
  // Inside collections, strings and keys are quoted with backslash escapes unless made only of
  // ASCII letters, digits and _$+/:.- , and a nested collection is indented by its level.
  std::string description() const;

  bool operator==(const Object& other) const;
  bool operator!=(const Object& other) const { return !(*this == other); }

 private:
  Kind kind_;
  // An instance is held by its own shared pointer (no box of its own around it, so that making an
  // instance object allocates nothing); a number in place; the other heap kinds share one
  // immutable payload.
  union {
    Number number_;
    std::shared_ptr<const Instance> instance_;
  };
  std::shared_ptr<const void> payload_;
};

using Array = Object::Array;
using Dictionary = Object::Dictionary;
using Data = Object::Data;

// Name of the kind, for error messages ("string", "number", ...).
const char* kindName(Object::Kind kind);

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_OBJECT_H_
