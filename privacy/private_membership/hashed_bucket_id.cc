/*
 * Hashes the non-sensitive id with the chosen hash type and keeps only its leading bits as the
 * bucket id; each failure returns the status of the step that failed.
 */
#include "privacy/private_membership/hashed_bucket_id.h"

#include "absl/status/status.h"
#include "privacy/blinders/cpp/context.h"
#include "privacy/private_membership/blinders_crypto_utils.h"
#include "privacy/private_membership/crypto_utils.h"

namespace private_membership::blinders {

absl::StatusOr<HashedBucketId> HashedBucketId::Create(absl::string_view non_sensitive_id,
                                                      int32_t hashed_bucket_id_length,
                                                      int32_t hash_type,
                                                      ::blinders::Context* ctx) {
  if (hashed_bucket_id_length < 0) {
    return absl::InvalidArgumentError("Hash prefix length must be non-negative.");
  }
  // A zero length returns before hashing, so neither the hash nor the truncation runs, and an
  // unsupported hash type is not detected on this path.
  if (hashed_bucket_id_length == 0) return HashedBucketId("", 0, hash_type);
  absl::StatusOr<std::string> hash = HashNonSensitiveId(hash_type, non_sensitive_id, ctx);
  if (!hash.ok()) return hash.status();
  // Keeps the first hashed_bucket_id_length bits of the hash. A length longer than the hash fails
  // here; the client tests expect "Truncation bit length out of bounds." at 300 bits.
  absl::StatusOr<std::string> prefix = TruncateBits(*hash, hashed_bucket_id_length);
  if (!prefix.ok()) return prefix.status();
  return HashedBucketId(std::move(*prefix), hashed_bucket_id_length, hash_type);
}

}  // namespace private_membership::blinders
