// Cryptographically secure random bytes (libcrypto's RAND_bytes), the platform's secure random
// generator.
//
// secRandomCopyBytes keeps the platform's status convention: errSecSuccess (0) when every byte was
// filled, -1 with errno set otherwise, so callers can report the system error text.
#ifndef PLATFORM_SECURITY_SECURE_RANDOM_H_
#define PLATFORM_SECURITY_SECURE_RANDOM_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/foundation/error.h"
#include "platform/foundation/object.h"

namespace platform {

// The error domain of status codes (OSStatus values) carried in an Error.
inline constexpr const char* kOSStatusErrorDomain = "NSOSStatusErrorDomain";

// Fills `bytes` with `count` secure random bytes. 0 on success; -1 (errno set, EIO when the
// generator failed) on failure, in which case the buffer's contents are unspecified.
int32_t secRandomCopyBytes(size_t count, void* bytes);

// `n` secure random bytes, or nullopt with an error of kOSStatusErrorDomain, code -1.
std::optional<Data> secureRandomBytes(size_t n, Error* error);

// Test hook: while set, every request fails as a broken generator would.
void setSecureRandomFailureForTesting(bool fail);

}  // namespace platform

#endif  // PLATFORM_SECURITY_SECURE_RANDOM_H_
