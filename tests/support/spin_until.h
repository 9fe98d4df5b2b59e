// Waits on the calling thread, yielding, until `done` answers true or `seconds` of real time have
// passed; answers done()'s last answer. For a test that holds a queue on purpose and must see
// another thread finish meanwhile (runUntil would wait for the held queue).
#ifndef TESTS_SUPPORT_SPIN_UNTIL_H_
#define TESTS_SUPPORT_SPIN_UNTIL_H_

#include <chrono>
#include <functional>
#include <thread>

namespace vlx::test {

inline bool spinUntil(const std::function<bool()>& done, double seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::yield();
  }
  return true;
}

}  // namespace vlx::test

#endif  // TESTS_SUPPORT_SPIN_UNTIL_H_
