// The interface of incremental hash functions built on the Merkle-Damgard construction.
#ifndef SECURITY_UTIL_MERKLE_DAMGAARD_H_
#define SECURITY_UTIL_MERKLE_DAMGAARD_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace security {

class MerkleDamgaard {
 public:
  virtual ~MerkleDamgaard() = default;

  // Starts a new message (a taken digest stays readable until the next Digest).
  virtual void Reset() = 0;
  // Feeds bytes. Updating after Digest without Reset stops the process.
  virtual void Update(const void* data, int length) = 0;
  virtual void Update(const void* data, size_t length) = 0;
  // The digest of everything fed since construction or Reset; the first call finalises, later
  // calls return the same bytes. The buffer holds DigestSize() bytes and lives with the object.
  virtual const uint8_t* Digest() = 0;
  virtual int DigestSize() const = 0;
  // Digest() as a byte string.
  virtual std::string DigestString() = 0;
  // The address of a process-wide integer holding the digest size.
  virtual const int* DigestSizeAddress() const = 0;
  // Copies the other hasher's running state, digest and finalisation; the other must have the
  // same dynamic type (a different one stops the process).
  virtual void CopyFrom(const MerkleDamgaard& other) = 0;
  // A new hasher carrying this one's running state.
  virtual std::unique_ptr<MerkleDamgaard> Clone() const = 0;
  virtual const char* Name() const = 0;

 protected:
  MerkleDamgaard() = default;
  MerkleDamgaard(const MerkleDamgaard&) = default;
  MerkleDamgaard& operator=(const MerkleDamgaard&) = default;
};

}  // namespace security

#endif  // SECURITY_UTIL_MERKLE_DAMGAARD_H_
