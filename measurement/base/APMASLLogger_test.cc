/*
 * Checks the console sink against the utilities logger's capture. Format characters in the text
 * survive unchanged, codes are padded to six digits, and only level 7 is forced past the logger's
 * level. Lines are found by their formatted code, so each call uses a distinct code.
 */
#include "measurement/base/APMASLLogger.h"

#include <gtest/gtest.h>

#include "platform/utilities/QPLLogger.h"
#include "tests/support/platform_fixture.h"

namespace {

class APMASLLoggerTest : public vlx::test::PlatformTest {};

TEST_F(APMASLLoggerTest, WritesOneLineWithCodeTagLevelAndTheTextAsGiven) {
  APMASLLogger sink;
  // The text holds a bare "%" and several format specifiers; it comes back unchanged only because
  // the sink doubles each "%".
  sink.logMessage("100% sure: %@ %d %s", "<Tag>", 23007, 4);
  const auto lines = loggerCapture().entriesWithCode("I-DOZ023007");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "100% sure: %@ %d %s");
  EXPECT_EQ(lines[0].category, "<Tag>");
  EXPECT_EQ(lines[0].subsystem, "com.vorlix.tamsorel.analytics");
  // Level 4 falls in the 3-5 range and so maps to warning.
  EXPECT_EQ(lines[0].level, kQPLLoggerLevelWarning);
  EXPECT_TRUE(lines[0].printed);
}

TEST_F(APMASLLoggerTest, DebugLinesAreForcedAndVerboseLinesAreNot) {
  APMASLLogger sink;
  // At notice, both 7 and 8 map to debug and would be filtered; only the forced level 7 line still
  // prints.
  QPLSetLoggerLevel(kQPLLoggerLevelNotice);
  sink.logMessage("debug", "<T>", 1, 7);
  sink.logMessage("verbose", "<T>", 2, 8);
  sink.logMessage("notice", "<T>", 3, 6);
  const auto debugLines = loggerCapture().entriesWithCode("I-DOZ000001");
  const auto verboseLines = loggerCapture().entriesWithCode("I-DOZ000002");
  const auto noticeLines = loggerCapture().entriesWithCode("I-DOZ000003");
  ASSERT_EQ(debugLines.size(), 1u);
  ASSERT_EQ(verboseLines.size(), 1u);
  ASSERT_EQ(noticeLines.size(), 1u);
  EXPECT_TRUE(debugLines[0].printed);
  EXPECT_EQ(debugLines[0].level, kQPLLoggerLevelDebug);
  // The verbose line is captured but not printed, which shows it reached the logger and was
  // filtered there.
  EXPECT_FALSE(verboseLines[0].printed);
  EXPECT_TRUE(noticeLines[0].printed);
}

TEST_F(APMASLLoggerTest, MessageCodesHaveSixDigits) {
  EXPECT_EQ(APMASLLogger::messageCodeString(0), "I-DOZ000000");
  EXPECT_EQ(APMASLLogger::messageCodeString(2000), "I-DOZ002000");
  EXPECT_EQ(APMASLLogger::messageCodeString(123456), "I-DOZ123456");
  EXPECT_EQ(APMASLLogger::messageCodeString(880001), "I-DOZ880001");
}

}  // namespace
