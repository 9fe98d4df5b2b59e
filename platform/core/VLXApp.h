// VLXApp: the platform core's app object and its one default app.
//
// configure() makes the default app once per process:
//   1. a default app already exists: one line in the system log, nothing else (true);
//   2. the options are read (VLXOptions::defaultOptions: "VorlixService-Info.plist" of the main
//      bundle and its VORLIX_APP_ID); a missing or unreadable file or a missing app ID logs the
//      error to the system log, fills `error` and makes no app (false);
//   3. the core's debug launch arguments set the logger level (VLXConfiguration);
//   4. the app is made: its component container asks every library registered with
//      registerInternalLibrary for its components; it becomes the default app;
//   5. the analytics start hook, when one is registered, is called once with the shared
//      VLXAnalyticsConfiguration and the options, on the caller's thread, with no lock held.
// Concurrent calls are safe: exactly one makes the app and starts analytics; the others take
// step 1 (they may return before the winner's step 5 has finished).
//
// The analytics start entry lives above the core, so the analytics layer registers it here
// (registerAnalyticsStartHook) from its registration function; with no hook nothing is started.
#ifndef PLATFORM_CORE_VLXAPP_H_
#define PLATFORM_CORE_VLXAPP_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/VLXAnalyticsConfiguration.h"
#include "platform/core/VLXComponent.h"
#include "platform/core/VLXOptions.h"
#include "platform/foundation/error.h"
#include "platform/foundation/object.h"

// The name of the default app.
inline constexpr const char* kVLXDefaultAppName = "__VLXAPP_DEFAULT";

class VLXApp : public platform::Instance {
 public:
  using AnalyticsStartHook =
      std::function<void(std::shared_ptr<VLXAnalyticsConfiguration> configuration, std::shared_ptr<VLXOptions> options)>;

  // A library of the family, as registered.
  struct Library {
    std::string className;
    std::string name;
    std::string version;
  };

  // Makes the default app (see above). True when a default app exists afterwards.
  static bool configure(platform::Error* error = nullptr);
  // The default app, null before configure succeeded.
  static std::shared_ptr<VLXApp> defaultApp();
  static bool isDefaultAppConfigured();

  // Records a library of the family: its class (asked for its components when the default app is
  // made), its name and version. An empty class name or name is refused, and a second
  // registration under a name already registered is ignored (both with a system-log line).
  // Libraries registered after the default app was made take part from the next app on.
  static void registerInternalLibrary(const std::string& className, const std::string& name,
                                      const std::string& version);
  static std::vector<Library> registeredLibraries();

  // Sets (replaces; an empty function removes) the analytics start entry.
  static void registerAnalyticsStartHook(AnalyticsStartHook hook);

  // Tests: drops the default app so that configure() runs again (a relaunch); the registered
  // libraries and the start hook stay, as the code linked into the process does.
  static void resetDefaultAppForTesting();
  // Tests: drops the default app, the registered libraries and the start hook.
  static void resetForTesting();

  VLXApp(std::string name, std::shared_ptr<VLXOptions> options);

  const std::string& name() const { return name_; }
  std::shared_ptr<VLXOptions> options() const { return options_; }
  VLXComponentContainer& container() { return container_; }
  bool isDefaultApp() const { return name_ == kVLXDefaultAppName; }

  std::string className() const override { return "VLXApp"; }

 private:
  std::string name_;
  std::shared_ptr<VLXOptions> options_;
  VLXComponentContainer container_;
};

#endif  // PLATFORM_CORE_VLXAPP_H_
