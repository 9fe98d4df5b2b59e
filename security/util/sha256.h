// SHA-256 (FIPS 180-4) as an incremental MerkleDamgaard hasher.
//
//   security::SHA256 hasher;
//   hasher.Update(data.data(), data.size());
//   std::string digest = hasher.DigestString();  // 32 bytes
#ifndef SECURITY_UTIL_SHA256_H_
#define SECURITY_UTIL_SHA256_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "security/util/merkle_damgaard.h"

namespace security {

extern const char SHA256Name[];  // "SHA256"

class SHA256Implementation;

class SHA256 : public MerkleDamgaard {
 public:
  static constexpr int kDigestLength = 32;

  SHA256();
  ~SHA256() override;
  SHA256(const SHA256&) = delete;
  SHA256& operator=(const SHA256&) = delete;

  void Reset() override;
  void Update(const void* data, int length) override;
  void Update(const void* data, size_t length) override;
  const uint8_t* Digest() override;
  int DigestSize() const override;
  std::string DigestString() override;
  const int* DigestSizeAddress() const override;
  // `other` must be a SHA256 (checked at run time).
  void CopyFrom(const MerkleDamgaard& other) override;
  // Requires that no digest was taken since construction or Reset.
  std::unique_ptr<MerkleDamgaard> Clone() const override;
  const char* Name() const override;

 private:
  std::unique_ptr<SHA256Implementation> h_;
};

}  // namespace security

#endif  // SECURITY_UTIL_SHA256_H_
