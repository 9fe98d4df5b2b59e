/*
 * Resolves and reads files under the vectors folder that the build sets through VLX_VECTORS_DIR. A
 * missing or unreadable file is reported as a non-fatal gtest failure of the current test rather
 * than an exception or a skip, and the caller still gets a path or an empty string.
 */
#include "tests/support/vectors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace vlx::test {

std::string vectorsDir() { return VLX_VECTORS_DIR; }

std::string vectorPath(const std::string& relative) {
  std::string path = vectorsDir() + "/" + relative;
  struct stat st;
  // stat only checks that the path exists; the path is returned either way.
  if (stat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "missing test vector file: " << path;
  }
  return path;
}

std::string readVector(const std::string& relative) {
  std::string path = vectorsDir() + "/" + relative;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "missing test vector file: " << path;
    return "";
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read test vector file: " << relative;
    return "";
  }
  std::ostringstream out;
  // Copies the whole stream in binary mode, so the contents come back byte for byte.
  out << in.rdbuf();
  return out.str();
}

}  // namespace vlx::test
