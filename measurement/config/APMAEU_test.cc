/*
 * Builds Mach-O images byte by byte to drive the encryption walk over well-formed and malformed
 * headers. It then uses the platform fixture's bundle directory, install probes and device model
 * to check the install-source decision, the per-process cache, the receipt switch and the
 * shared-application lookup. The fixture's setup and teardown clear the cache, the receipt path
 * and the loaded images, so each test starts without images.
 */
#include "measurement/config/APMAEU.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/adservices/install_probes.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/class_registry.h"
#include "platform/foundation/file_system.h"
#include "platform/uikit/application.h"
#include "platform/utilities/QPLAppEnvironmentUtil.h"
#include "tests/support/platform_fixture.h"

namespace {

using platform::Data;

// Appends in the machine's byte order, the order in which the walk reads with memcpy.
void putU32(Data& d, uint32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  d.insert(d.end(), b, b + 4);
}

// cmdsize is written as given, whatever the body's real length, so a test can build a command
// whose declared size is false.
Data command(uint32_t cmd, uint32_t cmdsize, std::vector<uint32_t> body = {}) {
  Data d;
  putU32(d, cmd);
  putU32(d, cmdsize);
  for (uint32_t v : body) putU32(d, v);
  return d;
}

// An encryption-info command: cryptoff, cryptsize, cryptid (and the 64-bit form's pad).
Data encryptionCommand(bool is64, uint32_t cryptid) {
  // The 64-bit command is 24 bytes and the 32-bit one 20; both put cryptid 16 bytes in, where the
  // walk reads it.
  return is64 ? command(44, 24, {4096, 8192, cryptid, 0}) : command(33, 20, {4096, 8192, cryptid});
}

// Header fields a test may override; an unset count or area is computed from the commands in
// image().
struct Header {
  bool is64 = true;
  uint32_t fileType = 2;
  std::optional<uint32_t> commandCount;  // default: the number of commands
  std::optional<uint32_t> commandArea;   // default: their total size
};

Header hdr(bool is64 = true, uint32_t fileType = 2, std::optional<uint32_t> commandCount = std::nullopt,
           std::optional<uint32_t> commandArea = std::nullopt) {
  Header h;
  h.is64 = is64;
  h.fileType = fileType;
  h.commandCount = commandCount;
  h.commandArea = commandArea;
  return h;
}

// The default area is the sum of the commands' built lengths, not of their declared cmdsize.
Data image(const Header& h, const std::vector<Data>& commands) {
  Data d;
  uint32_t area = 0;
  for (const auto& c : commands) area += static_cast<uint32_t>(c.size());
  putU32(d, h.is64 ? 0xfeedfacf : 0xfeedface);
  putU32(d, 0x0100000c);  // cpu type
  putU32(d, 0);           // cpu subtype
  putU32(d, h.fileType);
  putU32(d, h.commandCount.value_or(static_cast<uint32_t>(commands.size())));
  putU32(d, h.commandArea.value_or(area));
  putU32(d, 0);  // flags
  // The 64-bit header's extra reserved word brings it to 32 bytes.
  if (h.is64) putU32(d, 0);
  for (const auto& c : commands) d.insert(d.end(), c.begin(), c.end());
  return d;
}

std::optional<bool> walk(const Data& d) { return APMAEU::executableEncryptionFromImage(d.data(), d.size()); }

TEST(APMAEUImageTest, EncryptionFlagFromWellFormedAndMalformedHeaders) {
  // A 72-byte filler command of another type, placed before the encryption command in several
  // cases.
  const Data segment = command(0x19, 72, std::vector<uint32_t>(16, 0));
  struct Case {
    const char* name;
    Data bytes;
    std::optional<bool> expected;
  } cases[] = {
      {"64-bit encrypted", image(hdr(), {segment, encryptionCommand(true, 1)}), true},
      {"64-bit not encrypted", image(hdr(), {segment, encryptionCommand(true, 0)}), false},
      {"32-bit encrypted", image(hdr(false), {encryptionCommand(false, 1)}), true},
      {"32-bit command in a 64-bit image", image(hdr(), {encryptionCommand(false, 1)}), false},
      {"64-bit command in a 32-bit image", image(hdr(false), {encryptionCommand(true, 1)}), false},
      {"no encryption command", image(hdr(), {segment}), false},
      {"no commands", image(hdr(), {}), false},
      {"a library, not an executable", image(hdr(true, 6), {encryptionCommand(true, 1)}), std::nullopt},
      {"not a Mach-O header", Data(64, 0x7f), std::nullopt},
      {"empty", Data{}, std::nullopt},
      {"header cut short", [] {
         Data d = image(hdr(), {});
         // Cut to 24 bytes, below even the 28-byte minimum.
         d.resize(24);
         return d;
       }(),
       std::nullopt},
      {"command size 0 (would loop forever)", image(hdr(true, 2, 1000), {command(0x19, 0)}), false},
      {"command size below its head", image(hdr(), {command(0x19, 4), encryptionCommand(true, 1)}), false},
      {"command size past the buffer", image(hdr(), {command(0x19, 0x7fffffff), encryptionCommand(true, 1)}), false},
      {"command count far above the commands", image(hdr(true, 2, 0xffffffff), {segment}), false},
      {"command area larger than the buffer",
       image(hdr(true, 2, std::nullopt, 0xffffffff), {segment, encryptionCommand(true, 1)}), true},
      {"encryption command outside the command area",
       image(hdr(true, 2, std::nullopt, 72), {segment, encryptionCommand(true, 1)}), false},
      {"encryption command too short for its cryptid", image(hdr(), {command(44, 12, {0})}), false},
      {"encryption command cut by the buffer", [&] {
         // Dropping 8 bytes leaves 120: the command's head at offset 104 still fits, but its
         // 24-byte size reaches 128, past the clipped end, so the walk answers false.
         Data d = image(hdr(), {segment, encryptionCommand(true, 1)});
         d.resize(d.size() - 8);
         return d;
       }(),
       false},
  };
  // An area of 0xffffffff still finds the command because the end is clipped to the buffer, while
  // an area of 72 ends the walk right after the segment.
  for (const auto& c : cases) {
    EXPECT_EQ(walk(c.bytes), c.expected) << c.name;
  }
  // A null pointer with a non-zero size is rejected before any read.
  EXPECT_EQ(APMAEU::executableEncryptionFromImage(nullptr, 100), std::nullopt);
}

class APMAEUTest : public vlx::test::PlatformTest {
 protected:
  // Clears the cached flag, the receipt path and the images, so nothing from an earlier test is
  // seen.
  APMAEUTest() {
    APMAEU::resetForTesting();
    platform::InstallProbes::resetAppStoreReceiptPath();
    platform::InstallProbes::setLoadedImages({});
  }
  ~APMAEUTest() override {
    APMAEU::resetForTesting();
    platform::InstallProbes::resetAppStoreReceiptPath();
    platform::InstallProbes::setLoadedImages({});
    // Puts back a non-simulator model for the tests that change it.
    QPLAppEnvironmentUtil::setDeviceModel("iPhone15,2");
  }
  // ASSERT_TRUE in a void helper ends only the helper on failure, not the test.
  void touch(const std::string& name) {
    ASSERT_TRUE(platform::FileSystem::current().writeFile(env().bundleDirectory() + "/" + name, "x", true, nullptr));
  }
};

TEST_F(APMAEUTest, InstallSourceDecisions) {
  struct Case {
    const char* name;
    std::string model;
    bool sandboxReceipt;
    bool scInfo;
    bool encrypted;
    bool provisioningProfile;
    bool expected;
  } cases[] = {
      {"store build", "iPhone15,2", false, false, true, false, true},
      {"developer build with a profile", "iPhone15,2", false, false, true, true, false},
      {"unencrypted without SC_Info", "iPhone15,2", false, false, false, false, false},
      {"SC_Info wins over an unencrypted executable", "iPhone15,2", false, true, false, true, true},
      {"simulator, even with SC_Info", "x86_64", false, true, true, false, false},
      {"32-bit simulator", "i386", false, false, true, false, false},
      {"sandbox receipt, even with SC_Info", "iPhone15,2", true, true, true, false, false},
  };
  // Each case sets the model, receipt, files and images again in the shared bundle directory.
  for (const auto& c : cases) {
    // Without this reset, the first case's cached flag would serve every later case.
    APMAEU::resetForTesting();
    QPLAppEnvironmentUtil::setDeviceModel(c.model);
    // Only the receipt path's last component decides whether it is a sandbox receipt.
    platform::InstallProbes::setAppStoreReceiptPath(env().bundleDirectory() +
                                                    (c.sandboxReceipt ? "/StoreKit/sandboxReceipt" : "/StoreKit/receipt"));
    auto& fs = platform::FileSystem::current();
    // The previous case's files are removed before this case's files are made.
    fs.removeItem(env().bundleDirectory() + "/SC_Info", nullptr);
    fs.removeItem(env().bundleDirectory() + "/embedded.mobileprovision", nullptr);
    if (c.scInfo) touch("SC_Info");
    if (c.provisioningProfile) touch("embedded.mobileprovision");
    // A library that claims encryption comes first; only the executable counts.
    platform::InstallProbes::setLoadedImages(
        {image(hdr(true, 6), {encryptionCommand(true, c.encrypted ? 0 : 1)}),
         image(hdr(), {encryptionCommand(true, c.encrypted ? 1 : 0)})});
    // The library image carries the opposite cryptid, so a wrong image choice would flip the
    // answer.
    EXPECT_EQ(APMAEU::isFAS(), c.expected) << c.name;
  }
}

// Changing the loaded images has no effect on the cached flag until resetForTesting.
TEST_F(APMAEUTest, EncryptionFlagIsComputedOncePerProcess) {
  platform::InstallProbes::setLoadedImages({image(hdr(), {encryptionCommand(true, 1)})});
  EXPECT_TRUE(APMAEU::isExecutableEncrypted());
  platform::InstallProbes::setLoadedImages({});
  EXPECT_TRUE(APMAEU::isExecutableEncrypted());
  APMAEU::resetForTesting();
  // With no images, the recomputed flag is false.
  EXPECT_FALSE(APMAEU::isExecutableEncrypted());
}

TEST_F(APMAEUTest, ReceiptURLFollowsTheInfoPlistSwitch) {
  // With no override, the probe's receipt path is StoreKit/receipt under the bundle directory.
  EXPECT_EQ(APMAEU::appStoreRURL(), env().bundleDirectory() + "/StoreKit/receipt");
  EXPECT_FALSE(APMAEU::isASRS());
  platform::InstallProbes::setAppStoreReceiptPath("/c/StoreKit/sandboxReceipt");
  EXPECT_TRUE(APMAEU::isASRS());
  // Only a false number switches the lookup off.
  env().setInfoPlistValue(kAPMAppStoreReceiptURLCheckEnabledKey, "NO");
  EXPECT_TRUE(APMAEU::isASRS());
  env().setInfoPlistValue(kAPMAppStoreReceiptURLCheckEnabledKey, platform::Object::boolean(true));
  EXPECT_TRUE(APMAEU::isASRS());
  env().setInfoPlistValue(kAPMAppStoreReceiptURLCheckEnabledKey, platform::Object::boolean(false));
  // A false boolean hides the receipt path altogether, so isASRS also answers false.
  EXPECT_FALSE(APMAEU::appStoreRURL().has_value());
  EXPECT_FALSE(APMAEU::isASRS());
  // With neither a receipt path nor the switch, there is no receipt, and isASRS answers false.
  platform::InstallProbes::setAppStoreReceiptPath(std::nullopt);
  env().removeInfoPlistValue(kAPMAppStoreReceiptURLCheckEnabledKey);
  EXPECT_FALSE(APMAEU::isASRS());
}

TEST_F(APMAEUTest, SharedApplicationIsAbsentInsideAnExtensionOrWithoutTheClass) {
  // Outside an extension, the answer is the instance that the registry's sharedApplication call
  // returns.
  EXPECT_EQ(APMAEU::sharedApplication(), platform::UIApplication::shared());
  EXPECT_FALSE(APMAEU::isAEX());

  std::string extension = env().path("Share.appex");
  ASSERT_TRUE(platform::FileSystem::current().createDirectories(extension, nullptr));
  // Pointing APP_BUNDLE at a directory ending in .appex and resetting the main bundle makes isAEX
  // true.
  env().setEnvironmentValue("APP_BUNDLE", extension);
  platform::Bundle::resetMainForTesting();
  EXPECT_TRUE(APMAEU::isAEX());
  EXPECT_EQ(APMAEU::sharedApplication(), nullptr);

  env().setEnvironmentValue("APP_BUNDLE", env().bundleDirectory());
  platform::Bundle::resetMainForTesting();
  // Without the UIApplication class registered, the lookup answers null even outside an extension.
  platform::ClassRegistry::shared().removeClass("UIApplication");
  EXPECT_EQ(APMAEU::sharedApplication(), nullptr);
}

TEST_F(APMAEUTest, DeviceFactsComeFromTheUtilitiesLibrary) {
  QPLAppEnvironmentUtil::setDeviceModel("iPad13,4");
  EXPECT_EQ(APMAEU::deviceModel(), "iPad13,4");
  // A model that is neither x86_64 nor i386 is not the simulator.
  EXPECT_FALSE(APMAEU::isNOD());
  EXPECT_EQ(APMAEU::systemVersion(), QPLAppEnvironmentUtil::systemVersion());
}

}  // namespace
