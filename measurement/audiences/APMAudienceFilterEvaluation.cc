// The evaluation of one event filter, parameter filter or property filter against an event or a
// user property: true, false, or none (not evaluated) for a filter that does not apply to the
// value (a missing parameter, a type mismatch, a malformed filter).
#include <cmath>

#include "measurement/audiences/APMAudience.h"
#include "measurement/audiences/APMAudienceEventParameters.h"
#include "measurement/audiences/APMAudienceEventFilterOfItsName.h"
#include "measurement/audiences/APMAudienceFilterMatching.h"
#include "measurement/base/APMDecimalNumber.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/messages/APMPBEventFilter.h"
#include "measurement/messages/APMPBFilter.h"
#include "measurement/messages/APMPBNumberFilter.h"
#include "measurement/messages/APMPBPropertyFilter.h"
#include "measurement/messages/APMPBStringFilter.h"
#include "measurement/messages/APMPBUserAttribute.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMEventAggregates.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "nano/NANOAccessors.h"

namespace {

using platform::Object;

// Gives a filter message's encoded bytes as a data object for a log line, or null when the message
// yields no bytes. Both callers reach it only after willLog has said the line will go somewhere,
// so the encoding is paid only then.
Object messageContext(const NANOMessageBase& message) {
  const std::optional<platform::Data> bytes = message.protoBuffer();
  return bytes ? Object::data(*bytes) : Object::null();
}

// Whether a line at `level` goes anywhere now: contexts that cost a copy or an encoding are made
// only then.
bool willLog(int64_t level) { return APMMonitor::sharedMonitor()->willLogWithLevel(level); }

// An event parameter as a tagged value (parameters hold tagged values; plain strings and numbers
// are taken as such).
std::shared_ptr<const APMValue> parameterValue(const Object& object) {
  // Takes the tagged form first and wraps a plain string or number as a new tagged value. Any
  // other kind gives null, which lookUp still records as a present parameter with no value.
  if (auto value = APMValue::fromObject(object)) return value;
  if (object.asString() || object.asNumber()) return APMValue::valueFromObject(object);
  return nullptr;
}

}  // namespace

// Copies the message's fields and compiles each sub-filter once, so every later evaluation reuses
// the compiled form. An absent sub-filter leaves its compiled pointer null. A filter with neither
// sub-filter is refused by APMEvaluateParameterFilter as incomplete. One with both is always
// judged by its number filter.
APMPreparedValueFilter APMPreparedValueFilter::fromMessage(const std::shared_ptr<APMPBFilter>& filter) {
  APMPreparedValueFilter prepared;
  prepared.parameterName = NANOGetString(filter, APMPBFilter::kParamName);
  prepared.numberFilter = NANOGetMessage<APMPBNumberFilter>(filter, APMPBFilter::kNumberFilter);
  prepared.stringFilter = NANOGetMessage<APMPBStringFilter>(filter, APMPBFilter::kStringFilter);
  prepared.complement = NANOGetBool(filter, APMPBFilter::kComplement);
  if (prepared.numberFilter) {
    prepared.compiledNumberFilter = std::make_shared<const APMCompiledNumberFilter>(prepared.numberFilter);
  }
  if (prepared.stringFilter) {
    prepared.compiledStringFilter = std::make_shared<const APMCompiledStringFilter>(prepared.stringFilter);
  }
  return prepared;
}

std::shared_ptr<const APMPreparedEventFilter> APMPreparedEventFilter::fromMessage(
    const std::shared_ptr<APMPBEventFilter>& filter) {
  // A null message gives a null prepared filter, which APMEvaluateEventFilter logs as nil.
  if (!filter) return nullptr;
  auto prepared = std::make_shared<APMPreparedEventFilter>();
  prepared->eventName = NANOGetString(filter, APMPBEventFilter::kEventName);
  prepared->countFilter = NANOGetMessage<APMPBNumberFilter>(filter, APMPBEventFilter::kEventCountFilter);
  if (prepared->countFilter) {
    prepared->compiledCountFilter = std::make_shared<const APMCompiledNumberFilter>(prepared->countFilter);
  }
  prepared->sessionScoped = NANOGetBool(filter, APMPBEventFilter::kSessionScoped);
  for (const auto& parameter : NANOGetArray<std::shared_ptr<APMPBFilter>>(filter, APMPBEventFilter::kFilters)) {
    // The entry is pushed before the null check so that parameters stay index-aligned with the
    // message's filters. The evaluation loop reads slots[i] and checks[i] by that same position.
    prepared->parameters.push_back(APMPreparedValueFilter::fromMessage(parameter));
    if (!parameter) continue;
    // A parameter filter's key is its encoded bytes, so two filters encoded alike get equal keys.
    // A filter that encodes to no bytes keeps an empty key.
    if (const std::optional<platform::Data> bytes = parameter->protoBuffer(); bytes && !bytes->empty()) {
      prepared->parameters.back().key.assign(bytes->begin(), bytes->end());
    }
  }
  return prepared;
}

std::shared_ptr<const APMPreparedPropertyFilter> APMPreparedPropertyFilter::fromMessage(
    const std::shared_ptr<APMPBPropertyFilter>& filter) {
  if (!filter) return nullptr;
  auto prepared = std::make_shared<APMPreparedPropertyFilter>();
  prepared->propertyName = NANOGetString(filter, APMPBPropertyFilter::kPropertyName);
  // Without a value filter, the prepared filter's optional stays empty, and
  // APMEvaluatePropertyFilter refuses it.
  if (const auto value = NANOGetMessage<APMPBFilter>(filter, APMPBPropertyFilter::kFilter)) {
    prepared->filter = APMPreparedValueFilter::fromMessage(value);
  }
  return prepared;
}

std::optional<bool> APMEvaluateParameterFilter(const APMPreparedValueFilter& filter, const APMValue* value,
                                               const APMAudienceText* text) {
  const auto& numberFilter = filter.compiledNumberFilter;
  const auto& stringFilter = filter.compiledStringFilter;
  // This check comes before the null-value check, so an incomplete filter is logged even when
  // there is no value. A null value itself returns none without a log.
  if (!numberFilter && !stringFilter) {
    APMLog(1, kAPMAudienceCodeParameterFilterIncomplete,
           "Filter has neither a number nor string filter. Audience filter will not be evaluated");
    return std::nullopt;
  }
  if (!value) return std::nullopt;
  std::optional<bool> result;
  if (numberFilter) {
    // A string reaches a number filter only when it reads as a decimal number. For example, "12.5"
    // is converted and compared through evaluateDecimal, while "abc" gives none with a level-3
    // log.
    if (value->isString()) {
      const std::optional<std::string> string = value->stringValue();
      if (!APMIsDecimalNumberString(string)) {
        // The guard matters because this context copies the string and encodes the filter message,
        // and both are wasted when nothing would be logged.
        if (willLog(3)) {
          APMLog(3, kAPMAudienceCodeStringNotNumeric,
                 "String value is not a numeric value. Audience filter will not be evaluated. Value, filter",
                 Object(string.value_or(std::string())), messageContext(*numberFilter->message()));
        }
        return std::nullopt;
      }
      const std::optional<platform::Decimal> number = APMDecimalNumberFromString(string);
      if (!number) return std::nullopt;
      result = numberFilter->evaluateDecimal(*number);
    } else if (value->isDouble()) {
      const double number = value->doubleValue();
      // NaN and infinities give none. This line is logged without a willLog guard because it
      // carries no costly context.
      if (!std::isfinite(number)) {
        APMLog(3, kAPMAudienceCodeDoubleOutOfRange,
               "Value is not within double range. Audience filter will not be evaluated");
        return std::nullopt;
      }
      result = numberFilter->evaluateDouble(number);
    } else if (value->isInt64()) {
      result = numberFilter->evaluateInt64(value->int64Value());
    } else {
      // Any value that is not a string, double or int64 gives none, and nothing is logged.
      return std::nullopt;
    }
  } else {
    const std::string* string = value->stringPointer();
    if (!value->isString() || !string) {
      APMLog(3, kAPMAudienceCodeValueNotString, "Value is not a string. Audience filter will not be evaluated");
      return std::nullopt;
    }
    // The caller's text is reused when it wraps this very string, so string forms already made for
    // the event are not rebuilt. Otherwise a temporary text over the string is used.
    if (text && text->utf8() == string) {
      result = stringFilter->evaluate(*text);
    } else {
      result = stringFilter->evaluate(APMAudienceText(string));
    }
  }
  // Complement inverts only a definite answer, and none stays none. For example, a string that
  // matches under a complementing filter gives false.
  if (result && filter.complement) result = !*result;
  return result;
}

std::optional<bool> APMEvaluateParameterFilter(const APMPreparedValueFilter& filter,
                                               const std::shared_ptr<const APMValue>& value) {
  // No cached text is passed, so a string value gets a fresh APMAudienceText on every call.
  return APMEvaluateParameterFilter(filter, value.get(), nullptr);
}

std::optional<bool> APMEvaluateParameterFilter(const std::shared_ptr<APMPBFilter>& filter,
                                               const std::shared_ptr<const APMValue>& value) {
  // The message is prepared and compiled again on every call. Callers that evaluate repeatedly are
  // better served by the prepared overload.
  return APMEvaluateParameterFilter(APMPreparedValueFilter::fromMessage(filter), value);
}

std::optional<bool> APMEvaluateEventFilter(const APMPreparedEventFilter* filter, const std::string& eventName,
                                           APMAudienceEventParameters& parameters, const std::vector<size_t>* slots,
                                           const APMEventAggregates* aggregates, const std::vector<size_t>* checks) {
  // These three checks establish what APMEvaluateEventFilterOfItsName assumes without testing: a
  // filter, a non-empty event name, and a filter of that very name.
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
  return APMEvaluateEventFilterOfItsName(*filter, eventName, parameters, slots, aggregates, checks);
}

// The refusals of the parameter loop of APMEvaluateEventFilterOfItsName, kept out of its way.
void APMAudienceLogMissingParameter(const std::string& name) {
  // Level-3 refusals check willLog first because they copy a name or an encoded message into the
  // context. The level-1 refusals below log unconditionally.
  if (willLog(3)) {
    APMLog(3, kAPMAudienceCodeMissingParameter,
           "Event does not have parameter required by filter. Audience filter will not be evaluated", Object(name));
  }
}

void APMAudienceLogStringParameterWithoutStringFilter(const std::string& eventName,
                                                      const APMPreparedValueFilter& filter) {
  if (willLog(3)) {
    APMLog(3, kAPMAudienceCodeStringParamNoStringFilter,
           "Event param is a string and the filter does not have a string filter. Audience filter will not be "
           "evaluated. Event name, event params, filter",
           Object(eventName), Object(*filter.parameterName),
           filter.numberFilter ? messageContext(*filter.numberFilter) : Object::null());
  }
}

void APMAudienceLogAggregatesNameMismatch() {
  APMLog(1, kAPMAudienceCodeAggregatesNameMismatch,
         "Event aggregates name does not match event name. Audience filter will not be evaluated");
}

void APMAudienceLogNoParameterName() {
  APMLog(1, kAPMAudienceCodeNoParameterName,
         "Event filter does not have parameter name. Audience filter will not be evaluated");
}

// Serves a single event: with zero slots and no checks, every parameter name is looked up each
// time it is asked for, and no answer is shared between filters.
std::optional<bool> APMEvaluateEventFilter(const APMPreparedEventFilter* filter, const std::string& eventName,
                                           const platform::Dictionary& parameters,
                                           const APMEventAggregates* aggregates) {
  APMAudienceEventParameters lookup(parameters, 0);
  return APMEvaluateEventFilter(filter, eventName, lookup, nullptr, aggregates);
}

// ---- APMAudienceEventParameters ----

APMAudienceEventParameters::APMAudienceEventParameters(const platform::Dictionary& parameters, size_t slots,
                                                       size_t checks)
    : dictionary_(&parameters), slots_(slots), checks_(checks, -1) {}

// Over an event, lookUp prefers the event's stored entries to its decoded dictionary.
APMAudienceEventParameters::APMAudienceEventParameters(const APMEvent& event, size_t slots, size_t checks)
    : event_(&event), slots_(slots), checks_(checks, -1) {}

void APMAudienceEventParameters::reset(const platform::Dictionary* dictionary, const APMEvent* event, size_t slots,
                                       size_t checks) {
  // An event takes precedence, so the dictionary is dropped whenever both are given.
  dictionary_ = event ? nullptr : dictionary;
  event_ = event;
  // Slots beyond the new count are dropped first, so only the kept ones are cleared. The later
  // resize adds fresh default slots, and both vectors keep their capacity across events.
  if (slots_.size() > slots) slots_.resize(slots);
  for (Parameter& parameter : slots_) {
    parameter.filled = false;
    parameter.present = false;
    parameter.value = nullptr;
    // Number, int64 and dbl are left as they were. lookUp resets number before filling, and int64
    // and dbl are read only under their matching tag.
    parameter.text.reset(nullptr);
  }
  slots_.resize(slots);
  // Every check goes back to -1 (not asked), so no answer from the previous event carries over.
  checks_.assign(checks, -1);
}

const APMAudienceEventParameters::Parameter& APMAudienceEventParameters::lookUpSlot(const std::string& name,
                                                                                    size_t slot) {
  // A slot in range is looked up once per event and cached through filled. A name without a slot,
  // or with a slot out of range, goes through scratch_. The next such lookup overwrites scratch_,
  // so the returned reference holds only until then.
  if (slot < slots_.size()) {
    if (!slots_[slot].filled) {
      lookUp(name, &slots_[slot]);
      slots_[slot].filled = true;
    }
    return slots_[slot];
  }
  lookUp(name, &scratch_);
  return scratch_;
}

void APMAudienceEventParameters::lookUp(const std::string& name, Parameter* parameter) const {
  // Present and value are cleared first, so a reused slot or scratch_ never shows the previous
  // event's parameter.
  parameter->present = false;
  parameter->value = nullptr;
  if (event_) {
    // A stored event answers from its encoded entries without decoding the others.
    parameter->value = event_->parameterValue(name);
    parameter->present = parameter->value != nullptr;
    // The name exists but has no tagged form, so the event's decoded dictionary is read instead.
    // Presence then holds even if parameterValue yields null.
    if (!parameter->present && event_->hasParameter(name)) {
      // Present but not a tagged value: read as a dictionary value.
      const platform::Dictionary& all = event_->parameters();
      if (const auto found = all.find(name); found != all.end()) {
        parameter->present = true;
        parameter->value = parameterValue(found->second);
      }
    }
  } else if (dictionary_) {
    if (const auto found = dictionary_->find(name); found != dictionary_->end()) {
      parameter->present = true;
      parameter->value = parameterValue(found->second);
    }
  }
  // Text wraps the string only for string values. Number is reset on every lookup, then set from
  // an int64 or a double, so the evaluation loop can compare numbers without asking the value
  // again.
  parameter->text.reset(parameter->value && parameter->value->isString() ? parameter->value->stringPointer() : nullptr);
  parameter->number = Parameter::Number::kNone;
  if (parameter->value && parameter->value->isInt64()) {
    parameter->number = Parameter::Number::kInt64;
    parameter->int64 = parameter->value->int64Value();
  } else if (parameter->value && parameter->value->isDouble()) {
    parameter->number = Parameter::Number::kDouble;
    parameter->dbl = parameter->value->doubleValue();
  }
}

std::optional<bool> APMEvaluateEventFilter(const std::shared_ptr<APMPBEventFilter>& filter, const std::string& eventName,
                                           const platform::Dictionary& parameters,
                                           const APMEventAggregates* aggregates) {
  // The message is compiled again for each call.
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
  // Names are compared before the value is inspected, so a property under another name is refused
  // even when its value would match.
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
  // Only string, int64 and double values go on to the value filter. Any other kind, or no value,
  // is logged with the property's name.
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
  // A string value wins over a double, and a double over an int64. With none of the three present,
  // no attribute is made and null is returned.
  std::shared_ptr<const APMValue> value;
  if (const auto text = NANOGetString(attribute, APMPBUserAttribute::kStringValue)) {
    value = APMValue::initWithString(*text);
  } else if (NANOHasField(attribute, APMPBUserAttribute::kDoubleValue)) {
    value = APMValue::initWithDouble(NANOGetDouble(attribute, APMPBUserAttribute::kDoubleValue));
  } else if (NANOHasField(attribute, APMPBUserAttribute::kIntValue)) {
    value = APMValue::initWithInt64(NANOGetInt64(attribute, APMPBUserAttribute::kIntValue));
  }
  if (!value) return nullptr;
  // The stored set time is in milliseconds and becomes seconds here: 1500 gives 1.5.
  const double setTime =
      static_cast<double>(NANOGetInt64(attribute, APMPBUserAttribute::kSetTimestamp)) / 1000.0;
  // The origin is always empty, and a missing name becomes the empty string.
  return APMUserAttribute::initWithOrigin("", NANOGetString(attribute, APMPBUserAttribute::kName).value_or(""),
                                          value, setTime);
}
