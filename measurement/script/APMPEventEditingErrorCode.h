// The error codes of event editing, in their own domain (kAPMPEventEditingErrorDomain); script
// errors pass through in theirs.
#ifndef MEASUREMENT_SCRIPT_APMPEVENTEDITINGERRORCODE_H_
#define MEASUREMENT_SCRIPT_APMPEVENTEDITINGERRORCODE_H_

#include "measurement/script/APMPError.h"

enum APMPEventEditingErrorCode : int {
  APMPEventEditingErrorCodeMissingType = 2,
  APMPEventEditingErrorCodeInvalidType = 3,
  APMPEventEditingErrorCodeTooManyCallbacks = 4,
  APMPEventEditingErrorCodeControlValueAtTopLevel = 5,
  APMPEventEditingErrorCodeActivityDataNotMap = 6,
  APMPEventEditingErrorCodeRuleNotFunction = 7,
};

inline void APMPSetEditingError(APMPError& error, int code) { error.set(kAPMPEventEditingErrorDomain, code); }

#endif  // MEASUREMENT_SCRIPT_APMPEVENTEDITINGERRORCODE_H_
