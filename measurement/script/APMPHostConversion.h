// Conversions between runtime values and host objects. Both directions count their work (every
// element and entry visited, every code unit converted) against the manager's work budget.
#ifndef MEASUREMENT_SCRIPT_APMPHOSTCONVERSION_H_
#define MEASUREMENT_SCRIPT_APMPHOSTCONVERSION_H_

#include <optional>

#include "measurement/script/APMPRuntimeValue.h"
#include "platform/foundation/object.h"

class APMPScope;

class APMPHostConversion {
 public:
  // Host nesting deeper than this, or a cycle, fails with error 13.
  static constexpr int kMaxDepth = 32;
  // Nothing and null: null; text: a string; a boolean: a boolean; other numbers: a number;
  // dictionaries and lists: new tracked maps and arrays; anything else: error 13.
  static APMPRuntimeValue runtimeValueFromObject(const std::optional<platform::Object>& object, APMPScope* scope,
                                                 APMPError& error);
  // null: nothing; undefined: ""; maps: dictionaries and arrays: lists (entries that convert to
  // nothing are left out); anything else: its number, or its text when the number is NaN.
  static std::optional<platform::Object> objectFromRuntimeValue(const APMPRuntimeValue& value, APMPObjectManager& m,
                                                                APMPError& error);
  static platform::Object::Dictionary dictionaryFromMapValue(const APMPRuntimeValue& map, APMPObjectManager& m,
                                                             APMPError& error);
};

#endif  // MEASUREMENT_SCRIPT_APMPHOSTCONVERSION_H_
