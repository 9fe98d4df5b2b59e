#include "measurement/base/APMStorePaths.h"

#include <string_view>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/NSError+APMAdditions.h"
#include "platform/foundation/app_container.h"
#include "platform/foundation/file_system.h"

namespace {

void logSilentError(int64_t code, std::string_view message) {
  if (const auto& monitor = APMMonitor::sharedMonitor()) monitor->logWithLevel(2, code, message);
}

std::string libraryDirectory() {
  std::string directory = platform::AppContainer::libraryDirectory();
  if (directory.empty()) {
    logSilentError(kAPMStorePathsCodeNoLibraryDirectory, "NSSearchPath for Library directory is empty");
  }
  return directory;
}

std::string applicationSupportDirectory() {
  std::string directory = platform::AppContainer::applicationSupportDirectory();
  if (directory.empty()) {
    logSilentError(kAPMStorePathsCodeNoApplicationSupportDirectory,
                   "NSSearchPath for ApplicationSupport directory is empty");
  }
  return directory;
}

// The extension of the last path component: what follows its last ".", unless that dot starts
// the component (a hidden file has no extension).
std::string_view pathExtension(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view component = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return component.substr(dot + 1);
}

}  // namespace

bool APMExcludeFromBackup(const std::string& path, platform::Error* error) {
  return platform::FileSystem::current().setAttribute(path, kAPMExcludedFromBackupAttribute, "1", error);
}

std::string APMPreferencesPlistPath(const std::string& name) {
  if (name.empty()) return "";
  const std::string library = libraryDirectory();
  if (library.empty()) return "";
  return platform::joinPath(platform::joinPath(library, "Preferences"), name + ".plist");
}

std::string APMMeasurementFilePath(const std::string& name) {
  if (name.empty()) return "";
  const std::string applicationSupport = applicationSupportDirectory();
  if (applicationSupport.empty()) return "";
  return platform::joinPath(platform::joinPath(applicationSupport, kAPMMeasurementDirectory), name);
}

std::string APMMeasurementPlistPath(const std::string& name) {
  std::string path = APMMeasurementFilePath(name);
  if (path.empty() || pathExtension(path) == "plist") return path;
  return path + ".plist";
}

bool APMDeleteFile(const std::string& path, platform::Error* error) {
  if (path.empty()) {
    APMSetError(error, kAPMMeasurementErrorCodeInvalidArgument, "Received empty path for deleting file");
    return false;
  }
  return platform::FileSystem::current().removeItem(path, error);
}

bool APMMigratePreferencesPlist(const std::string& name) {
  if (name.empty()) return false;
  const std::string source = APMPreferencesPlistPath(name);
  const std::string target = APMMeasurementPlistPath(name);
  if (source.empty() || target.empty()) return false;

  // Taking the suite out of the app's preferences needs no step of its own here: the platform's
  // preferences never look into other suites, so once the file is gone the suite holds nothing.
  platform::FileSystem& fs = platform::FileSystem::current();
  if (!fs.exists(source)) return true;
  if (fs.isDirectory(source)) return false;

  if (!fs.exists(target)) {
    if (!fs.createDirectories(platform::parentPath(target), nullptr)) return false;
    return fs.moveItem(source, target, nullptr);
  }
  if (fs.isDirectory(target)) return false;
  // The engine's own file is newer than the legacy one: keep it.
  return APMDeleteFile(source, nullptr);
}
