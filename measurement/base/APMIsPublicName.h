// APMIsPublicName: whether a name is public (a non-empty string whose first character is not "_")
// or internal to the engine. Any thread.
#ifndef MEASUREMENT_BASE_APMISPUBLICNAME_H_
#define MEASUREMENT_BASE_APMISPUBLICNAME_H_

#include <cstdint>
#include <string_view>

#include "platform/foundation/object.h"

// Codes of the lines logged when a name cannot be checked.
enum APMIsPublicNameMessageCode : int64_t {
  kAPMValidatorCodeNameNotString = 18002,
  kAPMValidatorCodeNameEmpty = 18003,
};

// YES for a non-empty string whose first character is not "_". A non-string (or nil) logs 18002,
// an empty string 18003 (both level 2); both NO.
bool APMIsPublicName(const platform::Object* name);
bool APMIsPublicName(std::string_view name);

#endif  // MEASUREMENT_BASE_APMISPUBLICNAME_H_
