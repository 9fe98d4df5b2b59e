// Counts the monitor's log entries of some codes (the answers of a request a test waits for) and
// waits, in real time, until a number of them has been seen. Header-only, so test folders that do
// not link the engine fixtures can use it.
#ifndef MEASUREMENT_TESTING_LOG_CODE_COUNTER_H_
#define MEASUREMENT_TESTING_LOG_CODE_COUNTER_H_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "measurement/base/APMMonitor.h"

namespace vlx::test {

class LogCodeCounter {
 public:
  LogCodeCounter(std::initializer_list<int64_t> codes) : codes_(codes) {
    token_ = APMMonitor::addTestSink([this](int64_t, int64_t code, const std::string&, const platform::Array&) {
      if (std::find(codes_.begin(), codes_.end(), code) == codes_.end()) return;
      std::lock_guard<std::mutex> lock(mutex_);
      ++count_;
      changed_.notify_all();
    });
  }
  ~LogCodeCounter() { APMMonitor::removeTestSink(token_); }
  LogCodeCounter(const LogCodeCounter&) = delete;
  LogCodeCounter& operator=(const LogCodeCounter&) = delete;

  size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  // Waits (real time) until `count` entries were seen.
  bool waitFor(size_t count, double seconds = 60) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return count_ >= count; });
  }

 private:
  const std::vector<int64_t> codes_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  size_t count_ = 0;
  uint64_t token_ = 0;
};

}  // namespace vlx::test

#endif  // MEASUREMENT_TESTING_LOG_CODE_COUNTER_H_
