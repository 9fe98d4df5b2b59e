#ifndef MEASUREMENT_SCRIPT_APMPEVENTEDITINGERRORCODE_H_
#define MEASUREMENT_SCRIPT_APMPEVENTEDITINGERRORCODE_H_

enum APMPEventEditingErrorCode : int {
  APMPEventEditingErrorCodeMissingType = 2,
  APMPEventEditingErrorCodeInvalidType = 3,
  APMPEventEditingErrorCodeTooManyCallbacks = 4,
  APMPEventEditingErrorCodeControlValueAtTopLevel = 5,
  APMPEventEditingErrorCodeActivityDataNotMap = 6,
  APMPEventEditingErrorCodeRuleNotFunction = 7,
};

#endif  // MEASUREMENT_SCRIPT_APMPEVENTEDITINGERRORCODE_H_
