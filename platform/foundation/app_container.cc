/*
 * Resolves the app container's root from the environment, or from the home folder and the main
 * bundle's identifier, and hands out fixed subfolders below it, creating each one on demand. Every
 * call reads the environment again, and nothing is cached.
 */
#include "platform/foundation/app_container.h"

#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "platform/foundation/bundle.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/process_info.h"

namespace platform {

namespace {

// Uses $HOME when set and not empty. Otherwise it looks up the real user in the password database
// with a 16 KiB scratch buffer. If that lookup fails or gives no home, it falls back to "/tmp".
std::string homeDirectory() {
  std::optional<std::string> home = ProcessInfo::shared().environmentValue("HOME");
  if (home && !home->empty()) return *home;
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir) {
    return result->pw_dir;
  }
  return "/tmp";
}

// The folder `relative` below the root, created when missing.
std::string directory(const std::string& relative) {
  // An empty `relative` names the root itself. A creation error is dropped (nullptr), so the path
  // is answered even when the folder could not be made.
  std::string path = relative.empty() ? AppContainer::rootDirectory() : joinPath(AppContainer::rootDirectory(), relative);
  FileSystem& fs = FileSystem::current();
  if (!fs.isDirectory(path)) fs.createDirectories(path, nullptr);
  return path;
}

}  // namespace

std::string AppContainer::rootDirectory() {
  std::optional<std::string> root = ProcessInfo::shared().environmentValue("APP_CONTAINER");
  // Trailing slashes are trimmed but a lone "/" is kept, so "/one/" gives "/one" and "/" stays
  // "/".
  if (root && !root->empty()) {
    while (root->size() > 1 && root->back() == '/') root->pop_back();
    return *root;
  }
  // For example, home "/h" and identifier "com.x" give "/h/.local/share/com.x".
  return joinPath(joinPath(homeDirectory(), ".local/share"), Bundle::main()->bundleIdentifier());
}

std::string AppContainer::libraryDirectory() { return directory("Library"); }
std::string AppContainer::applicationSupportDirectory() { return directory("Library/Application Support"); }
std::string AppContainer::preferencesDirectory() { return directory("Library/Preferences"); }
std::string AppContainer::cachesDirectory() { return directory("Library/Caches"); }
std::string AppContainer::documentsDirectory() { return directory("Documents"); }
std::string AppContainer::temporaryDirectory() { return directory("tmp"); }

}  // namespace platform
