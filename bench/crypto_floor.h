// The libcrypto floor of the private-membership client, as the crypto benchmark measures it: per
// identifier asked about, one P-256 point multiplication and one modular square root; per answered
// entry (a member with one value), a compressed point decoded and multiplied, two SHA-256 digests
// and one AES-256-CTR decryption. Benchmarks that compare a caller of the client with this floor
// register these bodies under their own names.
#ifndef BENCH_CRYPTO_FLOOR_H_
#define BENCH_CRYPTO_FLOOR_H_

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vlx::bench::crypto_floor {

inline void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "crypto floor: %s failed\n", what);
    std::exit(1);
  }
}

struct Curve {
  Curve() {
    group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    ctx = BN_CTX_new();
    p = BN_new();
    order = BN_new();
    Require(group && ctx && p && order, "curve setup");
    Require(EC_GROUP_get_curve(group, p, nullptr, nullptr, ctx) == 1, "curve parameters");
    Require(EC_GROUP_get_order(group, order, ctx) == 1, "order");
  }
  ~Curve() {
    BN_free(order);
    BN_free(p);
    BN_CTX_free(ctx);
    EC_GROUP_free(group);
  }
  BIGNUM* RandomScalar() const {
    BIGNUM* k = BN_new();
    Require(BN_rand_range(k, order) == 1, "random scalar");
    return k;
  }
  // A random point (the generator times a random scalar).
  EC_POINT* RandomPoint() const {
    EC_POINT* point = EC_POINT_new(group);
    BIGNUM* k = RandomScalar();
    Require(EC_POINT_mul(group, point, k, nullptr, nullptr, ctx) == 1, "random point");
    BN_free(k);
    return point;
  }
  EC_GROUP* group;
  BN_CTX* ctx;
  BIGNUM* p;
  BIGNUM* order;
};

// One multiplication of a variable point by a secret scalar, and one square root mod p, per run().
struct RequestFloor {
  RequestFloor() { Require(BN_mod_sqr(square, root, curve.p, curve.ctx) == 1, "square"); }
  ~RequestFloor() {
    BN_free(found);
    BN_free(square);
    BN_free(root);
    BN_free(k);
    EC_POINT_free(result);
    EC_POINT_free(point);
  }
  RequestFloor(const RequestFloor&) = delete;
  RequestFloor& operator=(const RequestFloor&) = delete;
  void run() {
    Require(BN_mod_sqrt(found, square, curve.p, curve.ctx) != nullptr, "BN_mod_sqrt");
    Require(EC_POINT_mul(curve.group, result, nullptr, point, k, curve.ctx) == 1, "EC_POINT_mul");
  }

  Curve curve;
  EC_POINT* point = curve.RandomPoint();
  EC_POINT* result = EC_POINT_new(curve.group);
  BIGNUM* k = curve.RandomScalar();
  // A quadratic residue: the square of a random number mod p.
  BIGNUM* root = curve.RandomScalar();
  BIGNUM* square = BN_new();
  BIGNUM* found = BN_new();
};

inline void RequestFloorMulAndSqrt(benchmark::State& state) {
  RequestFloor floor;
  for (auto _ : state) floor.run();
}

// Decoding a compressed point (its square root) and multiplying it by a secret scalar: a random
// point encoded once, decoded and multiplied by run().
struct PointDecodeAndMul {
  PointDecodeAndMul() {
    Require(EC_POINT_point2oct(curve.group, point, POINT_CONVERSION_COMPRESSED, encoded, sizeof(encoded),
                               curve.ctx) == sizeof(encoded),
            "encoding");
  }
  ~PointDecodeAndMul() {
    BN_free(k);
    EC_POINT_free(result);
    EC_POINT_free(decoded);
    EC_POINT_free(point);
  }
  PointDecodeAndMul(const PointDecodeAndMul&) = delete;
  PointDecodeAndMul& operator=(const PointDecodeAndMul&) = delete;
  void run() {
    Require(EC_POINT_oct2point(curve.group, decoded, encoded, sizeof(encoded), curve.ctx) == 1,
            "EC_POINT_oct2point");
    Require(EC_POINT_mul(curve.group, result, nullptr, decoded, k, curve.ctx) == 1, "EC_POINT_mul");
  }

  Curve curve;
  EC_POINT* point = curve.RandomPoint();
  unsigned char encoded[33] = {};
  EC_POINT* decoded = EC_POINT_new(curve.group);
  EC_POINT* result = EC_POINT_new(curve.group);
  BIGNUM* k = curve.RandomScalar();
};

// Everything an answered member with one value needs from libcrypto: the point decoding and
// multiplication above, a SHA-256 of a domain prefix and the 33-byte point for the matching key,
// another for the value key, and the AES-256-CTR decryption of a 12-byte value behind its IV; one
// entry per run().
struct ResponseFloor {
  ResponseFloor() {
    Require(sha256 != nullptr && aes != nullptr && md != nullptr, "fetching SHA-256 and AES-256-CTR");
    std::memcpy(hash_input + 32, decodeAndMul.encoded, sizeof(decodeAndMul.encoded));
  }
  ~ResponseFloor() {
    EVP_MD_CTX_free(md);
    EVP_CIPHER_free(aes);
    EVP_MD_free(sha256);
  }
  ResponseFloor(const ResponseFloor&) = delete;
  ResponseFloor& operator=(const ResponseFloor&) = delete;
  void run() {
    decodeAndMul.run();
    for (int digest = 0; digest < 2; ++digest) {
      unsigned int length = 0;
      Require(EVP_DigestInit_ex(md, sha256, nullptr) == 1 &&
                  EVP_DigestUpdate(md, hash_input, sizeof(hash_input)) == 1 &&
                  EVP_DigestFinal_ex(md, key, &length) == 1,
              "SHA-256");
    }
    EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
    int length = 0;
    Require(cipher != nullptr &&
                EVP_DecryptInit_ex(cipher, aes, nullptr, key, value) == 1 &&
                EVP_DecryptUpdate(cipher, plaintext, &length, value + 16, 12) == 1,
            "AES-256-CTR");
    EVP_CIPHER_CTX_free(cipher);
    benchmark::DoNotOptimize(plaintext);
  }

  PointDecodeAndMul decodeAndMul;
  // The digest and cipher fetched once, as a careful caller would (EVP_sha256() and
  // EVP_aes_256_ctr() would look them up by name on every initialisation).
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned char hash_input[32 + 33] = {};
  unsigned char key[EVP_MAX_MD_SIZE] = {};
  unsigned char value[16 + 12] = {};  // IV and value
  unsigned char plaintext[12] = {};
};

inline void ResponseFloorPerEntry(benchmark::State& state) {
  ResponseFloor floor;
  for (auto _ : state) floor.run();
}

}  // namespace vlx::bench::crypto_floor

#endif  // BENCH_CRYPTO_FLOOR_H_
