/*
 * Tests the logger by capturing stderr with googletest's internal capture and comparing the
 * printed lines with what a QPLLogCapture records. It covers which levels print or are forced, how
 * the logger level clamps, formatting on one line, capture lifetimes, and that lines from
 * concurrent threads never interleave. The first test needs the level to still be the default
 * notice, and the second leaves it at warning.
 */
#include "platform/utilities/QPLLogger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

namespace {

constexpr const char* kSubsystem = "com.vorlix.tamsorel.analytics";
constexpr const char* kCategory = "<VarErivuzororu>";

// getline splits on '\n', so a trailing newline adds no empty last element.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(QPLLoggerTest, PrintsLoggableLevelsOrForcedOnesAndCapturesEverything) {
  // Needs the default level; a test run earlier that changed it would break the printed
  // expectations below.
  ASSERT_EQ(QPLLoggerLevel(), kQPLLoggerLevelNotice);
  struct Case {
    int level;
    bool force;
    bool printed;
  };
  const std::vector<Case> cases = {
      {kQPLLoggerLevelError, false, true},   {kQPLLoggerLevelWarning, false, true},
      {kQPLLoggerLevelNotice, false, true},  {kQPLLoggerLevelInfo, false, false},
      {kQPLLoggerLevelDebug, false, false},  {kQPLLoggerLevelDebug, true, true},
      {kQPLLoggerLevelInfo, true, true},
  };
  QPLLogCapture capture;
  testing::internal::CaptureStderr();
  for (size_t i = 0; i < cases.size(); ++i) {
    // Codes run from I-DOZ023010 upward, one per case, so each entry can be matched to its case.
    QPLOSLogBasic(cases[i].level, kSubsystem, kCategory, cases[i].force, "I-DOZ0230" + std::to_string(10 + i),
                  "case %d of %@", static_cast<int>(i), platform::Object("table"));
  }
  const std::vector<std::string> printed = lines(testing::internal::GetCapturedStderr());

  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), cases.size());
  // line walks the printed lines, advancing only for cases expected to print, so a stray line for
  // a non-loggable level shows in the final count.
  size_t line = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string code = "I-DOZ0230" + std::to_string(10 + i);
    const std::string message = "case " + std::to_string(i) + " of table";
    EXPECT_EQ(entries[i].level, cases[i].level);
    EXPECT_EQ(entries[i].subsystem, kSubsystem);
    EXPECT_EQ(entries[i].category, kCategory);
    EXPECT_EQ(entries[i].code, code);
    EXPECT_EQ(entries[i].message, message);
    EXPECT_EQ(entries[i].printed, cases[i].printed) << i;
    if (cases[i].printed) {
      ASSERT_LT(line, printed.size()) << i;
      EXPECT_THAT(printed[line], testing::HasSubstr(kCategory));
      EXPECT_THAT(printed[line], testing::HasSubstr("[" + code + "]"));
      EXPECT_THAT(printed[line], testing::EndsWith(message));
      ++line;
    }
  }
  EXPECT_EQ(line, printed.size()) << "lines printed for levels that are not loggable";
  EXPECT_THAT(printed[0], testing::StartsWith(std::string("[") + kSubsystem + "] error "));
  EXPECT_THAT(printed[1], testing::HasSubstr("] warning "));
  EXPECT_THAT(printed[2], testing::HasSubstr("] notice "));
  // Cases 3 and 4 are not printed, so the fourth printed line is case 5, the forced debug message.
  EXPECT_THAT(printed[3], testing::HasSubstr("] debug "));
}

TEST(QPLLoggerTest, LevelNamedFunctionsAndTheLoggerLevel) {
  struct Case {
    int setTo;
    int expected;
  };
  // 0 clamps up to error (3) and 9 down to debug (7); one above the resulting level is never
  // loggable.
  for (const Case& c : std::vector<Case>{{7, 7}, {6, 6}, {4, 4}, {3, 3}, {0, 3}, {9, 7}}) {
    QPLSetLoggerLevel(c.setTo);
    EXPECT_EQ(QPLLoggerLevel(), c.expected) << c.setTo;
    EXPECT_TRUE(QPLIsLoggableLevel(kQPLLoggerLevelError)) << c.setTo;
    EXPECT_EQ(QPLIsLoggableLevel(kQPLLoggerLevelDebug), c.expected == 7) << c.setTo;
    EXPECT_EQ(QPLIsLoggableLevel(c.expected + 1), false) << c.setTo;
  }

  QPLSetLoggerLevel(kQPLLoggerLevelWarning);
  QPLLogCapture capture;
  testing::internal::CaptureStderr();
  QPLOSLogError(kSubsystem, kCategory, false, "I-DOZ000001", "e");
  QPLOSLogWarning(kSubsystem, kCategory, false, "I-DOZ000002", "w");
  QPLOSLogNotice(kSubsystem, kCategory, false, "I-DOZ000003", "n");
  QPLOSLogInfo(kSubsystem, kCategory, false, "I-DOZ000004", "i");
  QPLOSLogDebug(kSubsystem, kCategory, false, "I-DOZ000005", "d");
  const auto printed = lines(testing::internal::GetCapturedStderr());
  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(entries[i].level, kQPLLoggerLevelError + i);
    // At warning level only the error and warning calls (i of 0 and 1) print, but all five are
    // captured.
    EXPECT_EQ(entries[i].printed, i < 2);
  }
  EXPECT_EQ(printed.size(), 2u);
}

TEST(QPLLoggerTest, AMessageIsOneLineAndPercentSignsAreFormatted) {
  QPLLogCapture capture;
  testing::internal::CaptureStderr();
  QPLOSLogError(kSubsystem, kCategory, false, "I-DOZ000001", "dictionary %@ at 100%%",
                platform::Object(platform::Dictionary{{"key", platform::Object("value")}}));
  const auto printed = lines(testing::internal::GetCapturedStderr());
  ASSERT_EQ(printed.size(), 1u);
  // On stderr the dictionary's line breaks appear as a backslash followed by n, while the capture
  // keeps real newlines; '%%' yields one '%'.
  EXPECT_THAT(printed[0], testing::EndsWith("dictionary {\\n    key = value;\\n} at 100%"));
  EXPECT_EQ(capture.entries().at(0).message, "dictionary {\n    key = value;\n} at 100%");
}

TEST(QPLLoggerTest, CapturesSeeOnlyTheirLifetimeAndLinesNeverInterleave) {
  // Logged before any capture exists, so neither capture records it.
  QPLOSLogError(kSubsystem, kCategory, false, "I-DOZ000000", "before");
  QPLLogCapture outer;
  {
    QPLLogCapture inner;
    QPLOSLogDebug(kSubsystem, kCategory, false, "I-DOZ000001", "both");
    EXPECT_EQ(inner.entries().size(), 1u);
  }
  // Logged after inner is gone, so only outer records it, giving outer two entries.
  QPLOSLogDebug(kSubsystem, kCategory, false, "I-DOZ000002", "outer only");
  EXPECT_EQ(outer.entries().size(), 2u);
  EXPECT_EQ(outer.entriesWithCode("I-DOZ000002").size(), 1u);
  // Cleared so the count after the threads holds only their messages.
  outer.clear();

  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        QPLOSLogError(kSubsystem, kCategory, false, "I-DOZ000003", "thread %d message %d end", t, i);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto printed = lines(testing::internal::GetCapturedStderr());
  // 8 threads times 200 messages give 1600 lines. Each must match the whole pattern, which a line
  // split by or merged with another thread's output would not.
  ASSERT_EQ(printed.size(), size_t{kThreads * kPerThread});
  for (const std::string& line : printed) {
    EXPECT_THAT(line, testing::MatchesRegex(R"(\[com\.vorlix\.tamsorel\.analytics\] error <VarErivuzororu>\[I-DOZ000003\] thread [0-9] message [0-9]+ end)"));
  }
  EXPECT_EQ(outer.entries().size(), size_t{kThreads * kPerThread});
}

}  // namespace
