#include "platform/foundation/system_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

// "before" is written while no capture exists, and "outer only" after the nested capture is
// destroyed. Each capture therefore holds exactly the lines written during its own lifetime.
TEST(SystemLogTest, CaptureCollectsLinesWrittenWhileItLives) {
  systemLog("before");
  std::vector<std::string> inner;
  SystemLogCapture outer;
  {
    SystemLogCapture nested;
    systemLog("both");
    // lines() returns a copy, so this result stays valid after nested is destroyed.
    inner = nested.lines();
  }
  systemLog("outer only");
  EXPECT_EQ(inner, std::vector<std::string>{"both"});
  EXPECT_EQ(outer.lines(), (std::vector<std::string>{"both", "outer only"}));
}

TEST(SystemLogTest, CaptureTakesLinesFromEveryThread) {
  SystemLogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread logs sequentially, so its lines reach every sink in order, though the threads'
    // lines interleave.
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) systemLog("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 200u);
  // Each thread's lines keep their order.
  for (int t = 0; t < 4; ++t) {
    std::string prefix = "thread " + std::to_string(t) + " ";
    int next = 0;
    for (const auto& line : lines) {
      if (line.rfind(prefix, 0) == 0) {
        // Checks only the order within one thread; next counts that thread's lines seen so far.
        EXPECT_EQ(line, prefix + "line " + std::to_string(next++));
      }
    }
    EXPECT_EQ(next, 50);
  }
}

TEST(SystemLogTest, LinesStillReachStderr) {
  // This redirects file descriptor 2, which is where writeAll sends its output, so the exact
  // comparison also shows that nothing else reached stderr.
  testing::internal::CaptureStderr();
  {
    SystemLogCapture capture;
    systemLog("to stderr");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr\n");
}

}  // namespace
}  // namespace platform
