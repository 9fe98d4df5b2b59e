/*
 * Sends printed lines either to standard output or, while a PrintCapture lives, into an in-memory
 * list. Both paths share one process-wide PrintState behind a mutex, so each line is written or
 * captured whole.
 */
#include "platform/capacitor/console_print.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace platform {
namespace {

struct PrintState {
  std::mutex mutex;
  bool capturing = false;
  std::vector<std::string> captured;
};

PrintState& state() {
  // Allocated once and never freed, so printLine still finds a live state during static
  // destruction at exit.
  static PrintState* s = new PrintState();
  return *s;
}

}  // namespace

void printLine(std::string_view line) {
  PrintState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.capturing) {
    s.captured.emplace_back(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

PrintCapture::PrintCapture() {
  PrintState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.capturing = true;
  // Clearing on construction means a new capture starts empty and never sees an earlier capture's
  // lines.
  s.captured.clear();
}

PrintCapture::~PrintCapture() {
  PrintState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.capturing = false;
  s.captured.clear();
}

std::vector<std::string> PrintCapture::lines() const {
  PrintState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Returns a copy made under the lock, so callers such as contains() search it without holding
  // the mutex.
  return s.captured;
}

bool PrintCapture::contains(std::string_view line) const {
  const auto all = lines();
  return std::find(all.begin(), all.end(), line) != all.end();
}

}  // namespace platform
