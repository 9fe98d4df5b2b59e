// The value of an experiment flag (APMPBFlag), read and built as a platform value.
//
// A flag carries one value. Reading takes the first present field in this order: int_value (a
// 64-bit integer number), double_value (a double number), string_value (a string), bool_value (a
// boolean number). Building stores a string in string_value, a floating-point number in
// double_value and every other number, booleans included, in int_value; so a flag built from YES
// reads back as the integer 1.
#ifndef MEASUREMENT_MESSAGES_APMPBFLAGVALUE_H_
#define MEASUREMENT_MESSAGES_APMPBFLAGVALUE_H_

#include <memory>
#include <optional>

#include "measurement/messages/APMPBFlag.h"
#include "platform/foundation/object.h"

// Experiments-monitor codes of APMPBFlagCreate (logged at level 1).
inline constexpr int64_t kAPMPBFlagNameNilCode = 850000;
inline constexpr int64_t kAPMPBFlagNameNotStringCode = 850001;
inline constexpr int64_t kAPMPBFlagValueInvalidCode = 850002;

// The flag's value; none for no flag, a flag without a value field, or a string_value that is not
// UTF-8.
std::optional<platform::Object> APMPBFlagGetValue(const std::shared_ptr<APMPBFlag>& flag);

// A new flag named `name` holding `value`; none, after a log line through the monitor, when the
// name is missing or not a string, or the value is missing or neither a number nor a string.
std::shared_ptr<APMPBFlag> APMPBFlagCreate(const std::optional<platform::Object>& name,
                                           const std::optional<platform::Object>& value);

#endif  // MEASUREMENT_MESSAGES_APMPBFLAGVALUE_H_
