/*
 * Parses the library's version text: drops the last three characters and reads the rest as a
 * decimal number, giving 0 for short or non-numeric text.
 */
#include "measurement/experiments/APMEVersion.h"

#include <charconv>

int64_t APMEVersionFromString(std::string_view version) {
  if (version.size() < 4) return 0;
  const std::string_view digits = version.substr(0, version.size() - 3);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}
