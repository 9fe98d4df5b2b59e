// platform::format: the one formatter of messages that may hold "%@".
//
// Takes the C conversions (%d %i %ld %lld %u %lu %llu %zu %x %X %o %c %s %f %e %g %p %%, with
// flags, width and precision, "*" included) and "%@" (the argument's description()), from a typed
// argument list, never from a va_list. A missing argument prints as "(null)"; an argument whose
// kind does not match its conversion is converted as the platform would (a number for %@ prints
// its text, a string for %d prints 0).
//
//   platform::format("Exception on worker queue. Block ID=%@.", blockID)
//   platform::format("%s=%lld (%.2f)", name, int64Value, ratio)
#ifndef PLATFORM_FOUNDATION_FORMAT_H_
#define PLATFORM_FOUNDATION_FORMAT_H_

#include <cstdint>
#include <initializer_list>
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

  const Value& value() const { return value_; }

 private:
  Value value_;
};

std::string formatArgs(std::string_view format, std::initializer_list<FormatArg> args);

template <typename... Args>
std::string format(std::string_view fmt, const Args&... args) {
  return formatArgs(fmt, {FormatArg(args)...});
}

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_FORMAT_H_
