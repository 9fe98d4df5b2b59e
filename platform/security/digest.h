// Message digests over bytes (libcrypto EVP): MD5, SHA-1, SHA-256 and SHA-384.
//
// Each function answers the raw digest bytes. The digest routines cannot fail on valid input;
// should libcrypto fail anyway (out of memory), the answer is empty, which no digest ever is.
#ifndef PLATFORM_SECURITY_DIGEST_H_
#define PLATFORM_SECURITY_DIGEST_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/foundation/object.h"

namespace platform {

enum class DigestAlgorithm { kMD5, kSHA1, kSHA256, kSHA384 };

// Length in bytes of the algorithm's digest (16, 20, 32, 48).
size_t digestLength(DigestAlgorithm algorithm);

Data digest(DigestAlgorithm algorithm, std::string_view bytes);
Data digest(DigestAlgorithm algorithm, const Data& bytes);

inline Data md5Digest(std::string_view bytes) { return digest(DigestAlgorithm::kMD5, bytes); }
inline Data sha1Digest(std::string_view bytes) { return digest(DigestAlgorithm::kSHA1, bytes); }
inline Data sha256Digest(std::string_view bytes) { return digest(DigestAlgorithm::kSHA256, bytes); }
inline Data sha384Digest(std::string_view bytes) { return digest(DigestAlgorithm::kSHA384, bytes); }

// Lower-case hexadecimal text of the bytes, two digits per byte.
std::string hexString(const Data& bytes);
std::string hexString(std::string_view bytes);

}  // namespace platform

#endif  // PLATFORM_SECURITY_DIGEST_H_
