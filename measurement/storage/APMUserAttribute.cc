/*
 * Builds immutable user-property records and turns them into their wire message. The factory runs
 * the name and then the value through the validator before the private constructor is reached, so
 * every record that exists has passed both checks. protoUserAttribute then writes the name, at
 * most one value field chosen by the value's kind, and the set time converted to milliseconds.
 */
#include "measurement/storage/APMUserAttribute.h"

#include <utility>

#include "measurement/messages/APMPBUserAttribute.h"
#include "nano/NANOAccessors.h"
#include "measurement/storage/APMDataTypeValidator.h"
#include "measurement/storage/APMValue.h"
#include "platform/foundation/clock.h"

APMUserAttribute::APMUserAttribute(std::string origin, std::string name, std::shared_ptr<const APMValue> value,
                                   double lastSetTimestamp)
    : origin_(std::move(origin)), name_(std::move(name)), value_(std::move(value)), lastSetTimestamp_(lastSetTimestamp) {}

std::shared_ptr<const APMUserAttribute> APMUserAttribute::initWithOrigin(std::string origin, std::string name,
                                                                        std::shared_ptr<const APMValue> value,
                                                                        double lastSetTimestamp) {
  // A bad name returns null before the value is examined; the value check takes the name because
  // the allowed value length differs by name ("_id" accepts 256 characters where "favorite_food"
  // is limited to 36).
  if (!APMDataTypeValidator::isValidInternalUserAttributeName(name, nullptr)) return nullptr;
  if (!APMDataTypeValidator::isValidInternalUserAttributeValue(value, name, nullptr)) return nullptr;
  return std::shared_ptr<const APMUserAttribute>(
      new APMUserAttribute(std::move(origin), std::move(name), std::move(value), lastSetTimestamp));
}

bool APMUserAttribute::isPublic() const { return !name_.empty() && name_[0] != '_'; }

std::shared_ptr<APMPBUserAttribute> APMUserAttribute::protoUserAttribute() const {
  auto message = std::make_shared<APMPBUserAttribute>();
  NANOSetString(message, APMPBUserAttribute::kName, name_);
  if (value_->isDouble()) {
    NANOSetDouble(message, APMPBUserAttribute::kDoubleValue, value_->doubleValue());
  } else if (value_->isInt64()) {
    NANOSetInt64(message, APMPBUserAttribute::kIntValue, value_->int64Value());
  } else if (const std::string* text = value_->stringPointer()) {
    NANOSetString(message, APMPBUserAttribute::kStringValue, *text);
  }
  // Worked values from the tests: 1.9999 s gives 1999 ms, 1767225600.123 s gives 1767225600123 ms,
  // and -1.5 s gives -1500 ms.
  NANOSetInt64(message, APMPBUserAttribute::kSetTimestamp, platform::millisecondsFromSeconds(lastSetTimestamp_));
  return message;
}
