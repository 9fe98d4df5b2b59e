// Property lists: the binary ("bplist00") and XML forms the platform writes, to and from Object.
//
// Reading autodetects the form. Kinds map one to one, so a value read back is the value written:
//   integers      a binary 1-, 2- or 4-byte integer is unsigned, an 8-byte one is an int64 (two's
//                 complement, so negative values stay negative), a 16-byte one is a uint64 when
//                 it is above INT64_MAX; XML integers above INT64_MAX are uint64 too;
//   booleans      stay boolean numbers (never 0/1 integers);
//   reals         double (a binary 4-byte real is widened);
//   dates         Date, seconds since 1970; the binary form keeps the exact double (so
//                 microseconds survive), the XML form holds whole seconds;
//   strings, data, arrays, dictionaries (string keys) as themselves.
// Writing refuses what is not a property-list value (null, instances), at any depth, with an
// error naming where it sits, and produces nothing. Strings must be valid UTF-8.
//
// Malformed input gives an error (domain kPlistErrorDomain, code kPlistReadCorruptError), never
// a crash, in both forms and for every value kind: an XML integer outside [INT64_MIN,
// UINT64_MAX] or with anything but digits ("1e3", "12abc"), a real that is not a number, a date
// that is not YYYY-MM-DDTHH:MM:SSZ on the calendar, data that is not padded base64, a key
// without a value, a value without a key, a second value in <plist> or a second root element
// are all refused, as are unknown elements and entities. Containers nested deeper than
// kMaxPlistDepth are refused on reading and on writing. A binary plist may share one object
// between several references; a file whose values, counted as a tree, exceed 32 per byte of
// input (at least 4096) is refused, since every consumer walks the tree and a few kilobytes could
// otherwise stand for billions of values.
//
// Both forms are read and written here (libplist 2.2 writes every integer as 8 bytes, so a value
// above INT64_MAX would come back negative, its node API does not tell an 8-byte integer from a
// 16-byte one, its XML reader accepts malformed values silently, and its XML writer writes
// control characters raw (not well-formed XML), drops the sign of -0.0 and cannot write dates
// outside 1933-2069). XML cannot carry most control characters: a string that holds one (other
// than tab, line feed, carriage return) is refused for XML; write binary. A carriage return is
// written as "&#13;" so that it survives.
#ifndef PLATFORM_FOUNDATION_PLIST_H_
#define PLATFORM_FOUNDATION_PLIST_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"
#include "platform/foundation/object.h"

namespace platform {

enum class PlistFormat { kBinary, kXML };

// Errors of property-list reading and writing (the platform's domain and codes).
inline constexpr const char* kPlistErrorDomain = "NSCocoaErrorDomain";
inline constexpr int64_t kPlistReadCorruptError = 3840;
inline constexpr int64_t kPlistWriteInvalidError = 3851;

inline constexpr int kMaxPlistDepth = 512;

// Seconds from 1970 to 2001-01-01, the reference date of binary plist dates.
inline constexpr double kPlistReferenceDate = 978307200.0;

std::optional<Object> objectFromPlistData(std::string_view bytes, Error* error);
std::optional<std::string> plistDataFromObject(const Object& object, PlistFormat format, Error* error);

// The largest property-list file readPlistFile reads.
inline constexpr size_t kMaxPlistFileSize = size_t{4} << 20;

// Through FileSystem::current(). Reading fails with a POSIX error when the file cannot be read:
// ENOENT when it is missing (so callers can tell "missing" from "corrupt"), EINVAL when the path
// names something other than a regular file (a device, a FIFO), EFBIG for a file larger than
// kMaxPlistFileSize; such a file is never read into memory. Writing is atomic (the old file
// stays intact on failure).
std::optional<Object> readPlistFile(const std::string& path, Error* error);
bool writePlistFile(const std::string& path, const Object& object, PlistFormat format, Error* error);

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_PLIST_H_
