// String helpers of the engine: flag strings of "0"/"1", the MD5 text of a string, unescaping of
// URL arguments, and lengths and bytes counted in Unicode code points (UTF-32), with which every
// length limit on names and values is measured.
#ifndef MEASUREMENT_BASE_NSSTRING_BIT_H_
#define MEASUREMENT_BASE_NSSTRING_BIT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Whether the character (UTF-16 unit) at `index` is "1"; NO for a negative index or one at or
// beyond the length.
bool isBitEnabledAtIndex(std::string_view string, int64_t index);

// The MD5 digest of the UTF-8 bytes as 32 lowercase hexadecimal digits; none when the text is not
// well-formed UTF-8 (it has no lossless UTF-8 form).
std::optional<std::string> apm_MD5String(std::string_view string);

// Every "+" becomes a blank, then percent-encoding is removed; none when an escape is invalid.
std::optional<std::string> apm_stringByUnescapingFromURLArgument(std::string_view string);

// The number of Unicode code points (an emoji outside the basic plane counts 1).
size_t apm_UTF32Length(std::string_view string);

// Writes the UTF-32 little-endian form of the string into `buffer`: at most `maxBytes` bytes and
// only whole code points. Answers whether anything was written.
bool apm_getUTF32Bytes(std::string_view string, void* buffer, size_t maxBytes);

#endif  // MEASUREMENT_BASE_NSSTRING_BIT_H_
