/*
 * Converts a message entity tree into runtime values recursively. Strings, numbers and booleans
 * become values directly, and a statement becomes a statement value holding its converted children
 * as arguments. Depth counts from zero at the top entity, and any error ends the whole conversion
 * with undefined.
 */
#include "measurement/script/APMPRuntimeEntityConverter.h"

#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "measurement/messages/APMPBRuntimeEntity.h"
#include "measurement/script/APMPError.h"
#include "measurement/script/APMPRuntimeValue.h"
#include "measurement/script/APMPStatementValue.h"
#include "nano/NANOAccessors.h"
#include "platform/foundation/utf8.h"

namespace {

APMPRuntimeValue convertEntity(const APMPBRuntimeEntity& entity, int depth, APMPError& error) {
  // The top entity has depth 0, so 257 nested levels (depths 0 to 256) pass, and a 258th level, at
  // depth 257, fails.
  if (depth > APMPRuntimeEntityConverter::kMaxEntityDepth) {
    error.set(APMPErrorCodeInstructionLimit);
    return {};
  }
  switch (NANOGetInt32(entity, APMPBRuntimeEntity::kType)) {
    case APMPBRuntimeEntity::kEntityString:
      // A missing string field becomes the empty string.
      return APMPMakeString(NANOGetString(entity, APMPBRuntimeEntity::kStringValue).value_or(""));
    case APMPBRuntimeEntity::kEntityNumber:
      // A number entity without its number field becomes NaN, not 0.
      return APMPRuntimeValue::number(NANOHasField(entity, APMPBRuntimeEntity::kNumberValue)
                                          ? NANOGetDouble(entity, APMPBRuntimeEntity::kNumberValue)
                                          : std::numeric_limits<double>::quiet_NaN());
    case APMPBRuntimeEntity::kEntityBoolean:
      return APMPRuntimeValue::boolean(NANOGetBool(entity, APMPBRuntimeEntity::kBooleanValue));
    case APMPBRuntimeEntity::kEntityStatement: {
      std::optional<std::string> name = NANOGetString(entity, APMPBRuntimeEntity::kFunctionName);
      // A statement must carry a name. Its children alone are not enough.
      if (!name) {
        error.set(APMPErrorCodeMissingStatementName);
        return {};
      }
      APMPRuntimeValueList arguments;
      for (const auto& child : NANOGetArray<std::shared_ptr<APMPBRuntimeEntity>>(entity, APMPBRuntimeEntity::kValue)) {
        arguments.push_back(convertEntity(*child, depth + 1, error));
        // Checking after each child stops at the first failing one without converting the rest.
        if (error) return {};
      }
      return APMPRuntimeValue(new APMPStatementValue(platform::utf8ToUTF16(*name), std::move(arguments)));
    }
    default:
      // Any type value other than the four handled ones fails here.
      error.set(APMPErrorCodeUnknownEntityType);
      return {};
  }
}

}  // namespace

APMPRuntimeValue APMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(const APMPBRuntimeEntity& entity,
                                                                           APMPError& error) {
  return convertEntity(entity, 0, error);
}
