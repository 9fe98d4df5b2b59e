/*
 * Builds a private process environment for the platform code under test and takes it down again.
 * The constructor starts log captures and saves the logger level and arguments. It then creates
 * the container, bundle, keychain and home folders and points environment variables at them. It
 * also sets locale and time zone, writes an Info.plist, resets and re-registers singletons, and
 * installs a manual clock; the destructor undoes all of this. Each environment change made here
 * goes through setEnvironmentValue, which remembers the value from before the first change so the
 * destructor can restore it. Files are written through the real POSIX file system, and each
 * Info.plist write resets the main bundle.
 */
#include "tests/support/platform_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/adservices/advertising.h"
#include "platform/core/VLXApp.h"
#include "platform/core/VLXCoreRegistration.h"
#include "platform/core/VLXInstallations.h"
#include "platform/core/VLXOptions.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/locale.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/process_info.h"
#include "platform/foundation/user_defaults.h"
#include "platform/security/secure_random.h"
#include "platform/uikit/device.h"
#include "platform/uikit/view_controller.h"
#include "platform/utilities/QPLNetwork.h"

namespace vlx::test {

namespace {

// Prints and flushes the message before aborting, so the text reaches stderr even though the
// process ends at once.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "TestEnvironment: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// Uses the real POSIX file system, creating missing parent folders; any failure aborts.
void createFolder(const std::string& path) {
  platform::Error error;
  if (!platform::FileSystem::posix()->createDirectories(path, &error)) {
    fail("cannot create " + path + ": " + error.description());
  }
}

}  // namespace

TestEnvironment::TestEnvironment() : TestEnvironment(Options{}) {}

TestEnvironment::TestEnvironment(Options options) : options_(std::move(options)) {
  // The captures start before anything else, so log output from the rest of the setup lands in
  // them.
  loggerCapture_ = std::make_unique<QPLLogCapture>();
  systemLogCapture_ = std::make_unique<platform::SystemLogCapture>();
  // The destructor restores the logger level and the launch arguments saved here.
  savedLoggerLevel_ = QPLLoggerLevel();
  savedArguments_ = platform::ProcessInfo::shared().arguments();

  container_ = path("container");
  bundle_ = path("bundle");
  keychain_ = path("keychain");
  home_ = path("home");
  for (const std::string* folder : {&container_, &bundle_, &keychain_, &home_}) createFolder(*folder);

  setEnvironmentValue("APP_CONTAINER", container_);
  setEnvironmentValue("APP_BUNDLE", bundle_);
  setEnvironmentValue("APP_KEYCHAIN_DIR", keychain_);
  setEnvironmentValue("HOME", home_);
  // Set to empty rather than removed; ScopedHostMap adds no earlier entries when the value is
  // empty.
  setEnvironmentValue(kQPLNetworkHostMapVariable, std::string());
  // LC_ALL is removed because under POSIX locale rules it would override the LANG that setLocale
  // sets.
  setEnvironmentValue("LC_ALL", std::nullopt);
  setEnvironmentValue("LANGUAGE", std::nullopt);
  setLocale(options_.locale);
  setTimeZone(options_.timeZone);

  writeInfoPlist(platform::Dictionary{
      {platform::kCFBundleIdentifierKey, platform::Object(options_.bundleIdentifier)},
      {platform::kCFBundleShortVersionStringKey, platform::Object(options_.shortVersion)},
      {platform::kCFBundleVersionKey, platform::Object(options_.bundleVersion)},
  });

  // Singletons are reset only after the environment and Info.plist are in place, and classes are
  // registered after the reset.
  resetSingletons(/*full=*/true);
  platform::registerUIKitClasses();
  platform::registerUIDeviceClass();
  platform::registerAdServicesClasses();
  registerPlatformCoreClasses();

  // The manual clock starts at the configured wall time and uptime and stays installed until the
  // destructor removes it.
  clock_ = std::make_shared<platform::ManualClock>(options_.wallStart, options_.uptimeStart);
  platform::Clock::install(clock_);
}

TestEnvironment::~TestEnvironment() {
  // Uninstalls any file system or clock a test installed, and turns off the forced random failure
  // and forced unreachability.
  platform::FileSystem::install(nullptr);
  platform::Clock::install(nullptr);
  platform::setSecureRandomFailureForTesting(false);
  QPLNetwork::setReachabilityForTesting(true);
  resetSingletons(/*full=*/true);
  platform::Locale::resetForTesting();
  platform::TimeZone::resetForTesting();
  // Each saved value is the one from before the first change, so repeated changes still restore
  // the original. A saved nullopt unsets the variable again.
  for (const auto& [name, value] : savedEnvironment_) {
    platform::ProcessInfo::shared().setEnvironmentValue(name, value);
  }
  platform::ProcessInfo::shared().setArguments(savedArguments_);
  QPLSetLoggerLevel(savedLoggerLevel_);
}

// A full reset also resets VLXApp as a whole. The partial reset used by relaunch() resets only
// VLXApp's default app.
void TestEnvironment::resetSingletons(bool full) {
  platform::Bundle::resetMainForTesting();
  platform::UserDefaults::resetForTesting();
  if (full) {
    VLXApp::resetForTesting();
  } else {
    VLXApp::resetDefaultAppForTesting();
  }
  VLXInstallations::resetForTesting();
}

void TestEnvironment::writeFile(const std::string& file, std::string_view bytes) {
  platform::Error error;
  // Always the real file system: a test may have installed a faulting one.
  if (!platform::FileSystem::posix()->writeFile(file, bytes, /*atomic=*/true, &error)) {
    fail("cannot write " + file + ": " + error.description());
  }
}

void TestEnvironment::writeInfoPlist(platform::Dictionary contents) {
  platform::Error error;
  std::optional<std::string> bytes =
      platform::plistDataFromObject(platform::Object(contents), platform::PlistFormat::kXML, &error);
  if (!bytes) fail("Info.plist cannot be written: " + error.description());
  writeFile(platform::joinPath(bundle_, "Info.plist"), *bytes);
  // Resetting the main bundle makes it read the newly written file.
  info_ = std::move(contents);
  platform::Bundle::resetMainForTesting();
}

void TestEnvironment::setInfoPlistValue(const std::string& key, platform::Object value) {
  // Copies info_, changes one key and rewrites the whole file, so every other key stays as it was
  // written.
  platform::Dictionary info = info_;
  info[key] = std::move(value);
  writeInfoPlist(std::move(info));
}

void TestEnvironment::removeInfoPlistValue(const std::string& key) {
  platform::Dictionary info = info_;
  info.erase(key);
  writeInfoPlist(std::move(info));
}

std::string TestEnvironment::serviceInfoPlistPath() const {
  // The file sits in the bundle folder under kVLXServiceInfoResourceName, a dot, and
  // kVLXServiceInfoResourceType.
  return platform::joinPath(bundle_, std::string(kVLXServiceInfoResourceName) + "." + kVLXServiceInfoResourceType);
}

void TestEnvironment::writeServiceInfoPlist(const platform::Dictionary& contents) {
  platform::Error error;
  std::optional<std::string> bytes =
      platform::plistDataFromObject(platform::Object(contents), platform::PlistFormat::kXML, &error);
  if (!bytes) fail("the service-info plist cannot be written: " + error.description());
  writeServiceInfoPlistBytes(*bytes);
}

void TestEnvironment::writeServiceInfoPlist(const std::string& appID) {
  writeServiceInfoPlist(platform::Dictionary{{kVLXServiceInfoAppIDKey, platform::Object(appID)}});
}

void TestEnvironment::writeServiceInfoPlistBytes(std::string_view bytes) {
  writeFile(serviceInfoPlistPath(), bytes);
}

void TestEnvironment::removeServiceInfoPlist() {
  std::error_code ignored;
  // A missing file is not an error; the error code is ignored.
  std::filesystem::remove(serviceInfoPlistPath(), ignored);
}

void TestEnvironment::setLocale(const std::string& identifier,
                                std::optional<std::vector<std::string>> preferredLanguages) {
  // For the identifier "en_US", LANG becomes "en_US.UTF-8".
  setEnvironmentValue("LANG", identifier + ".UTF-8");
  platform::Locale::setCurrentForTesting(identifier, std::move(preferredLanguages));
}

void TestEnvironment::setTimeZone(const std::string& name) {
  // An unknown name aborts the process before TZ is changed.
  if (!platform::TimeZone::setCurrentForTesting(name)) fail("unknown time zone " + name);
  setEnvironmentValue("TZ", name);
}

void TestEnvironment::setEnvironmentValue(const std::string& name, std::optional<std::string> value) {
  platform::ProcessInfo& info = platform::ProcessInfo::shared();
  // Only the first change of a name saves its value, so later calls cannot overwrite the original.
  if (!savedEnvironment_.count(name)) savedEnvironment_[name] = info.environmentValue(name);
  info.setEnvironmentValue(name, std::move(value));
}

void TestEnvironment::setLaunchArguments(std::vector<std::string> arguments) {
  std::vector<std::string> all;
  // Keeps the program name from the saved arguments, or an empty one when none were saved, ahead
  // of the test's own arguments.
  all.push_back(savedArguments_.empty() ? std::string() : savedArguments_.front());
  all.insert(all.end(), arguments.begin(), arguments.end());
  platform::ProcessInfo::shared().setArguments(std::move(all));
}

// Resets the bundle, user defaults and installations, but only VLXApp's default app.
void TestEnvironment::relaunch() { resetSingletons(/*full=*/false); }

std::string TestEnvironment::useNewContainer() {
  // Incrementing containerCount_ gives each call a folder name not used before in this
  // environment. The app is then relaunched with the new APP_CONTAINER.
  container_ = path("container-" + std::to_string(++containerCount_));
  createFolder(container_);
  setEnvironmentValue("APP_CONTAINER", container_);
  relaunch();
  return container_;
}

bool TestEnvironment::systemLogContains(std::string_view text) const {
  // A substring match over every captured line.
  for (const std::string& line : systemLogCapture_->lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace vlx::test
