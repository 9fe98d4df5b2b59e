/*
 * Implements the script-callable logEvent(name, seconds, parameters): it checks and evaluates
 * three arguments, converts them to host values, truncates the timestamp to whole seconds and
 * appends the event to the bound APMPEventContext.
 */
#include "measurement/script/APMPEventLogger.h"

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
#include "measurement/script/APMPEvent.h"

APMPRuntimeValue APMPEventLogger::invokeWithArguments(const APMPRuntimeValueList& arguments, APMPScope* scope,
                                     APMPError& error) {
  // The argument count is checked before any argument is evaluated.
  if (!APMPCheckArgumentCount(arguments, 3, error)) return {};
  APMPRuntimeValueList values = APMPEvaluateArguments(arguments, scope, error);
  if (error) return {};
  APMPObjectManager& m = *scope->objectManager();
  std::u16string name = APMPStringValueOrError(values[0], m, error);
  if (error) return {};
  double seconds = APMPDoubleValueOrError(values[1], m, error);
  if (error) return {};
  // The fraction is dropped and out-of-range values saturate to int64: 1700000001.15 becomes
  // 1700000001.
  double timestamp = static_cast<double>(APMPToInt64Saturating(APMPToInteger(seconds)));
  // The third argument must be a map; any other value gives an argument-type error.
  if (!values[2].isMap()) {
    error.set(APMPErrorCodeArgumentType);
    return {};
  }
  APMPEvent::Parameters parameters = APMPHostConversion::dictionaryFromMapValue(values[2], m, error);
  if (error) return {};
  // Reaching the created-event limit shows only through error; the function returns an empty value
  // either way.
  context_->logEventWithName(platform::utf16ToUTF8(name), timestamp, parameters, error);
  return {};
}
