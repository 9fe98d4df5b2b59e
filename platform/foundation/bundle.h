// The app's main bundle: a folder holding Info.plist and the app's resources.
//
// The main bundle's folder is $APP_BUNDLE (read through ProcessInfo) when set, else the
// executable's folder + "/Resources". Info.plist may be XML or binary; a missing or unreadable
// one gives an empty information dictionary (an unreadable one is logged to the system log).
// The main bundle is made once per process; resetMainForTesting() drops it so that a test can
// point $APP_BUNDLE elsewhere.
#ifndef PLATFORM_FOUNDATION_BUNDLE_H_
#define PLATFORM_FOUNDATION_BUNDLE_H_

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/object.h"

namespace platform {

inline constexpr const char* kCFBundleIdentifierKey = "CFBundleIdentifier";
inline constexpr const char* kCFBundleVersionKey = "CFBundleVersion";
inline constexpr const char* kCFBundleShortVersionStringKey = "CFBundleShortVersionString";

class Bundle {
 public:
  static std::shared_ptr<Bundle> main();
  static void resetMainForTesting();

  // A bundle over the folder at `path`; nothing is read until asked.
  explicit Bundle(std::string path);
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  const std::string& bundlePath() const { return path_; }
  // The contents of Info.plist (read once), empty when it is missing, unreadable or not a
  // dictionary.
  const Dictionary& infoDictionary() const;
  std::optional<Object> objectForInfoDictionaryKey(const std::string& key) const;
  // CFBundleIdentifier when it is a non-empty string, else the executable's name.
  std::string bundleIdentifier() const;
  // CFBundleShortVersionString and CFBundleVersion, when they are strings.
  std::optional<std::string> shortVersionString() const;
  std::optional<std::string> version() const;
  // The path of "<name>.<type>" (just <name> when type is empty) in the bundle's folder, when a
  // file or folder exists there.
  std::optional<std::string> pathForResource(const std::string& name, const std::string& type) const;

 private:
  std::optional<std::string> stringValue(const char* key) const;

  std::string path_;
  mutable std::once_flag loaded_;
  mutable Dictionary info_;
};

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_BUNDLE_H_
