#include "measurement/script/APMPEventNativeFunctions.h"

#include <optional>
#include <string>

#include "measurement/script/APMPError.h"
#include "measurement/script/APMPEvaluator.h"
#include "measurement/script/APMPEvent.h"
#include "measurement/script/APMPHostConversion.h"
#include "measurement/script/APMPObjectManager.h"
#include "measurement/script/APMPRuntimeValue.h"
#include "measurement/script/APMPScope.h"
#include "platform/foundation/utf8.h"

namespace {

std::u16string u16(std::string_view s) { return platform::utf8ToUTF16(s); }
std::string u8(std::u16string_view s) { return platform::utf16ToUTF8(s); }

}  // namespace

APMPRuntimeValue APMPEventNativeFunctions::applyWithName(std::u16string_view name,
                                                         const APMPRuntimeValueList& arguments, APMPScope* scope,
                                                         APMPError& error) {
  enum Method { kGetEventName, kGetParamValue, kGetParams, kGetTimestamp, kSetEventName, kSetParamValue, kNone };
  Method method = kNone;
  size_t count = 0;
  if (name == u"getEventName") {
    method = kGetEventName;
  } else if (name == u"getParamValue") {
    method = kGetParamValue;
    count = 1;
  } else if (name == u"getParams") {
    method = kGetParams;
  } else if (name == u"getTimestamp") {
    method = kGetTimestamp;
  } else if (name == u"setEventName") {
    method = kSetEventName;
    count = 1;
  } else if (name == u"setParamValue") {
    method = kSetParamValue;
    count = 2;
  }
  if (method == kNone) return APMPMapValue::applyWithName(name, arguments, scope, error);
  APMPRuntimeValueList values = APMPEvaluateArguments(arguments, scope, error);
  if (error) return {};
  if (!APMPCheckArgumentCount(values, count, error)) return {};
  APMPObjectManager* m = scope->objectManager();
  APMPEvent& event = context_->mutableOutputEvent();
  switch (method) {
    case kGetEventName:
      return m->makeString(u16(event.name()), error);
    case kGetParamValue: {
      std::u16string key = APMPStringValueOrError(values[0], *m, error);
      if (error) return {};
      const platform::Object* value = event.parameterForName(u8(key));
      if (!value) return APMPRuntimeValue::null();
      return APMPHostConversion::runtimeValueFromObject(*value, scope, error);
    }
    case kGetParams:
      return APMPHostConversion::runtimeValueFromObject(platform::Object(event.parameters()), scope, error);
    case kGetTimestamp:
      return APMPRuntimeValue::number(event.timestamp());
    case kSetEventName: {
      if (values[0].isNullOrUndefined()) {
        error.set(APMPErrorCodeArgumentType);
        return {};
      }
      APMPRuntimeValue text = APMPToStringValue(values[0], *m, error);
      if (error || !m->countWork(2 * static_cast<int64_t>(APMPTextOf(text).size()), error)) return {};
      event.setName(u8(APMPTextOf(text)));
      return text;
    }
    case kSetParamValue: {
      std::u16string key = APMPStringValueOrError(values[0], *m, error);
      if (error) return {};
      std::optional<platform::Object> value = APMPHostConversion::objectFromRuntimeValue(values[1], *m, error);
      if (error) return {};
      event.setParameter(value, u8(key));
      return values[1];
    }
    default:
      return {};
  }
}
