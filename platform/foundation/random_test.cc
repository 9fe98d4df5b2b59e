#include "platform/foundation/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace platform {
namespace {

std::vector<uint64_t> draws(Random& random, int n) {
  std::vector<uint64_t> values;
  for (int i = 0; i < n; ++i) values.push_back(random.nextUInt64());
  return values;
}

TEST(RandomTest, SeededSequencesAreReproducibleAndFollowTheDocumentedGenerator) {
  // xoshiro256** over a state filled by splitmix64 from the seed.
  Random zero(0);
  EXPECT_EQ(draws(zero, 4), (std::vector<uint64_t>{0x99ec5f36cb75f2b4, 0xbf6e1f784956452a,
                                                   0x1a5f849d4933e6e0, 0x6aa594f1262d2d2c}));
  Random a(42), b(42);
  std::vector<uint64_t> first = draws(a, 100);
  EXPECT_EQ(first, draws(b, 100));
  EXPECT_EQ(first[0], 0x15780b2e0c2ec716u);
  // seed() restarts the sequence.
  a.seed(42);
  EXPECT_EQ(draws(a, 100), first);
  a.seed(43);
  EXPECT_NE(draws(a, 100), first);
}

TEST(RandomTest, ScriptedValuesComeFirstInEveryForm) {
  Random random(7);
  Random reference(7);
  random.script({0x1234567890ABCDEFu, 10, uint64_t{1} << 63, std::numeric_limits<uint64_t>::max(), 99});
  random.script({5});  // appended
  EXPECT_EQ(random.nextUInt32(), 0x90ABCDEFu);   // low 32 bits
  EXPECT_EQ(random.uniform(3), 1u);              // 10 % 3
  EXPECT_EQ(random.nextDouble(), 0.5);           // 2^63 / 2^64
  double top = random.nextDouble();              // 2^64 - 1 would round to 1.0
  EXPECT_LT(top, 1.0);
  EXPECT_GT(top, 0.9999);
  EXPECT_EQ(random.nextUInt64(), 99u);
  EXPECT_EQ(random.uniform(0), 0u);              // consumes the 5
  // Then the generator, untouched by the scripted draws.
  EXPECT_EQ(draws(random, 10), draws(reference, 10));
}

TEST(RandomTest, UniformStaysBelowItsBoundWithoutModuloBias) {
  Random random(2024);
  for (uint32_t bound : {1u, 2u, 3u, 7u, 1000u, 0x80000001u, 0xFFFFFFFFu}) {
    for (int i = 0; i < 5000; ++i) ASSERT_LT(random.uniform(bound), bound) << bound;
  }
  EXPECT_EQ(random.uniform(0), 0u);

  // With a bound of 3 * 2^30, plain modulo would put half of all results below 2^30 (twice their
  // share); unbiased, a third of them land there.
  constexpr uint32_t kBound = 3u << 30;
  constexpr int kDraws = 30000;
  int low = 0;
  for (int i = 0; i < kDraws; ++i) low += random.uniform(kBound) < (1u << 30) ? 1 : 0;
  EXPECT_NEAR(static_cast<double>(low) / kDraws, 1.0 / 3, 0.02);
}

TEST(RandomTest, DoublesLieInTheUnitInterval) {
  Random random(5);
  double sum = 0;
  for (int i = 0; i < 10000; ++i) {
    double d = random.nextDouble();
    ASSERT_GE(d, 0.0);
    ASSERT_LT(d, 1.0);
    sum += d;
  }
  EXPECT_NEAR(sum / 10000, 0.5, 0.02);
}

TEST(RandomTest, SharedInstanceIsSafeAcrossThreads) {
  Random& shared = Random::shared();
  shared.seed(1);
  Random reference(1);
  std::vector<uint64_t> expected = draws(reference, 4000);
  std::vector<std::vector<uint64_t>> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) got[t].push_back(shared.nextUInt64());
    });
  }
  for (auto& thread : threads) thread.join();
  // Together the threads drew exactly the sequence, each value once.
  std::vector<uint64_t> all;
  for (auto& part : got) all.insert(all.end(), part.begin(), part.end());
  std::sort(all.begin(), all.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
}

}  // namespace
}  // namespace platform
