// The bucket id of a non-sensitive id: the leading bits of its bucket hash.
#ifndef PRIVACY_PRIVATE_MEMBERSHIP_HASHED_BUCKET_ID_H_
#define PRIVACY_PRIVATE_MEMBERSHIP_HASHED_BUCKET_ID_H_

#include <cstdint>
#include <string>
#include <utility>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace blinders {
class Context;
}  // namespace blinders

namespace private_membership::blinders {

class HashedBucketId {
 public:
  // The first `hashed_bucket_id_length` bits of HashNonSensitiveId(hash_type, non_sensitive_id).
  // A length of 0 gives an empty id without hashing (the hash type is not examined); a negative
  // length fails with InvalidArgument "Hash prefix length must be non-negative.".
  static absl::StatusOr<HashedBucketId> Create(absl::string_view non_sensitive_id,
                                               int32_t hashed_bucket_id_length, int32_t hash_type,
                                               ::blinders::Context* ctx);

  const std::string& hashed_bucket_id() const { return hashed_bucket_id_; }
  int32_t hashed_bucket_id_length() const { return hashed_bucket_id_length_; }
  int32_t hash_type() const { return hash_type_; }

 private:
  HashedBucketId(std::string hashed_bucket_id, int32_t hashed_bucket_id_length, int32_t hash_type)
      : hashed_bucket_id_(std::move(hashed_bucket_id)),
        hashed_bucket_id_length_(hashed_bucket_id_length),
        hash_type_(hash_type) {}

  std::string hashed_bucket_id_;
  int32_t hashed_bucket_id_length_;
  int32_t hash_type_;
};

}  // namespace private_membership::blinders

#endif  // PRIVACY_PRIVATE_MEMBERSHIP_HASHED_BUCKET_ID_H_
