// Hashes of the private-membership protocol with their domain-separation prefixes: the bucket
// hash of non-sensitive ids and the matching key of decrypted points. A server answering the
// mini client's requests uses the same functions.
#ifndef PRIVACY_PRIVATE_MEMBERSHIP_BLINDERS_CRYPTO_UTILS_H_
#define PRIVACY_PRIVATE_MEMBERSHIP_BLINDERS_CRYPTO_UTILS_H_

#include <cstdint>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace blinders {
class Context;
}  // namespace blinders

namespace private_membership::blinders {

// The 32-byte domain-separation prefixes of the three protocol hashes.
absl::string_view BucketIdHashPrefix();
absl::string_view EncryptedIdHashPrefix();
absl::string_view ValueKeyHashPrefix();

// SHA-256 of the bucket-id prefix followed by `bytes` (32 bytes). Hash types 1 and 2 are
// accepted; others fail with InvalidArgument "Specified an invalid hash type.".
absl::StatusOr<std::string> HashNonSensitiveId(int32_t hash_type, absl::string_view bytes,
                                               ::blinders::Context* ctx);

// SHA-256 of the encrypted-id prefix followed by `bytes` (32 bytes): the key that bucket entries
// are matched against.
std::string HashEncryptedId(absl::string_view bytes, ::blinders::Context* ctx);

}  // namespace private_membership::blinders

#endif  // PRIVACY_PRIVATE_MEMBERSHIP_BLINDERS_CRYPTO_UTILS_H_
