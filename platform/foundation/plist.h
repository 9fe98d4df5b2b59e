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
// a crash. Containers nested deeper than kMaxPlistDepth are refused on reading and on writing.
// A binary plist may share one object between several references; a file whose values, counted
// as a tree, exceed 32 per byte of input (at least 4096) is refused, since every consumer walks
// the tree and a few kilobytes could otherwise stand for billions of values.
//
// The binary form is read and written here (libplist 2.2 writes every integer as 8 bytes, so a
// value above INT64_MAX would come back negative, and its node API does not tell an 8-byte
// integer from a 16-byte one). The XML form is parsed with libplist, after a check that refuses
// NUL characters (libplist stops the process with an assertion on them) and nesting bombs; it
// is written here: libplist's XML writer writes control characters raw (not well-formed XML),
// drops the sign of -0.0 and cannot write dates outside 1933-2069. XML cannot carry most control
// characters: a string that holds one (other than tab, line feed, carriage return) is refused
// for XML; write binary. A carriage return is written as "&#13;" so that it survives.
#ifndef PLATFORM_FOUNDATION_PLIST_H_
#define PLATFORM_FOUNDATION_PLIST_H_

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

// Through FileSystem::current(). A missing file fails with the POSIX error ENOENT (so callers
// can tell "missing" from "corrupt"); writing is atomic (the old file stays intact on failure).
std::optional<Object> readPlistFile(const std::string& path, Error* error);
bool writePlistFile(const std::string& path, const Object& object, PlistFormat format, Error* error);

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_PLIST_H_
