// Hashing helpers on bytes: the MD5 digest and the 64-bit fingerprint made from its last eight
// bytes. The fingerprint keys raw-event metadata and other records of the engine, so it must stay
// exactly this function of the bytes.
#ifndef MEASUREMENT_BASE_NSDATA_MD5_H_
#define MEASUREMENT_BASE_NSDATA_MD5_H_

#include <cstdint>
#include <string_view>

#include "platform/foundation/object.h"

// The 16-byte MD5 digest (RFC 1321).
platform::Data apm_MD5Data(std::string_view bytes);
platform::Data apm_MD5Data(const platform::Data& bytes);

// The last eight bytes (all of them when there are fewer) read as a big-endian unsigned 64-bit
// integer, right-aligned (01 02 gives 258, no bytes 0), handed out with the same bits as int64.
int64_t apm_64LeastSignificantBits(std::string_view bytes);
int64_t apm_64LeastSignificantBits(const platform::Data& bytes);

// apm_64LeastSignificantBits of apm_MD5Data: bytes 8 to 15 of the digest.
int64_t apm_64LSBMD5(std::string_view bytes);
int64_t apm_64LSBMD5(const platform::Data& bytes);

#endif  // MEASUREMENT_BASE_NSDATA_MD5_H_
