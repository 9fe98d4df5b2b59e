// The process's random numbers for sampling, reservoirs, offsets and IDs (not for secrets: secure
// random bytes come from platform/security).
//
// The generator is xoshiro256** whose 256-bit state is filled from a 64-bit seed by splitmix64
// (four successive outputs). Unseeded, the seed comes from std::random_device. seed() makes the
// sequence reproducible; script() queues values that the next draws return before the generator
// is asked again. Every draw consumes one 64-bit value (scripted or generated):
//   nextUInt64()    the value;
//   nextUInt32()    its low 32 bits;
//   uniform(n)      a scripted value % n; generated: uniformly below n without modulo bias
//                   (rejecting the low 2^32 mod n values of the 32-bit draw, which may take more
//                   than one draw); 0 for n == 0;
//   nextDouble()    a scripted value / 2^64 (kept below 1); generated: the top 53 bits / 2^53.
// Thread-safe.
#ifndef PLATFORM_FOUNDATION_RANDOM_H_
#define PLATFORM_FOUNDATION_RANDOM_H_

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace platform {

class Random {
 public:
  // The process-wide instance (never destroyed).
  static Random& shared();

  explicit Random(uint64_t seed);
  // Seeded from std::random_device.
  Random();

  uint32_t nextUInt32();
  uint64_t nextUInt64();
  // A value in [0, upperBound); 0 when upperBound is 0.
  uint32_t uniform(uint32_t upperBound);
  // A value in [0, 1).
  double nextDouble();

  // Restarts the generator from `seed` (queued scripted values stay queued).
  void seed(uint64_t seed);
  // Queues values for the next draws, in order, after any already queued.
  void script(std::vector<uint64_t> values);

 private:
  uint64_t generateLocked();

  std::mutex mu_;
  uint64_t state_[4] = {};
  std::deque<uint64_t> scripted_;
};

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_RANDOM_H_
