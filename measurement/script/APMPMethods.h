// The string methods (charAt ... trim, APMPStringMethods.cc) and array methods (concat ... unshift,
// APMPArrayMethods.cc) that scripts call on string and array values. Each is a table from method
// name to handler, and both work the same way: an unknown name is error 17; the argument
// statements are evaluated in the calling scope; the handler checks its counts and classes and
// returns its result (arrays made through the object manager).
//
// Work done inside a method (code units scanned, searched, mapped or copied; elements touched)
// counts against the run's work budget, so no single call can stall the worker queue. Regular
// expressions use ICU with a time and stack limit and a small cache of compiled patterns.
#ifndef MEASUREMENT_SCRIPT_APMPMETHODS_H_
#define MEASUREMENT_SCRIPT_APMPMETHODS_H_

#include <string_view>

#include "measurement/script/APMPObjectManager.h"

APMPRuntimeValue APMPStringMethod(std::u16string_view name, const APMPRuntimeValue& receiver,
                                  const APMPRuntimeValueList& arguments, APMPScope* scope, APMPError& error);
APMPRuntimeValue APMPArrayMethod(std::u16string_view name, const APMPRuntimeValue& receiver,
                                 const APMPRuntimeValueList& arguments, APMPScope* scope, APMPError& error);

// Linear-time search for a code-unit sequence (KMP): the first position >= from, or npos.
size_t APMPFindText(std::u16string_view haystack, std::u16string_view needle, size_t from);
// The last position <= from, or npos.
size_t APMPFindLastText(std::u16string_view haystack, std::u16string_view needle, size_t from);

#endif  // MEASUREMENT_SCRIPT_APMPMETHODS_H_
