// Temporary folders and outside programs for tests.
//
// TemporaryDirectory (RAII) makes a fresh folder with mkdtemp under $TMPDIR (else /tmp), so tests
// that run in parallel never share a path, and removes the whole tree when it goes. The removal
// goes through the POSIX file system, never the installed one: a faulting file system a test left
// installed cannot stop the clean-up. A folder that cannot be made ends the process with a message
// (nothing useful can run without it).
//
// commandOutput runs a shell command (popen) and answers what it wrote to standard output; its
// standard error goes where the test's goes. pythonOutput runs a Python script the same way, with
// the system's /usr/bin/python3 (an outside reader of plists, JSON, Base64...).
#ifndef TESTS_SUPPORT_TEMP_FILES_H_
#define TESTS_SUPPORT_TEMP_FILES_H_

#include <string>
#include <string_view>
#include <vector>

namespace vlx::test {

class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::string& path() const { return path_; }
  // `relative` inside the folder (nothing is created).
  std::string path(std::string_view relative) const;

 private:
  std::string path_;
};

// Runs `command` with /bin/sh and answers its standard output. *exitStatus (may be null) is the
// command's exit status, or -1 when it could not be run or was ended by a signal.
std::string commandOutput(const std::string& command, int* exitStatus = nullptr);

// Runs the Python `script` with `arguments` (each one word, quoted for the shell) and
// `standardInput` fed to it; answers its standard output, as commandOutput does.
std::string pythonOutput(std::string_view script, const std::vector<std::string>& arguments = {},
                         int* exitStatus = nullptr, std::string_view standardInput = {});

}  // namespace vlx::test

#endif  // TESTS_SUPPORT_TEMP_FILES_H_
