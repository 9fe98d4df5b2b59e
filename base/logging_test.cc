/*
 * Tests the check and log macros: the failure text of each CHECK form, single evaluation of
 * operands, if/else safety, the prefix of non-fatal lines, the limit on stack trace length and the
 * recorded crash reason. Cases that need a real abort or their own SIGABRT handler run in a child
 * process; the others use gtest death tests or capture standard error.
 */
#include "base/logging.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/runtime_hooks.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/child_process.h"

namespace base {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

struct DeathCase {
  const char* name;
  std::function<void()> body;
  const char* expected;  // a regular expression the death message must contain
};

TEST(CheckDeathTest, FailuresNameTheConditionTheValuesAndTheExtraText) {
  int one = 1;
  int two = 2;
  // The expected patterns are regular expressions, so parentheses and dots are escaped; CHECK_OK's
  // text contains the stringified expression, quotes and all.
  const std::vector<DeathCase> cases = {
      {"CHECK", [&] { CHECK(one == two) << "extra " << 7; }, "Check failed: one == two extra 7"},
      {"CHECK_EQ", [&] { CHECK_EQ(one, two) << "more"; }, "Check failed: one == two \\(1 vs\\. 2\\) more"},
      {"CHECK_NE", [&] { CHECK_NE(one, 1); }, "Check failed: one != 1 \\(1 vs\\. 1\\)"},
      {"CHECK_LT", [&] { CHECK_LT(two, one); }, "Check failed: two < one \\(2 vs\\. 1\\)"},
      {"CHECK_LE", [&] { CHECK_LE(two, one); }, "Check failed: two <= one \\(2 vs\\. 1\\)"},
      {"CHECK_GT", [&] { CHECK_GT(one, two); }, "Check failed: one > two \\(1 vs\\. 2\\)"},
      {"CHECK_GE", [&] { CHECK_GE(one, two); }, "Check failed: one >= two \\(1 vs\\. 2\\)"},
      {"CHECK_OK",
       [] { CHECK_OK(absl::InvalidArgumentError("bad input")) << "while testing"; },
       "Check failed: absl::InvalidArgumentError\\(\"bad input\"\\) is OK \\(INVALID_ARGUMENT: "
       "bad input\\) while testing"},
      {"CHECK_OK of StatusOr",
       [] { CHECK_OK(absl::StatusOr<int>(absl::NotFoundError("gone"))); },
       "is OK \\(NOT_FOUND: gone\\)"},
      {"LOG(FATAL)", [] { LOG(FATAL) << "fatal text"; }, "F[0-9]{4} .*logging_test.cc:[0-9]+\\] fatal text"},
  };
  // Each case is its own death test, so a dying body ends only the death test's child process and
  // the loop goes on.
  for (const DeathCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.body(), c.expected);
  }
}

#ifndef NDEBUG
TEST(CheckDeathTest, DebugChecksStopTheProcessInDebugBuilds) {
  EXPECT_DEATH(DCHECK_EQ(1, 2) << "debug", "Check failed: 1 == 2 \\(1 vs\\. 2\\) debug");
}
#endif

TEST(CheckTest, PassingChecksEvaluateEachOperandOnceAndStreamNothing) {
  int calls = 0;
  auto next = [&calls] { return ++calls; };
  // A passing check never evaluates its stream chain, so this extra text is never formatted.
  CHECK_EQ(next(), 1) << "never formatted";
  CHECK_LT(next(), 3);
  CHECK(next() == 3);
  CHECK_OK(absl::OkStatus());
  // This does not change calls, so the count below holds whether or not NDEBUG is defined.
  DCHECK_GE(calls, 3);
  EXPECT_EQ(calls, 3);
  // A check inside an unbraced if/else keeps the else with its if.
  bool took_else = false;
  // CHECK expands to a complete switch statement, so the else below binds to this if and not to
  // anything inside the macro.
  if (calls == 0)
    CHECK(false);
  else
    took_else = true;
  EXPECT_TRUE(took_else);
}

TEST(LogTest, NonFatalLinesCarryTheSeverityTimeThreadFileAndLine) {
  testing::internal::CaptureStderr();
  LOG(WARNING) << "careful " << 3;
  LOG(INFO) << "hello";
  std::string output = testing::internal::GetCapturedStderr();
  // The expected prefix is a severity letter, four digits, a time with microseconds, a number,
  // then file:line and a closing bracket.
  EXPECT_THAT(output, ContainsRegex("W[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} [0-9]+ "
                                    "logging_test\\.cc:[0-9]+\\] careful 3\n"));
  EXPECT_THAT(output, ContainsRegex("I[0-9]{4} .* logging_test\\.cc:[0-9]+\\] hello\n"));
}

// Recurses `depth` times, then fails a check: the trace has more frames than it may show.
[[gnu::noinline]] int RecurseThenFail(int depth) {
  if (depth == 0) {
    CHECK(depth != 0) << "deep";
    return 0;
  }
  int result = RecurseThenFail(depth - 1);
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return result + 1;
}

TEST(CheckDeathTest, AFailureWritesASymbolisedTraceOfAtMost128Frames) {
  vlx::test::ChildProcessResult result = vlx::test::runInChildProcess([] {
    RegisterBaseLibrary();
    // 300 levels make the stack deeper than the 128 frames the trace is expected to show.
    RecurseThenFail(300);
  });
  ASSERT_TRUE(result.signaled) << result.standardError;
  EXPECT_EQ(result.signal, SIGABRT);
  const std::string& err = result.standardError;
  EXPECT_THAT(err, HasSubstr("Check failed: depth != 0 deep"));
  size_t trace = err.find("*** Check failure stack trace: ***\n");
  ASSERT_NE(trace, std::string::npos) << err;
  int frames = 0;
  int symbolised = 0;
  // Each frame line starts with four spaces and "@" after the trace header; a frame counts as
  // symbolised when its line names RecurseThenFail.
  for (size_t at = err.find("\n    @ ", trace); at != std::string::npos;
       at = err.find("\n    @ ", at + 1)) {
    ++frames;
    size_t end = err.find('\n', at + 1);
    if (err.substr(at, end - at).find("RecurseThenFail") != std::string::npos) ++symbolised;
  }
  EXPECT_EQ(frames, 128);
  EXPECT_GT(symbolised, 100);
}

// The crash reason of the dying process, written by a SIGABRT handler.
void WriteCrashReasonOnAbort(int) {
  // Apart from GetCrashReason, only write and _exit are used here, both async-signal-safe;
  // _exit(3) makes the parent see a normal exit with code 3 instead of death by signal.
  CrashReason reason = GetCrashReason();
  if (reason.reason_set) {
    const char header[] = "crash reason: [";
    (void)!write(STDERR_FILENO, header, sizeof(header) - 1);
    (void)!write(STDERR_FILENO, reason.data, reason.length);
    (void)!write(STDERR_FILENO, "]", 1);
  }
  _exit(3);
}

TEST(CrashReasonTest, AFatalMessageIsKeptWithItsPrefixAndOneNewline) {
  vlx::test::ChildProcessResult result = vlx::test::runInChildProcess([] {
    signal(SIGABRT, &WriteCrashReasonOnAbort);
    CHECK_EQ(2 + 2, 5) << "arithmetic";
  });
  ASSERT_TRUE(result.exited) << result.standardError;
  EXPECT_EQ(result.exitCode, 3);
  // The stored reason is the whole line, with its F prefix, followed by exactly one newline before
  // the closing bracket.
  EXPECT_THAT(result.standardError,
              ContainsRegex("crash reason: \\[F[0-9]{4} [^\n]* logging_test\\.cc:[0-9]+\\] "
                            "Check failed: 2 \\+ 2 == 5 \\(4 vs\\. 5\\) arithmetic\n\\]"));
}

TEST(CrashReasonTest, ALongMessageIsCutTo511CharactersAndANewline) {
  // No fatal message has reached the hook in this process yet, so no reason is set at this point.
  EXPECT_FALSE(GetCrashReason().reason_set);
  const std::string message(1000, 'x');
  hooks::OnFatalMessage(message + "\n");
  CrashReason reason = GetCrashReason();
  EXPECT_TRUE(reason.fatal_message_seen);
  ASSERT_TRUE(reason.reason_set);
  // The 1001-character input is stored as 512 bytes: its first 511 characters, then a newline in
  // place of the rest.
  ASSERT_EQ(reason.length, 512u);
  EXPECT_EQ(std::string(reason.data, 511), std::string(511, 'x'));
  EXPECT_EQ(reason.data[511], '\n');

  // A short message without a newline gets one; the buffer is reused.
  hooks::OnFatalMessage("short");
  reason = GetCrashReason();
  EXPECT_EQ(std::string(reason.data, reason.length), "short\n");
}

TEST(CrashReasonTest, TheWholeFatalPathRecordsALongMessageCut) {
  vlx::test::ChildProcessResult result = vlx::test::runInChildProcess([] {
    signal(SIGABRT, &WriteCrashReasonOnAbort);
    LOG(FATAL) << std::string(1000, 'y');
  });
  ASSERT_TRUE(result.exited) << result.standardError;
  size_t start = result.standardError.find("crash reason: [");
  ASSERT_NE(start, std::string::npos);
  // 15 is the length of "crash reason: [", so recorded starts at the stored message.
  std::string recorded = result.standardError.substr(start + 15);
  ASSERT_EQ(recorded.size(), 513u);  // 511 characters, the newline and the closing bracket
  // Index 510 is the last kept y, followed by the added newline and the bracket.
  EXPECT_EQ(recorded.substr(510), "y\n]");
  // The fatal line's prefix is kept, so the cut applies to prefix and text together.
  EXPECT_EQ(recorded[0], 'F');
}

}  // namespace
}  // namespace base
