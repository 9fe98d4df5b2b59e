/*
 * Each helper passes the text to the platform's UTF-8, URL or digest routines, adding only the
 * index checks, the '+'-to-blank step and the little-endian packing around them.
 */
#include "measurement/base/NSString+Bit.h"

#include <cstring>

#include "platform/foundation/url.h"
#include "platform/foundation/utf8.h"
#include "platform/security/digest.h"

bool isBitEnabledAtIndex(std::string_view string, int64_t index) {
  if (index < 0) return false;
  const std::u16string units = platform::utf8ToUTF16(string);
  // The index counts UTF-16 units, so a code point outside the basic plane occupies two positions.
  if (static_cast<uint64_t>(index) >= units.size()) return false;
  return units[static_cast<size_t>(index)] == u'1';
}

std::optional<std::string> apm_MD5String(std::string_view string) {
  if (!platform::isValidUTF8(string)) return std::nullopt;
  return platform::hexString(platform::md5Digest(string));
}

std::optional<std::string> apm_stringByUnescapingFromURLArgument(std::string_view string) {
  std::string text(string);
  for (char& c : text) {
    // Blanks are made before decoding, so an escaped "%2B" survives as a literal '+'.
    if (c == '+') c = ' ';
  }
  return platform::percentDecode(text);
}

size_t apm_UTF32Length(std::string_view string) { return platform::utf32Length(string); }

bool apm_getUTF32Bytes(std::string_view string, void* buffer, size_t maxBytes) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t written = 0;
  size_t pos = 0;
  // The loop stops before a code point that would not fit whole: with maxBytes 10, two code points
  // (8 bytes) are written and the last two bytes stay untouched.
  while (pos < string.size() && written + 4 <= maxBytes) {
    size_t length = 0;
    const char32_t c = platform::decodeUTF8(string, pos, &length);
    // Least significant byte first, whatever the machine's byte order.
    for (int i = 0; i < 4; ++i) out[written + i] = static_cast<uint8_t>((c >> (8 * i)) & 0xff);
    written += 4;
    pos += length;
  }
  // Empty input, or a buffer under 4 bytes, writes nothing and answers false.
  return written > 0;
}
