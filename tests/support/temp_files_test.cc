/*
 * Checks the temp-file helpers against the real file system and shell. The first test makes two
 * folders, fills one with a nested file, and leaves a file system installed that fails every
 * removal; after the scope ends both trees must be gone. The command test checks captured output
 * and exit status for a normal exit, an exit with standard error output, and a shell killed by a
 * signal. The Python test checks that awkward arguments arrive as separate words and that standard
 * input reaches the script byte for byte.
 */
#include "tests/support/temp_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/foundation/file_system.h"

namespace vlx::test {
namespace {

TEST(TemporaryDirectoryTest, EachIsFreshUnderTMPDIRAndItsTreeGoesEvenWithAFaultingFileSystemInstalled) {
  std::string first, second;
  {
    TemporaryDirectory a, b;
    first = a.path();
    second = b.path();
    EXPECT_NE(first, second);
    const char* tmp = std::getenv("TMPDIR");
    // rfind at position 0 answers 0 only when the path starts with the base, a prefix check.
    EXPECT_EQ(first.rfind(std::string(tmp && *tmp ? tmp : "/tmp"), 0), 0u) << first;
    EXPECT_TRUE(std::filesystem::is_directory(first));
    EXPECT_TRUE(std::filesystem::is_empty(first));
    EXPECT_EQ(a.path("x/y"), first + "/x/y");

    ASSERT_TRUE(std::filesystem::create_directories(a.path("nested/deeper")));
    ASSERT_TRUE(platform::FileSystem::posix()->writeFile(a.path("nested/deeper/file"), "bytes", false, nullptr));
    // A test that leaves a file system installed which refuses every removal.
    auto faulting = std::make_shared<platform::FaultingFileSystem>();
    faulting->addFault(platform::FaultingFileSystem::Operation::kRemove, EIO);
    platform::FileSystem::install(faulting);
  }
  // Uninstalled so later tests get the default file system back.
  platform::FileSystem::install(nullptr);
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_FALSE(std::filesystem::exists(second));
}

TEST(CommandOutputTest, AnswersStandardOutputAndTheExitStatus) {
  struct Case {
    const char* command;
    const char* output;
    int status;
  };
  const Case cases[] = {
      {"printf 'a\\nb'", "a\nb", 0},
      {"echo out; echo err >&2; exit 3", "out\n", 3},  // standard error is not captured
      {"kill -9 $$", "", -1},
  };
  for (const Case& c : cases) {
    // Preset to a value no case expects, so each case shows the status was written.
    int status = 42;
    EXPECT_EQ(commandOutput(c.command, &status), c.output) << c.command;
    EXPECT_EQ(status, c.status) << c.command;
  }
  EXPECT_EQ(commandOutput("echo fine"), "fine\n");  // no status wanted
}

TEST(PythonOutputTest, PassesArgumentsAsWordsAndFeedsStandardInput) {
  int status = -1;
  std::string output = pythonOutput("import sys\nprint(repr(sys.argv[1:]))\nsys.stdout.write(sys.stdin.read())\nsys.exit(4)",
                                    {"two words", "it's", "$HOME", ""}, &status, "in\x01put");
  EXPECT_EQ(output, "['two words', \"it's\", '$HOME', '']\nin\x01put");
  EXPECT_EQ(status, 4);
}

}  // namespace
}  // namespace vlx::test
