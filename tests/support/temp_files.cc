/*
 * Makes temporary folders and runs outside programs for tests. TemporaryDirectory picks its base
 * from TMPDIR, or /tmp when that is unset or empty, and has mkdtemp make the folder; its
 * destructor removes the tree through the POSIX file system. commandOutput reads the pipe from
 * popen until end of file, then takes the exit status from pclose. pythonOutput writes the script
 * and its input into a TemporaryDirectory, builds a shell command with every word single-quoted
 * and standard input redirected from the file, and runs it through commandOutput; the folder goes
 * when the function returns, after the command has ended.
 */
#include "tests/support/temp_files.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/foundation/file_system.h"

namespace vlx::test {

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "temp_files: %s\n", what.c_str());
  // Flushed so the message is out before abort ends the process.
  std::fflush(stderr);
  std::abort();
}

// `text` as one single-quoted shell word.
std::string shellQuoted(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // A quote closes the quoted word, adds an escaped quote and reopens: it's becomes 'it'\''s'.
      // Inside single quotes the shell expands nothing, so $HOME stays literal.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return quoted;
}

}  // namespace

TemporaryDirectory::TemporaryDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  std::string pattern = platform::joinPath(base, "vlx-test-XXXXXX");
  // mkdtemp replaces the XXXXXX in place in the string's buffer, so pattern then holds the path it
  // made.
  if (!::mkdtemp(pattern.data())) fail("mkdtemp failed under " + base);
  path_ = std::move(pattern);
}

// No error out-parameter is given, so a removal that fails is not reported.
TemporaryDirectory::~TemporaryDirectory() { platform::FileSystem::posix()->removeItem(path_, nullptr); }

std::string TemporaryDirectory::path(std::string_view relative) const { return platform::joinPath(path_, relative); }

std::string commandOutput(const std::string& command, int* exitStatus) {
  std::string output;
  // Preset to -1 so the early return below leaves the documented value.
  if (exitStatus) *exitStatus = -1;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  int status = ::pclose(pipe);
  // WIFEXITED is false when a signal ended the command, which leaves -1.
  if (exitStatus && status != -1 && WIFEXITED(status)) *exitStatus = WEXITSTATUS(status);
  return output;
}

std::string pythonOutput(std::string_view script, const std::vector<std::string>& arguments, int* exitStatus,
                         std::string_view standardInput) {
  TemporaryDirectory directory;
  std::string scriptPath = directory.path("script.py");
  std::string inputPath = directory.path("input");
  const std::shared_ptr<platform::FileSystem> posix = platform::FileSystem::posix();
  platform::Error error;
  if (!posix->writeFile(scriptPath, script, /*atomic=*/false, &error) ||
      !posix->writeFile(inputPath, standardInput, /*atomic=*/false, &error)) {
    fail("cannot write the Python script: " + error.description());
  }
  std::string command = "/usr/bin/python3 " + shellQuoted(scriptPath);
  for (const std::string& argument : arguments) command += " " + shellQuoted(argument);
  // Input comes from a file because a pipe opened with "r" carries only the command's output.
  command += " < " + shellQuoted(inputPath);
  return commandOutput(command, exitStatus);
}

}  // namespace vlx::test
