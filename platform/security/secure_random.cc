/*
 * Fills caller buffers with random bytes from OpenSSL's RAND_bytes, and wraps that in a form that
 * returns Data. Both forms go through secRandomCopyBytes. A process-wide atomic test flag can make
 * it fail before OpenSSL is asked.
 */
#include "platform/security/secure_random.h"

#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <climits>

namespace platform {

namespace {

std::atomic<bool> gFailForTesting{false};

}  // namespace

int32_t secRandomCopyBytes(size_t count, void* bytes) {
  // A zero count succeeds before the null check, so (0, nullptr) returns 0 and
  // secureRandomBytes(0) succeeds whatever pointer an empty Data gives.
  if (count == 0) return 0;
  if (bytes == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (gFailForTesting.load()) {
    errno = EIO;
    return -1;
  }
  // RAND_bytes takes an int count: fill larger requests in slices.
  auto* out = static_cast<unsigned char*>(bytes);
  while (count > 0) {
    // Slices are capped at INT_MAX; a request of INT_MAX + 10 bytes is filled as INT_MAX bytes,
    // then 10.
    const int slice = count > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
    if (RAND_bytes(out, slice) != 1) {
      errno = EIO;
      return -1;
    }
    out += slice;
    count -= static_cast<size_t>(slice);
  }
  return 0;
}

std::optional<Data> secureRandomBytes(size_t n, Error* error) {
  Data out(n);
  if (secRandomCopyBytes(n, out.data()) != 0) {
    setError(error, Error(kOSStatusErrorDomain, -1,
                          {{kLocalizedDescriptionKey, Object("The secure random generator failed")}}));
    return std::nullopt;
  }
  return out;
}

void setSecureRandomFailureForTesting(bool fail) { gFailForTesting.store(fail); }

}  // namespace platform
