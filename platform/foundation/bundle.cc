/*
 * Finds the main bundle's folder once per process under a mutex, reads its Info.plist lazily and
 * at most once per bundle, and answers typed lookups from that dictionary with fallbacks.
 * resetMainForTesting() drops the cached main bundle so the next main() looks again.
 */
#include "platform/foundation/bundle.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/foundation/file_system.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/process_info.h"
#include "platform/foundation/system_log.h"

namespace platform {

namespace {

// Allocated on the heap and never freed, so main() still works while static objects are being
// destroyed.
std::mutex& mainMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<Bundle>& mainBundle() {
  static auto* bundle = new std::shared_ptr<Bundle>;
  return *bundle;
}

std::string executableFolder() {
  char buffer[PATH_MAX];
  // readlink does not end the buffer with a NUL, so the byte count builds the view. A failure or
  // empty answer gives ".", which makes "Resources" relative to the working folder.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return ".";
  return parentPath(std::string_view(buffer, static_cast<size_t>(n)));
}

}  // namespace

std::shared_ptr<Bundle> Bundle::main() {
  std::lock_guard<std::mutex> lock(mainMutex());
  std::shared_ptr<Bundle>& bundle = mainBundle();
  // The bundle is built only on the first call or after a reset. A later change to $APP_BUNDLE
  // goes unseen until resetMainForTesting().
  if (!bundle) {
    std::optional<std::string> path = ProcessInfo::shared().environmentValue("APP_BUNDLE");
    bundle = std::make_shared<Bundle>(path && !path->empty() ? *path : joinPath(executableFolder(), "Resources"));
  }
  return bundle;
}

void Bundle::resetMainForTesting() {
  std::lock_guard<std::mutex> lock(mainMutex());
  mainBundle().reset();
}

Bundle::Bundle(std::string path) : path_(std::move(path)) {}

const Dictionary& Bundle::infoDictionary() const {
  // call_once makes concurrent first callers share one read. A failed read leaves info_ empty for
  // good and is never retried.
  std::call_once(loaded_, [this] {
    std::string file = joinPath(path_, "Info.plist");
    Error error;
    std::optional<Object> info = readPlistFile(file, &error);
    if (!info) {
      // A missing file (ENOENT) is expected and stays silent. Every other read error is logged.
      if (!(error.domain() == kPOSIXErrorDomain && error.code() == ENOENT)) {
        systemLog("Bundle: cannot read " + file + ": " + error.description());
      }
      return;
    }
    if (const Dictionary* dictionary = info->asDictionary()) {
      info_ = *dictionary;
    } else {
      systemLog("Bundle: " + file + " does not hold a dictionary");
    }
  });
  return info_;
}

std::optional<Object> Bundle::objectForInfoDictionaryKey(const std::string& key) const {
  const Dictionary& info = infoDictionary();
  auto it = info.find(key);
  if (it == info.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Bundle::stringValue(const char* key) const {
  std::optional<Object> value = objectForInfoDictionaryKey(key);
  // A value that is present but not a string counts as absent, so an integer CFBundleVersion of 7
  // gives nullopt.
  if (!value || !value->isString()) return std::nullopt;
  return *value->asString();
}

std::string Bundle::bundleIdentifier() const {
  std::optional<std::string> identifier = stringValue(kCFBundleIdentifierKey);
  // An identifier that is present but empty also falls back to the process name.
  if (identifier && !identifier->empty()) return *identifier;
  return ProcessInfo::shared().processName();
}

std::optional<std::string> Bundle::shortVersionString() const { return stringValue(kCFBundleShortVersionStringKey); }

std::optional<std::string> Bundle::version() const { return stringValue(kCFBundleVersionKey); }

std::optional<std::string> Bundle::pathForResource(const std::string& name, const std::string& type) const {
  // An empty name is refused even with a type. An empty type uses the name as given, so
  // ("Info.plist", "") checks path/Info.plist.
  if (name.empty()) return std::nullopt;
  std::string file = type.empty() ? name : name + "." + type;
  std::string path = joinPath(path_, file);
  if (!FileSystem::current().exists(path)) return std::nullopt;
  return path;
}

}  // namespace platform
