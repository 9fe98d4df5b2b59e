/*
 * Checks main-bundle lookup, Info.plist reading in XML and binary forms, the fallbacks for missing
 * or broken files, and the AppContainer folder layout. Each test writes bundles into a temporary
 * folder and points environment variables at them. The fixture resets the main bundle on both ends
 * and clears those variables afterwards, so no test sees another's bundle.
 */
#include "platform/foundation/bundle.h"

#include <gtest/gtest.h>

#include "platform/foundation/app_container.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/process_info.h"
#include "platform/foundation/system_log.h"
#include "tests/support/temp_files.h"

namespace platform {
namespace {

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override { Bundle::resetMainForTesting(); }
  void TearDown() override {
    // Clearing APP_BUNDLE, APP_CONTAINER and HOME keeps values a test set from changing where
    // later tests' bundle or container resolve.
    for (const char* name : {"APP_BUNDLE", "APP_CONTAINER", "HOME"}) ProcessInfo::shared().setEnvironmentValue(name, std::nullopt);
    Bundle::resetMainForTesting();
  }

  // Empty contents write no Info.plist, which gives the "bare" bundle with a missing file.
  std::string makeBundle(const std::string& name, std::string_view infoPlist) {
    std::string path = dir_.path(name);
    fs_->createDirectories(path, nullptr);
    if (!infoPlist.empty()) fs_->writeFile(path + "/Info.plist", infoPlist, false, nullptr);
    return path;
  }

  std::shared_ptr<FileSystem> fs_ = FileSystem::posix();
  vlx::test::TemporaryDirectory dir_;
};

TEST_F(BundleTest, MainBundleReadsAnXMLInfoPlistFromAPP_BUNDLE) {
  std::string path = makeBundle("App.bundle", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>com.example.app</string>
  <key>CFBundleShortVersionString</key><string>1.2.3</string>
  <key>CFBundleVersion</key><string>45</string>
  <key>VORLIX_ANALYTICS_TCF_DATA_ENABLED</key><false/>
  <key>Count</key><integer>3</integer>
</dict>
</plist>
)");
  // This second plist exists only for the pathForResource checks below; its contents are never
  // read.
  fs_->writeFile(path + "/VorlixService-Info.plist", "<plist><dict/></plist>", false, nullptr);
  ProcessInfo::shared().setEnvironmentValue("APP_BUNDLE", path);
  std::shared_ptr<Bundle> main = Bundle::main();
  // Repeated calls answer the very same shared pointer, not an equal copy.
  EXPECT_EQ(Bundle::main(), main);
  EXPECT_EQ(main->bundlePath(), path);
  EXPECT_EQ(main->bundleIdentifier(), "com.example.app");
  EXPECT_EQ(main->shortVersionString(), "1.2.3");
  EXPECT_EQ(main->version(), "45");
  std::optional<Object> flag = main->objectForInfoDictionaryKey("VORLIX_ANALYTICS_TCF_DATA_ENABLED");
  ASSERT_TRUE(flag);
  EXPECT_TRUE(flag->asNumber()->isBoolean());
  EXPECT_FALSE(flag->boolValue());
  EXPECT_EQ(main->objectForInfoDictionaryKey("Count")->asNumber()->int64Value(), 3);
  EXPECT_FALSE(main->objectForInfoDictionaryKey("Absent"));
  // Five keys: identifier, short version, version, the Boolean flag and Count.
  EXPECT_EQ(main->infoDictionary().size(), 5u);

  EXPECT_EQ(main->pathForResource("VorlixService-Info", "plist"), path + "/VorlixService-Info.plist");
  // With an empty type the name is used as it stands.
  EXPECT_EQ(main->pathForResource("Info.plist", ""), path + "/Info.plist");
  EXPECT_FALSE(main->pathForResource("Missing", "plist"));
  EXPECT_FALSE(main->pathForResource("", "plist"));
}

TEST_F(BundleTest, BinaryInfoPlistAndResetFollowsANewBundle) {
  // A binary plist whose CFBundleVersion is an integer, used below to show that non-string
  // versions read as absent.
  std::string binary = *plistDataFromObject(
      Dictionary{{"CFBundleIdentifier", Object("com.example.binary")}, {"CFBundleVersion", Object::integer(7)}},
      PlistFormat::kBinary, nullptr);
  ProcessInfo::shared().setEnvironmentValue("APP_BUNDLE", makeBundle("first", "<plist><dict><key>CFBundleIdentifier</key><string>com.example.first</string></dict></plist>"));
  EXPECT_EQ(Bundle::main()->bundleIdentifier(), "com.example.first");

  ProcessInfo::shared().setEnvironmentValue("APP_BUNDLE", makeBundle("second", binary));
  // The main bundle was already made from "first", so pointing $APP_BUNDLE at "second" changes
  // nothing until the reset.
  EXPECT_EQ(Bundle::main()->bundleIdentifier(), "com.example.first");  // made once
  Bundle::resetMainForTesting();
  EXPECT_EQ(Bundle::main()->bundleIdentifier(), "com.example.binary");
  EXPECT_FALSE(Bundle::main()->version()) << "CFBundleVersion is not a string here";
}

TEST_F(BundleTest, MissingOrBrokenInfoPlistGivesAnEmptyDictionary) {
  ProcessInfo::shared().setEnvironmentValue("APP_BUNDLE", makeBundle("bare", ""));
  {
    SystemLogCapture log;
    EXPECT_TRUE(Bundle::main()->infoDictionary().empty());
    EXPECT_TRUE(log.lines().empty());  // a missing Info.plist is not worth a message
  }
  // With no Info.plist the identifier falls back to the process name.
  EXPECT_EQ(Bundle::main()->bundleIdentifier(), ProcessInfo::shared().processName());

  // One truncated plist and one whose root is an array. Each must give an empty dictionary and
  // exactly one log line. contents[8] is 'd' in the first string and 'a' in the second, so each
  // case gets its own folder.
  for (const char* contents : {"<plist><dict><key>a</key>", "<plist><array/></plist>"}) {
    Bundle::resetMainForTesting();
    ProcessInfo::shared().setEnvironmentValue("APP_BUNDLE", makeBundle(std::string("broken") + contents[8], contents));
    SystemLogCapture log;
    EXPECT_TRUE(Bundle::main()->infoDictionary().empty()) << contents;
    EXPECT_EQ(log.lines().size(), 1u) << contents;
  }
}

TEST_F(BundleTest, WithoutAPP_BUNDLETheExecutablesResourcesFolder) {
  ProcessInfo::shared().setEnvironmentValue("APP_BUNDLE", std::nullopt);
  std::string path = Bundle::main()->bundlePath();
  EXPECT_EQ(lastPathComponent(path), "Resources");
  // The bundle folder's parent must hold the executable, named as the process.
  EXPECT_TRUE(fs_->exists(joinPath(parentPath(path), ProcessInfo::shared().processName())));
}

TEST_F(BundleTest, AppContainerHonoursAPP_CONTAINERAndMakesItsFolders) {
  // The trailing slash is given on purpose to check that rootDirectory trims it.
  ProcessInfo::shared().setEnvironmentValue("APP_CONTAINER", dir_.path() + "/one/");
  const std::pair<std::string (*)(), const char*> folders[] = {
      {&AppContainer::libraryDirectory, "/one/Library"},
      {&AppContainer::applicationSupportDirectory, "/one/Library/Application Support"},
      {&AppContainer::preferencesDirectory, "/one/Library/Preferences"},
      {&AppContainer::cachesDirectory, "/one/Library/Caches"},
      {&AppContainer::documentsDirectory, "/one/Documents"},
      {&AppContainer::temporaryDirectory, "/one/tmp"},
  };
  EXPECT_EQ(AppContainer::rootDirectory(), dir_.path() + "/one");
  for (const auto& [accessor, relative] : folders) {
    std::string path = accessor();
    EXPECT_EQ(path, dir_.path() + relative);
    // Each accessor must have created its folder, not just named it.
    EXPECT_TRUE(fs_->isDirectory(path)) << path;
  }
  // The environment is read on every call.
  ProcessInfo::shared().setEnvironmentValue("APP_CONTAINER", dir_.path() + "/two");
  EXPECT_EQ(AppContainer::preferencesDirectory(), dir_.path() + "/two/Library/Preferences");

  // Without it: ~/.local/share/<bundle identifier>.
  ProcessInfo::shared().setEnvironmentValue("APP_CONTAINER", std::nullopt);
  // HOME is pointed into the temporary folder so that the fallback root lands there. Every earlier
  // call in this test found APP_CONTAINER and never built the main bundle, so the APP_BUNDLE set
  // next is picked up without a reset.
  ProcessInfo::shared().setEnvironmentValue("HOME", dir_.path() + "/home");
  ProcessInfo::shared().setEnvironmentValue(
      "APP_BUNDLE", makeBundle("b", "<plist><dict><key>CFBundleIdentifier</key><string>com.example.c</string></dict></plist>"));
  EXPECT_EQ(AppContainer::rootDirectory(), dir_.path() + "/home/.local/share/com.example.c");
  EXPECT_EQ(AppContainer::documentsDirectory(), dir_.path() + "/home/.local/share/com.example.c/Documents");
}

}  // namespace
}  // namespace platform
