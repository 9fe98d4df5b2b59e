// The scratch and service object of the commutative-cipher code: it owns the big-number scratch
// context and the digest context, holds the constants 0 to 3, and offers digests, the
// hash-to-range random oracle and random numbers. A context is used by one thread at a time.
// Failures here are broken invariants of the callers and stop the process.
#ifndef PRIVACY_BLINDERS_CPP_CONTEXT_H_
#define PRIVACY_BLINDERS_CPP_CONTEXT_H_

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "absl/strings/string_view.h"
#include "privacy/blinders/cpp/big_num.h"

namespace blinders {

class Context {
 public:
  Context();
  virtual ~Context();

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The scratch context handed to every number made from this context.
  BN_CTX* GetBnCtx() { return bn_ctx_.get(); }
  // Wraps `bn` in a number that uses this context's scratch context.
  BigNum CreateBigNum(BignumPtr bn);

  const BigNum& Zero() const { return zero_bn_; }
  const BigNum& One() const { return one_bn_; }
  const BigNum& Two() const { return two_bn_; }
  const BigNum& Three() const { return three_bn_; }

  // SHA-256, SHA-384 and SHA-512 digests (32, 48 and 64 bytes).
  virtual std::string DigestSha256(absl::string_view bytes);
  virtual std::string DigestSha384(absl::string_view bytes);
  virtual std::string DigestSha512(absl::string_view bytes);

  // HashToRange with hash types 0, 1 and 2.
  virtual BigNum HashToRangeSha256(absl::string_view x, const BigNum& max);
  virtual BigNum HashToRangeSha384(absl::string_view x, const BigNum& max);
  virtual BigNum HashToRangeSha512(absl::string_view x, const BigNum& max);

  // Uniform in [0, max); max must be positive.
  virtual BigNum RandomBelow(const BigNum& max);
  // Uniform in [start, end); start must be less than end.
  virtual BigNum RandomInRange(const BigNum& start, const BigNum& end);
  // `num_bytes` random bytes; the count must not be negative.
  virtual std::string RandomBytes(int32_t num_bytes);
  // A number in [0, num) coprime to num.
  virtual BigNum RandomCoprimeBelow(const BigNum& num);

  // A random oracle onto [0, max) in counter mode: the digests of (counter || x) for counters
  // 1, 2, ... are concatenated until they cover the bit length of max plus one digest, cut to that
  // length and reduced mod max. Hash type 1 digests with SHA-384, 2 with SHA-512, any other
  // value with SHA-256. The covered length must stay below 130048 bits.
  virtual BigNum HashToRange(absl::string_view x, const BigNum& max, int32_t hash_type);

 private:
  struct BnCtxDeleter {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
  };
  struct EvpMdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };

  std::string Digest(const EVP_MD* md, absl::string_view bytes);
  // Appends the digest of the parts, one after the other, to `out`; leaves the error queue as
  // it finds it (callers clear it first).
  void AppendDigest(const EVP_MD* md, std::initializer_list<absl::string_view> parts,
                    std::string* out);

  std::unique_ptr<BN_CTX, BnCtxDeleter> bn_ctx_;
  std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter> evp_md_ctx_;
  BigNum zero_bn_;
  BigNum one_bn_;
  BigNum two_bn_;
  BigNum three_bn_;
};

}  // namespace blinders

#endif  // PRIVACY_BLINDERS_CPP_CONTEXT_H_
