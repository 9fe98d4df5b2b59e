#include "tests/support/child_process.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "platform/foundation/dispatch.h"

namespace vlx::test {
namespace {

TEST(ChildProcessTest, ReportsExitCodeAndBothStreams) {
  struct Case {
    const char* name;
    std::function<void()> body;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {"returns", [] {}, 0},
      {"_exit(3)", [] { ::_exit(3); }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcessResult result = runInChildProcess([&] {
      std::cout << "out line" << std::endl;
      std::fprintf(stderr, "err line\n");
      c.body();
    });
    ASSERT_TRUE(result.started) << result.error;
    EXPECT_TRUE(result.exited);
    EXPECT_FALSE(result.signaled);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.standardOutput, "out line\n");
    EXPECT_NE(result.standardError.find("err line\n"), std::string::npos);
  }
}

// A queue's block that holds a lock at the fork would leave it held in the child for good: the
// parent forks once the queues are quiet. A chain of blocks, each taking the lock and posting the
// next, keeps a queue busy well past the moment of the call; the child sees the whole chain done
// and takes the lock.
TEST(ChildProcessTest, ForksOnceTheQueuesAreQuiet) {
  constexpr int kLinks = 300;
  struct Chain {
    std::mutex lock;
    std::atomic<int> done{0};
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::serial("child_process_test.chain");
    void link() {
      std::lock_guard<std::mutex> held(lock);
      if (done.fetch_add(1) + 1 < kLinks) queue->async([this] { link(); });
    }
  };
  auto chain = std::make_shared<Chain>();
  chain->queue->async([chain] { chain->link(); });
  ChildProcessResult result = runInChildProcess([&] {
    if (chain->done.load() != kLinks) ::_exit(2);
    if (!chain->lock.try_lock()) ::_exit(3);
    chain->lock.unlock();
  }, 20);
  ASSERT_TRUE(result.started) << result.error;
  EXPECT_FALSE(result.timedOut);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitCode, 0) << "2: the chain was still running at the fork; 3: its lock was held";
  chain->queue->drain(10);
}

TEST(ChildProcessTest, BufferedOutputOfTheParentIsNotRepeated) {
  std::printf("parent text not yet flushed");
  ChildProcessResult result = runInChildProcess([] { std::printf("child"); });
  EXPECT_EQ(result.standardOutput, "child");  // flushed by the helper before _exit
}

TEST(ChildProcessTest, ReportsTheSignalOfAnAbort) {
  ChildProcessResult result = runInChildProcess([] {
    std::fprintf(stderr, "about to abort\n");
    std::abort();
  });
  ASSERT_TRUE(result.started);
  EXPECT_FALSE(result.exited);
  EXPECT_TRUE(result.signaled);
  EXPECT_EQ(result.signal, SIGABRT);
  EXPECT_FALSE(result.timedOut);
  EXPECT_NE(result.standardError.find("about to abort"), std::string::npos);
}

TEST(ChildProcessTest, KillsAChildThatOutlivesItsBound) {
  ChildProcessResult result = runInChildProcess(
      [] {
        std::printf("started\n");
        std::fflush(stdout);
        for (;;) ::pause();
      },
      /*timeoutSeconds=*/0.5);
  ASSERT_TRUE(result.started);
  EXPECT_TRUE(result.timedOut);
  EXPECT_TRUE(result.signaled);
  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_EQ(result.standardOutput, "started\n");
}

TEST(ChildProcessTest, KillsAChildThatClosedItsStreamsAndHangs) {
  ChildProcessResult result = runInChildProcess(
      [] {
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
        for (;;) ::pause();
      },
      /*timeoutSeconds=*/0.5);
  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.signal, SIGKILL);
}

TEST(ChildProcessTest, LargeOutputDoesNotStallTheChild) {
  // Far more than a pipe holds: the parent must read while it waits.
  const size_t size = 4 << 20;
  ChildProcessResult result = runInChildProcess([size] {
    std::string block(size, 'x');
    std::fwrite(block.data(), 1, block.size(), stdout);
    std::fwrite(block.data(), 1, block.size() / 2, stderr);
  });
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.standardOutput.size(), size);
  EXPECT_EQ(result.standardError.size(), size / 2);
}

}  // namespace
}  // namespace vlx::test
