/*
 * Answers environment questions from the main bundle, the install probes, the class registry and
 * the utilities library. Only the executable's encryption flag is cached, in a mutex-guarded
 * optional filled on first use and cleared by resetForTesting. isFAS combines the others: the
 * simulator and a sandbox receipt rule out an App Store install, and an SC_Info entry in the
 * bundle proves one. Otherwise an encrypted executable without an embedded provisioning profile
 * counts as one.
 */
#include "measurement/config/APMAEU.h"

#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/adservices/install_probes.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/class_registry.h"
#include "platform/foundation/file_system.h"
#include "platform/utilities/QPLAppEnvironmentUtil.h"

namespace {

constexpr uint32_t kMachMagic32 = 0xfeedface;
constexpr uint32_t kMachMagic64 = 0xfeedfacf;
constexpr uint32_t kMachFileTypeExecute = 2;
constexpr uint32_t kLoadCommandEncryptionInfo = 33;
constexpr uint32_t kLoadCommandEncryptionInfo64 = 44;
constexpr size_t kMachHeaderSize32 = 28;
constexpr size_t kMachHeaderSize64 = 32;
// cmd, cmdsize, cryptoff, cryptsize, then cryptid.
constexpr size_t kCryptIDOffset = 16;

// memcpy reads four bytes at any alignment in the machine's byte order; the caller must already
// know they lie inside the buffer.
uint32_t readU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// Guards gEncrypted, which stays empty until the first isExecutableEncrypted call fills it.
std::mutex gEncryptionMutex;
std::optional<bool> gEncrypted;

}  // namespace

std::optional<bool> APMAEU::executableEncryptionFromImage(const uint8_t* bytes, size_t size) {
  // The 28-byte minimum covers the magic read and a 32-bit header; a 64-bit header gets its own
  // size check below.
  if (!bytes || size < kMachHeaderSize32) return std::nullopt;
  uint32_t magic = readU32(bytes);
  bool is64 = magic == kMachMagic64;
  if (!is64 && magic != kMachMagic32) return std::nullopt;
  size_t headerSize = is64 ? kMachHeaderSize64 : kMachHeaderSize32;
  if (size < headerSize) return std::nullopt;
  // Offset 12 holds the file type, 16 the command count and 20 the command area's size, the same
  // in both header widths.
  if (readU32(bytes + 12) != kMachFileTypeExecute) return std::nullopt;
  uint32_t commandCount = readU32(bytes + 16);
  uint64_t commandArea = readU32(bytes + 20);
  // The walk stays inside both the header's command area and the bytes at hand.
  uint64_t end = headerSize + commandArea;
  if (end > size) end = size;
  uint32_t wanted = is64 ? kLoadCommandEncryptionInfo64 : kLoadCommandEncryptionInfo;
  uint64_t offset = headerSize;
  // The count alone cannot drive the walk: a count of 0xffffffff over one command ends at the
  // first failed bound check.
  for (uint32_t i = 0; i < commandCount; ++i) {
    // Both words of the command's 8-byte head must lie inside the bounds before they are read.
    if (offset + 8 > end) break;
    uint32_t command = readU32(bytes + offset);
    uint32_t commandSize = readU32(bytes + offset + 4);
    // A size under 8 would not move the offset past the head (0 would never move it), so the walk
    // stops there.
    if (commandSize < 8 || offset + commandSize > end) break;
    if (command == wanted) {
      // The 32-bit command keeps its cryptid at the same offset 16, so one check serves both
      // widths.
      if (commandSize < kCryptIDOffset + 4) return false;
      return readU32(bytes + offset + kCryptIDOffset) != 0;
    }
    offset += commandSize;
  }
  return false;
}

bool APMAEU::isExecutableEncrypted() {
  std::lock_guard<std::mutex> lock(gEncryptionMutex);
  // Images are examined in load order, and the first executable Mach-O decides; when none is one,
  // the flag is false.
  if (!gEncrypted) {
    bool encrypted = false;
    for (const auto& image : platform::InstallProbes::loadedImages()) {
      auto answer = executableEncryptionFromImage(image->data(), image->size());
      if (answer) {
        encrypted = *answer;
        break;
      }
    }
    gEncrypted = encrypted;
  }
  return *gEncrypted;
}

void APMAEU::resetForTesting() {
  std::lock_guard<std::mutex> lock(gEncryptionMutex);
  gEncrypted.reset();
}

std::optional<std::string> APMAEU::appStoreRURL() {
  auto check = platform::Bundle::main()->objectForInfoDictionaryKey(kAPMAppStoreReceiptURLCheckEnabledKey);
  // Only a number that reads false turns the lookup off; a string such as "NO", or a true value,
  // leaves it on.
  if (check && check->isNumber() && !check->boolValue()) return std::nullopt;
  return platform::InstallProbes::appStoreReceiptPath();
}

bool APMAEU::isASRS() {
  auto url = appStoreRURL();
  if (!url) return false;
  std::string path = *url;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  return last == "sandboxReceipt";
}

bool APMAEU::isNOD() {
  std::string model = deviceModel();
  return model == "x86_64" || model == "i386";
}

bool APMAEU::isAEX() {
  const std::string& path = platform::Bundle::main()->bundlePath();
  constexpr std::string_view kSuffix = ".appex";
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  return trimmed.size() >= kSuffix.size() && trimmed.compare(trimmed.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

std::shared_ptr<const platform::Instance> APMAEU::sharedApplication() {
  // An extension gets null without any registry lookup.
  if (isAEX()) return nullptr;
  auto application = platform::ClassRegistry::shared().callClassMethod("UIApplication", "sharedApplication");
  if (!application) return nullptr;
  auto* instance = application->asInstance();
  return instance ? *instance : nullptr;
}

bool APMAEU::isFAS() {
  // Read before the early returns, so the cached flag is filled on every path through this method.
  bool encrypted = isExecutableEncrypted();
  if (isNOD() || isASRS()) return false;
  auto bundle = platform::Bundle::main();
  // SC_Info decides before encryption is looked at, so it counts even for an unencrypted
  // executable.
  if (platform::FileSystem::current().exists(bundle->bundlePath() + "/SC_Info")) return true;
  if (!encrypted) return false;
  // An encrypted executable counts only while the bundle has no embedded.mobileprovision resource.
  return !bundle->pathForResource("embedded", "mobileprovision").has_value();
}

std::string APMAEU::deviceModel() { return QPLAppEnvironmentUtil::deviceModel(); }

std::string APMAEU::systemVersion() { return QPLAppEnvironmentUtil::systemVersion(); }
