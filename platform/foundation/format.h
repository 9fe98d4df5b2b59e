// platform::format: the one formatter of messages that may hold "%@".
//
// Takes the C conversions (%d %i %ld %lld %u %lu %llu %zu %x %X %o %c %C %s %f %e %g %a %p %%, with
// flags, width and precision, "*" included) and "%@" (the argument's description()), from a typed
// argument list, never from a va_list; the format string itself never reaches a printf function.
//
// - Integer conversions take their width from the length modifier as C does: %d is 32-bit, %hd
//   16-bit, %hhd 8-bit, %ld %lld %qd %zd %jd 64-bit (so a 64-bit value printed with %d shows
//   its low 32 bits, as on the platform). %D, %U and %O are %ld, %lu and %lo.
// - An argument whose kind does not match its conversion is converted as the platform would: a
//   number for %@ or %s prints its text, a double for %d its truncated value, a string for %d
//   prints 0.
// - A missing argument prints as "(null)", whatever the conversion. A null Object prints "<null>"
//   for %@ (the platform's null object), a null const char* and an empty shared_ptr "(null)".
// - %s counts width and precision in bytes (never cutting a character in two), %@ in UTF-16
//   units (the platform string's length).
// - Unknown conversions, %n included, are copied to the output as they stand and take no
//   argument. A "%" at the very end is kept as text.
//
//   platform::format("Exception on worker queue. Block ID=%@.", blockID)
//   platform::format("%s=%lld (%.2f)", name, int64Value, ratio)
#ifndef PLATFORM_FOUNDATION_FORMAT_H_
#define PLATFORM_FOUNDATION_FORMAT_H_

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/foundation/object.h"

namespace platform {

// One argument of a format call.
class FormatArg {
 public:
  using Value = std::variant<std::monostate, int64_t, uint64_t, double, std::string, const void*, Object>;

  FormatArg() = default;
  template <typename T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>, int> = 0>
  FormatArg(T v) : value_(static_cast<int64_t>(v)) {}  // NOLINT
  template <typename T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>, int> = 0>
  FormatArg(T v) : value_(static_cast<uint64_t>(v)) {}  // NOLINT
  FormatArg(bool v) : value_(static_cast<int64_t>(v ? 1 : 0)) {}  // NOLINT
  FormatArg(double v) : value_(v) {}                              // NOLINT
  FormatArg(float v) : value_(static_cast<double>(v)) {}          // NOLINT
  FormatArg(const char* s) : value_(std::string(s ? s : "(null)")) {}  // NOLINT
  FormatArg(const std::string& s) : value_(s) {}                  // NOLINT
  FormatArg(std::string_view s) : value_(std::string(s)) {}       // NOLINT
  FormatArg(const void* p) : value_(p) {}                         // NOLINT
  FormatArg(const Object& o) : value_(o) {}                       // NOLINT
  FormatArg(const Instance& i);                                   // NOLINT: its description()
  // An instance held by pointer: its description(), or "(null)" when the pointer is empty.
  template <typename T, std::enable_if_t<std::is_base_of_v<Instance, T>, int> = 0>
  FormatArg(const std::shared_ptr<T>& p) {  // NOLINT
    if (p) value_ = Object(std::shared_ptr<const Instance>(p));
  }

  const Value& value() const { return value_; }

 private:
  Value value_;
};

std::string formatArgs(std::string_view format, std::initializer_list<FormatArg> args);

template <typename... Args>
std::string format(std::string_view fmt, const Args&... args) {
  return formatArgs(fmt, {FormatArg(args)...});
}

// Appends `text` to `*line` with its line breaks written as "\n" and "\r", so that a message
// stays one line of a log.
void appendOnOneLine(std::string_view text, std::string* line);

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_FORMAT_H_
