/*
 * Dispatches method calls on the event object that callbacks receive. A fixed table maps six
 * method names to a handler and an exact argument count, and any other name falls through to
 * ordinary map behaviour. applyWithName evaluates the arguments in the caller's scope and checks
 * their count. It then bundles them with the context's mutable output event, the scope's object
 * manager and the error into an EventCall for the handler. Getters turn host parameters into
 * runtime values, and setters turn runtime values back into host objects written into that event.
 */
#include "measurement/script/APMPEventNativeFunctions.h"

#include <optional>
#include <string>
#include <unordered_map>

#include "measurement/script/APMPError.h"
#include "measurement/script/APMPEvaluator.h"
#include "measurement/script/APMPEvent.h"
#include "measurement/script/APMPHostConversion.h"
#include "measurement/script/APMPObjectManager.h"
#include "measurement/script/APMPRuntimeValue.h"
#include "measurement/script/APMPScope.h"
#include "platform/foundation/utf8.h"

namespace {

// Bridges the host's UTF-8 event names and keys and the runtime's UTF-16 text.
std::u16string u16(std::string_view s) { return platform::utf8ToUTF16(s); }
std::string u8(std::u16string_view s) { return platform::utf16ToUTF8(s); }

}  // namespace

namespace {

// One call: the evaluated arguments, the output event, the manager and the scope.
struct EventCall {
  // Already evaluated and count-checked by applyWithName, so handlers index it directly: values[0]
  // exists for one-argument methods, and values[1] also exists for setParamValue.
  const APMPRuntimeValueList& values;
  APMPEvent& event;
  APMPObjectManager& m;
  APMPScope* scope;
  APMPError& error;
};

APMPRuntimeValue getEventName(EventCall& c) { return c.m.makeString(u16(c.event.name()), c.error); }

// The key must convert to text or the call fails. A parameter missing from the event reads as
// null, not undefined.
APMPRuntimeValue getParamValue(EventCall& c) {
  std::u16string key = APMPStringValueOrError(c.values[0], c.m, c.error);
  if (c.error) return {};
  const platform::Object* value = c.event.parameterForName(u8(key));
  if (!value) return APMPRuntimeValue::null();
  return APMPHostConversion::runtimeValueFromObject(*value, c.scope, c.error);
}

// Builds a fresh tracked map from a copy of the parameter dictionary. Changing that map does not
// change the event; only setParamValue does.
APMPRuntimeValue getParams(EventCall& c) {
  return APMPHostConversion::runtimeValueFromObject(platform::Object(c.event.parameters()), c.scope, c.error);
}

APMPRuntimeValue getTimestamp(EventCall& c) { return APMPRuntimeValue::number(c.event.timestamp()); }

// Null and undefined are refused with an argument-type error. Any other value is converted to
// text, charged two work units per code unit and stored as UTF-8. The text value, not the original
// argument, is returned.
APMPRuntimeValue setEventName(EventCall& c) {
  if (c.values[0].isNullOrUndefined()) {
    c.error.set(APMPErrorCodeArgumentType);
    return {};
  }
  APMPRuntimeValue text = APMPToStringValue(c.values[0], c.m, c.error);
  if (c.error || !c.m.countWork(2 * static_cast<int64_t>(APMPTextOf(text).size()), c.error)) return {};
  c.event.setName(u8(APMPTextOf(text)));
  return text;
}

// The value passes through host conversion first. A null value converts to an empty optional, and
// that is what setParameter receives. The original runtime value is returned, not the converted
// one.
APMPRuntimeValue setParamValue(EventCall& c) {
  std::u16string key = APMPStringValueOrError(c.values[0], c.m, c.error);
  if (c.error) return {};
  std::optional<platform::Object> value = APMPHostConversion::objectFromRuntimeValue(c.values[1], c.m, c.error);
  if (c.error) return {};
  c.event.setParameter(value, u8(key));
  return c.values[1];
}

// argumentCount is exact: APMPCheckArgumentCount rejects both fewer and more before the handler
// runs.
struct EventMethod {
  APMPRuntimeValue (*handler)(EventCall& c);
  size_t argumentCount;
};

// Built once on first use and never freed, so no destructor runs at exit. The string_view keys
// point at literals and stay valid.
const std::unordered_map<std::u16string_view, EventMethod>& eventMethods() {
  static const auto* table = new std::unordered_map<std::u16string_view, EventMethod>{
      {u"getEventName", {getEventName, 0}}, {u"getParamValue", {getParamValue, 1}},
      {u"getParams", {getParams, 0}},       {u"getTimestamp", {getTimestamp, 0}},
      {u"setEventName", {setEventName, 1}}, {u"setParamValue", {setParamValue, 2}},
  };
  return *table;
}

}  // namespace

APMPRuntimeValue APMPEventNativeFunctions::applyWithName(std::u16string_view name,
                                                         const APMPRuntimeValueList& arguments, APMPScope* scope,
                                                         APMPError& error) {
  auto it = eventMethods().find(name);
  // Names outside the table are passed on with their arguments still unevaluated.
  if (it == eventMethods().end()) return APMPMapValue::applyWithName(name, arguments, scope, error);
  // Only table methods get here, so arguments are evaluated exactly once, before the count check.
  APMPRuntimeValueList values = APMPEvaluateArguments(arguments, scope, error);
  if (error) return {};
  if (!APMPCheckArgumentCount(values, it->second.argumentCount, error)) return {};
  // The output event is fetched from the context on every call, not cached in this object.
  EventCall call{values, context_->mutableOutputEvent(), *scope->objectManager(), scope, error};
  return it->second.handler(call);
}
