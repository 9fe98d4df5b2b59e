/*
 * Checks for exactly three arguments and evaluates them. It reads the type and the optional
 * priority from the options map, then registers the callback function with the handler under that
 * type.
 */
#include "measurement/script/APMPRegisterCallbackNativeFunctionValue.h"

#include <cmath>
#include <string>

#include "measurement/script/APMPError.h"
#include "measurement/script/APMPEvaluator.h"
#include "measurement/script/APMPEventEditingErrorCode.h"
#include "measurement/script/APMPHostConversion.h"
#include "measurement/script/APMPMapValue.h"
#include "measurement/script/APMPObjectManager.h"
#include "measurement/script/APMPRuntimeValue.h"
#include "measurement/script/APMPScope.h"
#include "platform/foundation/utf8.h"

APMPRuntimeValue APMPRegisterCallbackNativeFunctionValue::invokeWithArguments(const APMPRuntimeValueList& arguments, APMPScope* scope,
                                     APMPError& error) {
  if (!APMPCheckArgumentCount(arguments, 3, error)) return {};
  APMPRuntimeValueList values = APMPEvaluateArguments(arguments, scope, error);
  if (error) return {};
  // The first argument is evaluated but not otherwise used.
  APMPMapValue* options = values[2].asMap();
  if (!values[1].isFunction() || !options) {
    error.set(APMPErrorCodeArgumentType);
    return {};
  }
  if (!options->hasProperty(u"type")) {
    APMPSetEditingError(error, APMPEventEditingErrorCodeMissingType);
    return {};
  }
  APMPObjectManager& m = *scope->objectManager();
  std::u16string type = APMPStringValueOrError(options->valueForProperty(u"type"), m, error);
  if (error) return {};
  int64_t priority = APMPEditingCallbackHandler::kDefaultPriority;
  if (options->hasProperty(u"priority")) {
    double d = APMPDoubleValueOrError(options->valueForProperty(u"priority"), m, error);
    if (error) return {};
    // Without "priority" the handler's default stays. Otherwise the number goes through
    // APMPToInt32 before registration.
    priority = APMPToInt32(d);
  }
  // The type is converted to UTF-8 for the handler. Any error the handler sets passes to the
  // caller, and the call itself yields undefined.
  handler_->registerWithPriority(priority, values[1], platform::utf16ToUTF8(type), error);
  return {};
}
