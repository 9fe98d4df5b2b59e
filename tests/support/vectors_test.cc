#include "tests/support/vectors.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

namespace vlx::test {
namespace {

// The build points the tests at the shared vectors; the folder must be there (its README too),
// or every test that reads a vector would fail for the wrong reason.
TEST(VectorsTest, TheBuildPointsAtTheSharedVectorsFolder) {
  const std::string dir = vectorsDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.front(), '/') << dir;
  EXPECT_EQ(dir.substr(dir.size() - 8), "/vectors") << dir;
  EXPECT_FALSE(readVector("README.md").empty());
  EXPECT_EQ(vectorPath("README.md"), dir + "/README.md");
}

// A vector file that is missing fails the test that asks for it; it never turns into a skip or
// a quiet pass on empty data.
TEST(VectorsTest, AMissingVectorFileFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(vectorPath("no-such-folder/no-such-file.txt"), "missing test vector file");
  // (The statement of EXPECT_NONFATAL_FAILURE may not touch locals.)
  static std::string contents = "not read";
  EXPECT_NONFATAL_FAILURE(contents = readVector("no-such-folder/no-such-file.txt"),
                          "missing test vector file");
  EXPECT_TRUE(contents.empty());
  EXPECT_FALSE(::testing::Test::IsSkipped());
}

}  // namespace
}  // namespace vlx::test
