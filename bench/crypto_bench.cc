// What the private-membership client costs per identifier it asks about and per answered entry
// it processes, each beside the bare libcrypto operations it cannot avoid:
//   request, per identifier: hash to the curve and one P-256 point multiplication; the floor is
//     one EC_POINT_mul on P-256 plus one modular square root (the root that puts x on the curve);
//   response, per answered entry (each a member with one value): decoding the compressed point
//     (a square root) and one multiplication by the inverse key, the matching key's SHA-256, the
//     value key's SHA-256 and one AES-256-CTR decryption of the value; the floor is those calls
//     made directly: EC_POINT_oct2point, EC_POINT_mul, two EVP SHA-256 digests and one EVP
//     AES-256-CTR decryption.
// Prints both figures and their ratios (target: within 1.5x of the floor). Each benchmark runs
// five times by default, interleaved with the others, and the summary takes each one's fastest
// run in CPU time (everything here is single-threaded), so that a busy machine skews neither side
// of a ratio.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/crypto_floor.h"
#include "privacy/blinders/cpp/ec_commutative_cipher.h"
#include "privacy/blinders/cpp/fixed_words.h"
#include "privacy/blinders/cpp/jacobi_symbol.h"
#include "privacy/blinders/cpp/p256_field.h"
#include "privacy/private_membership/membership_test_server.h"
#include "privacy/private_membership/private_membership_blinders_mini_client.h"

namespace {

using private_membership::blinders::IdValuePair;
using private_membership::blinders::PrivateMembershipBlindersMiniClient;
using private_membership::blinders::PrivateMembershipBlindersParameters;
using private_membership::blinders::PrivateMembershipBlindersResponse;
using private_membership::blinders::test_server::MembershipTestServer;

constexpr int kIdentifiers = 64;

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "crypto_bench: %s failed\n", what);
    std::exit(1);
  }
}

std::vector<IdValuePair> Identifiers() {
  std::vector<IdValuePair> pairs;
  for (int i = 0; i < kIdentifiers; ++i) {
    std::string n = std::to_string(i);
    pairs.push_back({"id" + n, "user" + n + "@example.com", "+1555000" + n});
  }
  return pairs;
}

PrivateMembershipBlindersParameters Parameters() {
  PrivateMembershipBlindersParameters parameters;
  parameters.hashed_non_sensitive_id_prefix_bit_length = 8;
  parameters.hash_type = 1;
  parameters.max_hash_prefixes_count = 0;
  return parameters;
}

// One iteration builds a request for kIdentifiers identifiers.
void BM_RequestForIdentifiers(benchmark::State& state) {
  auto client = PrivateMembershipBlindersMiniClient::Create(Identifiers(), Parameters());
  Require(client.ok(), "client creation");
  for (auto _ : state) {
    auto request = (*client)->CreateRequest(1);
    benchmark::DoNotOptimize(request);
  }
  state.SetItemsProcessed(state.iterations() * kIdentifiers);
}
BENCHMARK(BM_RequestForIdentifiers)->Unit(benchmark::kMillisecond);

// One iteration processes an answer for kIdentifiers identifiers, each a member with one value.
void BM_ResponseForIdentifiers(benchmark::State& state) {
  const std::vector<IdValuePair> pairs = Identifiers();
  auto server = MembershipTestServer::Create({});
  Require(server.ok(), "server creation");
  for (const IdValuePair& pair : pairs) {
    Require((*server)->Add(pair.non_sensitive_id, pair.sensitive_id, "value of " + pair.id).ok(),
            "server record");
  }
  auto client = PrivateMembershipBlindersMiniClient::Create(pairs, Parameters());
  Require(client.ok(), "client creation");
  auto request = (*client)->CreateRequest(1);
  Require(request.ok(), "request");
  auto response = (*server)->Answer(*request);
  Require(response.ok(), "answer");
  for (auto _ : state) {
    auto results = (*client)->ProcessResponse(*response);
    benchmark::DoNotOptimize(results);
  }
  state.SetItemsProcessed(state.iterations() * kIdentifiers);
}
BENCHMARK(BM_ResponseForIdentifiers)->Unit(benchmark::kMillisecond);

// The request's two steps on their own, to show where its time goes: hashing to the curve, and
// the whole encryption (hash, multiplication, compressed encoding).
void BM_CipherHashToCurve(benchmark::State& state) {
  auto cipher = blinders::ECCommutativeCipher::CreateWithRandomKey(
      NID_X9_62_prime256v1, blinders::ECCommutativeCipher::SHA256);
  Require(cipher.ok(), "cipher creation");
  const std::vector<IdValuePair> pairs = Identifiers();
  size_t i = 0;
  for (auto _ : state) {
    const IdValuePair& pair = pairs[i++ % pairs.size()];
    auto point = (*cipher)->HashToCurve(pair.non_sensitive_id + pair.sensitive_id);
    benchmark::DoNotOptimize(point);
  }
}
BENCHMARK(BM_CipherHashToCurve)->Unit(benchmark::kMicrosecond);

void BM_CipherEncrypt(benchmark::State& state) {
  auto cipher = blinders::ECCommutativeCipher::CreateWithRandomKey(
      NID_X9_62_prime256v1, blinders::ECCommutativeCipher::SHA256);
  Require(cipher.ok(), "cipher creation");
  const std::vector<IdValuePair> pairs = Identifiers();
  size_t i = 0;
  for (auto _ : state) {
    const IdValuePair& pair = pairs[i++ % pairs.size()];
    auto encrypted = (*cipher)->Encrypt(pair.non_sensitive_id + pair.sensitive_id);
    benchmark::DoNotOptimize(encrypted);
  }
}
BENCHMARK(BM_CipherEncrypt)->Unit(benchmark::kMicrosecond);

using vlx::bench::crypto_floor::Curve;

// The floor's two operations on their own.
void BM_PointMul(benchmark::State& state) {
  Curve curve;
  EC_POINT* point = curve.RandomPoint();
  EC_POINT* result = EC_POINT_new(curve.group);
  BIGNUM* k = curve.RandomScalar();
  for (auto _ : state) {
    Require(EC_POINT_mul(curve.group, result, nullptr, point, k, curve.ctx) == 1, "EC_POINT_mul");
  }
  BN_free(k);
  EC_POINT_free(result);
  EC_POINT_free(point);
}
BENCHMARK(BM_PointMul)->Unit(benchmark::kMicrosecond);

// Times `squareRoot(found, square, curve)` on the square of a random number of the P-256 field.
template <typename SquareRoot>
void TimeSquareRoot(benchmark::State& state, SquareRoot squareRoot) {
  Curve curve;
  BIGNUM* root = curve.RandomScalar();
  BIGNUM* square = BN_new();
  BIGNUM* found = BN_new();
  Require(BN_mod_sqr(square, root, curve.p, curve.ctx) == 1, "square");
  for (auto _ : state) squareRoot(found, square, curve);
  BN_free(found);
  BN_free(square);
  BN_free(root);
}

void BM_ModSqrt(benchmark::State& state) {
  TimeSquareRoot(state, [](BIGNUM* found, const BIGNUM* square, Curve& curve) {
    Require(BN_mod_sqrt(found, square, curve.p, curve.ctx) != nullptr, "BN_mod_sqrt");
  });
}
BENCHMARK(BM_ModSqrt)->Unit(benchmark::kMicrosecond);

// The square root the client takes on P-256 (a fixed chain of multiplications on words), for
// the same kind of number as BM_ModSqrt.
void BM_P256FieldSquareRoot(benchmark::State& state) {
  TimeSquareRoot(state, [](BIGNUM* found, const BIGNUM* square, Curve&) {
    Require(blinders::p256_field::SquareRoot(square, found), "p256_field::SquareRoot");
  });
}
BENCHMARK(BM_P256FieldSquareRoot)->Unit(benchmark::kMicrosecond);

// The Jacobi symbol that hashing to P-256 takes of every candidate before its root, on the same
// kind of number as the roots above, cycling through 64 random field elements (about half of them
// squares). Beside BM_P256FieldSquareRoot it shows whether the symbol pays: a candidate is a
// square half of the time, so a point costs two symbols and one root on average with the symbol,
// and two roots (each telling by itself whether the number was a square) without it.
void BM_P256JacobiSymbol(benchmark::State& state) {
  Curve curve;
  blinders::fixed_words::Words<4> p;
  Require(blinders::fixed_words::ToWords<4>(curve.p, &p), "p");
  std::vector<blinders::fixed_words::Words<4>> values(64);
  for (auto& value : values) {
    BIGNUM* random = curve.RandomScalar();
    Require(blinders::fixed_words::ToWords<4>(random, &value), "value");
    BN_free(random);
  }
  size_t i = 0;
  for (auto _ : state) {
    int symbol = blinders::JacobiSymbol(values[i++ % values.size()], p);
    benchmark::DoNotOptimize(symbol);
  }
}
BENCHMARK(BM_P256JacobiSymbol)->Unit(benchmark::kMicrosecond);

// The request floor: one multiplication of a variable point by a secret scalar, one square root.
BENCHMARK(vlx::bench::crypto_floor::RequestFloorMulAndSqrt)
    ->Name("BM_RequestFloorMulAndSqrt")
    ->Unit(benchmark::kMicrosecond);

// Decoding a compressed point (its square root) and one multiplication.
void BM_PointDecodeAndMul(benchmark::State& state) {
  vlx::bench::crypto_floor::PointDecodeAndMul decodeAndMul;
  for (auto _ : state) decodeAndMul.run();
}
BENCHMARK(BM_PointDecodeAndMul)->Unit(benchmark::kMicrosecond);

// The response floor per answered entry: point decoding and multiplication, two SHA-256 digests,
// one AES-256-CTR decryption.
BENCHMARK(vlx::bench::crypto_floor::ResponseFloorPerEntry)
    ->Name("BM_ResponseFloorPerEntry")
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  vlx::bench::initializeRepeatedAndInterleaved(argc, argv);
  vlx::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::map<std::string, double> us;
  for (const auto& [name, nanoseconds] : reporter.fastestCpuNanoseconds) us[name] = nanoseconds / 1000;
  auto summary = [&us](const char* what, const char* measured, double divisor, const char* floor) {
    if (us.count(measured) == 0 || us.count(floor) == 0 || us[floor] <= 0) return;
    double per_item = us[measured] / divisor;
    std::printf("%s: %.1f us per item, floor %.1f us, ratio %.2fx (target <= 1.50x)\n", what,
                per_item, us[floor], per_item / us[floor]);
  };
  summary("request per identifier", "BM_RequestForIdentifiers", kIdentifiers,
          "BM_RequestFloorMulAndSqrt");
  summary("response per answered entry", "BM_ResponseForIdentifiers", kIdentifiers,
          "BM_ResponseFloorPerEntry");
  benchmark::Shutdown();
  return 0;
}
