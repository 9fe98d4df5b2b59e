/*
 * Draws 64-bit integers from the platform's secure random source, logging through the shared
 * monitor and returning 0 when the source fails.
 */
#include "measurement/base/APMNumericUtil.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "measurement/base/APMMonitor.h"
#include "platform/security/secure_random.h"

int64_t APMNumericUtil::randomInt64() {
  uint8_t bytes[8];
  if (platform::secRandomCopyBytes(sizeof(bytes), bytes) != 0) {
    APMMonitor::sharedMonitor()->logWithLevel(5, kAPMNumericUtilCodeRandomFailed, "Unable to generate random integer",
                                            platform::Object(std::string(std::strerror(errno))));
    return 0;
  }
  int64_t value;
  // memcpy avoids an aliasing cast; a returned 0 may also be a genuine draw.
  std::memcpy(&value, bytes, sizeof(value));
  return value;
}
