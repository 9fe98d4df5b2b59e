/*
 * Computes MD5 digests and turns the last eight bytes of a digest into a signed 64-bit
 * fingerprint. Each Data overload views its bytes as a string_view and forwards to the string_view
 * form, so both input types give identical results.
 */
#include "measurement/base/NSData+MD5.h"

#include "platform/security/digest.h"

namespace {

// Borrows the buffer without copying, so the view is valid only while bytes lives.
std::string_view viewOf(const platform::Data& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

platform::Data apm_MD5Data(std::string_view bytes) { return platform::md5Digest(bytes); }

platform::Data apm_MD5Data(const platform::Data& bytes) { return apm_MD5Data(viewOf(bytes)); }

int64_t apm_64LeastSignificantBits(std::string_view bytes) {
  // For a 16-byte digest, start is 8; an input of eight bytes or fewer is read whole.
  const size_t start = bytes.size() > 8 ? bytes.size() - 8 : 0;
  uint64_t value = 0;
  // Shifting before each OR builds the value big-endian: 01 02 gives (1 << 8) | 2 = 258.
  for (size_t i = start; i < bytes.size(); ++i) value = (value << 8) | static_cast<uint8_t>(bytes[i]);
  return static_cast<int64_t>(value);
}

int64_t apm_64LeastSignificantBits(const platform::Data& bytes) { return apm_64LeastSignificantBits(viewOf(bytes)); }

int64_t apm_64LSBMD5(std::string_view bytes) { return apm_64LeastSignificantBits(apm_MD5Data(bytes)); }

int64_t apm_64LSBMD5(const platform::Data& bytes) { return apm_64LSBMD5(viewOf(bytes)); }
