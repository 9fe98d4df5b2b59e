// APMNumericUtil: 64-bit random integers from the secure random generator.
#ifndef MEASUREMENT_BASE_APMNUMERICUTIL_H_
#define MEASUREMENT_BASE_APMNUMERICUTIL_H_

#include <cstdint>

inline constexpr int64_t kAPMNumericUtilCodeRandomFailed = 26004;

class APMNumericUtil {
 public:
  // Eight secure random bytes read as a signed integer in the machine's byte order; 0 (logged at
  // level 5, code 26004) when the generator fails.
  static int64_t randomInt64();
};

#endif  // MEASUREMENT_BASE_APMNUMERICUTIL_H_
