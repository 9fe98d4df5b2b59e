/*
 * Converts between flag messages and platform values. APMPBFlagGetValue reads the first present
 * value field into a platform object. APMPBFlagCreate checks a platform name and value and logs a
 * coded failure through the shared monitor when either is unusable. Otherwise it fills a new flag
 * with the name and exactly one value field. The helpers in the anonymous namespace serve only
 * that logging: they turn a value's kind into a class name and wrap it as the single log context.
 */
#include "measurement/messages/APMPBFlagValue.h"

#include <string>

#include "measurement/base/APMMonitor.h"
#include "nano/NANOAccessors.h"

namespace {

// The platform class a value would report, as the log context names it.
std::string classNameOf(const platform::Object& object) {
  switch (object.kind()) {
    case platform::Object::Kind::kNull:
      return "NSNull";
    case platform::Object::Kind::kNumber:
      return "NSNumber";
    case platform::Object::Kind::kString:
      return "NSString";
    case platform::Object::Kind::kData:
      return "NSData";
    case platform::Object::Kind::kDate:
      return "NSDate";
    case platform::Object::Kind::kArray:
      return "NSArray";
    case platform::Object::Kind::kDictionary:
      return "NSDictionary";
    case platform::Object::Kind::kInstance: {
      const auto* instance = object.asInstance();
      // An instance slot that is null, or that holds an empty object, falls back to the base class
      // name.
      return (instance != nullptr && *instance) ? (*instance)->className() : "NSObject";
    }
  }
  return "NSObject";
}

// The class of a possibly missing value as a log context: the null object stands for no value.
platform::Object classContext(const std::optional<platform::Object>& object) {
  return object ? platform::Object::string(classNameOf(*object)) : platform::Object::null();
}

// Flag creation reports through the experiments monitor, which forwards to the engine's monitor.
void logFlagFailure(int64_t code, const char* message, const platform::Array& contexts) {
  // When no shared monitor exists, the failure is not reported anywhere.
  if (const auto& monitor = APMMonitor::sharedMonitor()) monitor->logWithLevel(1, code, message, contexts);
}

}  // namespace

std::optional<platform::Object> APMPBFlagGetValue(const std::shared_ptr<APMPBFlag>& flag) {
  if (!flag) return std::nullopt;
  if (NANOHasField(flag, APMPBFlag::kIntValue)) {
    return platform::Object::integer(NANOGetInt64(flag, APMPBFlag::kIntValue));
  }
  if (NANOHasField(flag, APMPBFlag::kDoubleValue)) {
    return platform::Object::number(NANOGetDouble(flag, APMPBFlag::kDoubleValue));
  }
  if (NANOHasField(flag, APMPBFlag::kStringValue)) {
    std::optional<std::string> text = NANOGetString(flag, APMPBFlag::kStringValue);
    // A present string field that cannot be read ends the lookup with no value; it does not fall
    // through to bool_value.
    if (!text) return std::nullopt;
    return platform::Object::string(std::move(*text));
  }
  if (NANOHasField(flag, APMPBFlag::kBoolValue)) {
    return platform::Object::boolean(NANOGetBool(flag, APMPBFlag::kBoolValue));
  }
  return std::nullopt;
}

std::shared_ptr<APMPBFlag> APMPBFlagCreate(const std::optional<platform::Object>& name,
                                           const std::optional<platform::Object>& value) {
  if (!name) {
    logFlagFailure(kAPMPBFlagNameNilCode, "Flag name must not be nil", {});
    return nullptr;
  }
  if (!name->isString()) {
    logFlagFailure(kAPMPBFlagNameNotStringCode, "Flag name must be a string", {classContext(name)});
    return nullptr;
  }
  // Dates, data, arrays, dictionaries, null and instances fail this check, while booleans pass as
  // numbers.
  if (!value || !(value->isNumber() || value->isString())) {
    logFlagFailure(kAPMPBFlagValueInvalidCode, "Flag value is invalid", {classContext(value)});
    return nullptr;
  }

  auto flag = std::make_shared<APMPBFlag>();
  NANOSetString(flag, APMPBFlag::kName, *name->asString());
  // After the check above, any value that is not a string is a number, so asNumber does not return
  // null in the next branch.
  if (const std::string* text = value->asString()) {
    NANOSetString(flag, APMPBFlag::kStringValue, *text);
  } else if (const platform::Number* number = value->asNumber(); number->isFloating()) {
    // For example, 2.5 lands in double_value, while 7 and YES go to int_value.
    NANOSetDouble(flag, APMPBFlag::kDoubleValue, number->doubleValue());
  } else {
    // Booleans (as 1 or 0) and integers alike; an unsigned value keeps its 64-bit pattern.
    NANOSetInt64(flag, APMPBFlag::kIntValue, number->int64Value());
  }
  return flag;
}
