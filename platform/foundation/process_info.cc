/*
 * Holds the process's launch arguments, its environment and its identity behind one
 * never-destroyed shared instance. The arguments are read once from /proc/self/cmdline when the
 * instance is built, and setArguments may replace them. Environment reads check an override map
 * first and only then the real environment, and setEnvironmentValue writes only to that map. One
 * mutex guards the arguments and the overrides, but not the real environment.
 */
#include "platform/foundation/process_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>

extern char** environ;

namespace platform {

namespace {

// /proc/self/cmdline ends each argument with a NUL, so "a\0b\0" gives {"a", "b"}. The loop stops
// once start reaches the end, so the final NUL adds no empty argument, while "a\0\0b\0" keeps its
// empty middle one. An unreadable file gives an empty vector.
std::vector<std::string> readCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    // An argument with no closing NUL still runs to the end of the text.
    if (end == std::string::npos) end = all.size();
    arguments.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

// "/usr/bin/tool" gives "tool", a name with no slash comes back whole, and a trailing slash gives
// "".
std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Heap-allocated and never freed, so it stays usable during static destruction. Initialising a
// function-local static is thread-safe.
ProcessInfo& ProcessInfo::shared() {
  static ProcessInfo* const instance = new ProcessInfo();
  return *instance;
}

ProcessInfo::ProcessInfo() : arguments_(readCommandLine()) {}

// Returns a copy taken under the lock, so callers never see a later setArguments change it.
std::vector<std::string> ProcessInfo::arguments() const {
  std::lock_guard<std::mutex> lock(mu_);
  return arguments_;
}

void ProcessInfo::setArguments(std::vector<std::string> arguments) {
  std::lock_guard<std::mutex> lock(mu_);
  arguments_ = std::move(arguments);
}

// The inner scope releases the lock before getenv runs.
std::optional<std::string> ProcessInfo::environmentValue(const std::string& name) const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = environmentOverrides_.find(name);
    // A stored none is returned as none, so a removed variable hides the real one.
    if (it != environmentOverrides_.end()) return it->second;
  }
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Storing none, rather than erasing the entry, is what lets a removal hide the real variable.
void ProcessInfo::setEnvironmentValue(const std::string& name, std::optional<std::string> value) {
  std::lock_guard<std::mutex> lock(mu_);
  environmentOverrides_[name] = std::move(value);
}

std::map<std::string, std::string> ProcessInfo::environment() const {
  std::map<std::string, std::string> all;
  // Entries without '=' are skipped. When a name appears twice, emplace keeps the first value.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string text(*entry);
    size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    all.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  // Only the overrides need the lock; environ is read without it.
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [name, value] : environmentOverrides_) {
    if (value) {
      all[name] = *value;
    } else {
      all.erase(name);
    }
  }
  return all;
}

std::string ProcessInfo::processName() const {
  char path[4096];
  // readlink does not NUL-terminate its output, so the returned length bounds the string. On
  // failure it returns -1, and the code falls back to the first argument.
  ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length > 0) return baseName(std::string(path, static_cast<size_t>(length)));
  std::lock_guard<std::mutex> lock(mu_);
  // With no arguments the name is "".
  return arguments_.empty() ? std::string() : baseName(arguments_.front());
}

int ProcessInfo::processIdentifier() const { return static_cast<int>(getpid()); }

std::string ProcessInfo::operatingSystemVersionString() const {
  utsname name{};
  if (uname(&name) != 0) return "Version unknown";
  // Gives "Version <release> (<sysname>)", built from the two uname fields.
  return std::string("Version ") + name.release + " (" + name.sysname + ")";
}

}  // namespace platform
