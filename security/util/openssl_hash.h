// A MerkleDamgaard hasher over one of libcrypto's low-level digest states (Init/Update/Final).
#ifndef SECURITY_UTIL_OPENSSL_HASH_H_
#define SECURITY_UTIL_OPENSSL_HASH_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "base/casts.h"
#include "base/logging.h"
#include "base/runtime_hooks.h"
#include "security/util/merkle_damgaard.h"

namespace security {

// Wipes memory in a way the optimiser keeps.
void SecureWipe(void* data, size_t length);

// Logs the update-after-digest message at the configured severity and stops the process when
// `finalized` is set.
void CheckNotFinalizedForUpdate(bool finalized);

// Feeds `length` bytes to `update` in pieces of at most 1 GiB.
template <typename Hasher>
void UpdateInPieces(Hasher& hasher, const void* data, size_t length) {
  constexpr size_t kPiece = size_t{1} << 30;
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (length > kPiece) {
    hasher.Update(bytes, static_cast<int>(kPiece));
    bytes += kPiece;
    length -= kPiece;
  }
  hasher.Update(bytes, static_cast<int>(length));
}

template <typename State, int (*InitFunction)(State*),
          int (*UpdateFunction)(State*, const void*, size_t),
          int (*FinalFunction)(unsigned char*, State*), int kBlockSize, int kDigestSize,
          const char* kName>
class OpenSSLHash : public MerkleDamgaard {
 public:
  static constexpr int kBlockLength = kBlockSize;

  OpenSSLHash() {
    std::memset(&state_, 0, sizeof(state_));
    std::memset(digest_, 0, sizeof(digest_));
    InitFunction(&state_);
  }
  ~OpenSSLHash() override {
    SecureWipe(&state_, sizeof(state_));
    SecureWipe(digest_, sizeof(digest_));
    SecureWipe(&finalized_, sizeof(finalized_));
  }
  OpenSSLHash(const OpenSSLHash&) = delete;
  OpenSSLHash& operator=(const OpenSSLHash&) = delete;

  void Reset() override {
    InitFunction(&state_);
    finalized_ = false;
  }
  void Update(const void* data, int length) override {
    CheckNotFinalizedForUpdate(finalized_);
    CHECK_GE(length, 0);
    if (length > 0) UpdateFunction(&state_, data, static_cast<size_t>(length));
  }
  void Update(const void* data, size_t length) override { UpdateInPieces(*this, data, length); }
  const uint8_t* Digest() override {
    if (!finalized_) {
      FinalFunction(digest_, &state_);
      finalized_ = true;
    }
    return digest_;
  }
  int DigestSize() const override { return kDigestSize; }
  std::string DigestString() override {
    return std::string(reinterpret_cast<const char*>(Digest()), kDigestSize);
  }
  const int* DigestSizeAddress() const override {
    static const int* const size = new int(kDigestSize);
    return size;
  }
  void CopyFrom(const MerkleDamgaard& other) override {
    const auto& source = base::down_cast<const OpenSSLHash&>(other);
    std::memcpy(&state_, &source.state_, sizeof(state_));
    std::memcpy(digest_, source.digest_, sizeof(digest_));
    finalized_ = source.finalized_;
  }
  // Only the running state travels: the copy's digest buffer and flag start cleared.
  std::unique_ptr<MerkleDamgaard> Clone() const override {
    auto copy = std::make_unique<OpenSSLHash>();
    std::memcpy(&copy->state_, &state_, sizeof(state_));
    return copy;
  }
  const char* Name() const override { return kName; }

  bool finalized() const { return finalized_; }

 private:
  State state_;
  unsigned char digest_[kDigestSize];
  bool finalized_ = false;
};

}  // namespace security

#endif  // SECURITY_UTIL_OPENSSL_HASH_H_
