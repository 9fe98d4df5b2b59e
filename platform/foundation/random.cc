/*
 * Implements the shared generator: xoshiro256** whose four state words come from splitmix64 steps
 * over the seed, plus a queue of scripted values. Every public draw takes the mutex and consumes
 * the front of the queue if it is not empty, otherwise one generateLocked step, then shapes that
 * 64-bit value into its result.
 */
#include "platform/foundation/random.h"

#include <cmath>
#include <random>

namespace platform {

namespace {

// One splitmix64 step. It advances x through the reference, so repeated calls yield successive
// outputs.
uint64_t splitmix64(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// k must be in 1..63, since a shift by 64 is undefined; the only callers pass 7 and 45.
uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

uint64_t deviceSeed() {
  std::random_device device;
  // Each random_device call gives an unsigned int, so two calls fill the high and low halves.
  return (static_cast<uint64_t>(device()) << 32) ^ device();
}

}  // namespace

Random& Random::shared() {
  static Random* const instance = new Random();
  return *instance;
}

Random::Random(uint64_t seedValue) { seed(seedValue); }

Random::Random() : Random(deviceSeed()) {}

void Random::seed(uint64_t seedValue) {
  std::lock_guard<std::mutex> lock(mu_);
  // seedValue is the by-value copy, and each step advances it, so the four words differ.
  for (uint64_t& word : state_) word = splitmix64(seedValue);
}

void Random::script(std::vector<uint64_t> values) {
  std::lock_guard<std::mutex> lock(mu_);
  scripted_.insert(scripted_.end(), values.begin(), values.end());
}

// Requires mu_ to be held. The output is taken from state_[1] before the state is mixed.
uint64_t Random::generateLocked() {
  // xoshiro256**.
  const uint64_t result = rotl(state_[1] * 5, 7) * 9;
  const uint64_t t = state_[1] << 17;
  state_[2] ^= state_[0];
  state_[3] ^= state_[1];
  state_[1] ^= state_[2];
  state_[0] ^= state_[3];
  state_[2] ^= t;
  state_[3] = rotl(state_[3], 45);
  return result;
}

uint64_t Random::nextUInt64() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!scripted_.empty()) {
    uint64_t value = scripted_.front();
    scripted_.pop_front();
    return value;
  }
  return generateLocked();
}

// The cast keeps the low 32 bits.
uint32_t Random::nextUInt32() { return static_cast<uint32_t>(nextUInt64()); }

uint32_t Random::uniform(uint32_t upperBound) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!scripted_.empty()) {
    uint64_t value = scripted_.front();
    scripted_.pop_front();
    // A scripted value is reduced by plain modulo so tests can pick the exact result.
    return upperBound == 0 ? 0 : static_cast<uint32_t>(value % upperBound);
  }
  if (upperBound == 0) return 0;
  // 2^32 mod upperBound: the values below it would make the low results more likely.
  const uint32_t threshold = static_cast<uint32_t>(-upperBound) % upperBound;
  for (;;) {
    const uint32_t value = static_cast<uint32_t>(generateLocked());
    if (value >= threshold) return value % upperBound;
  }
}

double Random::nextDouble() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!scripted_.empty()) {
    uint64_t value = scripted_.front();
    scripted_.pop_front();
    // Values near 2^64 round up to 2^64 as doubles; the result must stay below 1.
    double d = std::ldexp(static_cast<double>(value), -64);
    return d < 1.0 ? d : std::nextafter(1.0, 0.0);
  }
  // The top 53 bits fit a double exactly. The largest result is (2^53 - 1) / 2^53, which is below
  // 1.
  return std::ldexp(static_cast<double>(generateLocked() >> 11), -53);
}

}  // namespace platform
