// The low-level SHA256_* functions are deprecated in OpenSSL 3.0 but supported; they give the
// incremental state this hasher copies and clones.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "security/util/sha256.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "base/casts.h"
#include "base/logging.h"
#include "base/runtime_hooks.h"
#include "security/util/openssl_hash.h"

namespace security {

// An array with static storage rather than a string literal, so its address can be the template's
// kName argument; Name() returns this array.
const char SHA256Name[] = "SHA256";

namespace {

// libcrypto's SHA256_Update takes the data as const void*; these adapters fix the signatures
// the template expects.
int Sha256Init(SHA256_CTX* state) { return ::SHA256_Init(state); }
int Sha256Update(SHA256_CTX* state, const void* data, size_t length) {
  return ::SHA256_Update(state, data, length);
}
int Sha256Final(unsigned char* digest, SHA256_CTX* state) { return ::SHA256_Final(digest, state); }

}  // namespace

// Sets 64-byte blocks and a 32-byte digest over SHA256_CTX. The header only forward-declares this
// class, so no libcrypto type appears there.
class SHA256Implementation final
    : public OpenSSLHash<SHA256_CTX, &Sha256Init, &Sha256Update, &Sha256Final, 64, 32, SHA256Name> {
};

// OPENSSL_cleanse overwrites the bytes in a way the optimiser does not remove.
void SecureWipe(void* data, size_t length) { OPENSSL_cleanse(data, length); }

// Returns at once unless a digest was taken. Otherwise the severity is read from the hook on every
// call, the message is logged, and the CHECK then stops the process.
void CheckNotFinalizedForUpdate(bool finalized) {
  if (!finalized) return;
  int severity = base::update_after_finalization_log_severity.Get();
  LOG_AT_SEVERITY(severity) << "Calling Update on a MerkleDamgaard hash function after "
                               "finalization (a call to Digest) is undefined.";
  CHECK(!finalized) << "This behavior is unsupported except for potential legacy implementations.";
}

SHA256::SHA256() : h_(std::make_unique<SHA256Implementation>()) {}
SHA256::~SHA256() = default;

void SHA256::Reset() { h_->Reset(); }
void SHA256::Update(const void* data, int length) { h_->Update(data, length); }
void SHA256::Update(const void* data, size_t length) { h_->Update(data, length); }
const uint8_t* SHA256::Digest() { return h_->Digest(); }
int SHA256::DigestSize() const { return h_->DigestSize(); }
std::string SHA256::DigestString() { return h_->DigestString(); }
const int* SHA256::DigestSizeAddress() const { return h_->DigestSizeAddress(); }

// The first down_cast stops the process if `other` is not a SHA256. The inner CopyFrom casts
// again, which always matches, because every SHA256 owns a SHA256Implementation.
void SHA256::CopyFrom(const MerkleDamgaard& other) {
  const SHA256& source = base::down_cast<const SHA256&>(other);
  h_->CopyFrom(*source.h_);
}

// Builds the result through CopyFrom, so it is a SHA256 wrapper. The CHECK refuses a finalised
// source, so the clone starts unfinalised and can take further updates.
std::unique_ptr<MerkleDamgaard> SHA256::Clone() const {
  CHECK(!h_->finalized());
  auto copy = std::make_unique<SHA256>();
  copy->CopyFrom(*this);
  return copy;
}

const char* SHA256::Name() const { return h_->Name(); }

}  // namespace security
