// Paths of the shared test vectors. A missing file fails the test that asks for it.
#ifndef TESTS_SUPPORT_VECTORS_H_
#define TESTS_SUPPORT_VECTORS_H_

#include <string>

namespace vlx::test {

// The folder of the shared vectors (set by the build).
std::string vectorsDir();
// The full path of a vector file (relative to the vectors folder); fails the current test with a
// clear message when the file does not exist, and returns the path anyway.
std::string vectorPath(const std::string& relative);
// The file's contents; fails the current test when it cannot be read.
std::string readVector(const std::string& relative);

}  // namespace vlx::test

#endif  // TESTS_SUPPORT_VECTORS_H_
