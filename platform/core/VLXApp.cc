/*
 * Keeps the default app, the registered libraries and the analytics start hook in one leaked
 * State. configure() holds configureMu while it reads the options, applies the debug arguments and
 * fills the container. It then publishes the app and copies the hook under mu, and calls the hook
 * only after both locks are released. The other statics read or replace State under mu. Both test
 * resets take configureMu before mu, the same order configure uses.
 */
#include "platform/core/VLXApp.h"

#include <mutex>

#include "platform/core/VLXConfiguration.h"
#include "platform/core/VLXVersion.h"

namespace {

// Message codes of the app object.
constexpr const char* kCodeAlreadyConfigured = "I-COR000003";
constexpr const char* kCodeConfigureFailed = "I-COR000012";
constexpr const char* kCodeBadLibrary = "I-COR000014";
constexpr const char* kCodeDuplicateLibrary = "I-COR000015";

struct State {
  // Serialises configure() up to the moment the default app is published, so that one caller
  // makes it; never held while the start hook runs.
  std::mutex configureMu;
  // Guards the fields below; never held while outside code runs.
  std::mutex mu;
  std::shared_ptr<VLXApp> defaultApp;
  std::vector<VLXApp::Library> libraries;
  VLXApp::AnalyticsStartHook startHook;
};

State& state() {
  // Never destroyed, so the statics stay usable while other static objects are torn down.
  static State* const instance = new State();
  return *instance;
}

}  // namespace

VLXApp::VLXApp(std::string name, std::shared_ptr<VLXOptions> options)
    : name_(std::move(name)), options_(std::move(options)) {}

bool VLXApp::configure(platform::Error* error) {
  State& s = state();
  std::shared_ptr<VLXApp> app;
  AnalyticsStartHook hook;
  {
    std::lock_guard<std::mutex> configureLock(s.configureMu);
    // Checked under configureMu: a caller that waited for the winner sees the published app here
    // and logs instead of making a second one.
    if (isDefaultAppConfigured()) {
      VLXCoreLog(kVLXLoggerCore, kCodeAlreadyConfigured, "The default app has already been configured.");
      return true;
    }

    platform::Error optionsError;
    std::shared_ptr<VLXOptions> options = VLXOptions::defaultOptions(&optionsError);
    if (!options) {
      VLXCoreLog(kVLXLoggerCore, kCodeConfigureFailed,
                 "The default app cannot be configured: " + optionsError.localizedDescription());
      // A failure stores nothing, so the next configure() reads the options again.
      platform::setError(error, std::move(optionsError));
      return false;
    }

    VLXConfiguration::sharedInstance()->applyDebugLaunchArguments();

    app = std::make_shared<VLXApp>(kVLXDefaultAppName, options);
    std::vector<std::string> libraryClasses;
    // Takes a snapshot of the libraries now; a library registered after this point is not asked
    // for components by this app.
    for (const Library& library : registeredLibraries()) libraryClasses.push_back(library.className);
    app->container().addComponentsFromLibraryClasses(libraryClasses);

    // mu is taken while configureMu is still held. That configureMu-then-mu order must match
    // everywhere else to avoid deadlock. The hook is read under the same lock that publishes the
    // app.
    std::lock_guard<std::mutex> lock(s.mu);
    s.defaultApp = app;
    hook = s.startHook;
  }
  // Called with no lock held, so the hook may call back into VLXApp. The test hook calls
  // isDefaultAppConfigured, which takes mu.
  if (hook) hook(VLXAnalyticsConfiguration::sharedInstance(), app->options());
  return true;
}

std::shared_ptr<VLXApp> VLXApp::defaultApp() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.defaultApp;
}

bool VLXApp::isDefaultAppConfigured() { return defaultApp() != nullptr; }

void VLXApp::registerInternalLibrary(const std::string& className, const std::string& name,
                                     const std::string& version) {
  if (className.empty() || name.empty()) {
    VLXCoreLog(kVLXLoggerCore, kCodeBadLibrary,
               "A library needs a class name and a name; got class '" + className + "', name '" + name + "'.");
    return;
  }
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // Duplicates are judged by name only, so the same name under a different class is still dropped.
  for (const Library& library : s.libraries) {
    if (library.name == name) {
      VLXCoreLog(kVLXLoggerCore, kCodeDuplicateLibrary,
                 "The library " + name + " is already registered (class " + library.className + ").");
      return;
    }
  }
  s.libraries.push_back(Library{className, name, version});
}

std::vector<VLXApp::Library> VLXApp::registeredLibraries() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.libraries;
}

void VLXApp::registerAnalyticsStartHook(AnalyticsStartHook hook) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.startHook = std::move(hook);
}

void VLXApp::resetDefaultAppForTesting() {
  State& s = state();
  // Holding configureMu as well waits out any configure in progress, so the reset cannot race with
  // a half-made app.
  std::lock_guard<std::mutex> configureLock(s.configureMu);
  std::lock_guard<std::mutex> lock(s.mu);
  s.defaultApp.reset();
}

void VLXApp::resetForTesting() {
  State& s = state();
  std::lock_guard<std::mutex> configureLock(s.configureMu);
  std::lock_guard<std::mutex> lock(s.mu);
  s.defaultApp.reset();
  s.libraries.clear();
  s.startHook = nullptr;
}
