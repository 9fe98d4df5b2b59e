// The experiments library's version: its version string without the last three characters, as
// a number (10000). It travels in every experiments request.
#ifndef MEASUREMENT_EXPERIMENTS_APMEVERSION_H_
#define MEASUREMENT_EXPERIMENTS_APMEVERSION_H_

#include <cstdint>
#include <string_view>

inline constexpr const char* kAPMEVersionString = "10000000";

// The number of `version` without its last three characters; 0 for a text shorter than 4
// characters or one that is not a number.
int64_t APMEVersionFromString(std::string_view version);
inline int64_t APMEVersion() { return APMEVersionFromString(kAPMEVersionString); }

#endif  // MEASUREMENT_EXPERIMENTS_APMEVERSION_H_
