/*
 * Computes the protocol's domain-separated hashes: each public function picks one of three fixed
 * 32-byte prefixes, HashWithPrefix concatenates it with the input and takes the Context's SHA-256,
 * and the prefix accessors expose the same bytes to callers and tests.
 */
#include "privacy/private_membership/blinders_crypto_utils.h"

#include <string>

#include "absl/status/status.h"
#include "privacy/blinders/cpp/context.h"

namespace private_membership::blinders {
namespace {

constexpr size_t kPrefixLength = 32;
constexpr size_t kHashLength = 32;

// Fixed 32-byte domain separators; a server answering these requests uses the same ones.
constexpr char kBucketIdHashPrefix[kPrefixLength + 1] = "pm-blinders/bucket-id-hash/v1...";
constexpr char kEncryptedIdHashPrefix[kPrefixLength + 1] = "pm-blinders/encrypted-id-hash/v1";
constexpr char kValueKeyHashPrefix[kPrefixLength + 1] = "pm-blinders/value-key-hash/v1...";

std::string HashWithPrefix(absl::string_view prefix, absl::string_view bytes,
                           ::blinders::Context* ctx) {
  std::string input;
  input.reserve(prefix.size() + bytes.size());
  input.append(prefix.data(), prefix.size());
  input.append(bytes.data(), bytes.size());
  std::string digest = ctx->DigestSha256(input);
  // Caps the digest at 32 bytes; a shorter digest is returned as is.
  if (digest.size() > kHashLength) digest.resize(kHashLength);
  return digest;
}

}  // namespace

// The arrays hold a terminating NUL after the 32 characters; the accessors return only the first
// 32 bytes.
absl::string_view BucketIdHashPrefix() { return {kBucketIdHashPrefix, kPrefixLength}; }
absl::string_view EncryptedIdHashPrefix() { return {kEncryptedIdHashPrefix, kPrefixLength}; }
absl::string_view ValueKeyHashPrefix() { return {kValueKeyHashPrefix, kPrefixLength}; }

absl::StatusOr<std::string> HashNonSensitiveId(int32_t hash_type, absl::string_view bytes,
                                               ::blinders::Context* ctx) {
  // Types 1 and 2 are only validated here; both hash with the bucket-id prefix.
  if (hash_type != 1 && hash_type != 2) {
    return absl::InvalidArgumentError("Specified an invalid hash type.");
  }
  return HashWithPrefix(BucketIdHashPrefix(), bytes, ctx);
}

std::string HashEncryptedId(absl::string_view bytes, ::blinders::Context* ctx) {
  return HashWithPrefix(EncryptedIdHashPrefix(), bytes, ctx);
}

}  // namespace private_membership::blinders
