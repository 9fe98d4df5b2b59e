// The process's launch arguments, environment and identity.
//
// Arguments start as the process's own (/proc/self/cmdline); the environment reads the real one.
// Tests replace the arguments and set or remove environment values here; the real process
// environment is never modified.
#ifndef PLATFORM_FOUNDATION_PROCESS_INFO_H_
#define PLATFORM_FOUNDATION_PROCESS_INFO_H_

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class ProcessInfo {
 public:
  // The process-wide instance (never destroyed).
  static ProcessInfo& shared();

  // The launch arguments, the program's path first.
  std::vector<std::string> arguments() const;
  void setArguments(std::vector<std::string> arguments);

  // The value of an environment variable, or none when it is not set.
  std::optional<std::string> environmentValue(const std::string& name) const;
  // Sets (or, with none, removes) a variable for this process's readers of ProcessInfo.
  void setEnvironmentValue(const std::string& name, std::optional<std::string> value);
  // Every variable, with the values set here applied.
  std::map<std::string, std::string> environment() const;

  // The executable's file name.
  std::string processName() const;
  int processIdentifier() const;
  // "Version <kernel release> (<system name>)", from uname.
  std::string operatingSystemVersionString() const;

 private:
  ProcessInfo();

  mutable std::mutex mu_;
  std::vector<std::string> arguments_;
  // Values set by setEnvironmentValue; none marks a removed variable.
  std::map<std::string, std::optional<std::string>> environmentOverrides_;
};

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_PROCESS_INFO_H_
