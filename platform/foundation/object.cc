/*
 * Implements Number and Object. A Number stores one of four kinds in a union and converts between
 * them, with saturating double-to-integer helpers. An Object keeps a kind tag, a union holding
 * either a Number or an Instance shared pointer, and a separate type-erased shared payload for
 * strings, data, dates, arrays and dictionaries. Every constructor, copy, move and the destructor
 * keep one rule: instance_ is the live union member exactly when kind_ is kInstance, and number_
 * otherwise. So only instance_ ever needs an explicit destructor call. Typed accessors check the
 * tag, then static_cast the payload, so the payload's stored type must always match kind_.
 */
#include "platform/foundation/object.h"

#include <cmath>
#include <limits>

namespace platform {

namespace {

// Unchecked cast: callers test kind_ first so that T is the type the payload was made with; an
// empty payload gives null.
template <typename T>
const T* payloadAs(const std::shared_ptr<const void>& p) {
  return static_cast<const T*>(p.get());
}

// Saturating double-to-integer conversions; NaN gives 0.
int64_t saturateToInt64(double d) {
  if (std::isnan(d)) return 0;
  // 9223372036854775808.0 is 2^63, the first double above int64 max; converting an out-of-range
  // double is undefined, so the bounds are tested before the cast.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  // -2^63 itself is representable and in range, so only values strictly below it saturate.
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

uint64_t saturateToUInt64(double d) {
  if (std::isnan(d)) return 0;
  // 2^64, the first double above uint64 max.
  if (d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  // Example: -1.0 becomes int64 -1, then uint64 18446744073709551615; -1e30 saturates to int64 min
  // first.
  if (d <= -1.0) {
    // The platform reinterprets negative values through int64.
    return static_cast<uint64_t>(saturateToInt64(d));
  }
  // Values in (-1, 0), such as -0.5, truncate to zero.
  if (d < 0) return 0;
  return static_cast<uint64_t>(d);
}

}  // namespace

// Builds "<ClassName" plus the address suffix formatted by snprintf.
std::string Instance::description() const {
  char buf[64];
  snprintf(buf, sizeof buf, ": %p>", static_cast<const void*>(this));
  return "<" + className() + buf;
}

// ---- Number ----

Number Number::boolean(bool v) {
  // Each factory sets kind_ and then the matching union member, so later reads pick the member
  // that was written.
  Number n;
  n.kind_ = Kind::kBool;
  n.b_ = v;
  return n;
}

Number Number::int64(int64_t v) {
  Number n;
  n.kind_ = Kind::kInt64;
  n.i_ = v;
  return n;
}

Number Number::uint64(uint64_t v) {
  Number n;
  n.kind_ = Kind::kUInt64;
  n.u_ = v;
  return n;
}

Number Number::floating(double v) {
  Number n;
  n.kind_ = Kind::kDouble;
  n.d_ = v;
  return n;
}

// Only the double kind can hold NaN.
bool Number::isNaN() const { return kind_ == Kind::kDouble && std::isnan(d_); }

bool Number::boolValue() const {
  switch (kind_) {
    case Kind::kBool: return b_;
    case Kind::kInt64: return i_ != 0;
    case Kind::kUInt64: return u_ != 0;
    case Kind::kDouble: return d_ != 0;  // NaN is non-zero
  }
  return false;
}

int64_t Number::int64Value() const {
  switch (kind_) {
    case Kind::kBool: return b_ ? 1 : 0;
    case Kind::kInt64: return i_;
    case Kind::kUInt64: return static_cast<int64_t>(u_);  // two's complement, as the platform does
    case Kind::kDouble: return saturateToInt64(d_);
  }
  return 0;
}

uint64_t Number::uint64Value() const {
  switch (kind_) {
    case Kind::kBool: return b_ ? 1 : 0;
    // Negative values wrap: int64 -1 gives 18446744073709551615.
    case Kind::kInt64: return static_cast<uint64_t>(i_);
    case Kind::kUInt64: return u_;
    case Kind::kDouble: return saturateToUInt64(d_);
  }
  return 0;
}

double Number::doubleValue() const {
  switch (kind_) {
    case Kind::kBool: return b_ ? 1.0 : 0.0;
    case Kind::kInt64: return static_cast<double>(i_);
    case Kind::kUInt64: return static_cast<double>(u_);
    case Kind::kDouble: return d_;
  }
  return 0;
}

int32_t Number::int32Value() const { return static_cast<int32_t>(int64Value()); }

std::string Number::stringValue() const {
  switch (kind_) {
    case Kind::kBool: return b_ ? "1" : "0";
    case Kind::kInt64: return std::to_string(i_);  // integers only: no locale, exact
    case Kind::kUInt64: return std::to_string(u_);
    case Kind::kDouble: return numberToText(d_);
  }
  return "";
}

// Integers are compared exactly, never through double, which would round large values together.
int Number::compare(const Number& other) const {
  auto isIntegral = [](const Number& n) { return n.kind_ != Kind::kDouble; };
  if (isIntegral(*this) && isIntegral(other)) {
    // Exact comparison of integers of mixed signedness.
    bool aNeg = kind_ != Kind::kUInt64 && int64Value() < 0;
    bool bNeg = other.kind_ != Kind::kUInt64 && other.int64Value() < 0;
    // Example: int64(-1) against uint64(max) gives -1 here, though both have the same uint64Value.
    if (aNeg != bNeg) return aNeg ? -1 : 1;
    // Both negative means both are int64, so int64Value is exact.
    if (aNeg) {
      int64_t a = int64Value(), b = other.int64Value();
      return a < b ? -1 : (a > b ? 1 : 0);
    }
    // Both non-negative: every such value fits uint64 exactly.
    uint64_t a = uint64Value(), b = other.uint64Value();
    return a < b ? -1 : (a > b ? 1 : 0);
  }
  // At least one side is a double from here on.
  double a = doubleValue(), b = other.doubleValue();
  bool aNaN = std::isnan(a), bNaN = std::isnan(b);
  // NaN orders below every number and equal to another NaN, so sorting stays total; operator==
  // still rejects NaN.
  if (aNaN || bNaN) {
    if (aNaN && bNaN) return 0;
    return aNaN ? -1 : 1;
  }
  // A double against a large integer: compare exactly where the double is integral.
  if (isIntegral(*this) != isIntegral(other)) {
    const Number& integral = isIntegral(*this) ? *this : other;
    double d = isIntegral(*this) ? b : a;
    int sign = isIntegral(*this) ? 1 : -1;  // result for "integral > d"
    // Any integer is below +inf and above -inf.
    if (std::isinf(d)) return d > 0 ? -sign : sign;
    // Example: int64(-3) against -3.5 truncates to -3, compares equal as integers, then -3.5 < -3
    // gives 1.
    double ip = std::trunc(d);
    Number asInt = (ip >= 0) ? Number::uint64(saturateToUInt64(ip)) : Number::int64(saturateToInt64(ip));
    // Integers span [-2^63, 2^64), so only a truncated value in that range can be converted
    // exactly.
    bool inRange = ip >= -9223372036854775808.0 && ip < 18446744073709551616.0;
    if (inRange) {
      int c = integral.compare(asInt);
      if (c != 0) return c * sign;
      // Example: uint64(2^63) against 2^63 is exactly equal, where int64 max against 2^63 compared
      // as uint64 gives -1.
      if (d == ip) return 0;
      // integral == trunc(d): d has a fractional part beyond it.
      return (d > ip ? -1 : 1) * sign;
    }
    // Beyond every 64-bit integer, the double's sign alone decides; uint64 max against 2^64 gives
    // -1.
    return (d > 0 ? -1 : 1) * sign;
  }
  // Both doubles: 0.0 and -0.0 compare equal.
  return a < b ? -1 : (a > b ? 1 : 0);
}

// ---- Object ----

Object::Object() : kind_(Kind::kNull), number_() {}

Object::Object(const Object& other) : kind_(other.kind_), payload_(other.payload_) {
  if (kind_ == Kind::kInstance) {
    new (&instance_) std::shared_ptr<const Instance>(other.instance_);
  } else {
    // Number is trivially destructible, so copying it into number_ needs no cleanup of the old
    // member.
    new (&number_) Number(other.number_);
  }
}

// The source keeps its kind; its payload (and its instance pointer for instances) is left empty.
Object::Object(Object&& other) noexcept : kind_(other.kind_), payload_(std::move(other.payload_)) {
  if (kind_ == Kind::kInstance) {
    new (&instance_) std::shared_ptr<const Instance>(std::move(other.instance_));
  } else {
    new (&number_) Number(other.number_);
  }
}

Object& Object::operator=(const Object& other) {
  // Copies into a temporary and move-assigns, so a source living inside this object's payload
  // survives the release.
  if (this != &other) *this = Object(other);
  return *this;
}

Object& Object::operator=(Object&& other) noexcept {
  if (this == &other) return *this;
  // `other` may live inside what this object holds: it is read completely before that is released.
  std::shared_ptr<const Instance> instance;
  if (other.kind_ == Kind::kInstance) instance = std::move(other.instance_);
  const Number number = other.kind_ == Kind::kInstance ? Number() : other.number_;
  std::shared_ptr<const void> payload = std::move(other.payload_);
  const Kind kind = other.kind_;
  // Ends the old instance's lifetime before the union member can switch; number_ has nothing to
  // destroy.
  if (kind_ == Kind::kInstance) instance_.~shared_ptr();
  kind_ = kind;
  if (kind_ == Kind::kInstance) {
    new (&instance_) std::shared_ptr<const Instance>(std::move(instance));
  } else {
    new (&number_) Number(number);
  }
  // Assigned last, after the old kind's member is replaced; the moved copy keeps a shared source
  // payload alive during the swap.
  payload_ = std::move(payload);
  return *this;
}

Object::~Object() {
  if (kind_ == Kind::kInstance) instance_.~shared_ptr();
}

// A null C string becomes the empty string.
Object::Object(const char* s) : Object(std::string(s ? s : "")) {}
Object::Object(std::string s)
    : kind_(Kind::kString), number_(), payload_(std::make_shared<const std::string>(std::move(s))) {}
Object::Object(std::string_view s) : Object(std::string(s)) {}
Object::Object(Number n) : kind_(Kind::kNumber), number_(n) {}
Object::Object(Array a) : kind_(Kind::kArray), number_(), payload_(std::make_shared<const Array>(std::move(a))) {}
Object::Object(Dictionary d)
    : kind_(Kind::kDictionary), number_(), payload_(std::make_shared<const Dictionary>(std::move(d))) {}
Object::Object(Date d) : kind_(Kind::kDate), number_(), payload_(std::make_shared<const Date>(d)) {}
// A null pointer gives the null object, with number_ made live to keep the union rule.
Object::Object(std::shared_ptr<const Instance> instance) : kind_(instance ? Kind::kInstance : Kind::kNull) {
  if (kind_ == Kind::kInstance) {
    new (&instance_) std::shared_ptr<const Instance>(std::move(instance));
  } else {
    new (&number_) Number();
  }
}

Object Object::data(Data bytes) {
  // Starts from the null object, so number_ is already the live member before the kind becomes
  // data.
  Object o;
  o.kind_ = Kind::kData;
  o.payload_ = std::make_shared<const Data>(std::move(bytes));
  return o;
}

Object Object::data(std::string_view bytes) { return data(Data(bytes.begin(), bytes.end())); }

const Number* Object::asNumber() const { return kind_ == Kind::kNumber ? &number_ : nullptr; }
const std::string* Object::asString() const {
  return kind_ == Kind::kString ? payloadAs<std::string>(payload_) : nullptr;
}
const Data* Object::asData() const { return kind_ == Kind::kData ? payloadAs<Data>(payload_) : nullptr; }
const Date* Object::asDate() const { return kind_ == Kind::kDate ? payloadAs<Date>(payload_) : nullptr; }
const Array* Object::asArray() const { return kind_ == Kind::kArray ? payloadAs<Array>(payload_) : nullptr; }
const Dictionary* Object::asDictionary() const {
  return kind_ == Kind::kDictionary ? payloadAs<Dictionary>(payload_) : nullptr;
}
const std::shared_ptr<const Instance>* Object::asInstance() const {
  // A moved-from instance object keeps kind kInstance with an empty pointer, and answers null
  // here.
  return kind_ == Kind::kInstance && instance_ ? &instance_ : nullptr;
}

const Object* Object::get(std::string_view key) const {
  const Dictionary* d = asDictionary();
  if (!d) return nullptr;
  // The map's default std::less<std::string> takes no string_view, so the key is copied into a
  // std::string.
  auto it = d->find(std::string(key));
  return it == d->end() ? nullptr : &it->second;
}

bool Object::boolValue() const {
  if (const Number* n = asNumber()) return n->boolValue();
  // Example: "YES" and " 01" are true, "0" and "no" false.
  if (const std::string* s = asString()) return textToBool(*s);
  return false;
}

bool Object::isPropertyList() const {
  switch (kind_) {
    case Kind::kNull:
    case Kind::kInstance:
      return false;
    case Kind::kNumber:
    case Kind::kString:
    case Kind::kData:
    case Kind::kDate:
      return true;
    case Kind::kArray:
      // An empty array or dictionary is a property list.
      for (const Object& o : *asArray()) {
        if (!o.isPropertyList()) return false;
      }
      return true;
    case Kind::kDictionary:
      // Keys are always strings, so only values are checked.
      for (const auto& [k, v] : *asDictionary()) {
        if (!v.isPropertyList()) return false;
      }
      return true;
  }
  return false;
}

bool Object::operator==(const Object& other) const {
  if (kind_ != other.kind_) return false;
  // A shared payload means the same immutable value, so the deep comparison is skipped.
  if (payload_ && payload_ == other.payload_) return true;
  switch (kind_) {
    case Kind::kNull: return true;
    // Number equality is numeric across kinds and false for NaN.
    case Kind::kNumber: return number_ == other.number_;
    case Kind::kString: return *asString() == *other.asString();
    case Kind::kData: return *asData() == *other.asData();
    case Kind::kDate: return *asDate() == *other.asDate();
    case Kind::kArray: return *asArray() == *other.asArray();
    case Kind::kDictionary: return *asDictionary() == *other.asDictionary();
    case Kind::kInstance:
      // Identity first, then isEqual, whose default is identity too.
      return instance_ == other.instance_ || (instance_ && other.instance_ && instance_->isEqual(*other.instance_));
  }
  return false;
}

const char* kindName(Object::Kind kind) {
  switch (kind) {
    case Object::Kind::kNull: return "null";
    case Object::Kind::kNumber: return "number";
    case Object::Kind::kString: return "string";
    case Object::Kind::kData: return "data";
    case Object::Kind::kDate: return "date";
    case Object::Kind::kArray: return "array";
    case Object::Kind::kDictionary: return "dictionary";
    case Object::Kind::kInstance: return "instance";
  }
  // Reached only for a value outside the enum.
  return "?";
}

}  // namespace platform
