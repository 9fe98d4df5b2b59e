// The app's container: the folder tree the platform gives an app.
//
// Root: $APP_CONTAINER (read through ProcessInfo) when set and not empty, else
// ~/.local/share/<main bundle identifier> ($HOME, else the user's home from the password
// database). Below it:
//   Library/                       libraryDirectory()
//   Library/Application Support/   applicationSupportDirectory()
//   Library/Preferences/           preferencesDirectory()   (one plist per user-defaults suite)
//   Library/Caches/                cachesDirectory()
//   Documents/                     documentsDirectory()
//   tmp/                           temporaryDirectory()
// The environment is read on every call, so a test that points $APP_CONTAINER elsewhere is
// followed at once. Each accessor creates its folder (and the missing ones above it) through
// FileSystem::current() when it does not exist yet, as the platform's folders always exist;
// a failure to create it is not reported here (the caller's own file operation fails and says
// why). Paths carry no trailing slash.
#ifndef PLATFORM_FOUNDATION_APP_CONTAINER_H_
#define PLATFORM_FOUNDATION_APP_CONTAINER_H_

#include <string>

namespace platform {

class AppContainer {
 public:
  static std::string rootDirectory();
  static std::string libraryDirectory();
  static std::string applicationSupportDirectory();
  static std::string preferencesDirectory();
  static std::string cachesDirectory();
  static std::string documentsDirectory();
  static std::string temporaryDirectory();
};

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_APP_CONTAINER_H_
