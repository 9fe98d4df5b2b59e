// JSON reading and writing over platform::Object, with the platform's JSON serialisation rules.
//
// Reading: objects become dictionaries, arrays arrays, strings strings, true/false bool numbers,
// null the null object; integers become int64 numbers, or uint64 above INT64_MAX; every other
// number (a fraction, an exponent, an integer beyond the 64-bit ranges) becomes a double. The
// input must be UTF-8 (a leading byte-order mark is skipped); invalid UTF-8, a number beyond the
// range of a double, nesting deeper than kJSONMaxDepth containers, trailing text and (unless
// allowFragments) a top level that is not an object or array are refused. Duplicate keys: the
// last one wins.
//
// Writing: null, numbers, strings, arrays and dictionaries only; NaN, the infinities, data, dates,
// instances, invalid UTF-8 in a string and nesting deeper than kJSONMaxDepth are refused and
// nothing is returned. Keys always come out sorted (dictionaries iterate in key order). Doubles are
// written as their shortest round-trip text, integral ones without a fraction ("3"), so a double
// may read back as an integer of equal value. As on the platform, "/" is escaped as "\/".
// Pretty printing indents by two spaces and separates keys from values with " : ".
//
// Failures fill `error` (may be null) in the domain kCocoaErrorDomain: code kJSONReadCorruptError
// for text that is not acceptable JSON (user info: NSDebugDescription, and
// NSJSONSerializationErrorIndex, the byte offset where reading stopped), code
// kJSONWriteInvalidError for an object that cannot be written (user info: NSDebugDescription).
#ifndef PLATFORM_FOUNDATION_JSON_H_
#define PLATFORM_FOUNDATION_JSON_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"
#include "platform/foundation/object.h"

namespace platform {

inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr int64_t kJSONReadCorruptError = 3840;
inline constexpr int64_t kJSONWriteInvalidError = 3852;
inline constexpr const char* kJSONErrorIndexKey = "NSJSONSerializationErrorIndex";
inline constexpr int kJSONMaxDepth = 512;

struct JSONReadOptions {
  // Accept a top level that is not an object or array ("5", "\"text\"", "null").
  bool allowFragments = false;
};

struct JSONWriteOptions {
  bool prettyPrinted = false;
  // Keys are always sorted; kept so that call sites can state the option they rely on.
  bool sortedKeys = false;
  // Accept a top level that is not an array or dictionary.
  bool fragmentsAllowed = false;
};

std::optional<Object> objectFromJSON(std::string_view json, Error* error = nullptr, JSONReadOptions options = {});

std::optional<std::string> jsonFromObject(const Object& object, Error* error = nullptr, JSONWriteOptions options = {});

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_JSON_H_
