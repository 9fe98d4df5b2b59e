/*
 * Builds a version 4 UUID string from 16 random bytes. The bytes come from secRandomCopyBytes or,
 * if that fails, from two 64-bit draws of Random::shared(). The version and variant bits are then
 * forced, and the bytes are printed as upper-case hex with dashes.
 */
#include "platform/security/uuid.h"

#include <cstdint>
#include <cstring>

#include "platform/foundation/random.h"
#include "platform/security/secure_random.h"

namespace platform {

std::string makeUUIDString() {
  uint8_t bytes[16];
  if (secRandomCopyBytes(sizeof(bytes), bytes) != 0) {
    for (size_t i = 0; i < sizeof(bytes); i += 8) {
      uint64_t v = Random::shared().nextUInt64();
      std::memcpy(bytes + i, &v, 8);
    }
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < sizeof(bytes); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, giving byte groups of 4, 2, 2, 2 and 6, that is
    // 8-4-4-4-12 hex digits and 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

}  // namespace platform
