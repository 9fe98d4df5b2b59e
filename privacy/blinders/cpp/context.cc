#include "privacy/blinders/cpp/context.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "base/logging.h"
#include "privacy/blinders/cpp/openssl_error.h"

namespace blinders {

namespace {

// libcrypto's BN_CTX_new and EVP_MD_CTX_new, checked: the context cannot work without them.
BN_CTX* NewBnCtx() {
  BN_CTX* ctx = BN_CTX_new();
  CHECK(ctx != nullptr) << OpenSSLErrorString();
  return ctx;
}

EVP_MD_CTX* NewEvpMdCtx() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  CHECK(ctx != nullptr) << OpenSSLErrorString();
  return ctx;
}

// Starting a digest with EVP_sha256() and its siblings makes libcrypto look the algorithm up
// by name every time; a digest fetched once for the process skips that lookup, which costs more
// than hashing the short inputs here. Should fetching fail, the named digest still works.
const EVP_MD* FetchOnce(const char* name, const EVP_MD* fallback) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) {
    ClearOpenSSLErrors();
    return fallback;
  }
  return md;  // kept for the life of the process
}

const EVP_MD* Sha256() {
  static const EVP_MD* const md = FetchOnce("SHA2-256", EVP_sha256());
  return md;
}

const EVP_MD* Sha384() {
  static const EVP_MD* const md = FetchOnce("SHA2-384", EVP_sha384());
  return md;
}

const EVP_MD* Sha512() {
  static const EVP_MD* const md = FetchOnce("SHA2-512", EVP_sha512());
  return md;
}

// The small constant `value`, made once for the process and only read afterwards (every
// context's constants read it), never freed.
const BIGNUM* SharedConstant(BN_ULONG value) {
  BIGNUM* bn = BN_new();
  CHECK(bn != nullptr && 1 == BN_set_word(bn, value)) << OpenSSLErrorString();
  return bn;
}

const BIGNUM* SharedZero() {
  static const BIGNUM* const bn = SharedConstant(0);
  return bn;
}
const BIGNUM* SharedTwo() {
  static const BIGNUM* const bn = SharedConstant(2);
  return bn;
}
const BIGNUM* SharedThree() {
  static const BIGNUM* const bn = SharedConstant(3);
  return bn;
}

}  // namespace

Context::Context()
    : bn_ctx_(NewBnCtx()),
      evp_md_ctx_(NewEvpMdCtx()),
      zero_bn_(BigNum::Reading(bn_ctx_.get(), SharedZero())),
      one_bn_(BigNum::Reading(bn_ctx_.get(), BN_value_one())),
      two_bn_(BigNum::Reading(bn_ctx_.get(), SharedTwo())),
      three_bn_(BigNum::Reading(bn_ctx_.get(), SharedThree())) {
  // Once seeded, libcrypto's generator stays seeded (it reseeds itself), and asking takes its
  // locks: the answer is taken once for the process.
  static const bool seeded = RAND_status() == 1;
  CHECK(seeded) << "OpenSSL PRNG is not properly seeded.";
}

Context::~Context() = default;

BigNum Context::CreateBigNum(BignumPtr bn) { return BigNum(bn_ctx_.get(), std::move(bn)); }

std::string Context::Digest(const EVP_MD* md, absl::string_view bytes) {
  // A failure below names the oldest queued error: start from an empty queue.
  ClearOpenSSLErrors();
  std::string digest;
  AppendDigest(md, {bytes}, &digest);
  return digest;
}

void Context::AppendDigest(const EVP_MD* md, std::initializer_list<absl::string_view> parts,
                           std::string* out) {
  if (md == Sha256()) {
    // SHA-256 by libcrypto's own functions: starting and finishing a digest through the EVP
    // interface costs more than hashing the one or two blocks of the inputs here. The state is
    // wiped afterwards, since the inputs may hold an identifier.
    SHA256_CTX sha;
    unsigned char hash[SHA256_DIGEST_LENGTH];
    CHECK(1 == SHA256_Init(&sha)) << OpenSSLErrorString();
    for (absl::string_view part : parts) {
      CHECK(1 == SHA256_Update(&sha, part.data(), part.length())) << OpenSSLErrorString();
    }
    CHECK(1 == SHA256_Final(hash, &sha)) << OpenSSLErrorString();
    OPENSSL_cleanse(&sha, sizeof(sha));
    out->append(reinterpret_cast<const char*>(hash), sizeof(hash));
    return;
  }
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  CHECK(1 == EVP_DigestInit_ex(evp_md_ctx_.get(), md, nullptr)) << OpenSSLErrorString();
  for (absl::string_view part : parts) {
    CHECK(1 == EVP_DigestUpdate(evp_md_ctx_.get(), part.data(), part.length()))
        << OpenSSLErrorString();
  }
  CHECK(1 == EVP_DigestFinal_ex(evp_md_ctx_.get(), hash, &md_len)) << OpenSSLErrorString();
  out->append(reinterpret_cast<const char*>(hash), md_len);
}

std::string Context::DigestSha256(absl::string_view bytes) { return Digest(Sha256(), bytes); }

std::string Context::DigestSha384(absl::string_view bytes) { return Digest(Sha384(), bytes); }

std::string Context::DigestSha512(absl::string_view bytes) { return Digest(Sha512(), bytes); }

BigNum Context::HashToRangeSha256(absl::string_view x, const BigNum& max) {
  return HashToRange(x, max, 0);
}

BigNum Context::HashToRangeSha384(absl::string_view x, const BigNum& max) {
  return HashToRange(x, max, 1);
}

BigNum Context::HashToRangeSha512(absl::string_view x, const BigNum& max) {
  return HashToRange(x, max, 2);
}

BigNum Context::HashToRange(absl::string_view x, const BigNum& max, int32_t hash_type) {
  int hash_output_length = 256;
  if (hash_type == 2) {
    hash_output_length = 512;
  } else if (hash_type == 1) {
    hash_output_length = 384;
  }
  int desired_bit_length = max.BitLength() + hash_output_length;
  int iter_count = static_cast<int>(
      std::ceil(static_cast<float>(desired_bit_length) / static_cast<float>(hash_output_length)));
  CHECK(iter_count * hash_output_length < 130048)
      << "The domain bit length must not be greater than 130048. Desired bit length: "
      << desired_bit_length;

  // r = the digests of (1 || x), (2 || x), ... concatenated: one big-endian number whose
  // leading bits come from the first digest, which is what shifting each digest in after the
  // previous ones gives. The counter and x go to the digest as two parts, without a copy.
  const EVP_MD* md = hash_type == 2 ? Sha512() : hash_type == 1 ? Sha384() : Sha256();
  std::string digests;
  digests.reserve(static_cast<size_t>(iter_count) * static_cast<size_t>(hash_output_length / 8));
  // A failure below names the oldest queued error: start from an empty queue.
  ClearOpenSSLErrors();
  for (int i = 1; i <= iter_count; ++i) {
    // The counter as minimal big-endian bytes (1 is 01, 256 is 01 00).
    char counter[4];
    size_t counter_length = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
      if ((i >> shift) != 0) counter[counter_length++] = static_cast<char>((i >> shift) & 0xFF);
    }
    AppendDigest(md, {absl::string_view(counter, counter_length), x}, &digests);
  }
  BigNum r(bn_ctx_.get(), absl::string_view(digests));
  const int shift = iter_count * hash_output_length - desired_bit_length;
  if (shift != 0) r = r.RShift(shift);
  // For a NIST prime (the field of the curves hashed to), libcrypto's reduction without a
  // division, which itself falls back to one for numbers it does not take.
  if (const auto nist_mod = BN_nist_mod_func(max.GetConstBignumPtr())) {
    BigNum reduced(bn_ctx_.get());
    CHECK(1 == nist_mod(reduced.bn_.get(), r.bn_.get(), max.bn_.get(), bn_ctx_.get()))
        << OpenSSLErrorString();
    return reduced;
  }
  return r.Mod(max);
}

BigNum Context::RandomBelow(const BigNum& max_value) {
  BigNum r(bn_ctx_.get());
  ClearOpenSSLErrors();
  CHECK(1 == BN_rand_range(r.bn_.get(), max_value.bn_.get())) << OpenSSLErrorString();
  return r;
}

BigNum Context::RandomInRange(const BigNum& start, const BigNum& end) {
  CHECK(start < end);
  return RandomBelow(end.Sub(start)).Add(start);
}

std::string Context::RandomBytes(int32_t num_bytes) {
  CHECK(num_bytes >= 0) << "num_bytes must be nonnegative, provided value was " << num_bytes
                        << ".";
  std::string bytes(static_cast<size_t>(num_bytes), '\0');
  if (num_bytes == 0) return bytes;
  ClearOpenSSLErrors();
  CHECK(1 == RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), num_bytes))
      << OpenSSLErrorString();
  return bytes;
}

BigNum Context::RandomCoprimeBelow(const BigNum& num) {
  BigNum r = RandomBelow(num);
  while (r.Gcd(num) > one_bn_) {
    r = RandomBelow(num);
  }
  return r;
}

}  // namespace blinders
