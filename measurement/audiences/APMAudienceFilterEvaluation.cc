// The evaluation of one event filter, parameter filter or property filter against an event or a
// user property: true, false, or none (not evaluated) for a filter that does not apply to the
// value (a missing parameter, a type mismatch, a malformed filter).
#include <cmath>

#include "measurement/audiences/APMAudience.h"
#include "measurement/audiences/APMAudienceFilterMatching.h"
#include "measurement/base/APMDecimalNumber.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/messages/APMPBEventFilter.h"
#include "measurement/messages/APMPBFilter.h"
#include "measurement/messages/APMPBNumberFilter.h"
#include "measurement/messages/APMPBPropertyFilter.h"
#include "measurement/messages/APMPBStringFilter.h"
#include "measurement/messages/APMPBUserAttribute.h"
#include "measurement/storage/APMEventAggregates.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "nano/NANOAccessors.h"

namespace {

using platform::Object;

Object messageContext(const NANOMessageBase& message) {
  const std::optional<platform::Data> bytes = message.protoBuffer();
  return bytes ? Object::data(*bytes) : Object::null();
}

// An event parameter as a tagged value (parameters hold tagged values; plain strings and numbers
// are taken as such).
std::shared_ptr<const APMValue> parameterValue(const Object& object) {
  if (auto value = APMValue::fromObject(object)) return value;
  if (object.asString() || object.asNumber()) return APMValue::valueFromObject(object);
  return nullptr;
}

}  // namespace

APMPreparedValueFilter APMPreparedValueFilter::fromMessage(const std::shared_ptr<APMPBFilter>& filter) {
  APMPreparedValueFilter prepared;
  prepared.parameterName = NANOGetString(filter, APMPBFilter::kParamName);
  prepared.numberFilter = NANOGetMessage<APMPBNumberFilter>(filter, APMPBFilter::kNumberFilter);
  prepared.stringFilter = NANOGetMessage<APMPBStringFilter>(filter, APMPBFilter::kStringFilter);
  prepared.complement = NANOGetBool(filter, APMPBFilter::kComplement);
  return prepared;
}

std::shared_ptr<const APMPreparedEventFilter> APMPreparedEventFilter::fromMessage(
    const std::shared_ptr<APMPBEventFilter>& filter) {
  if (!filter) return nullptr;
  auto prepared = std::make_shared<APMPreparedEventFilter>();
  prepared->eventName = NANOGetString(filter, APMPBEventFilter::kEventName);
  prepared->countFilter = NANOGetMessage<APMPBNumberFilter>(filter, APMPBEventFilter::kEventCountFilter);
  prepared->sessionScoped = NANOGetBool(filter, APMPBEventFilter::kSessionScoped);
  for (const auto& parameter : NANOGetArray<std::shared_ptr<APMPBFilter>>(filter, APMPBEventFilter::kFilters)) {
    prepared->parameters.push_back(APMPreparedValueFilter::fromMessage(parameter));
  }
  return prepared;
}

std::shared_ptr<const APMPreparedPropertyFilter> APMPreparedPropertyFilter::fromMessage(
    const std::shared_ptr<APMPBPropertyFilter>& filter) {
  if (!filter) return nullptr;
  auto prepared = std::make_shared<APMPreparedPropertyFilter>();
  prepared->propertyName = NANOGetString(filter, APMPBPropertyFilter::kPropertyName);
  if (const auto value = NANOGetMessage<APMPBFilter>(filter, APMPBPropertyFilter::kFilter)) {
    prepared->filter = APMPreparedValueFilter::fromMessage(value);
  }
  return prepared;
}

std::optional<bool> APMEvaluateParameterFilter(const APMPreparedValueFilter& filter,
                                               const std::shared_ptr<const APMValue>& value) {
  const auto& numberFilter = filter.numberFilter;
  const auto& stringFilter = filter.stringFilter;
  if (!numberFilter && !stringFilter) {
    APMLog(1, kAPMAudienceCodeParameterFilterIncomplete,
           "Filter has neither a number nor string filter. Audience filter will not be evaluated");
    return std::nullopt;
  }
  if (!value) return std::nullopt;
  std::optional<bool> result;
  if (numberFilter) {
    if (value->isString()) {
      const std::optional<std::string> text = value->stringValue();
      if (!APMIsDecimalNumberString(text)) {
        APMLog(3, kAPMAudienceCodeStringNotNumeric,
               "String value is not a numeric value. Audience filter will not be evaluated. Value, filter",
               Object(text.value_or(std::string())), messageContext(*numberFilter));
        return std::nullopt;
      }
      const std::optional<platform::Decimal> number = APMDecimalNumberFromString(text);
      if (!number) return std::nullopt;
      result = APMEvaluateNumberFilterWithDecimal(numberFilter, *number);
    } else if (value->isDouble()) {
      const double number = value->doubleValue();
      if (!std::isfinite(number)) {
        APMLog(3, kAPMAudienceCodeDoubleOutOfRange,
               "Value is not within double range. Audience filter will not be evaluated");
        return std::nullopt;
      }
      result = APMEvaluateNumberFilterWithDouble(numberFilter, number);
    } else if (value->isInt64()) {
      result = APMEvaluateNumberFilterWithInt64(numberFilter, value->int64Value());
    } else {
      return std::nullopt;
    }
  } else {
    const std::string* text = value->stringPointer();
    if (!value->isString() || !text) {
      APMLog(3, kAPMAudienceCodeValueNotString, "Value is not a string. Audience filter will not be evaluated");
      return std::nullopt;
    }
    result = APMEvaluateStringFilter(stringFilter, text);
  }
  if (result && filter.complement) result = !*result;
  return result;
}

std::optional<bool> APMEvaluateParameterFilter(const std::shared_ptr<APMPBFilter>& filter,
                                               const std::shared_ptr<const APMValue>& value) {
  return APMEvaluateParameterFilter(APMPreparedValueFilter::fromMessage(filter), value);
}

std::optional<bool> APMEvaluateEventFilter(const APMPreparedEventFilter* filter, const std::string& eventName,
                                           const platform::Dictionary& parameters,
                                           const APMEventAggregates* aggregates) {
  if (!filter) {
    APMLog(1, kAPMAudienceCodeNilEventFilter, "Event filter is nil. Audience filter will not be evaluated");
    return std::nullopt;
  }
  if (eventName.empty()) {
    APMLog(1, kAPMAudienceCodeNilEventName, "Event name is nil. Audience filter will not be evaluated");
    return std::nullopt;
  }
  if (filter->eventName != eventName) {
    APMLog(1, kAPMAudienceCodeEventNameMismatch,
           "Event filter name does not match event name. Audience filter will not be evaluated");
    return std::nullopt;
  }
  if (!filter->countFilter && filter->parameters.empty()) return true;
  if (filter->countFilter) {
    if (!aggregates || aggregates->name() != eventName) {
      APMLog(1, kAPMAudienceCodeAggregatesNameMismatch,
             "Event aggregates name does not match event name. Audience filter will not be evaluated");
      return std::nullopt;
    }
    const int64_t count = filter->sessionScoped ? aggregates->currentSessionCount() : aggregates->lifetimeCount();
    const std::optional<bool> counted = APMEvaluateNumberFilterWithInt64(filter->countFilter, count);
    if (counted != true) return counted;
  }
  for (const auto& parameterFilter : filter->parameters) {
    const auto& name = parameterFilter.parameterName;
    if (!name || name->empty()) {
      APMLog(1, kAPMAudienceCodeNoParameterName,
             "Event filter does not have parameter name. Audience filter will not be evaluated");
      return std::nullopt;
    }
    const auto found = parameters.find(*name);
    if (found == parameters.end()) {
      APMLog(3, kAPMAudienceCodeMissingParameter,
             "Event does not have parameter required by filter. Audience filter will not be evaluated", Object(*name));
      return std::nullopt;
    }
    const std::shared_ptr<const APMValue> value = parameterValue(found->second);
    if (value && value->isString() && !parameterFilter.stringFilter) {
      APMLog(3, kAPMAudienceCodeStringParamNoStringFilter,
             "Event param is a string and the filter does not have a string filter. Audience filter will not be "
             "evaluated. Event name, event params, filter",
             Object(eventName), Object(*name),
             parameterFilter.numberFilter ? messageContext(*parameterFilter.numberFilter) : Object::null());
      return std::nullopt;
    }
    const std::optional<bool> matched = APMEvaluateParameterFilter(parameterFilter, value);
    if (matched != true) return matched;
  }
  return true;
}

std::optional<bool> APMEvaluateEventFilter(const std::shared_ptr<APMPBEventFilter>& filter, const std::string& eventName,
                                           const platform::Dictionary& parameters,
                                           const APMEventAggregates* aggregates) {
  const auto prepared = APMPreparedEventFilter::fromMessage(filter);
  return APMEvaluateEventFilter(prepared.get(), eventName, parameters, aggregates);
}

std::optional<bool> APMEvaluatePropertyFilter(const APMPreparedPropertyFilter* filter,
                                              const APMUserAttribute* attribute) {
  if (!filter) {
    APMLog(1, kAPMAudienceCodeNilPropertyFilter, "Property filter is nil. Audience filter will not be evaluated");
    return std::nullopt;
  }
  if (!attribute) {
    APMLog(1, kAPMAudienceCodeNilUserProperty, "User property is nil. Audience filter will not be evaluated");
    return std::nullopt;
  }
  if (filter->propertyName != attribute->name()) {
    APMLog(1, kAPMAudienceCodePropertyNameMismatch,
           "User property name does not match property filter name. Audience filter will not be evaluated");
    return std::nullopt;
  }
  if (!filter->filter) {
    APMLog(1, kAPMAudienceCodePropertyFilterWithoutFilter,
           "Property filter does not have filter. Audience filter will not be evaluated");
    return std::nullopt;
  }
  const auto& value = attribute->value();
  if (!value || !(value->isString() || value->isInt64() || value->isDouble())) {
    APMLog(1, kAPMAudienceCodeUnknownPropertyType,
           "Unknown user property type. Audience filter will not be evaluated. Property Name", Object(attribute->name()));
    return std::nullopt;
  }
  return APMEvaluateParameterFilter(*filter->filter, value);
}

std::optional<bool> APMEvaluatePropertyFilter(const std::shared_ptr<APMPBPropertyFilter>& filter,
                                              const APMUserAttribute* attribute) {
  const auto prepared = APMPreparedPropertyFilter::fromMessage(filter);
  return APMEvaluatePropertyFilter(prepared.get(), attribute);
}

std::shared_ptr<const APMUserAttribute> APMUserAttributeFromNanoUserAttribute(const APMPBUserAttribute& attribute) {
  std::shared_ptr<const APMValue> value;
  if (const auto text = NANOGetString(attribute, APMPBUserAttribute::kStringValue)) {
    value = APMValue::initWithString(*text);
  } else if (NANOHasField(attribute, APMPBUserAttribute::kDoubleValue)) {
    value = APMValue::initWithDouble(NANOGetDouble(attribute, APMPBUserAttribute::kDoubleValue));
  } else if (NANOHasField(attribute, APMPBUserAttribute::kIntValue)) {
    value = APMValue::initWithInt64(NANOGetInt64(attribute, APMPBUserAttribute::kIntValue));
  }
  if (!value) return nullptr;
  const double setTime =
      static_cast<double>(NANOGetInt64(attribute, APMPBUserAttribute::kSetTimestamp)) / 1000.0;
  return APMUserAttribute::initWithOrigin("", NANOGetString(attribute, APMPBUserAttribute::kName).value_or(""),
                                          value, setTime);
}
