// Number-to-text and text-to-bool conversions shared by every component that turns platform
// numbers and strings into each other.
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "platform/foundation/object.h"

namespace platform {

std::string numberToText(double value) {
  // NaN has no sign in the platform's text; std::to_chars would print "-nan" for a negative one.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Shortest text that reads back as the same double; integral values come out without ".0"
  // ("3"), large and small magnitudes in exponent form ("1e+100", "1e-07"), -0 as "-0".
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, result.ptr);
}

bool textToBool(std::string_view text) {
  size_t i = 0;
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < text.size() && isSpace(text[i])) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  if (i == text.size()) return false;
  char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

}  // namespace platform
