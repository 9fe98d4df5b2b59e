// APMUserAttribute: one user property as the engine holds it: who set it (origin), its name, its
// tagged value and the time it was last set (seconds since 1970). Immutable once made; may be read
// from any thread.
#ifndef MEASUREMENT_STORAGE_APMUSERATTRIBUTE_H_
#define MEASUREMENT_STORAGE_APMUSERATTRIBUTE_H_

#include <memory>
#include <string>

class APMPBUserAttribute;
class APMValue;

class APMUserAttribute {
 public:
  // Null unless the validator accepts the name as an internal user-property name (letters, digits
  // and underscores, 1 to 24 code points) and the value for that name; the validator's own lines
  // are the only report. The origin is not validated.
  static std::shared_ptr<const APMUserAttribute> initWithOrigin(std::string origin, std::string name,
                                                                std::shared_ptr<const APMValue> value,
                                                                double lastSetTimestamp);

  const std::string& origin() const { return origin_; }
  const std::string& name() const { return name_; }
  const std::shared_ptr<const APMValue>& value() const { return value_; }
  double lastSetTimestamp() const { return lastSetTimestamp_; }

  // YES when the name is non-empty and does not begin with "_".
  bool isPublic() const;

  // The "UserAttribute" message: the name; the value in exactly one of double_value, int_value or
  // string_value (an array value fills none); set_timestamp in milliseconds, truncated toward zero.
  std::shared_ptr<APMPBUserAttribute> protoUserAttribute() const;

 private:
  APMUserAttribute(std::string origin, std::string name, std::shared_ptr<const APMValue> value,
                   double lastSetTimestamp);

  const std::string origin_;
  const std::string name_;
  const std::shared_ptr<const APMValue> value_;
  const double lastSetTimestamp_;
};

#endif  // MEASUREMENT_STORAGE_APMUSERATTRIBUTE_H_
